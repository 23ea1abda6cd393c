// Stop signals for the command line.
#include "cli/stop_signals.h"

namespace lirn {

namespace {

std::atomic<bool>* g_cancel_flag = nullptr;
std::atomic<int> g_stop_signal{0};

extern "C" void on_stop_signal(int signal_number) {
    g_stop_signal.store(signal_number);
    if (g_cancel_flag) g_cancel_flag->store(true);
}

}  // namespace

StopSignals::StopSignals(std::atomic<bool>* cancel_flag) {
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
    g_stop_signal.store(0);
    g_cancel_flag = cancel_flag;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // Interrupted system calls resume; the flag and the record do the stopping.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

StopSignals::~StopSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    g_cancel_flag = nullptr;
}

int StopSignals::received() { return g_stop_signal.load(); }

}  // namespace lirn
