// What a fiber hands to the layers above the evaluator: agents and their tasks, agent and task
// graphs, pipelines, parallel blocks and interop blocks. Each fiber has its host
// (orchestration/orchestrator.h); a branch's fiber has one of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/value.h"
#include "frontend/ast.h"
#include "runtime/program.h"

namespace lirn {

class FiberHost {
public:
    // `Agent(input)`, `Agent.run(input)`: one invocation of `agent` in a child of `env`.
    virtual LirnValue invoke_agent(const AgentDef& agent, const LirnValue& input, const EnvPtr& env) = 0;
    // `target->function(args)` where the target is no module: an agent or one of its tasks.
    virtual LirnValue agent_task_call(const LirnNode* node, const std::string& target, const std::string& function,
                                      std::vector<LirnValue> args, const EnvPtr& env) = 0;
    // `object.name` when it names a task output: `T.output` of a task of the running agent,
    // `A.T.output` and `A.T` of a registered agent A. Nothing when it names none.
    virtual std::optional<LirnValue> task_output_named(const LirnNode* object, std::string_view name) = 0;
    // The output stored under `qualified` ("agent.task"), or null.
    virtual const LirnValue* cached_task_output(const std::string& qualified) const = 0;
    virtual LirnValue pipeline(const LirnNode* node, const EnvPtr& env) = 0;
    // `run name`.
    virtual LirnValue run_statement(const LirnNode* node, const EnvPtr& env) = 0;
    virtual LirnValue spawn(const LirnNode* node, const EnvPtr& env) = 0;
    virtual LirnValue parallel(const LirnNodeList& statements, const EnvPtr& env) = 0;
    virtual LirnValue interop(const LirnNode* node, const EnvPtr& env) = 0;

protected:
    ~FiberHost() = default;
};

}  // namespace lirn
