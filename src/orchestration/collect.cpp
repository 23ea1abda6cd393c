// Declaration collection: turns a program's top-level declarations into runtime state.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "frontend/source_tree.h"
#include "interop/mcp_client.h"
#include "memory/semantic_memory.h"
#include "modules/http.h"
#include "modules/sql.h"
#include "orchestration/graph_engine.h"
#include "orchestration/orchestrator.h"

namespace lirn {

namespace fs = std::filesystem;

namespace {

// Files importing one another, one inside the other, before collection stops:
// each level takes native stack, and no sane program nests this deep.
constexpr int kMaxImportDepth = 64;

// The "dim" setting of an embedding block: a base-10 integer at the start of the text.
int32_t embedding_dim(const std::string& embedding, const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long parsed = std::strtol(start, &end, 10);
    // end == start means that no digits were read, as for "abc"; "768 floats" gives 768, because
    // text after the number is ignored. The range tests matter where long has 64 bits; where it
    // has 32, ERANGE catches the overflow.
    if (end == start || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        throw std::runtime_error("embedding " + embedding + ": dim must be an integer, got \"" + text + "\"");
    }
    return static_cast<int32_t>(parsed);
}

}  // namespace

// Absolute, lexically normal, links resolved where they exist, "/" separators.
std::string canonical_path(const std::string& path) {
    // Serves as the identity of an imported file: "lib/../a.lirn" and "a.lirn" must give the same
    // text, or the file would be collected twice. It does not throw on filesystem errors; each
    // step falls back to a less resolved form of the path.
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) absolute = fs::path(path);
    // The weak form also accepts a path whose last parts do not exist, so a missing file still
    // gets a full name for the error message.
    fs::path canonical = fs::weakly_canonical(absolute, error);
    if (error) canonical = absolute.lexically_normal();
    return canonical.generic_string();
}

// The main program's declarations go straight into the globals; an imported file goes through
// collect_into with a child scope instead.
void Orchestrator::collect(const LirnNode* program) { collect_into(program, fiber_.globals()); }

// Makes a single pass in source order, and settings are evaluated as they are met. A setting can
// therefore use what stands above it, but not a function or import declared further down.
void Orchestrator::collect_into(const LirnNode* program, const EnvPtr& env) {
    const LirnNodeList& items = program->as.program.items;
    for (int32_t i = 0; i < items.count; ++i) {
        const LirnNode* item = items.items[i];
        if (!item) continue;
        switch (item->type) {
            case NODE_IMPORT: collect_import(item, env); break;
            case NODE_FLOW: collect_flow(item, env); break;
            case NODE_AGENT: collect_agent(item, env); break;
            case NODE_EMBEDDING: collect_embedding(item, env); break;
            case NODE_GRAPH: {
                const LirnNodeList& edges = item->as.graph.edges;
                // Edges go into the orchestrator's one graph and not into env, so those of
                // imported files join the same graph.
                for (int32_t e = 0; e < edges.count; ++e) graph_->add_edge(graph_edge_of(edges.items[e]));
                break;
            }
            case NODE_STORAGE: collect_storage(item, env); break;
            case NODE_MCP: collect_mcp(item, env); break;
            case NODE_MAIN:
                // The leading underscore keeps this marker from being copied to an importing file.
                // The node below is held by the program itself, so the main collected last is the
                // one that stays.
                env->set("__global_main__", LirnValue::make_string("__has_global_main__"));
                fiber_.program().global_main = item;
                break;
            case NODE_FUNC:
                if (item->as.func.name) {
                    fiber_.define_function(item, env, false);
                    fiber_.log(LirnLogLevel::Debug, std::string("func registered: ") + item->as.func.name);
                }
                break;
            default: break;
        }
    }
}

// Publishes the flow's settings in two forms, as single "flow.<key>" bindings and as one record
// under the flow's name, and then copies those that steer the run into the program.
void Orchestrator::collect_flow(const LirnNode* flow, const EnvPtr& env) {
    const std::string name = flow->as.flow.name ? flow->as.flow.name : "";
    // Set before the settings are read, so a version declared in the flow replaces it.
    env->set("flow.version", LirnValue::make_string("1.0"));
    if (!name.empty()) env->set("flow.name", LirnValue::make_string(name));
    LirnValue record = LirnValue::make_dict();
    record.mut_entries()["name"] = LirnValue::make_string(name);
    record.mut_entries()["database"] = LirnValue::make_dict();
    // Gives flow.database a value even when the flow declares none.
    env->set("flow.database", LirnValue::make_dict());
    bool database_seen = false;
    const LirnKVList& settings = flow->as.flow.settings;
    for (int32_t i = 0; i < settings.count; ++i) {
        const std::string key = settings.items[i].key ? settings.items[i].key : "";
        // Skipped before evaluation, so this setting gets neither a binding nor an entry in the
        // record.
        if (key == kServeSetting) continue;
        LirnValue value = fiber_.eval(settings.items[i].value, env);
        if (key == "database") {
            // The flag is needed because an empty flow.database is bound beforehand, so the
            // binding's presence does not show that one was declared.
            if (database_seen) {
                throw std::runtime_error("FlowDatabaseError: " + name + ".database may be declared only once");
            }
            database_seen = true;
            validate_flow_databases(name, value);
        }
        // A timeout of the wrong kind stops collection, whereas a delay that is no number is
        // merely left out further down.
        if (key == "timeout" && value.kind() != LirnValue::Kind::Number) {
            throw std::runtime_error("flow: timeout must be a number");
        }
        // Bound at once, so a later setting of the same flow can refer to this one. The copy into
        // env must come before the value is moved into the record.
        env->set("flow." + key, value);
        record.mut_entries()[key] = std::move(value);
    }
    if (!name.empty()) env->set(name, std::move(record));

    const LirnOutputConfig& output = flow->as.flow.output;
    fiber_.program().log_settings.format = output.format;
    fiber_.program().log_settings.level = output.level;
    fiber_.program().log_settings.to_file = output.to_file;
    // Logs keep a destination: with neither file nor stdout asked for, stdout is switched on.
    fiber_.program().log_settings.to_stdout = output.to_stdout || !output.to_file;
    fiber_.program().log_settings.file = output.file ? output.file : "";
    fiber_.program().log_settings.metrics = output.metrics;

    LirnValue delay = env->get("flow.delay");
    // Anything but a number leaves the program's delay as it was; the timeout below works the same
    // way.
    if (delay.kind() == LirnValue::Kind::Number) fiber_.program().flow_delay = delay.number();
    LirnValue timeout = env->get("flow.timeout");
    if (timeout.kind() == LirnValue::Kind::Number) fiber_.program().flow_timeout = timeout.number();
    LirnValue debug = env->get("flow.debug");
    // Debug counts as on unless the flow sets it to a Bool. As this is written for every flow,
    // even one that does not mention debug, collect_import saves the importer's value and puts it
    // back.
    fiber_.program().debug = debug.kind() == LirnValue::Kind::Bool ? debug.b() : true;
}

namespace {

// Callers check is_number first. A plain cast of an out-of-range double to int is undefined in
// C++, hence the saturating one.
int32_t setting_int(const LirnValue& value) { return saturating_cast<int32_t>(value.number()); }
bool is_number(const LirnValue& value) { return value.kind() == LirnValue::Kind::Number; }
bool is_true(const LirnValue& value) { return value.kind() == LirnValue::Kind::Bool && value.b(); }

// An agent's `stop` setting: one text, or a List of them.
std::vector<std::string> stop_sequences(const LirnValue& value) {
    // A single value becomes a list of one, so readers deal with one shape; an empty List gives no
    // sequences.
    if (value.kind() != LirnValue::Kind::List) return {to_string(value)};
    std::vector<std::string> sequences;
    for (const LirnValue& item : value.items()) sequences.push_back(to_string(item));
    return sequences;
}

}  // namespace

// Shared by the agent setting and the task setting of the same name; `owner` tells them apart in
// the message.
int32_t tool_rounds(const LirnValue& value, const std::string& owner) {
    // Written as !(x >= 0) so that NaN fails too, since comparisons with NaN are false. 3 passes,
    // while -1 and 2.5 are refused.
    if (value.kind() != LirnValue::Kind::Number || !(value.number() >= 0) || value.number() != std::floor(value.number())) {
        throw std::runtime_error(owner + ": max_tool_rounds must be a whole number, 0 or more");
    }
    return saturating_cast<int32_t>(value.number());
}

namespace {

// How each agent setting is read. A Number setting given another kind of value is ignored;
// the model settings also note that the agent named them, so only those are sent.
using AgentSettingReader = void (*)(AgentDef&, const LirnValue&);
// Keys must match exactly. To add a setting, add an entry here; collect_agent evaluates the value
// and passes it on without checking its kind, so each reader has to do that.
const std::unordered_map<std::string, AgentSettingReader> kAgentSettings = {
    {"f16_kv",
     [](AgentDef& a, const LirnValue& v) {
         // Given something other than a Bool, this one falls back to true, while low_vram and
         // gpu_fallback fall back to false.
         a.settings.f16_kv = v.kind() == LirnValue::Kind::Bool ? v.b() : true;
         a.settings.has_f16_kv = true;
     }},
    {"low_vram",
     [](AgentDef& a, const LirnValue& v) {
         a.settings.low_vram = is_true(v);
         a.settings.has_low_vram = true;
     }},
    {"gpu_fallback", [](AgentDef& a, const LirnValue& v) { a.settings.gpu_fallback = is_true(v); }},
    {"num_ctx",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) a.settings.num_ctx = setting_int(v);
     }},
    {"num_gpu",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) a.settings.num_gpu = setting_int(v);
     }},
    {"main_gpu",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) {
             a.settings.main_gpu = setting_int(v);
             a.settings.has_main_gpu = true;
         }
     }},
    {"num_batch",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) a.settings.num_batch = setting_int(v);
     }},
    {"max_tokens",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) {
             a.settings.max_tokens = setting_int(v);
             a.settings.has_max_tokens = true;
         }
     }},
    {"num_thread",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) a.settings.num_thread = setting_int(v);
     }},
    {"temperature",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) {
             a.settings.temperature = v.number();
             a.settings.has_temperature = true;
         }
     }},
    {"seed",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) {
             a.settings.seed = saturating_cast<int64_t>(v.number());
             a.settings.has_seed = true;
         }
     }},
    {"top_p",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) {
             a.settings.top_p = v.number();
             a.settings.has_top_p = true;
         }
     }},
    {"stop", [](AgentDef& a, const LirnValue& v) { a.settings.stop = stop_sequences(v); }},
    {"compute", [](AgentDef& a, const LirnValue& v) { a.settings.device = to_string(v); }},
    {"delay",
     [](AgentDef& a, const LirnValue& v) {
         if (is_number(v)) a.delay = v.number();
     }},
    {"timeout",
     [](AgentDef& a, const LirnValue& v) {
         // Unlike the other numeric settings read directly here, a timeout of another kind is an
         // error and is not ignored.
         if (!is_number(v)) throw std::runtime_error("agent " + a.name + ": timeout must be a number");
         a.timeout = v.number();
     }},
    {"max_tool_rounds", [](AgentDef& a, const LirnValue& v) { a.tools.max_rounds = tool_rounds(v, "agent " + a.name); }},
};

}  // namespace

// Fills a local AgentDef and puts it into the program at the very end, so a setting that throws
// leaves an earlier agent of the same name as it was.
void Orchestrator::collect_agent(const LirnNode* node, const EnvPtr& env) {
    const auto& decl = node->as.agent;
    AgentDef agent;
    // The name has to be in place before the settings are read, because the timeout and
    // max_tool_rounds readers use it in their messages.
    agent.name = decl.name ? decl.name : "";
    if (decl.provider) agent.provider = decl.provider;
    if (decl.model) agent.model = decl.model;
    // The bodies and task nodes are kept as pointers into the syntax tree, so the tree's arena
    // must live as long as the agent.
    agent.main_body = decl.main;
    agent.task_graph = decl.task_graph;
    agent.confidence = decl.validation.confidence;
    agent.format = decl.validation.format ? decl.validation.format : "";
    agent.max_retries = decl.validation.max_retries;
    agent.on_fail = decl.validation.on_fail;
    agent.has_confidence = decl.validation.has_confidence;
    agent.has_format = decl.validation.has_format;
    agent.has_max_retries = decl.validation.has_max_retries;
    agent.has_on_fail = decl.validation.has_on_fail;

    for (int32_t i = 0; i < decl.settings.count; ++i) {
        const std::string key = decl.settings.items[i].key ? decl.settings.items[i].key : "";
        if (key == "tools") {
            agent.tools.tools = decl.settings.items[i].value;  // names, read at each model call
            continue;
        }
        // Evaluated even if no reader knows the key, so errors and effects of the expression still
        // happen; the value itself is then ignored.
        LirnValue value = fiber_.eval(decl.settings.items[i].value, env);
        auto reader = kAgentSettings.find(key);
        if (reader != kAgentSettings.end()) reader->second(agent, value);
    }
    for (int32_t i = 0; i < decl.tasks.count; ++i) {
        const LirnNode* task = decl.tasks.items[i];
        std::string task_name = task->as.task.name ? task->as.task.name : "";
        agent.tasks[task_name] = task;
        // The order is kept next to the lookup table because exec_agent runs the tasks in the
        // order they were declared.
        agent.task_order.push_back(task_name);
    }
    // Copied out first, since the agent is moved from in the insertion below.
    std::string name = agent.name;
    // Must be tested before the insertion. An agent declared again replaces the earlier definition
    // but keeps its first place in the order.
    if (!fiber_.program().agents.count(name)) fiber_.program().agent_order.push_back(name);
    fiber_.program().agents.insert_or_assign(name, std::move(agent));
}

void Orchestrator::collect_embedding(const LirnNode* node, const EnvPtr& env) {
    // Starts from the host's configuration, so a block needs to name only what it changes.
    EmbedConfig config = host_embed_config(fiber_.runtime().context.embed_endpoint, fiber_.runtime().context.http_tap);
    const std::string name = node->as.decl.name ? node->as.decl.name : "";
    const LirnKVList& settings = node->as.decl.settings;
    for (int32_t i = 0; i < settings.count; ++i) {
        const std::string key = settings.items[i].key ? settings.items[i].key : "";
        // Each value is turned into text first, so dim may be written as a number or as a string;
        // embedding_dim parses it back.
        std::string text = to_string(fiber_.eval(settings.items[i].value, env));
        if (key == "provider") config.provider = text;
        else if (key == "model") config.model = text;
        else if (key == "endpoint") config.endpoint = text;
        else if (key == "key") config.key = text;
        else if (key == "dim") config.dim = embedding_dim(name, text);
    }
    // Replaces the semantic memory in the context, so the embedding block collected last is the
    // one in use.
    fiber_.runtime().context.semantic = std::make_shared<SemanticMemory>(config);
    fiber_.log(LirnLogLevel::Info, "embedding: " + name + " [" + config.provider + "/" + config.model + "]");
}

namespace {

// Marked noreturn, so the readers below can test a value and go on to use it without an else
// branch. It needs config.name, which collect_mcp sets before reading any setting.
[[noreturn]] void mcp_setting_fail(const mcp::ServerConfig& config, const std::string& what) {
    throw std::runtime_error("mcp " + config.name + ": " + what);
}

// How each setting of an `mcp` declaration is read into the server's configuration.
using McpSettingReader = void (*)(mcp::ServerConfig&, const LirnValue&);
// The table also defines which settings are allowed, as collect_mcp rejects a key that is not in
// it.
const std::unordered_map<std::string, McpSettingReader> kMcpSettings = {
    {"command",
     [](mcp::ServerConfig& c, const LirnValue& v) {
         if (!v.is_string() || v.s().empty()) mcp_setting_fail(c, "command must be a non-empty string");
         c.program = v.s();
     }},
    {"args",
     [](mcp::ServerConfig& c, const LirnValue& v) {
         if (!v.is_list()) mcp_setting_fail(c, "args must be a list");
         for (const LirnValue& item : v.items()) c.arguments.push_back(to_string(item));
     }},
    {"env",
     [](mcp::ServerConfig& c, const LirnValue& v) {
         if (!v.is_dict()) mcp_setting_fail(c, "env must be a dictionary");
         for (const auto& [name, value] : v.entries()) {
             // Entries are stored as "NAME=value", so a name containing '=' would be split in the
             // wrong place: name "A=B" with value "c" would read as A set to "B=c".
             if (name.empty() || name.find('=') != std::string::npos) mcp_setting_fail(c, "env has an invalid name");
             c.environment.push_back(name + "=" + to_string(value));
         }
     }},
    {"url",
     [](mcp::ServerConfig& c, const LirnValue& v) {
         if (!v.is_string() || v.s().empty()) mcp_setting_fail(c, "url must be a non-empty string");
         c.url = v.s();
     }},
    {"headers",
     [](mcp::ServerConfig& c, const LirnValue& v) {
         if (!v.is_dict()) mcp_setting_fail(c, "headers must be a dictionary");
         for (const auto& [name, value] : v.entries()) {
             std::string lower = name;
             // The cast to unsigned char is needed because tolower is undefined for negative
             // values, which char may hold for bytes above 127.
             for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             // HTTP header names ignore case, so the check uses the lower-case form while the
             // header keeps the spelling it was given.
             if (mcp::is_protocol_header(lower)) mcp_setting_fail(c, "headers may not set " + name + ": the client sends it");
             c.headers[name] = to_string(value);
         }
     }},
    {"timeout",
     [](mcp::ServerConfig& c, const LirnValue& v) {
         // !(x > 0) refuses NaN together with zero and negative numbers. The upper limit of 86400
         // seconds, one day, is itself allowed.
         if (!v.is_number() || !(v.number() > 0) || v.number() > 86400) {
             mcp_setting_fail(c, "timeout must be a number of seconds above 0 and at most 86400");
         }
         c.timeout = v.number();
     }},
};

}  // namespace

// The server starts on first use; the registry, shared by the run's branches, ends it with the run.
void Orchestrator::collect_mcp(const LirnNode* node, const EnvPtr& env) {
    mcp::ServerConfig config;
    config.name = node->as.decl.name ? node->as.decl.name : "";
    const LirnKVList& settings = node->as.decl.settings;
    for (int32_t i = 0; i < settings.count; ++i) {
        const std::string key = settings.items[i].key ? settings.items[i].key : "";
        auto reader = kMcpSettings.find(key);
        // Stricter than agents and embeddings, which pass over unknown keys: a misspelt setting
        // stops collection here.
        if (reader == kMcpSettings.end()) mcp_setting_fail(config, "unknown setting '" + key + "'");
        reader->second(config, fiber_.eval(settings.items[i].value, env));
    }
    // The two sides are equal both when neither is given and when both are, so this one test
    // demands exactly one of program and url.
    if (config.program.empty() == config.url.empty()) {
        mcp_setting_fail(config, "give either command = \"...\" or url = \"...\"");
    }
    if (!config.url.empty()) {
        // The headers go through the HTTP client's own checks now, not at the first request.
        HttpOptions checked;
        for (const auto& [name, value] : config.headers) add_request_header(checked, name, value);
    }
    // The registry is made with the first mcp declaration, and later ones add to the same object.
    if (!fiber_.runtime().context.tool_sources) fiber_.runtime().context.tool_sources = std::make_shared<ToolSourceRegistry>();
    fiber_.log(LirnLogLevel::Info, "mcp: " + config.name + (config.url.empty() ? " [stdio]" : " [http]"));
    // The name is copied because config is moved into the client before add() runs, so a reference
    // to config.name would by then point at a moved-from string.
    const std::string name = config.name;
    fiber_.runtime().context.tool_sources->add(name, std::make_shared<mcp::Client>(std::move(config)));
}

// The settings are evaluated, for their errors and effects, but nothing reads them: a storage
// is reached through sql-> and storage->query, which take their connection as an argument.
void Orchestrator::collect_storage(const LirnNode* node, const EnvPtr& env) {
    const std::string name = node->as.decl.name ? node->as.decl.name : "";
    const LirnKVList& settings = node->as.decl.settings;
    for (int32_t i = 0; i < settings.count; ++i) fiber_.eval(settings.items[i].value, env);
    // The storage's name evaluates to itself as text, so it can be written without quotes where a
    // name is expected.
    env->set(name, LirnValue::make_string(name));
}

// Collects another source file in a child scope and then copies its public names into the
// importer's. Agents, graph edges and a main need no copying, because they are kept outside the
// scopes.
void Orchestrator::collect_import(const LirnNode* node, const EnvPtr& env) {
    const std::string target = node->as.import_decl.name ? node->as.import_decl.name : "";
    fiber_.log(LirnLogLevel::Info, "import: " + target);
    // A bare name such as `web` is logged and loads nothing. A slash, a backslash or ".lirn" in
    // the name marks it as a file.
    if (target.empty() || (target.find('/') == std::string::npos && target.find('\\') == std::string::npos &&
                         target.find(".lirn") == std::string::npos)) {
        return;
    }
    fs::path path(target);
    // Relative paths start from the importing file's directory, not from the working directory:
    // "lib/a.lirn" imported by "/proj/main.lirn" is "/proj/lib/a.lirn". Both root tests are needed
    // because a Windows path may have a drive without a leading slash, or the reverse.
    if (!path.has_root_name() && !path.has_root_directory() && !fiber_.program().source_path.empty()) {
        path = fs::path(fiber_.program().source_path).parent_path() / path;
    }
    const std::string canonical = canonical_path(path.string());
    // Comes before the depth check, so naming a file that is already loaded gives a warning at any
    // depth.
    if (fiber_.program().imported_files.count(canonical)) {
        fiber_.log(LirnLogLevel::Warn, "import: already imported " + canonical + " — skipping");
        return;
    }
    // import_depth_ counts the imports still open: 64 may be nested in one another, and the 65th
    // throws.
    if (import_depth_ >= kMaxImportDepth) {
        throw std::runtime_error("import: " + canonical + " is nested more than " + std::to_string(kMaxImportDepth) +
                                 " imports deep");
    }
    // Entered before the file's own imports are collected, which ends cycles: if imported file a
    // imports b and b imports a, the second a is skipped.
    fiber_.program().imported_files.insert(canonical);
    std::ifstream file(canonical, std::ios::binary);
    if (!file) throw std::runtime_error("import: file not found: " + canonical);
    std::stringstream content;
    content << file.rdbuf();

    LirnArena* arena = lirn_arena_new(0x40000);
    // Handed to the program before parsing starts, so an exception does not lose track of the
    // arena. Its nodes are needed after this method returns, because agents and the global main
    // point into them.
    fiber_.program().arenas.push_back(arena);
    SourceTree tree = read_source(content.str(), canonical, arena);
    if (tree.has_errors()) {
        // A file that failed to parse has contributed nothing, so it is not left marked as
        // imported.
        fiber_.program().imported_files.erase(canonical);
        SourceTree::FirstError first = tree.first_error();
        throw std::runtime_error("import: " + std::string(first.stage) + " error in " + canonical + ":" +
                                 std::to_string(first.line) + ": " + first.message);
    }
    const LirnNode* program = tree.root;
    // Has to be a real copy: source_path is overwritten below, and the guard holds a reference to
    // this string. Declared before the guard, it also outlives it.
    const std::string saved_source = fiber_.program().source_path;
    const bool saved_debug = fiber_.program().debug;
    struct RestoreSource {
        Orchestrator& self;
        const std::string& path;
        bool debug;
        // Runs on errors in the imported file as well, so the importer gets back its own path and
        // debug flag. The decrement pairs with the increment right after the guard.
        ~RestoreSource() {
            self.fiber_.program().source_path = path;
            self.fiber_.program().debug = debug;
            --self.import_depth_;
        }
    } restore{*this, saved_source, saved_debug};
    ++import_depth_;
    // Makes relative imports inside the loaded file start from that file's own directory.
    fiber_.program().source_path = canonical;
    // Its own scope keeps the file's private names and flow settings away from the importer.
    EnvPtr child = Env::make(env);
    collect_into(program, child);
    child->each_binding([&env](std::string_view name, const LirnValue& value) {
        // `helper` is exported, while `_tmp` and `flow.timeout` stay behind in the child scope. An
        // exported name replaces a binding of the same name that the importer already had.
        if (name.empty() || name[0] == '_' || name.starts_with("flow.")) return;
        env->set(name, value);
    });
    fiber_.log(LirnLogLevel::Info, "import: loaded " + canonical);
}

}  // namespace lirn
