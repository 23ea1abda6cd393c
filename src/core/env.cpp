// Variable scopes.
#include "core/env.h"

namespace lirn {

const LirnValue& ResultSlot::peek() const {
    static const LirnValue kNull;
    return slot_ ? *slot_ : kNull;
}

const std::shared_ptr<LirnValue>& ResultSlot::share() {
    if (!slot_) slot_ = std::make_shared<LirnValue>();
    return slot_;
}

LirnValue BindingCache::absent_marker_;

void BindingCache::remember(uint32_t id, LirnValue* at, bool root) {
    if (root && !wide_) {
        wide_ = std::make_unique<Entry[]>(kRoot);
        mask_ = kRoot - 1;
    }
    Entry& entry = table()[id & mask_];
    entry.id = id;
    entry.at = at;
    absences_ = absences_ || at == absent();
}

void BindingCache::forget() {
    for (Entry& entry : small_) entry = Entry();
    wide_.reset();
    mask_ = kSmall - 1;
    absences_ = false;
}

void BindingCache::forget_absences() {
    if (!absences_) return;
    Entry* entries = table();
    for (uint32_t i = 0; i <= mask_; ++i) {
        if (entries[i].at == absent()) entries[i] = Entry();
    }
    absences_ = false;
}

const LirnValue* Env::find_here(Symbol name) const {
    for (const Env* scope = this; scope; scope = scope->origin.get()) {
        if (scope->vars_.empty()) continue;
        auto it = scope->vars_.find(name);
        if (it != scope->vars_.end()) return &it->second;
    }
    return nullptr;
}

Env::Bindings Env::take_vars() {
    cache_.forget();
    Bindings taken;
    taken.swap(vars_);
    return taken;
}

LirnValue* Env::copy_in(Symbol name) {
    const LirnValue* found = origin->find_here(name);
    if (!found) return nullptr;
    LirnValue copy = copier->copy_in(*found);
    return add(name, std::move(copy));
}

LirnValue* Env::add(Symbol name, LirnValue value) {
    cache_.forget_absences();
    return remember(name, &vars_.emplace(std::string(name.name), std::move(value)).first->second);
}

// Found bindings are copied into a branch's view, since the caller may update them in place.
LirnValue* Env::search(Symbol name) {
    for (Env* scope = this; scope; scope = scope->parent.get()) {
        if (name.id != kNoSymbolId) {
            LirnValue* known = scope->cache_.find(name.id);
            if (known == BindingCache::absent()) continue;
            if (known) return known;
        }
        if (!scope->vars_.empty()) {
            auto it = scope->vars_.find(name);
            if (it != scope->vars_.end()) return scope->remember(name, &it->second);
        }
        if (scope->origin) {
            if (LirnValue* copied = scope->copy_in(name)) return copied;
        } else if (scope->parent) {
            scope->remember(name, BindingCache::absent());
        }
    }
    return nullptr;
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
    if (name.id != kNoSymbolId) {
        LirnValue* known = cache_.find(name.id);
        if (known && known != BindingCache::absent()) {
            *known = std::move(value);
            return;
        }
    }
    auto found = vars_.find(name);
    if (found == vars_.end()) {
        add(name, std::move(value));
    } else {
        *remember(name, &found->second) = std::move(value);
    }
}

// A binding behind a branch view's origin is overwritten without being copied in first.
void Env::assign(Symbol name, LirnValue value) {
    for (Env* scope = this; scope; scope = scope->parent.get()) {
        if (name.id != kNoSymbolId) {
            LirnValue* known = scope->cache_.find(name.id);
            if (known == BindingCache::absent()) continue;
            if (known) {
                *known = std::move(value);
                return;
            }
        }
        if (!scope->vars_.empty()) {
            auto it = scope->vars_.find(name);
            if (it != scope->vars_.end()) {
                *scope->remember(name, &it->second) = std::move(value);
                return;
            }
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
    for (const auto& [name, value] : vars_) all[name] = value;
}

}  // namespace lirn
