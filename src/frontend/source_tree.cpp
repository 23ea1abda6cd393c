// The one chain from a source text to its syntax tree.
#include "frontend/source_tree.h"

#include <utility>

namespace lirn {

SourceTree::FirstError SourceTree::first_error() const {
    if (!lex_errors.empty()) return {"lex", lex_errors.front().line, lex_errors.front().message};
    if (!parse_errors.empty()) return {"parse", parse_errors.front().line, parse_errors.front().message};
    return {};
}

std::string SourceTree::first_error_text() const {
    FirstError first = first_error();
    // A null stage must not reach the std::string constructor below.
    if (!first.stage) return "";
    return std::string(first.stage) + " error line " + std::to_string(first.line) + ": " + first.message;
}

SourceTree read_source(std::string text, std::string file, LirnArena* arena, SourceUnit unit) {
    SourceTree tree;
    Lexer lexer(std::move(text), std::move(file));
    std::vector<Token> tokens = lexer.tokenize();
    tree.lex_errors = std::move(lexer.errors);
    // Parsing goes ahead despite lexing errors, so a tree can carry both kinds.
    Parser parser(std::move(tokens), arena);
    tree.root = unit == SourceUnit::Program ? parser.parse_program() : parser.parse_expression();
    // The parser's findings are collected before release_tokens() takes the tokens out of it.
    tree.cut_short = parser.read_past_end();
    tree.parse_errors = std::move(parser.errors);
    tree.tokens = parser.release_tokens();
    return tree;
}

}  // namespace lirn
