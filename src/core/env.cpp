// Variable scopes.
#include "core/env.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace lirn {

const LirnValue& ResultSlot::peek() const {
    static const LirnValue kNull;
    return slot_ ? *slot_ : kNull;
}

const std::shared_ptr<LirnValue>& ResultSlot::share() {
    if (!slot_) slot_ = std::make_shared<LirnValue>();
    return slot_;
}

void RootIndex::remember(uint32_t id, LirnValue* at) {
    if (!entries_) entries_ = std::make_unique<Entry[]>(kSize);
    entries_[id & kMask] = Entry{id, at};
}

namespace {

// Blocks of scopes (each a scope and its reference counts) freed by a thread, kept for the
// scopes it makes next: a call makes and drops one, and the general heap is shared by every
// thread. Trivially destructible, so reading it needs no check that it is set up; the blocks
// left when the thread ends are freed by the holder below.
struct FreeBlock {
    FreeBlock* next;
};
struct BlockPool {
    FreeBlock* head;
    uint32_t count;
    bool gone;  // the thread is ending: blocks freed now go straight back to the heap
};
constinit thread_local BlockPool block_pool{nullptr, 0, false};

// Enough for deep recursion to reuse its frames without the pool holding much memory.
constexpr uint32_t kMaxPooledBlocks = 256;
// Room for a scope and the counts beside it; a block of another size bypasses the pool.
constexpr size_t kBlockBytes = 320;

struct PoolDrainer {
    bool armed = false;
    ~PoolDrainer() {
        block_pool.gone = true;
        while (FreeBlock* block = block_pool.head) {
            block_pool.head = block->next;
            ::operator delete(block);
        }
        block_pool.count = 0;
    }
};
thread_local PoolDrainer pool_drainer;

template <typename T>
struct ScopeAllocator {
    using value_type = T;

    ScopeAllocator() = default;
    template <typename U>
    ScopeAllocator(const ScopeAllocator<U>&) {}

    T* allocate(size_t count) {
        if (count * sizeof(T) > kBlockBytes) return static_cast<T*>(::operator new(count * sizeof(T)));
        if (FreeBlock* block = block_pool.head) {
            block_pool.head = block->next;
            --block_pool.count;
            return reinterpret_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(kBlockBytes));
    }
    void deallocate(T* memory, size_t count) {
        if (count * sizeof(T) > kBlockBytes || block_pool.gone || block_pool.count >= kMaxPooledBlocks) {
            ::operator delete(memory);
            return;
        }
        // The first block a thread keeps arms the holder that frees the pool when it ends.
        if (!block_pool.head && !pool_drainer.armed) pool_drainer.armed = true;
        auto* block = reinterpret_cast<FreeBlock*>(memory);
        block->next = block_pool.head;
        block_pool.head = block;
        ++block_pool.count;
    }
    template <typename U>
    bool operator==(const ScopeAllocator<U>&) const {
        return true;
    }
};

}  // namespace

// A scope and the counts that std::allocate_shared keeps beside it fill one pool block.
static_assert(sizeof(Env) + 4 * sizeof(void*) <= kBlockBytes, "a scope must fit a pool block");

EnvPtr Env::make(EnvPtr parent_scope, const LirnScopeShape* shape) {
    return std::allocate_shared<Env>(ScopeAllocator<Env>{}, std::move(parent_scope), shape);
}

EnvPtr Env::make_frame(EnvPtr captured, const LirnScopeShape* shape) {
    EnvPtr frame = std::allocate_shared<Env>(ScopeAllocator<Env>{});
    frame->parent = std::move(captured);
    frame->take_shape(shape);
    return frame;
}

void Env::take_shape(const LirnScopeShape* shape) {
    shape_ = shape;
    shape_count_ = shape ? std::min<uint32_t>(shape->count, LIRN_MAX_SHAPE_SLOTS) : 0;
    if (shape_count_ > kInlineSlots) {
        spilled_slots_ = std::make_unique<LirnValue[]>(shape_count_);
        slots_ = spilled_slots_.get();
    }
}

int Env::slot_by_text(const Symbol& name) const {
    for (uint32_t i = 0; i < shape_count_; ++i) {
        const LirnShapeName& slot = shape_->names[i];
        if (slot.hash == name.hash && slot.length == name.name.size() &&
            std::memcmp(slot.name, name.name.data(), slot.length) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const LirnValue* Env::held(Symbol name) const {
    if (shape_count_ != 0) {
        const int slot = slot_of(name);
        if (slot >= 0) return bound_ >> slot & 1u ? &slots_[slot] : nullptr;
    }
    if (!parent && name.id != kNoSymbolId) {
        if (const LirnValue* at = root_index_.find(name.id)) return at;
    }
    if (vars_.empty()) return nullptr;
    auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : &it->second;
}

// Found bindings are copied into a branch's view, since the caller may update them in place.
LirnValue* Env::own_in_map(Symbol name) {
    if (!vars_.empty()) {
        auto it = vars_.find(name);
        if (it != vars_.end()) {
            if (!parent && name.id != kNoSymbolId) root_index_.remember(name.id, &it->second);
            return &it->second;
        }
    }
    return origin ? copy_in(name) : nullptr;
}

const LirnValue* Env::find_here(Symbol name) const {
    for (const Env* scope = this; scope; scope = scope->origin.get()) {
        if (const LirnValue* found = scope->held(name)) return found;
    }
    return nullptr;
}

Env::Bindings Env::take_vars() {
    root_index_.forget();
    Bindings taken;
    taken.swap(vars_);
    for (uint32_t i = 0; i < shape_count_; ++i) {
        if (bound_ >> i & 1u) {
            taken.insert_or_assign(std::string(shape_->names[i].name, shape_->names[i].length), std::move(slots_[i]));
            slots_[i] = LirnValue();
        }
    }
    bound_ = 0;
    return taken;
}

LirnValue* Env::copy_in(Symbol name) {
    const LirnValue* found = origin->find_here(name);
    if (!found) return nullptr;
    LirnValue copy = copier->copy_in(*found);
    return add(name, std::move(copy));
}

// A name of the shape always goes to its slot, wherever it is bound from.
LirnValue* Env::add(Symbol name, LirnValue value) {
    if (shape_count_ != 0) {
        const int slot = slot_of(name);
        if (slot >= 0) {
            bind_slot(static_cast<uint32_t>(slot), std::move(value));
            return &slots_[slot];
        }
    }
    LirnValue* at = &vars_.emplace(std::string(name.name), std::move(value)).first->second;
    if (!parent && name.id != kNoSymbolId) root_index_.remember(name.id, at);
    return at;
}

const LirnValue* Env::lookup(Symbol name) const {
    for (const Env* scope = this; scope; scope = scope->parent.get()) {
        if (const LirnValue* found = scope->find_here(name)) return found;
    }
    return nullptr;
}

Env& Env::root() {
    Env* scope = this;
    while (scope->parent) scope = scope->parent.get();
    return *scope;
}

LirnValue Env::get(const std::string& name) {
    const LirnValue* found = lookup(name);
    return found ? *found : LirnValue();
}

bool Env::contains(const std::string& name) const { return lookup(name) != nullptr; }

void Env::set(Symbol name, LirnValue value) {
    if (LirnValue* here = held(name)) {
        *here = std::move(value);
    } else {
        add(name, std::move(value));
    }
}

// A binding behind a branch view's origin is overwritten without being copied in first.
void Env::assign(Symbol name, LirnValue value) {
    for (Env* scope = this; scope; scope = scope->parent.get()) {
        if (LirnValue* here = scope->held(name)) {
            *here = std::move(value);
            return;
        }
        if (scope->origin && scope->origin->find_here(name)) {
            scope->add(name, std::move(value));
            return;
        }
    }
    root().add(name, std::move(value));
}

Env::Bindings Env::snapshot() const {
    Bindings all = parent ? parent->snapshot() : Bindings();
    add_here(all);
    return all;
}

void Env::add_here(Bindings& all) const {
    if (origin) origin->add_here(all);
    each_binding([&all](std::string_view name, const LirnValue& value) { all.insert_or_assign(std::string(name), value); });
}

}  // namespace lirn
