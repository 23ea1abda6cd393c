// Reading a source text into a syntax tree. Lexing and parsing are chained here and nowhere
// else, so the command line, imports, the script runner, the linter, the editor server and the
// fragments cut from f-strings and edge conditions all read a text the same way.
#pragma once

#include <string>
#include <vector>

#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"

namespace lirn {

enum class SourceUnit {
    Program,     // a whole script or imported file
    Expression,  // one expression: an f-string hole, an edge condition
};

// A text's tokens, tree and syntax errors. The tree's nodes live in the arena it was read into.
struct SourceTree {
    std::vector<Token> tokens;
    LirnNode* root = nullptr;
    std::vector<LexError> lex_errors;
    std::vector<ParseError> parse_errors;
    // Whether the expression ended before the text did not (`1 +`): the parser then read the
    // end of input as an operand.
    bool cut_short = false;

    bool has_errors() const { return !lex_errors.empty() || !parse_errors.empty(); }
    // An expression that can be evaluated: it parsed whole. Lex errors are left to the caller,
    // since the evaluator reads past a stray character the way the lexer skipped it.
    bool whole_expression() const { return root && parse_errors.empty() && !cut_short; }

    // The first error, lexing first: parse errors after a bad character are mostly its echoes.
    // `stage` is "lex" or "parse"; null when there is none.
    struct FirstError {
        const char* stage = nullptr;
        int32_t line = 0;
        std::string message;
    };
    FirstError first_error() const;
    // The first error as the tools print it: "lex error line N: MESSAGE".
    std::string first_error_text() const;
};

// Lexes and parses `text` (named `file` in messages) into `arena`, whatever errors it has.
SourceTree read_source(std::string text, std::string file, LirnArena* arena, SourceUnit unit = SourceUnit::Program);

}  // namespace lirn
