// Front end: tokens, arena and lists, expression/statement grammar, declarations, diagnostics.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "frontend/source_tree.h"

namespace lirn {
namespace {

// ---- Helpers -------------------------------------------------------------------

// One readable word per token: the display name, plus the text for tokens that carry data.
std::string describe(const Token& t) {
    // These six kinds have a text that the display name leaves out, so `x` becomes "IDENT:x".
    // Keywords need no such suffix, because their display name already contains the word, as in
    // "KW(model)".
    switch (t.type) {
        case TK::Number:
        case TK::String:
        case TK::Ident:
        case TK::ModelIdent:
        case TK::RawCode:
        case TK::FString:
            return t.type_name() + ":" + t.text;
        default:
            return t.type_name();
    }
}

// Compares whole token streams as readable words, including the closing "EOF". The lexer is a
// temporary and its error list is dropped, so rows with an unfinished comment or block are judged
// here by their tokens alone.
std::vector<std::string> lex(const std::string& source) {
    std::vector<std::string> out;
    for (const Token& t : Lexer(source, "test").tokenize()) out.push_back(describe(t));
    return out;
}

// Owns the arena of one parse.
struct Parsed {
    // The nodes under root live in this arena, so a node pointer taken from a Parsed is valid no
    // longer than the Parsed itself. Tests keep the object in a local variable while they walk the
    // tree.
    LirnArena* arena = lirn_arena_new(4096);
    std::vector<LexError> lex_errors;
    std::vector<ParseError> errors;
    LirnNode* root = nullptr;

    // Copying is deleted because two copies would hold the same arena pointer, and both
    // destructors would free it.
    Parsed() = default;
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed() { lirn_arena_free(arena); }

    // Looks at parser errors alone; a lexer error leaves this empty unless the parser complained
    // too. The message is returned as a copy, so it can outlive the Parsed.
    std::string first_error() const { return errors.empty() ? "" : errors.front().message; }
};

// Parses a whole program into the arena of p. The local SourceTree dies on return, but the nodes
// stay, since they belong to the arena; the error lists are moved out before that.
void parse_program_into(Parsed& p, const std::string& source) {
    SourceTree tree = read_source(source, "test", p.arena);
    p.lex_errors = std::move(tree.lex_errors);
    p.root = tree.root;
    p.errors = std::move(tree.parse_errors);
}

// The same for a single expression. Lexer errors are not carried over here, so a caller sees
// parser errors and the tree.
void parse_expression_into(Parsed& p, const std::string& source) {
    SourceTree tree = read_source(source, "test", p.arena, SourceUnit::Expression);
    p.root = tree.root;
    p.errors = std::move(tree.parse_errors);
}

// Declared ahead because dump() and dump_list() call each other: a node prints its lists, and a
// list prints its nodes.
std::string dump(const LirnNode* n);

// Puts one space between items and none around them, so an empty list gives an empty string and
// the caller's brackets close up, as in "[]" or "{}".
std::string dump_list(const LirnNodeList& list) {
    std::string out;
    for (int32_t i = 0; i < list.count; ++i) out += (i ? " " : "") + dump(list.items[i]);
    return out;
}

// "%g" drops trailing zeros, so 3.0 prints as "3" and 0.1 as "0.1". Expected trees can then be
// written as the source spells the numbers.
std::string num(double d) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", d);
    return buffer;
}

// The operator code is the index into this table, so the order of the names must follow the codes
// stored in the nodes. Unary operators share the numbering and sit at 14 and 15. A code outside 0
// to 15 prints "?" instead of reading past the array.
const char* op_name(int32_t op) {
    static const char* names[] = {"+", "-", "*", "/", "%", "**", "==", "!=", "<", ">", "<=", ">=", "and", "or",
                                  "neg", "not"};
    return op >= 0 && op < 16 ? names[op] : "?";
}

// Compact S-expressions of the statement and expression nodes.
std::string dump(const LirnNode* n) {
    // An absent child prints as "nil", which lets a test see the difference between a missing part
    // and an empty one: `spawn Worker` gives "(spawn Worker nil)".
    if (!n) return "nil";
    const auto& a = n->as;
    switch (n->type) {
        case NODE_NUMBER: return num(a.number.number);
        // Built from pointer and length, not from a terminated string, so the literal is shown at
        // its stored length.
        case NODE_STRING: return "\"" + std::string(a.string.text, a.string.length) + "\"";
        case NODE_FSTRING: return "f\"" + std::string(a.string.text, a.string.length) + "\"";
        case NODE_IDENT: return a.ident.name;
        case NODE_BOOL: return a.boolean.value ? "true" : "false";
        case NODE_NULL: return "null";
        case NODE_BINARY:
        case NODE_UNARY:
            // The two operator kinds share a case but keep their data in different members of
            // `as`, so the type must be tested before either member is read.
            if (n->type == NODE_UNARY) return std::string("(") + op_name(a.unary.op) + " " + dump(a.unary.operand) + ")";
            return std::string("(") + op_name(a.binary.op) + " " + dump(a.binary.left) + " " + dump(a.binary.right) + ")";
        case NODE_PIPELINE:
            // "(>>[] " marks a pipeline with a bracketed group, even a group of one: `x >> [A]`
            // and `x >> A` must not print alike.
            return std::string(a.pipeline.parallel ? "(>>[] " : "(>> ") + dump(a.pipeline.input) + " " +
                   dump_list(a.pipeline.stages) + ")";
        case NODE_INDEX:
            return std::string(a.index.safe ? "(index? " : "(index ") + dump(a.index.target) + " " +
                   dump(a.index.index) + ")";
        case NODE_ATTR: return "(. " + dump(a.attr.object) + " " + a.attr.name + ")";
        case NODE_METHOD_CALL:
            // The space before the arguments is added when there are some, so an empty call prints
            // without a trailing blank. Plain calls and task calls below follow the same rule:
            // `obj->task` gives "(-> obj task)".
            return "(.call " + dump(a.method_call.object) + " " + a.method_call.name +
                   (a.method_call.args.count ? " " + dump_list(a.method_call.args) : "") + ")";
        case NODE_CALL:
            return "(call " + dump(a.call.callee) + (a.call.args.count ? " " + dump_list(a.call.args) : "") + ")";
        case NODE_TASK_CALL:
            return "(-> " + dump(a.task_call.target) + " " + a.task_call.name +
                   (a.task_call.args.count ? " " + dump_list(a.task_call.args) : "") + ")";
        case NODE_OPTIONAL: return "(? " + dump(a.optional.expr) + ")";
        case NODE_TYPEOF: return "(typeof " + dump(a.typeof_expr.expr) + ")";
        case NODE_LIST: return "[" + dump_list(a.list.items) + "]";
        case NODE_DICT: {
            std::string out = "{";
            for (int32_t i = 0; i < a.dict.pairs.count; ++i) {
                const LirnNode* pair = a.dict.pairs.items[i];
                // Keys print as bare text, because the node stores a name, a string and a number
                // key alike: `{a: 1, "b c": 2, 3: x,}` becomes "{a:1 b c:2 3:x}".
                out += (i ? " " : "") + std::string(pair->as.pair.key) + ":" + dump(pair->as.pair.value);
            }
            return out + "}";
        }
        case NODE_FUNC:
        case NODE_LAMBDA:
            // Functions without a name have a null pointer there and print "_". The "=>" separates
            // a body that is one expression from a block body, which prints in braces. Parameter
            // types and defaults do not appear: `func f(a = 1, b)` prints "(a b)".
            return std::string(n->type == NODE_FUNC ? "(func " : "(lambda ") + (a.func.name ? a.func.name : "_") +
                   " (" + dump_list(a.func.params) + ")" + (a.func.is_arrow ? " => " : " ") + dump(a.func.body) + ")";
        case NODE_BLOCK: return "{" + dump_list(a.block.body) + "}";
        case NODE_MAIN: return "(main " + dump_list(a.block.body) + ")";
        case NODE_PARALLEL: return "(parallel " + dump_list(a.block.body) + ")";
        case NODE_ASSIGN: return "(= " + std::string(a.assign.name) + " " + dump(a.assign.value) + ")";
        case NODE_INDEX_ASSIGN:
            return "(=[] " + dump(a.index_assign.target) + " " + dump(a.index_assign.index) + " " +
                   dump(a.index_assign.value) + ")";
        case NODE_ATTR_ASSIGN:
            return "(=. " + dump(a.attr_assign.object) + " " + a.attr_assign.name + " " + dump(a.attr_assign.value) + ")";
        case NODE_EXPR_STMT: return "(expr " + dump(a.expr_stmt.expr) + ")";
        case NODE_IF:
            // Both branches print even when empty. An `else if` shows as a nested if inside the
            // else braces, since it is stored as the single statement of the else body.
            return "(if " + dump(a.if_stmt.cond) + " {" + dump_list(a.if_stmt.then_body) + "} {" +
                   dump_list(a.if_stmt.else_body) + "})";
        case NODE_FOR:
            return "(for " + std::string(a.for_stmt.var) + " " + dump(a.for_stmt.iterable) + " {" +
                   dump_list(a.for_stmt.body) + "})";
        case NODE_WHILE: return "(while " + dump(a.while_stmt.cond) + " {" + dump_list(a.while_stmt.body) + "})";
        case NODE_MATCH: return "(match " + dump(a.match.subject) + " " + dump_list(a.match.arms) + ")";
        case NODE_MATCH_ARM: return "(arm " + dump(a.arm.pattern) + " " + dump(a.arm.body) + ")";
        case NODE_TRY:
            return "(try {" + dump_list(a.try_stmt.body) + "} " + a.try_stmt.catch_var + " {" +
                   dump_list(a.try_stmt.catch_body) + "})";
        case NODE_RAISE: return "(raise " + dump(a.raise.value) + ")";
        // A bare return is a null value and prints "(return)", not "(return nil)".
        case NODE_RETURN: return a.ret.value ? "(return " + dump(a.ret.value) + ")" : "(return)";
        case NODE_RUN: return "(run " + std::string(a.run.name) + ")";
        case NODE_SPAWN: return "(spawn " + std::string(a.spawn.agent) + " " + dump(a.spawn.input) + ")";
        // The code is printed untouched, with the blanks next to its braces, so `sql { SELECT 1 }`
        // leaves a space on both sides of the statement.
        case NODE_INTEROP: return "(interop " + std::to_string(a.interop.language) + " " + a.interop.code + ")";
        // Declarations have no printed form. The number in the text names the node type that a
        // failing comparison ran into.
        default: return "<node " + std::to_string(n->type) + ">";
    }
}

// The statements of a top-level `main` as S-expressions.
std::string main_body(const std::string& body, std::string* first_error = nullptr) {
    // The wrapper stays on one line, so line numbers in the body are those of the given text. The
    // tree is printed to a string before p frees its arena on return. If recovery left no item or
    // more than one, the result is "<no main>", which matches no expected tree.
    Parsed p;
    parse_program_into(p, "main {" + body + "}");
    if (first_error) *first_error = p.first_error();
    if (p.root->as.program.items.count != 1) return "<no main>";
    return dump_list(p.root->as.program.items.items[0]->as.block.body);
}

// A wrong count is recorded as a failure but does not stop the test; the result is null for an
// empty program. Otherwise it points into the arena of p.
const LirnNode* only_item(const Parsed& p) {
    EXPECT_EQ(p.root->as.program.items.count, 1);
    return p.root->as.program.items.count ? p.root->as.program.items.items[0] : nullptr;
}

// Returns the first entry with this key. For a key written twice that is the earlier value,
// because the list keeps both. A missing key gives null, which dump() prints as "nil".
const LirnNode* setting(const LirnKVList& list, const std::string& key) {
    for (int32_t i = 0; i < list.count; ++i)
        if (key == list.items[i].key) return list.items[i].value;
    return nullptr;
}

// ---- Lexer ---------------------------------------------------------------------

struct LexCase {
    // The tokens are in the form made by describe(), one word per token.
    const char* source;
    std::vector<std::string> tokens;
};

TEST(Lexer, TokenKindsAndTexts) {
    // After `model` or `provider` a name on the same line is one MODEL_IDENT, so the dots, colon
    // and dash of qwen2.5:7b-q4_K do not split it. A colon, a quote or a line break next ends that
    // special reading, as in `model: x`. Numbers take one dot if a digit follows: `1.2.3` is 1.2,
    // a dot and 3, while `1.` is 1 and a dot.
    const std::vector<LexCase> cases = {
        {"a && b || !c", {"IDENT:a", "KW(and)", "IDENT:b", "KW(or)", "KW(!)", "IDENT:c", "EOF"}},
        {"x = 1 # note\ny", {"IDENT:x", "=", "NUMBER:1", "IDENT:y", "EOF"}},
        {"\"a\\qb\"", {"STRING:a\\qb", "EOF"}},
        {"'it\\'s'", {"STRING:it's", "EOF"}},
        {"\"line\\nnext\\t\\\"q\\\\\"", {"STRING:line\nnext\t\"q\\", "EOF"}},
        {"'say \\\"hi'", {"STRING:say \\\"hi", "EOF"}},
        {"\"\"\"\nhello\n\"\"\"", {"STRING:hello", "EOF"}},
        {"\"\"\"a \\n \"b\" \"\"\"", {"STRING:a \\n \"b\" ", "EOF"}},
        {"model llama3.2", {"KW(model)", "MODEL_IDENT:llama3.2", "EOF"}},
        {"provider ollama", {"KW(provider)", "MODEL_IDENT:ollama", "EOF"}},
        {"model\tqwen2.5:7b-q4_K", {"KW(model)", "MODEL_IDENT:qwen2.5:7b-q4_K", "EOF"}},
        {"model: x", {"KW(model)", ":", "IDENT:x", "EOF"}},
        {"model \"x\"", {"KW(model)", "STRING:x", "EOF"}},
        {"model\nx", {"KW(model)", "IDENT:x", "EOF"}},
        {"f\"x={1+1}\"", {"FSTRING:x={1+1}", "EOF"}},
        {"f'a{b}'", {"FSTRING:a{b}", "EOF"}},
        {"f\"\"\"\n{x}\n\"\"\"", {"FSTRING:{x}", "EOF"}},
        {"f x _ _a", {"IDENT:f", "IDENT:x", "_", "IDENT:_a", "EOF"}},
        {"1. 1.2.3 42", {"NUMBER:1", ".", "NUMBER:1.2", ".", "NUMBER:3", "NUMBER:42", "EOF"}},
        {"a // b", {"IDENT:a", "/", "/", "IDENT:b", "EOF"}},
        {"-> => == != <= >= >> ** < > = + - * / % ? : . , ( ) [ ] { }",
         {"->", "=>", "==", "!=", "<=", ">=", ">>", "**", "<", ">", "=", "+", "-", "*", "/", "%", "?", ":", ".",
          ",", "(", ")", "[", "]", "{", "}", "EOF"}},
        {"typeof task_graph spawn parallel in",
         {"KW(typeof)", "KW(task_graph)", "KW(spawn)", "KW(parallel)", "KW(in)", "EOF"}},
        {"a /* c { */ b", {"IDENT:a", "IDENT:b", "EOF"}},
        {"a /* open", {"IDENT:a", "EOF", "EOF"}},
        {"Main MAIN", {"IDENT:Main", "IDENT:MAIN", "EOF"}},
        {"", {"EOF"}},
    };
    // `&&` and `||` share the display names of `and` and `or`, so both spellings look the same in
    // these lists. An unclosed comment yields a second EOF; the parser stops at the first.
    for (const auto& c : cases) EXPECT_EQ(lex(c.source), c.tokens) << c.source;
}

TEST(Lexer, RawBlocksOfEachLanguage) {
    // For cpp the braces are counted even inside quotes. In `{ if (x) { "}" } }` the depth goes 1,
    // 2, then 1 at the quoted brace and 0 at the next one, so the raw text ends there and the last
    // brace is an ordinary token. Without a `{` the keyword stands alone. An unclosed block still
    // gets a closing brace token before EOF, so the parser sees a complete block.
    const std::vector<LexCase> cases = {
        {"python [timeout=2] { print(\"}\") }",
         {"KW(python)", "[", "IDENT:timeout", "=", "NUMBER:2", "]", "{", "RAW_CODE: print(\"}\") ", "}", "EOF"}},
        {"python { d = {'a': '}'} # }\n}", {"KW(python)", "{", "RAW_CODE: d = {'a': '}'} # }\n", "}", "EOF"}},
        {"python { s = \"\"\"}\"\"\" }", {"KW(python)", "{", "RAW_CODE: s = \"\"\"}\"\"\" ", "}", "EOF"}},
        {"python { s = '\\'}' }", {"KW(python)", "{", "RAW_CODE: s = '\\'}' ", "}", "EOF"}},
        {"sql { SELECT '}' AS [a}], 'it''s {' AS \"b{\"; -- }\n}",
         {"KW(sql)", "{", "RAW_CODE: SELECT '}' AS [a}], 'it''s {' AS \"b{\"; -- }\n", "}", "EOF"}},
        {"sql { /* } */ SELECT `}` }", {"KW(sql)", "{", "RAW_CODE: /* } */ SELECT `}` ", "}", "EOF"}},
        {"shell { echo `}` '}' # }\n}", {"KW(shell)", "{", "RAW_CODE: echo `}` '}' # }\n", "}", "EOF"}},
        {"sql { open", {"KW(sql)", "{", "RAW_CODE: open", "}", "EOF"}},
        {"cpp { if (x) { \"}\" } }", {"KW(cpp)", "{", "RAW_CODE: if (x) { \"}\" ", "}", "}", "EOF"}},
        {"python # c\n [a=[1]] \n { x }", {"KW(python)", "[", "IDENT:a", "=", "[", "NUMBER:1", "]", "]", "{",
                                            "RAW_CODE: x ", "}", "EOF"}},
        {"python [m=model x] { }", {"KW(python)", "[", "IDENT:m", "=", "KW(model)", "MODEL_IDENT:x", "]", "{",
                                    "RAW_CODE: ", "}", "EOF"}},
        {"sql x", {"KW(sql)", "IDENT:x", "EOF"}},
        {"shell", {"KW(shell)", "EOF"}},
    };
    // A Python parameter list is read as ordinary tokens, comments and nested brackets included,
    // and raw reading starts at the brace after it.
    for (const auto& c : cases) EXPECT_EQ(lex(c.source), c.tokens) << c.source;
}

TEST(Lexer, ErrorsAndTheirPositions) {
    struct Case {
        const char* source;
        const char* message;
        int32_t line;
    };
    // Bad characters are taken byte by byte. The last row holds a two-byte UTF-8 letter, and its
    // message quotes the first byte alone.
    const std::vector<Case> cases = {
        {"main {\n  x = $", "unexpected char '$'", 2},
        {"a ! b", "unexpected '!'", 1},
        {"a & b", "unexpected '&'", 1},
        {"\n| b", "unexpected '|'", 2},
        {"x;", "unexpected char ';'", 1},
        {"\"open\nstill", "unterminated string", 2},
        {"\"\"\"open", "unterminated triple string", 1},
        {"python { x = '}", "unterminated interop block", 1},
        {"sql { a\n\n", "unterminated interop block", 3},
        {"python [a = 1", "unterminated Python parameter list", 1},
        {"x = \xc3\xa9", "unexpected char '\xc3'", 1},
    };
    for (const auto& c : cases) {
        Lexer lexer(c.source, "test");
        auto tokens = lexer.tokenize();
        // Stops the test here if there is no error, since the lines below read element 0.
        ASSERT_FALSE(lexer.errors.empty()) << c.source;
        EXPECT_EQ(lexer.errors[0].message, c.message) << c.source;
        EXPECT_EQ(lexer.errors[0].line, c.line) << c.source;
        // Even after an error the stream ends in Eof, which the parser needs as its stopping
        // point.
        EXPECT_EQ(tokens.back().type, TK::Eof);
    }
    // A single-quoted string that reaches the end of input is accepted as it is and leaves no
    // error, unlike its double-quoted counterpart above.
    Lexer quiet("'never closed", "test");
    EXPECT_EQ(describe(quiet.tokenize()[0]), "STRING:never closed");
    EXPECT_TRUE(quiet.errors.empty());
}

// A token's column is that of the next character, counted from 1. In the first line `ab` fills
// columns 1 and 2 and reports 3; `"cd"` fills 4 to 7 and reports 8. A tab counts as one column, so
// `model` after it ends at 7.
TEST(Lexer, PositionsAreJustAfterEachToken) {
    auto tokens = Lexer("ab \"cd\"\n\tmodel  x.y\n\"\"\"1\n2\"\"\" python {\nz }", "t").tokenize();
    struct Want {
        const char* text;
        int32_t line, col;
    };
    const std::vector<Want> want = {{"ab", 1, 3},   {"cd", 1, 8},   {"model", 2, 7}, {"x.y", 2, 12},
                                    {"1\n2", 4, 5}, {"python", 4, 12}, {"{", 4, 14}, {"\nz ", 4, 14},
                                    {"}", 5, 4},    {"", 5, 4}};
    // Equal sizes must hold before the loop indexes both vectors with the same i.
    ASSERT_EQ(tokens.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(tokens[i].text, want[i].text) << i;
        EXPECT_EQ(tokens[i].line, want[i].line) << i;
        EXPECT_EQ(tokens[i].col, want[i].col) << i;
    }
}

TEST(Lexer, KeywordTableAndDisplayNames) {
    // Adding or removing a keyword changes this count and must be matched here. The three numbers
    // below pin places in the TK enumeration, so a value inserted ahead of them or a new order
    // fails the test.
    EXPECT_EQ(Lexer::kw_map().size(), 90u);
    EXPECT_EQ(Lexer::kw_map().at("import"), TK::Import);
    EXPECT_EQ(static_cast<int>(Lexer::kw_map().at("not")), 80);
    EXPECT_EQ(static_cast<int>(Lexer::kw_map().at("spawn")), 118);
    EXPECT_EQ(static_cast<int>(Lexer::kw_map().at("typeof")), 123);
    // A keyword's display name is built from the token's text, so a token without text prints
    // "KW()". Parser messages that expect a keyword by kind show the same empty form, as in
    // "expected KW() in catch".
    EXPECT_EQ((Token{TK::Catch, "", 0, 0}).type_name(), "KW()");
    EXPECT_EQ((Token{TK::Error, "$", 0, 0}).type_name(), "KW($)");
    EXPECT_EQ((Token{TK::AmpAmp, "", 0, 0}).type_name(), "&&");
    EXPECT_EQ((Token{TK::PipePipe, "", 0, 0}).type_name(), "||");
    EXPECT_EQ((Token{TK::PipeOp, ">>", 0, 0}).type_name(), ">>");
    EXPECT_EQ((Token{TK::Eof, "", 0, 0}).type_name(), "EOF");
}

// ---- Arena and lists ---------------------------------------------------------------

TEST(Arena, ChainsLargerBlocksAndKeepsEarlierMemory) {
    // Traces the block sizes. The first request takes 8 of 64 bytes and leaves 56, too few for 100
    // bytes rounded to 104, so a second block is chained. That block then has 208 - 104 = 104
    // bytes left, too few for 200. The third takes the larger of twice 200 and twice 208, which is
    // 416.
    LirnArena* arena = lirn_arena_new(64);
    auto* first = static_cast<char*>(lirn_arena_alloc(arena, 5));
    std::memcpy(first, "abcd", 5);
    EXPECT_EQ(arena->used, 8u);  // rounded to 8
    auto* big = static_cast<char*>(lirn_arena_alloc(arena, 100));
    std::memset(big, 'x', 100);
    // The chain hangs off the first block, so the caller's arena pointer stays the same however
    // many blocks are added. Without the assertion the next line would read through null.
    ASSERT_NE(arena->next, nullptr);
    EXPECT_EQ(arena->next->size, 208u);  // twice the rounded request beats twice 64
    auto* more = static_cast<char*>(lirn_arena_alloc(arena, 200));
    ASSERT_NE(arena->next->next, nullptr);
    EXPECT_EQ(arena->next->next->size, 416u);  // twice the block that could not hold it
    std::memset(more, 'y', 200);
    // Filling both later blocks must leave the first bytes as they were: growth adds blocks and
    // moves nothing, which is what lets nodes hold plain pointers to each other.
    EXPECT_STREQ(first, "abcd");
    EXPECT_STREQ(lirn_arena_strdup(arena, "copy"), "copy");
    lirn_arena_free(arena);
    // Freeing null is allowed and does nothing.
    lirn_arena_free(nullptr);
}

TEST(Arena, ListsGrowByDoublingInOrder) {
    // A block of 32 bytes is too small for the lists, so they grow while the arena itself is
    // chaining new blocks.
    LirnArena* arena = lirn_arena_new(32);
    LirnNodeList list;
    lirn_nodelist_init(&list);
    LirnKVList kv;
    lirn_kvlist_init(&kv);
    std::vector<int32_t> capacities;
    // Seventeen pushes are the fewest that reach the fourth capacity: growth happens at pushes 1,
    // 5, 9 and 17, giving 4, 8, 16 and 32.
    for (int i = 0; i < 17; ++i) {
        LirnNode* n = lirn_node_new(arena, NODE_NUMBER, LirnLoc{i, i + 1});
        n->as.number.number = i;
        // A push returns the new count, so i + 1 also shows that no item was lost or added twice.
        EXPECT_EQ(lirn_nodelist_push(&list, n, arena), i + 1);
        // The key is copied into the arena because the temporary string from to_string() dies at
        // the end of this statement.
        EXPECT_EQ(lirn_kvlist_push(&kv, lirn_arena_strdup(arena, std::to_string(i).c_str()), n, arena), i + 1);
        if (capacities.empty() || capacities.back() != list.capacity) capacities.push_back(list.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 16, 32}));
    // Checks order and content after the last growth, so items moved from the smaller arrays are
    // covered too. Both lists were given the same node pointers.
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(list.items[i]->as.number.number, i);
        EXPECT_EQ(list.items[i]->line, i);
        EXPECT_EQ(kv.items[i].key, std::to_string(i));
    }
    // A new node comes with null pointers and empty lists. The parser and dump() can therefore
    // test a field for null before anything was stored in it.
    LirnNode* fresh = lirn_node_new(arena, NODE_FUNC, LirnLoc{1, 2});
    EXPECT_EQ(fresh->as.func.name, nullptr);
    EXPECT_EQ(fresh->as.func.params.count, 0);
    lirn_arena_free(arena);
}

// ---- Expressions ---------------------------------------------------------------------

struct TreeCase {
    // The tree is written in the form that dump() prints.
    const char* source;
    const char* tree;
};

// Every tool reads a text through read_source: the first error it reports, and when a
// fragment counts as an expression.
TEST(SourceTree, FirstErrorsAndWholeExpressions) {
    // first_error holds just the beginning of the expected text, which keeps the parser's full
    // wording out of this table. `whole` matters for expression rows alone.
    struct Case {
        const char* source;
        SourceUnit unit;
        std::string first_error;
        bool whole;
    };
    // In the second row both the bad character and the unclosed block are errors; the lexer's
    // comes first. "1 +" has no error at all and is still not a whole expression, while "(1" fails
    // on both counts. A tool that asks for more input can tell the two apart.
    const std::vector<Case> cases = {
        {"main { x = 1 }", SourceUnit::Program, "", true},
        {"main {\n x = $ }\nmain {", SourceUnit::Program, "lex error line 2: unexpected char '$'", true},
        {"main {\n x = \n", SourceUnit::Program, "parse error line 1:", false},  // the block left open
        {"a + b * 2", SourceUnit::Expression, "", true},
        {"1 +", SourceUnit::Expression, "", false},
        {"(1", SourceUnit::Expression, "parse error line 1:", false},
    };
    for (const Case& c : cases) {
        LirnArena* arena = lirn_arena_new(4096);
        SourceTree tree = read_source(c.source, "t", arena, c.unit);
        EXPECT_EQ(tree.first_error_text().substr(0, c.first_error.size()), c.first_error) << c.source;
        // Needed beside the prefix comparison: an empty expectation is a prefix of any text, so
        // the line above could not notice an unwanted error.
        EXPECT_EQ(tree.first_error_text().empty(), c.first_error.empty()) << c.source;
        if (c.unit == SourceUnit::Expression) {
            EXPECT_EQ(tree.whole_expression(), c.whole) << c.source;
        }
        ASSERT_FALSE(tree.tokens.empty());
        EXPECT_EQ(tree.tokens.back().type, TK::Eof) << c.source;
        // Freed after the last use of the tree, whose nodes lie in this arena.
        lirn_arena_free(arena);
    }
}

// Operators bind from loosest to tightest: or, and, not, comparisons, + and -, then * / and %,
// then **, then the unary minus. So `1 + 2 * 3 ** 2` nests to the right, and `-2 ** 2` raises the
// negated 2. Binary operators group to the left, except ** : `2 ** 3 ** 2` is 2 to the power of (3
// ** 2). All comparisons share one level, so a chain of them nests leftwards.
TEST(Parser, ExpressionPrecedenceAndForms) {
    // A `?` after an index makes a tolerant index, and after a call it wraps the whole call. A
    // parenthesis is a lambda's parameter list if `=>` follows it, and a plain group otherwise.
    // Keywords such as `if` may be attribute names, and `input` and `model` may be variables. In
    // "1.5e3" the number ends at 1.5, and the tree shows the first expression alone.
    const std::vector<TreeCase> cases = {
        {"1 + 2 * 3 ** 2", "(+ 1 (* 2 (** 3 2)))"},
        {"-2 ** 2", "(** (neg 2) 2)"},
        {"2 ** 3 ** 2", "(** 2 (** 3 2))"},
        {"a or b and not c == d", "(or a (and b (not (== c d))))"},
        {"a && b || c", "(or (and a b) c)"},
        {"1 - 2 - 3", "(- (- 1 2) 3)"},
        {"a < b < c", "(< (< a b) c)"},
        {"a != b >= c <= d > e", "(> (<= (>= (!= a b) c) d) e)"},
        {"not not x", "(not (not x))"},
        {"- -x % 2 / 1", "(/ (% (neg (neg x)) 2) 1)"},
        {"x >> A >> [B, C]", "(>>[] (>> x A) B C)"},
        {"x >> [A]", "(>>[] x A)"},
        {"a[0][1]?", "(index? (index a 0) 1)"},
        {"a.b.c(1)", "(.call (. a b) c 1)"},
        {"a.input.if", "(. (. a input) if)"},
        {"obj->task(\"x\")", "(-> obj task \"x\")"},
        {"obj->task", "(-> obj task)"},
        {"f(1, g(2),)?", "(? (call f 1 (call g 2)))"},
        {"(x) => x * 2", "(lambda _ (x) => (* x 2))"},
        {"(x)", "x"},
        {"(a: int, b) => a", "(lambda _ (a b) => a)"},
        {"() => 1", "(lambda _ () => 1)"},
        {"((1 + 2)) * 3", "(* (+ 1 2) 3)"},
        {"{a: 1, \"b c\": 2, 3: x,}", "{a:1 b c:2 3:x}"},
        {"[1, 2,]", "[1 2]"},
        {"[]", "[]"},
        {"typeof(x) == \"number\"", "(== (typeof x) \"number\")"},
        {"true and false or null", "(or (and true false) null)"},
        {"f\"v={x}\"", "f\"v={x}\""},
        {"input + model + index", "(+ (+ input model) index)"},
        {"func(a) => a", "(func _ (a) => a)"},
        {"1.5e3", "1.5"},
    };
    // A new Parsed per row keeps errors and nodes of one case out of the next.
    for (const auto& c : cases) {
        Parsed p;
        parse_expression_into(p, c.source);
        EXPECT_EQ(dump(p.root), c.tree) << c.source;
    }
}

// ---- Statements ----------------------------------------------------------------------

TEST(Parser, StatementForms) {
    // Statements need no separator, so each one ends where its expression can go no further. `[1,
    // 2][0]` is two statements, because a list literal takes no index. In `n -> raise "no"` the
    // arrow ends the pattern, whereas `obj->task` in an expression is a task call. `python = 3`
    // and `shell(1)` use the language words as names, since no block follows. `spawn Worker` and
    // `spawn Idle()` both have no input.
    const std::vector<TreeCase> cases = {
        {"x = 1 y = 2", "(= x 1) (= y 2)"},
        {"input = 3", "(= input 3)"},
        {"d[\"k\"] = 1", "(=[] d \"k\" 1)"},
        {"d.k = 1", "(=. d k 1)"},
        {"a.b[0].c = 2", "(=. (index (. a b) 0) c 2)"},
        {"f() = 1", "(expr (call f)) (expr =) (expr 1)"},
        {"[1, 2][0]", "(expr [1 2]) (expr [0])"},
        {"if x { } else if y { a } else { b }", "(if x {} {(if y {(expr a)} {(expr b)})})"},
        {"for i in range(3) { print(i) }", "(for i (call range 3) {(expr (call print i))})"},
        {"while i < 3 { i = i + 1 }", "(while (< i 3) {(= i (+ i 1))})"},
        {"try { raise \"e\" } catch err { return err }", "(try {(raise \"e\")} err {(return err)})"},
        {"return", "(return)"},
        {"return 1 + 2", "(return (+ 1 2))"},
        {"match v { 1 -> \"one\" _ -> \"other\" }", "(match v (arm 1 \"one\") (arm _ \"other\"))"},
        {"match v { [1] -> { x = 1 } \"a\" -> return 2 n -> raise \"no\" }",
         "(match v (arm [1] {(= x 1)}) (arm \"a\" (return 2)) (arm n (raise \"no\")))"},
        {"match v { (n) -> 1 {a: 1} -> 2 }", "(match v (arm n 1) (arm {a:1} 2))"},
        {"func f(a = 1, b) -> int { return a }", "(func f (a b) {(return a)})"},
        {"func g(x: str) => x + 1", "(func g (x) => (+ x 1))"},
        {"h = func(a) { return a }", "(= h (func _ (a) {(return a)}))"},
        {"run Pipeline", "(run Pipeline)"},
        {"spawn Worker spawn Helper(1) spawn Idle()", "(spawn Worker nil) (spawn Helper 1) (spawn Idle nil)"},
        {"parallel { a = A(1) b = B(2) }", "(parallel (= a (call A 1)) (= b (call B 2)))"},
        {"sql { SELECT 1 } shell { ls }", "(interop 1  SELECT 1 ) (interop 2  ls )"},
        {"python = 3 shell(1)", "(= python 3) (expr (call shell 1))"},
        {"print(x) >> y", "(expr (>> (call print x) y))"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(main_body(c.source, &error), c.tree) << c.source;
        // This row is the one that must report an error: a call cannot be assigned to, so the
        // parser ends the statement at `f()`, stumbles over `=` and goes on with 1. The tree shows
        // all three pieces.
        if (std::string(c.source) != "f() = 1") {
            EXPECT_EQ(error, "") << c.source;
        }
    }
}

TEST(Parser, NodesCarryTheirTokenPositions) {
    Parsed p;
    parse_program_into(p, "main {\n  x = 1\n  return x\n}");
    const LirnNode* main = only_item(p);
    // The body lines below index two statements, so the count must hold first.
    ASSERT_EQ(main->as.block.body.count, 2);
    EXPECT_EQ(main->as.block.body.items[0]->line, 2);
    EXPECT_EQ(main->as.block.body.items[1]->line, 3);
}

// ---- Declarations ----------------------------------------------------------------------

TEST(Parser, FlowSettingsAndOutputConfig) {
    Parsed p;
    // `42`, "skip" and `timeout` have no `=` and are passed over without an error. The count of 2
    // below shows that they leave no settings behind.
    parse_program_into(p, "flow F { input = \"x\" debug = false 42 \"skip\" timeout }");
    const LirnNode* flow = only_item(p);
    EXPECT_TRUE(p.errors.empty());
    EXPECT_STREQ(flow->as.flow.name, "F");
    ASSERT_EQ(flow->as.flow.settings.count, 2);
    EXPECT_EQ(dump(setting(flow->as.flow.settings, "input")), "\"x\"");
    EXPECT_EQ(dump(setting(flow->as.flow.settings, "debug")), "false");
    // The flow has no output block, so these are the defaults the cases below start from: format
    // 0, level 1, standard output and no file.
    const LirnOutputConfig& d = flow->as.flow.output;
    EXPECT_EQ(d.format, 0);
    EXPECT_EQ(d.level, 1);
    EXPECT_FALSE(d.to_file);
    EXPECT_TRUE(d.to_stdout);
    EXPECT_EQ(d.file, nullptr);
    EXPECT_FALSE(d.metrics);

    struct Case {
        const char* block;
        int32_t format, level;
        bool to_file, to_stdout, metrics;
    };
    // A target replaces both destinations: `file` turns standard output off, and an unknown word
    // turns off both. An unknown format or level falls back to 0 or 1. Metrics turn on for `true`
    // but not for `yes`. Values may be bare or quoted, as `"minimal"` shows.
    const std::vector<Case> cases = {
        {"target = file", 0, 1, true, false, false},
        {"target = both", 0, 1, true, true, false},
        {"target = elsewhere", 0, 1, false, false, false},
        {"target = stdout format = json level = debug metrics = true", 2, 0, false, true, true},
        {"format = \"minimal\" level = warn", 1, 2, false, true, false},
        {"format = silent level = error metrics = yes", 3, 3, false, true, false},
        {"format = other level = loud", 0, 1, false, true, false},
    };
    for (const auto& c : cases) {
        Parsed q;
        // The file name is added to each row, so it must be stored whatever the target is, even if
        // nothing goes to a file.
        parse_program_into(q, std::string("flow F { output { ") + c.block + " file = \"run.log\" } }");
        const LirnOutputConfig& o = only_item(q)->as.flow.output;
        EXPECT_TRUE(q.errors.empty()) << c.block;
        EXPECT_EQ(o.format, c.format) << c.block;
        EXPECT_EQ(o.level, c.level) << c.block;
        EXPECT_EQ(o.to_file, c.to_file) << c.block;
        EXPECT_EQ(o.to_stdout, c.to_stdout) << c.block;
        EXPECT_EQ(o.metrics, c.metrics) << c.block;
        EXPECT_STREQ(o.file, "run.log");
    }
}

TEST(Parser, AgentDeclaration) {
    Parsed p;
    // One source for all the agent's parts, so the test also shows that a part ends correctly
    // before the next. `provider ollama model llama3.2` on one line relies on the lexer starting a
    // new model name after each keyword. These head entries take no `=`, while ordinary settings
    // such as `temperature` do.
    parse_program_into(p,
                       "agent A {\n"
                       "  provider ollama model llama3.2 role Writer transport grpc endpoint \"h:1\"\n"
                       "  memory { session = enabled semantic = store1 runtime = disabled shared = enabled }\n"
                       "  validation { confidence >= 0.8 on_fail = skip max_retries = 3 format = json }\n"
                       "  learning { rate = 0.1 }\n"
                       "  temperature = 0.2\n"
                       "  task T { input = __input__ io { receive = grpc(\"addr\") emit = next_task } }\n"
                       "  task U { prompt = [\"p\"] }\n"
                       "  task_graph { T -> U [max_retries = 2] U -> done [condition = \"x > 1\"] }\n"
                       "  main { return 1 }\n"
                       "}");
    EXPECT_TRUE(p.errors.empty()) << p.first_error();
    const LirnNode* n = only_item(p);
    ASSERT_EQ(n->type, NODE_AGENT);
    const auto& a = n->as.agent;
    EXPECT_STREQ(a.name, "A");
    EXPECT_STREQ(a.provider, "ollama");
    EXPECT_STREQ(a.model, "llama3.2");
    EXPECT_STREQ(a.role, "Writer");
    EXPECT_STREQ(a.transport, "grpc");
    EXPECT_STREQ(a.endpoint, "h:1");

    // A memory slot is found by its kind, not by its place in the source. `enabled` switches it on
    // with no backend, and another word becomes the backend name. A disabled slot has type 0,
    // exactly like the persistent one that the source does not mention, so readers can test the
    // type alone.
    EXPECT_EQ(a.memory[MEMORY_SESSION].type, 1);
    EXPECT_EQ(a.memory[MEMORY_SESSION].enabled, 1);
    EXPECT_EQ(a.memory[MEMORY_SESSION].backend, nullptr);
    EXPECT_EQ(a.memory[MEMORY_SEMANTIC].type, 2);
    EXPECT_STREQ(a.memory[MEMORY_SEMANTIC].backend, "store1");
    EXPECT_EQ(a.memory[MEMORY_RUNTIME].enabled, 0);
    EXPECT_EQ(a.memory[MEMORY_RUNTIME].type, 0);
    EXPECT_EQ(a.memory[MEMORY_SHARED].type, 4);
    EXPECT_EQ(a.memory[MEMORY_SHARED].enabled, 1);
    EXPECT_EQ(a.memory[MEMORY_PERSISTENT].type, 0);

    EXPECT_DOUBLE_EQ(a.validation.confidence, 0.8);
    EXPECT_EQ(a.validation.on_fail, ON_FAIL_SKIP);
    EXPECT_EQ(a.validation.max_retries, 3);
    EXPECT_STREQ(a.validation.format, "json");
    // The flags tell a value that was written from one that was left at its default. The sum is 4
    // when all four are 1.
    EXPECT_EQ(a.validation.has_confidence + a.validation.has_on_fail + a.validation.has_max_retries +
                  a.validation.has_format,
              4);
    EXPECT_EQ(dump(setting(a.learning, "rate")), "0.1");
    EXPECT_EQ(dump(setting(a.settings, "temperature")), "0.2");

    ASSERT_EQ(a.tasks.count, 2);
    const LirnNode* t = a.tasks.items[0];
    EXPECT_STREQ(t->as.task.name, "T");
    // `__input__` is stored as a plain name, not replaced during parsing.
    EXPECT_EQ(dump(setting(t->as.task.settings, "input")), "__input__");
    ASSERT_NE(t->as.task.io, nullptr);
    // Channels keep the order of the source. A transport with an address takes it in parentheses;
    // `next_task` stands alone.
    const LirnNodeList& channels = t->as.task.io->as.io.channels;
    ASSERT_EQ(channels.count, 2);
    EXPECT_EQ(channels.items[0]->as.channel.direction, IO_RECEIVE);
    EXPECT_EQ(channels.items[0]->as.channel.transport, IO_GRPC);
    EXPECT_STREQ(channels.items[0]->as.channel.address, "addr");
    EXPECT_EQ(channels.items[1]->as.channel.direction, IO_EMIT);
    EXPECT_EQ(channels.items[1]->as.channel.transport, IO_NEXT_TASK);
    EXPECT_EQ(dump(setting(a.tasks.items[1]->as.task.settings, "prompt")), "[\"p\"]");

    ASSERT_NE(a.task_graph, nullptr);
    ASSERT_EQ(a.task_graph->type, NODE_TASK_GRAPH);
    const LirnNodeList& edges = a.task_graph->as.graph.edges;
    ASSERT_EQ(edges.count, 2);
    EXPECT_EQ(edges.items[0]->type, NODE_TASK_EDGE);
    // The flag says that a retry count was given, so a written 0 could be told from none.
    EXPECT_EQ(edges.items[0]->as.edge.has_max_retries, 1);
    EXPECT_EQ(edges.items[0]->as.edge.max_retries, 2);
    // `done` is kept as an ordinary target name; the parser gives it no special node.
    EXPECT_STREQ(edges.items[1]->as.edge.to, "done");
    EXPECT_STREQ(edges.items[1]->as.edge.condition, "x > 1");

    ASSERT_NE(a.main, nullptr);
    // The agent's main is a plain block, hence the bare braces; a top-level main would print as
    // "(main ...)".
    EXPECT_EQ(dump(a.main), "{(return 1)}");
}

TEST(Parser, AgentRepeatedEntriesLaterWinsListsAccumulate) {
    Parsed p;
    // The second `model` is quoted and replaces the bare one, because a single field holds it.
    // Tasks and settings are lists and keep both entries, even two tasks or two keys of the same
    // name.
    parse_program_into(p, "agent A { model a model \"b\" task T { } task T { } k = 1 k = 2 }");
    const auto& a = only_item(p)->as.agent;
    EXPECT_STREQ(a.model, "b");
    EXPECT_EQ(a.tasks.count, 2);
    EXPECT_EQ(a.settings.count, 2);
}

TEST(Parser, GraphsImportsAndNamedBlocks) {
    Parsed p;
    // The dotted import is joined into the one name "a.b.c", and the quoted one is kept as
    // written. Edges may carry several attributes separated by a comma. The stray `5 loose` in the
    // role has no `=` and is skipped.
    parse_program_into(p,
                       "import a.b.c import \"lib/x.lirn\"\n"
                       "graph { A -> B [on_success, max_retries = 2] B -> done [condition = \"score > 0.5\"] "
                       "C -> A [on_fail] }\n"
                       "role Writer { tone = \"dry\" 5 loose }\n"
                       "embedding E { provider = \"ollama\" dim = 3 }\n"
                       "storage S { path = \"x\" }\n"
                       "func helper() { return 1 }");
    EXPECT_TRUE(p.errors.empty()) << p.first_error();
    const LirnNodeList& items = p.root->as.program.items;
    // Two imports, the graph, the role, the embedding, the storage and the function, in source
    // order. The indices below depend on it.
    ASSERT_EQ(items.count, 7);
    EXPECT_STREQ(items.items[0]->as.import_decl.name, "a.b.c");
    EXPECT_STREQ(items.items[1]->as.import_decl.name, "lib/x.lirn");

    const LirnNodeList& edges = items.items[2]->as.graph.edges;
    ASSERT_EQ(edges.count, 3);
    // The same edge layout serves this graph and an agent's task graph; the node type tells them
    // apart.
    EXPECT_EQ(edges.items[0]->type, NODE_GRAPH_EDGE);
    EXPECT_STREQ(edges.items[0]->as.edge.from, "A");
    EXPECT_STREQ(edges.items[0]->as.edge.to, "B");
    EXPECT_EQ(edges.items[0]->as.edge.on_success, 1);
    EXPECT_EQ(edges.items[0]->as.edge.max_retries, 2);
    EXPECT_STREQ(edges.items[1]->as.edge.to, "done");
    EXPECT_STREQ(edges.items[1]->as.edge.condition, "score > 0.5");
    EXPECT_EQ(edges.items[2]->as.edge.on_fail, 1);
    // Flags that an edge does not mention stay 0.
    EXPECT_EQ(edges.items[2]->as.edge.on_success, 0);

    EXPECT_EQ(items.items[3]->type, NODE_ROLE);
    // One setting remains of the role's three pieces, since the stray ones add nothing.
    EXPECT_EQ(items.items[3]->as.decl.settings.count, 1);
    EXPECT_EQ(items.items[4]->type, NODE_EMBEDDING);
    EXPECT_EQ(dump(setting(items.items[4]->as.decl.settings, "dim")), "3");
    EXPECT_EQ(items.items[5]->type, NODE_STORAGE);
    EXPECT_STREQ(items.items[5]->as.decl.name, "S");
    EXPECT_EQ(items.items[6]->type, NODE_FUNC);
}

TEST(Parser, InteropBlocks) {
    Parsed p;
    parse_program_into(p, "main {\n python [a = 1, b = x + 1] {\nprint(a)\n}\n sql { SELECT 1 } cpp { int x; } }");
    EXPECT_TRUE(p.errors.empty()) << p.first_error();
    const LirnNodeList& body = only_item(p)->as.block.body;
    ASSERT_EQ(body.count, 3);
    // References and string pointers here lead into the arena of p, which lives to the end of the
    // test.
    const auto& py = body.items[0]->as.interop;
    EXPECT_EQ(py.language, INTEROP_PYTHON);
    EXPECT_STREQ(py.code, "\nprint(a)\n");
    EXPECT_EQ(py.code_line, 2);
    ASSERT_EQ(py.inputs.count, 2);
    EXPECT_STREQ(py.inputs.items[1].key, "b");
    // An input's value is a parsed expression, not text, so it can use names from around the
    // block.
    EXPECT_EQ(dump(py.inputs.items[1].value), "(+ x 1)");
    EXPECT_EQ(body.items[1]->as.interop.language, INTEROP_SQL);
    EXPECT_EQ(body.items[2]->as.interop.language, INTEROP_CPP);
    EXPECT_STREQ(body.items[2]->as.interop.code, " int x; ");

    // A token stream without a raw block (as a host may build) has its code rebuilt from the tokens.
    Parsed q;
    // The braces must balance by hand. The first `}` closes the one after "a b", the second ends
    // the shell block and the third ends the function. No positions are given for these tokens.
    std::vector<Token> tokens = {{TK::Func, "func"}, {TK::Ident, "f"},     {TK::LParen, "("},
                                 {TK::RParen, ")"},  {TK::LBrace, "{"},    {TK::Shell, "shell"},
                                 {TK::LBrace, "{"},  {TK::Ident, "echo"},  {TK::String, "a b"},
                                 {TK::LBrace, "{"},  {TK::RBrace, "}"},    {TK::RBrace, "}"},
                                 {TK::RBrace, "}"},  {TK::Eof, ""}};
    Parser parser(tokens, q.arena);
    LirnNode* program = parser.parse_program();
    EXPECT_FALSE(parser.has_errors()) << parser.errors[0].message;
    const LirnNode* interop = program->as.program.items.items[0]->as.func.body->as.block.body.items[0];
    // The rebuilt text puts a space between words, quotes the string again and breaks the line
    // after each brace. The closing brace of the block itself is not part of it.
    EXPECT_STREQ(interop->as.interop.code, "echo \"a b\" {\n}\n");
    // Without positions in the tokens there is no source line to report, so it is 0.
    EXPECT_EQ(interop->as.interop.code_line, 0);
}

// ---- Diagnostics -----------------------------------------------------------------------

struct ErrorCase {
    // The line belongs to the error object and may differ from the line named in the message: an
    // unclosed block is reported at its `{`, while the text tells where the parser gave up.
    const char* source;
    const char* first_error;
    int32_t line;
};

TEST(Parser, DiagnosticTexts) {
    const std::vector<ErrorCase> cases = {
        {"main { x = (1 + 2 }", "expected ) in grouped expr, got '}' (}) at line 1", 1},
        {"main { try { } catch (e) { } }", "expected IDENT in catch var, got '(' (() at line 1", 1},
        {"main { try { } x }", "expected KW() in catch, got 'x' (IDENT) at line 1", 1},
        {"main { for 1 in x { } }", "expected IDENT in for var, got '1' (NUMBER) at line 1", 1},
        {"main { for i of x { } }", "expected KW() in for in, got 'of' (IDENT) at line 1", 1},
        {"main {\n if x {\n", "expected } in if body close, got '' (EOF) at line 3; this '{' is never closed", 2},
        {"main { if x { } else { ", "expected } in else body close, got '' (EOF) at line 1; this '{' is never closed", 1},
        {"main { if x y }", "expected { in if body, got 'y' (IDENT) at line 1", 1},
        {"main { while x }", "expected { in while body, got '}' (}) at line 1", 1},
        {"main { match v { 1 -> \"one\", _ -> 2 } }", "expected -> in match arm ->, got '_' (_) at line 1", 1},
        {"main { match v { 1 -> { x ", "expected } in match arm block close, got '' (EOF) at line 1; this '{' is never closed", 1},
        {"main { match v 1 }", "expected { in match body, got '1' (NUMBER) at line 1", 1},
        {"main { f(1, 2 }", "expected ) in func call, got '}' (}) at line 1", 1},
        {"main { a.m(1 }", "expected ) in method call, got '}' (}) at line 1", 1},
        {"main { a->t(1 }", "expected ) in task call args, got '}' (}) at line 1", 1},
        {"main { a[1 }", "expected ] in index access, got '}' (}) at line 1", 1},
        {"main { x = [1 2] }", "expected ] in list close, got '2' (NUMBER) at line 1", 1},
        {"main { x = {a 1} }", "expected : in dict pair, got '1' (NUMBER) at line 1", 1},
        {"main { x = {a: 1 b: 2} }", "expected } in dict close, got 'b' (IDENT) at line 1", 1},
        {"main { x >> [A B] }", "expected ] in pipeline parallel group, got 'B' (IDENT) at line 1", 1},
        {"main { typeof x }", "expected ( in typeof(, got 'x' (IDENT) at line 1", 1},
        {"main { typeof(x }", "expected ) in typeof), got '}' (}) at line 1", 1},
        {"main { f = ((a) b) => 1 }", "expected => in =>, got 'b' (IDENT) at line 1", 1},
        {"func f { }", "expected ( in func params, got '{' ({) at line 1", 1},
        {"func f(a { }", "expected ) in func params close, got '' (EOF) at line 1", 1},
        {"func f() return", "expected { in func body, got 'return' (KW(return)) at line 1", 1},
        {"main x", "expected { in main body, got 'x' (IDENT) at line 1", 1},
        {"agent A { main { } ", "expected } in agent body close, got '' (EOF) at line 1; this '{' is never closed", 1},
        {"agent A { main x }", "expected { in main body, got 'x' (IDENT) at line 1", 1},
        {"main { parallel x }", "expected { in parallel body, got 'x' (IDENT) at line 1", 1},
        {"main { spawn 1 }", "expected IDENT in spawn agent, got '1' (NUMBER) at line 1", 1},
        {"main { spawn A(1 }", "expected ) in spawn args, got '}' (}) at line 1", 1},
        {"x = 1", "[strict] unexpected 'x' at top level (line 1)", 1},
        {"\n\ntask_graph { }", "[strict] unexpected 'task_graph' at top level (line 3)", 3},
        {"main { __result__ = 1 }", "InteropError: __result__ is reserved and read-only", 1},
        {"func __result__() {}", "InteropError: __result__ is reserved and read-only", 1},
        {"main { f = (__result__) => 1 }", "InteropError: __result__ is reserved and read-only", 1},
        {"main { for __result__ in x {} }", "InteropError: __result__ is reserved and read-only", 1},
        {"func f(__result__) {}", "InteropError: __result__ is reserved and read-only", 1},
        {"main { __result__[\"a\"] = 1 }",
         "InteropError: __result__ is reserved and read-only; copy it before modifying", 1},
        {"main { __result__.a.b = 1 }",
         "InteropError: __result__ is reserved and read-only; copy it before modifying", 1},
    };
    // Later errors are not compared, because one mistake may make the parser complain again while
    // it unwinds.
    for (const auto& c : cases) {
        Parsed p;
        parse_program_into(p, c.source);
        ASSERT_FALSE(p.errors.empty()) << c.source;
        EXPECT_EQ(p.errors[0].message, c.first_error) << c.source;
        EXPECT_EQ(p.errors[0].line, c.line) << c.source;
    }
}

TEST(Parser, TopLevelStatementsAreOneErrorPerToken) {
    Parsed p;
    parse_program_into(p, "x = 1 main { }");
    // The parser skips a single token after each complaint, so `x`, `=` and `1` give one error
    // apiece. The declaration after them is still parsed, as the item count shows.
    ASSERT_EQ(p.errors.size(), 3u);
    EXPECT_EQ(p.errors[0].message, "[strict] unexpected 'x' at top level (line 1)");
    EXPECT_EQ(p.errors[1].message, "[strict] unexpected '=' at top level (line 1)");
    EXPECT_EQ(p.errors[2].message, "[strict] unexpected '1' at top level (line 1)");
    EXPECT_EQ(p.root->as.program.items.count, 1);
}

// One mistake, one error, reported where it is: (source, the only error, its line).
TEST(Parser, RecoveryReportsOneErrorWhereTheMistakeIs) {
    const std::vector<ErrorCase> cases = {
        // A missing `}` is reported at the block it leaves open, not at the next declaration.
        {"func g() {\n  if x {\n    y = 1\n}\nmain { f() }\n",
         "expected } in func body close, got 'main' (KW(main)) at line 5; this '{' is never closed", 1},
        // An agent's main may follow, so an open agent body runs to the end of input.
        {"agent A {\n  main {\n    if x {\n      y = 1\n  }\n}\nmain { f() }\n",
         "expected } in agent body close, got '' (EOF) at line 8; this '{' is never closed", 1},
        {"main {\n  for i in [1] {\n    print(i)\n}\nagent B { main { return 1 } }\n",
         "expected } in main body close, got 'agent' (KW(agent)) at line 5; this '{' is never closed", 1},
        {"func f() {\n  if x {\n    return 1\n}\nflow F { input = 1 }\n",
         "expected } in func body close, got 'flow' (KW(flow)) at line 5; this '{' is never closed", 1},
        {"agent A {\n  task T { prompt = \"x\"\n}\ngraph { A -> done }\n",
         "expected } in agent body close, got 'graph' (KW(graph)) at line 4; this '{' is never closed", 1},
        {"main {\n  if x {\n    y = 1\n  }\n", "expected } in main body close, got '' (EOF) at line 5; this '{' is never closed",
         1},
        // `match` where a value is wanted is one error, not one per token of its arms.
        {"main {\n  r = match x {\n    1 -> \"one\"\n    _ -> \"other\"\n  }\n  return r\n}\n",
         "'match' is a statement, not an expression: assign inside its arms, as in match x { 1 -> { r = \"one\" } }", 2},
    };
    for (const auto& c : cases) {
        Parsed p;
        parse_program_into(p, c.source);
        // Exactly one error is wanted, so this is stricter than the other tables; the first two
        // messages are printed to show what followed.
        ASSERT_EQ(p.errors.size(), 1u) << c.source << "\n" << p.first_error() << "\n"
                                       << (p.errors.size() > 1 ? p.errors[1].message : "");
        EXPECT_EQ(p.errors[0].message, c.first_error) << c.source;
        EXPECT_EQ(p.errors[0].line, c.line) << c.source;
    }
}

TEST(Parser, DeclarationDiagnostics) {
    const std::vector<ErrorCase> cases = {
        {"flow F { database }", "FlowDatabaseError: database requires '=' followed by an alias registry", 1},
        {"flow F {\n database = {\"a\": {}}\n database = {} }", "FlowDatabaseError: duplicate database declaration",
         3},
        {"flow F { database = {\"a\": {},\n \"a\": {}} }", "FlowDatabaseError: duplicate database alias 'a'", 2},
        {"flow F { database = {\"a\": {\"x\": 1, \"x\": 2}} }",
         "FlowDatabaseError: duplicate configuration key 'x' in alias 'a'", 1},
        {"flow { }", "expected IDENT in flow name, got '{' ({) at line 1", 1},
        {"flow F x", "expected { in flow body, got 'x' (IDENT) at line 1", 1},
        {"flow F { output { format json } }", "expected = in output kv, got 'json' (IDENT) at line 1", 1},
        {"flow F { python { x } }",
         "PythonInteropError: python blocks are not allowed directly in flow, agent or task", 1},
        {"agent A { python { x } }",
         "PythonInteropError: python blocks are not allowed directly in flow, agent or task", 1},
        {"agent A { task T { python { x } } }",
         "PythonInteropError: python blocks are not allowed directly in task", 1},
        {"agent A { main { python { x } } }",
         "PythonInteropError: python blocks are allowed only in global main and functions", 1},
        {"main { python [1 = 2] { } }", "PythonInteropError: expected Python input name", 1},
        {"main { python [a = 1, a = 2] { } }", "PythonInteropError: duplicate input 'a'", 1},
        {"main { python [a 1] { } }", "expected = in Python input assignment, got '1' (NUMBER) at line 1", 1},
        {"agent { }", "expected IDENT in agent name, got '{' ({) at line 1", 1},
        {"agent A x", "expected { in agent body, got 'x' (IDENT) at line 1", 1},
        {"agent A { temperature 1 }", "expected = in agent kv, got '1' (NUMBER) at line 1", 1},
        {"agent A { role 1 }", "expected IDENT in role, got '1' (NUMBER) at line 1", 1},
        {"agent A { memory { cache = enabled } }", "expected memory type, got 'cache'", 1},
        {"agent A { memory { semantic = hnsw } }", "expected memory type, got 'hnsw'", 1},
        {"agent A { memory { session enabled } }", "expected = in memory entry, got 'enabled' (KW(enabled)) at line 1",
         1},
        {"agent A { validation { confidence >= x } }",
         "expected NUMBER in confidence value, got 'x' (IDENT) at line 1", 1},
        {"agent A { validation { max_retries = x } }",
         "expected NUMBER in max_retries value, got 'x' (IDENT) at line 1", 1},
        {"agent A { validation { on_fail retry } }", "expected = in on_fail, got 'retry' (KW(retry)) at line 1", 1},
        {"agent A { learning { rate 1 } }", "expected = in learning kv, got '1' (NUMBER) at line 1", 1},
        {"agent A { task { } }", "expected IDENT in task name, got '{' ({) at line 1", 1},
        {"agent A { task T { prompt [\"x\"] } }", "expected = in task kv, got '[' ([) at line 1", 1},
        {"agent A { task T { io { listen = grpc(\"x\") } } }", "expected 'receive' or 'emit' in io block", 1},
        {"agent A { task T { io { emit = carrier } } }", "unknown io transport: 'carrier'", 1},
        {"agent A { task T { io { emit = grpc \"x\" } } }", "expected ( in grpc address, got 'x' (STRING) at line 1",
         1},
        {"agent A { task T { io { emit = socket(1) } } }",
         "expected STRING in socket address string, got '1' (NUMBER) at line 1", 1},
        {"agent A { task T { io { emit = grpc(\"x\" } } }",
         "expected ) in grpc address close, got '}' (}) at line 1", 1},
        {"graph { 1 -> B }", "expected IDENT in edge from, got '1' (NUMBER) at line 1", 1},
        {"graph { A B }", "expected -> in edge arrow, got 'B' (IDENT) at line 1", 1},
        {"graph { A -> 1 }", "expected IDENT in edge to, got '1' (NUMBER) at line 1", 1},
        {"graph { A -> B [max_retries = x] }", "expected NUMBER in retry count, got 'x' (IDENT) at line 1", 1},
        {"graph { A -> B [condition = x] }", "expected STRING in condition expr, got 'x' (IDENT) at line 1", 1},
        {"graph { A -> B [on_success }", "expected ] in edge attrs close, got '' (EOF) at line 1", 1},
        {"graph A { }", "expected { in graph body, got 'A' (IDENT) at line 1", 1},
        {"agent A { task_graph { A -> } }", "expected IDENT in task edge to, got '}' (}) at line 1", 1},
        {"agent A { task_graph { A -> B [condition = 1] } }",
         "expected STRING in condition value, got '1' (NUMBER) at line 1", 1},
        {"role { }", "expected IDENT in role name, got '{' ({) at line 1", 1},
        {"embedding E x", "expected { in embedding body, got 'x' (IDENT) at line 1", 1},
        {"storage S { a = 1 ", "expected } in block close, got '' (EOF) at line 1; this '{' is never closed", 1},
        {"main { sql { x }", "expected } in main body close, got '' (EOF) at line 1; this '{' is never closed", 1},
    };
    for (const auto& c : cases) {
        Parsed p;
        parse_program_into(p, c.source);
        ASSERT_FALSE(p.errors.empty()) << c.source;
        EXPECT_EQ(p.errors[0].message, c.first_error) << c.source;
        // Lines are checked as well as texts, because several messages here do not name a line
        // themselves.
        EXPECT_EQ(p.errors[0].line, c.line) << c.source;
    }
}

TEST(Parser, PythonAllowedInMainAndFunctions) {
    // Functions without a name and parallel blocks keep the permission of the main they stand in.
    for (const char* source : {"main { python { x = 1 } }", "func f() { python [a = 1] { y } }",
                               "main { f = func() { python { } } }", "main { parallel { python { } } }"}) {
        Parsed p;
        parse_program_into(p, source);
        EXPECT_TRUE(p.errors.empty()) << source << ": " << p.first_error();
    }
    // The flag is restored after a function: an agent main after a func still rejects python.
    Parsed p;
    // The function comes first on purpose: it allows python for its own body, and that permission
    // must not last until the agent's main is parsed.
    parse_program_into(p, "func f() { } agent A { main { python { } } }");
    EXPECT_EQ(p.first_error(), "PythonInteropError: python blocks are allowed only in global main and functions");
}

// ---- Robustness -----------------------------------------------------------------------

TEST(Parser, DeepNestingIsAnErrorNotACrash) {
    // Brackets and prefix operators nest as they are read. The chains of `+` and `.b` look flat
    // but nest to the left, so 50000 of them make a tree 50000 levels deep, and code that recurses
    // over the tree, as dump() does, would use that much stack. They must meet the same limit. The
    // `**` chain nests to the right, one level per operator.
    const std::vector<std::string> sources = {
        "main { x = " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }",
        "main { x = " + std::string(100000, '[') + " }",
        "main { x = " + std::string(50000, '-') + "1 }",
        "main { x = " + [] {
            std::string s;
            for (int i = 0; i < 50000; ++i) s += "not ";
            return s;
        }() + "1 }",
        [] {
            std::string s = "main { ";
            for (int i = 0; i < 20000; ++i) s += "if x { ";
            return s;
        }(),
        [] {
            std::string s = "main { x = 1";
            for (int i = 0; i < 50000; ++i) s += " + 1";
            return s + " }";
        }(),
        [] {
            std::string s = "main { x = a";
            for (int i = 0; i < 50000; ++i) s += ".b";
            return s + " }";
        }(),
        "main { x = 2" + [] {
            std::string s;
            for (int i = 0; i < 50000; ++i) s += " ** 2";
            return s;
        }() + " }",
    };
    for (const auto& source : sources) {
        Parsed p;
        parse_program_into(p, source);
        ASSERT_FALSE(p.errors.empty());
        // The depth error must be the first one, ahead of what unwinding from that depth may add.
        EXPECT_EQ(p.errors[0].message, "nesting too deep (more than 256 levels)");
    }
    Parsed ok;
    // Shows that the limit leaves room for real nesting: 200 parentheses are accepted without an
    // error.
    parse_program_into(ok, "main { x = " + std::string(200, '(') + "1" + std::string(200, ')') + " }");
    EXPECT_TRUE(ok.errors.empty()) << ok.first_error();

    Parsed expr;
    // A separate expression has the same limit as one inside a program.
    parse_expression_into(expr, std::string(5000, '[') + "1");
    ASSERT_FALSE(expr.errors.empty());
    EXPECT_EQ(expr.errors[0].message, "nesting too deep (more than 256 levels)");
}

// Inputs that a naive parser handles in quadratic time or not at all; the test
// passes by finishing (the ctest timeout is the bound).
TEST(Parser, PathologicalInputsTerminate) {
    // Two dangers are covered: recovery that does not move past a token, which would loop for
    // ever, and a rescan of the remaining input after each error. The 30000 unclosed `python [`
    // make 60000 tokens; reading on to the end from each opening would take about 900 million
    // steps.
    std::vector<std::string> sources;
    std::string s;
    for (int i = 0; i < 40000; ++i) s += "( ] ";
    sources.push_back("main { " + s);
    sources.push_back(std::string(100000, '}'));
    sources.push_back("main { " + std::string(100000, ')'));
    sources.push_back("graph { " + std::string(100000, ','));
    sources.push_back("agent A { memory { " + std::string(100000, '1'));
    sources.push_back("agent A { task_graph { " + std::string(50000, '{'));
    sources.push_back("flow F { " + std::string(50000, '='));
    // The same string is reused, so it must be emptied before each new pattern.
    s.clear();
    for (int i = 0; i < 30000; ++i) s += "match x { ";
    sources.push_back("main { " + s);
    s.clear();
    for (int i = 0; i < 30000; ++i) s += "python [ ";
    sources.push_back("main { " + s);
    sources.push_back("main { python [a = 1] x " + std::string(100000, '{'));
    for (const auto& source : sources) {
        Parsed p;
        parse_program_into(p, source);
        // Either kind of error will do, since some inputs already fail in the lexer. The message
        // quotes the first 40 characters, because the whole source may be hundreds of kilobytes.
        EXPECT_FALSE(p.errors.empty() && p.lex_errors.empty()) << source.substr(0, 40);
    }
}

TEST(Parser, ErrorsAreCappedAndLongTextsCut) {
    Parsed p;
    parse_program_into(p, std::string(5000, '1'));  // one token, one error
    ASSERT_EQ(p.errors.size(), 1u);
    Parsed many;
    std::string junk;
    for (int i = 0; i < 3000; ++i) junk += "x ";
    parse_program_into(many, junk);
    // 3000 stray words would give 3000 errors; the list stops at the cap.
    EXPECT_EQ(many.errors.size(), Parser::kMaxErrors);
    Lexer lexer(std::string(3000, '$'), "t");
    // The cap limits the messages, not the tokens: 3000 error tokens and the Eof make 3001, so the
    // parser still sees all of the input.
    EXPECT_EQ(lexer.tokenize().size(), 3001u);
    EXPECT_EQ(lexer.errors.size(), Lexer::kMaxErrors);

    // Every unwinding level complains about the same long string; each message quotes only its start.
    Parsed nested;
    // 100 parentheses stay below the limit of 256 levels, so the error is the missing `)`. If all
    // 100 levels quoted the whole string of 100000 characters, the messages would take about 10
    // MB. Each is cut to 200 characters and "...".
    parse_program_into(nested, "main { x = " + std::string(100, '(') + "a \"" + std::string(100000, 'z') + "\" }");
    ASSERT_FALSE(nested.errors.empty());
    EXPECT_EQ(nested.errors[0].message,
              "expected ) in grouped expr, got '" + std::string(200, 'z') + "...' (STRING) at line 1");
}

TEST(Cli, CheckReportsTheFirstDiagnosticWithItsLine) {
    std::string cli = std::string(LIRN_BINARY_DIR) + "/lirn";
    // The executable may not have been built along with the tests; then the test is skipped, not
    // failed.
    if (!std::ifstream(cli)) GTEST_SKIP() << "lirn executable not built";
    std::string dir = ::testing::TempDir();
    std::string bad = dir + "frontend_bad.lirn";
    std::string good = dir + "frontend_good.lirn";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // program reads it. The same holds for the next line.
    std::ofstream(bad) << "main {\n  x = $";
    std::ofstream(good) << "main { return 1 }\n";
    std::string out = dir + "frontend_out.txt";

    auto run = [&](const std::string& args) {
        // Runs through the shell. Standard error is sent after standard output into one file, and
        // `>` empties that file first, so output() shows the latest run alone.
        int status = std::system((cli + " " + args + " > " + out + " 2>&1").c_str());
        // system() returns a wait status, not the exit code, so it must be unpacked. A process
        // ended by a signal gives -1, which matches none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    auto output = [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(run("check " + bad), 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and more lines may follow. Column 7 is the `$` itself: two spaces, `x`, a space, `=` and a
    // space come before it.
    EXPECT_EQ(output().rfind(bad + ":2:7: error: unexpected char '$'\n", 0), 0u) << output();
    EXPECT_EQ(run("check " + good), 0);
    EXPECT_EQ(output(), "");
    // The exit code separates the outcomes: 0 for a file without errors, 1 for a diagnostic, 2 for
    // a file that cannot be read.
    EXPECT_EQ(run("check " + dir + "does_not_exist.lirn"), 2);
    EXPECT_EQ(run("--version"), 0);
    EXPECT_EQ(output(), "lirn 0.1.0\n");
    EXPECT_EQ(run("--help"), 0);
    EXPECT_NE(output().find("check [OPTIONS] FILE"), std::string::npos);
}

}  // namespace
}  // namespace lirn
