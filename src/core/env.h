// Variable scopes: a chain of binding maps ending in one root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/name_hash.h"
#include "core/symbol_ids.h"
#include "core/value.h"

// Call frames remember the function they were made for (see runtime/call_frames.h).
struct LirnNode;

namespace lirn {

class Env;
using EnvPtr = std::shared_ptr<Env>;

// A name with its hash worked out in advance, so that searching a chain of scopes hashes
// it once (and, for names in the syntax tree, never: the pass after parsing stored it).
struct Symbol {
    std::string_view name;
    size_t hash;
    uint32_t id = kNoSymbolId;  // see core/symbol_ids.h

    explicit Symbol(std::string_view text) : name(text), hash(lirn_name_hash(text.data(), text.size())) {}
    Symbol(std::string_view text, uint64_t known, uint32_t number)
        : name(text), hash(static_cast<size_t>(known)), id(number) {}
};

// The symbol of a name held in the syntax tree, with the hash, length and number the pass
// after parsing stored (hash 0: not stored, so the hash and length are worked out here).
inline Symbol tree_symbol(const char* name, uint64_t hash, uint32_t length, uint32_t id) {
    if (hash) return Symbol(std::string_view(name, length), hash, id);
    return Symbol(std::string_view(name ? name : ""));
}

// Lets a scope be searched with a string_view (a name in the syntax tree) or a Symbol
// without building a std::string.
struct NameHash {
    using is_transparent = void;
    // Deliberately not noexcept: the standard library then keeps each name's hash in its node,
    // so a search compares stored hashes instead of hashing the names it passes again.
    size_t operator()(std::string_view name) const {
        return static_cast<size_t>(lirn_name_hash(name.data(), name.size()));
    }
    size_t operator()(const Symbol& symbol) const noexcept { return symbol.hash; }
};

struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    bool operator()(const Symbol& a, std::string_view b) const noexcept { return a.name == b; }
    bool operator()(std::string_view a, const Symbol& b) const noexcept { return a == b.name; }
};

// A scope's `__result__` slot. A call's own slot is made when first written or shared with a
// nested scope: most calls never touch it, and reading an unmade slot gives Null.
class ResultSlot {
public:
    ResultSlot() = default;
    ResultSlot(std::shared_ptr<LirnValue> slot) : slot_(std::move(slot)) {}
    ResultSlot& operator=(std::shared_ptr<LirnValue> slot) {
        slot_ = std::move(slot);
        return *this;
    }

    bool made() const { return slot_ != nullptr; }
    const LirnValue& peek() const;
    // The slot itself, made now if it was not: for writing, or for a nested scope to share.
    const std::shared_ptr<LirnValue>& share();
    LirnValue& operator*() { return *share(); }
    LirnValue* get() { return share().get(); }
    void reset() { slot_.reset(); }
    // The same slot (scopes sharing one compare equal).
    bool operator==(const ResultSlot& other) const { return slot_ == other.slot_; }

private:
    std::shared_ptr<LirnValue> slot_;
};

// Where a scope binds the names read from it lately, by symbol number, so reading one again
// skips the hash search; a small scope also remembers names it does not bind, so a search
// passing through it on the way to the globals skips it. A binding never moves in its map, so
// a remembered place stays right until the scope's bindings are removed, which forgets them
// all; a name added forgets the absences. The root scope, which holds a program's globals,
// remembers more names than the small scopes of calls and blocks.
class BindingCache {
public:
    BindingCache() = default;
    BindingCache(const BindingCache&) = delete;
    BindingCache& operator=(const BindingCache&) = delete;

    // What find() gives for a name remembered as not bound here; never read through.
    static LirnValue* absent() { return &absent_marker_; }
    // The remembered binding, absent(), or null when nothing is remembered.
    LirnValue* find(uint32_t id) const {
        const Entry& entry = table()[id & mask_];
        return entry.id == id ? entry.at : nullptr;
    }
    void remember(uint32_t id, LirnValue* at, bool root);
    void forget();
    void forget_absences();

private:
    struct Entry {
        uint32_t id = kNoSymbolId;
        LirnValue* at = nullptr;
    };
    static constexpr uint32_t kSmall = 4;
    static constexpr uint32_t kRoot = 64;

    const Entry* table() const { return wide_ ? wide_.get() : small_; }
    Entry* table() { return wide_ ? wide_.get() : small_; }

    Entry small_[kSmall];
    std::unique_ptr<Entry[]> wide_;
    uint32_t mask_ = kSmall - 1;
    bool absences_ = false;
    static LirnValue absent_marker_;
};

// How a parallel branch makes a value it reads from a scope of the interpreter that forked it
// its own (implemented in parallel/parallel_blocks.cpp).
class ScopeCopier {
public:
    virtual LirnValue copy_in(const LirnValue& value) = 0;

protected:
    ~ScopeCopier() = default;
};

class Env {
public:
    using Bindings = std::unordered_map<std::string, LirnValue, NameHash, NameEq>;

    // The slot `__result__` reads; shared with the parent unless a call has its own.
    ResultSlot result;
    EnvPtr parent;
    // Set on a parallel branch's view of a scope of the interpreter that forked it: a binding not
    // yet in its own bindings is read from `origin` (nothing writes it while the branch runs) and copied in
    // through `copier` when first looked up. Both are dropped before the forking interpreter
    // runs on, so a view that outlives its branch holds every binding itself.
    EnvPtr origin;
    ScopeCopier* copier = nullptr;

    Env() = default;
    explicit Env(EnvPtr parent_scope)
        : result(parent_scope ? parent_scope->result.share() : nullptr), parent(std::move(parent_scope)) {}
    // Scopes are shared by pointer; the remembered places of bindings belong to this one.
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    // Copy of the nearest binding, Null when unbound.
    LirnValue get(const std::string& name);
    bool contains(const std::string& name) const;
    void set(std::string_view name, LirnValue value) { set(Symbol(name), std::move(value)); }
    void set(Symbol name, LirnValue value);
    // Overwrites the nearest binding, or binds at the root of the chain.
    void assign(std::string_view name, LirnValue value) { assign(Symbol(name), std::move(value)); }
    void assign(Symbol name, LirnValue value);
    // Every visible binding, nearer scopes overriding farther ones.
    Bindings snapshot() const;

    // The nearest binding itself, for reading without a copy and updating in place. The const
    // forms do not copy a binding into a branch's view, so a function they find behind its
    // origin is still the forker's: they are for looking, not for calling.
    LirnValue* lookup(std::string_view name) { return lookup(Symbol(name)); }
    const LirnValue* lookup(std::string_view name) const { return lookup(Symbol(name)); }
    LirnValue* lookup(Symbol name) {
        if (name.id == kNoSymbolId) return search(name);
        for (Env* scope = this; scope; scope = scope->parent.get()) {
            LirnValue* known = scope->cache_.find(name.id);
            if (known == BindingCache::absent()) continue;
            return known ? known : scope->search(name);
        }
        return nullptr;
    }
    const LirnValue* lookup(Symbol name) const;
    Env& root();
    // The binding this scope holds, its own or behind its origin, without copying it in.
    const LirnValue* find_here(Symbol name) const;

    // The bindings this scope holds itself.
    const Bindings& vars() const { return vars_; }
    // Takes every binding this scope holds, leaving it none.
    Bindings take_vars();

private:
    // lookup() by the maps, from this scope outwards.
    LirnValue* search(Symbol name);
    LirnValue* copy_in(Symbol name);
    void add_here(Bindings& all) const;
    LirnValue* remember(Symbol name, LirnValue* at) {
        if (name.id != kNoSymbolId) cache_.remember(name.id, at, !parent);
        return at;
    }
    LirnValue* add(Symbol name, LirnValue value);

    Bindings vars_;
    BindingCache cache_;

    friend struct FramePool;
    friend EnvPtr call_frame(EnvPtr parent, const LirnNode* fn);
    // The function whose parameters are this recycled frame's only names; null otherwise.
    const LirnNode* frame_of_ = nullptr;
};

}  // namespace lirn
