// Arena allocator and node/list constructors of the syntax tree (C linkage).
#include "frontend/ast.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The tree has no way to report allocation failure, so running out of memory ends the process.
[[noreturn]] void out_of_memory() {
    std::fputs("lirn: out of memory\n", stderr);
    std::abort();
}

// The record and its memory are separate allocations, so both have to be freed. `current` stays
// null here because only an arena's first record uses it.
LirnArena* new_block(size_t size) {
    auto* block = static_cast<LirnArena*>(std::malloc(sizeof(LirnArena)));
    if (!block) out_of_memory();
    // malloc(0) may return null, which the check below would mistake for exhausted memory, so an
    // empty block still asks for one byte.
    block->memory = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (!block->memory) out_of_memory();
    block->size = size;
    block->used = 0;
    block->next = nullptr;
    block->current = nullptr;
    return block;
}

// Doubling growth shared by both list kinds; the old array stays in the arena.
template <typename T>
void grow(T*& items, int32_t count, int32_t& capacity, LirnArena* arena) {
    int32_t wanted = capacity == 0 ? 4 : capacity * 2;
    if (capacity >= INT32_MAX / 2) out_of_memory();
    auto* fresh = static_cast<T*>(lirn_arena_alloc(arena, sizeof(T) * static_cast<size_t>(wanted)));
    // An empty list has null `items`, which memcpy must not be given even for zero bytes.
    if (count > 0) std::memcpy(fresh, items, sizeof(T) * static_cast<size_t>(count));
    items = fresh;
    capacity = wanted;
}

}  // namespace

extern "C" {

LirnArena* lirn_arena_new(size_t size) {
    LirnArena* arena = new_block(size);
    // Allocation starts from the handle's `current`, so the first block has to name itself before
    // any request.
    arena->current = arena;
    return arena;
}

void* lirn_arena_alloc(LirnArena* arena, size_t len) {
    // Bounding `len` here keeps the rounding and the `rounded * 2` below from wrapping around.
    if (len > SIZE_MAX / 4) out_of_memory();
    // Rounding keeps `used` a multiple of 8, so each result is aligned for pointers and doubles:
    // 13 becomes 16, 16 stays 16.
    size_t rounded = (len + 7) & ~static_cast<size_t>(7);
    LirnArena* block = arena->current;
    if (block->size - block->used < rounded) {
        // A full 64-byte block asked for 104 bytes gets a 208-byte successor, since doubling to
        // 128 is below twice the request. Whatever was left in the old block stays unused.
        size_t size = block->size * 2;
        if (size < rounded * 2) size = rounded * 2;
        LirnArena* fresh = new_block(size);
        block->next = fresh;
        arena->current = fresh;
        block = fresh;
    }
    void* out = block->memory + block->used;
    block->used += rounded;
    return out;
}

char* lirn_arena_strdup(LirnArena* arena, const char* s) { return lirn_arena_memdup(arena, s, std::strlen(s)); }

char* lirn_arena_memdup(LirnArena* arena, const char* s, size_t len) {
    auto* copy = static_cast<char*>(lirn_arena_alloc(arena, len + 1));
    std::memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

void lirn_arena_free(LirnArena* arena) {
    while (arena) {
        // The link is read first because the record holding it is freed below.
        LirnArena* next = arena->next;
        std::free(arena->memory);
        std::free(arena);
        arena = next;
    }
}

LirnNode* lirn_node_new(LirnArena* arena, LirnNodeType type, LirnLoc loc) {
    auto* node = static_cast<LirnNode*>(lirn_arena_alloc(arena, sizeof(LirnNode)));
    // Arena memory is not cleared. Zeroed lists inside the node match an initialised empty list,
    // so they can be pushed to directly.
    std::memset(static_cast<void*>(node), 0, sizeof(LirnNode));
    node->type = type;
    node->line = loc.line;
    node->col = loc.col;
    return node;
}

void lirn_nodelist_init(LirnNodeList* list) {
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

void lirn_kvlist_init(LirnKVList* list) {
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

// Growth moves the array, so a saved `items` pointer goes stale after a push. Returns the new
// count.
int32_t lirn_nodelist_push(LirnNodeList* list, LirnNode* node, LirnArena* arena) {
    if (list->count == list->capacity) grow(list->items, list->count, list->capacity, arena);
    list->items[list->count++] = node;
    return list->count;
}

// Stores the key pointer without copying the text, so the key must outlive the list. A repeated
// key is appended as another entry.
int32_t lirn_kvlist_push(LirnKVList* list, const char* key, LirnNode* node, LirnArena* arena) {
    if (list->count == list->capacity) grow(list->items, list->count, list->capacity, arena);
    list->items[list->count].key = key;
    list->items[list->count].value = node;
    return ++list->count;
}

LirnOutputConfig lirn_output_config_defaults(void) {
    // Declared without an initialiser, so every field needs an assignment below.
    LirnOutputConfig config;
    config.format = OUTPUT_FORMAT_DEFAULT;
    config.level = 1;
    config.to_file = false;
    config.to_stdout = true;
    config.file = nullptr;
    config.metrics = false;
    return config;
}

}  // extern "C"
