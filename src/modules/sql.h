// SQL module: SQLite connections shared by an interpreter family, reached from
// `sql->…` calls, `storage->query`, `sql { … }` blocks and flow databases.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/execution_control.h"
#include "core/value.h"

namespace lirn {

// Identity of the interpreter making a request. Transactions belong to the
// owner that opened them; 0 means "no owner", so interpreters use non-zero ids.
using SqlOwner = uint64_t;

// One per interpreter family; every member is safe to call from several threads.
// Failures are std::runtime_error with "SqlError: …" texts; an ExecutionInterrupted
// (the caller's budget, the request's own "SQL request" deadline, cancellation)
// passes through unchanged for the module dispatch to sort out.
class SqlRuntime {
public:
    SqlRuntime();
    ~SqlRuntime();  // closes every connection still open
    SqlRuntime(const SqlRuntime&) = delete;
    SqlRuntime& operator=(const SqlRuntime&) = delete;

    // Runs `sql->name(args…)`: connect, connection, validate, query, execute,
    // script, begin, commit, rollback, close, is_open and use (which answers the
    // handle of an open connection; binding it in the scope is the caller's part).
    LirnValue call(const std::string& name, const std::vector<LirnValue>& args, const ExecutionControl& control,
                   SqlOwner owner);

    // Rolls back every transaction `owner` still holds open; for interpreters going away.
    void release_owner(SqlOwner owner);

    // Checks a configuration dictionary without opening anything. Flow
    // declarations pass `for_flow_database` = true, which also demands explicit
    // "driver" and "database" fields.
    static void validate_config(const LirnValue& config, bool for_flow_database);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The module-call entry of the dispatch: `sql->fn(args…)`; `storage->query` comes here as "query".
LirnValue sql_module_call(SqlRuntime& runtime, const std::string& fn, const std::vector<LirnValue>& args,
                          const ExecutionControl& control, SqlOwner owner);

// Runs the verbatim text of a `sql { … }` block as a script on `connection`, the
// scope's "__sql_connection__" binding (nullptr when the scope has none). Returns
// the dictionary the block binds as "sql": "result" and "__result__" (the rows of
// the last statement), "results" (every statement's result) and "connection".
LirnValue sql_block_run(SqlRuntime& runtime, const LirnValue* connection, const std::string& text,
                        const ExecutionControl& control, SqlOwner owner);

// "FlowDatabaseError: " + flow + ".database." + alias + ": " + the module's
// message, from an error of validate_config (its "SqlError: " prefix dropped).
std::string flow_database_error(const std::string& flow, const std::string& alias, const std::string& sql_error);

// Validates one flow's `database` registry (alias -> configuration) the way
// declaration collection needs it; throws std::runtime_error with the
// "FlowDatabaseError: …" texts. Opens nothing and registers no name.
void validate_flow_databases(const std::string& flow, const LirnValue& registry);

}  // namespace lirn
