// The linter. One pass collects what the program declares and binds (with a deliberately
// small scope model: a name bound anywhere counts as bound everywhere, so that only
// names no code path can bind are reported); a second pass checks every use.
#include "frontend/linter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/module_catalog.h"
#include "frontend/source_tree.h"
#include "frontend/tree_walk.h"

namespace lirn {

namespace {

namespace fs = std::filesystem;

constexpr size_t kArenaBytes = 65536;
// The linted file's own imports are collected at depth 0, so chains are followed through 16
// levels; an import met at depth 16 is skipped without a report.
constexpr int kMaxImportDepth = 16;

// Names every script can read without binding them.
const char* const kPredefined[] = {"null", "true",  "false",    "print",       "typeof",   "sleep",
                                   "shell", "python", "sql",    "flow",        "_",        "__input__",
                                   "__result__", "provider", "model", "temperature", "session", "__last_llm_error__"};

// Settings the runtime reads; any other key is most likely a misspelling.
const char* const kAgentSettings[] = {"temperature", "max_tokens", "timeout", "delay",     "num_ctx",
                                      "num_gpu",     "main_gpu",   "num_batch", "num_thread", "f16_kv",
                                      "low_vram",    "gpu_fallback", "compute", "tools",    "max_tool_rounds",
                                      "seed",        "top_p",      "stop"};
const char* const kTaskSettings[] = {"prompt", "prompts", "input", "output", "delay", "timeout", "tools", "max_tool_rounds"};
// check_flow adds the keys the script reads to this table before comparing, so the table alone
// does not decide what is reported.
const char* const kFlowSettings[] = {"input", "version", "telemetry", "delay", "timeout",
                                     "database", "debug", "name", "serve"};
const char* const kMcpSettings[] = {"command", "args", "env", "url", "headers", "timeout"};

// Taking the array by reference keeps its length N, so the tables need neither a count nor a
// terminator. Comparing against a string_view compares characters, not pointers.
template <size_t N>
bool listed(const char* const (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

template <size_t N>
std::vector<std::string> as_vector(const char* const (&names)[N]) {
    return std::vector<std::string>(std::begin(names), std::end(names));
}

// Edits between two names, a swap of neighbours counting as one (cuont -> count).
size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. The extra
    // row and column stand for the empty prefix, which also makes empty names work.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // For cuont and count at i = 3, j = 3, the pairs "uo" and "on reversed" cross-match,
            // so the cost is d[1][1] + 1 = 1 instead of 2 substitutions. This looks two rows back,
            // which is why the whole table is kept.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Gives an empty string when nothing is close enough, so callers append the result to a message
// without testing it.
std::string suggestion(const std::string& name, const std::vector<std::string>& candidates) {
    std::string best = closest_name(name, candidates);
    return best.empty() ? "" : "; did you mean '" + best + "'?";
}

// Names in the tree can be null, and building a std::string from null is undefined; null is read
// as the empty name instead.
const char* text_of(const char* s) { return s ? s : ""; }

// Source text quoted in a message is cut, so that a huge name or hole cannot make a huge report.
std::string cut(const std::string& text) {
    // The limit counts bytes: 200 pass unchanged, while 201 become the first 200 followed by three
    // dots.
    constexpr size_t kMaxQuoted = 200;
    return text.size() <= kMaxQuoted ? text : text.substr(0, kMaxQuoted) + "...";
}

// Node positions are those of the token just after their first character run; names
// are reported where they start.
int32_t start_col(int32_t end_col, const char* name) {
    // A three-letter name in columns 5 to 7 has end column 8, and 8 - 3 = 5. The result is held at
    // 1 or more for text longer than the columns before its end.
    int32_t length = static_cast<int32_t>(std::strlen(text_of(name)));
    return std::max(1, end_col - length);
}

// The value of a declaration's `tools` setting: names of tools, not expressions to evaluate.
const LirnNode* tools_setting(const LirnNode* node) {
    // Node types other than agent and task leave settings null, which ends the loop at once and
    // gives null. If the key is repeated, the first entry is the one returned.
    const LirnKVList* settings = node->type == NODE_AGENT ? &node->as.agent.settings
                                 : node->type == NODE_TASK ? &node->as.task.settings
                                                           : nullptr;
    for (int32_t i = 0; settings && i < settings->count; ++i) {
        if (std::string_view(text_of(settings->items[i].key)) == "tools") return settings->items[i].value;
    }
    return nullptr;
}

// A tool source's tools: `mcp.NAME` or `mcp.NAME.TOOL`, as attributes or as text.
bool is_source_tool(const LirnNode* node) {
    if (node->type == NODE_STRING) {
        // The stored length is used rather than a terminator. Just the prefix and the character
        // after it are examined: "mcp.files" passes, while "mcp." and "mcp..x" do not.
        std::string text(node->as.string.text, node->as.string.length);
        return text.rfind("mcp.", 0) == 0 && text.size() > 4 && text[4] != '.';
    }
    // The walk goes from the outermost attribute inwards: mcp.files.read has two attribute steps,
    // so parts ends at 3 with node on mcp. A bare mcp gives 1 and a fourth part gives 4, and both
    // are refused.
    int parts = 1;
    for (; node->type == NODE_ATTR && node->as.attr.object; node = node->as.attr.object) ++parts;
    return node->type == NODE_IDENT && std::string_view(text_of(node->as.ident.name)) == "mcp" && parts >= 2 && parts <= 3;
}

// The `{...}` holes of an f-string template, as the evaluator cuts them.
std::vector<std::string> fstring_holes(const std::string& text) {
    std::vector<std::string> holes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{') continue;
        // Counting depth keeps inner braces, such as a dict literal, inside the hole; j stops on
        // the brace that closes the outer one. Without a closing brace j reaches the end of the
        // text, and the remainder counts as the hole.
        size_t depth = 1, j = i + 1;
        for (; j < text.size(); ++j) {
            if (text[j] == '{') ++depth;
            if (text[j] == '}' && --depth == 0) break;
        }
        std::string hole = text.substr(i + 1, j - i - 1);
        // Blank holes are dropped, so "a{x}b{ }" gives just "x".
        if (hole.find_first_not_of(" \t\r\n") != std::string::npos) holes.push_back(hole);
        // Resumes after the closing brace, so braces inside this hole are not taken as holes of
        // the same string.
        i = j;
    }
    return holes;
}

void add_words(const std::string& text, std::set<std::string>& words) {
    std::string word;
    // The added space ends the last word, which would otherwise never be inserted: "risk_level:
    // high" gives risk_level and high.
    for (char c : text + " ") {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word += c;
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
}

// Holds the state of one lint run. The collecting pass fills the name sets for the linted file and
// its imports, and the checking pass, which covers the linted file alone, reads them. Tree nodes
// are borrowed from arenas this object owns, so no node pointer may outlive it.
class Linter {
public:
    explicit Linter(std::string file) : file_(std::move(file)) {}
    ~Linter() {
        for (LirnArena* arena : arenas_) lirn_arena_free(arena);
    }
    // The destructor frees the arenas, so a copy would free them twice.
    Linter(const Linter&) = delete;
    Linter& operator=(const Linter&) = delete;

    std::vector<LintDiagnostic> run(const std::string& source);

private:
    struct Parsed {
        std::vector<Token> tokens;
        // Stays usable after this struct is gone, because the arena it was parsed into remains in
        // arenas_.
        const LirnNode* program = nullptr;
        std::vector<LintDiagnostic> syntax;  // the lexer's errors, then the parser's
        // How many leading entries of syntax came from the lexer; run uses it to cut off the
        // parser's.
        size_t lex_errors = 0;
    };

    Parsed parse(const std::string& source, const std::string& file);
    const LirnNode* parse_fragment(const std::string& text);
    void report(Severity severity, int32_t line, int32_t col, std::string message);

    // Tokens.
    void check_tokens(const std::vector<Token>& tokens);
    void check_no_effect_tokens(const std::vector<Token>& tokens);

    // Collection.
    void collect(const LirnNode* node);
    void collect_declaration(const LirnNode* node);
    void collect_import(const LirnNode* node, const std::string& from, int depth);
    void collect_program(const LirnNode* program, const std::string& from, int depth);

    // Checks.
    void check(const LirnNode* node);
    void check_node(const LirnNode* node);
    void check_ident(const LirnNode* node, const char* what);
    void check_task_call(const LirnNode* node);
    void check_call(const LirnNode* node);
    void check_fstring(const LirnNode* node);
    void check_agent(const LirnNode* node);
    void check_tools(const LirnNode* tools);
    void check_task(const LirnNode* task);
    void check_flow(const LirnNode* node);
    void check_mcp(const LirnNode* node);
    void check_graph(const LirnNode* node, const LirnNode* agent);
    void check_condition(const LirnNode* edge);
    void check_import(const LirnNode* node);
    void check_settings(const LirnKVList& settings, const LirnNode* owner, const char* what,
                        const std::vector<std::string>& known, bool only_misspellings);

    int32_t key_col(int32_t line, const std::string& key) const;
    bool is_bound(std::string_view name) const;
    std::vector<std::string> bound_candidates() const;
    std::vector<std::string> agent_and_module_names() const;

    std::string file_;
    // Tokens of the linted file alone, kept for key_col, which finds columns that the settings
    // themselves do not carry.
    std::vector<Token> tokens_;
    std::vector<LirnArena*> arenas_;
    std::vector<LintDiagnostic> diagnostics_;
    // One flat set for tasks, flows, functions, parameters, loop and catch variables and assigned
    // names. It must be complete before any check reads it, since uses may come before
    // declarations.
    std::set<std::string> bound_;
    // These names are in bound_ too. The separate set lets check_tools suggest functions alone and
    // accept a function named by a string.
    std::set<std::string> functions_;
    // Agents declared under the same name, also across imports, share one entry with the tasks of
    // all of them.
    std::map<std::string, std::set<std::string>> agents_;  // agent -> its tasks
    std::set<std::string> flow_names_;
    std::set<std::string> flow_keys_read_;  // `flow.key` and `FlowName.key` reads
    std::set<std::string> words_;           // words of strings and dict keys
    // Canonical paths of imports already taken up; this ends import cycles.
    std::set<std::string> imported_;
    // The agent whose subtree is being checked, or null outside agents. It tells a task graph
    // which tasks its edges may name.
    const LirnNode* current_agent_ = nullptr;
    // Above zero while the walk is under an optional node, where unbound names are not reported.
    int optional_depth_ = 0;
    // How many f-strings deep the walk is. Both passes use it and bring it back to zero, so
    // neither affects the other.
    int fragment_depth_ = 0;
};

Linter::Parsed Linter::parse(const std::string& source, const std::string& file) {
    LirnArena* arena = lirn_arena_new(kArenaBytes);
    // Registered before the source is read, so the destructor frees it whatever happens
    // afterwards.
    arenas_.push_back(arena);
    SourceTree tree = read_source(source, file, arena);
    Parsed parsed;
    // Lexer errors must go in before the parser's: lex_errors is taken from the size between the
    // two loops and marks the boundary.
    for (const LexError& e : tree.lex_errors) parsed.syntax.push_back({Severity::Error, e.line, e.col, e.message});
    parsed.lex_errors = parsed.syntax.size();
    for (const ParseError& e : tree.parse_errors) parsed.syntax.push_back({Severity::Error, e.line, e.col, e.message});
    parsed.tokens = std::move(tree.tokens);
    parsed.program = tree.root;
    return parsed;
}

// Parses a piece of text, an f-string hole or a graph condition, as one expression. Null means it
// did not lex or was not one whole expression; the checks report that, while collect ignores it.
const LirnNode* Linter::parse_fragment(const std::string& text) {
    LirnArena* arena = lirn_arena_new(4096);
    arenas_.push_back(arena);
    SourceTree tree = read_source(text, "<fragment>", arena, SourceUnit::Expression);
    return tree.lex_errors.empty() && tree.whole_expression() ? tree.root : nullptr;
}

void Linter::report(Severity severity, int32_t line, int32_t col, std::string message) {
    diagnostics_.push_back({severity, line, col, std::move(message)});
}

// Works in a fixed order: token checks, syntax errors, then the two tree passes, then filtering
// and sorting. The result is moved out of the object, so a Linter serves one run.
std::vector<LintDiagnostic> Linter::run(const std::string& source) {
    Parsed parsed = parse(source, file_);
    tokens_ = parsed.tokens;
    // Has to run first: diagnostics_ then holds nothing but '//' reports, which is what makes the
    // lines gathered below comment lines.
    check_tokens(parsed.tokens);
    std::set<int32_t> comment_lines;
    for (const LintDiagnostic& d : diagnostics_) comment_lines.insert(d.line);
    // Syntax errors go to the tail with the parser's last, so a resize can drop those. With one
    // '//' report, two lexer errors and three parser errors, the size of 6 shrinks by 5 - 2 = 3.
    diagnostics_.insert(diagnostics_.end(), parsed.syntax.begin(), parsed.syntax.end());
    // Parse errors after a bad character are mostly its echoes: the lexer's errors come alone.
    if (parsed.lex_errors > 0) diagnostics_.resize(diagnostics_.size() - (parsed.syntax.size() - parsed.lex_errors));
    // The tree is checked only when it parsed without errors, since a partial tree would make
    // declared names look undefined. Collection finishes before checking starts, so a name may be
    // used above its declaration.
    if (parsed.syntax.empty()) {
        check_no_effect_tokens(parsed.tokens);
        collect_program(parsed.program, file_, 0);
        check(parsed.program);
    }
    // A `//` line is one mistake: whatever else its line reports are its echoes.
    std::erase_if(diagnostics_, [&](const LintDiagnostic& d) {
        // rfind with position 0 asks whether the message starts with that text; the '//' reports
        // themselves are recognised by it and kept.
        return comment_lines.count(d.line) && d.message.rfind("'//'", 0) != 0;
    });
    // Stability keeps reports at the same line and column in the order they were made.
    std::stable_sort(diagnostics_.begin(), diagnostics_.end(), [](const LintDiagnostic& a, const LintDiagnostic& b) {
        return a.line != b.line ? a.line < b.line : a.col < b.col;
    });
    return std::move(diagnostics_);
}

// ---- Tokens ---------------------------------------------------------------------

void Linter::check_tokens(const std::vector<Token>& tokens) {
    // Written as i + 1 < size because size - 1 would wrap round on an empty list.
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        const Token& a = tokens[i];
        const Token& b = tokens[i + 1];
        // Columns that differ by one mean the slashes touch, so "/ /" does not match. In "a // b"
        // the first slash is in column 3 and carries 4, the second carries 5, and the report goes
        // to 4 - 1 = 3. The rest of the line is then skipped, giving one report per line.
        if (a.type == TK::Slash && b.type == TK::Slash && a.line == b.line && b.col == a.col + 1) {
            report(Severity::Error, a.line, a.col - 1, "'//' is not a comment; comments start with '#'");
            while (i + 1 < tokens.size() && tokens[i + 1].line == a.line) ++i;
        }
    }
}

// Declarations the parser accepts but nothing at run time reads.
void Linter::check_no_effect_tokens(const std::vector<Token>& tokens) {
    int memory_depth = 0;  // brace depth inside `memory { }`, else 0
    int validation_depth = 0;
    int depth = 0;
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        const Token& t = tokens[i];
        const Token& next = tokens[i + 1];
        int32_t col = start_col(t.col, t.text.c_str());
        if (t.type == TK::LBrace) ++depth;
        if (t.type == TK::RBrace) {
            // Compared before depth goes down. For a memory block opened at depth 1, memory_depth
            // is 2 and its brace raises depth to 2; an inner block closes at 3 and changes
            // nothing, while the block's own brace closes at 2 and clears it.
            if (depth == memory_depth) memory_depth = 0;
            if (depth == validation_depth) validation_depth = 0;
            --depth;
        }
        // The brace is still the next token and not yet counted, hence the + 1.
        if (t.type == TK::Memory && next.type == TK::LBrace) memory_depth = depth + 1;
        if (t.type == TK::Validation && next.type == TK::LBrace) validation_depth = depth + 1;
        // Requiring the following token picks out declarations, so the same word used elsewhere is
        // not reported.
        if (t.type == TK::Role && next.type == TK::Ident) {
            report(Severity::Warning, t.line, col, "'role' has no effect: roles are not applied to agents");
        } else if (t.type == TK::Learning && next.type == TK::LBrace) {
            report(Severity::Warning, t.line, col, "'learning' has no effect: agents do not learn at run time");
        } else if (t.type == TK::Session && next.type == TK::Assign && memory_depth != 0) {
            report(Severity::Warning, t.line, col,
                   "'memory { session }' has no effect: use memory->store(key, value, \"session\")");
        } else if (t.type == TK::Confidence && validation_depth != 0) {
            report(Severity::Warning, t.line, col, "validation 'confidence' has no effect: answers are not scored");
        }
    }
}

// ---- Collection -------------------------------------------------------------------

void Linter::collect_program(const LirnNode* program, const std::string& from, int depth) {
    // Does nothing for a missing tree, so a failed parse of an import adds no names.
    if (!program) return;
    // Imports are looked for among the top-level items alone; declarations are then gathered at
    // any depth by collect.
    for (int32_t i = 0; i < program->as.program.items.count; ++i) {
        const LirnNode* item = program->as.program.items.items[i];
        if (item->type == NODE_IMPORT) collect_import(item, from, depth);
    }
    collect(program);
}

// Imports of script files bring in the names they declare; they are read, never run.
// A relative import is relative to the file that makes it.
void Linter::collect_import(const LirnNode* node, const std::string& from, int depth) {
    std::string target = text_of(node->as.import_decl.name);
    if (depth >= kMaxImportDepth || target.find(".lirn") == std::string::npos) return;
    fs::path path(target);
    if (path.is_relative()) path = fs::path(from).parent_path() / path;
    std::error_code ignored;
    // Different spellings such as ./a.lirn and a.lirn give the same key. weakly_canonical accepts
    // paths that do not exist, and the error code keeps it from throwing.
    std::string key = fs::weakly_canonical(path, ignored).string();
    // The key is recorded before the file is read, so two files importing each other stop here
    // instead of recursing until the depth limit.
    if (!imported_.insert(key).second) return;
    std::ifstream in(path, std::ios::binary);
    // An unreadable file adds no names and is not reported here; check_import reports the linted
    // file's own missing imports.
    if (!in) return;
    std::stringstream content;
    content << in.rdbuf();
    // Syntax errors of an imported file are left in parsed and not reported, because diagnostics
    // belong to the linted file.
    Parsed parsed = parse(content.str(), path.string());
    // Passes the imported file's own path on, so that its relative imports resolve from its
    // directory.
    collect_program(parsed.program, path.string(), depth + 1);
}

void Linter::collect(const LirnNode* node) {
    if (!node) return;
    collect_declaration(node);
    for_each_child(node, [this](const LirnNode* child) { collect(child); });
}

void Linter::collect_declaration(const LirnNode* node) {
    const auto& as = node->as;
    switch (node->type) {
        case NODE_AGENT: {
            // Indexing creates the entry even for an agent without tasks, so that agent still
            // counts as declared.
            std::set<std::string>& tasks = agents_[text_of(as.agent.name)];
            for (int32_t i = 0; i < as.agent.tasks.count; ++i) {
                const char* task = as.agent.tasks.items[i]->as.task.name;
                tasks.insert(text_of(task));
                bound_.insert(text_of(task));
            }
            break;
        }
        case NODE_FLOW:
            flow_names_.insert(text_of(as.flow.name));
            bound_.insert(text_of(as.flow.name));
            break;
        case NODE_ROLE:
        case NODE_EMBEDDING:
        case NODE_STORAGE: bound_.insert(text_of(as.decl.name)); break;
        case NODE_ASSIGN: bound_.insert(text_of(as.assign.name)); break;
        case NODE_FOR: bound_.insert(text_of(as.for_stmt.var)); break;
        case NODE_TRY: bound_.insert(text_of(as.try_stmt.catch_var)); break;
        case NODE_FUNC:
        case NODE_LAMBDA:
            // A lambda may have no name, but its parameters are bound either way.
            if (as.func.name) {
                bound_.insert(as.func.name);
                functions_.insert(as.func.name);
            }
            for (int32_t i = 0; i < as.func.params.count; ++i) bound_.insert(text_of(as.func.params.items[i]->as.ident.name));
            break;
        case NODE_INDEX_ASSIGN:
        case NODE_ATTR_ASSIGN: {
            // The root of an assignment target is written, not read.
            const LirnNode* root = node->type == NODE_INDEX_ASSIGN ? as.index_assign.target : as.attr_assign.object;
            while (root && (root->type == NODE_INDEX || root->type == NODE_ATTR))
                root = root->type == NODE_INDEX ? root->as.index.target : root->as.attr.object;
            // For row.cells[0] = 1 the walk ends at row, which becomes bound. A target that starts
            // from something else, such as a call, binds nothing.
            if (root && root->type == NODE_IDENT) bound_.insert(text_of(root->as.ident.name));
            break;
        }
        case NODE_STRING:
        case NODE_FSTRING: add_words(text_of(as.string.text), words_); break;
        case NODE_DICT_PAIR: words_.insert(text_of(as.pair.key)); break;
        case NODE_ATTR:
            // In a.b.c the outer node's object is itself an attribute, so c is not recorded, while
            // b is when the walk reaches the inner node.
            if (as.attr.object && as.attr.object->type == NODE_IDENT) flow_keys_read_.insert(text_of(as.attr.name));
            break;
        default: break;
    }
    // Holes are plain text in the tree, so the child walk does not see inside them. Collecting
    // them lets a flow key read only within an f-string count as read. Nesting stops at four
    // levels.
    if (node->type == NODE_FSTRING && fragment_depth_ < 4) {
        ++fragment_depth_;
        for (const std::string& hole : fstring_holes(text_of(as.string.text))) collect(parse_fragment(hole));
        --fragment_depth_;
    }
}

// ---- Checks -----------------------------------------------------------------------

int32_t Linter::key_col(int32_t line, const std::string& key) const {
    for (size_t i = 0; i + 1 < tokens_.size(); ++i) {
        const Token& t = tokens_[i];
        // The following assignment sign separates a key from the same word used as a value. With
        // two such keys on a line the first wins, and with none the column falls back to 1.
        if (t.line == line && t.text == key && tokens_[i + 1].type == TK::Assign) return start_col(t.col, key.c_str());
    }
    return 1;
}

bool Linter::is_bound(std::string_view name) const {
    // A name containing a dot is accepted without looking at its parts.
    return bound_.count(std::string(name)) || agents_.count(std::string(name)) || listed(kPredefined, name) ||
           name.find('.') != std::string_view::npos;
}

// Draws on the same sources as is_bound, so a suggested name is one that would itself pass.
std::vector<std::string> Linter::bound_candidates() const {
    std::vector<std::string> names(bound_.begin(), bound_.end());
    for (const auto& [agent, tasks] : agents_) names.push_back(agent);
    for (const char* name : kPredefined) names.push_back(name);
    return names;
}

// Modules come first, and closest_name keeps the earlier of two equally close names, so a module
// wins a tie with an agent.
std::vector<std::string> Linter::agent_and_module_names() const {
    std::vector<std::string> names;
    for (const ModuleInfo& module : modules()) names.push_back(module.name);
    for (const auto& [agent, tasks] : agents_) names.push_back(agent);
    return names;
}

// Checks the node, then its children, raising the optional depth and setting the current agent
// just for the subtree. Both are put back afterwards, so siblings are not affected.
void Linter::check(const LirnNode* node) {
    if (!node) return;
    check_node(node);
    if (node->type == NODE_OPTIONAL) ++optional_depth_;
    const LirnNode* saved_agent = current_agent_;
    if (node->type == NODE_AGENT) current_agent_ = node;
    for_each_child(node, [this, node](const LirnNode* child) {
        if (!child) return;
        // Names on the left of `->` and in call position get their own checks.
        if (node->type == NODE_TASK_CALL && child == node->as.task_call.target && child->type == NODE_IDENT) return;
        // Only a plain name is skipped; a callee that is a larger expression is walked like any
        // other child.
        if (node->type == NODE_CALL && child == node->as.call.callee && child->type == NODE_IDENT) return;
        // `output = json` names a format; it is not evaluated.
        if (node->type == NODE_TASK && child->type == NODE_IDENT) return;
        // tools_setting gives null for nodes without the setting, and child is not null here, so
        // the comparison matches nothing else. Walking the value normally would report mcp as an
        // undefined variable.
        if (child == tools_setting(node)) return check_tools(child);
        check(child);
    });
    current_agent_ = saved_agent;
    if (node->type == NODE_OPTIONAL) --optional_depth_;
}

void Linter::check_node(const LirnNode* node) {
    switch (node->type) {
        case NODE_IMPORT: check_import(node); break;
        case NODE_FLOW: check_flow(node); break;
        case NODE_MCP: check_mcp(node); break;
        case NODE_AGENT: check_agent(node); break;
        // A null agent makes the edges refer to agents; a task graph passes its enclosing agent so
        // that they refer to its tasks.
        case NODE_GRAPH: check_graph(node, nullptr); break;
        case NODE_TASK_GRAPH: check_graph(node, current_agent_); break;
        case NODE_IDENT: check_ident(node, "undefined variable"); break;
        case NODE_TASK_CALL: check_task_call(node); break;
        case NODE_CALL: check_call(node); break;
        case NODE_FSTRING: check_fstring(node); break;
        case NODE_METHOD_CALL: {
            std::string name = text_of(node->as.method_call.name);
            // Only the name is compared with the known methods; the type of the receiver plays no
            // part.
            if (is_method_name(name)) break;
            std::vector<std::string> known;
            for (const MethodInfo& method : methods()) known.push_back(method.name);
            report(Severity::Error, node->line, node->col, "unknown method '" + name + "'" + suggestion(name, known));
            break;
        }
        case NODE_SPAWN: {
            std::string agent = text_of(node->as.spawn.agent);
            // Just declared agents count here: a bound variable is not accepted as a spawn target,
            // unlike on the left of an arrow.
            if (!agents_.count(agent))
                report(Severity::Error, node->line, start_col(node->col, "spawn"),
                       "spawn of undefined agent '" + agent + "'" + suggestion(agent, agent_and_module_names()));
            break;
        }
        default: break;
    }
}

void Linter::check_ident(const LirnNode* node, const char* what) {
    std::string name = text_of(node->as.ident.name);
    if (optional_depth_ > 0 || is_bound(name)) return;
    report(Severity::Error, node->line, start_col(node->col, node->as.ident.name),
           std::string(what) + " '" + cut(name) + "'" + suggestion(name, bound_candidates()));
}

void Linter::check_call(const LirnNode* node) {
    const LirnNode* callee = node->as.call.callee;
    if (!callee || callee->type != NODE_IDENT) return;
    check_ident(callee, "call of undefined function");
}

void Linter::check_task_call(const LirnNode* node) {
    const LirnNode* target = node->as.task_call.target;
    if (!target || target->type != NODE_IDENT) return;
    std::string name = text_of(target->as.ident.name);
    std::string function = text_of(node->as.task_call.name);
    int32_t col = start_col(target->col, target->as.ident.name);
    // Modules are looked up before agents, so an agent that shares a module's name is checked
    // against the module's functions.
    if (const ModuleInfo* module = find_module(name)) {
        if (module->any_function || find_module_function(name, function)) return;
        std::vector<std::string> known;
        for (const ModuleFunction& f : module_functions()) {
            if (name == f.module) known.push_back(f.name);
        }
        // The full form is compared because the message quotes it. The prefix also lengthens the
        // name: a two-letter module with a four-letter function makes 8 characters, which allows 2
        // edits where the function name alone would allow 1.
        for (std::string& known_name : known) known_name = name + "->" + known_name;
        report(Severity::Error, target->line, col,
               "unknown function '" + name + "->" + function + "'" + suggestion(name + "->" + function, known));
        return;
    }
    auto agent = agents_.find(name);
    if (agent != agents_.end()) {
        if (agent->second.count(function)) return;
        std::vector<std::string> tasks(agent->second.begin(), agent->second.end());
        report(Severity::Error, target->line, col,
               "agent '" + name + "' has no task '" + function + "'" + suggestion(function, tasks));
        return;
    }
    // A variable may hold something known only at run time, so a bound name is accepted and its
    // function is not checked.
    if (bound_.count(name) || optional_depth_ > 0) return;
    report(Severity::Error, target->line, col,
           "unknown module or agent '" + name + "'" + suggestion(name, agent_and_module_names()));
}

void Linter::check_fstring(const LirnNode* node) {
    if (fragment_depth_ >= 4) return;
    ++fragment_depth_;
    for (const std::string& hole : fstring_holes(text_of(node->as.string.text))) {
        const LirnNode* expr = parse_fragment(hole);
        if (!expr) {
            report(Severity::Error, node->line, node->col, "f-string hole '{" + cut(hole) + "}' is not an expression");
            continue;
        }
        // Positions inside a hole are relative to the hole: report at the string.
        size_t before = diagnostics_.size();
        // Reports added by this call sit after index before, and the loop moves just those to the
        // string's position. In nested f-strings this happens at each level, so the prefix is
        // repeated.
        check(expr);
        for (size_t i = before; i < diagnostics_.size(); ++i) {
            diagnostics_[i].line = node->line;
            diagnostics_[i].col = node->col;
            diagnostics_[i].message = "in f-string: " + diagnostics_[i].message;
        }
    }
    --fragment_depth_;
}

void Linter::check_import(const LirnNode* node) {
    std::string target = text_of(node->as.import_decl.name);
    // Wider than the test in collect_import: a path with a slash but without .lirn is checked for
    // existence, though no names are read from it.
    bool is_path = target.find('/') != std::string::npos || target.find('\\') != std::string::npos ||
                   target.find(".lirn") != std::string::npos;
    if (!is_path) {
        report(Severity::Warning, node->line, node->col,
               "import '" + target + "' has no effect: imports take the path of a .lirn file");
        return;
    }
    fs::path path(target);
    if (path.is_relative()) path = fs::path(file_).parent_path() / path;
    std::error_code error;
    // The error-code overload does not throw on inaccessible paths, and a directory is reported
    // like a missing file.
    if (!fs::is_regular_file(path, error))
        report(Severity::Error, node->line, node->col, "import: file not found: " + path.string());
}

void Linter::check_settings(const LirnKVList& settings, const LirnNode* owner, const char* what,
                            const std::vector<std::string>& known, bool only_misspellings) {
    for (int32_t i = 0; i < settings.count; ++i) {
        std::string key = text_of(settings.items[i].key);
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        // With only_misspellings set, a key close to no known one passes: in a flow, verson is
        // reported for version, while customers is taken as the script's own.
        if (only_misspellings && closest_name(key, known).empty()) continue;
        const LirnNode* value = settings.items[i].value;
        // Settings carry no position of their own: the value's line is the setting's line.
        int32_t line = value ? value->line : owner->line;
        report(Severity::Warning, line, key_col(line, key), std::string("unknown ") + what + " setting '" + key + "'" + suggestion(key, known));
    }
}

// A flow is also a record the script reads (flow.key, Name.key), so any key may be the
// script's own: only a near miss of a setting the runtime reads is reported.
void Linter::check_flow(const LirnNode* node) {
    std::vector<std::string> known = as_vector(kFlowSettings);
    // Keys the script reads become known, so they are not reported and can also be suggested for a
    // near miss.
    known.insert(known.end(), flow_keys_read_.begin(), flow_keys_read_.end());
    check_settings(node->as.flow.settings, node, "flow", known, true);
}

// A server is started by a command or reached at a URL: exactly one of the two.
void Linter::check_mcp(const LirnNode* node) {
    const LirnKVList& settings = node->as.decl.settings;
    check_settings(settings, node, "mcp", as_vector(kMcpSettings), false);
    int ways = 0;
    for (int32_t i = 0; i < settings.count; ++i) {
        std::string key = text_of(settings.items[i].key);
        // Each comparison adds 0 or 1, so ways is 0 with neither key and 2 with both or with one
        // given twice; all of these are reported.
        ways += key == "command" || key == "url";
    }
    if (ways == 1) return;
    report(Severity::Error, node->line, node->col,
           "mcp " + cut(text_of(node->as.decl.name)) + ": give either command = \"...\" or url = \"...\"");
}

void Linter::check_agent(const LirnNode* node) {
    check_settings(node->as.agent.settings, node, "agent", as_vector(kAgentSettings), false);
    // Task settings are checked from here, as check_node has no case for tasks; the values of the
    // settings are still walked by check.
    for (int32_t i = 0; i < node->as.agent.tasks.count; ++i) check_task(node->as.agent.tasks.items[i]);
}

// Functions are checked by name; tool sources start at run time, so their names are not.
void Linter::check_tools(const LirnNode* tools) {
    // A single tool may be given without a list, so both forms are reduced to one sequence of
    // items.
    std::vector<const LirnNode*> items;
    if (tools->type == NODE_LIST) {
        for_each_item(tools->as.list.items, [&items](const LirnNode* item) { items.push_back(item); });
    } else {
        items.push_back(tools);
    }
    std::vector<std::string> functions(functions_.begin(), functions_.end());
    for (const LirnNode* item : items) {
        if (!item || is_source_tool(item)) continue;
        if (item->type == NODE_IDENT) {
            std::string name = text_of(item->as.ident.name);
            // Any bound name passes, since a variable or parameter may hold a function;
            // suggestions are still drawn from functions alone.
            if (bound_.count(name)) continue;
            report(Severity::Error, item->line, start_col(item->col, item->as.ident.name),
                   "unknown tool '" + cut(name) + "'" + suggestion(name, functions));
            continue;
        }
        // A string must match a declared function exactly; other strings, calls and literals fall
        // through to the general message.
        if (item->type == NODE_STRING && functions_.count(std::string(item->as.string.text, item->as.string.length))) continue;
        // An expression has no reliable column of its own: the report points at the setting.
        report(Severity::Error, item->line, key_col(item->line, "tools"),
               "tools lists function names, mcp.SERVER and mcp.SERVER.TOOL");
    }
}

void Linter::check_task(const LirnNode* task) {
    check_settings(task->as.task.settings, task, "task", as_vector(kTaskSettings), false);
}

void Linter::check_graph(const LirnNode* node, const LirnNode* agent) {
    // done and fail are accepted as edge ends in both kinds of graph and also take part in
    // suggestions.
    std::vector<std::string> targets{"done", "fail"};
    if (agent) {
        const std::set<std::string>& tasks = agents_[text_of(agent->as.agent.name)];
        targets.insert(targets.end(), tasks.begin(), tasks.end());
    } else {
        for (const auto& [name, tasks] : agents_) targets.push_back(name);
    }
    const char* what = agent ? "task" : "agent";
    for (int32_t i = 0; i < node->as.graph.edges.count; ++i) {
        const LirnNode* edge = node->as.graph.edges.items[i];
        // Both ends are checked separately, so one edge can give two reports, each placed at the
        // start of the edge.
        for (const char* end : {edge->as.edge.from, edge->as.edge.to}) {
            std::string name = text_of(end);
            if (std::find(targets.begin(), targets.end(), name) != targets.end()) continue;
            report(Severity::Error, edge->line, start_col(edge->col, edge->as.edge.from),
                   std::string("graph edge names undefined ") + what + " '" + name + "'" + suggestion(name, targets));
        }
        if (!agent) check_condition(edge);
    }
}

// A condition sees the deciding agent's result: its keys when it is a record, `value`
// when it is a number, and `output` always. Result keys cannot be known before the run,
// so a name is only reported when it occurs nowhere else in the script.
void Linter::check_condition(const LirnNode* edge) {
    const char* condition = edge->as.edge.condition;
    // An edge without a condition has nothing to check.
    if (!condition) return;
    const LirnNode* expr = parse_fragment(condition);
    int32_t col = start_col(edge->col, edge->as.edge.from);
    if (!expr) {
        report(Severity::Error, edge->line, col, "graph condition \"" + cut(condition) + "\" is not an expression");
        return;
    }
    // A std::function is used because the lambda has to call itself for the children. check_ident
    // is not reused: this lookup also accepts words from strings and dict keys, and it gives a
    // warning instead of an error.
    std::function<void(const LirnNode*)> visit = [&](const LirnNode* node) {
        if (!node) return;
        if (node->type == NODE_IDENT) {
            std::string name = text_of(node->as.ident.name);
            if (!is_bound(name) && !words_.count(name) && name != "output" && name != "value") {
                std::vector<std::string> candidates = bound_candidates();
                // The script's own words become candidates too, so a misspelled result key can be
                // matched with the spelling used in a prompt.
                candidates.insert(candidates.end(), words_.begin(), words_.end());
                report(Severity::Warning, edge->line, col,
                       "graph condition names '" + cut(name) + "', which nothing binds" + suggestion(name, candidates));
            }
        }
        for_each_child(node, visit);
    };
    visit(expr);
}

}  // namespace

// Gives the nearest candidate within a small edit limit, or an empty string. The name itself and
// empty candidates are skipped, so a result always differs from the input.
std::string closest_name(const std::string& name, const std::vector<std::string>& candidates) {
    // Long names are never typos of a short one; skipping them keeps the cost small.
    constexpr size_t kLongestName = 64;
    std::string best;
    if (name.size() > kLongestName) return best;
    // A third of the length, held between 1 and 2: names of up to 5 characters allow 1 edit, and 6
    // or more allow 2. Short names would otherwise match almost anything.
    size_t best_distance = std::max<size_t>(1, std::min<size_t>(2, name.size() / 3));
    for (const std::string& candidate : candidates) {
        // The difference in length is a lower bound on the distance, so these candidates are
        // refused without filling a table.
        if (candidate == name || candidate.empty() || candidate.size() > name.size() + best_distance ||
            name.size() > candidate.size() + best_distance)
            continue;
        size_t distance = edit_distance(name, candidate);
        // Strictly smaller keeps the first of equally close candidates, so the order in which
        // callers list them decides ties.
        if (distance <= best_distance && (best.empty() || distance < edit_distance(name, best))) best = candidate;
    }
    return best;
}

const char* severity_name(Severity severity) { return severity == Severity::Error ? "error" : "warning"; }

std::vector<LintDiagnostic> lint_source(const std::string& source, const std::string& file) {
    // A fresh Linter for each call means no names or reports carry over from one source to the
    // next. The returned diagnostics own their text and outlive the arenas freed here.
    Linter linter(file);
    return linter.run(source);
}

}  // namespace lirn
