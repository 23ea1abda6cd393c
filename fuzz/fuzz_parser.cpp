// libFuzzer target: lexes and parses arbitrary bytes, which must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frontend/source_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string source(reinterpret_cast<const char*>(data), size);
    // The evaluator parses single expressions (f-string holes, edge conditions); cover that entry too.
    for (lirn::SourceUnit unit : {lirn::SourceUnit::Expression, lirn::SourceUnit::Program}) {
        LirnArena* arena = lirn_arena_new(4096);
        lirn::read_source(source, "fuzz", arena, unit);
        lirn_arena_free(arena);
    }
    return 0;
}
