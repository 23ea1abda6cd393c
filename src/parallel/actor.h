// Actors: named handlers that the scheduler's priority queue delivers tasks to.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/value.h"

namespace lirn {

// State a validator gives an actor whose output it flagged; the scheduler reports it.
constexpr uint8_t kActorFlagged = 8;

class IActor {
public:
    virtual ~IActor() = default;

    virtual uint8_t state() const = 0;
    // Runs one task. Throwing counts as a failed attempt; the scheduler may retry.
    virtual LirnValue handle(const LirnValue& payload) = 0;
    // Called before each retry, so the actor can reset itself after a failure.
    virtual void recover() = 0;
};

// Base implementation: the state byte, readable from the scheduler's workers
// while the actor's own code changes it.
class Actor : public IActor {
public:
    uint8_t state() const override {
        std::lock_guard<std::mutex> lock(state_mutex_);
        return state_;
    }

    void set_state(uint8_t state) {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state_ = state;
    }

    void recover() override {}

private:
    mutable std::mutex state_mutex_;
    uint8_t state_ = 0;
};

}  // namespace lirn
