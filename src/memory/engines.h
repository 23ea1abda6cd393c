// Per-interpreter key/value engine and the shared store of conversation histories.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/provider_adapter.h"
#include "core/value.h"

namespace lirn {

// Declares two interfaces, one for key/value engines and one for conversation sessions, each with
// an in-memory implementation. Both implementations own their data and guard it with their own
// mutex, so callers need no lock for a single call. Nothing here outlives the process: the session
// engine's persistence hooks do nothing.
class IMemoryEngine {
public:
    virtual ~IMemoryEngine() = default;
    virtual void store(const std::string& key, const LirnValue& value) = 0;
    virtual LirnValue retrieve(const std::string& key) const = 0;
    virtual bool exists(const std::string& key) const = 0;
    virtual void forget(const std::string& key) = 0;
    virtual void clear() = 0;
    // Not pure, so an engine without similarity search can leave it out and report no matches.
    virtual std::vector<LirnValue> search_similar(const std::string&, int) const { return {}; }
    virtual std::string type_name() const = 0;
};

class RuntimeMemory : public IMemoryEngine {
public:
    void store(const std::string& key, const LirnValue& value) override;
    LirnValue retrieve(const std::string& key) const override;
    bool exists(const std::string& key) const override;
    void forget(const std::string& key) override;
    void clear() override;
    std::string type_name() const override { return "RuntimeMemory"; }

private:
    // Mutable because the const lookups must lock it too.
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, LirnValue> entries_;
};

using SessionID = std::string;

class ISessionEngine {
public:
    virtual ~ISessionEngine() = default;
    virtual SessionID create() = 0;
    virtual void append(const SessionID& id, const ConversationTurn& turn) = 0;
    // The n most recent turns in the order they were appended.
    virtual std::vector<ConversationTurn> history(const SessionID& id, size_t n) const = 0;
    virtual void persist(const SessionID& id) = 0;
    virtual bool rehydrate(const SessionID& id) = 0;
    virtual void close(const SessionID& id) = 0;
};

class SessionMemory : public ISessionEngine {
public:
    // Per session; the number of sessions has no limit.
    static constexpr size_t kMaxTurns = 100;

    SessionID create() override;
    void append(const SessionID& id, const ConversationTurn& turn) override;
    std::vector<ConversationTurn> history(const SessionID& id, size_t n) const override;
    // An empty persist and a rehydrate that reports false fit together: nothing is saved, so
    // nothing can be restored, and callers can tell from the false result.
    void persist(const SessionID&) override {}
    bool rehydrate(const SessionID&) override { return false; }
    void close(const SessionID& id) override;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<SessionID, std::vector<ConversationTurn>> sessions_;
};

}  // namespace lirn
