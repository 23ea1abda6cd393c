// The `memory` module: scripts' access to the scoped store and the semantic memory.
#include "modules/memory_module.h"

namespace lirn {

namespace {

// Maps script functions onto two stores: MemoryStore, whose entries live in scopes, and
// SemanticMemory, which embeds and searches texts. memory_module_call packs its arguments into a
// MemoryCall and picks a handler by name; the handlers read arguments through has, text and scope,
// which fill in defaults for missing ones. The semantic memory sits in a slot owned by the caller
// and is created there when embed, index or sem_load first needs it, while search, sem_size and
// sem_persist leave an empty slot empty. MemoryCall holds only references, so it must not outlive
// the call.
struct MemoryCall {
    MemoryStore& store;
    std::shared_ptr<SemanticMemory>& semantic;
    const std::vector<LirnValue>& args;
    const ExecutionControl& control;
    const LogSink& log;
    const EmbedConfig& defaults;

    bool has(size_t i) const { return args.size() > i; }
    // A missing argument reads as empty text, which lets handlers pass optional arguments on
    // without a test.
    std::string text(size_t i) const { return has(i) ? to_string(args[i]) : std::string(); }
    // Runtime is the scope of a call that names none; a given word is resolved by
    // mem_scope_from_word.
    MemScope scope(size_t i) const { return has(i) ? mem_scope_from_word(text(i)) : MemScope::Runtime; }
    void say(LirnLogLevel level, const std::string& message) const {
        if (log) log(level, message);
    }
    SemanticMemory& semantic_memory() const {
        // The assignment goes through the reference into the caller's slot, so later calls find
        // the same memory. The method can be const because the reference itself does not change.
        if (!semantic) semantic = std::make_shared<SemanticMemory>(defaults);
        return *semantic;
    }
};

LirnValue string_list(const std::vector<std::string>& texts) {
    LirnValue::ListItems items;
    items.reserve(texts.size());
    for (const std::string& t : texts) items.push_back(LirnValue::make_string(t));
    return LirnValue::make_list(std::move(items));
}

LirnValue store_value(const MemoryCall& c) {
    if (c.args.size() < 2) return LirnValue::make_bool(false);
    // Without a fourth argument the store gets 0. The saturating cast is needed because converting
    // a double outside the range of uint32_t directly is undefined.
    uint32_t ttl = c.has(3) ? saturating_cast<uint32_t>(c.args[3].number()) : 0;
    c.store.store(c.text(0), c.text(1), c.scope(2), ttl);
    c.say(LirnLogLevel::Debug, "memory->store: " + c.text(0) + " [" + (c.has(2) ? c.text(2) : "runtime") + "]");
    return LirnValue::make_bool(true);
}

LirnValue get_value(const MemoryCall& c) {
    if (c.args.empty()) return LirnValue::null();
    std::string value = c.store.get(c.text(0), c.scope(1));
    // A stored empty text and a missing key both come back as null, so get alone cannot tell them
    // apart.
    return value.empty() ? LirnValue::null() : LirnValue::make_string(std::move(value));
}

LirnValue clear_scope(const MemoryCall& c) {
    // "all" is no scope word, so it is caught before scope(0) would try to resolve it. Without an
    // argument only the Runtime scope is cleared.
    if (c.has(0) && c.text(0) == "all") {
        c.store.clear_all();
    } else {
        c.store.clear(c.scope(0));
    }
    return LirnValue::make_bool(true);
}

LirnValue persist_store(const MemoryCall& c) {
    if (c.args.empty()) return LirnValue::make_bool(false);
    bool ok = c.store.persist(c.text(0), &c.control);
    c.say(LirnLogLevel::Info, "memory->persist: " + c.text(0) + (ok ? " OK" : " FAILED"));
    return LirnValue::make_bool(ok);
}

LirnValue load_store(const MemoryCall& c) {
    if (c.args.empty()) return LirnValue::make_bool(false);
    bool ok = c.store.load(c.text(0));
    if (ok) {
        // The count covers the Persistent scope alone, not entries held in other scopes.
        c.say(LirnLogLevel::Info, "memory->load: " + c.text(0) + " OK (" +
                                      std::to_string(c.store.size(MemScope::Persistent)) + " entries)");
    } else {
        c.say(LirnLogLevel::Info, "memory->load: " + c.text(0) + " FAILED");
    }
    return LirnValue::make_bool(ok);
}

LirnValue embed_text(const MemoryCall& c) {
    if (c.args.empty()) return LirnValue::null();
    std::vector<float> vector = c.semantic_memory().embed(c.text(0), c.control);
    // An empty vector is how a failed embedding shows; the script gets null rather than an empty
    // list.
    if (vector.empty()) {
        c.say(LirnLogLevel::Warn, "memory->embed: no vector (Ollama running?)");
        return LirnValue::null();
    }
    LirnValue::ListItems items;
    items.reserve(vector.size());
    for (float v : vector) items.push_back(LirnValue::make_number(v));
    return LirnValue::make_list(std::move(items));
}

LirnValue index_text(const MemoryCall& c) {
    if (c.args.empty()) return LirnValue::make_bool(false);
    SemanticMemory& memory = c.semantic_memory();
    // The second argument is optional and reaches index as empty text when it is missing.
    bool ok = memory.index(c.text(0), c.text(1), c.control);
    if (ok) {
        c.say(LirnLogLevel::Info, "memory->index: added (" + std::to_string(memory.size()) + " docs)");
    } else {
        c.say(LirnLogLevel::Warn, "memory->index: failed \u2014 is Ollama running?");
    }
    return LirnValue::make_bool(ok);
}

LirnValue search_texts(const MemoryCall& c) {
    // With no memory in the slot nothing has been indexed, so the answer is an empty list and no
    // memory is created for it.
    if (c.args.empty() || !c.semantic) return LirnValue::make_list();
    // Five hits are asked for by default. The count is held to the 32-bit range, so 1e12 becomes
    // 2147483647.
    int64_t k = c.has(1) ? saturating_cast<int32_t>(c.args[1].number()) : 5;
    std::vector<SemanticHit> hits = c.semantic->search(c.text(0), k, c.control);
    LirnValue::ListItems items;
    items.reserve(hits.size());
    for (SemanticHit& hit : hits) {
        LirnValue::DictEntries d;
        // hits is local to this call, so its strings can be moved out instead of copied.
        d["text"] = LirnValue::make_string(std::move(hit.text));
        d["metadata"] = LirnValue::make_string(std::move(hit.metadata));
        d["score"] = LirnValue::make_number(hit.score);
        items.push_back(LirnValue::make_dict(std::move(d)));
    }
    c.say(LirnLogLevel::Info, "memory->search: " + std::to_string(items.size()) + " results");
    return LirnValue::make_list(std::move(items));
}

LirnValue persist_semantic(const MemoryCall& c) {
    // An empty slot has nothing to save and counts as a failure.
    if (c.args.empty() || !c.semantic) return LirnValue::make_bool(false);
    bool ok = c.semantic->persist(c.text(0), &c.control);
    c.say(LirnLogLevel::Info, std::string("memory->sem_persist: ") + (ok ? "OK" : "FAILED"));
    return LirnValue::make_bool(ok);
}

LirnValue load_semantic(const MemoryCall& c) {
    if (c.args.empty()) return LirnValue::make_bool(false);
    // The memory is created before the load is tried, so the slot stays filled even when the load
    // fails, and later searches go to that memory.
    SemanticMemory& memory = c.semantic_memory();
    bool ok = memory.load(c.text(0));
    if (ok) {
        c.say(LirnLogLevel::Info, "memory->sem_load: OK (" + std::to_string(memory.size()) + " docs)");
    } else {
        c.say(LirnLogLevel::Warn, "memory->sem_load: FAILED \u2014 delete old .idx and re-index");
    }
    return LirnValue::make_bool(ok);
}

}  // namespace

std::optional<LirnValue> memory_module_call(MemoryStore& store, std::shared_ptr<SemanticMemory>& semantic,
                                            const std::string& fn, const std::vector<LirnValue>& args,
                                            const ExecutionControl& control, const LogSink& log,
                                            const EmbedConfig& defaults) {
    // The initializers fill the fields by position and must keep their order in MemoryCall.
    MemoryCall c{store, semantic, args, control, log, defaults};
    if (fn == "store") return store_value(c);
    if (fn == "get") return get_value(c);
    if (fn == "has") return LirnValue::make_bool(!args.empty() && store.has(c.text(0), c.scope(1)));
    if (fn == "remove") {
        if (args.empty()) return LirnValue::make_bool(false);
        // The answer is true whether or not the key existed; false means only that no key was
        // given.
        store.remove(c.text(0), c.scope(1));
        return LirnValue::make_bool(true);
    }
    if (fn == "clear") return clear_scope(c);
    if (fn == "keys") return string_list(store.keys(c.scope(0)));
    if (fn == "size") return LirnValue::make_number(static_cast<double>(store.size(c.scope(0))));
    if (fn == "persist") return persist_store(c);
    if (fn == "load") return load_store(c);
    if (fn == "embed") return embed_text(c);
    if (fn == "index") return index_text(c);
    if (fn == "search") return search_texts(c);
    // Reports 0 for an empty slot without creating a memory just to count it.
    if (fn == "sem_size") return LirnValue::make_number(semantic ? static_cast<double>(semantic->size()) : 0);
    if (fn == "sem_persist") return persist_semantic(c);
    if (fn == "sem_load") return load_semantic(c);
    return std::nullopt;
}

}  // namespace lirn
