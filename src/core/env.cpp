// Variable scopes.
#include "core/env.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace lirn {

// Resolves names by walking from a scope through its parents, looking in each scope's own bindings
// first and then behind its origin. The mutable lookup copies what it finds behind an origin into
// the view, while the const one only reads it. Writes land in the scopes on the parent chain, so
// an origin's bindings stay as they were.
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

// Blocks of scopes freed by a thread, kept for the scopes it makes next: a call makes and
// drops one, and the general heap is shared by every thread. Trivially destructible, so
// reading it needs no check that it is set up; the blocks left when the thread ends are
// freed by the holder below.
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

void* take_block() {
    if (FreeBlock* block = block_pool.head) {
        block_pool.head = block->next;
        --block_pool.count;
        return block;
    }
    return ::operator new(sizeof(Env));
}

void give_block(void* memory) noexcept {
    if (block_pool.gone || block_pool.count >= kMaxPooledBlocks) {
        ::operator delete(memory);
        return;
    }
    // The first block a thread keeps arms the holder that frees the pool when it ends.
    if (!block_pool.head && !pool_drainer.armed) pool_drainer.armed = true;
    auto* block = static_cast<FreeBlock*>(memory);
    block->next = block_pool.head;
    block_pool.head = block;
    ++block_pool.count;
}

}  // namespace

EnvPtr Env::make(EnvPtr parent_scope, const LirnScopeShape* shape) {
    void* block = take_block();
    try {
        return EnvPtr(static_cast<ScopeCount*>(new (block) Env(std::move(parent_scope), shape)));
    } catch (...) {
        give_block(block);
        throw;
    }
}

EnvPtr Env::make_frame(const EnvPtr& captured, const LirnScopeShape* shape) {
    Env* frame = new (take_block()) Env;
    frame->parent = captured;
    frame->take_shape(shape);
    return EnvPtr(static_cast<ScopeCount*>(frame));
}

void destroy_scope(ScopeCount* count) noexcept {
    Env* scope = static_cast<Env*>(count);
    scope->~Env();
    give_block(scope);
}

Env::~Env() {
    if (extra_ && extra_->copier) extra_->copier->view_gone(extra_->origin.get());
    for (uint32_t bound = bound_; bound != 0; bound &= bound - 1) slots_[std::countr_zero(bound)].~LirnValue();
}

// Raw room, as the inline slots are: a slot is made when first bound. A shape never has more
// names than a scope's word of bound slots counts.
void Env::spill_slots() {
    shape_count_ = std::min<uint32_t>(shape_count_, LIRN_MAX_SHAPE_SLOTS);
    Extra& more = extra();
    more.spilled_slots.reset(static_cast<LirnValue*>(::operator new[](shape_count_ * sizeof(LirnValue))));
    slots_ = more.spilled_slots.get();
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

void Env::view(EnvPtr origin, ScopeCopier* copier) {
    Extra& more = extra();
    more.origin = std::move(origin);
    more.copier = copier;
}

void Env::drop_origin() {
    if (!extra_) return;
    extra_->origin.reset();
    extra_->copier = nullptr;
}

const LirnValue* Env::held(const Symbol& name) const {
    if (shape_count_ != 0) {
        const int slot = slot_of(name);
        if (slot >= 0) return bound_ >> slot & 1u ? &slots_[slot] : nullptr;
    }
    if (!extra_) return nullptr;
    if (!parent && name.id != kNoSymbolId) {
        if (const LirnValue* at = extra_->root_index.find(name.id)) return at;
    }
    const Bindings& vars = extra_->vars;
    if (vars.empty()) return nullptr;
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
}

// Found bindings are copied into a branch's view, since the caller may update them in place.
LirnValue* Env::own_in_map(const Symbol& name) {
    Extra& more = *extra_;
    const bool indexed = !parent && name.id != kNoSymbolId;
    if (indexed) {
        if (LirnValue* at = more.root_index.find(name.id)) return at;
    }
    if (!more.vars.empty()) {
        auto it = more.vars.find(name);
        if (it != more.vars.end()) {
            if (indexed) more.root_index.remember(name.id, &it->second);
            return &it->second;
        }
    }
    return more.origin ? copy_in(name) : nullptr;
}

const LirnValue* Env::find_here(const Symbol& name) const {
    for (const Env* scope = this; scope; scope = scope->origin()) {
        if (const LirnValue* found = scope->held(name)) return found;
    }
    return nullptr;
}

Env::Bindings Env::take_vars() {
    Bindings taken;
    if (extra_) {
        extra_->root_index.forget();
        taken.swap(extra_->vars);
    }
    for (uint32_t i = 0; i < shape_count_; ++i) {
        if (bound_ >> i & 1u) {
            taken.insert_or_assign(std::string(shape_->names[i].name, shape_->names[i].length), std::move(slots_[i]));
            slots_[i].~LirnValue();
        }
    }
    bound_ = 0;
    return taken;
}

LirnValue* Env::copy_in(const Symbol& name) {
    const LirnValue* found = extra_->origin->find_here(name);
    if (!found) return nullptr;
    LirnValue copy = extra_->copier->copy_in(*found);
    return add(name, std::move(copy));
}

// A name of the shape always goes to its slot, wherever it is bound from.
LirnValue* Env::add(const Symbol& name, LirnValue value) {
    if (shape_count_ != 0) {
        const int slot = slot_of(name);
        if (slot >= 0) {
            bind_slot(static_cast<uint32_t>(slot), std::move(value));
            return &slots_[slot];
        }
    }
    Extra& more = extra();
    LirnValue* at = &more.vars.emplace(std::string(name.name), std::move(value)).first->second;
    if (!parent && name.id != kNoSymbolId) more.root_index.remember(name.id, at);
    return at;
}

const LirnValue* Env::lookup(const Symbol& name) const {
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
    // This method is not const, so it picks the copying lookup: even a read fills a branch's view.
    const LirnValue* found = lookup(name);
    return found ? *found : LirnValue();
}

bool Env::contains(const std::string& name) const { return lookup(name) != nullptr; }

void Env::set(const Symbol& name, LirnValue value) {
    if (LirnValue* here = held(name)) {
        *here = std::move(value);
    } else {
        add(name, std::move(value));
    }
}

// A binding behind a branch view's origin is overwritten without being copied in first.
void Env::assign(const Symbol& name, LirnValue value) {
    for (Env* scope = this; scope; scope = scope->parent.get()) {
        if (LirnValue* here = scope->held(name)) {
            *here = std::move(value);
            return;
        }
        if (const Env* behind = scope->origin(); behind && behind->find_here(name)) {
            scope->add(name, std::move(value));
            return;
        }
    }
    root().add(name, std::move(value));
}

Env::Bindings Env::snapshot() const {
    // Farthest scope first, so nearer ones overwrite: x=1 at the root and x=2 in a child give x=2.
    Bindings all = parent ? parent->snapshot() : Bindings();
    add_here(all);
    return all;
}

void Env::add_here(Bindings& all) const {
    if (const Env* behind = origin()) behind->add_here(all);
    each_binding([&all](std::string_view name, const LirnValue& value) { all.insert_or_assign(std::string(name), value); });
}

}  // namespace lirn
