// Crash signals for the command line: a run that crashes while tracing still leaves every
// finished span in its trace file.
#pragma once

#include <signal.h>

#include <iterator>
#include <memory>

namespace lirn {

// Routes the crash signals, for as long as it lives, to a handler that writes the trace files'
// buffered lines and then raises the signal again with its default action, so the process
// ends as it would have (with a core dump where those are kept). The earlier dispositions
// come back after. The main thread gets a stack of its own for the handler, so a run out of
// stack gets there too.
class CrashSignals {
public:
    CrashSignals();
    ~CrashSignals();
    CrashSignals(const CrashSignals&) = delete;
    CrashSignals& operator=(const CrashSignals&) = delete;

private:
    static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    struct sigaction previous_[std::size(kSignals)] {};
    std::unique_ptr<char[]> stack_;
    stack_t previous_stack_{};
};

}  // namespace lirn
