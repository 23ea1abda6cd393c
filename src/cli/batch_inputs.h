// A batch's inputs, the results an earlier run left, and the appending results writer.
#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/value.h"

namespace lirn {

struct BatchInput {
    LirnValue value;
    std::string json;  // the value's JSON text, as results lines carry it
};

// Reads INPUTS: a JSON-lines file (a line that is not JSON is a string; blank lines are
// skipped), a directory (the path of each regular file, by name) or "-" for stdin.
// Throws std::runtime_error with a message for the user.
std::vector<BatchInput> read_batch_inputs(const std::string& source);

// Indices that already have an `ok` line in the results file at `path` (none when it does
// not exist). An unfinished last line, left by a run killed while writing, is cut off with a
// warning so that appending starts on a fresh line. Throws std::runtime_error when a line
// names an index whose input differs: those results belong to another batch.
std::unordered_set<size_t> read_finished(const std::string& path, const std::vector<BatchInput>& inputs,
                                         std::ostream& warnings);

// Appends whole lines to the results file (or stdout), one write each, so that a kill
// never leaves half a line behind a finished one.
class ResultsWriter {
public:
    // Empty `path` writes to stdout. Throws std::runtime_error when the file cannot be opened.
    explicit ResultsWriter(const std::string& path);
    ~ResultsWriter();
    ResultsWriter(const ResultsWriter&) = delete;
    ResultsWriter& operator=(const ResultsWriter&) = delete;

    // `line` without its newline. False when the write failed.
    bool append(const std::string& line);

private:
    int fd_;
    bool owned_;
    std::mutex mutex_;
};

}  // namespace lirn
