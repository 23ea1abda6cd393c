// Shared pieces of the benchmarks: clocks, medians and running a Lirn script in-process.
#pragma once

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "frontend/ast.h"
#include "frontend/source_tree.h"
#include "orchestration/interpreter.h"
#include "core/value.h"

namespace lirn::bench {

// Wall time and CPU time of the whole process, both in milliseconds. The machines these run on
// are often shared, so CPU time is the steadier figure for single-threaded work.
struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;
};

inline double clock_ms(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1.0e6;
}

class Stopwatch {
public:
    Stopwatch() : wall_(clock_ms(CLOCK_MONOTONIC)), cpu_(clock_ms(CLOCK_PROCESS_CPUTIME_ID)) {}
    Timing elapsed() const {
        return {clock_ms(CLOCK_MONOTONIC) - wall_, clock_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_};
    }

private:
    double wall_;
    double cpu_;
};

inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t middle = samples.size() / 2;
    if (samples.size() % 2 == 1) return samples[middle];
    return (samples[middle - 1] + samples[middle]) / 2.0;
}

inline Timing median(const std::vector<Timing>& runs) {
    std::vector<double> wall, cpu;
    for (const Timing& run : runs) {
        wall.push_back(run.wall_ms);
        cpu.push_back(run.cpu_ms);
    }
    return {median(wall), median(cpu)};
}

// The checksum form both sides print: integral numbers without a fraction, other values by display form.
inline std::string checksum_text(const LirnValue& value) {
    if (value.is_number()) return number_to_string(value.number());
    return to_string(value);
}

// Swallows whatever a script prints, so a stray line cannot disturb the table.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
};

struct ScriptRun {
    LirnValue value;
    Timing timing;
};

// Lexes, parses and runs `source` in a fresh interpreter, timing exactly those three steps.
// Building and tearing down the interpreter stay outside the clock, as start-up does on the
// Python side. Lex and parse errors are thrown with their line.
inline ScriptRun run_script(const std::string& source, const std::string& file) {
    struct ArenaFree {
        void operator()(LirnArena* arena) const { lirn_arena_free(arena); }
    };
    // Declared first so the tree outlives the interpreter that reads it.
    std::unique_ptr<LirnArena, ArenaFree> arena(lirn_arena_new(65536));
    NullBuffer null_buffer;
    std::ostream quiet(&null_buffer);
    Interpreter interpreter;
    interpreter.set_output(quiet);

    ScriptRun result;
    Stopwatch watch;
    SourceTree tree = read_source(source, file, arena.get());
    if (tree.has_errors()) throw std::runtime_error(file + ": " + tree.first_error_text());
    result.value = interpreter.run(tree.root);
    result.timing = watch.elapsed();
    return result;
}

}  // namespace lirn::bench
