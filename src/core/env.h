// Variable scopes: a chain of binding maps ending in one root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/value.h"

namespace lirn {

class Env;
using EnvPtr = std::shared_ptr<Env>;

// Lets a scope be searched with a string_view (a name in the syntax tree)
// without building a std::string. Names are short, so FNV-1a beats the
// library's general-purpose hash on every lookup.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
        uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
        return static_cast<size_t>(hash);
    }
};

class Env {
public:
    using Bindings = std::unordered_map<std::string, LirnValue, NameHash, std::equal_to<>>;

    // The slot `__result__` reads; shared with the parent unless a call replaces it.
    std::shared_ptr<LirnValue> result;
    Bindings vars;
    EnvPtr parent;

    Env() : result(std::make_shared<LirnValue>()) {}
    explicit Env(EnvPtr parent_scope)
        : result(parent_scope ? parent_scope->result : std::make_shared<LirnValue>()),
          parent(std::move(parent_scope)) {}

    // Copy of the nearest binding, Null when unbound.
    LirnValue get(const std::string& name) const;
    bool contains(const std::string& name) const;
    void set(std::string_view name, LirnValue value);
    // Overwrites the nearest binding, or binds at the root of the chain.
    void assign(std::string_view name, LirnValue value);
    // Every visible binding, nearer scopes overriding farther ones.
    Bindings snapshot() const;

    // The nearest binding itself, for reading without a copy and updating in place.
    LirnValue* lookup(std::string_view name);
    const LirnValue* lookup(std::string_view name) const;
    Env& root();
};

}  // namespace lirn
