// libFuzzer target: lexes and parses arbitrary bytes, which must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string source(reinterpret_cast<const char*>(data), size);
    lirn::Lexer lexer(source, "fuzz");
    std::vector<lirn::Token> tokens = lexer.tokenize();
    // The evaluator re-parses single expressions (f-strings, edge conditions); cover that entry too.
    {
        LirnArena* arena = lirn_arena_new(4096);
        lirn::Parser parser(tokens, arena);
        parser.parse_expression();
        lirn_arena_free(arena);
    }
    LirnArena* arena = lirn_arena_new(65536);
    lirn::Parser parser(std::move(tokens), arena);
    parser.parse_program();
    lirn_arena_free(arena);
    return 0;
}
