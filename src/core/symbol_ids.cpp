// The table of name numbers, shared by every tree a process resolves.
#include "core/symbol_ids.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace lirn {

uint32_t symbol_id(std::string_view name) {
    static std::mutex lock;
    static std::unordered_map<std::string, uint32_t> ids;
    std::lock_guard<std::mutex> guard(lock);
    if (auto found = ids.find(std::string(name)); found != ids.end()) return found->second;
    if (ids.size() + 1 >= kMaxSymbolIds) return kNoSymbolId;
    const auto id = static_cast<uint32_t>(ids.size() + 1);
    ids.emplace(std::string(name), id);
    return id;
}

}  // namespace lirn
