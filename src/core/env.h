// Variable scopes: a chain of scopes ending in one root. A scope binds the names of its shape
// (core/scope_shape.h) in slots and any other name in its map; a root finds its names by number.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/env_ptr.h"
#include "core/name_hash.h"
#include "core/scope_shape.h"
#include "core/symbol_ids.h"
#include "core/value.h"

namespace lirn {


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

// How a parallel branch makes a value it reads from a scope of the fiber that forked it its
// own (implemented in parallel/parallel_blocks.cpp).
class ScopeCopier {
public:
    virtual LirnValue copy_in(const LirnValue& value) = 0;
    // A view of `origin` this copier made has ended.
    virtual void view_gone(const Env* origin) = 0;

protected:
    ~ScopeCopier() = default;
};

// Where a root scope binds names, by number: the globals are found by index, not by hash.
// A cache over the scope's map: an entry is the place of a binding (which never moves in the
// map) and is wiped with the bindings; a name whose entry another name holds is searched.
class RootIndex {
public:
    LirnValue* find(uint32_t id) const {
        if (!entries_) return nullptr;
        const Entry& entry = entries_[id & kMask];
        return entry.id == id ? entry.at : nullptr;
    }
    void remember(uint32_t id, LirnValue* at);
    void forget() { entries_.reset(); }

private:
    struct Entry {
        uint32_t id = kNoSymbolId;
        LirnValue* at = nullptr;
    };
    // Names are numbered as programs are read, so a program's names are mostly consecutive.
    static constexpr uint32_t kSize = 256;
    static constexpr uint32_t kMask = kSize - 1;
    std::unique_ptr<Entry[]> entries_;
};

class Env : public ScopeCount {
public:
    using Bindings = std::unordered_map<std::string, LirnValue, NameHash, NameEq>;

    // The slot `__result__` reads; shared with the parent unless a call has its own.
    ResultSlot result;
    EnvPtr parent;

    // A root scope, or a child of `parent_scope` sharing its result slot, with the slots of `shape`.
    Env() = default;
    explicit Env(EnvPtr parent_scope, const LirnScopeShape* shape = nullptr)
        : result(parent_scope ? parent_scope->result.share() : nullptr), parent(std::move(parent_scope)) {
        take_shape(shape);
    }
    ~Env();
    // Scopes are shared by counted pointer; the places of their bindings belong to each.
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    // Scopes come from a per-thread pool of blocks, which calls make and drop at a high rate;
    // the last reference dropped gives the block back.
    static EnvPtr make(EnvPtr parent_scope = nullptr, const LirnScopeShape* shape = nullptr);
    // The scope of one call: a child of `captured` with a result slot of its own, not yet made.
    static EnvPtr make_frame(const EnvPtr& captured, const LirnScopeShape* shape);

    // Copy of the nearest binding, Null when unbound.
    LirnValue get(const std::string& name);
    bool contains(const std::string& name) const;
    void set(std::string_view name, LirnValue value) { set(Symbol(name), std::move(value)); }
    void set(const Symbol& name, LirnValue value);
    // Binds slot `slot` of this scope's shape, as binding the slot's name would.
    void bind_slot(uint32_t slot, LirnValue value) {
        if (bound_ >> slot & 1u) {
            slots_[slot] = std::move(value);
        } else {
            new (&slots_[slot]) LirnValue(std::move(value));
            bound_ |= 1u << slot;
        }
    }
    // Overwrites the nearest binding, or binds at the root of the chain.
    void assign(std::string_view name, LirnValue value) { assign(Symbol(name), std::move(value)); }
    void assign(const Symbol& name, LirnValue value);
    // Every visible binding, nearer scopes overriding farther ones.
    Bindings snapshot() const;

    // The nearest binding itself, for reading without a copy and updating in place. The const
    // forms do not copy a binding into a branch's view, so a function they find behind its
    // origin is still the forker's: they are for looking, not for calling.
    LirnValue* lookup(std::string_view name) { return lookup(Symbol(name)); }
    const LirnValue* lookup(std::string_view name) const { return lookup(Symbol(name)); }
    LirnValue* lookup(const Symbol& name) {
        for (Env* scope = this; scope; scope = scope->parent.get()) {
            if (LirnValue* found = scope->own(name)) return found;
        }
        return nullptr;
    }
    const LirnValue* lookup(const Symbol& name) const;
    // Slot `slot`'s binding when this scope has shape `shape` and the slot holds one: where the
    // pass after parsing expects a name, checked before it is believed.
    LirnValue* slot_if(const LirnScopeShape* shape, uint32_t slot) {
        return shape_ == shape && (bound_ >> slot & 1u) ? &slots_[slot] : nullptr;
    }
    // Whether a search for a name outside `shape` passes through this scope: it has that shape
    // and binds nothing else.
    bool passes_through(const LirnScopeShape* shape) const {
        return shape_ == shape && (!extra_ || (extra_->vars.empty() && !extra_->origin));
    }
    // The binding of the name numbered `id` when this is a root scope that has found it before.
    LirnValue* root_binding(uint32_t id) { return parent || !extra_ ? nullptr : extra_->root_index.find(id); }
    Env& root();
    // The binding this scope holds, its own or behind its origin, without copying it in.
    const LirnValue* find_here(const Symbol& name) const;

    // A parallel branch's view of a scope of the fiber that forked it: a binding not yet in the
    // view's own bindings is read from `origin` (nothing writes it while the branch runs) and
    // copied in through `copier` when first looked up; the copier hears when the view ends. The
    // origin is dropped before the forking fiber runs on, so a view that outlives its branch
    // holds every binding itself. A view has no slots.
    void view(EnvPtr origin, ScopeCopier* copier);
    const Env* origin() const { return extra_ ? extra_->origin.get() : nullptr; }
    void drop_origin();
    // Another reference to this scope, which a reference elsewhere keeps alive.
    EnvPtr share() {
        retain();
        return EnvPtr(static_cast<ScopeCount*>(this));
    }

    // Whether this scope binds `name` itself (not behind its origin).
    bool holds(std::string_view name) const { return held(Symbol(name)) != nullptr; }
    // Calls `visit(name, value)` for every binding this scope holds itself.
    template <class Visit>
    void each_binding(Visit&& visit) const {
        for (uint32_t i = 0; i < shape_count_; ++i) {
            if (bound_ >> i & 1u) visit(std::string_view(shape_->names[i].name, shape_->names[i].length), slots_[i]);
        }
        if (extra_) {
            for (const auto& [name, value] : extra_->vars) visit(std::string_view(name), value);
        }
    }
    // Takes every binding this scope holds, leaving it none.
    Bindings take_vars();

private:
    static constexpr uint32_t kInlineSlots = 4;

    friend class EnvPtr;
    friend void destroy_scope(ScopeCount* scope) noexcept;

    // What few scopes need: names outside the shape (a root's globals, what a block of Python
    // or shell binds), a root's index of them, a view's origin, slots beyond the inline ones.
    // A scope without it binds nothing but its slots, so a search passes it by.
    struct RawSlots {
        void operator()(LirnValue* slots) const { ::operator delete[](slots); }
    };
    struct Extra {
        Bindings vars;
        RootIndex root_index;
        EnvPtr origin;
        ScopeCopier* copier = nullptr;
        std::unique_ptr<LirnValue, RawSlots> spilled_slots;
    };
    Extra& extra() {
        if (!extra_) extra_ = std::make_unique<Extra>();
        return *extra_;
    }

    void take_shape(const LirnScopeShape* shape) {
        shape_ = shape;
        shape_count_ = shape ? shape->count : 0;
        if (shape_count_ > kInlineSlots) spill_slots();
    }
    void spill_slots();
    // The slot of `name` in this scope's shape, or -1.
    int slot_of(const Symbol& name) const {
        const LirnShapeName* names = shape_->names;
        if (name.id != kNoSymbolId) {
            for (uint32_t i = 0; i < shape_count_; ++i) {
                if (names[i].id == name.id) return static_cast<int>(i);
            }
            return -1;
        }
        return slot_by_text(name);
    }
    int slot_by_text(const Symbol& name) const;
    // This scope's own binding of `name`, copied in from behind its origin when it is a view.
    LirnValue* own(const Symbol& name) {
        if (shape_count_ != 0) {
            const int slot = slot_of(name);
            if (slot >= 0) return bound_ >> slot & 1u ? &slots_[slot] : nullptr;
        }
        return extra_ ? own_in_map(name) : nullptr;
    }
    LirnValue* own_in_map(const Symbol& name);
    // The binding this scope holds itself, not copied in from its origin.
    const LirnValue* held(const Symbol& name) const;
    LirnValue* held(const Symbol& name) { return const_cast<LirnValue*>(std::as_const(*this).held(name)); }
    LirnValue* copy_in(const Symbol& name);
    void add_here(Bindings& all) const;
    LirnValue* add(const Symbol& name, LirnValue value);

    const LirnScopeShape* shape_ = nullptr;
    uint32_t shape_count_ = 0;
    uint32_t bound_ = 0;  // bit i: slot i holds a binding, made in place when bound
    LirnValue* slots_ = reinterpret_cast<LirnValue*>(inline_slots_);
    alignas(LirnValue) unsigned char inline_slots_[kInlineSlots * sizeof(LirnValue)];
    std::unique_ptr<Extra> extra_;
};

inline Env* EnvPtr::get() const noexcept { return static_cast<Env*>(count_); }

}  // namespace lirn
