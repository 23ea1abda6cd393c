// Keeps deep recursion in scripts from overflowing the native stack.
//
// Every evaluation step compares the address of a local with a limit near the
// end of the current thread's stack, so one rule covers every way a script
// can recurse (functions, agents, graph walks, nested expressions) on every
// thread, whatever the frames of the build cost.
#pragma once

namespace lirn {

class StackGuard {
public:
    // Sets the limit for the calling thread for as long as the guard lives.
    StackGuard();
    ~StackGuard();
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;

    // Raises "RecursionError: maximum recursion depth exceeded" near the limit.
    static void check() {
        char probe;
        if (limit_ && &probe < limit_) fail();
    }

private:
    [[noreturn]] static void fail();

    // constinit: readers elsewhere then load it directly, with no call to see whether
    // the thread's copy needs initialising first.
    static constinit thread_local const char* limit_;
    const char* saved_;
};

}  // namespace lirn
