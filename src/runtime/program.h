// What collecting a script declares: its agents, its global main and its flow's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/provider_adapter.h"
#include "frontend/ast.h"

namespace lirn {

// The tools a model call offers. The `tools` setting is kept as written and read when the
// call is made, so functions declared later and tool sources started since both count.
constexpr int32_t kDefaultToolRounds = 8;
struct ToolSettings {
    const LirnNode* tools = nullptr;  // null: the model is offered no tools
    int32_t max_rounds = kDefaultToolRounds;
};

// One collected agent declaration. Names point into the program's arena.
struct AgentDef {
    std::string name;
    std::string provider = "ollama";
    std::string model = "llama3";
    ModelSettings settings;
    double delay = 0;
    double timeout = 0;
    ToolSettings tools;
    const LirnNode* main_body = nullptr;
    const LirnNode* task_graph = nullptr;
    double confidence = 0;
    std::string format;
    int32_t max_retries = 0;
    int32_t on_fail = 0;
    int32_t has_confidence = 0, has_format = 0, has_max_retries = 0, has_on_fail = 0;
    std::unordered_map<std::string, const LirnNode*> tasks;
    std::vector<std::string> task_order;

    const LirnNode* find_task(const std::string& task) const {
        auto it = tasks.find(task);
        return it == tasks.end() ? nullptr : it->second;
    }
};

// How log lines are written; filled from a flow's `output { }` block.
struct LogSettings {
    int format = 0;  // 0 text, 1 minimal, 2 JSON lines, 3 silent
    int level = 1;
    bool to_file = false;
    bool to_stdout = true;
    std::string file;
    bool metrics = false;
};

// One collected script, shared by the fiber that collected it and every branch it
// forks. Only collection writes it; branches never collect.
struct Program {
    Program() = default;
    ~Program() {
        for (LirnArena* arena : arenas) lirn_arena_free(arena);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::unordered_map<std::string, AgentDef> agents;
    // Agent names in declaration order: the order walks over the registry follow.
    std::vector<std::string> agent_order;
    const LirnNode* global_main = nullptr;
    // Canonical paths of the files collected, so each is imported once.
    std::set<std::string> imported_files;
    // The flow's settings.
    bool debug = true;
    LogSettings log_settings;
    double flow_delay = 0;
    double flow_timeout = 0;
    // The file being collected (an import's while it is), named in errors, and the main
    // file's lines, quoted in them.
    std::string source_path;
    std::shared_ptr<const std::vector<std::string>> source_lines;
    // The trees of imported files, which the declarations above point into.
    std::vector<LirnArena*> arenas;
};

}  // namespace lirn
