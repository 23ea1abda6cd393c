// Reading batch inputs and earlier results; appending results lines.
#include "cli/batch_inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "cli/commands.h"
#include "interop/regular_file.h"
#include "modules/http.h"
#include "modules/json.h"

namespace lirn {

namespace {

// Turns a batch's input source into a numbered list of values, works out from an earlier results
// file which numbers are done, and appends new results lines. An input's position in the list is
// its index, and the JSON text kept beside its value ties a results line to it, so the inputs must
// be read before the results file. An unfinished tail has to be cut off before the writer appends
// to the same file, or the first new line would join the broken one. Unusable files raise
// std::runtime_error, while a failed write only gives a false return.
bool is_blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

BatchInput input_of(LirnValue value) {
    // Serialized first, because the next line moves the value away.
    std::string json = json_stringify(value);
    return {std::move(value), std::move(json)};
}

// A line that is not JSON is taken as a string, so a plain list of names works as it is.
LirnValue value_of_line(const std::string& line) {
    try {
        return json_read_strict(line);
    } catch (const std::exception&) {
        // Spaces at either end of the line stay part of the string.
        return LirnValue::make_string(line);
    }
}

// Blank lines take no index: in the text a, blank line, b, the inputs a and b get 0 and 1.
std::vector<BatchInput> inputs_of_lines(const std::string& text) {
    std::vector<BatchInput> inputs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts; start then becomes text.size() + 1, which
        // ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_blank(line)) inputs.push_back(input_of(value_of_line(line)));
        start = end + 1;
    }
    return inputs;
}

// Sorted by name, so every machine of a sharded batch numbers the files alike.
std::vector<BatchInput> inputs_of_directory(const std::string& directory) {
    std::vector<std::string> paths;
    std::error_code error;
    // Looks at the directory's own entries, not into subdirectories. Failures to open or advance
    // land in error, which ends the loop and becomes one message below.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) paths.push_back(it->path().string());
    }
    if (error) throw std::runtime_error("cannot list '" + directory + "': " + error.message());
    std::sort(paths.begin(), paths.end());
    std::vector<BatchInput> inputs;
    for (std::string& path : paths) inputs.push_back(input_of(LirnValue::make_string(std::move(path))));
    return inputs;
}

std::string plain_or_empty(const LirnValue* value) {
    return value && value->kind() == LirnValue::Kind::String ? value->s() : "";
}

// The index a results line names, or -1 when it names none.
long long index_of(const LirnValue& line) {
    const LirnValue* index = line.find("index");
    if (!index || index->kind() != LirnValue::Kind::Number) return -1;
    double number = index->number();
    // The form !(number >= 0) refuses NaN as well. The upper limit is checked before the cast,
    // because converting a double outside the range of long long is undefined. So 7 passes, 7.5 is
    // cut to 7 and refused, and 1e16 never reaches the cast.
    if (!(number >= 0) || number > 1e15 || number != static_cast<double>(static_cast<long long>(number))) return -1;
    return static_cast<long long>(number);
}

// Cuts the file back to its last complete line.
void drop_unfinished_tail(const std::string& path, size_t keep, std::ostream& warnings) {
    warnings << "lirn: " << path << ": ignoring an unfinished last line left by an interrupted run; "
             << "its input runs again\n";
    if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0) {
        throw std::runtime_error("cannot repair '" + path + "': " + std::strerror(errno));
    }
}

// Inputs and results may be far larger than a script, yet must be regular files: a FIFO or
// a device would block or never end.
constexpr size_t kMaxBatchFileBytes = size_t{1} << 30;

std::string read_batch_file(const std::string& path, const char* what) {
    std::string text;
    FileFault fault = read_regular_file(path, kMaxBatchFileBytes, text);
    if (fault != FileFault::None) {
        throw std::runtime_error(std::string("cannot read ") + what + " '" + path + "': " + describe(fault));
    }
    return text;
}

}  // namespace

std::vector<BatchInput> read_batch_inputs(const std::string& source) {
    if (source == "-") {
        // Stdin is read to its end before any line is parsed, so no run starts until the sender
        // closes the pipe.
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return inputs_of_lines(text);
    }
    std::error_code error;
    // If this check itself fails, the path is treated as a file and the read below reports the
    // problem.
    if (std::filesystem::is_directory(source, error)) return inputs_of_directory(source);
    return inputs_of_lines(read_batch_file(source, "inputs"));
}

std::unordered_set<size_t> read_finished(const std::string& path, const std::vector<BatchInput>& inputs,
                                         std::ostream& warnings) {
    std::unordered_set<size_t> finished;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return finished;
    std::string text = read_batch_file(path, "results");
    // Length up to and including the last newline, or 0 when there is none, in which case the
    // whole content is cut.
    size_t complete = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    if (complete < text.size()) drop_unfinished_tail(path, complete, warnings);
    size_t line_number = 0;
    for (size_t start = 0; start < complete;) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (is_blank(line)) continue;
        LirnValue parsed;
        try {
            parsed = json_read_strict(line);
        } catch (const std::exception&) {
            warnings << "lirn: " << path << ":" << line_number << ": ignoring a line that is not JSON\n";
            continue;
        }
        long long index = index_of(parsed);
        const LirnValue* input = parsed.find("input");
        if (index < 0 || !input) {
            warnings << "lirn: " << path << ":" << line_number << ": ignoring a line without index and input\n";
            continue;
        }
        // The bounds check guards the access to inputs. The earlier input is serialized again, so
        // spacing in the results file makes no difference. Lines of failed runs are checked as
        // well.
        if (static_cast<size_t>(index) >= inputs.size() || json_stringify(*input) != inputs[index].json) {
            throw std::runtime_error(path + ":" + std::to_string(line_number) + ": index " + std::to_string(index) +
                                     " holds another input than these inputs; the results belong to another "
                                     "batch (use another --out)");
        }
        // Indices with only error lines are left out and run again; one ok line anywhere is
        // enough.
        if (plain_or_empty(parsed.find("status")) == "ok") finished.insert(static_cast<size_t>(index));
    }
    return finished;
}

ResultsWriter::ResultsWriter(const std::string& path) : fd_(STDOUT_FILENO), owned_(false) {
    if (path.empty()) return;
    // O_APPEND puts each write at the end of the file, so earlier results are kept.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open results '" + path + "': " + std::strerror(errno));
    owned_ = true;
}

ResultsWriter::~ResultsWriter() {
    if (owned_) ::close(fd_);
}

bool ResultsWriter::append(const std::string& line) {
    std::string whole = line + "\n";
    // Held for the whole loop, so a line that needs several writes is not mixed with one from
    // another worker.
    std::lock_guard<std::mutex> guard(mutex_);
    const char* data = whole.data();
    size_t left = whole.size();
    while (left > 0) {
        ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace lirn
