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

LirnValue* Env::lookup(Symbol name) {
    for (Env* scope = this; scope; scope = scope->parent.get()) {
        if (scope->vars.empty()) continue;
        auto it = scope->vars.find(name);
        if (it != scope->vars.end()) return &it->second;
    }
    return nullptr;
}

const LirnValue* Env::lookup(Symbol name) const {
    for (const Env* scope = this; scope; scope = scope->parent.get()) {
        if (scope->vars.empty()) continue;
        auto it = scope->vars.find(name);
        if (it != scope->vars.end()) return &it->second;
    }
    return nullptr;
}
Env& Env::root() {
    Env* scope = this;
    while (scope->parent) scope = scope->parent.get();
    return *scope;
}

LirnValue Env::get(const std::string& name) const {
    const LirnValue* found = lookup(name);
    return found ? *found : LirnValue();
}

bool Env::contains(const std::string& name) const { return lookup(name) != nullptr; }

void Env::set(Symbol name, LirnValue value) {
    auto found = vars.find(name);
    if (found != vars.end()) {
        found->second = std::move(value);
    } else {
        vars.emplace(std::string(name.name), std::move(value));
    }
}

void Env::assign(Symbol name, LirnValue value) {
    if (LirnValue* found = lookup(name)) {
        *found = std::move(value);
        return;
    }
    root().vars.emplace(std::string(name.name), std::move(value));
}

Env::Bindings Env::snapshot() const {
    Bindings all = parent ? parent->snapshot() : Bindings();
    for (const auto& [name, value] : vars) all[name] = value;
    return all;
}

}  // namespace lirn
