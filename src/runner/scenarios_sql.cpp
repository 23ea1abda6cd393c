// SQL module and flow database scenarios.
#include <sstream>

#include "runner/scenarios.h"
#include "runner/script_runner.h"

namespace lirn::scenarios {

namespace {
// Callers splice this in as the value of "primary" and close the surrounding braces themselves.
// The sql delimiter on the raw strings matters because script text such as INTEGER)" would end a
// plain R"( literal.
const char* const kMemoryConfig = R"sql({"driver":"sqlite","database":":memory:"})sql";
}

// The connection settings are read from the flow's database entry inside an ordinary function, and
// the handle returned by connect is passed straight to query. A row is addressed by index, then by
// column alias.
void sql_flow_configuration_and_function_handle() {
    check_number(run(std::string(R"sql(flow Data { input="x" debug=false database={"primary":)sql") + kMemoryConfig + R"sql(} }
        func answer() {
            db = sql->connect(Data.database["primary"])
            rows = sql->query(db, "SELECT 42 AS answer")
            return rows[0]["answer"]
        }
        main { return answer() })sql"),
                 42);
}

// The connection is reached in two ways at once: the agent looks it up by the name given to
// connect, while direct() receives the handle as an argument. Both branches read 42, so the sum is
// 84.
void sql_agent_lookup_and_parallel_reads() {
    check_number(run(R"sql(flow F { debug=false }
        agent Reader { provider ollama model llama3 main {
            db = sql->connection("primary")
            rows = sql->query(db, "SELECT 42 AS answer")
            return rows[0]["answer"] } }
        func direct(db) { rows = sql->query(db, "SELECT 42 AS answer") return rows[0]["answer"] }
        main {
            db = sql->connect({"name":"primary"})
            parallel { a=Reader("go") b=direct(db) }
            return a + b
        })sql"),
                 84);
}

// The block's end must be found by brace matching that skips quoted identifiers, bracketed names,
// comments and string literals; counting any of those braces would cut the SQL short or run past
// it. CREATE TABLE and SELECT each add an entry, so sql.results has 2, and sql.result holds the
// SELECT's rows.
void sql_raw_literals_comments_and_quoted_identifiers() {
    LirnValue result = run(R"sql(flow F { debug=false } main {
        db = sql->connect({})
        sql->use(db)
        sql {
            CREATE TABLE "b{" ([a}] TEXT, note TEXT); -- a comment with a } brace
            /* a block comment with } and { */
            SELECT 42 AS answer, '}' AS brace, 'it''s {' AS quoted, (SELECT count(*) FROM "b{") AS stored;
        }
        return [sql.result[0]["answer"], sql.result[0]["brace"], sql.result[0]["quoted"], sql.results.length()]
    })sql");
    check_number(item(result, 0), 42);
    check_text(item(result, 1), "}");
    check_text(item(result, 2), "it's {");
    check_number(item(result, 3), 2);
}

// Each failure has its own try, so the script goes on to the next: a sql block with no connection
// selected, one placeholder with an empty parameter list, and a handle used after close. The texts
// are checked in that order, so a new case belongs at the end.
void sql_explicit_connection_and_catchable_errors() {
    LirnValue result = run(R"sql(flow F { debug=false } main {
        errors = 0 texts = []
        try { sql { SELECT 1; } } catch err { errors = errors + 1 texts.append(err) }
        db = sql->connect({})
        try { sql->query(db, "SELECT ?", []) } catch err { errors = errors + 1 texts.append(err) }
        sql->close(db)
        try { sql->query(db, "SELECT 1") } catch err { errors = errors + 1 texts.append(err) }
        return [errors, texts]
    })sql");
    check_number(item(result, 0), 3);
    const LirnValue& texts = item(result, 1);
    check_text(item(texts, 0), "SqlError: select a connection with sql->use(db) before a sql block");
    check_text(item(texts, 1), "SqlError: parameter count mismatch");
    check_text(item(texts, 2), "SqlError: connection is closed");
}

// The transaction belongs to main, so a query from a branch is refused instead of running inside
// it. The refusal must leave the owner in control: rollback still works and close returns true.
void sql_parent_transaction_cannot_be_interleaved() {
    LirnValue result = run(R"sql(flow F { debug=false } main {
        db = sql->connect({})
        sql->execute(db, "CREATE TABLE t (x INTEGER)")
        sql->begin(db)
        caught = ""
        try { parallel { a=sql->query(db, "SELECT 1 AS one") b=sql->query(db, "SELECT 2 AS two") } } catch err { caught = err }
        sql->rollback(db)
        return [caught, sql->close(db)]
    })sql");
    check_kind(item(result, 0), LirnValue::Kind::String);
    check_contains(item(result, 0).s(), "transaction is owned by another parallel branch");
    check_bool(item(result, 1), true);
}

// Counting up to 100000000 recursively cannot finish within the 0.01 allowed to this request,
// while the flow's own timeout of 5 leaves room to go on. The options are the fourth argument,
// hence the empty parameter list. The second query shows the same handle still works after the
// interruption.
void sql_local_timeout_can_be_caught_and_recovered() {
    LirnValue result = run(R"sql(flow F { timeout=5 debug=false } main {
        db = sql->connect({})
        caught = ""
        try {
            sql->query(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) SELECT count(*) AS n FROM c", [], {"timeout":0.01})
        } catch err { caught = err }
        rows = sql->query(db, "SELECT 42 AS answer")
        return [caught, rows[0]["answer"]]
    })sql");
    check_kind(item(result, 0), LirnValue::Kind::String);
    check_starts_with(item(result, 0).s(), "TimeoutError: SQL request");
    check_number(item(result, 1), 42);
}

// writer() begins a transaction and returns without committing. The end of the branch rolls it
// back, so the row is gone and the parent, querying through the same handle, counts 0.
void sql_branch_transaction_is_rolled_back_on_exit() {
    check_number(run(R"sql(flow F { debug=false }
        func writer(db) { sql->begin(db) sql->execute(db, "INSERT INTO t VALUES (1)") return 1 }
        main {
            db = sql->connect({})
            sql->execute(db, "CREATE TABLE t (x INTEGER)")
            parallel { a=writer(db) }
            rows = sql->query(db, "SELECT count(*) AS n FROM t")
            return rows[0]["n"]
        })sql"),
                 0);
}

// storage->query accepts a handle made by sql->connect and reports errors with the same SqlError
// prefix. The fragment "no such table" is SQLite's own wording, so the engine's message has to be
// kept in the text.
void sql_storage_query_alias_and_statement_diagnostics() {
    LirnValue result = run(R"sql(flow F { debug=false } main {
        db = sql->connect({})
        rows = storage->query(db, "SELECT 42 AS answer")
        caught = ""
        try { storage->query(db, "SELECT * FROM missing_table") } catch err { caught = err }
        return [rows[0]["answer"], caught]
    })sql");
    check_number(item(result, 0), 42);
    check_kind(item(result, 1), LirnValue::Kind::String);
    check_starts_with(item(result, 1).s(), "SqlError:");
    check_contains(item(result, 1).s(), "no such table");
}

// A local variable called database must not hide or alter the flow's registry, which is reached
// through the flow name. Both are read in the same return to show they coexist.
void flow_database_registry_and_ordinary_variables() {
    LirnValue result = run(std::string(R"sql(flow F { input="x" debug=false database={"primary":)sql") + kMemoryConfig + R"sql(} }
        main {
            database = "local"
            config = F.database["primary"]
            return [database, config["driver"], config["database"]]
        })sql");
    check_text(item(result, 0), "local");
    check_text(item(result, 1), "sqlite");
    check_text(item(result, 2), ":memory:");
}

// The declared path lies in a directory that should not exist, so opening it on flow start would
// fail the run. Validation returns true for settings named "lazy" but must not register a
// connection, which is why the lookup by that name still fails.
void flow_database_is_declarative_and_validation_is_pure() {
    LirnValue result = run(R"sql(flow F { debug=false database={
            "lazy":{"driver":"sqlite","database":"/nonexistent-lirn-directory/lazy.db","name":"lazy","readonly":true} } }
        main {
            valid = sql->validate({"driver":"sqlite","database":":memory:","name":"lazy"})
            caught = ""
            try { sql->connection("lazy") } catch err { caught = err }
            return [valid, caught]
        })sql");
    check_bool(item(result, 0), true);
    check_text(item(result, 1), "SqlError: unknown connection name");
}

// Beta declares no database, yet Beta.database is a dict and not null. Looking up "primary" in it
// gives null, which shows that Alpha's entry is not visible there.
void flow_database_registries_do_not_leak_between_flows() {
    LirnValue result = run(std::string(R"sql(flow Alpha { input="a" debug=false database={"primary":)sql") + kMemoryConfig +
                           R"sql(} }
        flow Beta { input="b" debug=false }
        main { return [Alpha.database["primary"]["driver"], typeof(Beta.database), typeof(Beta.database["primary"])] })sql");
    check_text(item(result, 0), "sqlite");
    check_text(item(result, 1), "dict");
    check_text(item(result, 2), "null");
}

// The bad option must be reported with flow, alias and option name, so a user can find it among
// several entries. The stream is declared outside the lambda to survive the throw, and its empty
// text proves that main never started.
void flow_database_error_identifies_flow_alias_and_option() {
    std::ostringstream printed;
    std::string message = error_of([&] {
        run_with(R"sql(flow BadFlow { debug=false database={
                "analytics":{"driver":"sqlite","database":":memory:","readonly":42} } }
            main { print("main ran") return 1 })sql",
                 "<test>", [&](Interpreter& interpreter) { interpreter.set_output(printed); });
    });
    check_contains(message, "FlowDatabaseError: BadFlow.database.analytics");
    check_contains(message, "readonly must be bool");
    check_eq<std::string>("", printed.str());
}

}  // namespace lirn::scenarios
