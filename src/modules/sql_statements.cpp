// SQL module: running SQL text on a connection under a request's deadline,
// cancellation and row/byte budget.
#include <sqlite3.h>

#include <exception>
#include <memory>
#include <unordered_set>

#include "modules/sql_internal.h"

namespace lirn {

SqlConnection::~SqlConnection() {
    // Statements are always finalised by their owners; close_v2 copes even if one were not.
    if (db) sqlite3_close_v2(db);
}

namespace {

// What SQLite's progress and busy handlers need to know about the running request.
// Exceptions cannot cross SQLite's C frames, so the handlers capture them here
// and the request rethrows them once SQLite has returned.
struct SqlOperation {
    const ExecutionControl& control;
    double busy_timeout;
    int64_t busy_since = 0;
    std::exception_ptr captured;

    void rethrow_captured() const {
        if (captured) std::rethrow_exception(captured);
    }
};

// Called every 1000 virtual-machine instructions; non-zero makes SQLite interrupt the statement.
int progress_handler(void* data) {
    auto* op = static_cast<SqlOperation*>(data);
    if (op->captured) return 1;
    try {
        op->control.check();
        return 0;
    } catch (...) {
        op->captured = std::current_exception();
        return 1;
    }
}

// Called while another connection holds a conflicting lock; non-zero retries, 0 gives up (SQLITE_BUSY).
int busy_handler(void* data, int attempt) {
    auto* op = static_cast<SqlOperation*>(data);
    if (op->captured) return 0;
    try {
        op->control.check();
        int64_t now = ExecutionControl::now_ns();
        if (attempt == 0) op->busy_since = now;
        if (static_cast<double>(now - op->busy_since) >= op->busy_timeout * 1e9) return 0;
        op->control.sleep(0.01);
        return 1;
    } catch (...) {
        op->captured = std::current_exception();
        return 0;
    }
}

// Installs the handlers for one request and, however it ends, removes them and
// records who owns the transaction the request left open, if any.
class RequestScope {
public:
    RequestScope(SqlConnection& conn, SqlOperation& op, SqlOwner owner) : conn_(conn), owner_(owner) {
        sqlite3_progress_handler(conn_.db, 1000, progress_handler, &op);
        sqlite3_busy_handler(conn_.db, busy_handler, &op);
    }
    ~RequestScope() {
        sqlite3_progress_handler(conn_.db, 0, nullptr, nullptr);
        sqlite3_busy_handler(conn_.db, nullptr, nullptr);
        conn_.owner = sqlite3_get_autocommit(conn_.db) ? 0 : owner_;
    }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    SqlConnection& conn_;
    SqlOwner owner_;
};

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

std::runtime_error sqlite_failure(sqlite3* db) { return sql_error(sqlite3_errmsg(db)); }

// query and execute take one statement: anything but comments and blanks after it is refused.
void ensure_no_further_statement(sqlite3* db, const char* pos, const char* end, const SqlOperation& op) {
    while (pos < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db, pos, static_cast<int>(end - pos), &raw, &tail);
        Statement stmt(raw);
        op.rethrow_captured();
        if (rc != SQLITE_OK || stmt) {
            throw sql_error("query/execute accepts one statement; use script for multiple statements");
        }
        if (!tail || tail <= pos) return;
        pos = tail;
    }
}

std::vector<std::string> column_names(sqlite3_stmt* stmt, SqlResultBudget& budget) {
    int count = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        const char* raw = sqlite3_column_name(stmt, i);
        std::string name = raw ? raw : "";
        if (!seen.insert(name).second) throw sql_error("duplicate result column; use SQL aliases");
        // Names are charged without a check here; an overrun fails at the latest when the statement is done.
        budget.bytes += name.size();
        names.push_back(std::move(name));
    }
    return names;
}

LirnValue run_statement(sqlite3* db, sqlite3_stmt* stmt, const LirnValue& params, SqlResultBudget& budget,
                        SqlOperation& op) {
    sqlite3_int64 changes_before = sqlite3_total_changes64(db);
    bind_sql_parameters(stmt, params);
    std::vector<std::string> names = column_names(stmt, budget);
    LirnValue::ListItems rows;
    for (;;) {
        op.control.check();
        int rc = sqlite3_step(stmt);
        op.rethrow_captured();
        if (rc == SQLITE_ROW) {
            if (budget.rows >= budget.max_rows) throw sql_error("result row limit exceeded");
            ++budget.rows;
            LirnValue row = LirnValue::make_dict();
            for (size_t i = 0; i < names.size(); ++i) {
                budget.add_bytes(names[i].size());
                row.mut_entries()[names[i]] = sql_column_value(stmt, static_cast<int>(i), budget);
            }
            rows.push_back(std::move(row));
        } else if (rc == SQLITE_DONE) {
            break;
        } else {
            throw sqlite_failure(db);
        }
    }
    if (budget.bytes > budget.max_bytes) throw sql_error("result byte limit exceeded");
    LirnValue::ListItems columns;
    for (std::string& name : names) columns.push_back(LirnValue::make_string(std::move(name)));
    LirnValue result = LirnValue::make_dict();
    result.mut_entries()["rows"] = LirnValue::make_list(std::move(rows));
    result.mut_entries()["columns"] = LirnValue::make_list(std::move(columns));
    result.mut_entries()["changes"] = sql_integer_value(sqlite3_total_changes64(db) - changes_before);
    result.mut_entries()["last_insert_id"] = sql_integer_value(sqlite3_last_insert_rowid(db));
    result.mut_entries()["in_transaction"] = LirnValue::make_bool(sqlite3_get_autocommit(db) == 0);
    return result;
}

}  // namespace

LirnValue::ListItems run_sql_text(SqlConnection& conn, const std::string& text, const LirnValue& params,
                                  bool single_statement, const SqlLimits& limits, const ExecutionControl& control,
                                  SqlOwner owner) {
    SqlOperation op{control, conn.busy_timeout, 0, nullptr};
    RequestScope scope(conn, op, owner);
    SqlResultBudget budget{limits.max_rows, limits.max_bytes};
    LirnValue::ListItems results;
    const char* pos = text.data();
    const char* end = pos + text.size();
    while (pos < end) {
        control.check();
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(conn.db, pos, static_cast<int>(end - pos), &raw, &tail);
        Statement stmt(raw);
        op.rethrow_captured();
        if (rc != SQLITE_OK) throw sqlite_failure(conn.db);
        if (!tail || tail <= pos) throw sql_error("SQL parser did not advance");
        if (stmt) {
            if (single_statement) ensure_no_further_statement(conn.db, tail, end, op);
            results.push_back(run_statement(conn.db, stmt.get(), params, budget, op));
        }
        pos = tail;
    }
    if (results.empty()) throw sql_error("SQL contains no statement");
    control.check();
    return results;
}

}  // namespace lirn
