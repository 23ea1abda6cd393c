// Trial deletion over the scopes functions captured: see frame_collector.h.
#include "runtime/frame_collector.h"

#include <algorithm>
#include <unordered_map>

namespace lirn {

namespace {

// The part of the heap one search looks at: scopes and list or dictionary blocks, each with
// the number of references to it found inside the part.
class CycleSearch {
public:
    explicit CycleSearch(const Env* held) : held_(held) {}

    void add_root(EnvPtr scope) {
        if (scope.get() == held_) return;
        auto [it, fresh] = scopes_.try_emplace(scope.get());
        if (fresh) {
            it->second.scope = std::move(scope);
            pending_scopes_.push_back(it->first);
            roots_.push_back(it->first);
        }
    }

    // The roots something outside the part still reaches, to be watched on.
    void keep_live_roots(std::vector<EnvPtr>& kept) const {
        for (const Env* root : roots_) {
            const ScopeNode& node = scopes_.at(root);
            if (node.live) kept.push_back(node.scope);
        }
    }

    // Finds every node the roots reach and counts the references between them.
    void explore() {
        while (!pending_scopes_.empty() || !pending_blocks_.empty()) {
            if (!pending_blocks_.empty()) {
                const LirnValue* value = pending_blocks_.back();
                pending_blocks_.pop_back();
                block_edges(*value, [this](const LirnValue& slot) { count_slot(slot); },
                            [this](const EnvPtr& scope) { count_scope(scope); });
            } else {
                const Env* scope = pending_scopes_.back();
                pending_scopes_.pop_back();
                scope_edges(*scope, [this](const LirnValue& slot) { count_slot(slot); },
                            [this](const EnvPtr& next) { count_scope(next); });
            }
        }
    }

    // Marks what a holder outside the part keeps, directly or through other nodes.
    void mark_live() {
        std::vector<const Env*> scopes;
        std::vector<const LirnValue*> blocks;
        for (auto& [key, node] : scopes_) {
            // One holder is this search's own pointer.
            if (static_cast<size_t>(node.scope.use_count()) > node.internal + 1) {
                node.live = true;
                scopes.push_back(key);
            }
        }
        for (auto& [key, node] : blocks_) {
            if (node.value->block_holders() > node.internal) {
                node.live = true;
                blocks.push_back(node.value);
            }
        }
        auto live_slot = [&](const LirnValue& slot) {
            auto it = blocks_.find(slot.block());
            if (it != blocks_.end() && !it->second.live) {
                it->second.live = true;
                blocks.push_back(it->second.value);
            }
        };
        auto live_scope = [&](const EnvPtr& scope) {
            auto it = scopes_.find(scope.get());
            if (it != scopes_.end() && !it->second.live) {
                it->second.live = true;
                scopes.push_back(it->first);
            }
        };
        while (!scopes.empty() || !blocks.empty()) {
            if (!blocks.empty()) {
                const LirnValue* value = blocks.back();
                blocks.pop_back();
                block_edges(*value, live_slot, live_scope);
            } else {
                const Env* scope = scopes.back();
                scopes.pop_back();
                scope_edges(*scope, live_slot, live_scope);
            }
        }
    }

    // Drops the bindings of every scope nothing outside reaches; returns how many.
    size_t release_unreachable() {
        std::vector<Env::Bindings> dropped;
        for (auto& [key, node] : scopes_) {
            if (node.live) continue;
            dropped.push_back(node.scope->take_vars());
        }
        // The values go while every scope of the part is still held here.
        size_t count = dropped.size();
        dropped.clear();
        return count;
    }

private:
    struct ScopeNode {
        EnvPtr scope;
        size_t internal = 0;
        bool live = false;
    };
    struct BlockNode {
        const LirnValue* value = nullptr;  // one value holding the block, to walk its contents
        size_t internal = 0;
        bool live = false;
    };

    // A branch view's origin is not an edge: it belongs to the fiber that forked the
    // branch, which holds it, and nothing in it can reach what the branch made.
    template <typename Slot, typename Scope>
    static void scope_edges(const Env& scope, Slot&& slot, Scope&& next) {
        scope.each_binding([&slot](std::string_view, const LirnValue& value) { slot(value); });
        if (scope.parent) next(scope.parent);
    }

    template <typename Slot, typename Scope>
    static void block_edges(const LirnValue& value, Slot&& slot, Scope&& next) {
        if (value.is_list()) {
            for (const LirnValue& item : value.items()) slot(item);
            return;
        }
        // A function's own four entries are scalars and a marker text: nothing to follow.
        if (!value.bare_function()) {
            for (const auto& [key, entry] : value.entries()) slot(entry);
        }
        if (const FunctionRecord* record = value.function(); record && record->scope) next(record->scope);
    }

    void count_slot(const LirnValue& slot) {
        if (!(slot.is_list() || slot.is_dict()) || !slot.block()) return;
        auto [it, fresh] = blocks_.try_emplace(slot.block());
        if (fresh) {
            it->second.value = &slot;
            pending_blocks_.push_back(&slot);
        }
        ++it->second.internal;
    }

    void count_scope(const EnvPtr& scope) {
        if (scope.get() == held_) return;
        auto [it, fresh] = scopes_.try_emplace(scope.get());
        if (fresh) {
            it->second.scope = scope;
            pending_scopes_.push_back(it->first);
        }
        ++it->second.internal;
    }

    const Env* held_;
    std::unordered_map<const Env*, ScopeNode> scopes_;
    std::unordered_map<const void*, BlockNode> blocks_;
    std::vector<const Env*> pending_scopes_;
    std::vector<const Env*> roots_;
    std::vector<const LirnValue*> pending_blocks_;
};

}  // namespace

void FrameCollector::watch(const EnvPtr& scope, const Env* held) {
    // Functions made one after another in one scope (a loop) need it watched once.
    if (!watched_.empty() && watched_.back() == scope) return;
    watched_.push_back(scope);
    // Scopes that only this list still holds are let go of now and then, not only by a search;
    // waiting for the number to double keeps the cost per function made constant.
    if (watched_.size() >= next_prune_) {
        std::erase_if(watched_, [](const EnvPtr& watched) { return watched.use_count() == 1; });
        next_prune_ = std::max(kFirstPrune, 2 * watched_.size());
    }
    if (watched_.size() >= next_collection_) collect(held);
}

size_t FrameCollector::collect(const Env* held) {
    // The search takes the watched scopes over, so each has one holder beside its own; one that
    // only this list held is let go of.
    CycleSearch search(held);
    for (EnvPtr& scope : watched_) {
        if (scope.use_count() > 1) search.add_root(std::move(scope));
    }
    watched_.clear();
    search.explore();
    search.mark_live();
    size_t released = search.release_unreachable();
    search.keep_live_roots(watched_);
    next_collection_ = std::max(kFirstCollection, 2 * watched_.size());
    next_prune_ = std::max(kFirstPrune, 2 * watched_.size());
    return released;
}

void FrameCollector::adopt(FrameCollector& other) {
    for (EnvPtr& watched : other.watched_) {
        if (watched.use_count() > 1) watched_.push_back(std::move(watched));
    }
    other.watched_.clear();
}

}  // namespace lirn
