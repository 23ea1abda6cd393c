// Crash signals for the command line.
#include "cli/crash_signals.h"

#include "trace/tracer.h"

namespace lirn {

namespace {

constexpr size_t kStackBytes = 1 << 16;

// SA_RESETHAND has put the default action back: raised again, the signal ends the process
// at once (SA_NODEFER lets it through), and a fault in here does too instead of recursing.
extern "C" void on_crash_signal(int signal_number) {
    TraceFile::flush_for_crash();
    ::raise(signal_number);
}

}  // namespace

CrashSignals::CrashSignals() : stack_(std::make_unique<char[]>(kStackBytes)) {
    stack_t stack{};
    stack.ss_sp = stack_.get();
    stack.ss_size = kStackBytes;
    ::sigaltstack(&stack, &previous_stack_);
    struct sigaction action {};
    action.sa_handler = on_crash_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

CrashSignals::~CrashSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    ::sigaltstack(&previous_stack_, nullptr);
}

}  // namespace lirn
