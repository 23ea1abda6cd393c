// Wall time of `lirn run --each` against a model that takes a fixed time per call.
//
// Usage: bench_batch [--inputs N] [--jobs J] [--latency-ms L] [--runs R] [--workers W]
// Runs a one-call script over N inputs with --jobs J against a loopback OpenAI-compatible model
// answering after L ms. The ideal is N * L / J; the target is to stay within 1.5 times of it.
// Each figure is the median of R runs of the lirn command found next to this program.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "interop/process.h"
#include "modules/http.h"
#include "runner/fixture_http.h"

namespace lirn::bench {
namespace {

// With the defaults the ideal is 1000 * 0.1 s / 64, about 1.56 s, so the target is about 2.34 s. A
// value given on the command line is at least 1, so workers is 0 only when --workers is left out.
struct Options {
    int inputs = 1000;
    int jobs = 64;
    int latency_ms = 100;
    int runs = 3;
    int workers = 0;  // each input's --workers; 0: the command's default
};

// The provider name here must match the one that run_once binds with --provider. Each input passes
// through main to a single Ask, so N inputs cost N model calls.
const char* const kScript = R"(flow Bench { debug = false }
agent Model { provider fake model m task Ask { input=__input__ prompt=["answer"] } }
main { return Model->Ask(__input__) }
)";

std::string model_answer() {
    return HttpFixture::response(
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"fine"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})",
        200, "Content-Type: application/json\r\n");
}

// The lirn command built beside this benchmark.
std::string lirn_binary() {
    // readlink writes no terminating null, so the string below is built from the returned length.
    char path[PATH_MAX];
    ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) throw std::runtime_error("cannot find this program's own path");
    std::filesystem::path binary = std::filesystem::path(std::string(path, static_cast<size_t>(size))).parent_path() / "lirn";
    if (!std::filesystem::exists(binary)) throw std::runtime_error("the lirn command is not built: " + binary.string());
    return binary.string();
}

// One run of the command fills one Sample. With many jobs at once, per_run times the number of
// inputs far exceeds wall.
struct Sample {
    double wall = 0;      // seconds of the whole command
    double per_run = 0;   // mean seconds of one input's run, as its results line gives it
    double cpu = 0;       // CPU seconds of the lirn command
};

// The kernel adds a child here only once it has been waited for, and the figure covers every such
// child since this process started. A single run's share is therefore the difference between two
// calls.
double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Expects one JSON object per line, each with a numeric "duration", and counts a line only when a
// newline ends it.
double mean_duration(const std::string& results) {
    double total = 0;
    size_t count = 0;
    size_t start = 0;
    for (size_t end; (end = results.find('\n', start)) != std::string::npos; start = end + 1) {
        total += json_read_strict(results.substr(start, end - start)).find("duration")->number();
        ++count;
    }
    // Results without a complete line give 0 rather than a division by zero.
    return count ? total / static_cast<double>(count) : 0;
}

// Inputs are written before the clock starts and results are parsed after it stops, so wall holds
// just the execution of the command.
Sample run_once(const Options& options, const std::string& lirn, int port) {
    interop::Temporary dir;
    interop::write(dir.file("bench.lirn"), kScript);
    std::string inputs;
    // Each line must be a JSON value of its own, hence the quotes: the first is "input 0".
    for (int i = 0; i < options.inputs; ++i) inputs += "\"input " + std::to_string(i) + "\"\n";
    interop::write(dir.file("inputs.jsonl"), inputs);
    std::vector<std::string> command{lirn, "run", "bench.lirn", "--provider",
                                     "fake=openai:http://127.0.0.1:" + std::to_string(port) + "/v1,concurrent",
                                     "--each", "inputs.jsonl", "--out", "results.jsonl", "--jobs",
                                     std::to_string(options.jobs)};
    // The flag is left out at 0 so that the command picks its own default.
    if (options.workers > 0) {
        command.push_back("--workers");
        command.push_back(std::to_string(options.workers));
    }
    // Earlier runs are already in this total, so it is read before each command and subtracted
    // afterwards.
    double cpu_before = children_cpu_seconds();
    Stopwatch watch;
    interop::ProcessResult result =
        interop::execute(command, dir.path(), interop::Limits{}, ExecutionControl().child(600, "bench"));
    double seconds = watch.elapsed().wall_ms / 1000.0;
    // One failed run ends the whole benchmark: main prints this message, with the command's own
    // stderr, and returns 1.
    if (result.exit_code != 0) {
        throw std::runtime_error("lirn exited with " + std::to_string(result.exit_code) + ": " +
                                 interop::read(dir.file("stderr"), 1 << 20));
    }
    return {seconds, mean_duration(interop::read(dir.file("results.jsonl"), 1 << 28)), children_cpu_seconds() - cpu_before};
}

// Text that is not a number, or is too large for int, makes stoi throw, which main reports. The
// minimum of 1 keeps jobs usable as a divisor and gives the medians at least one run.
int parse_int(const char* text) {
    int value = std::stoi(text);
    if (value < 1) throw std::runtime_error("counts must be at least 1");
    return value;
}

const char* const kUsage = "usage: bench_batch [--inputs N] [--jobs J] [--latency-ms L] [--runs R] [--workers W]";

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every option takes a value, so a last argument standing alone is a usage error. Checking
        // this first keeps each ++i below inside argv.
        if (i + 1 >= argc) throw std::runtime_error(kUsage);
        if (arg == "--inputs") {
            options.inputs = parse_int(argv[++i]);
        } else if (arg == "--jobs") {
            options.jobs = parse_int(argv[++i]);
        } else if (arg == "--latency-ms") {
            options.latency_ms = parse_int(argv[++i]);
        } else if (arg == "--runs") {
            options.runs = parse_int(argv[++i]);
        } else if (arg == "--workers") {
            options.workers = parse_int(argv[++i]);
        } else {
            throw std::runtime_error(kUsage);
        }
    }
    return options;
}

}  // namespace
}  // namespace lirn::bench

int main(int argc, char** argv) {
    using namespace lirn::bench;
    try {
        Options options = parse_options(argc, argv);
        std::string lirn = lirn_binary();
        std::chrono::milliseconds latency(options.latency_ms);
        // The model is created once, outside the loop, so all runs talk to the same port. The
        // sleep happens in the handler, so each call pays the full latency.
        lirn::HttpFixture model([latency](const std::string&) {
            std::this_thread::sleep_for(latency);
            return model_answer();
        });
        std::vector<double> walls, per_run, cpu;
        for (int run = 0; run < options.runs; ++run) {
            Sample sample = run_once(options, lirn, model.port());
            walls.push_back(sample.wall);
            per_run.push_back(sample.per_run);
            cpu.push_back(sample.cpu);
        }
        // Dividing by 1000.0 first keeps the arithmetic in floating point. The ideal ignores a
        // part-filled last round: 1000 inputs over 64 jobs need 16 rounds, 1.6 s, against an ideal
        // of 1.56 s.
        double ideal = options.inputs * (options.latency_ms / 1000.0) / options.jobs;
        double wall = median(walls);
        // The temporary string behind c_str() lives until the end of this full statement, so
        // printf can still read it.
        std::printf("Batch of %d one-call inputs, --jobs %d%s, model latency %d ms, median of %d runs\n", options.inputs,
                    options.jobs,
                    options.workers > 0 ? (", --workers " + std::to_string(options.workers)).c_str() : "",
                    options.latency_ms, options.runs);
        std::printf("%10s %10s %8s %12s %10s  %s\n", "wall s", "ideal s", "ratio", "ms per run", "lirn cpu s",
                    "target <= 1.5x ideal");
        // Each median is taken on its own, so the figures in this row may come from different
        // runs. The verdict uses unrounded values: a ratio of 1.504 prints as 1.50 and is still
        // "missed".
        std::printf("%10.2f %10.2f %8.2f %12.1f %10.2f  %s\n", wall, ideal, wall / ideal, median(per_run) * 1000.0,
                    median(cpu),
                    wall <= 1.5 * ideal ? "met" : "missed");
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench_batch: %s\n", error.what());
        return 1;
    }
    return 0;
}
