// Per-interpreter key/value engine and the shared store of conversation histories.
#include "memory/engines.h"

#include <atomic>
#include <mutex>

namespace lirn {

// Implements both engines as hash maps behind a reader-writer lock: lookups share it, changes hold
// it alone. Results are returned by value, so no caller keeps a reference into a map after the
// lock is released. Separate calls aren't atomic together: a key found by exists may be gone by
// the time retrieve runs.
void RuntimeMemory::store(const std::string& key, const LirnValue& value) {
    std::unique_lock lock(mutex_);
    entries_[key] = value;
}

LirnValue RuntimeMemory::retrieve(const std::string& key) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? LirnValue() : it->second;
}

bool RuntimeMemory::exists(const std::string& key) const {
    std::shared_lock lock(mutex_);
    return entries_.count(key) != 0;
}

void RuntimeMemory::forget(const std::string& key) {
    std::unique_lock lock(mutex_);
    entries_.erase(key);
}

void RuntimeMemory::clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
}

// Process-wide, so identifiers stay unique across interpreters and threads.
static std::atomic<uint64_t> next_session_number{1};

SessionID SessionMemory::create() {
    SessionID id = "session-" + std::to_string(next_session_number.fetch_add(1));
    std::unique_lock lock(mutex_);
    // Indexing inserts an empty history, so the session exists before its first turn.
    sessions_[id];
    return id;
}

void SessionMemory::append(const SessionID& id, const ConversationTurn& turn) {
    std::unique_lock lock(mutex_);
    // An unknown or closed id isn't an error: it starts a new history.
    std::vector<ConversationTurn>& turns = sessions_[id];
    turns.push_back(turn);
    // The 101st turn pushes out the first.
    if (turns.size() > kMaxTurns) turns.erase(turns.begin());
}

std::vector<ConversationTurn> SessionMemory::history(const SessionID& id, size_t n) const {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {};
    const std::vector<ConversationTurn>& turns = it->second;
    // Zero asks for the whole history. With 10 turns, n = 3 returns turns 8 to 10, oldest first.
    if (n == 0 || n >= turns.size()) return turns;
    return std::vector<ConversationTurn>(turns.end() - static_cast<std::ptrdiff_t>(n), turns.end());
}

void SessionMemory::close(const SessionID& id) {
    std::unique_lock lock(mutex_);
    sessions_.erase(id);
}

}  // namespace lirn
