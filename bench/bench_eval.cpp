// Evaluator speed against CPython: each program pair in bench/programs, timed in-process on both sides.
//
// Usage: bench_eval [--runs N] [--lirn-only] [--programs DIR] [--python PATH] [NAME...]
// Each run of a Lirn program lexes, parses and runs it in a fresh interpreter; each run of its
// Python twin is a fresh /usr/bin/python3 whose script times its own work and prints
// "checksum wall_ms cpu_ms", so neither side pays for interpreter start-up. Runs alternate
// between the two sides so that load from other processes falls on both alike.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace lirn::bench {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPrograms = {"fib",       "loop_sum", "list_sum", "string_concat",
                                            "dict_keys", "closures", "regex",    "pass_list"};

struct Options {
    int runs = 5;
    bool lirn_only = false;
    fs::path programs;
    std::string python = "/usr/bin/python3";
    std::vector<std::string> names;
};

struct Sample {
    std::string checksum;
    Timing timing;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The programs directory: beside the build directory holding this executable, else under the
// working directory (where `make bench` runs).
fs::path find_programs() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        fs::path beside = exe.parent_path().parent_path() / "bench" / "programs";
        if (fs::is_directory(beside)) return beside;
    }
    return fs::path("bench") / "programs";
}

// Runs `argv` without a shell and returns its standard output; a non-zero exit is an error.
std::string capture_output(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
    return output;
}

Sample run_python(const Options& options, const fs::path& script) {
    std::istringstream line(capture_output({options.python, script.string()}));
    Sample sample;
    if (!(line >> sample.checksum >> sample.timing.wall_ms >> sample.timing.cpu_ms)) {
        throw std::runtime_error(script.string() + " printed no \"checksum wall_ms cpu_ms\" line");
    }
    return sample;
}

Sample run_lirn(const std::string& source, const std::string& file) {
    ScriptRun run = run_script(source, file);
    return {checksum_text(run.value), run.timing};
}

// Every run of a side must give the same checksum, and both sides the same one.
void expect_checksum(const std::string& program, const std::string& side, const std::string& expected,
                     const std::string& got) {
    if (expected == got) return;
    throw std::runtime_error("CHECKSUM MISMATCH in " + program + ": " + side + " gave " + got + ", expected " +
                             expected);
}

struct Row {
    std::string name;
    std::string checksum;
    Timing lirn;
    Timing python;
};

Row measure(const Options& options, const std::string& name) {
    fs::path lirn_path = options.programs / (name + ".lirn");
    fs::path python_path = options.programs / (name + ".py");
    std::string source = read_file(lirn_path);
    std::vector<Timing> lirn_runs, python_runs;
    Row row{name, "", {}, {}};
    for (int i = 0; i < options.runs; ++i) {
        Sample lirn = run_lirn(source, lirn_path.string());
        if (row.checksum.empty()) row.checksum = lirn.checksum;
        expect_checksum(name, "lirn", row.checksum, lirn.checksum);
        lirn_runs.push_back(lirn.timing);
        if (options.lirn_only) continue;
        Sample python = run_python(options, python_path);
        expect_checksum(name, "python", row.checksum, python.checksum);
        python_runs.push_back(python.timing);
    }
    row.lirn = median(lirn_runs);
    row.python = median(python_runs);
    return row;
}

double ratio(double lirn, double python) { return python > 0 ? lirn / python : 0; }

void print_header(const Options& options) {
    std::printf("Lirn evaluator vs %s, median of %d runs, work timed in-process on both sides\n",
                options.python.c_str(), options.runs);
    std::printf("%-14s %14s %10s %10s %8s %10s %10s %8s  %s\n", "program", "checksum", "lirn ms", "python ms",
                "ratio", "lirn cpu", "py cpu", "cpu rat", "target: cpu ratio <= 1.0");
}

void print_row(const Row& row, bool lirn_only) {
    if (lirn_only) {
        std::printf("%-14s %14s %10.1f %10s %8s %10.1f %10s %8s  -\n", row.name.c_str(), row.checksum.c_str(),
                    row.lirn.wall_ms, "-", "-", row.lirn.cpu_ms, "-", "-");
    } else {
        double cpu_ratio = ratio(row.lirn.cpu_ms, row.python.cpu_ms);
        std::printf("%-14s %14s %10.1f %10.1f %8.2f %10.1f %10.1f %8.2f  %s\n", row.name.c_str(),
                    row.checksum.c_str(), row.lirn.wall_ms, row.python.wall_ms,
                    ratio(row.lirn.wall_ms, row.python.wall_ms), row.lirn.cpu_ms, row.python.cpu_ms, cpu_ratio,
                    cpu_ratio <= 1.0 ? "met" : "SLOWER");
    }
    std::fflush(stdout);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--runs" && has_value) {
            options.runs = std::max(1, saturating_cast<int>(std::stod(argv[++i])));
        } else if (arg == "--lirn-only") {
            options.lirn_only = true;
        } else if (arg == "--programs" && has_value) {
            options.programs = argv[++i];
        } else if (arg == "--python" && has_value) {
            options.python = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            throw std::runtime_error("usage: bench_eval [--runs N] [--lirn-only] [--programs DIR] [--python PATH] "
                                     "[NAME...]");
        } else {
            options.names.push_back(arg);
        }
    }
    if (options.programs.empty()) options.programs = find_programs();
    if (options.names.empty()) options.names = kPrograms;
    return options;
}

}  // namespace
}  // namespace lirn::bench

int main(int argc, char** argv) {
    using namespace lirn::bench;
    try {
        Options options = parse_options(argc, argv);
        print_header(options);
        for (const std::string& name : options.names) print_row(measure(options, name), options.lirn_only);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench_eval: %s\n", error.what());
        return 1;
    }
    return 0;
}
