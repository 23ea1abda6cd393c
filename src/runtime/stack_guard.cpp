// Keeps deep recursion in scripts from overflowing the native stack.
#include "runtime/stack_guard.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

#include "core/signals.h"

namespace lirn {

constinit thread_local const char* StackGuard::limit_ = nullptr;

// The lowest address evaluation may reach on this thread, leaving room for the
// deepest native work one evaluation step can do (copies, regex, JSON, modules).
static const char* stack_limit_of_this_thread() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return nullptr;
    void* low = nullptr;
    size_t size = 0;
    int status = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0 || !low || size == 0) return nullptr;
    size_t reserve = std::max<size_t>(size / 4, 512 * 1024);
    if (reserve >= size) return nullptr;
    return static_cast<const char*>(low) + reserve;
}

// Asked once per thread: the stack does not move, and the question costs system calls.
static const char* known_stack_limit() {
    static thread_local const char* const limit = stack_limit_of_this_thread();
    return limit;
}

StackGuard::StackGuard() : saved_(limit_) {
    if (!limit_) limit_ = known_stack_limit();
}

StackGuard::~StackGuard() { limit_ = saved_; }

void StackGuard::fail() { throw RaiseSignal{"RecursionError: maximum recursion depth exceeded"}; }

}  // namespace lirn
