// Pieces shared by the SQL module's source files: option records, value
// conversion between Lirn values and SQLite, and the module's error type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "modules/sql.h"
#include "core/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lirn {

// Largest integer magnitude a double holds exactly (2^53 - 1).
constexpr int64_t kSqlMaxExactInteger = 9007199254740991;

// Every failure of the module: "SqlError: " + message.
std::runtime_error sql_error(const std::string& message);

struct SqlOptions {
    std::string database = ":memory:";
    std::string name;
    bool readonly = false;
    bool create = true;
    bool foreign_keys = true;
    double busy_timeout = 5;
};

struct SqlLimits {
    double timeout = 30;
    size_t max_rows = 10000;
    size_t max_bytes = 8388608;
};

// Parses a configuration dictionary; throws the "SqlError: …" of the first bad field.
SqlOptions parse_sql_options(const LirnValue& config, bool explicit_fields_required);

// Parses the per-request options dictionary of query, execute and script.
SqlLimits parse_sql_limits(const LirnValue& options);

// Whether `text` is free of NUL bytes (names and paths cannot hold them).
bool has_no_nul(const std::string& text);

// An INTEGER as a number when a double holds it exactly, else its decimal text.
LirnValue sql_integer_value(int64_t number);

// Binds a list or dictionary of parameters to every placeholder of `stmt`.
void bind_sql_parameters(sqlite3_stmt* stmt, const LirnValue& params);

// Row and byte budget shared by every statement of one request.
struct SqlResultBudget {
    size_t max_rows;
    size_t max_bytes;
    size_t rows = 0;
    size_t bytes = 0;

    // Adds `amount` bytes, failing before the count would pass the limit.
    void add_bytes(size_t amount);
};

// Converts column `index` of the current row, charging its size to `budget`.
LirnValue sql_column_value(sqlite3_stmt* stmt, int index, SqlResultBudget& budget);

// One SQLite connection, held by the registry and by every request using it.
struct SqlConnection {
    std::timed_mutex lock;              // serialises requests on this connection
    sqlite3* db = nullptr;              // null once closed
    std::string id;                     // handle identifier
    std::string name;                   // registry name, possibly empty
    std::atomic<SqlOwner> owner{0};     // interpreter whose transaction is open, 0 when none
    double busy_timeout = 5;            // seconds a lock wait may last

    SqlConnection() = default;
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;
    ~SqlConnection();
};

// Runs every statement of `text` on the open connection `conn`, whose lock the
// caller holds, and returns one result dictionary per statement. With
// `single_statement` the text must hold exactly one statement. Afterwards the
// connection belongs to `owner` if a transaction is open on it, else to nobody.
LirnValue::ListItems run_sql_text(SqlConnection& conn, const std::string& text, const LirnValue& params,
                                  bool single_statement, const SqlLimits& limits, const ExecutionControl& control,
                                  SqlOwner owner);

}  // namespace lirn
