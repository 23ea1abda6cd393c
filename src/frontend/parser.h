// Recursive-descent parser: builds the syntax tree of a token vector in an arena,
// recording errors instead of stopping or throwing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/ast.h"
#include "frontend/lexer.h"

namespace lirn {

struct ParseError {
    std::string message;
    int32_t line = 0;  // position of the token that was current when the error was recorded
    int32_t col = 0;
};

class Parser {
public:
    // Nesting deeper than this (brackets, blocks, operator chains) is reported as an
    // error rather than risking the parser's or the evaluator's stack.
    static constexpr int kMaxDepth = 256;
    // Errors past this many are dropped: only the first ones are ever shown.
    static constexpr size_t kMaxErrors = 1000;
    // Token texts quoted in messages are cut to this many bytes, so that a long string
    // met by many failing expectations cannot multiply the input's size in messages.
    static constexpr size_t kMaxQuotedText = 200;

    Parser(std::vector<Token> tokens, LirnArena* arena);

    LirnNode* parse_program();
    // One expression (the pipeline level); f-strings and edge conditions use this.
    LirnNode* parse_expression();
    LirnNode* parse_expr();

    bool has_errors() const { return !errors.empty(); }
    // Whether an operand was taken from the end-of-input token, i.e. the text ended mid-expression.
    bool read_past_end() const { return read_past_end_; }
    // The tokens read, handed back once parsing is done.
    std::vector<Token> release_tokens() { return std::move(tokens_); }

    std::vector<ParseError> errors;

private:
    // Unwinds a construct nested past kMaxDepth to the nearest recovery point
    // (a top-level item or parse_expression); it never leaves the parser.
    struct NestingTooDeep {};

    // Each deepen() counts one more level of nesting until the scope ends: one per
    // recursive construct, and one per link of an operator or postfix chain, since a
    // chain nests the tree (and the evaluator's recursion) just the same.
    class DepthScope {
    public:
        explicit DepthScope(Parser& parser) : parser_(parser) {}
        ~DepthScope() { parser_.depth_ -= levels_; }
        DepthScope(const DepthScope&) = delete;
        DepthScope& operator=(const DepthScope&) = delete;
        void deepen() {
            ++levels_;
            parser_.enter_nested();
        }

    private:
        Parser& parser_;
        int levels_ = 0;
    };

    // Primitives.
    static bool is_literal_token(TK type);
    const Token& cur() const { return peek(0); }
    const Token& peek(int n = 0) const;
    const Token& advance();
    bool check(TK kind) const { return cur().type == kind; }
    bool match(TK kind);
    bool at_end() const;
    // A block ends at its `}`, at the end of input, or where a top-level declaration
    // starts: a block still open there was never closed.
    bool at_block_end() const { return check(TK::RBrace) || at_end() || at_declaration(); }
    bool at_declaration() const;
    LirnLoc open_block(const std::string& context);
    void close_block(LirnLoc open, const std::string& context);
    const Token& expect(TK kind, const std::string& context);
    void error(const std::string& message);
    void error_at(const std::string& message, int32_t line, int32_t col);
    static std::string quoted_text(const std::string& text);
    void synchronize();
    void check_reserved_name(const std::string& name);
    LirnNode* node(LirnNodeType type);
    LirnLoc loc() const;
    const char* intern(const std::string& text);
    void enter_nested();

    // Expressions.
    LirnNode* parse_pipeline();
    LirnNode* parse_or();
    LirnNode* parse_and();
    LirnNode* parse_not();
    LirnNode* parse_compare();
    LirnNode* parse_add();
    LirnNode* parse_mul();
    LirnNode* parse_power();
    LirnNode* parse_unary();
    LirnNode* parse_postfix();
    LirnNode* parse_primary();
    LirnNode* parse_group_or_lambda();
    LirnNode* parse_lambda();
    LirnNode* parse_list_literal();
    LirnNode* parse_dict_literal();
    void parse_args(LirnNodeList& args);

    // Statements.
    LirnNode* parse_statement();
    LirnNode* parse_assignment_or_expr();
    void parse_body(LirnNodeList& body, const char* open_context, const char* close_context);
    void parse_statements_until_close(LirnNodeList& body);
    LirnNode* parse_if();
    LirnNode* parse_for();
    LirnNode* parse_while();
    LirnNode* parse_match();
    LirnNode* parse_match_arm();
    LirnNode* parse_try();
    LirnNode* parse_return();
    LirnNode* parse_raise();
    LirnNode* parse_func_def();
    LirnNode* parse_agent_main();
    LirnNode* parse_global_main();

    // Declarations.
    LirnNode* parse_top_level();
    LirnNode* parse_import();
    LirnNode* parse_flow();
    void parse_flow_entry(LirnNode* flow, bool& has_database);
    void check_database_value(LirnNode* value);
    LirnNode* parse_agent();
    void parse_agent_body(LirnNode* agent);
    LirnNode* parse_task();
    LirnNode* parse_task_graph();
    LirnNode* parse_graph();
    LirnNode* parse_graph_edge(bool in_task_graph);
    void parse_edge_attrs(LirnNode* edge, bool in_task_graph);
    void parse_output_config(LirnOutputConfig& config);
    void parse_memory_block(LirnNode* agent);
    void parse_validation_block(LirnNode* agent);
    void parse_learning_block(LirnNode* agent);
    LirnNode* parse_io_block();
    LirnNode* parse_io_channel();
    LirnNode* parse_role();
    LirnNode* parse_embedding();
    LirnNode* parse_storage_def();
    bool at_mcp_declaration() const;
    LirnNode* parse_mcp();
    LirnNode* parse_named_kv_decl(LirnNodeType type, const char* name_context, const char* body_context);
    void parse_kv_block(LirnKVList& list, LirnLoc open);
    LirnNode* parse_interop_block();
    void parse_python_inputs(LirnNode* interop);
    std::string rebuild_code_from_tokens();
    void drop_nested_python(const char* message);
    LirnNode* parse_parallel_block();
    LirnNode* parse_spawn();

    std::vector<Token> tokens_;
    std::vector<size_t> paren_match_;  // index of the matching ')' for each '(' (or the end)
    size_t pos_ = 0;
    bool read_past_end_ = false;
    size_t unclosed_at_ = SIZE_MAX;  // where the last unclosed block was reported
    bool in_statements_ = false;     // parsing the statements of a body
    bool in_function_ = false;
    int depth_ = 0;
    LirnArena* arena_;
};

}  // namespace lirn
