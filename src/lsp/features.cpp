// The language features: symbols, definitions, references, hover and completion, as protocol JSON.
#include "lsp/features.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "frontend/module_catalog.h"

namespace lirn::lsp {

namespace {

// ---- JSON shapes ------------------------------------------------------------------------

LirnValue number(int64_t n) { return LirnValue::make_number(static_cast<double>(n)); }
LirnValue text(std::string_view s) { return LirnValue::make_string(std::string(s)); }

LirnValue position_json(const Position& p) {
    LirnValue out = LirnValue::make_dict();
    out.mut_entries()["line"] = number(p.line);
    out.mut_entries()["character"] = number(p.character);
    return out;
}

// The offsets must be byte offsets into this document's current text, since the current analysis's
// index turns them into a line and character range.
LirnValue location_json(const Document& document, size_t begin, size_t end) {
    LirnValue out = LirnValue::make_dict();
    out.mut_entries()["uri"] = text(document.uri);
    out.mut_entries()["range"] = range_json(document.current->index.range(begin, end));
    return out;
}

LirnValue markdown(std::string value) {
    LirnValue out = LirnValue::make_dict();
    out.mut_entries()["kind"] = text("markdown");
    out.mut_entries()["value"] = LirnValue::make_string(std::move(value));
    return out;
}

// Protocol numbers of SymbolKind and CompletionItemKind for each declaration kind.
struct KindNumbers {
    // The symbol and completion numberings are separate, so a Task goes out as 6 in the document
    // outline but as 2 in a completion list.
    SymbolKind kind;
    int symbol;
    int completion;
};

// Each row holds the declaration kind, its outline number and its completion number. A kind added
// to the enum needs a row here, or it is reported with the numbers of the first row.
constexpr KindNumbers kKindNumbers[] = {
    {SymbolKind::Flow, 2, 9},      {SymbolKind::Agent, 5, 7},      {SymbolKind::Task, 6, 2},
    {SymbolKind::Graph, 19, 22},   {SymbolKind::Function, 12, 3},  {SymbolKind::Main, 12, 3},
    {SymbolKind::Role, 11, 8},     {SymbolKind::Embedding, 14, 21}, {SymbolKind::Storage, 13, 6},
};

const KindNumbers& numbers_of(SymbolKind kind) {
    for (const KindNumbers& k : kKindNumbers) {
        if (k.kind == kind) return k;
    }
    // All nine kinds have a row, so this fallback to Flow serves only a value the table does not
    // list.
    return kKindNumbers[0];
}

// These completion numbers are for entries that come from no declaration, so they have no row in
// the table above.
constexpr int kCompletionFunction = 3;
constexpr int kCompletionModule = 9;
constexpr int kCompletionKeyword = 14;

// ---- Name resolution ------------------------------------------------------------------------

struct Target {
    // A resolved name: a borrowed document plus an index into its `symbols`, not into
    // `current->symbols`. The index means something only while that symbol list stays unchanged,
    // so a Target is used within one request and not stored.
    const Document* document = nullptr;
    int symbol = -1;

    const Symbol& get() const { return document->symbols[static_cast<size_t>(symbol)]; }
    // Documents are compared by uri, so two Document objects for the same file count as one. Both
    // sides must hold a document, because neither pointer is checked.
    bool operator==(const Target& other) const {
        return document->uri == other.document->uri && symbol == other.symbol;
    }
};

// Turns names and tokens into declarations, remembering which documents each file can see. The
// features below create one per request, because the remembered scopes are never refreshed and
// hold plain pointers to documents.
class Resolver {
public:
    explicit Resolver(Workspace& workspace) : workspace_(workspace) {}

    // A declaration of this file or of a file it imports.
    std::optional<Target> top_level(const Document& document, std::string_view name) {
        // The first document in scope that declares the name wins, so the order given by the
        // workspace decides between duplicates.
        for (const Document* d : scope(document)) {
            int found = find_top_level(d->symbols, name);
            if (found >= 0) return Target{d, found};
        }
        return std::nullopt;
    }

    // What the name token `token` of `document` refers to.
    std::optional<Target> token(const Document& document, int token) {
        const Analysis& a = *document.current;
        // A negative index is accepted, so callers can pass the result of `token_at` straight in
        // even when no token is under the cursor.
        if (token < 0 || a.tokens[static_cast<size_t>(token)].type != TK::Ident) return std::nullopt;
        size_t i = static_cast<size_t>(token);
        std::string_view name = a.token_text(i);
        // `Agent->Task(...)` and `Agent.task`: a task of that agent, or a module function.
        if (i >= 2 && a.tokens[i - 2].type == TK::Ident && is_member_access(a, i)) {
            std::string_view object = a.token_text(i - 2);
            // A module name takes precedence over an agent of the same name. Module functions have
            // no declaration to point at, so the result is empty here, and hover looks them up
            // through `module_function_at` instead.
            if (find_module(object)) return std::nullopt;
            std::optional<Target> agent = top_level(document, object);
            // A failed member lookup ends here instead of falling through to the plain name, which
            // could otherwise link `X.draft` to an unrelated top-level `draft`.
            if (!agent || agent->get().kind != SymbolKind::Agent) return std::nullopt;
            // The task is searched in the agent's own document, which may be an imported file,
            // because `agent->symbol` is an index into that document's symbols.
            int task = find_child(agent->document->symbols, agent->symbol, SymbolKind::Task, name);
            if (task < 0) return std::nullopt;
            return Target{agent->document, task};
        }
        // Inside an agent, its own tasks come first (task graphs, the task declarations).
        int agent = agent_at(document.symbols, a.tokens[i].begin);
        // With a task `draft` in agent Writer and a flow `draft` at top level, the name means the
        // task inside Writer's declaration and the flow everywhere else.
        if (agent >= 0) {
            int task = find_child(document.symbols, agent, SymbolKind::Task, name);
            if (task >= 0) return Target{&document, task};
        }
        return top_level(document, name);
    }

    std::vector<const Document*>& scope(const Document& document) {
        auto it = scopes_.find(document.uri);
        // The workspace is asked once per document. `references` resolves many tokens with one
        // Resolver and would otherwise gather the imports again for each of them. Map entries stay
        // in place on later insertions, so the returned reference remains valid.
        if (it == scopes_.end()) it = scopes_.emplace(document.uri, workspace_.with_imports(document)).first;
        return it->second;
    }

    // A `->` before a name is a call only when parentheses follow; in graphs it is an edge.
    static bool is_member_access(const Analysis& a, size_t i) {
        // Needs `i` to be at least 1; the caller checks for 2 because it also reads the object's
        // token.
        TK before = a.tokens[i - 1].type;
        if (before == TK::Dot) return true;
        return before == TK::Arrow && i + 1 < a.tokens.size() && a.tokens[i + 1].type == TK::LParen;
    }

private:
    Workspace& workspace_;
    std::map<std::string, std::vector<const Document*>> scopes_;
};

// The module function named by the token, as in `file->read`.
const ModuleFunction* module_function_at(const Analysis& a, int token) {
    // The name needs an object and an arrow before it, so the first two tokens cannot match; a
    // token of -1 is turned away here too.
    if (token < 2) return nullptr;
    size_t i = static_cast<size_t>(token);
    if (a.tokens[i - 1].type != TK::Arrow || a.tokens[i - 2].type != TK::Ident) return nullptr;
    return find_module_function(a.token_text(i - 2), a.token_text(i));
}

const Import* import_at(const Analysis& a, size_t offset) {
    for (const Import& import : a.imports) {
        // Both ends count, so a target spanning 7 to 12 also matches a cursor at 12, just after
        // its last character.
        if (import.begin <= offset && offset <= import.end) return &import;
    }
    return nullptr;
}

// Builds the markdown shown by hover and completion: the signature as a code block, then the
// enclosing agent, the settings and the task names where there are any. `index` must be valid in
// `document.symbols`, as it is not checked.
std::string describe(const Document& document, int index) {
    const Symbol& s = document.symbols[static_cast<size_t>(index)];
    std::string out = "```lirn\n" + s.signature + "\n```";
    if (s.parent >= 0) out += "\nin agent `" + document.symbols[static_cast<size_t>(s.parent)].name + "`";
    if (!s.settings.empty()) {
        out += "\n";
        for (const Setting& setting : s.settings) out += "\n- `" + setting.key + "`: " + setting.value;
    }
    std::string tasks;
    for (size_t i = 0; i < document.symbols.size(); ++i) {
        const Symbol& child = document.symbols[i];
        // Tasks are found by scanning for symbols whose parent is this one, so an agent with draft
        // and edit gets "tasks: draft, edit" and other declarations get no such line.
        if (child.parent == index && child.kind == SymbolKind::Task) tasks += (tasks.empty() ? "" : ", ") + child.name;
    }
    if (!tasks.empty()) out += "\n\ntasks: " + tasks;
    return out;
}

std::string module_signature(const ModuleFunction& f) {
    return std::string(f.module) + "->" + f.name + "(" + f.params + ")";
}

// The module reference's entry: signature, what it does, what it gives, how it fails.
std::string module_documentation(const ModuleFunction& f) {
    return "```lirn\n" + module_signature(f) + "\n```\n" + f.summary + "\n\nResult: " + f.result +
           "\n\nErrors: " + f.errors;
}

LirnValue completion_item(std::string label, int kind, std::string detail, std::string documentation) {
    LirnValue item = LirnValue::make_dict();
    item.mut_entries()["label"] = LirnValue::make_string(std::move(label));
    item.mut_entries()["kind"] = number(kind);
    // Empty detail and documentation are left out of the item altogether, which is how keywords
    // end up with just a label and a kind.
    if (!detail.empty()) item.mut_entries()["detail"] = LirnValue::make_string(std::move(detail));
    if (!documentation.empty()) item.mut_entries()["documentation"] = markdown(std::move(documentation));
    return item;
}

// Plain ASCII range checks, so the bytes of a multi-byte UTF-8 character end a name, and a
// negative `char` needs no special care.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The name just before `end`, skipping blanks; its start in `begin`.
std::string_view name_before(std::string_view source, size_t end, size_t& begin) {
    while (end > 0 && (source[end - 1] == ' ' || source[end - 1] == '\t')) --end;
    // If no name character precedes, `begin` stays equal to `end` and the result is an empty view,
    // which completion tests for. For `Writer ->` with `end` at 7, the blank is skipped to 6 and
    // the name spans 0 to 6.
    begin = end;
    while (begin > 0 && is_name_char(source[begin - 1])) --begin;
    return source.substr(begin, end - begin);
}

// The tasks are read from the document that declares the agent, so they are offered for imported
// agents as well.
void add_tasks(LirnValue& items, const Target& agent) {
    const std::vector<Symbol>& symbols = agent.document->symbols;
    for (size_t i = 0; i < symbols.size(); ++i) {
        if (symbols[i].parent == agent.symbol && symbols[i].kind == SymbolKind::Task) {
            items.mut_items().push_back(completion_item(symbols[i].name, numbers_of(SymbolKind::Task).completion,
                                                  "task of " + agent.get().name,
                                                  describe(*agent.document, static_cast<int>(i))));
        }
    }
}

void add_module_functions(LirnValue& items, std::string_view module) {
    for (const ModuleFunction& f : module_functions()) {
        if (f.module == module) {
            items.mut_items().push_back(completion_item(f.name, kCompletionFunction, module_signature(f), f.summary));
        }
    }
}

// Offers names in the order the Resolver prefers them: tasks of the enclosing agent, then
// top-level declarations in scope, then modules and keywords.
void add_declared_names(LirnValue& items, Resolver& resolver, const Document& document, size_t offset) {
    std::set<std::string> seen;
    auto add = [&](const Document& d, size_t i) {
        const Symbol& s = d.symbols[i];
        // The first declaration of a name is kept and later ones are dropped, so the entry shown
        // is the one the name would resolve to. Main and graph blocks are rejected before the
        // insert, so their names are not marked as seen.
        if (s.kind == SymbolKind::Main || s.kind == SymbolKind::Graph || !seen.insert(s.name).second) return;
        items.mut_items().push_back(completion_item(s.name, numbers_of(s.kind).completion, s.signature,
                                              describe(d, static_cast<int>(i))));
    };
    // Outside any agent the index is -1 and the loop below does not run.
    int agent = agent_at(document.symbols, offset);
    for (size_t i = 0; agent >= 0 && i < document.symbols.size(); ++i) {
        if (document.symbols[i].parent == agent && document.symbols[i].kind == SymbolKind::Task) add(document, i);
    }
    for (const Document* d : resolver.scope(document)) {
        for (size_t i = 0; i < d->symbols.size(); ++i) {
            if (d->symbols[i].parent < 0) add(*d, i);
        }
    }
    for (const ModuleInfo& module : modules()) {
        // Reserved names without functions (print, type) are not offered as modules.
        bool callable = module.any_function || std::any_of(module_functions().begin(), module_functions().end(),
                                                            [&](const ModuleFunction& f) {
                                                                return std::string_view(f.module) == module.name;
                                                            });
        if (callable) items.mut_items().push_back(completion_item(module.name, kCompletionModule, "module", module.summary));
    }
    for (const auto& [keyword, kind] : Lexer::kw_map()) {
        // A declared name that is also a keyword is already in the list, so the keyword is not
        // offered a second time.
        if (!seen.count(keyword)) items.mut_items().push_back(completion_item(keyword, kCompletionKeyword, "", ""));
    }
}

}  // namespace

LirnValue range_json(const Range& range) {
    LirnValue out = LirnValue::make_dict();
    out.mut_entries()["start"] = position_json(range.start);
    out.mut_entries()["end"] = position_json(range.end);
    return out;
}

LirnValue diagnostics_json(const Document& document) {
    LirnValue list = LirnValue::make_list();
    const Analysis& a = *document.current;
    for (const Diagnostic& d : a.diagnostics) {
        LirnValue item = LirnValue::make_dict();
        item.mut_entries()["range"] = range_json(a.index.range(d.begin, d.end));
        // The enum's values, 1 for an error to 4 for a hint, are sent unchanged, so renumbering
        // Severity would change what the editor shows.
        item.mut_entries()["severity"] = number(static_cast<int>(d.severity));
        item.mut_entries()["source"] = text(d.source);
        item.mut_entries()["message"] = text(d.message);
        list.mut_items().push_back(std::move(item));
    }
    return list;
}

LirnValue document_symbols(const Document& document) {
    const std::vector<Symbol>& symbols = document.symbols;
    const TextIndex& index = document.current->index;
    // Symbols are a flat list with parent indexes. One pass sorts them into roots and children per
    // parent, keeping the order of the list at both levels.
    std::vector<std::vector<size_t>> children(symbols.size());
    std::vector<size_t> roots;
    for (size_t i = 0; i < symbols.size(); ++i) {
        int parent = symbols[i].parent;
        (parent >= 0 ? children[static_cast<size_t>(parent)] : roots).push_back(i);
    }
    // Only agents have children, so this nests two levels at most.
    auto build = [&](auto& self, size_t i) -> LirnValue {
        const Symbol& s = symbols[i];
        LirnValue item = LirnValue::make_dict();
        item.mut_entries()["name"] = text(s.name);
        item.mut_entries()["detail"] = text(s.signature);
        item.mut_entries()["kind"] = number(numbers_of(s.kind).symbol);
        // The name must lie inside the whole range, even for positions kept from an older version.
        item.mut_entries()["range"] = range_json(index.range(std::min(s.begin, s.name_begin), std::max(s.end, s.name_end)));
        item.mut_entries()["selectionRange"] = range_json(index.range(s.name_begin, s.name_end));
        LirnValue nested = LirnValue::make_list();
        // A lambda cannot name itself, so it is handed to itself as `self` in order to recurse.
        for (size_t child : children[i]) nested.mut_items().push_back(self(self, child));
        item.mut_entries()["children"] = std::move(nested);
        return item;
    };
    LirnValue list = LirnValue::make_list();
    for (size_t root : roots) list.mut_items().push_back(build(build, root));
    return list;
}

// Import targets are tried before names, so a cursor on an import leads to the file rather than to
// a declaration that shares a word with it. When nothing is found the result is a default
// LirnValue.
LirnValue definition(Workspace& workspace, const Document& document, Position position) {
    const Analysis& a = *document.current;
    size_t offset = a.index.offset(position);
    if (const Import* import = import_at(a, offset)) {
        const Document* target = workspace.imported(document, *import);
        // The empty range at offset 0 opens the imported file at its start.
        return target ? location_json(*target, 0, 0) : LirnValue();
    }
    Resolver resolver(workspace);
    std::optional<Target> target = resolver.token(document, a.token_at(offset));
    if (!target) return LirnValue();
    const Symbol& s = target->get();
    // The range covers just the name, not the whole declaration.
    return location_json(*target->document, s.name_begin, s.name_end);
}

// Finds uses by meaning, not by text: the name under the cursor is resolved once, then each token
// with the same text is resolved in its own document and kept if it leads to the same symbol.
LirnValue references(Workspace& workspace, const Document& document, Position position, bool include_declaration) {
    const Analysis& a = *document.current;
    Resolver resolver(workspace);
    std::optional<Target> target = resolver.token(document, a.token_at(a.index.offset(position)));
    LirnValue list = LirnValue::make_list();
    if (!target) return list;
    const Symbol& declared = target->get();
    std::vector<const Document*> documents = workspace.everything();
    bool has_target_document = false;
    for (const Document* d : documents) has_target_document |= d->uri == target->document->uri;
    // The declaring document is added if the workspace's list lacks it, so uses there are searched
    // too. The check goes by uri to avoid listing its tokens twice.
    if (!has_target_document) documents.push_back(target->document);
    for (const Document* d : documents) {
        const Analysis& da = *d->current;
        for (size_t i = 0; i < da.tokens.size(); ++i) {
            // The cheap text comparison comes first, so the costlier resolution runs just for
            // tokens that could match.
            if (da.tokens[i].type != TK::Ident || da.token_text(i) != declared.name) continue;
            std::optional<Target> found = resolver.token(*d, static_cast<int>(i));
            // Two agents may each have a task `draft`; the text is equal, but the symbols differ
            // and the other agent's uses are dropped here.
            if (!found || !(*found == *target)) continue;
            // The declaration's own name token resolves to itself like any use, so it is told
            // apart by document and start offset.
            bool is_declaration = d->uri == target->document->uri && da.tokens[i].begin == declared.name_begin;
            if (is_declaration && !include_declaration) continue;
            list.mut_items().push_back(location_json(*d, da.tokens[i].begin, da.tokens[i].end));
        }
    }
    return list;
}

LirnValue hover(Workspace& workspace, const Document& document, Position position) {
    const Analysis& a = *document.current;
    int token = a.token_at(a.index.offset(position));
    if (token < 0) return LirnValue();
    std::string contents;
    // Module functions are checked first because the Resolver gives no result for them.
    if (const ModuleFunction* f = module_function_at(a, token)) {
        contents = module_documentation(*f);
    } else {
        Resolver resolver(workspace);
        std::optional<Target> target = resolver.token(document, token);
        if (!target) return LirnValue();
        contents = describe(*target->document, target->symbol);
    }
    LirnValue out = LirnValue::make_dict();
    out.mut_entries()["contents"] = markdown(std::move(contents));
    // The range is that of the token under the cursor, not of the declaration described.
    const TokenSpan& span = a.tokens[static_cast<size_t>(token)];
    out.mut_entries()["range"] = range_json(a.index.range(span.begin, span.end));
    return out;
}

// What to offer depends on the text before the name being typed: `module->`, `Agent->`,
// `Agent.`, or nothing, when every declared name, module and keyword applies.
LirnValue completion(Workspace& workspace, const Document& document, Position position) {
    const Analysis& a = *document.current;
    std::string_view source = a.text;
    size_t offset = a.index.offset(position);
    // Works on the raw text, not on tokens. For `Writer->dr` with the cursor at 10, `before` moves
    // back over `dr` to 8, the two bytes ahead of it are the arrow, and the object ends at 6.
    size_t before = offset;
    while (before > 0 && is_name_char(source[before - 1])) --before;
    while (before > 0 && (source[before - 1] == ' ' || source[before - 1] == '\t')) --before;
    Resolver resolver(workspace);
    LirnValue items = LirnValue::make_list();
    // The length check comes first because `before - 2` would wrap around near the start of the
    // text.
    bool arrow = before >= 2 && source.substr(before - 2, 2) == "->";
    bool dot = !arrow && before >= 1 && source[before - 1] == '.';
    if (arrow || dot) {
        size_t object_begin = 0;
        std::string_view object = name_before(source, before - (arrow ? 2 : 1), object_begin);
        // After an arrow or dot whose object is neither a matching module nor an agent, the list
        // stays empty; general names would not fit there.
        if (arrow && find_module(object)) {
            add_module_functions(items, object);
        } else if (!object.empty()) {
            std::optional<Target> agent = resolver.top_level(document, object);
            if (agent && agent->get().kind == SymbolKind::Agent) add_tasks(items, *agent);
        }
    } else {
        add_declared_names(items, resolver, document, offset);
    }
    LirnValue out = LirnValue::make_dict();
    // Tells the client the list is complete, so it can filter it as typing goes on without asking
    // again.
    out.mut_entries()["isIncomplete"] = LirnValue::make_bool(false);
    out.mut_entries()["items"] = std::move(items);
    return out;
}

}  // namespace lirn::lsp
