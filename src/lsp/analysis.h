// One analysed version of a document: tokens with byte ranges, declarations, imports and diagnostics.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "lsp/text_index.h"

namespace lirn::lsp {

enum class SymbolKind { Flow, Agent, Task, Graph, Function, Main, Role, Embedding, Storage };

struct Setting {
    std::string key;
    std::string value;
};

struct Symbol {
    SymbolKind kind = SymbolKind::Flow;
    std::string name;  // "main" and "graph" for the unnamed blocks
    int parent = -1;   // index of the enclosing symbol (the agent of a task or of its main)
    size_t name_begin = 0;
    size_t name_end = 0;
    size_t begin = 0;  // the whole declaration, keyword to closing brace
    size_t end = 0;
    std::string signature;  // e.g. "func greet(name, n = 1)" or "agent Writer"
    std::vector<Setting> settings;
};

struct Import {
    std::string target;  // as written: "lib/tools.lirn" or a dotted module name
    size_t begin = 0;    // the target's text
    size_t end = 0;
    bool is_file = false;  // only file imports bring in declarations
};

struct TokenSpan {
    TK type = TK::Eof;
    size_t begin = 0;
    size_t end = 0;
};

enum class Severity { Error = 1, Warning = 2, Information = 3, Hint = 4 };

struct Diagnostic {
    size_t begin = 0;
    size_t end = 0;
    Severity severity = Severity::Error;
    std::string source;
    std::string message;
};

// What a diagnostic provider sees of one parse. Positions in the tree and in the error
// lists are the lexer's (1-based line, byte column just after a token).
struct ParsedSource {
    const std::string& text;
    const std::string& path;
    const std::vector<Token>& tokens;
    const LirnNode* program;
    const std::vector<LexError>& lex_errors;
    const std::vector<ParseError>& parse_errors;
};

struct ProviderDiagnostic {
    int32_t line = 0;
    int32_t col = 0;
    Severity severity = Severity::Error;
    std::string message;
};

// The registered producers of diagnostics, run on every analysis in order: the syntax
// checker, then the linter (the same findings as `lirn check`).
struct DiagnosticProvider {
    const char* source;
    void (*collect)(const ParsedSource& parsed, std::vector<ProviderDiagnostic>& out);
};

struct Analysis {
    explicit Analysis(std::string source) : text(std::move(source)), index(text) {}
    Analysis(const Analysis&) = delete;
    Analysis& operator=(const Analysis&) = delete;

    std::string_view slice(size_t begin, size_t end) const;
    std::string_view token_text(size_t i) const { return slice(tokens[i].begin, tokens[i].end); }
    // Index of the token covering `offset` (its end counts too), preferring a name; -1 when none.
    int token_at(size_t offset) const;

    const std::string text;
    const TextIndex index;
    std::vector<TokenSpan> tokens;
    std::vector<Symbol> symbols;  // parents before their children
    std::vector<Import> imports;
    std::vector<Diagnostic> diagnostics;
    bool clean = false;  // no syntax errors
};

// At most this many diagnostics are kept per document: the first ones say what is wrong.
constexpr size_t kMaxDiagnostics = 200;

// `path` names the file, for resolving the imports the linter follows; "" for none.
std::shared_ptr<const Analysis> analyze(std::string text, const std::string& path = "");

// Top-level named symbol (not `main` or `graph`) called `name`, or -1.
int find_top_level(const std::vector<Symbol>& symbols, std::string_view name);
// Child of `parent` with the kind and name, or -1.
int find_child(const std::vector<Symbol>& symbols, int parent, SymbolKind kind, std::string_view name);
// Agent whose declaration contains `offset`, or -1.
int agent_at(const std::vector<Symbol>& symbols, size_t offset);

// `current`'s symbols, completed by those of `last_good` that `current` lost to a syntax
// error (matched by kind, name and parent), so a half-typed file still resolves its names.
std::vector<Symbol> merge_symbols(const Analysis& current, const Analysis* last_good);

}  // namespace lirn::lsp
