// Scoped key/value memory: four scopes of text entries with optional time-to-live.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

namespace lirn {

class ExecutionControl;

enum class MemScope : int { Runtime = 0, Session = 1, Shared = 2, Persistent = 3 };

struct MemoryEntry {
    std::string value;
    MemScope scope = MemScope::Runtime;
    int64_t timestamp = 0;  // seconds since the epoch of the last store
    uint32_t ttl = 0;       // seconds; 0 never expires
};

// The store has no lock of its own: callers serialise through the native lock.
class MemoryStore {
public:
    using Map = std::unordered_map<std::string, MemoryEntry>;
    // Whole seconds since the epoch; replaceable so tests can move time.
    using Clock = std::function<int64_t()>;

    // Largest entry count a file may announce.
    static constexpr uint32_t kMaxFileEntries = 1000000;

    MemoryStore();

    void store(const std::string& key, const std::string& value, MemScope scope, uint32_t ttl = 0);
    std::string get(const std::string& key, MemScope scope) const;
    bool has(const std::string& key, MemScope scope) const;
    void remove(const std::string& key, MemScope scope);
    size_t size(MemScope scope) const;
    std::vector<std::string> keys(MemScope scope) const;
    void clear(MemScope scope);
    void clear_all();

    // Replaces the file whole (see durable_file.h): a crash or a second writer never
    // leaves a mixture. With a control, waiting for another writer can be interrupted.
    bool persist(const std::string& path, const ExecutionControl* control = nullptr) const;
    bool load(const std::string& path);
    // The loading rules of `load` applied to bytes already open.
    bool load_from(std::istream& in);

    int64_t now_ts() const;
    void set_clock(Clock clock);

    const Map& scope_map(MemScope scope) const;
    Map& scope_map(MemScope scope);

private:
    bool is_live(const MemoryEntry& entry, int64_t now) const;

    Map scopes_[4];
    Clock clock_;
};

// Maps a script's scope word to its scope; any other word is the runtime scope.
MemScope mem_scope_from_word(const std::string& word);

}  // namespace lirn
