// A counted reference to a scope. The count lives in the scope (core/env.h): a call's scope is
// made and dropped at a high rate, and a count of its own costs less than a separate block
// with weak counts beside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace lirn {

class Env;

// The part of a scope its references count on.
class ScopeCount {
protected:
    ScopeCount() = default;
    ~ScopeCount() = default;
    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; true when it was the last. The holder of the only reference needs no
    // locked instruction: nobody else can take one, and the acquire load sees every release
    // another thread made before. Most call scopes end that way.
    bool release() noexcept {
        return refs_.load(std::memory_order_acquire) == 1 || refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }

private:
    friend class EnvPtr;
    // A scope starts with the one reference its maker returns.
    std::atomic<uint32_t> refs_{1};
};

// Ends a scope whose last reference went (core/env.cpp).
void destroy_scope(ScopeCount* scope) noexcept;

class EnvPtr {
public:
    EnvPtr() noexcept = default;
    EnvPtr(std::nullptr_t) noexcept {}
    EnvPtr(const EnvPtr& other) noexcept : count_(other.count_) {
        if (count_) count_->retain();
    }
    EnvPtr(EnvPtr&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    EnvPtr& operator=(const EnvPtr& other) noexcept {
        EnvPtr(other).swap(*this);
        return *this;
    }
    EnvPtr& operator=(EnvPtr&& other) noexcept {
        EnvPtr(std::move(other)).swap(*this);
        return *this;
    }
    ~EnvPtr() {
        if (count_ && count_->release()) destroy_scope(count_);
    }

    void swap(EnvPtr& other) noexcept { std::swap(count_, other.count_); }
    void reset() noexcept { EnvPtr().swap(*this); }
    // Defined with the scope (core/env.h).
    Env* get() const noexcept;
    Env* operator->() const noexcept { return get(); }
    Env& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return count_ != nullptr; }
    // How many references the scope has: what the search for cycles counts.
    uint32_t use_count() const noexcept { return count_ ? count_->refs_.load(std::memory_order_relaxed) : 0; }

    friend bool operator==(const EnvPtr& a, const EnvPtr& b) noexcept { return a.count_ == b.count_; }

private:
    friend class Env;
    // Takes over the reference a scope was made with.
    explicit EnvPtr(ScopeCount* adopted) noexcept : count_(adopted) {}

    ScopeCount* count_ = nullptr;
};

}  // namespace lirn
