// Frees scopes that only reference cycles through function values keep alive.
//
// A function value holds the scope it captured, and that scope often holds the function
// (`f = () => x` in a call's frame, a named inner function, every top-level function in
// the globals): counting alone never frees such a cycle. Every scope a function captures
// is watched; now and then the watched scopes and what they reach are searched by trial
// deletion (a scope or block all of whose holders lie inside the searched part, and that
// no such held node reaches, is unreachable), and each unreachable scope drops its
// bindings, which breaks its cycles so that counting frees the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/env.h"

namespace lirn {

class FrameCollector {
public:
    // Notes that a function captured `scope`, and searches when enough scopes wait.
    // `held` is a scope its owner keeps (the globals): the search never enters it.
    void watch(const EnvPtr& scope, const Env* held);
    // Searches the watched scopes now; returns how many scopes it released.
    size_t collect(const Env* held);
    // Takes over the scopes `other` watches that are still alive.
    void adopt(FrameCollector& other);
    size_t watched() const { return watched_.size(); }

private:
    // A search costs about what the watched scopes reach; waiting until their number has
    // doubled since the last one keeps the cost per function made constant.
    static constexpr size_t kFirstCollection = 1024;
    static constexpr size_t kFirstPrune = 64;

    // Held: a watched scope nothing else holds any more is let go of at the next prune.
    std::vector<EnvPtr> watched_;
    size_t next_collection_ = kFirstCollection;
    size_t next_prune_ = kFirstPrune;
};

}  // namespace lirn
