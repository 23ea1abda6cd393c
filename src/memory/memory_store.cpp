// Scoped key/value memory and its "KVST" file.
#include "memory/memory_store.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "memory/binary_io.h"
#include "memory/durable_file.h"

namespace lirn {

namespace {

// Holds text entries in one map per scope and saves the persistent scope to a binary file. Expiry
// is judged on reading, against a replaceable clock: a stale entry is hidden from lookups but
// stays in its map until it is removed, cleared or overwritten. Saving builds the whole file in
// memory and then replaces the old one; loading merges entries into the persistent scope. The
// limits on strings and entry count are checked on both sides, so what is saved can be read back.
const char kMagic[4] = {'K', 'V', 'S', 'T'};
constexpr uint32_t kVersion = 1;

int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

size_t scope_index(MemScope scope) {
    int i = static_cast<int>(scope);
    // A scope value outside the enum falls back to the runtime map instead of indexing past the
    // array.
    return (i >= 0 && i < 4) ? static_cast<size_t>(i) : 0;
}

}  // namespace

MemScope mem_scope_from_word(const std::string& word) {
    if (word == "session") return MemScope::Session;
    if (word == "shared") return MemScope::Shared;
    if (word == "persistent") return MemScope::Persistent;
    return MemScope::Runtime;
}

MemoryStore::MemoryStore() : clock_(system_seconds) {}

int64_t MemoryStore::now_ts() const { return clock_(); }

// An empty function selects the system clock, because calling an empty std::function would throw.
void MemoryStore::set_clock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(system_seconds); }

const MemoryStore::Map& MemoryStore::scope_map(MemScope scope) const { return scopes_[scope_index(scope)]; }

MemoryStore::Map& MemoryStore::scope_map(MemScope scope) { return scopes_[scope_index(scope)]; }

bool MemoryStore::is_live(const MemoryEntry& entry, int64_t now) const {
    // An entry stamped in the future, as after the clock was set back, counts as live.
    if (entry.ttl == 0 || entry.timestamp >= now) return true;
    // now > timestamp, so the unsigned difference is exact even across the whole int64 range.
    uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(entry.timestamp);
    // The last second is included: stored at 1000 with ttl 60, an entry is live at 1060 and
    // expired at 1061.
    return age <= entry.ttl;
}

void MemoryStore::store(const std::string& key, const std::string& value, MemScope scope, uint32_t ttl) {
    // Overwriting replaces the timestamp and ttl too, so storing again restarts the lifetime.
    scope_map(scope)[key] = MemoryEntry{value, scope, now_ts(), ttl};
}

std::string MemoryStore::get(const std::string& key, MemScope scope) const {
    const Map& map = scope_map(scope);
    auto it = map.find(key);
    // Missing, expired and stored-empty all read as ""; has tells the last from the others.
    if (it == map.end() || !is_live(it->second, now_ts())) return "";
    return it->second.value;
}

bool MemoryStore::has(const std::string& key, MemScope scope) const {
    const Map& map = scope_map(scope);
    auto it = map.find(key);
    return it != map.end() && is_live(it->second, now_ts());
}

void MemoryStore::remove(const std::string& key, MemScope scope) { scope_map(scope).erase(key); }

size_t MemoryStore::size(MemScope scope) const { return scope_map(scope).size(); }

// Like size, this includes expired entries, so a listed key may still read as "". The order is
// unspecified.
std::vector<std::string> MemoryStore::keys(MemScope scope) const {
    std::vector<std::string> out;
    const Map& map = scope_map(scope);
    out.reserve(map.size());
    for (const auto& [key, entry] : map) out.push_back(key);
    return out;
}

void MemoryStore::clear(MemScope scope) { scope_map(scope).clear(); }

void MemoryStore::clear_all() {
    for (Map& map : scopes_) map.clear();
}

bool MemoryStore::persist(const std::string& path, const ExecutionControl* control) const {
    const Map& map = scope_map(MemScope::Persistent);
    // A string that load would refuse must not be written as if it could be restored.
    for (const auto& [key, entry] : map) {
        if (key.size() > kMaxFileString || entry.value.size() > kMaxFileString) return false;
    }
    if (map.size() > kMaxFileEntries) return false;
    std::ostringstream out(std::ios::binary);
    out.write(kMagic, 4);
    write_u32(out, kVersion);
    write_u32(out, static_cast<uint32_t>(map.size()));
    // The field order must match load_from. The scope isn't written, since it is always
    // Persistent, and expired entries are written as well and dropped on loading.
    for (const auto& [key, entry] : map) {
        write_string(out, key);
        write_string(out, entry.value);
        write_u64(out, static_cast<uint64_t>(entry.timestamp));
        write_u32(out, entry.ttl);
    }
    return replace_file(path, out.view(), control);
}

bool MemoryStore::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in && load_from(in);
}

bool MemoryStore::load_from(std::istream& in) {
    BinaryReader reader(in);
    char magic[4] = {};
    uint32_t version = 0, count = 0;
    if (!reader.read_bytes(magic, 4) || !reader.read_u32(version)) return false;
    // Older version numbers are accepted, newer ones refused. Up to the count check a failure
    // leaves the store untouched.
    if (std::string(magic, 4) != std::string(kMagic, 4) || version > kVersion) return false;
    // A file cut before the count holds no complete entry, which is still a successful load.
    if (reader.read_u32(count) && count > kMaxFileEntries) return false;

    // Read once, so that all entries are judged at the same moment.
    int64_t now = now_ts();
    Map& persistent = scope_map(MemScope::Persistent);
    // If the count couldn't be read it is still 0 and the loop doesn't run.
    for (uint32_t i = 0; i < count; ++i) {
        MemoryEntry entry;
        entry.scope = MemScope::Persistent;
        std::string key;
        // A short file, or a length beyond the limit, ends reading; complete entries stay.
        if (!reader.read_string(key) || !reader.read_string(entry.value) || !reader.read_i64(entry.timestamp) ||
            !reader.read_u32(entry.ttl)) {
            break;
        }
        if (!is_live(entry, now)) continue;
        // A loaded entry replaces one with the same key; other keys in memory stay. The saved
        // timestamp is kept, so time spent on disk counts towards the ttl.
        persistent[key] = std::move(entry);
    }
    return true;
}

}  // namespace lirn
