// One analysed version of a document: tokens with byte ranges, declarations, imports and diagnostics.
#include "lsp/analysis.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "frontend/linter.h"
#include "frontend/source_tree.h"
#include "core/value.h"

namespace lirn::lsp {

namespace {

// ---- Tokens ------------------------------------------------------------------------

// The lexer records where a token ends; it starts at the first byte after the previous
// token that is neither white space nor a comment.
size_t skip_blank(const std::string& text, size_t at, size_t limit) {
    while (at < limit) {
        char c = text[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++at;
        } else if (c == '#') {
            while (at < limit && text[at] != '\n') ++at;
        } else if (c == '/' && at + 1 < limit && text[at + 1] == '*') {
            // The search looks at the whole text, so the result may lie beyond limit; token_spans
            // cuts it back to the token's end.
            size_t close = text.find("*/", at + 2);
            at = close == std::string::npos ? limit : close + 2;
        } else {
            break;
        }
    }
    return at;
}

std::vector<TokenSpan> token_spans(const std::string& text, const TextIndex& index, const std::vector<Token>& tokens) {
    std::vector<TokenSpan> spans;
    spans.reserve(tokens.size());
    size_t previous_end = 0;
    for (const Token& token : tokens) {
        // Ends must not decrease: keyword_token, place and token_at find tokens by binary search
        // on them.
        size_t end = std::max(index.offset_of_lexer(token.line, token.col), previous_end);
        size_t begin = std::min(skip_blank(text, previous_end, end), end);
        spans.push_back({token.type, begin, end});
        previous_end = end;
    }
    return spans;
}

// For each '{' the index of its '}' (or of the last token when unclosed); -1 elsewhere.
std::vector<int> match_braces(const std::vector<TokenSpan>& tokens) {
    std::vector<int> match(tokens.size(), -1);
    std::vector<int> open;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].type == TK::LBrace) open.push_back(static_cast<int>(i));
        if (tokens[i].type == TK::RBrace && !open.empty()) {
            match[static_cast<size_t>(open.back())] = static_cast<int>(i);
            open.pop_back();
        }
    }
    // Braces pair innermost first. In "{ { }" the inner one gets index 2, and the outer one, left
    // open, gets the last index, here also 2.
    for (int i : open) match[static_cast<size_t>(i)] = static_cast<int>(tokens.size()) - 1;
    return match;
}

// ---- Rendering settings ------------------------------------------------------------------

constexpr size_t kMaxRendered = 80;

std::string clip(std::string text) {
    if (text.size() > kMaxRendered) text = text.substr(0, kMaxRendered) + "…";
    return text;
}

// Recursion happens for lists only and is bounded by depth: four nested lists around 1 come out as
// [[[[…]]]]. Dicts and other expressions shrink to a mark, and missing text becomes an empty
// string.
std::string render_value(const LirnNode* node, int depth) {
    if (!node) return "";
    switch (node->type) {
        case NODE_NUMBER: return number_to_string(node->as.number.number);
        case NODE_STRING: return "\"" + clip(node->as.string.text ? node->as.string.text : "") + "\"";
        case NODE_FSTRING: return "f\"" + clip(node->as.string.text ? node->as.string.text : "") + "\"";
        case NODE_BOOL: return node->as.boolean.value ? "true" : "false";
        case NODE_NULL: return "null";
        case NODE_IDENT: return node->as.ident.name ? node->as.ident.name : "";
        case NODE_LIST: {
            if (depth > 2) return "[…]";
            std::string out = "[";
            const LirnNodeList& items = node->as.list.items;
            for (int32_t i = 0; i < items.count && out.size() < kMaxRendered; ++i) {
                if (i > 0) out += ", ";
                out += render_value(items.items[i], depth + 1);
            }
            return clip(out) + "]";
        }
        case NODE_DICT: return "{…}";
        default: return "…";
    }
}

void add_settings(Symbol& symbol, const LirnKVList& list) {
    for (int32_t i = 0; i < list.count; ++i) {
        const LirnKV& kv = list.items[i];
        if (kv.key) symbol.settings.push_back({kv.key, render_value(kv.value, 0)});
    }
}

void add_setting(Symbol& symbol, const char* key, const char* value) {
    if (value) symbol.settings.push_back({key, value});
}

// ---- Declarations ------------------------------------------------------------------------

class SymbolBuilder {
public:
    // braces_ is computed here from the tokens, so analyze has to fill them before it builds this
    // object. symbols and imports are lists the builder appends to, and indexes into symbols serve
    // as its links between declarations.
    SymbolBuilder(const Analysis& analysis, std::vector<Symbol>& symbols, std::vector<Import>& imports)
        : a_(analysis), symbols_(symbols), imports_(imports), braces_(match_braces(analysis.tokens)) {}

    void program(const LirnNode* program) {
        if (!program) return;
        const LirnNodeList& items = program->as.program.items;
        for (int32_t i = 0; i < items.count; ++i) top_level(items.items[i]);
    }

private:
    // Turns one top-level item into symbols or an import; kinds not listed add nothing. Graph and
    // main pass no name, so declare names them after their keyword.
    void top_level(const LirnNode* node) {
        if (!node) return;
        switch (node->type) {
            case NODE_IMPORT: import(node); break;
            case NODE_FLOW: {
                int index = declare(node, SymbolKind::Flow, node->as.flow.name, -1);
                if (index >= 0) add_settings(symbols_[static_cast<size_t>(index)], node->as.flow.settings);
                break;
            }
            case NODE_AGENT: agent(node); break;
            case NODE_GRAPH: declare(node, SymbolKind::Graph, nullptr, -1); break;
            case NODE_FUNC: function(node); break;
            case NODE_MAIN: declare(node, SymbolKind::Main, nullptr, -1); break;
            case NODE_ROLE: named_decl(node, SymbolKind::Role); break;
            case NODE_EMBEDDING: named_decl(node, SymbolKind::Embedding); break;
            case NODE_STORAGE: named_decl(node, SymbolKind::Storage); break;
            default: break;
        }
    }

    // Adds the agent first and then its tasks and main block with the agent's index as parent.
    // merge_symbols relies on parents standing before their children.
    void agent(const LirnNode* node) {
        const auto& a = node->as.agent;
        int index = declare(node, SymbolKind::Agent, a.name, -1);
        if (index < 0) return;
        // Valid only until the next declare, whose push_back may move the vector's elements. That
        // is why the agent's settings are complete before the tasks are declared, and why each
        // task is reached by index.
        Symbol& symbol = symbols_[static_cast<size_t>(index)];
        add_setting(symbol, "provider", a.provider);
        add_setting(symbol, "model", a.model);
        add_setting(symbol, "role", a.role);
        add_setting(symbol, "transport", a.transport);
        add_setting(symbol, "endpoint", a.endpoint);
        add_settings(symbol, a.settings);
        for (int32_t i = 0; i < a.tasks.count; ++i) {
            const LirnNode* task = a.tasks.items[i];
            if (!task) continue;
            int task_index = declare(task, SymbolKind::Task, task->as.task.name, index);
            if (task_index >= 0) add_settings(symbols_[static_cast<size_t>(task_index)], task->as.task.settings);
        }
        if (a.main) declare(a.main, SymbolKind::Main, nullptr, index);
    }

    void function(const LirnNode* node) {
        int index = declare(node, SymbolKind::Function, node->as.func.name, -1);
        if (index < 0) return;
        Symbol& symbol = symbols_[static_cast<size_t>(index)];
        int keyword = keyword_token(node);
        // The parameter list as written, types and defaults included.
        std::string signature;
        int depth = 0;
        // Starts at the keyword and ends with the parenthesis that closes the parameter list, or
        // at a body brace when there is none.
        for (size_t i = static_cast<size_t>(keyword); i < a_.tokens.size() && a_.tokens[i].type != TK::Eof; ++i) {
            TK type = a_.tokens[i].type;
            if (type == TK::LBrace && depth == 0) break;
            std::string_view text = a_.token_text(i);
            // No space goes before parentheses and commas or after an opening parenthesis, so the
            // tokens add ( a , b ) give add(a, b).
            bool tight = signature.empty() || type == TK::LParen || type == TK::RParen || type == TK::Comma ||
                         signature.back() == '(';
            if (!tight) signature += ' ';
            signature += text;
            if (type == TK::LParen) ++depth;
            if (type == TK::RParen && --depth <= 0) break;
            // Bounds the work when a parenthesis is never closed; clip shortens the text further.
            if (signature.size() > 200) break;
        }
        symbol.signature = clip(signature);
    }

    void named_decl(const LirnNode* node, SymbolKind kind) {
        int index = declare(node, kind, node->as.decl.name, -1);
        if (index >= 0) add_settings(symbols_[static_cast<size_t>(index)], node->as.decl.settings);
    }

    void import(const LirnNode* node) {
        if (!node->as.import_decl.name) return;
        Import entry;
        entry.target = node->as.import_decl.name;
        // A slash, backslash or .lirn marks a file: ./tools and tools.lirn are files, tools is a
        // plain name.
        entry.is_file = entry.target.find_first_of("/\\") != std::string::npos ||
                        entry.target.find(".lirn") != std::string::npos;
        int keyword = keyword_token(node);
        size_t first = static_cast<size_t>(keyword) + 1;
        if (first < a_.tokens.size()) {
            entry.begin = a_.tokens[first].begin;
            entry.end = a_.tokens[first].end;
            // A dotted name spans its parts.
            for (size_t i = first + 1; i + 1 < a_.tokens.size() && a_.tokens[i].type == TK::Dot; i += 2) {
                // In a.b.c the end moves from a to b, then to c, two tokens at a time.
                entry.end = a_.tokens[i + 1].end;
            }
        }
        imports_.push_back(std::move(entry));
    }

    // The token the parser stood on when it made `node`: it ends where the node's position is.
    int keyword_token(const LirnNode* node) const {
        size_t offset = a_.index.offset_of_lexer(node->line, node->col);
        auto it = std::lower_bound(a_.tokens.begin(), a_.tokens.end(), offset,
                                   [](const TokenSpan& t, size_t at) { return t.end < at; });
        if (it == a_.tokens.end()) return static_cast<int>(a_.tokens.size()) - 1;
        return static_cast<int>(it - a_.tokens.begin());
    }

    // Appends one symbol and returns its index, or -1 when there are no tokens or the name is
    // empty. The keyword's token fixes where the symbol begins; name is null for kinds that have
    // none, and parent is an index into the same list or -1 for top level.
    int declare(const LirnNode* node, SymbolKind kind, const char* name, int parent) {
        if (a_.tokens.empty()) return -1;
        int keyword = keyword_token(node);
        const TokenSpan& key = a_.tokens[static_cast<size_t>(keyword)];
        Symbol symbol;
        symbol.kind = kind;
        symbol.parent = parent;
        symbol.begin = key.begin;
        symbol.name_begin = key.begin;
        symbol.name_end = key.end;
        std::string_view keyword_text = a_.token_text(static_cast<size_t>(keyword));
        symbol.name = std::string(keyword_text);
        size_t next = static_cast<size_t>(keyword) + 1;
        if (name) {
            symbol.name = name;
            // The name range moves off the keyword only if the next token is spelled exactly like
            // the name; otherwise it stays on the keyword.
            if (next < a_.tokens.size() && a_.token_text(next) == name) {
                symbol.name_begin = a_.tokens[next].begin;
                symbol.name_end = a_.tokens[next].end;
            }
        }
        if (symbol.name.empty()) return -1;
        // declaration_end falls back to the keyword's end when it finds no body; the range still
        // has to cover the name.
        symbol.end = std::max(declaration_end(static_cast<size_t>(keyword)), symbol.name_end);
        symbol.signature = std::string(keyword_text) + (name ? " " + symbol.name : "");
        symbols_.push_back(std::move(symbol));
        return static_cast<int>(symbols_.size()) - 1;
    }

    // End of the body that follows a declaration's keyword: its first '{' outside
    // parentheses, to the matching '}'. An arrow function ends at its name.
    size_t declaration_end(size_t keyword) const {
        // Counts open parentheses, so a brace in a parameter's default isn't taken for the body.
        int depth = 0;
        for (size_t i = keyword + 1; i < a_.tokens.size() && i < keyword + 4096; ++i) {
            TK type = a_.tokens[i].type;
            if (type == TK::LParen) ++depth;
            if (type == TK::RParen) --depth;
            if (depth > 0) continue;
            // match_braces gives each opening brace a partner, the last token if it is unclosed,
            // so the index is not -1 here.
            if (type == TK::LBrace) return a_.tokens[static_cast<size_t>(braces_[i])].end;
            if (type == TK::FatArrow || type == TK::RBrace || type == TK::Eof) break;
        }
        return a_.tokens[keyword].end;
    }

    const Analysis& a_;
    std::vector<Symbol>& symbols_;
    std::vector<Import>& imports_;
    std::vector<int> braces_;
};

// ---- Diagnostics -------------------------------------------------------------------------

// Lex errors come first: parse errors after a bad token are mostly its echoes.
void syntax_diagnostics(const ParsedSource& parsed, std::vector<ProviderDiagnostic>& out) {
    for (const LexError& e : parsed.lex_errors) out.push_back({e.line, e.col, Severity::Error, e.message});
    for (const ParseError& e : parsed.parse_errors) out.push_back({e.line, e.col, Severity::Error, e.message});
}

// The linter's findings on a script that parses; on one that does not, the syntax errors
// above already say what is wrong, and the linter would only repeat them.
void lint_diagnostics(const ParsedSource& parsed, std::vector<ProviderDiagnostic>& out) {
    if (!parsed.lex_errors.empty() || !parsed.parse_errors.empty()) return;
    for (const LintDiagnostic& d : lint_source(parsed.text, parsed.path)) {
        Severity severity = d.severity == lirn::Severity::Warning ? Severity::Warning : Severity::Error;
        out.push_back({d.line, d.col, severity, d.message});
    }
}

// Order matters: analyze runs the providers from top to bottom and stops adding at
// kMaxDiagnostics, so syntax errors get their places first. The text is passed on as the source of
// each diagnostic.
constexpr DiagnosticProvider kDiagnosticProviders[] = {
    {"lirn", syntax_diagnostics},
    {"lirn-lint", lint_diagnostics},
};

// The token that ends where the diagnostic points (the last real one when that is the end of
// input, so the mark stays visible), else one character there.
Diagnostic place(const Analysis& a, const ProviderDiagnostic& d, const char* source) {
    size_t offset = a.index.offset_of_lexer(d.line, d.col);
    // Starts as an empty range at the offset, which the branches below widen. On an empty line
    // between tokens none applies and it stays empty.
    Diagnostic out{offset, offset, d.severity, source, d.message};
    auto it = std::lower_bound(a.tokens.begin(), a.tokens.end(), offset,
                               [](const TokenSpan& t, size_t at) { return t.end < at; });
    if (it != a.tokens.end() && it->type == TK::Eof && it != a.tokens.begin()) {
        --it;
        out.begin = it->begin;
        out.end = it->end;
    } else if (it != a.tokens.end() && it->end == offset && it->begin < it->end) {
        out.begin = it->begin;
    } else if (it != a.tokens.end() && it->begin == offset && it->begin < it->end) {
        out.end = it->end;  // the linter points at where a name starts
    } else if (offset < a.text.size() && a.text[offset] != '\n') {
        out.end = offset + 1;
    } else if (offset > 0 && a.text[offset - 1] != '\n') {
        // At a line's end the character before it is marked instead, so the mark isn't empty.
        out.begin = offset - 1;
    }
    return out;
}

}  // namespace

// Clamping begin first makes the clamp of end well defined: with 10 bytes of text, 5 and 3 become
// 5 and 5 and give an empty view. The view points into text and lives no longer than it.
std::string_view Analysis::slice(size_t begin, size_t end) const {
    begin = std::min(begin, text.size());
    end = std::clamp(end, begin, text.size());
    return std::string_view(text).substr(begin, end - begin);
}

// Both ends of a token count as inside it. In a.b offset 2 touches the dot and b, and b is
// returned as the name; blanks and the end of input give -1.
int Analysis::token_at(size_t offset) const {
    auto it = std::lower_bound(tokens.begin(), tokens.end(), offset,
                               [](const TokenSpan& t, size_t at) { return t.end < at; });
    int found = -1;
    // A cursor right after one token and right before the next may mean either; a name wins.
    for (; it != tokens.end() && it->begin <= offset; ++it) {
        if (it->type == TK::Eof) break;
        if (found < 0 || it->type == TK::Ident) found = static_cast<int>(it - tokens.begin());
        if (it->type == TK::Ident) break;
    }
    return found;
}

// Runs the steps in the order they depend on each other: token ranges first, then symbols, which
// are located through them, then diagnostics, which are placed on them. What is kept has to be
// copied out of the tree before lirn_arena_free.
std::shared_ptr<const Analysis> analyze(std::string text, const std::string& path) {
    auto analysis = std::make_shared<Analysis>(std::move(text));
    LirnArena* arena = lirn_arena_new(65536);
    SourceTree tree = read_source(analysis->text, "", arena);
    analysis->tokens = token_spans(analysis->text, analysis->index, tree.tokens);
    const LirnNode* program = tree.root;
    SymbolBuilder(*analysis, analysis->symbols, analysis->imports).program(program);
    ParsedSource parsed{analysis->text, path, tree.tokens, program, tree.lex_errors, tree.parse_errors};
    for (const DiagnosticProvider& provider : kDiagnosticProviders) {
        std::vector<ProviderDiagnostic> found;
        provider.collect(parsed, found);
        for (const ProviderDiagnostic& d : found) {
            if (analysis->diagnostics.size() >= kMaxDiagnostics) break;
            analysis->diagnostics.push_back(place(*analysis, d, provider.source));
        }
    }
    // Linter findings don't count here; merge_symbols uses this to decide whether older symbols
    // are needed.
    analysis->clean = !tree.has_errors();
    lirn_arena_free(arena);
    return analysis;
}

// The first match wins. Main and graph are left out because their names are just their keywords.
int find_top_level(const std::vector<Symbol>& symbols, std::string_view name) {
    for (size_t i = 0; i < symbols.size(); ++i) {
        const Symbol& s = symbols[i];
        if (s.parent < 0 && s.name == name && s.kind != SymbolKind::Main && s.kind != SymbolKind::Graph) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// parent is an index into the same list, so a task name is looked up within one agent and equal
// names in other agents don't interfere.
int find_child(const std::vector<Symbol>& symbols, int parent, SymbolKind kind, std::string_view name) {
    for (size_t i = 0; i < symbols.size(); ++i) {
        const Symbol& s = symbols[i];
        if (s.parent == parent && s.kind == kind && s.name == name) return static_cast<int>(i);
    }
    return -1;
}

// The range excludes its end: an agent from 10 to 50 contains 49 but not 50.
int agent_at(const std::vector<Symbol>& symbols, size_t offset) {
    for (size_t i = 0; i < symbols.size(); ++i) {
        const Symbol& s = symbols[i];
        if (s.kind == SymbolKind::Agent && s.begin <= offset && offset < s.end) return static_cast<int>(i);
    }
    return -1;
}

// Starts with the current symbols, whose indexes stay unchanged, and appends those found only in
// last_good. This keeps a declaration known while a syntax error hides it; a text that parses is
// taken as it is.
std::vector<Symbol> merge_symbols(const Analysis& current, const Analysis* last_good) {
    std::vector<Symbol> merged = current.symbols;
    if (current.clean || !last_good) return merged;
    using Key = std::tuple<SymbolKind, std::string, std::string>;
    // Positions shift while editing, so symbols are matched by kind, name and parent's name. Two
    // agents may each have a task of the same name without being confused.
    auto key_of = [](const std::vector<Symbol>& list, const Symbol& s) {
        std::string parent = s.parent >= 0 ? list[static_cast<size_t>(s.parent)].name : std::string();
        return Key{s.kind, s.name, parent};
    };
    std::map<Key, int> present;
    for (size_t i = 0; i < merged.size(); ++i) present.emplace(key_of(merged, merged[i]), static_cast<int>(i));
    // Maps indexes in last_good to indexes in merged. With flow F and agent A now, and agent A
    // with task T before, A maps to 1 and T is appended at 2 with parent 1.
    std::vector<int> remap(last_good->symbols.size(), -1);
    const size_t limit = current.text.size();
    for (size_t i = 0; i < last_good->symbols.size(); ++i) {
        const Symbol& old = last_good->symbols[i];
        Key key = key_of(last_good->symbols, old);
        auto found = present.find(key);
        if (found != present.end()) {
            remap[i] = found->second;
            continue;
        }
        Symbol copy = old;
        // The parent was handled earlier in this loop, since declare adds parents first, so its
        // entry is already set.
        copy.parent = old.parent >= 0 ? remap[static_cast<size_t>(old.parent)] : -1;
        // The old positions are the best guess left; they must at least lie in the text.
        copy.begin = std::min(copy.begin, limit);
        copy.end = std::min(copy.end, limit);
        copy.name_begin = std::min(copy.name_begin, limit);
        copy.name_end = std::min(copy.name_end, limit);
        merged.push_back(std::move(copy));
        remap[i] = static_cast<int>(merged.size()) - 1;
        // Registered so that a later duplicate in last_good maps to this copy instead of being
        // added again.
        present.emplace(std::move(key), remap[i]);
    }
    return merged;
}

}  // namespace lirn::lsp
