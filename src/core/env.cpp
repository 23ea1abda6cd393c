// Variable scopes.
#include "core/env.h"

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

const LirnValue* Env::find_here(Symbol name) const {
    for (const Env* scope = this; scope; scope = scope->origin.get()) {
        if (scope->vars.empty()) continue;
        auto it = scope->vars.find(name);
        if (it != scope->vars.end()) return &it->second;
    }
    return nullptr;
}

LirnValue* Env::copy_in(Symbol name) {
    const LirnValue* found = origin->find_here(name);
    if (!found) return nullptr;
    LirnValue copy = copier->copy_in(*found);
    // References to unordered_map elements survive rehashing, so this pointer stays good while
    // later names are added.
    return &vars.emplace(std::string(name.name), std::move(copy)).first->second;
}

// Found bindings are copied into a branch's view, since the caller may update them in place.
LirnValue* Env::lookup(Symbol name) {
    for (Env* scope = this; scope; scope = scope->parent.get()) {
        if (!scope->vars.empty()) {
            auto it = scope->vars.find(name);
            if (it != scope->vars.end()) return &it->second;
        }
        if (scope->origin) {
            if (LirnValue* copied = scope->copy_in(name)) return copied;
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
    // This method is not const, so it picks the copying lookup: even a read fills a branch's view.
    const LirnValue* found = lookup(name);
    return found ? *found : LirnValue();
}

bool Env::contains(const std::string& name) const { return lookup(name) != nullptr; }

void Env::set(Symbol name, LirnValue value) {
    // Only this scope is searched; a binding of that name in a parent or behind the origin is
    // shadowed, not changed.
    auto found = vars.find(name);
    if (found != vars.end()) {
        found->second = std::move(value);
    } else {
        vars.emplace(std::string(name.name), std::move(value));
    }
}

// A binding behind a branch view's origin is overwritten without being copied in first.
void Env::assign(Symbol name, LirnValue value) {
    for (Env* scope = this; scope; scope = scope->parent.get()) {
        if (!scope->vars.empty()) {
            auto it = scope->vars.find(name);
            if (it != scope->vars.end()) {
                it->second = std::move(value);
                return;
            }
        }
        if (scope->origin && scope->origin->find_here(name)) {
            // The search above missed in this scope, so emplace does insert; it would leave an
            // existing value alone.
            scope->vars.emplace(std::string(name.name), std::move(value));
            return;
        }
    }
    root().vars.emplace(std::string(name.name), std::move(value));
}

Env::Bindings Env::snapshot() const {
    // Farthest scope first, so nearer ones overwrite: x=1 at the root and x=2 in a child give x=2.
    Bindings all = parent ? parent->snapshot() : Bindings();
    add_here(all);
    return all;
}

void Env::add_here(Bindings& all) const {
    // The origin goes in before `vars`, so a branch's own copy or new value wins.
    if (origin) origin->add_here(all);
    for (const auto& [name, value] : vars) all[name] = value;
}

}  // namespace lirn
