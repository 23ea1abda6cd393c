// Cost of a parallel block per branch: fork, run and publish, against a parent scope of realistic size.
//
// Usage: bench_parallel [--runs N] [--rounds R]
// The script binds 1,000 variables and 100 closures (each with its own captured scope), then runs
// a block of N constant-assigning branches R times in a loop; on the last line each branch calls
// one of the closures instead, so it copies in a function and the scope it captured. The same
// script with zero rounds is the baseline; (time of R rounds - baseline) / (R * N) is the cost of
// one branch. Each figure is the median of N runs.
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"

namespace lirn::bench {
namespace {

constexpr int kBindings = 1000;
constexpr int kClosures = 100;
constexpr double kTargetMicroseconds = 50.0;

struct Options {
    int runs = 5;
    int rounds = 20;
};

// The benchmark script; it returns the sum of the published branch values and one closure call,
// so a block that published nothing (or wrongly) changes the checksum. Calling branches publish
// the same values as constant ones: c(k) gives k more than its own number.
std::string block_script(int branches, int rounds, bool calls) {
    std::ostringstream script;
    script << "func make(x) { return (y) => x + y }\n"
           << "flow F { debug = false }\n"
           << "main {\n";
    for (int i = 0; i < kBindings; ++i) {
        if (i % 2 == 0) {
            script << "  v" << i << " = " << i << "\n";
        } else {
            script << "  v" << i << " = \"value " << i << "\"\n";
        }
    }
    for (int i = 0; i < kClosures; ++i) script << "  c" << i << " = make(" << i << ")\n";
    for (int i = 0; i < branches; ++i) script << "  b" << i << " = 0\n";
    script << "  round = 0\n"
           << "  while round < " << rounds << " {\n"
           << "    parallel {";
    for (int i = 0; i < branches; ++i) {
        int closure = i % kClosures;
        script << " b" << i << " = ";
        if (calls) {
            script << "c" << closure << "(" << i + 1 - closure << ")";
        } else {
            script << i + 1;
        }
    }
    script << " }\n"
           << "    round = round + 1\n"
           << "  }\n"
           << "  return c" << kClosures - 1 << "(0)";
    for (int i = 0; i < branches; ++i) script << " + b" << i;
    script << "\n}\n";
    return script.str();
}

double expected_checksum(int branches, int rounds) {
    double sum = kClosures - 1;
    if (rounds > 0) sum += static_cast<double>(branches) * (branches + 1) / 2.0;
    return sum;
}

Timing median_run(const std::string& source, double expected, int runs) {
    std::vector<Timing> timings;
    for (int i = 0; i < runs; ++i) {
        ScriptRun run = run_script(source, "<parallel-bench>");
        if (!run.value.is_number() || run.value.number() != expected) {
            throw std::runtime_error("CHECKSUM MISMATCH: got " + checksum_text(run.value) + ", expected " +
                                     number_to_string(expected));
        }
        timings.push_back(run.timing);
    }
    return median(timings);
}

void measure(const Options& options, int branches, bool calls) {
    Timing base = median_run(block_script(branches, 0, calls), expected_checksum(branches, 0), options.runs);
    Timing full = median_run(block_script(branches, options.rounds, calls), expected_checksum(branches, options.rounds),
                             options.runs);
    double count = static_cast<double>(options.rounds) * branches;
    double wall_us = (full.wall_ms - base.wall_ms) * 1000.0 / count;
    double cpu_us = (full.cpu_ms - base.cpu_ms) * 1000.0 / count;
    std::printf("%8d %8s %8d %12.1f %12.1f %14.1f %14.1f  %s\n", branches, calls ? "yes" : "no", options.rounds,
                base.wall_ms, full.wall_ms, wall_us, cpu_us, wall_us < kTargetMicroseconds ? "met" : "SLOWER");
    std::fflush(stdout);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::max(1, saturating_cast<int>(std::stod(argv[++i])));
        } else if (arg == "--rounds" && i + 1 < argc) {
            options.rounds = std::max(1, saturating_cast<int>(std::stod(argv[++i])));
        } else {
            throw std::runtime_error("usage: bench_parallel [--runs N] [--rounds R]");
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
        std::printf("Parallel block cost, parent scope of %d bindings and %d closures, median of %d runs\n",
                    kBindings, kClosures, options.runs);
        std::printf("%8s %8s %8s %12s %12s %14s %14s  %s\n", "branches", "calls", "rounds", "base ms", "total ms", "wall us/br",
                    "cpu us/br", "target < 50 us/branch (wall)");
        measure(options, 8, false);
        measure(options, 24, false);
        measure(options, 24, true);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench_parallel: %s\n", error.what());
        return 1;
    }
    return 0;
}
