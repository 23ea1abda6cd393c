// SQL module: the connection registry, opaque handles and the `sql->…` functions.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "modules/sql.h"
#include "modules/sql_internal.h"

namespace lirn {

namespace {

// Keeps the registry of open SQLite connections and dispatches named calls to them. A caller holds
// a plain dictionary whose identifier is looked up under the registry mutex; the shared pointer
// found there keeps the connection alive even if it leaves the registry meanwhile. A request then
// takes the connection's own lock before it reads the database pointer, checks transaction
// ownership and runs SQL. Closing takes the registry mutex while holding the connection lock, so
// no path may wait for a connection while holding the registry.
constexpr const char* kHandleKey = "__lirn_sql_connection__";
constexpr size_t kMaxConnections = 1024;
constexpr size_t kMaxSqlBytes = 1048576;

using ConnectionPtr = std::shared_ptr<SqlConnection>;

// Distinguishes runtimes that live at once, even when one reuses another's address.
std::atomic<uint64_t> next_runtime_identity{1};

// Lookups read the kHandleKey entry alone, so changing "driver" or "name" in a handle does not
// change which connection it reaches.
LirnValue make_handle(const std::string& id, const std::string& name) {
    LirnValue handle = LirnValue::make_dict();
    handle.mut_entries()[kHandleKey] = LirnValue::make_string(id);
    handle.mut_entries()["driver"] = LirnValue::make_string("sqlite");
    handle.mut_entries()["name"] = LirnValue::make_string(name);
    return handle;
}

// The connection number at the end of a handle identifier: 1 to 20 digits, no
// leading zeros, no overflow. Returns 0 for anything else.
uint64_t parse_connection_number(const std::string& digits) {
    if (digits.empty() || digits.size() > 20) return 0;
    uint64_t number = 0;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. After
        // 1844674407370955161 a final 5 gives exactly UINT64_MAX and passes, while a final 6 is
        // refused.
        if (number > (UINT64_MAX - digit) / 10) return 0;
        number = number * 10 + digit;
    }
    // Printing the number back exposes leading zeros: "007" parses to 7, whose text differs, so
    // the result is 0.
    return std::to_string(number) == digits ? number : 0;
}

void open_database(SqlConnection& conn, const SqlOptions& options) {
    // readonly wins over create, which is true by default; a read-only open therefore never
    // creates a file.
    int flags = options.readonly ? SQLITE_OPEN_READONLY
                : options.create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                 : SQLITE_OPEN_READWRITE;
    flags |= SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(options.database.c_str(), &conn.db, flags, nullptr);
    // The text comes from the result code because SQLite may leave no handle to ask. If it did set
    // one despite the failure, conn holds it and its destructor closes it.
    if (rc != SQLITE_OK) throw sql_error(std::string("cannot open database: ") + sqlite3_errstr(rc));
    sqlite3_extended_result_codes(conn.db, 1);
    sqlite3_limit(conn.db, SQLITE_LIMIT_LENGTH, 16777216);
    // Matches the bound in statement_text, so both layers agree on the longest SQL text.
    sqlite3_limit(conn.db, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxSqlBytes));
    sqlite3_limit(conn.db, SQLITE_LIMIT_VARIABLE_NUMBER, 10000);
    // SQLite keeps this setting per connection and ignores changes to it inside a transaction, so
    // it is set here, before any request can open one.
    const char* pragma = options.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF";
    if (sqlite3_exec(conn.db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw sql_error("cannot configure foreign keys");
    }
    conn.name = options.name;
    conn.busy_timeout = options.busy_timeout;
}

// The functions that run on one connection, with their argument counts and
// where their options dictionary sits (0 when they take none).
struct RequestShape {
    size_t min_args;
    size_t max_args;
    size_t options_index;
};

// Index 0 of the arguments is the connection, which frees 0 to mean "no options". For query(conn,
// sql, params, options) the options sit at 3; script takes no parameters, so they sit at 2.
bool request_shape(const std::string& name, RequestShape& shape) {
    if (name == "query" || name == "execute") {
        shape = {2, 4, 3};
    } else if (name == "script") {
        shape = {2, 3, 2};
    } else if (name == "begin" || name == "commit" || name == "rollback" || name == "close" || name == "is_open") {
        shape = {1, 1, 0};
    } else {
        return false;
    }
    return true;
}

std::string statement_text(const std::string& name, const std::vector<LirnValue>& args) {
    if (name == "begin") return "BEGIN";
    if (name == "commit") return "COMMIT";
    if (name == "rollback") return "ROLLBACK";
    // Reading args[1] relies on request having checked the count: the names that get this far need
    // at least two arguments.
    const LirnValue& sql = args[1];
    if (!sql.is_string() || !has_no_nul(sql.s())) throw sql_error("SQL statement must be a string without NUL");
    if (sql.s().empty() || sql.s().size() > kMaxSqlBytes) {
        throw sql_error("SQL statement must contain 1 through 1048576 bytes");
    }
    return sql.s();
}

}  // namespace

struct SqlRuntime::Impl {
    std::mutex registry_lock;  // guards the maps and the counter; never held while SQL runs
    std::unordered_map<std::string, ConnectionPtr> connections;
    std::unordered_map<std::string, std::string> names;  // connection name -> handle identifier
    // Highest number issued so far; find uses it to tell a closed connection from a number that
    // was never given out.
    uint64_t last_number = 0;
    // Starts every identifier of this runtime. With identity 2 and clock reading 5000, the first
    // connection is "2:5000:1", and another runtime's handle fails the prefix comparison in find.
    const std::string prefix;

    Impl()
        : prefix(std::to_string(next_runtime_identity.fetch_add(1)) + ":" +
                 std::to_string(ExecutionControl::now_ns()) + ":") {}

    ConnectionPtr find(const LirnValue& handle);
    LirnValue connect(const std::vector<LirnValue>& args, const ExecutionControl& control);
    LirnValue connection(const std::vector<LirnValue>& args);
    LirnValue request(const std::string& name, const RequestShape& shape, const std::vector<LirnValue>& args,
                      const ExecutionControl& caller, SqlOwner owner);
    LirnValue close(SqlConnection& conn);
};

SqlRuntime::SqlRuntime() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
// Dropping the maps releases the registry's references, and each database closes with its last
// holder.
SqlRuntime::~SqlRuntime() = default;

ConnectionPtr SqlRuntime::Impl::find(const LirnValue& handle) {
    const LirnValue* id = handle.find(kHandleKey);
    if (!id || !id->is_string()) throw sql_error("expected a connection handle");
    std::lock_guard<std::mutex> guard(registry_lock);
    auto found = connections.find(id->s());
    if (found != connections.end()) return found->second;
    if (id->s().compare(0, prefix.size(), prefix) != 0) {
        throw sql_error("connection belongs to another runtime or is invalid");
    }
    uint64_t number = parse_connection_number(id->s().substr(prefix.size()));
    // With last_number at 3, a missing 2 was issued and has been closed, while 9 never existed and
    // is an error. The placeholder for 2 has a null db, so is_open and close answer false and
    // other requests report a closed connection.
    if (number == 0 || number > last_number) throw sql_error("invalid connection handle");
    // Issued here and since closed: a placeholder that answers as a closed connection.
    return std::make_shared<SqlConnection>();
}

LirnValue SqlRuntime::Impl::connect(const std::vector<LirnValue>& args, const ExecutionControl& control) {
    if (args.size() != 1 || !args[0].is_dict()) throw sql_error("connect requires one configuration dictionary");
    SqlOptions options = parse_sql_options(args[0], false);
    // Shared from the start, so a failure anywhere below closes the database with the last holder.
    auto conn = std::make_shared<SqlConnection>();
    // The database is opened before the registry mutex is taken, so a slow open does not hold up
    // other lookups.
    open_database(*conn, options);
    control.check();
    std::lock_guard<std::mutex> guard(registry_lock);
    // The name check and the insertions below share one hold of the mutex; otherwise two threads
    // could both find the same name free.
    if (!conn->name.empty() && names.count(conn->name)) throw sql_error("connection name already in use");
    if (connections.size() >= kMaxConnections) throw sql_error("connection registry limit exceeded");
    // The number advances only after the checks pass and is not given out again, so an old handle
    // cannot reach a newer connection.
    conn->id = prefix + std::to_string(++last_number);
    connections[conn->id] = conn;
    if (!conn->name.empty()) names[conn->name] = conn->id;
    return make_handle(conn->id, conn->name);
}

LirnValue SqlRuntime::Impl::connection(const std::vector<LirnValue>& args) {
    if (args.size() != 1 || !args[0].is_string()) throw sql_error("connection requires a name");
    std::lock_guard<std::mutex> guard(registry_lock);
    auto found = names.find(args[0].s());
    if (found == names.end()) throw sql_error("unknown connection name");
    return make_handle(found->second, found->first);
}

// Called with the connection's lock held.
LirnValue SqlRuntime::Impl::close(SqlConnection& conn) {
    // sqlite3_close refuses while statements are unfinalised and leaves the connection open, so on
    // failure the registry and db stay as they were. On success SQLite rolls back any open
    // transaction.
    if (sqlite3_close(conn.db) != SQLITE_OK) throw sql_error("cannot close connection");
    // Requests that found this connection earlier may be waiting for its lock; the null pointer
    // tells them it is closed.
    conn.db = nullptr;
    conn.owner = 0;
    std::lock_guard<std::mutex> guard(registry_lock);
    auto named = names.find(conn.name);
    if (named != names.end() && named->second == conn.id) names.erase(named);
    // Drops only the registry's reference. The caller's shared pointer keeps conn alive until its
    // lock is released.
    connections.erase(conn.id);
    return LirnValue::make_bool(true);
}

LirnValue SqlRuntime::Impl::request(const std::string& name, const RequestShape& shape,
                                    const std::vector<LirnValue>& args, const ExecutionControl& caller,
                                    SqlOwner owner) {
    if (args.size() < shape.min_args || args.size() > shape.max_args) {
        throw sql_error("invalid argument count for " + name);
    }
    SqlLimits limits;
    if (shape.options_index != 0 && args.size() > shape.options_index) {
        limits = parse_sql_limits(args[shape.options_index]);
    }
    // Created before the lock wait, so time spent queueing behind another request counts against
    // this request's timeout. Functions without options use the default of 30 seconds.
    ExecutionControl control = caller.child(limits.timeout, "SQL request");
    ConnectionPtr conn = find(args[0]);
    // Declared after conn so that it is destroyed first: following a close, conn may be the last
    // holder, and the mutex must be unlocked before it is destroyed.
    std::unique_lock<std::timed_mutex> lock = lock_interruptibly(conn->lock, control);
    control.check();
    // Answered before the ownership test, so any interpreter may ask, even while another one has a
    // transaction open.
    if (name == "is_open") return LirnValue::make_bool(conn->db != nullptr);
    if (!conn->db) {
        if (name == "close") return LirnValue::make_bool(false);
        throw sql_error("connection is closed");
    }
    SqlOwner holder = conn->owner;
    // Covers close as well, so one interpreter cannot end another's transaction by closing the
    // connection.
    if (holder != 0 && holder != owner) throw sql_error("transaction is owned by another parallel branch");
    if (name == "close") return close(*conn);

    std::string text = statement_text(name, args);
    // The name matters because args[2] of a script is its options dictionary, not parameters.
    // Without parameters an empty list is bound, which suits only statements that have no
    // placeholders.
    bool takes_params = (name == "query" || name == "execute") && args.size() > 2;
    LirnValue params = takes_params ? args[2] : LirnValue::make_list();
    bool single = name == "query" || name == "execute";
    LirnValue::ListItems results = run_sql_text(*conn, text, params, single, limits, control, owner);
    if (name == "script") return LirnValue::make_list(std::move(results));
    // back() has an element to return because run_sql_text throws when the text holds no
    // statement.
    if (name == "query") return std::move(results.back().mut_entries()["rows"]);
    if (name == "execute") return std::move(results.back());
    return LirnValue::make_bool(true);
}

LirnValue SqlRuntime::call(const std::string& name, const std::vector<LirnValue>& args,
                           const ExecutionControl& control, SqlOwner owner) {
    control.check();
    if (name == "connect") return impl_->connect(args, control);
    if (name == "connection") return impl_->connection(args);
    if (name == "validate") {
        if (args.size() != 1) throw sql_error("validate requires one configuration dictionary");
        validate_config(args[0], false);
        return LirnValue::make_bool(true);
    }
    if (name == "use") {
        if (args.size() != 1) throw sql_error("use requires one connection");
        // Goes through the normal request path, so it waits for the connection's lock. Another
        // thread may still close the connection afterwards; later requests check again.
        if (!call("is_open", args, control, owner).b()) throw sql_error("connection is closed");
        return args[0];
    }
    RequestShape shape;
    if (!request_shape(name, shape)) throw sql_error("unknown function " + name);
    return impl_->request(name, shape, args, control, owner);
}

void SqlRuntime::release_owner(SqlOwner owner) {
    // 0 marks a connection without a transaction, so it would match every idle connection below.
    if (owner == 0) return;
    std::vector<ConnectionPtr> all;
    {
        // Copies the pointers and lets the mutex go before waiting for any connection. close takes
        // the two locks in the opposite order, so holding both here could deadlock.
        std::lock_guard<std::mutex> guard(impl_->registry_lock);
        for (const auto& entry : impl_->connections) all.push_back(entry.second);
    }
    for (const ConnectionPtr& conn : all) {
        // Only `owner` can make a connection its own, and it is going away, so a
        // connection that is not its own now never becomes so: skip it without waiting.
        if (conn->owner != owner) continue;
        std::lock_guard<std::timed_mutex> lock(conn->lock);
        // Checked again under the lock, since the connection may have been closed or its
        // transaction ended after the first look.
        if (conn->db && conn->owner == owner) {
            sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
            conn->owner = 0;
        }
    }
}

LirnValue sql_module_call(SqlRuntime& runtime, const std::string& fn, const std::vector<LirnValue>& args,
                          const ExecutionControl& control, SqlOwner owner) {
    return runtime.call(fn, args, control, owner);
}

LirnValue sql_block_run(SqlRuntime& runtime, const LirnValue* connection, const std::string& text,
                        const ExecutionControl& control, SqlOwner owner) {
    if (!connection) throw sql_error("select a connection with sql->use(db) before a sql block");
    LirnValue results = runtime.call("script", {*connection, LirnValue::make_string(text)}, control, owner);
    // Taken before results is moved into the binding. For an INSERT followed by a SELECT, "result"
    // holds the SELECT's rows and "results" has two entries.
    LirnValue rows = results.mut_items().back().mut_entries()["rows"];
    LirnValue binding = LirnValue::make_dict();
    binding.mut_entries()["result"] = rows;
    binding.mut_entries()["__result__"] = std::move(rows);
    binding.mut_entries()["results"] = std::move(results);
    binding.mut_entries()["connection"] = *connection;
    return binding;
}

}  // namespace lirn
