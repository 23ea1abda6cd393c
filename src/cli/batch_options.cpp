// The batch flags of `lirn run`, taken out before the ordinary run options are read.
#include <charconv>

#include "cli/batch.h"

namespace lirn {

// Takes the batch flags off the command line and turns their values into a BatchOptions, keeping
// the other arguments in order for the run options. Values are checked during the scan, but
// whether --each was given is known only after it, so that rule comes last. On failure args stays
// as it was, though batch may already hold some values.
const char* const kBatchUsage =
    "       lirn run [OPTIONS] FILE --each INPUTS [--out RESULTS] [--jobs N] [--shard K/N]\n"
    "         runs FILE once per input (JSON lines, a directory or - for stdin), N at a time (default 4),\n"
    "         appending one JSON line per input to RESULTS (default stdout); a rerun skips the inputs\n"
    "         RESULTS already holds as ok; --shard K/N takes the inputs whose index is K modulo N\n";

namespace {

constexpr int kMaxJobs = 1024;
constexpr int kMaxShards = 1000000;

// A whole decimal number in [low, high], nothing else.
bool parse_count(const std::string& text, int low, int high, int& out) {
    int value = 0;
    const char* end = text.data() + text.size();
    // from_chars accepts neither leading spaces nor a plus sign and reports overflow, and the test
    // on stop refuses trailing text, so 8x fails. out is written only on success.
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < low || value > high) return false;
    out = value;
    return true;
}

bool parse_shard(const std::string& text, BatchOptions& batch) {
    size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    // 3/4 passes, 4/4 fails the last comparison, and 1/2/3 fails because 2/3 is not a number.
    return parse_count(text.substr(0, slash), 0, kMaxShards - 1, batch.shard) &&
           parse_count(text.substr(slash + 1), 1, kMaxShards, batch.shards) && batch.shard < batch.shards;
}

// Success is read off error, so it must come in empty. The caller handles --shard itself, which
// leaves only --jobs for the last branch.
bool set_flag(const std::string& flag, const std::string& value, BatchOptions& batch, std::string& error) {
    if (flag == "--each") {
        batch.inputs = value;
        if (value.empty()) error = "--each needs a file, a directory or -";
    } else if (flag == "--out") {
        batch.out = value;
        if (value.empty()) error = "--out needs a file";
    } else if (!parse_count(value, 1, kMaxJobs, batch.jobs)) {
        error = "--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs);
    }
    return error.empty();
}

}  // namespace

bool take_batch_options(std::vector<std::string>& args, BatchOptions& batch, std::string& error) {
    std::vector<std::string> rest;
    bool batch_only_flag = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool takes_value = arg == "--each" || arg == "--out" || arg == "--jobs" || arg == "--shard";
        if (!takes_value) {
            rest.push_back(arg);
            continue;
        }
        if (i + 1 >= args.size()) {
            error = arg + " needs a value";
            return false;
        }
        // The next argument is the value whatever it looks like, which lets a lone - reach --each.
        const std::string& value = args[++i];
        if (arg == "--shard") {
            if (!parse_shard(value, batch)) {
                error = "--shard takes K/N with 0 <= K < N, such as 0/4";
                return false;
            }
        } else if (!set_flag(arg, value, batch, error)) {
            return false;
        }
        batch_only_flag = batch_only_flag || arg != "--each";
    }
    if (batch_only_flag && !batch.active()) {
        error = "--out, --jobs and --shard need --each";
        return false;
    }
    args = std::move(rest);
    return true;
}

}  // namespace lirn
