// Tests of the SQL module: handles, options, parameters, value conversion,
// limits, deadlines, cancellation, busy waits and transaction ownership.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "modules/sql.h"

namespace lirn {
namespace {

namespace fs = std::filesystem;

// These one-line builders keep the case tables short. S takes a std::string, so text with an
// embedded NUL needs an explicit length, as in S(std::string("a\0b", 3)); a bare literal would be
// cut at the NUL before the module saw it.
LirnValue S(std::string text) { return LirnValue::make_string(std::move(text)); }
LirnValue N(double number) { return LirnValue::make_number(number); }
LirnValue B(bool flag) { return LirnValue::make_bool(flag); }
// Called with no items this gives an empty list, which still counts as a supplied argument. The
// same holds for D() below, and the tests of parameter and argument counts depend on that
// difference.
LirnValue L(LirnValue::ListItems items = {}) { return LirnValue::make_list(std::move(items)); }
LirnValue D(LirnValue::DictEntries entries = {}) { return LirnValue::make_dict(std::move(entries)); }
LirnValue Bytes(LirnValue::ByteBuffer data) { return LirnValue::make_bytes(std::move(data)); }

// The recursion has no stop condition and count(*) yields its row only after the last input row,
// so this statement never produces a result. Row and byte limits therefore cannot end it; only a
// deadline or a cancellation can, and without one the test would hang.
constexpr const char* kCountForever =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// wait.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Googletest builds a new fixture for each test, so each one starts with its own runtime, an empty
// set of connections and names, and its own directory. That is why tests can reuse the name
// "primary" and count connections from one.
class SqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lirn-sql-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of the
        // string. The directory is stored only after success, because a failed ASSERT leaves SetUp
        // at once.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The overload with an error code reports a failed removal through that code instead of
        // throwing, so leftover files do not turn a passing test into a failing one.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Runs a request under the fixture's control. Owner 1 is the default, so calls that name no
    // owner all act as the same branch; passing 2 plays a second branch, which matters once a
    // transaction or a lock is held.
    LirnValue call(const std::string& fn, const std::vector<LirnValue>& args, SqlOwner owner = 1) {
        return rt.call(fn, args, control, owner);
    }

    // The text of the failure of `fn`, or "" when it succeeds.
    std::string error_of(const std::string& fn, const std::vector<LirnValue>& args, SqlOwner owner = 1) {
        // Only std::runtime_error is turned into text; an exception of another type leaves this
        // helper and fails the test. A failure with an empty message would look like success, so
        // callers compare with the full text where they can.
        try {
            call(fn, args, owner);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    // Passes one dictionary even when it is empty, because connect refuses a call with no argument
    // at all.
    LirnValue connect(LirnValue::DictEntries config = {}) { return call("connect", {D(std::move(config))}); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    SqlRuntime rt;
    // Read by call() at each request, so a test can replace it to put all its later calls under
    // another deadline.
    ExecutionControl control;
    fs::path dir;
};

// The interruption a call ends with, failing the test when it ends otherwise.
std::string interruption_of(SqlRuntime& rt, const std::string& fn, const std::vector<LirnValue>& args,
                            const ExecutionControl& control, SqlOwner owner = 1) {
    // Nothing is asserted here: each outcome becomes a text that the caller compares. The specific
    // handler must come before the general one, and the general one adds a prefix, so an ordinary
    // error cannot be mistaken for the expected interruption even if its message were the same.
    try {
        rt.call(fn, args, control, owner);
    } catch (const ExecutionInterrupted& interrupted) {
        return interrupted.what();
    } catch (const std::exception& error) {
        return std::string("not an interruption: ") + error.what();
    }
    return "no interruption";
}

TEST_F(SqlTest, QueryExecuteAndScriptResults) {
    LirnValue db = connect();
    EXPECT_EQ(attr_of(db, "driver").s(), "sqlite");
    EXPECT_EQ(attr_of(db, "name").s(), "");

    LirnValue rows = call("query", {db, S("SELECT 42 AS answer")});
    ASSERT_EQ(rows.items().size(), 1u);
    EXPECT_EQ(attr_of(rows.items()[0], "answer").number(), 42);

    call("execute", {db, S("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")});
    // An INTEGER PRIMARY KEY column is SQLite's rowid, so the explicit id 7 is also the last
    // inserted row id checked below.
    LirnValue result = call("execute", {db, S("INSERT INTO t VALUES (?, ?)"), L({N(7), S("x")})});
    EXPECT_EQ(attr_of(result, "changes").number(), 1);
    EXPECT_EQ(attr_of(result, "last_insert_id").number(), 7);
    EXPECT_FALSE(attr_of(result, "in_transaction").b());
    EXPECT_TRUE(attr_of(result, "rows").items().empty());

    // The comment after the last semicolon must not count as a statement, so two results are
    // expected, not three. The second one selects v before id, the reverse of the table's order,
    // to show that the column list follows the query.
    LirnValue results = call("script", {db, S("SELECT 1 AS a; SELECT v, id FROM t; -- done")});
    ASSERT_EQ(results.items().size(), 2u);
    LirnValue columns = attr_of(results.items()[1], "columns");
    ASSERT_EQ(columns.items().size(), 2u);
    EXPECT_EQ(columns.items()[0].s(), "v");
    EXPECT_EQ(columns.items()[1].s(), "id");
    EXPECT_EQ(attr_of(attr_of(results.items()[1], "rows").items()[0], "v").s(), "x");

    EXPECT_EQ(error_of("query", {db, S("SELECT 1; SELECT 2")}),
              "SqlError: query/execute accepts one statement; use script for multiple statements");
    // The second statement is itself misspelt, yet the expected error is the one about several
    // statements. Text after the first statement is refused for being there, before its syntax
    // matters.
    EXPECT_EQ(error_of("execute", {db, S("SELECT 1; SELEC oops")}),
              "SqlError: query/execute accepts one statement; use script for multiple statements");
    // Blank space and a comment after the semicolon hold no statement, so the rule of one
    // statement is still met.
    EXPECT_EQ(call("query", {db, S("SELECT 3 AS n; -- trailing comment\n ")}).items().size(), 1u);
    EXPECT_EQ(error_of("query", {db, S("SELECT * FROM missing")}), "SqlError: no such table: missing");
    EXPECT_EQ(error_of("query", {db, S("SELEC 1")}), "SqlError: near \"SELEC\": syntax error");
    // Repeats the first query after the failures above, to show that a refused or failed statement
    // leaves the connection usable.
    EXPECT_EQ(call("query", {db, S("SELECT 42 AS answer")}).items().size(), 1u);
}

// Covers three stages of checking a handle: its shape, the runtime it belongs to, and the number
// within that runtime. Each stage has its own message, so the expected text also shows how far a
// handle got.
TEST_F(SqlTest, ForgedForeignAndMalformedHandlesAreRefused) {
    LirnValue db = connect();
    std::string id = attr_of(db, "__lirn_sql_connection__").s();
    // Cuts off the connection number and keeps the part that names the runtime. Dropping one
    // character is enough only while the number has a single digit, which holds for the first
    // connection; the assertion below stops the test if the identifier does not end in 1.
    std::string prefix = id.substr(0, id.size() - 1);
    ASSERT_EQ(id.back(), '1');

    // A second runtime supplies a well-formed handle that is live there but must not be accepted
    // by the fixture's runtime.
    SqlRuntime other;
    LirnValue foreign = other.call("connect", {D()}, control, 1);

    struct Case {
        LirnValue handle;
        std::string error;
    };
    auto with_id = [](LirnValue id_value) { return D({{"__lirn_sql_connection__", std::move(id_value)}}); };
    const std::string other_runtime = "SqlError: connection belongs to another runtime or is invalid";
    const std::string invalid = "SqlError: invalid connection handle";
    // With the right prefix, only the exact spelling of an issued number is accepted: "01" is
    // refused although its value is 1. The number 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer can hold, so a parser that wrapped would read it as 0; the 21-digit
    // case goes further beyond that range.
    std::vector<Case> cases = {
        {N(1), "SqlError: expected a connection handle"},
        {D({{"driver", S("sqlite")}}), "SqlError: expected a connection handle"},
        {with_id(N(1)), "SqlError: expected a connection handle"},
        {foreign, other_runtime},
        {with_id(S("1:2:1")), other_runtime},
        {with_id(S("")), other_runtime},
        {with_id(S(prefix)), invalid},
        {with_id(S(prefix + "0")), invalid},
        {with_id(S(prefix + "01")), invalid},
        {with_id(S(prefix + "2")), invalid},  // never issued
        {with_id(S(prefix + "1a")), invalid},
        {with_id(S(prefix + "-1")), invalid},
        {with_id(S(prefix + "18446744073709551616")), invalid},
        {with_id(S(prefix + "123456789012345678901")), invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of("query", {c.handle, S("SELECT 1")}), c.error) << to_string(c.handle);
        // For a malformed handle is_open must fail with the same error as query. It answers false
        // only for a handle that was issued and then closed.
        EXPECT_EQ(error_of("is_open", {c.handle}), c.error) << to_string(c.handle);
    }
    // The handle's other fields are for display only: the identifier decides.
    LirnValue renamed = db;
    renamed.mut_entries()["name"] = S("whatever");
    EXPECT_EQ(call("query", {renamed, S("SELECT 42 AS answer")}).items().size(), 1u);
}

// A closed connection is still recognised as one that was issued, so is_open and a second close
// answer false while real work is refused as closed. A number that was never issued gets the
// different error "invalid connection handle".
TEST_F(SqlTest, ClosedHandlesAnswerAsClosed) {
    LirnValue db = connect();
    EXPECT_TRUE(call("is_open", {db}).b());
    EXPECT_TRUE(call("close", {db}).b());
    EXPECT_FALSE(call("close", {db}).b());
    EXPECT_FALSE(call("is_open", {db}).b());
    for (const char* fn : {"begin", "commit", "rollback"}) {
        EXPECT_EQ(error_of(fn, {db}), "SqlError: connection is closed") << fn;
    }
    EXPECT_EQ(error_of("query", {db, S("SELECT 1")}), "SqlError: connection is closed");
    EXPECT_EQ(error_of("use", {db}), "SqlError: connection is closed");
    // With no argument the count is reported, since there is no handle whose state could be
    // checked.
    EXPECT_EQ(error_of("use", {}), "SqlError: use requires one connection");
}

TEST_F(SqlTest, NamedConnectionsAndRegistryLimits) {
    LirnValue primary = connect({{"name", S("primary")}});
    LirnValue found = call("connection", {S("primary")});
    // Both handles carry the same identifier, so the lookup gives access to the existing
    // connection and opens no new one. Closing through the found handle further down therefore
    // closes the primary one.
    EXPECT_EQ(attr_of(found, "__lirn_sql_connection__").s(), attr_of(primary, "__lirn_sql_connection__").s());
    EXPECT_EQ(attr_of(found, "name").s(), "primary");
    EXPECT_EQ(error_of("connect", {D({{"name", S("primary")}})}), "SqlError: connection name already in use");
    EXPECT_EQ(error_of("connection", {}), "SqlError: connection requires a name");
    EXPECT_EQ(error_of("connection", {N(1)}), "SqlError: connection requires a name");
    EXPECT_EQ(error_of("connection", {S("")}), "SqlError: unknown connection name");

    // Validation checks a configuration without registering it: the name "lazy" is accepted here
    // and still unknown on the next line.
    EXPECT_TRUE(call("validate", {D({{"name", S("lazy")}})}).b());
    EXPECT_EQ(error_of("connection", {S("lazy")}), "SqlError: unknown connection name");

    call("close", {found});
    EXPECT_EQ(error_of("connection", {S("primary")}), "SqlError: unknown connection name");
    connect({{"name", S("primary")}});  // the name is free again

    // One connection is open; fill the registry to its 1024.
    for (int i = 1; i < 1024; ++i) connect();
    // The reopened primary and the 1023 unnamed connections from the loop make 1024 open ones. The
    // first primary was closed, so 1025 have been opened by now without a refusal; the limit
    // counts open connections, not all those ever made.
    EXPECT_EQ(error_of("connect", {D()}), "SqlError: connection registry limit exceeded");
}

TEST_F(SqlTest, ConfigurationErrors) {
    struct Case {
        LirnValue config;
        std::string error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The errors are listed without their "SqlError: " prefix, which the loop adds. "sqlite"
    // followed by a NUL must be refused even though a C string comparison would see a supported
    // driver. NaN needs its own case because it compares false with both bounds, so a check for
    // "too small or too large" alone would let it through.
    std::vector<Case> cases = {
        {N(1), "configuration must be a dictionary"},
        {D({{"driver", S("mysql")}}), "driver is not implemented; supported driver: sqlite"},
        {D({{"driver", N(1)}}), "driver must be a string without NUL"},
        {D({{"driver", S(std::string("sqlite\0", 7))}}), "driver must be a string without NUL"},
        {D({{"database", S(std::string("a\0b", 3))}}), "database must be a string without NUL"},
        {D({{"name", N(3)}}), "name must be a string without NUL"},
        {D({{"readonly", N(42)}}), "readonly must be bool"},
        {D({{"create", S("yes")}}), "create must be bool"},
        {D({{"foreign_keys", LirnValue()}}), "foreign_keys must be bool"},
        {D({{"busy_timeout", N(0)}}), "invalid busy_timeout"},
        {D({{"busy_timeout", N(-1)}}), "invalid busy_timeout"},
        {D({{"busy_timeout", N(3601)}}), "invalid busy_timeout"},
        {D({{"busy_timeout", N(nan)}}), "invalid busy_timeout"},
        {D({{"busy_timeout", S("5")}}), "invalid busy_timeout"},
        {D({{"colour", N(1)}}), "unknown connection option colour"},
        {D({{"database", S("")}}), "database must be a path or :memory:; SQLite URI mode is not enabled"},
        {D({{"database", S("file:x.db?mode=ro")}}),
         "database must be a path or :memory:; SQLite URI mode is not enabled"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of("validate", {c.config}), "SqlError: " + c.error) << to_string(c.config);
        // A value that is not a dictionary is left out here because connect reports it as a wrong
        // argument, with a message of its own that is checked after the loop.
        if (c.config.is_dict()) {
            EXPECT_EQ(error_of("connect", {c.config}), "SqlError: " + c.error);
        }
    }
    // The upper bound is inclusive: 3600 is accepted here, while 3601 is refused in the table
    // above.
    EXPECT_TRUE(call("validate", {D({{"busy_timeout", N(3600)}, {"readonly", B(true)}})}).b());
    EXPECT_EQ(error_of("validate", {}), "SqlError: validate requires one configuration dictionary");
    EXPECT_EQ(error_of("connect", {N(1)}), "SqlError: connect requires one configuration dictionary");
    EXPECT_EQ(error_of("connect", {}), "SqlError: connect requires one configuration dictionary");
    EXPECT_EQ(error_of("connect", {D(), D()}), "SqlError: connect requires one configuration dictionary");
    EXPECT_EQ(error_of("frobnicate", {}), "SqlError: unknown function frobnicate");
}

TEST_F(SqlTest, FlowDatabaseRegistries) {
    // Validation of a flow's databases needs no runtime, so this helper calls the free function
    // directly and returns its message, or "" when the registry is accepted.
    auto failure = [](const std::string& flow, const LirnValue& registry) -> std::string {
        try {
            validate_flow_databases(flow, registry);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    };
    LirnValue good = D({{"driver", S("sqlite")}, {"database", S(":memory:")}});
    EXPECT_EQ(failure("Data", D({{"primary", good}})), "");
    EXPECT_EQ(failure("Data", D()), "");
    LirnValue bad = good;
    // The change must stay in the copy. The same good configuration is used again below, and a
    // readonly value of 42 leaking into it would make the last registry fail.
    bad.mut_entries()["readonly"] = N(42);
    EXPECT_EQ(failure("BadFlow", D({{"analytics", bad}})),
              "FlowDatabaseError: BadFlow.database.analytics: readonly must be bool");
    EXPECT_EQ(failure("F", D({{"a", D({{"database", S(":memory:")}})}})),
              "FlowDatabaseError: F.database.a: flow configuration requires explicit driver and database fields");
    EXPECT_EQ(failure("F", N(1)), "FlowDatabaseError: F.database must be a dictionary of alias -> configuration");
    EXPECT_EQ(failure("F", D({{"", good}})), "FlowDatabaseError: F.database: aliases must be non-empty strings without NUL");
    EXPECT_EQ(failure("F", D({{"a", N(1)}})),
              "FlowDatabaseError: F.database.a must be a configuration dictionary; wrap a direct config as "
              "{primary: {...}}");
    // The "SqlError: " prefix is replaced, not kept inside the new text, so the reader sees one
    // error kind followed by the place, here F.database.x, and the reason.
    EXPECT_EQ(flow_database_error("F", "x", "SqlError: invalid busy_timeout"),
              "FlowDatabaseError: F.database.x: invalid busy_timeout");
    // Declaring opens nothing: a named configuration registers no name.
    LirnValue named = good;
    named.mut_entries()["name"] = S("lazy");
    EXPECT_EQ(failure("Data", D({{"primary", named}})), "");
    EXPECT_EQ(error_of("connection", {S("lazy")}), "SqlError: unknown connection name");
}

TEST_F(SqlTest, RequestOptionAndArgumentErrors) {
    LirnValue db = connect();
    struct Case {
        LirnValue options;
        std::string error;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Null is refused like any other value that is not a dictionary; it does not stand for default
    // options. The upper bounds are tested one step past the widest accepted values, so 1000001
    // fails where 1000000 passes. Fractions of max_rows and max_bytes have a separate message from
    // values out of range.
    std::vector<Case> cases = {
        {N(1), "query options must be a dictionary"},
        {LirnValue(), "query options must be a dictionary"},
        {D({{"timeout", N(0)}}), "invalid timeout"},
        {D({{"timeout", N(3601)}}), "invalid timeout"},
        {D({{"timeout", N(inf)}}), "invalid timeout"},
        {D({{"timeout", S("1")}}), "invalid timeout"},
        {D({{"max_rows", N(0)}}), "invalid max_rows"},
        {D({{"max_rows", N(1000001)}}), "invalid max_rows"},
        {D({{"max_rows", N(1.5)}}), "max_rows must be an integer"},
        {D({{"max_bytes", N(67108865)}}), "invalid max_bytes"},
        {D({{"max_bytes", N(2.5)}}), "max_bytes must be an integer"},
        {D({{"colour", N(1)}}), "unknown query option colour"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of("query", {db, S("SELECT 1"), L(), c.options}), "SqlError: " + c.error)
            << to_string(c.options);
        // A script takes no parameters, so its options are the third argument. For query they are
        // the fourth, which is why the empty list is passed before them above.
        EXPECT_EQ(error_of("script", {db, S("SELECT 1"), c.options}), "SqlError: " + c.error);
    }
    // Sets all three options to their largest accepted values at once, showing that the bounds are
    // inclusive.
    LirnValue widest = D({{"timeout", N(3600)}, {"max_rows", N(1000000)}, {"max_bytes", N(67108864)}});
    EXPECT_EQ(call("query", {db, S("SELECT 1 AS a"), L(), widest}).items().size(), 1u);

    EXPECT_EQ(error_of("query", {db}), "SqlError: invalid argument count for query");
    // Five arguments are one too many: the handle, the text, the parameters and the options are
    // all that execute takes.
    EXPECT_EQ(error_of("execute", {db, S("SELECT 1"), L(), D(), D()}), "SqlError: invalid argument count for execute");
    EXPECT_EQ(error_of("script", {db, S("SELECT 1"), D(), D()}), "SqlError: invalid argument count for script");
    EXPECT_EQ(error_of("begin", {db, D()}), "SqlError: invalid argument count for begin");
    EXPECT_EQ(error_of("close", {}), "SqlError: invalid argument count for close");

    EXPECT_EQ(error_of("query", {db, N(5)}), "SqlError: SQL statement must be a string without NUL");
    EXPECT_EQ(error_of("query", {db, S(std::string("SELECT 1\0", 9))}),
              "SqlError: SQL statement must be a string without NUL");
    EXPECT_EQ(error_of("query", {db, S("")}), "SqlError: SQL statement must contain 1 through 1048576 bytes");
    // The text is 9 bytes of SQL and 1048576 spaces, so 1048585 in all. It is over the limit
    // although nearly all of it is blank: the length is taken before anything is trimmed.
    EXPECT_EQ(error_of("query", {db, S("SELECT 1 " + std::string(1048576, ' '))}),
              "SqlError: SQL statement must contain 1 through 1048576 bytes");
    // This text is not empty, so it passes the length check, but a comment alone compiles to no
    // statement and gets its own error.
    EXPECT_EQ(error_of("script", {db, S("  -- nothing here\n")}), "SqlError: SQL contains no statement");
}

TEST_F(SqlTest, ParameterBindingRules) {
    LirnValue db = connect();
    struct Case {
        std::string sql;
        LirnValue params;
        std::string error;  // empty: succeeds with v == 5
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A list binds by position, even to a named parameter such as :id. SQLite counts parameters by
    // the highest index, so ?2 alone needs a list of two. Dictionary keys may carry the leading
    // sign or omit it, and a name used twice is one parameter. Giving both "id" and ":id" fills
    // the parameter once and leaves a key over, which is an error just like "extra".
    std::vector<Case> cases = {
        {"SELECT ? AS v", L(), "parameter count mismatch"},
        {"SELECT ? AS v", L({N(5), N(6)}), "parameter count mismatch"},
        {"SELECT ? AS v", L({N(5)}), ""},
        {"SELECT ?2 AS v", L({N(1), N(5)}), ""},
        {"SELECT :id AS v", L({N(5)}), ""},
        {"SELECT ? AS v", D(), "unnamed parameter requires a list"},
        {"SELECT :id AS v", D(), "missing parameter :id"},
        {"SELECT :id AS v", D({{"id", N(5)}}), ""},
        {"SELECT :id AS v", D({{":id", N(5)}}), ""},
        {"SELECT @x AS v", D({{"x", N(5)}}), ""},
        {"SELECT $y AS v", D({{"$y", N(5)}}), ""},
        {"SELECT :id + 0 * :id AS v", D({{"id", N(5)}}), ""},
        {"SELECT :id AS v", D({{"id", N(5)}, {"extra", N(2)}}), "unused named parameter"},
        {"SELECT :id AS v", D({{"id", N(5)}, {":id", N(5)}}), "unused named parameter"},
        {"SELECT ? AS v", N(5), "parameters must be a list or dictionary"},
        {"SELECT ? AS v", LirnValue(), "parameters must be a list or dictionary"},
        {"SELECT ? AS v", L({L({N(1)})}), "SQL parameters must be scalar values or bytes"},
        {"SELECT ? AS v", L({D()}), "SQL parameters must be scalar values or bytes"},
        {"SELECT ? AS v", L({N(nan)}), "non-finite SQL number"},
        {"SELECT ? AS v", L({N(-inf)}), "non-finite SQL number"},
    };
    for (const Case& c : cases) {
        std::string error = error_of("query", {db, S(c.sql), c.params});
        if (c.error.empty()) {
            // A failed case stops the test here, before the query is repeated. The first run only
            // yields an error text, so the value is read from a second run; a SELECT can be
            // repeated without changing the result.
            ASSERT_EQ(error, "") << c.sql << " " << to_string(c.params);
            EXPECT_EQ(attr_of(call("query", {db, S(c.sql), c.params}).items()[0], "v").number(), 5) << c.sql;
        } else {
            EXPECT_EQ(error, "SqlError: " + c.error) << c.sql << " " << to_string(c.params);
        }
    }
    // Statements of a script and a query without parameters bind an empty list.
    EXPECT_EQ(error_of("script", {db, S("SELECT 1; SELECT ?")}), "SqlError: parameter count mismatch");
    EXPECT_EQ(error_of("query", {db, S("SELECT ?")}), "SqlError: parameter count mismatch");
    // Bound text is data, never SQL.
    call("execute", {db, S("CREATE TABLE t(v TEXT)")});
    call("execute", {db, S("INSERT INTO t VALUES (?)"), L({S("x'); DROP TABLE t; --")})});
    // The table still exists and returns the text unchanged, quote and semicolon included, so
    // nothing in the bound value was run.
    EXPECT_EQ(attr_of(call("query", {db, S("SELECT v FROM t")}).items()[0], "v").s(), "x'); DROP TABLE t; --");
}

TEST_F(SqlTest, ValueConversionsBothWays) {
    LirnValue db = connect();
    struct RoundTrip {
        LirnValue param;
        std::string sql_type;
        LirnValue back;
    };
    // This is 2^53 - 1. Up to this size each integer has a double of its own; beyond it neighbours
    // start to share one, so a number could no longer tell which integer was meant.
    const double max_exact = 9007199254740991.0;
    // The middle column is the storage type SQLite reports, which shows how the value was bound
    // and not just how it reads back. Booleans return as the numbers 1 and 0, and -0.0 is bound as
    // an integer, so its sign is lost.
    std::vector<RoundTrip> trips = {
        {LirnValue(), "null", LirnValue()},
        {B(true), "integer", N(1)},
        {B(false), "integer", N(0)},
        {N(max_exact), "integer", N(max_exact)},
        {N(-max_exact), "integer", N(-max_exact)},
        {N(max_exact + 1), "real", N(max_exact + 1)},  // 2^53 is integral but beyond the exact range
        {N(1.5), "real", N(1.5)},
        {N(-0.0), "integer", N(0)},
        {S("text"), "text", S("text")},
        {S(std::string("a\0b", 3)), "text", S(std::string("a\0b", 3))},
        {Bytes({0, 1, 255}), "blob", Bytes({0, 1, 255})},
        {Bytes({}), "blob", Bytes({})},
    };
    for (const RoundTrip& trip : trips) {
        // Both uses of ?1 refer to one parameter, so a list of one item supplies the type check
        // and the returned value together.
        LirnValue row = call("query", {db, S("SELECT typeof(?1) AS t, ?1 AS v"), L({trip.param})}).items().at(0);
        EXPECT_EQ(attr_of(row, "t").s(), trip.sql_type) << to_string(trip.param);
        LirnValue back = attr_of(row, "v");
        // The kind is compared as well as the content, because otherwise a boolean returned for
        // B(true) could go unnoticed: the expected result is the number 1.
        EXPECT_EQ(back.kind(), trip.back.kind()) << to_string(trip.param);
        EXPECT_EQ(back.number(), trip.back.number());
        EXPECT_EQ(back.s(), trip.back.s());
        EXPECT_EQ(back.bytes(), trip.back.bytes());
    }

    struct FromSql {
        std::string expr;
        LirnValue value;
    };
    // Integers outside the exact range come back as decimal text. As a double, 9007199254740993
    // would round to 9007199254740992, a different integer, while the text keeps each digit. The
    // range check is symmetric, and the subtraction reaches -2^63, the smallest 64-bit integer.
    std::vector<FromSql> results = {
        {"9007199254740991", N(max_exact)},
        {"-9007199254740991", N(-max_exact)},
        {"9007199254740992", S("9007199254740992")},
        {"9007199254740993", S("9007199254740993")},
        {"-9007199254740993", S("-9007199254740993")},
        {"9223372036854775807", S("9223372036854775807")},
        {"-9223372036854775807 - 1", S("-9223372036854775808")},
        {"NULL", LirnValue()},
        {"x''", Bytes({})},
        {"x'00ff'", Bytes({0, 255})},
        {"'é'", S("é")},
        {"2.5", N(2.5)},
    };
    for (const FromSql& r : results) {
        LirnValue v = attr_of(call("query", {db, S("SELECT " + r.expr + " AS v")}).items().at(0), "v");
        EXPECT_EQ(v.kind(), r.value.kind()) << r.expr;
        EXPECT_EQ(v.number(), r.value.number()) << r.expr;
        EXPECT_EQ(v.s(), r.value.s()) << r.expr;
        EXPECT_EQ(v.bytes(), r.value.bytes()) << r.expr;
    }
    // 1e999 is too large for a double, so SQLite evaluates it to infinity. The result is refused,
    // just as infinite parameters are.
    EXPECT_EQ(error_of("query", {db, S("SELECT 1e999 AS v")}), "SqlError: non-finite SQL result");
    EXPECT_EQ(error_of("query", {db, S("SELECT -1e999 AS v")}), "SqlError: non-finite SQL result");

    // The same integer rule covers last_insert_id.
    call("execute", {db, S("CREATE TABLE t(id INTEGER PRIMARY KEY)")});
    LirnValue result = call("execute", {db, S("INSERT INTO t VALUES (9007199254740993)")});
    // The id is past the exact range and arrives as text, while the small change count next to it
    // stays a number. Callers must expect either kind for an id.
    EXPECT_EQ(attr_of(result, "last_insert_id").s(), "9007199254740993");
    EXPECT_EQ(attr_of(result, "changes").number(), 1);
}

TEST_F(SqlTest, RowAndByteLimits) {
    LirnValue db = connect();
    const std::string three_rows = "SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3";
    EXPECT_EQ(error_of("query", {db, S(three_rows), L(), D({{"max_rows", N(2)}})}),
              "SqlError: result row limit exceeded");
    // The limit is inclusive: three rows fit a limit of 3. With a limit of 2 the same query fails
    // as a whole and does not return the first two rows.
    EXPECT_EQ(call("query", {db, S(three_rows), L(), D({{"max_rows", N(3)}})}).items().size(), 3u);
    // The row counter is shared by every statement of a request.
    EXPECT_EQ(error_of("script", {db, S("SELECT 1 AS a; SELECT 2 AS b"), D({{"max_rows", N(1)}})}),
              "SqlError: result row limit exceeded");

    // "s" is charged once as a column and once in the row, plus 8 bytes of text: 10 in all.
    const std::string text_row = "SELECT 'abcdefgh' AS s";
    EXPECT_EQ(error_of("query", {db, S(text_row), L(), D({{"max_bytes", N(9)}})}),
              "SqlError: result byte limit exceeded");
    EXPECT_EQ(call("query", {db, S(text_row), L(), D({{"max_bytes", N(10)}})}).items().size(), 1u);
    // Column names alone can pass the limit even without rows.
    EXPECT_EQ(error_of("query", {db, S("SELECT 1 AS abcdef WHERE 0"), L(), D({{"max_bytes", N(5)}})}),
              "SqlError: result byte limit exceeded");

    // Rows are read by column name, so two columns called "a" could not both be reached. The query
    // fails instead of losing one of them.
    EXPECT_EQ(error_of("query", {db, S("SELECT 1 AS a, 2 AS a")}),
              "SqlError: duplicate result column; use SQL aliases");
    EXPECT_EQ(call("query", {db, S("SELECT 1 AS a")}).items().size(), 1u);
}

TEST_F(SqlTest, OpenModesAndForeignKeys) {
    EXPECT_EQ(error_of("connect", {D({{"database", S(path("missing.db"))}, {"create", B(false)}})}),
              "SqlError: cannot open database: unable to open database file");
    // Besides the error, the refused open must leave no empty database file behind.
    EXPECT_FALSE(fs::exists(path("missing.db")));

    LirnValue writer = connect({{"database", S(path("data.db"))}});
    call("script", {writer, S("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                              "CREATE TABLE c(p INTEGER REFERENCES p(id));")});
    // No row in p has the id 9, so the reference fails. The connection was opened without the
    // foreign_keys option, which shows that enforcement is on by default here.
    EXPECT_EQ(error_of("execute", {writer, S("INSERT INTO c VALUES (9)")}),
              "SqlError: FOREIGN KEY constraint failed");

    LirnValue loose = connect({{"database", S(path("data.db"))}, {"foreign_keys", B(false)}});
    // The same insert passes through the second connection to the same file, because SQLite keeps
    // this setting per connection and not in the database.
    EXPECT_EQ(error_of("execute", {loose, S("INSERT INTO c VALUES (9)")}), "");

    LirnValue reader = connect({{"database", S(path("data.db"))}, {"readonly", B(true)}});
    // A count of 1 shows that the reader sees the row from the loose connection and that the
    // refused insert left nothing.
    EXPECT_EQ(attr_of(call("query", {reader, S("SELECT count(*) AS n FROM c")}).items()[0], "n").number(), 1);
    // The row itself would be valid in p, so only the read-only mode can be the reason for the
    // failure.
    EXPECT_EQ(error_of("execute", {reader, S("INSERT INTO p VALUES (1)")}),
              "SqlError: attempt to write a readonly database");
}

TEST_F(SqlTest, RecursiveQueryStopsAtItsOwnTimeoutAndConnectionRecovers) {
    LirnValue db = connect();
    // The outer deadline is 5 seconds and the request's own is 0.05, so the nearer one must win
    // and give its name to the message. Finishing in under 4 seconds confirms that the outer one
    // had not yet run out.
    control = ExecutionControl().child(5, "flow");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(interruption_of(rt, "query", {db, S(kCountForever), L(), D({{"timeout", N(0.05)}})}, control),
              "TimeoutError: SQL request deadline exceeded");
    EXPECT_LT(seconds_since(start), 4.0);
    // The interrupted statement must leave the connection free, and the outer control still has
    // time for this second request.
    LirnValue rows = call("query", {db, S("SELECT 42 AS answer")});
    EXPECT_EQ(attr_of(rows.items().at(0), "answer").number(), 42);
}

TEST_F(SqlTest, OuterDeadlineAndHostCancellationStopLongQueries) {
    LirnValue db = connect();
    auto start = std::chrono::steady_clock::now();
    // Here the request sets no timeout, so the 0.1 seconds of the outer control end it. The label
    // "flow" given to the child appears in the message and tells the two deadlines apart.
    EXPECT_EQ(interruption_of(rt, "query", {db, S(kCountForever)}, ExecutionControl().child(0.1, "flow")),
              "TimeoutError: flow deadline exceeded");
    EXPECT_LT(seconds_since(start), 10.0);

    auto flag = std::make_shared<std::atomic<bool>>(false);
    ExecutionControl host(flag);
    // The thread holds its own shared pointer to the flag, so the flag stays alive for as long as
    // either side uses it. The delay gives the script time to start, so that the cancellation
    // usually meets a running statement.
    std::thread canceller([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag->store(true);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(interruption_of(rt, "script", {db, S(kCountForever)}, host), "CancelledError: execution cancelled");
    // The thread must be joined before its object is destroyed, since destroying a joinable
    // std::thread ends the program. The helper above turns standard exceptions into text, so they
    // do not skip this line.
    canceller.join();
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(call("query", {db, S("SELECT 42 AS answer")}).items().size(), 1u);
}

TEST_F(SqlTest, BusyDatabaseWaitsInterruptibly) {
    // The test needs a file, because separate in-memory connections would each have their own
    // database and could not block one another.
    std::string file = path("busy.db");
    LirnValue holder = connect({{"database", S(file)}});
    call("execute", {holder, S("CREATE TABLE t(x)")});
    call("begin", {holder});
    call("execute", {holder, S("INSERT INTO t VALUES (1)")});  // holds the write lock

    // This wait of up to an hour means that within the test only a deadline or a cancellation can
    // end it. The next connection gives up after 0.05 seconds and reports SQLite's own "database
    // is locked" instead.
    LirnValue patient = connect({{"database", S(file)}, {"busy_timeout", N(3600)}});
    LirnValue hasty = connect({{"database", S(file)}, {"busy_timeout", N(0.05)}});
    const std::vector<LirnValue> insert = {patient, S("INSERT INTO t VALUES (2)")};

    EXPECT_EQ(error_of("execute", {hasty, S("INSERT INTO t VALUES (2)")}, 2), "SqlError: database is locked");

    auto start = std::chrono::steady_clock::now();
    // The request's deadline of 0.1 seconds must cut through the busy wait of 3600, so waiting for
    // a lock cannot be left to run its full length before the deadline is looked at.
    EXPECT_EQ(interruption_of(rt, "execute", {patient, insert[1], L(), D({{"timeout", N(0.1)}})}, control, 2),
              "TimeoutError: SQL request deadline exceeded");
    EXPECT_LT(seconds_since(start), 10.0);

    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag->store(true);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(interruption_of(rt, "execute", insert, ExecutionControl(flag), 2), "CancelledError: execution cancelled");
    canceller.join();
    EXPECT_LT(seconds_since(start), 10.0);

    call("commit", {holder});
    // The commit has released the write lock, so the insert that was cancelled before now succeeds
    // on the same connection.
    EXPECT_EQ(attr_of(call("execute", insert, 2), "changes").number(), 1);
}

// Here the wait is for the connection itself, held by a running request, and not for a lock on a
// database file as in the previous test.
TEST_F(SqlTest, WaitForABusyConnectionIsInterruptible) {
    LirnValue db = connect();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string long_query_end;
    // The thread captures the locals by reference and writes long_query_end, so the test reads
    // that string only after the join.
    std::thread runner([&] { long_query_end = interruption_of(rt, "query", {db, S(kCountForever)}, ExecutionControl(flag)); });

    // Once the long query holds the connection, a short request times out waiting for it.
    std::string waited;
    // The long query may not have started when the first short request is sent. If the short one
    // gets through, the loop pauses 20 milliseconds and tries again; once the connection is held,
    // the request fails after 0.1 seconds and the loop ends. The bound of 200 attempts stops the
    // test from looping forever if no wait is interrupted.
    for (int attempt = 0; attempt < 200 && waited.empty(); ++attempt) {
        try {
            rt.call("query", {db, S("SELECT 42 AS answer"), L(), D({{"timeout", N(0.1)}})}, control, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } catch (const ExecutionInterrupted& interrupted) {
            waited = interrupted.what();
        }
    }
    // The flag must be set before the join, because the long query has no other planned end and
    // the join would otherwise wait for it.
    flag->store(true);
    runner.join();
    EXPECT_EQ(waited, "TimeoutError: SQL request deadline exceeded");
    EXPECT_EQ(long_query_end, "CancelledError: execution cancelled");
    // A different owner can use the connection afterwards, since a cancelled query outside a
    // transaction leaves no ownership behind.
    EXPECT_EQ(call("query", {db, S("SELECT 42 AS answer")}, 2).items().size(), 1u);
}

// While a transaction is open, its owner alone may use or close the connection. Owner numbers are
// passed explicitly here so that each call shows which branch makes it.
TEST_F(SqlTest, TransactionsBelongToTheirOwner) {
    LirnValue db = connect();
    call("execute", {db, S("CREATE TABLE t(x)")});
    EXPECT_TRUE(call("begin", {db}, 1).b());
    EXPECT_TRUE(attr_of(call("execute", {db, S("INSERT INTO t VALUES (1)")}, 1), "in_transaction").b());

    const std::string refused = "SqlError: transaction is owned by another parallel branch";
    EXPECT_EQ(error_of("query", {db, S("SELECT x FROM t")}, 2), refused);
    EXPECT_EQ(error_of("commit", {db}, 2), refused);
    EXPECT_EQ(error_of("close", {db}, 2), refused);
    // Asking whether the connection is open is allowed to others, and the answer also proves that
    // the refused close did not take effect.
    EXPECT_TRUE(call("is_open", {db}, 2).b());

    // Releasing a branch that owns nothing must not end the transaction of branch 1, so the query
    // on the next line is still refused.
    rt.release_owner(2);
    EXPECT_EQ(error_of("query", {db, S("SELECT x FROM t")}, 2), refused);
    rt.release_owner(1);
    // Releasing the real owner rolls its transaction back: the inserted 1 is gone. The table
    // remains because it was created before begin.
    EXPECT_TRUE(call("query", {db, S("SELECT x FROM t")}, 2).items().empty());

    // Ownership moves with whoever opens the next transaction and ends with it.
    call("begin", {db}, 2);
    EXPECT_EQ(error_of("query", {db, S("SELECT 1")}, 1), refused);
    call("execute", {db, S("INSERT INTO t VALUES (2)")}, 2);
    call("commit", {db}, 2);
    // One row is left, the 2 committed by the second branch, and branch 1 may read it because the
    // commit ended that ownership.
    EXPECT_EQ(call("query", {db, S("SELECT x FROM t")}, 1).items().size(), 1u);

    // A failed statement inside a transaction keeps it and its owner.
    call("begin", {db}, 1);
    EXPECT_NE(error_of("query", {db, S("SELECT * FROM missing")}, 1), "");
    EXPECT_EQ(error_of("query", {db, S("SELECT 1")}, 2), refused);
    // The owner can close the connection with its transaction still open; no commit or rollback is
    // needed first.
    EXPECT_TRUE(call("close", {db}, 1).b());
}

TEST_F(SqlTest, ParallelRequestsTakeTurns) {
    LirnValue shared = connect({{"name", S("primary")}});
    std::atomic<int> answers{0};
    std::atomic<int> failures{0};
    // Each success adds 42, so a wrong value shows in the total as well as a missing one.
    // Exceptions are counted inside the loop because one leaving a thread's function would end the
    // program, and the counters are atomic because two readers update them.
    auto reader = [&](SqlOwner owner) {
        for (int i = 0; i < 40; ++i) {
            try {
                LirnValue db = rt.call("connection", {S("primary")}, control, owner);
                LirnValue rows = rt.call("query", {db, S("SELECT 42 AS answer")}, control, owner);
                answers += static_cast<int>(attr_of(rows.items().at(0), "answer").number());
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    // Opens and closes unnamed connections as a third owner, so the set of connections keeps
    // changing while the readers look theirs up by name.
    auto churner = [&] {
        for (int i = 0; i < 40; ++i) {
            LirnValue db = rt.call("connect", {D()}, control, 3);
            rt.call("close", {db}, control, 3);
        }
    };
    std::thread a(reader, 1), b(reader, 2), c(churner);
    // The three joins must come before the counters are read and before the locals captured by
    // reference go away.
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures.load(), 0);
    // Two readers with 40 rounds each make 80 answers, so the sum must be 42 * 80 = 3360.
    EXPECT_EQ(answers.load(), 42 * 80);
    EXPECT_TRUE(call("is_open", {shared}).b());
}

TEST_F(SqlTest, SqlBlocksRunOnTheSelectedConnection) {
    try {
        // The null pointer means that no connection has been selected. The call must throw, so
        // reaching the next line is itself the failure.
        sql_block_run(rt, nullptr, "SELECT 1;", control, 1);
        ADD_FAILURE() << "a block without a connection ran";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "SqlError: select a connection with sql->use(db) before a sql block");
    }
    LirnValue db = connect();
    LirnValue selected = sql_module_call(rt, "use", {db}, control, 1);
    EXPECT_EQ(attr_of(selected, "__lirn_sql_connection__").s(), attr_of(db, "__lirn_sql_connection__").s());

    // Braces appear inside a string, a bracketed name, a quoted name, a line comment and a block
    // comment. None of them may affect the text of the block, and the doubled quote must come back
    // as one, giving "it's {".
    const std::string text =
        " SELECT '}' AS [a}], 'it''s {' AS \"b{\", `c` FROM (SELECT 1 AS c); -- }\n"
        " /* { */ SELECT 42 AS answer;\n";
    // The binding keeps the results of both statements in order under "results". "result" and
    // "__result__" hold just the rows of the last one, here the single row with 42, and
    // "connection" holds the handle the block ran on.
    LirnValue binding = sql_block_run(rt, &selected, text, control, 1);
    ASSERT_EQ(attr_of(binding, "results").items().size(), 2u);
    LirnValue first = attr_of(attr_of(binding, "results").items()[0], "rows").items().at(0);
    EXPECT_EQ(attr_of(first, "a}").s(), "}");
    EXPECT_EQ(attr_of(first, "b{").s(), "it's {");
    EXPECT_EQ(attr_of(attr_of(binding, "result").items().at(0), "answer").number(), 42);
    EXPECT_EQ(attr_of(attr_of(binding, "__result__").items().at(0), "answer").number(), 42);
    EXPECT_EQ(attr_of(attr_of(binding, "connection"), "__lirn_sql_connection__").s(),
              attr_of(db, "__lirn_sql_connection__").s());
}

}  // namespace
}  // namespace lirn
