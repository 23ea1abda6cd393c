// Fuzz target: the scoped store's "KVST" file, loaded from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "memory/memory_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    lirn::MemoryStore store;
    store.set_clock([] { return int64_t(1'700'000'000); });
    if (store.load_from(in)) {
        for (const std::string& key : store.keys(lirn::MemScope::Persistent)) store.get(key, lirn::MemScope::Persistent);
    }
    return 0;
}
