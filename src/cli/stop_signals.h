// Stop signals for the command line: Ctrl-C, SIGTERM (what `timeout`, service managers and
// schedulers such as Slurm send) and SIGHUP (a closed terminal) all ask a run to stop.
#pragma once

#include <signal.h>

#include <atomic>
#include <iterator>

namespace lirn {

// Routes the stop signals, for as long as it lives, to a record of the last one and, when
// given, to a cancellation flag; the earlier dispositions come back after. The handler only
// stores into lock-free atomics, which is async-signal-safe.
class StopSignals {
public:
    explicit StopSignals(std::atomic<bool>* cancel_flag = nullptr);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that asked to stop, 0 while none did.
    static int received();
    // The shell convention: 128 plus that signal, 0 when none came.
    static int exit_status() { return received() == 0 ? 0 : 128 + received(); }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous_[std::size(kSignals)] {};
};

}  // namespace lirn
