// Evaluator speed and memory against CPython: each program pair in bench/programs, timed
// in-process on both sides, and the peak memory of two whole runs of each.
//
// Usage: bench_eval [--runs N] [--lirn-only] [--programs DIR] [--python PATH] [NAME...]
// Each run of a Lirn program lexes, parses and runs it in a fresh interpreter; each run of its
// Python twin is a fresh /usr/bin/python3 whose script times its own work and prints
// "checksum wall_ms cpu_ms", so neither side pays for interpreter start-up. Runs alternate
// between the two sides so that load from other processes falls on both alike. A missing or
// failing Python shows as n/a; it never stops the Lirn side.
#include <spawn.h>
#include <sys/resource.h>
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

const std::vector<std::string> kPrograms = {
    "fib",      "loop_sum", "list_sum",        "string_concat", "string_concat_pair", "dict_keys",
    "closures", "regex",    "text_split_join", "json_document", "csv_rows",           "loop_sum_timeout",
    "pass_list"};

// The same loop with and without a flow timeout: the pair that prices deadline checks.
const char* const kPlainLoop = "loop_sum";
const char* const kTimedLoop = "loop_sum_timeout";

// Programs run whole, as the command line runs them, for their peak resident memory.
const std::vector<std::pair<std::string, std::string>> kMemoryPrograms = {
    {"memory_containers", "1M-number list + 100k-key dict"},
    {"memory_closures", "200k closures made and dropped"},
    {"memory_inner_functions", "200k self-bound frames made and dropped"},
};

struct Options {
    int runs = 5;
    bool lirn_only = false;
    fs::path programs;
    std::string python = "/usr/bin/python3";
    std::vector<std::string> names;
};

bool python_usable(const Options& options) { return access(options.python.c_str(), X_OK) == 0; }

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

// A child started without a shell, its standard output on a pipe the parent reads.
struct Child {
    pid_t pid = 0;
    int output = -1;
};

Child spawn_child(const std::vector<std::string>& argv) {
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
    Child child;
    int spawned = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    child.output = pipe_fds[0];
    return child;
}

// Reads the child's output to its end, then reaps it; a non-zero exit is an error.
std::string finish_child(const Child& child, const std::vector<std::string>& argv, rusage* usage) {
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(child.output, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
    close(child.output);
    int status = 0;
    rusage ignored{};
    wait4(child.pid, &status, 0, usage ? usage : &ignored);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
    return output;
}

// Runs `argv` and returns its standard output; a non-zero exit is an error.
std::string capture_output(const std::vector<std::string>& argv) {
    return finish_child(spawn_child(argv), argv, nullptr);
}

// Peak resident memory of a whole run of `argv`, in MiB.
double peak_rss_mib(const std::vector<std::string>& argv) {
    rusage usage{};
    finish_child(spawn_child(argv), argv, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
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
    bool has_python = false;
};

Row measure(const Options& options, const std::string& name) {
    fs::path lirn_path = options.programs / (name + ".lirn");
    fs::path python_path = options.programs / (name + ".py");
    std::string source = read_file(lirn_path);
    std::vector<Timing> lirn_runs, python_runs;
    Row row{name, "", {}, {}};
    bool python_failed = false;
    for (int i = 0; i < options.runs; ++i) {
        Sample lirn = run_lirn(source, lirn_path.string());
        if (row.checksum.empty()) row.checksum = lirn.checksum;
        expect_checksum(name, "lirn", row.checksum, lirn.checksum);
        lirn_runs.push_back(lirn.timing);
        if (options.lirn_only || python_failed) continue;
        try {
            Sample python = run_python(options, python_path);
            expect_checksum(name, "python", row.checksum, python.checksum);
            python_runs.push_back(python.timing);
        } catch (const std::runtime_error& error) {
            if (std::string(error.what()).rfind("CHECKSUM", 0) == 0) throw;
            std::fprintf(stderr, "bench_eval: %s: python n/a: %s\n", name.c_str(), error.what());
            python_failed = true;
        }
    }
    row.lirn = median(lirn_runs);
    row.has_python = !python_failed && !python_runs.empty();
    if (row.has_python) row.python = median(python_runs);
    return row;
}

double ratio(double lirn, double python) { return python > 0 ? lirn / python : 0; }

void print_header(const Options& options) {
    std::printf("Lirn evaluator vs %s, median of %d runs, work timed in-process on both sides\n",
                options.python.c_str(), options.runs);
    std::printf("%-18s %14s %10s %10s %8s %10s %10s %8s  %s\n", "program", "checksum", "lirn ms", "python ms",
                "ratio", "lirn cpu", "py cpu", "cpu rat", "target: cpu ratio <= 1.0");
}

void print_row(const Row& row) {
    if (!row.has_python) {
        std::printf("%-18s %14s %10.1f %10s %8s %10.1f %10s %8s  -\n", row.name.c_str(), row.checksum.c_str(),
                    row.lirn.wall_ms, "n/a", "n/a", row.lirn.cpu_ms, "n/a", "n/a");
    } else {
        double cpu_ratio = ratio(row.lirn.cpu_ms, row.python.cpu_ms);
        std::printf("%-18s %14s %10.1f %10.1f %8.2f %10.1f %10.1f %8.2f  %s\n", row.name.c_str(),
                    row.checksum.c_str(), row.lirn.wall_ms, row.python.wall_ms,
                    ratio(row.lirn.wall_ms, row.python.wall_ms), row.lirn.cpu_ms, row.python.cpu_ms, cpu_ratio,
                    cpu_ratio <= 1.0 ? "met" : "SLOWER");
    }
    std::fflush(stdout);
}

// The loop with a flow timeout against the same loop without, both Lirn, by CPU time. The two
// alternate run by run, so a change in the machine's load falls on both alike.
void print_timeout_overhead(const Options& options) {
    fs::path plain_path = options.programs / (std::string(kPlainLoop) + ".lirn");
    fs::path timed_path = options.programs / (std::string(kTimedLoop) + ".lirn");
    std::string plain_source = read_file(plain_path), timed_source = read_file(timed_path);
    std::vector<double> plain_cpu, timed_cpu;
    for (int i = 0; i < options.runs; ++i) {
        plain_cpu.push_back(run_lirn(plain_source, plain_path.string()).timing.cpu_ms);
        timed_cpu.push_back(run_lirn(timed_source, timed_path.string()).timing.cpu_ms);
    }
    double plain = median(plain_cpu), timed = median(timed_cpu);
    if (plain <= 0) return;
    double overhead = (timed / plain - 1.0) * 100.0;
    std::printf("%s vs %s, alternating: %.1f vs %.1f cpu ms, flow timeout overhead %+.1f%%  target: <= 5%%  %s\n",
                kTimedLoop, kPlainLoop, timed, plain, overhead, overhead <= 5.0 ? "met" : "MISSED");
}

// The geometric mean of the CPU ratios; the timed loop is left out, being the plain loop again.
void print_geometric_mean(const std::vector<Row>& rows) {
    double log_sum = 0;
    int count = 0;
    for (const Row& row : rows) {
        if (!row.has_python || row.name == kTimedLoop || row.python.cpu_ms <= 0 || row.lirn.cpu_ms <= 0) continue;
        log_sum += std::log(row.lirn.cpu_ms / row.python.cpu_ms);
        ++count;
    }
    if (count == 0) {
        std::printf("geometric mean of cpu ratios: n/a\n");
        return;
    }
    std::printf("geometric mean of cpu ratios over %d programs: %.2f\n", count, std::exp(log_sum / count));
}

// The command-line binary built beside this benchmark.
fs::path find_lirn_binary() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : exe.parent_path() / "lirn";
}

std::string memory_cell(const std::vector<std::string>& argv, bool usable) {
    if (!usable) return "n/a";
    try {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", peak_rss_mib(argv));
        return text;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_eval: %s\n", error.what());
        return "n/a";
    }
}

struct MemoryRow {
    std::string name;
    std::string work;
    std::string lirn;
    std::string python;
};

// Run before anything else: a child's peak RSS starts from what its parent held when it was
// spawned (Linux carries it across exec), so the children must start while this process is small.
std::vector<MemoryRow> measure_memory(const Options& options) {
    fs::path lirn = find_lirn_binary();
    bool lirn_usable = !lirn.empty() && access(lirn.c_str(), X_OK) == 0;
    bool python_here = !options.lirn_only;
    std::vector<MemoryRow> rows;
    for (const auto& [name, work] : kMemoryPrograms) {
        rows.push_back({name, work,
                        memory_cell({lirn.string(), "run", (options.programs / (name + ".lirn")).string()}, lirn_usable),
                        memory_cell({options.python, (options.programs / (name + ".py")).string()}, python_here)});
    }
    return rows;
}

void print_memory(const Options& options, const std::vector<MemoryRow>& rows) {
    std::printf("\npeak RSS of a whole run, MiB (lirn run vs %s)\n", options.python.c_str());
    std::printf("%-22s %10s %10s  %s\n", "program", "lirn", "python", "work");
    for (const MemoryRow& row : rows) {
        std::printf("%-22s %10s %10s  %s\n", row.name.c_str(), row.lirn.c_str(), row.python.c_str(),
                    row.work.c_str());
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
        if (!options.lirn_only && !python_usable(options)) {
            std::printf("%s not found: python columns are n/a\n", options.python.c_str());
            options.lirn_only = true;
        }
        std::vector<MemoryRow> memory = measure_memory(options);
        print_header(options);
        std::vector<Row> rows;
        for (const std::string& name : options.names) {
            rows.push_back(measure(options, name));
            print_row(rows.back());
        }
        print_timeout_overhead(options);
        print_geometric_mean(rows);
        print_memory(options, memory);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench_eval: %s\n", error.what());
        return 1;
    }
    return 0;
}
