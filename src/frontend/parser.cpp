// Parser core: primitives, error reporting, expressions and statements.
#include "frontend/parser.h"

#include <cstdlib>
#include <utility>

namespace lirn {

namespace {

// Turns a token list into a syntax tree by recursive descent, taking nodes, lists and names from
// the arena it is given. Expressions pass down one method per precedence level, from pipelines
// through logic, comparison and arithmetic to postfix and primary forms; statements are chosen by
// their first token and call back into that ladder. The methods share the cursor pos_, the nesting
// count depth_ and the errors list. A mistake is recorded and parsing goes on with some node in
// its place. Too deep nesting throws instead; parse_expression catches that, while a throw below
// parse_statement passes on to its caller.
const char* const kReservedResult = "InteropError: __result__ is reserved and read-only";

}  // namespace

// Sets up what the other methods rely on: tokens_ is never empty, so tokens_.back() is valid, and
// paren_match_ has one entry per token. The token vector is moved in, while the arena is only
// pointed to and must outlive the parser and the tree.
Parser::Parser(std::vector<Token> tokens, LirnArena* arena) : tokens_(std::move(tokens)), arena_(arena) {
    if (tokens_.empty() || tokens_.back().type != TK::Eof) {
        Token eof;
        // The added end token borrows the position of the last real token, so an error at the end
        // of input points there. For an empty list it keeps its default position.
        if (!tokens_.empty()) {
            eof.line = tokens_.back().line;
            eof.col = tokens_.back().col;
        }
        tokens_.push_back(eof);
    }
    // Matching parentheses once up front keeps the lambda lookahead linear.
    paren_match_.assign(tokens_.size(), tokens_.size() - 1);
    // A stack of the `(` still open. For `( a ( b ) )` the inner pair is stored as 2 -> 4 and the
    // outer as 0 -> 5. A `(` without a partner keeps the preset index of the last token, and a
    // stray `)` is ignored because the stack is empty.
    std::vector<size_t> open;
    for (size_t i = 0; i < tokens_.size(); ++i) {
        if (tokens_[i].type == TK::LParen) {
            open.push_back(i);
        } else if (tokens_[i].type == TK::RParen && !open.empty()) {
            paren_match_[open.back()] = i;
            open.pop_back();
        }
    }
}

// Tokens that can never name a variable or setting.
bool Parser::is_literal_token(TK type) {
    return type == TK::Number || type == TK::String || type == TK::ModelIdent || type == TK::RawCode;
}

// ---- Primitives --------------------------------------------------------------

const Token& Parser::peek(int n) const {
    // Looking past the end yields the last token, so lookaheads such as peek(2) need no bounds
    // check of their own.
    size_t at = pos_ + static_cast<size_t>(n);
    return at < tokens_.size() ? tokens_[at] : tokens_.back();
}

const Token& Parser::advance() {
    // At the end the cursor stays where it is and the previous token is returned. A loop that only
    // advances would therefore never finish; it has to test at_end() too.
    if (at_end()) return pos_ > 0 ? tokens_[std::min(pos_, tokens_.size()) - 1] : tokens_.back();
    return tokens_[pos_++];
}

bool Parser::match(TK kind) {
    if (!check(kind)) return false;
    advance();
    return true;
}

bool Parser::at_end() const { return pos_ >= tokens_.size() || tokens_[pos_].type == TK::Eof; }

const Token& Parser::expect(TK kind, const std::string& context) {
    const Token& current = cur();
    // Tested before the kind, so the reserved name gets its own message where a name is wanted.
    // error() does not throw: an Ident with this text is still consumed below and parsing goes on.
    if (kind == TK::Ident && current.text == "__result__") error(kReservedResult);
    if (current.type == kind) return advance();
    Token wanted{kind, "", 0, 0};
    // On a mismatch the token is reported but not consumed, and it is what the caller gets back.
    // parse_for, for example, then takes its text as the variable name, which is harmless only
    // because the error is already recorded.
    error("expected " + wanted.type_name() + " in " + context + ", got '" + quoted_text(current.text) + "' (" +
          current.type_name() + ") at line " + std::to_string(current.line));
    return current;
}

void Parser::error(const std::string& message) { error_at(message, cur().line, cur().col); }

void Parser::error_at(const std::string& message, int32_t line, int32_t col) {
    // Keeps the first kMaxErrors errors and silently drops the rest, so the size of the list is
    // not a count of all mistakes.
    if (errors.size() < kMaxErrors) errors.push_back(ParseError{message, line, col});
}

std::string Parser::quoted_text(const std::string& text) {
    return text.size() <= kMaxQuotedText ? text : text.substr(0, kMaxQuotedText) + "...";
}

// Skips ahead to a token that can start a declaration, or to a `}`, and leaves it unconsumed. The
// caller has to consume it before calling again, or the second call returns at once without
// progress.
void Parser::synchronize() {
    while (!at_end()) {
        switch (cur().type) {
            case TK::Import:
            case TK::Agent:
            case TK::Flow:
            case TK::Graph:
            case TK::Role:
            case TK::Embedding:
            case TK::RBrace:
                return;
            default:
                advance();
        }
    }
}

bool Parser::at_declaration() const {
    switch (cur().type) {
        case TK::Agent:
        case TK::Flow:
        // The keyword alone proves nothing, as it may be used as a name inside a block; only the
        // full start, such as `agent Name {`, counts as a declaration.
        case TK::Embedding: return peek(1).type == TK::Ident && peek(2).type == TK::LBrace;
        case TK::Graph: return peek(1).type == TK::LBrace;
        case TK::Import: return true;
        case TK::Ident: return at_mcp_declaration();
        // An agent's body has a `main` of its own; a statement body never does.
        case TK::Main: return in_statements_ && peek(1).type == TK::LBrace;
        default: return false;
    }
}

LirnLoc Parser::open_block(const std::string& context) {
    const Token& brace = cur();
    // The position is taken before expect() moves past the brace. The column is one less than that
    // of the token but at least 1: column 5 gives 4, and column 1 stays 1.
    LirnLoc open{brace.line, std::max(1, brace.col - 1)};
    expect(TK::LBrace, context);
    return open;
}

// A missing `}` is reported where its block opens, once for all the blocks that the same
// point leaves open: one mistake, one error.
void Parser::close_block(LirnLoc open, const std::string& context) {
    if (match(TK::RBrace)) return;
    // at_declaration() accepts `main {` only while in_statements_ is set.
    // parse_statements_until_close has already restored that flag by now, so for an outermost
    // block this separate test is what recognises a following main.
    bool main_follows = check(TK::Main) && peek(1).type == TK::LBrace;
    if (!at_end() && !at_declaration() && !main_follows) {
        expect(TK::RBrace, context);
        return;
    }
    // Blocks close from the inside out without moving the cursor, so the innermost open block
    // makes the report and the outer ones find their position already noted.
    if (unclosed_at_ == pos_) return;
    unclosed_at_ = pos_;
    const Token& current = cur();
    error_at("expected } in " + context + ", got '" + quoted_text(current.text) + "' (" + current.type_name() +
                 ") at line " + std::to_string(current.line) + "; this '{' is never closed",
             open.line, open.col);
}

// For names that are taken straight from cur() without expect(), such as parameters and assignment
// targets. It only records the error; the caller still builds its node.
void Parser::check_reserved_name(const std::string& name) {
    if (name == "__result__") error(kReservedResult);
}

// The node gets the position of the current token. This is why the methods create it before
// calling advance(): afterwards it would point past its keyword or operator.
LirnNode* Parser::node(LirnNodeType type) { return lirn_node_new(arena_, type, loc()); }

LirnLoc Parser::loc() const { return LirnLoc{cur().line, cur().col}; }

// Hands over a C string, so a name ends at its first NUL byte. String literals are stored with
// their length instead, in parse_primary.
const char* Parser::intern(const std::string& text) { return lirn_arena_strdup(arena_, text.c_str()); }

void Parser::enter_nested() {
    ++depth_;
    // Exactly kMaxDepth levels are allowed; the next one throws. The error is recorded first,
    // because the handler in parse_expression adds none. depth_ has already been raised at the
    // throw, so that handler puts the old value back.
    if (depth_ > kMaxDepth) {
        error("nesting too deep (more than " + std::to_string(kMaxDepth) + " levels)");
        throw NestingTooDeep{};
    }
}

// ---- Expressions -------------------------------------------------------------

LirnNode* Parser::parse_expression() {
    int saved_depth = depth_;
    try {
        return parse_pipeline();
    } catch (const NestingTooDeep&) {
        depth_ = saved_depth;
        // Created before the skip, so it marks the place where nesting went too far. Reading on to
        // the end keeps the unparsed rest from causing a trail of further errors.
        LirnNode* null_node = node(NODE_NULL);
        while (!at_end()) advance();
        return null_node;
    }
}

LirnNode* Parser::parse_expr() { return parse_expression(); }

// Stages group to the left: a piped into b and then c becomes a pipeline whose input is the
// pipeline of a and b. Stages are read with parse_or, so the next pipe operator is left for this
// loop.
LirnNode* Parser::parse_pipeline() {
    DepthScope scope(*this);
    scope.deepen();
    LirnNode* left = parse_or();
    while (check(TK::PipeOp)) {
        // Each round puts the tree so far one level further down, although the loop itself does
        // not recurse, so the depth is counted here. The other left-grouping loops do the same.
        scope.deepen();
        LirnNode* pipe = node(NODE_PIPELINE);
        advance();
        pipe->as.pipeline.input = left;
        // Right after a pipe operator `[` opens a group of parallel stages, not a list literal. A
        // trailing comma is allowed, as the loop tests for `]` again after each comma.
        if (check(TK::LBracket)) {
            pipe->as.pipeline.parallel = 1;
            advance();
            while (!check(TK::RBracket) && !at_end()) {
                lirn_nodelist_push(&pipe->as.pipeline.stages, parse_or(), arena_);
                if (!match(TK::Comma)) break;
            }
            expect(TK::RBracket, "pipeline parallel group");
        } else {
            lirn_nodelist_push(&pipe->as.pipeline.stages, parse_or(), arena_);
        }
        left = pipe;
    }
    return left;
}

LirnNode* Parser::parse_or() {
    DepthScope scope(*this);
    LirnNode* left = parse_and();
    while (check(TK::Or)) {
        scope.deepen();
        LirnNode* bin = node(NODE_BINARY);
        advance();
        bin->as.binary.op = OP_OR;
        bin->as.binary.left = left;
        bin->as.binary.right = parse_and();
        left = bin;
    }
    return left;
}

LirnNode* Parser::parse_and() {
    DepthScope scope(*this);
    LirnNode* left = parse_not();
    while (check(TK::And)) {
        scope.deepen();
        LirnNode* bin = node(NODE_BINARY);
        advance();
        bin->as.binary.op = OP_AND;
        bin->as.binary.left = left;
        bin->as.binary.right = parse_not();
        left = bin;
    }
    return left;
}

LirnNode* Parser::parse_not() {
    if (!check(TK::Not)) return parse_compare();
    DepthScope scope(*this);
    scope.deepen();
    LirnNode* un = node(NODE_UNARY);
    advance();
    un->as.unary.op = OP_NOT;
    // The operand is a whole comparison, so `not a == b` means not (a == b), and repeated `not`
    // nests.
    un->as.unary.operand = parse_not();
    return un;
}

LirnNode* Parser::parse_compare() {
    DepthScope scope(*this);
    LirnNode* left = parse_add();
    for (;;) {
        TK kind = cur().type;
        if (kind != TK::Eq && kind != TK::Ne && kind != TK::Lt && kind != TK::Gt && kind != TK::Le &&
            kind != TK::Ge)
            return left;
        scope.deepen();
        LirnNode* bin = node(NODE_BINARY);
        advance();
        // The operator code is the token kind minus a fixed offset, so the six comparison kinds
        // and their operator codes must keep the same order and distance. A token kind inserted
        // before them would shift every code. The kind was saved before advance() moved on.
        bin->as.binary.op = static_cast<int32_t>(kind) - 89;
        bin->as.binary.left = left;
        bin->as.binary.right = parse_add();
        left = bin;
    }
}

LirnNode* Parser::parse_add() {
    DepthScope scope(*this);
    LirnNode* left = parse_mul();
    while (check(TK::Plus) || check(TK::Minus)) {
        scope.deepen();
        LirnNode* bin = node(NODE_BINARY);
        // Read before advance(), while the operator is still the current token. Operators of one
        // level group to the left: 10 - 4 - 3 is (10 - 4) - 3 = 3.
        bin->as.binary.op = check(TK::Plus) ? OP_ADD : OP_SUB;
        advance();
        bin->as.binary.left = left;
        bin->as.binary.right = parse_mul();
        left = bin;
    }
    return left;
}

LirnNode* Parser::parse_mul() {
    DepthScope scope(*this);
    LirnNode* left = parse_power();
    while (check(TK::Star) || check(TK::Slash) || check(TK::Percent)) {
        scope.deepen();
        LirnNode* bin = node(NODE_BINARY);
        bin->as.binary.op = check(TK::Star) ? OP_MUL : check(TK::Slash) ? OP_DIV : OP_MOD;
        advance();
        bin->as.binary.left = left;
        bin->as.binary.right = parse_power();
        left = bin;
    }
    return left;
}

// `**` binds to the right and takes its left operand from the unary level: -2 ** 2 is (-2) ** 2.
LirnNode* Parser::parse_power() {
    LirnNode* left = parse_unary();
    if (!check(TK::StarStar)) return left;
    DepthScope scope(*this);
    scope.deepen();
    LirnNode* bin = node(NODE_BINARY);
    advance();
    bin->as.binary.op = OP_POW;
    bin->as.binary.left = left;
    // Recursing here instead of looping makes the operator group to the right: 2 ** 3 ** 2 is 2 **
    // 9 = 512, not 8 ** 2 = 64. The right side may also start with a minus.
    bin->as.binary.right = parse_power();
    return bin;
}

LirnNode* Parser::parse_unary() {
    if (!check(TK::Minus)) return parse_postfix();
    DepthScope scope(*this);
    scope.deepen();
    LirnNode* un = node(NODE_UNARY);
    advance();
    un->as.unary.op = OP_NEG;
    un->as.unary.operand = parse_unary();
    return un;
}

// Wraps the primary expression again for each suffix, so a.b(c)[0] is an index into a method call
// on a. Only token kinds are tested, not lines: a `(` that opens the next line still continues the
// expression as a call.
LirnNode* Parser::parse_postfix() {
    DepthScope scope(*this);
    LirnNode* expr = parse_primary();
    for (;;) {
        TK kind = cur().type;
        if (kind == TK::LBracket) {
            // A list literal is never indexed: `[1, 2][0]` is a list, then a new statement.
            if (expr->type == NODE_LIST) return expr;
            scope.deepen();
            LirnNode* index = node(NODE_INDEX);
            advance();
            index->as.index.target = expr;
            index->as.index.index = parse_pipeline();
            expect(TK::RBracket, "index access");
            // The `?` straight after `]` sets a flag on the index node and is used up, so it does
            // not become a NODE_OPTIONAL in the next round.
            if (match(TK::Question)) index->as.index.safe = true;
            expr = index;
        } else if (kind == TK::Dot) {
            scope.deepen();
            // The position of the dot is kept because the node type is known only after the name,
            // when the cursor has moved on. The name may be a token of any kind, keywords
            // included.
            LirnLoc at = loc();
            advance();
            const char* name = intern(cur().text);
            advance();
            if (match(TK::LParen)) {
                LirnNode* call = lirn_node_new(arena_, NODE_METHOD_CALL, at);
                call->as.method_call.object = expr;
                call->as.method_call.name = name;
                parse_args(call->as.method_call.args);
                expect(TK::RParen, "method call");
                expr = call;
            } else {
                LirnNode* attr = lirn_node_new(arena_, NODE_ATTR, at);
                attr->as.attr.object = expr;
                attr->as.attr.name = name;
                expr = attr;
            }
        } else if (kind == TK::LParen) {
            scope.deepen();
            LirnNode* call = node(NODE_CALL);
            advance();
            call->as.call.callee = expr;
            parse_args(call->as.call.args);
            expect(TK::RParen, "func call");
            expr = call;
        } else if (kind == TK::Arrow) {
            scope.deepen();
            LirnNode* call = node(NODE_TASK_CALL);
            advance();
            call->as.task_call.target = expr;
            call->as.task_call.name = intern(cur().text);
            advance();
            // The parentheses are optional: `a->b` and `a->b()` give the same node with no
            // arguments.
            if (match(TK::LParen)) {
                parse_args(call->as.task_call.args);
                expect(TK::RParen, "task call args");
            }
            expr = call;
        } else if (kind == TK::Question) {
            scope.deepen();
            LirnNode* optional = node(NODE_OPTIONAL);
            advance();
            optional->as.optional.expr = expr;
            expr = optional;
        } else {
            return expr;
        }
    }
}

// Leaves the closing `)` to the caller, whose expect() also reports a missing comma: in f(a b) the
// loop stops after a and the error names b. f(a, b,) has two arguments.
void Parser::parse_args(LirnNodeList& args) {
    while (!check(TK::RParen) && !at_end()) {
        lirn_nodelist_push(&args, parse_pipeline(), arena_);
        if (!match(TK::Comma)) break;
    }
}

LirnNode* Parser::parse_primary() {
    const Token& token = cur();
    switch (token.type) {
        case TK::Func:
            return parse_func_def();
        case TK::LParen:
            return parse_group_or_lambda();
        case TK::Number: {
            LirnNode* number = node(NODE_NUMBER);
            // Numbers become doubles, so large integers are rounded: 9007199254740993 is read as
            // 9007199254740992.
            number->as.number.number = std::strtod(token.text.c_str(), nullptr);
            advance();
            return number;
        }
        case TK::String:
        case TK::FString: {
            LirnNode* string = node(token.type == TK::String ? NODE_STRING : NODE_FSTRING);
            // Copied by length, so NUL bytes inside the text survive and readers must use the
            // length field. The text of an FString is stored as it stands and not taken apart
            // here.
            string->as.string.text = lirn_arena_memdup(arena_, token.text.data(), token.text.size());
            string->as.string.length = token.text.size();
            advance();
            return string;
        }
        case TK::True:
        case TK::False: {
            LirnNode* boolean = node(NODE_BOOL);
            boolean->as.boolean.value = token.type == TK::True ? 1 : 0;
            advance();
            return boolean;
        }
        case TK::Null: {
            LirnNode* null_node = node(NODE_NULL);
            advance();
            return null_node;
        }
        case TK::LBrace:
            return parse_dict_literal();
        case TK::Match: {
            // Read the whole construct so that this one mistake is its only error.
            error("'match' is a statement, not an expression: assign inside its arms, as in "
                  "match x { 1 -> { r = \"one\" } }");
            LirnNode* null_node = node(NODE_NULL);
            DepthScope scope(*this);
            scope.deepen();
            parse_match();
            return null_node;
        }
        case TK::LBracket:
            return parse_list_literal();
        case TK::Typeof: {
            LirnNode* typeof_node = node(NODE_TYPEOF);
            advance();
            expect(TK::LParen, "typeof(");
            typeof_node->as.typeof_expr.expr = parse_pipeline();
            expect(TK::RParen, "typeof)");
            return typeof_node;
        }
        default: {
            // Names, and any keyword or stray token that reaches here, become identifiers.
            if (at_end()) read_past_end_ = true;
            LirnNode* ident = node(NODE_IDENT);
            ident->as.ident.name = intern(token.text);
            advance();
            return ident;
        }
    }
}

// `(` starts an arrow function when its matching `)` is followed by `=>`, else a group.
LirnNode* Parser::parse_group_or_lambda() {
    // For `(a, b) => a` the `(` at index 0 has its partner at 4 and `=>` stands at 5, so it is a
    // function. An unmatched `(` maps to the last token, which has no successor, and is read as a
    // group.
    size_t close = paren_match_[std::min(pos_, tokens_.size() - 1)];
    if (close + 1 < tokens_.size() && tokens_[close + 1].type == TK::FatArrow) return parse_lambda();
    advance();
    LirnNode* inner = parse_pipeline();
    expect(TK::RParen, "grouped expr");
    return inner;
}

LirnNode* Parser::parse_lambda() {
    LirnNode* lambda = node(NODE_LAMBDA);
    lambda->as.func.is_arrow = 1;
    advance();
    while (!check(TK::RParen) && !at_end()) {
        check_reserved_name(cur().text);
        LirnNode* param = node(NODE_IDENT);
        param->as.ident.name = intern(cur().text);
        advance();
        lirn_nodelist_push(&lambda->as.func.params, param, arena_);
        if (match(TK::Colon)) advance();
        match(TK::Comma);
    }
    expect(TK::RParen, "arrow params close");
    expect(TK::FatArrow, "=>");
    // The body is a full pipeline, so a pipe operator after it belongs to the function body and
    // not to the function as a whole.
    lambda->as.func.body = parse_pipeline();
    return lambda;
}

LirnNode* Parser::parse_list_literal() {
    LirnNode* list = node(NODE_LIST);
    advance();
    while (!check(TK::RBracket) && !at_end()) {
        lirn_nodelist_push(&list->as.list.items, parse_pipeline(), arena_);
        if (!match(TK::Comma)) break;
    }
    expect(TK::RBracket, "list close");
    return list;
}

// Keys are the text of one token of any kind and are never evaluated.
LirnNode* Parser::parse_dict_literal() {
    LirnNode* dict = node(NODE_DICT);
    advance();
    while (!check(TK::RBrace) && !at_end()) {
        LirnNode* pair = node(NODE_DICT_PAIR);
        pair->as.pair.key = intern(cur().text);
        advance();
        expect(TK::Colon, "dict pair");
        pair->as.pair.value = parse_pipeline();
        lirn_nodelist_push(&dict->as.dict.pairs, pair, arena_);
        if (!match(TK::Comma)) break;
    }
    expect(TK::RBrace, "dict close");
    return dict;
}

// ---- Statements --------------------------------------------------------------

LirnNode* Parser::parse_statement() {
    DepthScope scope(*this);
    scope.deepen();
    switch (cur().type) {
        case TK::Raise: return parse_raise();
        case TK::If: return parse_if();
        case TK::For: return parse_for();
        case TK::While: return parse_while();
        case TK::Match: return parse_match();
        case TK::Try: return parse_try();
        case TK::Return: return parse_return();
        case TK::Func: return parse_func_def();
        case TK::Python:
            if (peek(1).type == TK::LBracket) return parse_interop_block();
            [[fallthrough]];
        case TK::Sql:
        case TK::Shell:
        case TK::Cpp:
            if (peek(1).type == TK::LBrace) return parse_interop_block();
            // Without a block after it the keyword is an ordinary name, which is how
            // `sql->query(...)` and `shell->exec(...)` reach the expression parser.
            return parse_assignment_or_expr();
        case TK::Run: {
            LirnNode* run = node(NODE_RUN);
            advance();
            run->as.run.name = intern(cur().text);
            advance();
            return run;
        }
        case TK::Parallel: return parse_parallel_block();
        case TK::Spawn: return parse_spawn();
        default: return parse_assignment_or_expr();
    }
}

LirnNode* Parser::parse_assignment_or_expr() {
    if (!is_literal_token(cur().type) && peek(1).type == TK::Assign) {
        LirnNode* assign = node(NODE_ASSIGN);
        check_reserved_name(cur().text);
        assign->as.assign.name = intern(cur().text);
        advance();
        advance();
        assign->as.assign.value = parse_pipeline();
        return assign;
    }
    LirnNode* expr = parse_pipeline();
    if (check(TK::Assign) && (expr->type == NODE_INDEX || expr->type == NODE_ATTR)) {
        // Walks down to the base of the target, so that `__result__.rows[0] = 1` is refused as
        // well: the index leads to the attribute and that to the identifier. Any other base, such
        // as a call, ends the walk.
        LirnNode* root = expr;
        while (root->type == NODE_INDEX || root->type == NODE_ATTR)
            root = root->type == NODE_INDEX ? root->as.index.target : root->as.attr.object;
        if (root->type == NODE_IDENT && std::string(root->as.ident.name) == "__result__")
            error("InteropError: __result__ is reserved and read-only; copy it before modifying");
        LirnNode* assign;
        if (expr->type == NODE_INDEX) {
            assign = node(NODE_INDEX_ASSIGN);
            assign->as.index_assign.target = expr->as.index.target;
            assign->as.index_assign.index = expr->as.index.index;
            advance();
            assign->as.index_assign.value = parse_pipeline();
        } else {
            assign = node(NODE_ATTR_ASSIGN);
            assign->as.attr_assign.object = expr->as.attr.object;
            assign->as.attr_assign.name = expr->as.attr.name;
            advance();
            assign->as.attr_assign.value = parse_pipeline();
        }
        return assign;
    }
    // Anything else on the left of `=` is no assignment; the `=` starts the next statement.
    LirnNode* stmt = node(NODE_EXPR_STMT);
    stmt->as.expr_stmt.expr = expr;
    return stmt;
}

// Statements up to (not including) the closing brace or the end of input.
void Parser::parse_statements_until_close(LirnNodeList& body) {
    bool saved_in_statements = in_statements_;
    in_statements_ = true;
    // Restores the flag in a destructor, so it is also reset when the nesting exception passes
    // through.
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{in_statements_, saved_in_statements};
    while (!at_block_end()) {
        size_t before = pos_;
        lirn_nodelist_push(&body, parse_statement(), arena_);
        // A statement that consumed nothing would be parsed again forever; skipping one token
        // guarantees progress. parse_match guards its arms the same way.
        if (pos_ == before) advance();
    }
}

void Parser::parse_body(LirnNodeList& body, const char* open_context, const char* close_context) {
    LirnLoc open = open_block(open_context);
    parse_statements_until_close(body);
    close_block(open, close_context);
}

LirnNode* Parser::parse_if() {
    LirnNode* stmt = node(NODE_IF);
    advance();
    // The condition needs no parentheses: `{` is no suffix in parse_postfix, so the expression
    // ends right before the body.
    stmt->as.if_stmt.cond = parse_pipeline();
    parse_body(stmt->as.if_stmt.then_body, "if body", "if body close");
    if (match(TK::Else)) {
        if (check(TK::If)) {
            // An `else if` calls parse_if directly and so misses the depth count in
            // parse_statement; without this, a long chain would recurse uncounted. The nested if
            // becomes the only item of else_body.
            DepthScope scope(*this);
            scope.deepen();
            lirn_nodelist_push(&stmt->as.if_stmt.else_body, parse_if(), arena_);
        } else {
            parse_body(stmt->as.if_stmt.else_body, "else body", "else body close");
        }
    }
    return stmt;
}

LirnNode* Parser::parse_for() {
    LirnNode* stmt = node(NODE_FOR);
    advance();
    stmt->as.for_stmt.var = intern(expect(TK::Ident, "for var").text);
    expect(TK::In, "for in");
    stmt->as.for_stmt.iterable = parse_pipeline();
    parse_body(stmt->as.for_stmt.body, "for body", "for body close");
    return stmt;
}

LirnNode* Parser::parse_while() {
    LirnNode* stmt = node(NODE_WHILE);
    advance();
    stmt->as.while_stmt.cond = parse_pipeline();
    parse_body(stmt->as.while_stmt.body, "while body", "while body close");
    return stmt;
}

LirnNode* Parser::parse_match() {
    LirnNode* stmt = node(NODE_MATCH);
    advance();
    stmt->as.match.subject = parse_pipeline();
    LirnLoc open = open_block("match body");
    while (!at_block_end()) {
        size_t before = pos_;
        lirn_nodelist_push(&stmt->as.match.arms, parse_match_arm(), arena_);
        if (pos_ == before) advance();
    }
    close_block(open, "match body close");
    return stmt;
}

LirnNode* Parser::parse_match_arm() {
    LirnNode* arm = node(NODE_MATCH_ARM);
    if (check(TK::Underscore)) {
        LirnNode* wildcard = node(NODE_IDENT);
        wildcard->as.ident.name = intern("_");
        advance();
        arm->as.arm.pattern = wildcard;
    } else {
        // Only a primary is read, because parse_postfix would take the `->` of the arm as a task
        // call.
        arm->as.arm.pattern = parse_primary();
    }
    expect(TK::Arrow, "match arm ->");
    // A `{` here always opens a block. An arm that yields a dict has to put it in parentheses, as
    // in `1 -> ({a: 1})`.
    if (check(TK::LBrace)) {
        LirnNode* block = node(NODE_BLOCK);
        LirnLoc open = open_block("match arm block");
        parse_statements_until_close(block->as.block.body);
        close_block(open, "match arm block close");
        arm->as.arm.body = block;
    } else if (check(TK::Return)) {
        arm->as.arm.body = parse_return();
    } else if (check(TK::Raise)) {
        arm->as.arm.body = parse_raise();
    } else {
        arm->as.arm.body = parse_pipeline();
    }
    return arm;
}

LirnNode* Parser::parse_try() {
    LirnNode* stmt = node(NODE_TRY);
    advance();
    parse_body(stmt->as.try_stmt.body, "try body", "try body close");
    expect(TK::Catch, "catch");
    stmt->as.try_stmt.catch_var = intern(expect(TK::Ident, "catch var").text);
    parse_body(stmt->as.try_stmt.catch_body, "catch body", "catch body close");
    return stmt;
}

LirnNode* Parser::parse_return() {
    LirnNode* stmt = node(NODE_RETURN);
    advance();
    // Only a return at the end of its block has no value; otherwise whatever follows is read as
    // the value, even on the next line.
    if (!at_block_end()) stmt->as.ret.value = parse_pipeline();
    return stmt;
}

LirnNode* Parser::parse_raise() {
    LirnNode* stmt = node(NODE_RAISE);
    advance();
    stmt->as.raise.value = parse_pipeline();
    return stmt;
}

// `func name(a: type, b = default) -> type { ... }` or `... => expr`. Types and
// defaults are read and dropped: parameters carry only their names.
LirnNode* Parser::parse_func_def() {
    bool saved_in_function = in_function_;
    in_function_ = true;
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{in_function_, saved_in_function};

    LirnNode* func = node(NODE_FUNC);
    advance();
    // The name is optional because parse_primary also comes here for functions used as values, as
    // in `func(x) => x`.
    if (check(TK::Ident)) {
        check_reserved_name(cur().text);
        func->as.func.name = intern(cur().text);
        advance();
    }
    expect(TK::LParen, "func params");
    while (!check(TK::RParen) && !at_end()) {
        check_reserved_name(cur().text);
        LirnNode* param = node(NODE_IDENT);
        param->as.ident.name = intern(cur().text);
        advance();
        lirn_nodelist_push(&func->as.func.params, param, arena_);
        if (match(TK::Colon)) advance();
        // The default is parsed only to move past it. Its tree is dropped, but mistakes inside it
        // are still recorded.
        if (match(TK::Assign)) parse_pipeline();
        match(TK::Comma);
    }
    expect(TK::RParen, "func params close");
    if (match(TK::Arrow)) advance();
    if (match(TK::FatArrow)) {
        func->as.func.is_arrow = 1;
        func->as.func.body = parse_pipeline();
    } else {
        LirnNode* block = node(NODE_BLOCK);
        parse_body(block->as.block.body, "func body", "func body close");
        func->as.func.body = block;
    }
    return func;
}

// Expects the cursor on `main`, which it skips unchecked. Unlike parse_global_main it leaves
// in_function_ alone and returns a plain NODE_BLOCK.
LirnNode* Parser::parse_agent_main() {
    LirnNode* block = node(NODE_BLOCK);
    advance();
    parse_body(block->as.block.body, "main body", "main body close");
    return block;
}

LirnNode* Parser::parse_global_main() {
    bool saved_in_function = in_function_;
    in_function_ = true;
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{in_function_, saved_in_function};

    LirnNode* main = node(NODE_MAIN);
    advance();
    // A NODE_MAIN keeps its statements in the block member, so code that reads the tree must use
    // as.block for both node types.
    parse_body(main->as.block.body, "main body", "main body close");
    return main;
}

}  // namespace lirn
