// Small numbers for names, given once when a tree is resolved, so that a scope can remember
// where it binds a name by number and a later read skips the hash search.
#pragma once

#include <cstdint>
#include <string_view>

namespace lirn {

// The number of no name: such a name is searched by hash every time.
inline constexpr uint32_t kNoSymbolId = 0;

// The number of `name`: the same name always gets the same number, in every thread. Once the
// table holds kMaxSymbolIds names, new names get kNoSymbolId, so a long-lived host that parses
// endless new names does not grow it without bound.
inline constexpr uint32_t kMaxSymbolIds = 1u << 16;
uint32_t symbol_id(std::string_view name);

}  // namespace lirn
