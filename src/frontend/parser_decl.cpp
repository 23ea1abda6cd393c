// Parser declarations: the top level, flows, agents, tasks, graphs, and the
// statement forms that carry declaration-like bodies (interop, parallel, spawn).
#include "frontend/parser.h"
#include "frontend/resolver.h"

#include <cstdlib>
#include <set>
#include <string>

namespace lirn {

namespace {

// Shared by parse_flow_entry and parse_agent_body; parse_task passes its own wording, so a change
// here does not reach task errors.
const char* const kPythonInFlowAgentTask = "PythonInteropError: python blocks are not allowed directly in flow, agent or task";

// The leading run of digits of a number text, saturated to the 32-bit range.
int32_t integer_prefix(const std::string& text) {
    // The sum is kept in 64 bits and compared after every digit, so it leaves the loop before it
    // can overflow. "3.7" gives 3, "99999999999" gives INT32_MAX, and a text with no leading digit
    // gives 0.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// The result indexes the agent's memory array. Callers must test for -1, which marks a token that
// names no memory slot, before using it.
int memory_slot_of(TK type) {
    switch (type) {
        case TK::Runtime: return MEMORY_RUNTIME;
        case TK::Session: return MEMORY_SESSION;
        case TK::Semantic: return MEMORY_SEMANTIC;
        case TK::Persistent: return MEMORY_PERSISTENT;
        case TK::Shared: return MEMORY_SHARED;
        case TK::Temporary: return MEMORY_TEMPORARY;
        default: return -1;
    }
}

}  // namespace

// Errors do not end the loop: a failed item comes back as null, is left out of the list, and
// parsing goes on with the next token.
LirnNode* Parser::parse_program() {
    LirnNode* program = node(NODE_PROGRAM);
    while (!at_end()) {
        size_t before = pos_;
        LirnNode* item = parse_top_level();
        if (item) lirn_nodelist_push(&program->as.program.items, item, arena_);
        // Recovery in parse_top_level can hand back control without having moved, for instance
        // when it stops at the very declaration it started from. Skipping one token then
        // guarantees that the loop ends.
        if (pos_ == before) advance();
    }
    // Resolution needs the whole item list, so it runs once after the loop, and it also runs when
    // errors were recorded.
    resolve_tree(program, arena_);
    return program;
}

LirnNode* Parser::parse_top_level() {
    // Saved so that the catch below can put the nesting count back. Without that, levels left over
    // from an abandoned item would shrink the kMaxDepth allowance of the items after it.
    int saved_depth = depth_;
    try {
        switch (cur().type) {
            case TK::Import: return parse_import();
            case TK::Agent: return parse_agent();
            case TK::Flow: return parse_flow();
            case TK::Graph: return parse_graph();
            case TK::Role: return parse_role();
            case TK::Embedding: return parse_embedding();
            case TK::Main: return parse_global_main();
            case TK::Storage: return parse_storage_def();
            case TK::Func: return parse_func_def();
            case TK::Ident:
                // `mcp` has no token kind of its own, so it is recognised by lookahead. An
                // identifier that does not start such a declaration falls through to the error.
                if (at_mcp_declaration()) return parse_mcp();
                [[fallthrough]];
            default:
                error("[strict] unexpected '" + quoted_text(cur().text) + "' at top level (line " + std::to_string(cur().line) +
                      ")");
                // The stray token is consumed here, so a run of unexpected tokens gives one error
                // for each of them.
                advance();
                return nullptr;
        }
    } catch (const NestingTooDeep&) {
        // Drop the item too deeply nested to parse and resume at a declaration boundary.
        depth_ = saved_depth;
        // Only excess nesting arrives here; ordinary syntax errors are recorded where they occur
        // and do not unwind. The partly built nodes are simply not attached to the program.
        synchronize();
        return nullptr;
    }
}

LirnNode* Parser::parse_import() {
    LirnNode* import = node(NODE_IMPORT);
    advance();
    std::string name = cur().text;
    bool quoted = check(TK::String);
    advance();
    // An unquoted name is joined from its parts: `a`, `.`, `b`, `.`, `c` becomes "a.b.c". A quoted
    // name is complete in one token, so a dot after it is not taken as part of it.
    if (!quoted) {
        while (check(TK::Dot) && !at_end()) {
            advance();
            name += "." + cur().text;
            advance();
        }
    }
    import->as.import_decl.name = intern(name);
    return import;
}

// ---- Flows -------------------------------------------------------------------

LirnNode* Parser::parse_flow() {
    LirnNode* flow = node(NODE_FLOW);
    // Defaults go in before the body is read, because parse_output_config assigns only the keys it
    // meets. A flow with no output block keeps all of them.
    flow->as.flow.output = lirn_output_config_defaults();
    advance();
    flow->as.flow.name = intern(expect(TK::Ident, "flow name").text);
    LirnLoc open = open_block("flow body");
    // Lives here rather than in parse_flow_entry because a duplicate can only be seen across the
    // entries of one flow.
    bool has_database = false;
    while (!at_block_end()) {
        size_t before = pos_;
        parse_flow_entry(flow, has_database);
        if (pos_ == before) advance();
    }
    close_block(open, "flow body close");
    return flow;
}

// Reads one entry, trying the special forms first: a bare literal is skipped, then an output
// block, then a python block. What remains is read as `key = value`.
void Parser::parse_flow_entry(LirnNode* flow, bool& has_database) {
    if (is_literal_token(cur().type)) {
        advance();
        return;
    }
    // The brace decides: `output {` opens the configuration block, while `output = ...` is stored
    // as an ordinary setting.
    if (check(TK::Output) && peek(1).type == TK::LBrace) {
        advance();
        parse_output_config(flow->as.flow.output);
        return;
    }
    if (check(TK::Python)) {
        drop_nested_python(kPythonInFlowAgentTask);
        return;
    }
    std::string key = cur().text;
    // Taken before advance(), so that a duplicate is reported at the key itself and not at the
    // token after it.
    int32_t key_line = cur().line;
    int32_t key_col = cur().col;
    advance();
    bool is_database = key == "database";
    if (is_database) {
        if (has_database) error_at("FlowDatabaseError: duplicate database declaration", key_line, key_col);
        has_database = true;
    }
    // A key without `=` is dropped silently, except `database`, which is reported. It still counts
    // as declared, since has_database was set above.
    if (!match(TK::Assign)) {
        if (is_database) error("FlowDatabaseError: database requires '=' followed by an alias registry");
        return;
    }
    // A duplicate database is parsed, checked and stored like the first. The error does not skip
    // its value, which keeps the position right for the next entry.
    LirnNode* value = parse_pipeline();
    if (is_database) check_database_value(value);
    lirn_kvlist_push(&flow->as.flow.settings, intern(key), value, arena_);
}

// Database registries are dictionaries of aliases, each a dictionary of settings; a
// repeated alias or setting would silently shadow the first, so it is an error.
void Parser::check_database_value(LirnNode* value) {
    // A value that is not a dictionary literal, such as a name, has no pairs to inspect at this
    // stage and passes unchecked.
    if (value->type != NODE_DICT) return;
    std::set<std::string> aliases;
    for (int32_t i = 0; i < value->as.dict.pairs.count; ++i) {
        LirnNode* pair = value->as.dict.pairs.items[i];
        std::string alias = pair->as.pair.key;
        // A repeated alias is reported, but its settings are still examined, so one pass finds
        // duplicates at both levels.
        if (!aliases.insert(alias).second)
            error_at("FlowDatabaseError: duplicate database alias '" + alias + "'", pair->line, pair->col);
        LirnNode* config = pair->as.pair.value;
        if (config->type != NODE_DICT) continue;
        // A new set for each alias: the same key may appear in two aliases, but not twice within
        // one.
        std::set<std::string> keys;
        for (int32_t j = 0; j < config->as.dict.pairs.count; ++j) {
            LirnNode* entry = config->as.dict.pairs.items[j];
            std::string key = entry->as.pair.key;
            if (!keys.insert(key).second)
                error_at("FlowDatabaseError: duplicate configuration key '" + key + "' in alias '" + alias + "'",
                         entry->line, entry->col);
        }
    }
}

// The caller has consumed `output`, so the current token must be the opening brace. Each round
// starts with an advance(), which is why there is no position check as in the other body loops.
void Parser::parse_output_config(LirnOutputConfig& config) {
    LirnLoc open = open_block("output block");
    while (!at_block_end()) {
        std::string key = cur().text;
        advance();
        expect(TK::Assign, "output kv");
        // The value is the text of a single token, not an expression, so a quoted and an unquoted
        // word are treated alike.
        std::string value = cur().text;
        advance();
        if (key == "format") {
            // An unrecognised format falls back to the default one without an error.
            config.format = value == "minimal" ? OUTPUT_FORMAT_MINIMAL
                            : value == "json"  ? OUTPUT_FORMAT_JSON
                            : value == "silent" ? OUTPUT_FORMAT_SILENT
                                                : OUTPUT_FORMAT_DEFAULT;
        } else if (key == "level") {
            // Levels rise with severity: debug 0, warn 2, error 3. Any other word gives 1.
            config.level = value == "debug" ? 0 : value == "warn" ? 2 : value == "error" ? 3 : 1;
        } else if (key == "target") {
            // Both flags are assigned together, so a later `target` fully replaces an earlier one.
            // `both` sets the two of them, and a word other than these three clears them.
            config.to_file = value == "file" || value == "both";
            config.to_stdout = value == "stdout" || value == "both";
        } else if (key == "file") {
            config.file = intern(value);
        } else if (key == "metrics") {
            config.metrics = value == "true";
        }
    }
    close_block(open, "output block close");
}

// ---- Agents and tasks ----------------------------------------------------------

LirnNode* Parser::parse_agent() {
    LirnNode* agent = node(NODE_AGENT);
    advance();
    agent->as.agent.name = intern(expect(TK::Ident, "agent name").text);
    LirnLoc open = open_block("agent body");
    parse_agent_body(agent);
    close_block(open, "agent body close");
    return agent;
}

void Parser::parse_agent_body(LirnNode* agent) {
    // A reference into the node, so the assignments below change the agent directly. Repeating a
    // single-valued entry replaces the earlier one, while tasks and settings accumulate.
    auto& a = agent->as.agent;
    while (!at_block_end()) {
        size_t before = pos_;
        switch (cur().type) {
            case TK::Provider:
            case TK::Model:
            case TK::Transport:
            case TK::Endpoint: {
                // Kept because advance() changes what cur() returns, and the field is chosen only
                // after the value has been read. These four entries are written without `=`: the
                // token after the keyword is the value.
                TK kind = cur().type;
                advance();
                const char* text = intern(cur().text);
                advance();
                if (kind == TK::Provider) a.provider = text;
                if (kind == TK::Model) a.model = text;
                if (kind == TK::Transport) a.transport = text;
                if (kind == TK::Endpoint) a.endpoint = text;
                break;
            }
            case TK::Role:
                advance();
                a.role = intern(expect(TK::Ident, "role").text);
                break;
            case TK::Memory: parse_memory_block(agent); break;
            case TK::Validation: parse_validation_block(agent); break;
            case TK::Learning: parse_learning_block(agent); break;
            case TK::Task: lirn_nodelist_push(&a.tasks, parse_task(), arena_); break;
            case TK::TaskGraph: a.task_graph = parse_task_graph(); break;
            case TK::Main: a.main = parse_agent_main(); break;
            case TK::Python: drop_nested_python(kPythonInFlowAgentTask); break;
            default: {
                // Copied before advancing. The push below evaluates intern(key) and
                // parse_pipeline() in no fixed order, which is harmless because the key no longer
                // depends on the parser's position.
                std::string key = cur().text;
                advance();
                // Without its `=` the entry has no value; skipping it keeps the next key in sync.
                if (expect(TK::Assign, "agent kv").type == TK::Assign)
                    lirn_kvlist_push(&a.settings, intern(key), parse_pipeline(), arena_);
            }
        }
        if (pos_ == before) advance();
    }
}

void Parser::parse_memory_block(LirnNode* agent) {
    advance();
    LirnLoc open = open_block("memory block");
    while (!at_block_end()) {
        int slot = memory_slot_of(cur().type);
        // The check must come before the array access further down. Skipping only one token means
        // the rest of a bad entry is reported as well: `foo = bar` gives three errors.
        if (slot < 0) {
            error("expected memory type, got '" + cur().text + "'");
            advance();
            continue;
        }
        advance();
        expect(TK::Assign, "memory entry");
        LirnMemorySlot& memory = agent->as.agent.memory[slot];
        // The slot is reset before its value is read, so a second entry for the same memory type
        // leaves no backend from the first.
        memory.type = slot;
        memory.backend = nullptr;
        if (check(TK::Disabled)) {
            memory.enabled = 0;
            advance();
            continue;
        }
        // An identifier names a backend, and `enabled` switches the slot on without one. Any other
        // token also leaves the slot enabled, but is not consumed here, so the next round examines
        // it as a memory type.
        memory.enabled = 1;
        if (check(TK::Ident)) {
            memory.backend = intern(cur().text);
            advance();
        } else if (check(TK::Enabled)) {
            advance();
        }
    }
    close_block(open, "memory block close");
}

// Each recognised entry also sets a has_ flag, which tells a value given in the source from a
// field that was left out.
void Parser::parse_validation_block(LirnNode* agent) {
    LirnValidation& v = agent->as.agent.validation;
    advance();
    LirnLoc open = open_block("validation block");
    while (!at_block_end()) {
        switch (cur().type) {
            case TK::Confidence:
                advance();
                // The operator is skipped without being recorded, so only the number after it
                // reaches the tree.
                advance();  // the comparison, such as >= or =
                v.confidence = std::strtod(expect(TK::Number, "confidence value").text.c_str(), nullptr);
                v.has_confidence = 1;
                break;
            case TK::Format:
                advance();
                expect(TK::Assign, "format");
                v.format = intern(cur().text);
                advance();
                v.has_format = 1;
                break;
            case TK::MaxRetries:
                advance();
                expect(TK::Assign, "max_retries");
                // A fractional count is cut at its point: `2.9` gives 2. Very large counts
                // saturate rather than wrap.
                v.max_retries = integer_prefix(expect(TK::Number, "max_retries value").text);
                v.has_max_retries = 1;
                break;
            case TK::OnFail:
                advance();
                expect(TK::Assign, "on_fail");
                // The four tests look at the same current token, so at most one holds. The
                // advance() must stay after them.
                if (check(TK::Retry)) v.on_fail = ON_FAIL_RETRY;
                if (check(TK::Flag)) v.on_fail = ON_FAIL_FLAG;
                if (check(TK::Skip)) v.on_fail = ON_FAIL_SKIP;
                if (check(TK::Raise)) v.on_fail = ON_FAIL_RAISE;
                v.has_on_fail = 1;
                advance();
                break;
            default:
                // Unknown tokens, separators included, are passed over one by one without an
                // error.
                advance();
        }
    }
    close_block(open, "validation block close");
}

void Parser::parse_learning_block(LirnNode* agent) {
    advance();
    LirnLoc open = open_block("learning block");
    while (!at_block_end()) {
        std::string key = cur().text;
        advance();
        // In contrast to parse_kv_block, a missing `=` is reported here. Nothing is stored for
        // that key, and the loop continues from the current token.
        if (expect(TK::Assign, "learning kv").type == TK::Assign)
            lirn_kvlist_push(&agent->as.agent.learning, intern(key), parse_pipeline(), arena_);
    }
    close_block(open, "learning block close");
}

LirnNode* Parser::parse_task() {
    LirnNode* task = node(NODE_TASK);
    advance();
    task->as.task.name = intern(expect(TK::Ident, "task name").text);
    LirnLoc open = open_block("task body");
    while (!at_block_end()) {
        size_t before = pos_;
        if (check(TK::Io)) {
            // A second io block replaces the first; channels are not merged across blocks.
            task->as.task.io = parse_io_block();
        } else if (check(TK::Python)) {
            // The python block is consumed by this call, so the task's remaining settings are
            // still read after it.
            drop_nested_python("PythonInteropError: python blocks are not allowed directly in task");
        } else {
            std::string key = cur().text;
            advance();
            if (expect(TK::Assign, "task kv").type == TK::Assign)
                lirn_kvlist_push(&task->as.task.settings, intern(key), parse_pipeline(), arena_);
        }
        if (pos_ == before) advance();
    }
    close_block(open, "task body close");
    return task;
}

LirnNode* Parser::parse_io_block() {
    LirnNode* io = node(NODE_IO);
    advance();
    LirnLoc open = open_block("io block");
    while (!at_block_end()) {
        size_t before = pos_;
        LirnNode* channel = parse_io_channel();
        // Null means that parse_io_channel has already reported the problem, so there is nothing
        // to add to the list.
        if (channel) lirn_nodelist_push(&io->as.io.channels, channel, arena_);
        if (pos_ == before) advance();
    }
    close_block(open, "io block close");
    return io;
}

LirnNode* Parser::parse_io_channel() {
    if (!check(TK::Receive) && !check(TK::Emit)) {
        error("expected 'receive' or 'emit' in io block");
        advance();
        return nullptr;
    }
    LirnNode* channel = node(NODE_IO_CHANNEL);
    // Must be read before the advance() below, while the direction keyword is still the current
    // token.
    channel->as.channel.direction = check(TK::Receive) ? IO_RECEIVE : IO_EMIT;
    advance();
    expect(TK::Assign, "io channel");
    switch (cur().type) {
        case TK::Grpc:
        case TK::Socket: {
            bool grpc = check(TK::Grpc);
            // Only the wording of the error messages depends on this; both transports share the
            // form of a quoted address in parentheses.
            std::string prefix = grpc ? "grpc address" : "socket address";
            channel->as.channel.transport = grpc ? IO_GRPC : IO_SOCKET;
            advance();
            expect(TK::LParen, prefix);
            const Token& address = expect(TK::String, prefix + " string");
            // expect() returns a token even when the kind is wrong, so the type is tested to keep
            // an unrelated token's text out of the address. The channel is returned either way.
            if (address.type == TK::String) channel->as.channel.address = intern(address.text);
            expect(TK::RParen, prefix + " close");
            return channel;
        }
        case TK::Ultrasonic:
            channel->as.channel.transport = IO_ULTRASONIC;
            advance();
            return channel;
        case TK::NextTask:
            channel->as.channel.transport = IO_NEXT_TASK;
            advance();
            return channel;
        default:
            // The channel node made above is not returned. It belongs to the arena, so nothing has
            // to be freed here.
            error("unknown io transport: '" + cur().text + "'");
            advance();
            return nullptr;
    }
}

// ---- Graphs --------------------------------------------------------------------

LirnNode* Parser::parse_graph() {
    LirnNode* graph = node(NODE_GRAPH);
    advance();
    LirnLoc open = open_block("graph body");
    while (!at_block_end()) {
        size_t before = pos_;
        // Every edge is attached, even one whose parts were reported as missing, so the list may
        // hold incomplete edges after errors.
        lirn_nodelist_push(&graph->as.graph.edges, parse_graph_edge(false), arena_);
        // An edge is read through expect() and match-like checks with no unconditional advance, so
        // this step is what moves the loop on when no part of the edge was taken.
        if (pos_ == before) advance();
    }
    close_block(open, "graph body close");
    return graph;
}

LirnNode* Parser::parse_task_graph() {
    LirnNode* graph = node(NODE_TASK_GRAPH);
    advance();
    LirnLoc open = open_block("task_graph body");
    while (!at_block_end()) {
        size_t before = pos_;
        lirn_nodelist_push(&graph->as.graph.edges, parse_graph_edge(true), arena_);
        if (pos_ == before) advance();
    }
    close_block(open, "task_graph body close");
    return graph;
}

// Serves agent graphs and task graphs alike. The flag selects the node type and the wording of
// messages; the syntax accepted is the same.
LirnNode* Parser::parse_graph_edge(bool in_task_graph) {
    LirnNode* edge = node(in_task_graph ? NODE_TASK_EDGE : NODE_GRAPH_EDGE);
    std::string prefix = in_task_graph ? "task edge " : "edge ";
    edge->as.edge.from = intern(expect(TK::Ident, prefix + "from").text);
    expect(TK::Arrow, prefix + "arrow");
    // `done` has a token kind of its own, so expecting an identifier would reject it. It is stored
    // as a plain name in the same field as other targets.
    if (check(TK::Done)) {
        edge->as.edge.to = intern("done");
        advance();
    } else {
        edge->as.edge.to = intern(expect(TK::Ident, prefix + "to").text);
    }
    // Attributes are optional, and without them the edge keeps the values node() gave it.
    if (check(TK::LBracket)) parse_edge_attrs(edge, in_task_graph);
    return edge;
}

void Parser::parse_edge_attrs(LirnNode* edge, bool in_task_graph) {
    auto& e = edge->as.edge;
    advance();
    // Unlike block loops, this one does not stop where a declaration starts: only `]` or the end
    // of input ends it.
    while (!check(TK::RBracket) && !at_end()) {
        switch (cur().type) {
            case TK::OnSuccess:
                // Success and failure are separate flags, so one edge can carry both.
                e.on_success = 1;
                advance();
                break;
            case TK::OnFail:
                e.on_fail = 1;
                advance();
                break;
            case TK::MaxRetries:
                advance();
                expect(TK::Assign, "max_retries");
                e.max_retries = integer_prefix(expect(TK::Number, "retry count").text);
                e.has_max_retries = 1;
                break;
            case TK::Condition: {
                advance();
                expect(TK::Assign, "condition");
                const Token& text = expect(TK::String, in_task_graph ? "condition value" : "condition expr");
                // The condition stays as text in the edge and is not parsed here. A token of
                // another kind leaves it unset.
                if (text.type == TK::String) e.condition = intern(text.text);
                break;
            }
            default:
                advance();  // commas and anything unknown
        }
    }
    expect(TK::RBracket, in_task_graph ? "task edge attrs close" : "edge attrs close");
}

// ---- Roles, embeddings, storages ----------------------------------------------------

LirnNode* Parser::parse_role() { return parse_named_kv_decl(NODE_ROLE, "role name", "role body"); }

LirnNode* Parser::parse_embedding() {
    return parse_named_kv_decl(NODE_EMBEDDING, "embedding name", "embedding body");
}

LirnNode* Parser::parse_storage_def() { return parse_named_kv_decl(NODE_STORAGE, "storage name", "storage body"); }

// `mcp` stays an ordinary name everywhere else, so `mcp->call(...)` keeps working.
bool Parser::at_mcp_declaration() const {
    // All three tokens after one another are needed: `mcp`, a name and an opening brace. `mcp
    // name` without the brace is not a declaration.
    return cur().type == TK::Ident && cur().text == "mcp" && peek(1).type == TK::Ident && peek(2).type == TK::LBrace;
}

LirnNode* Parser::parse_mcp() { return parse_named_kv_decl(NODE_MCP, "mcp server name", "mcp body"); }

// Common path for roles, embeddings, storages and mcp servers, which differ only in node type and
// message wording. The introducing word must be the current token, as it is skipped unchecked.
LirnNode* Parser::parse_named_kv_decl(LirnNodeType type, const char* name_context, const char* body_context) {
    LirnNode* decl = node(type);
    advance();
    decl->as.decl.name = intern(expect(TK::Ident, name_context).text);
    // open_block runs while the arguments are evaluated, so the brace is already consumed when
    // parse_kv_block starts. That function then closes the block with the location passed to it.
    parse_kv_block(decl->as.decl.settings, open_block(body_context));
    return decl;
}

void Parser::parse_kv_block(LirnKVList& list, LirnLoc open) {
    while (!at_block_end()) {
        // Literals cannot be keys, so a loose one is skipped before it could be paired with a
        // following `=`.
        if (is_literal_token(cur().type)) {
            advance();
            continue;
        }
        std::string key = cur().text;
        advance();
        // A key with no `=` is dropped without an error, and the next token is tried as a key.
        if (match(TK::Assign)) lirn_kvlist_push(&list, intern(key), parse_pipeline(), arena_);
    }
    close_block(open, "block close");
}

// ---- Interop, parallel, spawn -------------------------------------------------------

// A python block where only statements belong is reported, then parsed and dropped.
void Parser::drop_nested_python(const char* message) {
    error(message);
    // The returned node is ignored on purpose of position alone: parsing moves past the closing
    // brace, so the enclosing body resumes after the block. It records an error of its own as well
    // if in_function_ is false.
    parse_interop_block();
}

LirnNode* Parser::parse_interop_block() {
    LirnNode* interop = node(NODE_INTEROP);
    // Saved before advancing, since it also decides below whether an input list may follow. A
    // token other than python, sql or shell is taken as C++, so callers must already be at a
    // language keyword.
    TK kind = cur().type;
    interop->as.interop.language = kind == TK::Python ? INTEROP_PYTHON
                                   : kind == TK::Sql  ? INTEROP_SQL
                                   : kind == TK::Shell ? INTEROP_SHELL
                                                       : INTEROP_CPP;
    advance();
    if (kind == TK::Python) {
        // Parsing continues after this error, so the block is consumed and still yields a node.
        if (!in_function_) error("PythonInteropError: python blocks are allowed only in global main and functions");
        if (check(TK::LBracket)) parse_python_inputs(interop);
    }
    expect(TK::LBrace, "interop block open");
    if (check(TK::RawCode)) {
        interop->as.interop.code = intern(cur().text);
        // The line is recorded only for raw code; text rebuilt from tokens has no single source
        // position to keep.
        interop->as.interop.code_line = cur().line;
        advance();
    } else {
        // Both branches stop in front of the closing brace, which the expect() below consumes.
        interop->as.interop.code = intern(rebuild_code_from_tokens());
    }
    expect(TK::RBrace, "interop block close");
    return interop;
}

void Parser::parse_python_inputs(LirnNode* interop) {
    advance();
    std::set<std::string> seen;
    while (!check(TK::RBracket) && !at_end()) {
        if (!check(TK::Ident)) error("PythonInteropError: expected Python input name");
        std::string name = cur().text;
        advance();
        expect(TK::Assign, "Python input assignment");
        LirnNode* value = parse_pipeline();
        // Checked after the value is parsed, and the pair is stored even when the name is
        // repeated. The error therefore carries the position of the token after the value.
        if (!seen.insert(name).second) error("PythonInteropError: duplicate input '" + name + "'");
        lirn_kvlist_push(&interop->as.interop.inputs, intern(name), value, arena_);
        // A comma leads back to the loop test, so `[a = 1, ]` is accepted with its trailing comma.
        if (!match(TK::Comma)) break;
    }
    expect(TK::RBracket, "Python input list close");
}

// Without a raw code token the block's text is rebuilt from its tokens, up to the
// brace that closes it (left for the caller to consume).
std::string Parser::rebuild_code_from_tokens() {
    std::string code;
    // Starts at 1 for the brace the caller has already consumed, so the first unmatched closing
    // brace brings it to 0.
    int depth = 1;
    for (;;) {
        if (at_end()) {
            // The text collected so far is returned, and the caller's expect() for the closing
            // brace then fails too.
            error("unterminated interop block");
            return code;
        }
        const Token& token = cur();
        // The decrement happens only for a closing brace, because the type is tested first. When
        // it does not reach 0 the brace is an inner one and is copied below.
        if (token.type == TK::RBrace && --depth == 0) return code;
        // Tokens are separated by one space, except at the start of a line. The tokens `a { b } }`
        // give `a {`, a newline, `b }` and a newline; the last brace is left in place.
        if (!code.empty() && code.back() != '\n') code += ' ';
        if (token.type == TK::LBrace) {
            ++depth;
            code += "{\n";
        } else if (token.type == TK::RBrace) {
            code += "}\n";
        } else if (token.type == TK::String) {
            code += "\"" + token.text + "\"";
        } else {
            code += token.text;
        }
        advance();
    }
}

LirnNode* Parser::parse_parallel_block() {
    LirnNode* parallel = node(NODE_PARALLEL);
    advance();
    // parse_body handles the braces as well as the statements, so only the keyword is consumed
    // here.
    parse_body(parallel->as.block.body, "parallel body", "parallel body close");
    return parallel;
}

LirnNode* Parser::parse_spawn() {
    LirnNode* spawn = node(NODE_SPAWN);
    advance();
    spawn->as.spawn.agent = intern(expect(TK::Ident, "spawn agent").text);
    // The parentheses are optional and hold at most one expression. `spawn a` and `spawn a()` both
    // leave the input as node() set it.
    if (match(TK::LParen)) {
        if (!check(TK::RParen)) spawn->as.spawn.input = parse_pipeline();
        expect(TK::RParen, "spawn args");
    }
    return spawn;
}

}  // namespace lirn
