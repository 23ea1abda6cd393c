// Child processes of interop blocks: settings, private directories, protocol files and the runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/execution_control.h"

namespace lirn::interop {

// Every failure of the interop machinery: a std::runtime_error with this prefix.
[[noreturn]] void fail(const std::string& message);

// Limits of one run, read from the environment when the run starts.
struct Limits {
    size_t max_bytes = 16777216;        // request, response file and each string in them
    size_t max_output_bytes = 4194304;  // each of the child's stdout and stderr
    int max_depth = 64;                 // nesting of values crossing in either direction
};

// An integer environment setting: unset gives `fallback`; anything but digits, 0, or a
// value beyond `maximum` fails with the variable's name.
uint64_t setting(const char* name, uint64_t fallback, uint64_t maximum);

// LIRN_INTEROP_MAX_BYTES, LIRN_INTEROP_MAX_OUTPUT_BYTES and LIRN_INTEROP_MAX_DEPTH.
Limits read_limits();

// The run's control: the caller's, narrowed by LIRN_INTEROP_TIMEOUT under the label "interop".
ExecutionControl budget(const ExecutionControl& control);

// A fresh private directory (mode 0700) under the system temporary directory, removed with
// everything inside when this goes away, whatever path the run took.
class Temporary {
public:
    Temporary();
    ~Temporary();
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Creates or truncates `path` and writes `text` as is.
void write(const std::string& path, const std::string& text);

// The whole file; missing or larger than `limit` fails.
std::string read(const std::string& path, size_t limit);

struct ProcessResult {
    std::string out;   // the child's standard output
    std::string err;   // the child's standard error
    int exit_code = 0; // 128 + signal number when a signal ended it
    pid_t pid = 0;     // also the id of the process group the run killed
};

// How execute places the child's streams and working directory.
struct ChildSetup {
    bool watch_response = false;  // "response.json" in the directory is held to max_bytes too
    bool merge_streams = false;   // standard error goes to the "stdout" file as well
    bool discard_output = false;  // both streams go to /dev/null; no stream files are made
    bool stay_in_place = false;   // run in the caller's working directory, not in `directory`
};

// Runs arguments[0] (a path, or a name looked up on PATH) with the other arguments, in
// `directory`, as the leader of a new process group; stdin reads /dev/null, stdout and stderr
// go to the files "stdout" and "stderr" in `directory` (as `setup` varies it), and no other
// descriptor is inherited. Waits in 10 ms slices checking `control` and the output limits;
// the whole group is killed before this returns, on every path.
ProcessResult execute(const std::vector<std::string>& arguments, const std::string& directory,
                      const Limits& limits, const ExecutionControl& control, const ChildSetup& setup = {});

class ChildGroup;

// A child that keeps running while the caller talks to it over pipes (a protocol server):
// the leader of a new process group, started in the caller's working directory, with its
// standard input, output and error as pipes held here and no other descriptor inherited.
// `environment` entries ("NAME=value") replace or add to this process's environment.
// Nothing of the group outlives this object.
class ServedChild {
public:
    ServedChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
    ~ServedChild();
    ServedChild(const ServedChild&) = delete;
    ServedChild& operator=(const ServedChild&) = delete;

    pid_t pid() const { return pid_; }
    int output() const { return output_; }  // the child's standard output (non-blocking)
    int errors() const { return errors_; }  // its standard error (non-blocking)

    // Writes all of `text` to the child's standard input, waiting in slices that check
    // `control`. False when the child no longer reads (it closed the pipe or ended).
    bool write_input(const std::string& text, const ExecutionControl& control);
    // True once the leader has ended.
    bool exited() const;
    // Sends SIGTERM to the group, waits up to `grace_seconds` for the leader, then kills what is
    // left of the group. Returns the exit code (128 + signal when a signal ended it); later calls
    // return the same code. The pipes stay open until this object goes, so a thread still
    // writing gets an error rather than a descriptor reused for something else.
    int stop(double grace_seconds);

private:
    std::unique_ptr<ChildGroup> group_;
    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    int exit_code_ = -1;
};

}  // namespace lirn::interop
