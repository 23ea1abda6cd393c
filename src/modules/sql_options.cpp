// SQL module: connection configurations, per-request limits and flow database registries.
#include <algorithm>
#include <cmath>

#include "modules/sql.h"
#include "modules/sql_internal.h"

namespace lirn {

// Turns caller-supplied dictionaries into checked option and limit records, or throws at the first
// bad field, without opening any database. Connection settings and request limits start from their
// struct defaults and are overwritten key by key, so a missing key keeps its default and an
// unknown key is refused. Flow registries run each entry through the same connection parser, with
// explicit fields demanded, and rewrite its error text to name the flow and alias.
std::runtime_error sql_error(const std::string& message) { return std::runtime_error("SqlError: " + message); }

bool has_no_nul(const std::string& text) { return text.find('\0') == std::string::npos; }

namespace {

// Dictionary keys in a fixed order, so a value with several bad keys always reports the same one.
std::vector<std::string> sorted_keys(const LirnValue& dict) {
    std::vector<std::string> keys;
    keys.reserve(dict.entries().size());
    for (const auto& entry : dict.entries()) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string string_option(const std::string& key, const LirnValue& value) {
    if (!value.is_string() || !has_no_nul(value.s())) throw sql_error(key + " must be a string without NUL");
    return value.s();
}

bool bool_option(const std::string& key, const LirnValue& value) {
    if (!value.is_bool()) throw sql_error(key + " must be bool");
    return value.b();
}

// A number greater than 0 and at most `bound`; NaN fails both comparisons.
bool in_range(const LirnValue& value, double bound) {
    // The type test comes first, so number() is read only from a value that is a number.
    return value.is_number() && value.number() > 0 && value.number() <= bound;
}

// The range test refuses NaN, zero, negatives and values over the bound before floor and the cast
// see them. A fraction such as 0.5 passes the range but fails the floor test, so the smallest
// accepted limit is 1.
size_t integer_limit(const std::string& key, const LirnValue& value, double bound) {
    if (!in_range(value, bound)) throw sql_error("invalid " + key);
    if (std::floor(value.number()) != value.number()) throw sql_error(key + " must be an integer");
    return saturating_cast<size_t>(value.number());
}

}  // namespace

SqlOptions parse_sql_options(const LirnValue& config, bool explicit_fields_required) {
    if (!config.is_dict()) throw sql_error("configuration must be a dictionary");
    SqlOptions options;
    for (const std::string& key : sorted_keys(config)) {
        const LirnValue& value = config.entries().at(key);
        if (key == "driver") {
            if (string_option(key, value) != "sqlite") {
                throw sql_error("driver is not implemented; supported driver: sqlite");
            }
        } else if (key == "database") {
            options.database = string_option(key, value);
        } else if (key == "name") {
            options.name = string_option(key, value);
        } else if (key == "readonly") {
            options.readonly = bool_option(key, value);
        } else if (key == "create") {
            options.create = bool_option(key, value);
        } else if (key == "foreign_keys") {
            options.foreign_keys = bool_option(key, value);
        } else if (key == "busy_timeout") {
            if (!in_range(value, 3600)) throw sql_error("invalid " + key);
            options.busy_timeout = value.number();
        } else {
            throw sql_error("unknown connection option " + key);
        }
    }
    // Presence is tested on the dictionary, because options.database already holds ":memory:" when
    // the field is missing. With the flag set, {driver: "sqlite"} passes the loop and fails here.
    if (explicit_fields_required && (!config.find("driver") || !config.find("database"))) {
        throw sql_error("flow configuration requires explicit driver and database fields");
    }
    // rfind from position 0 can match only at the start: "file:a.db" is refused, "data/file:a.db"
    // is not.
    if (options.database.empty() || options.database.rfind("file:", 0) == 0) {
        throw sql_error("database must be a path or :memory:; SQLite URI mode is not enabled");
    }
    return options;
}

SqlLimits parse_sql_limits(const LirnValue& options) {
    if (!options.is_dict()) throw sql_error("query options must be a dictionary");
    SqlLimits limits;
    for (const std::string& key : sorted_keys(options)) {
        const LirnValue& value = options.entries().at(key);
        if (key == "timeout") {
            // A timeout may be fractional, such as 0.5 seconds, whereas the row and byte limits
            // below must be whole numbers.
            if (!in_range(value, 3600)) throw sql_error("invalid " + key);
            limits.timeout = value.number();
        } else if (key == "max_rows") {
            limits.max_rows = integer_limit(key, value, 1000000);
        } else if (key == "max_bytes") {
            limits.max_bytes = integer_limit(key, value, 67108864);
        } else {
            throw sql_error("unknown query option " + key);
        }
    }
    return limits;
}

void SqlRuntime::validate_config(const LirnValue& config, bool for_flow_database) {
    parse_sql_options(config, for_flow_database);
}

// The sql_error parameter hides the function of that name inside this body. For flow "f" and alias
// "a", "SqlError: invalid busy_timeout" becomes "FlowDatabaseError: f.database.a: invalid
// busy_timeout"; a text without the prefix is kept whole.
std::string flow_database_error(const std::string& flow, const std::string& alias, const std::string& sql_error) {
    static const std::string prefix = "SqlError: ";
    std::string message = sql_error.rfind(prefix, 0) == 0 ? sql_error.substr(prefix.size()) : sql_error;
    return "FlowDatabaseError: " + flow + ".database." + alias + ": " + message;
}

void validate_flow_databases(const std::string& flow, const LirnValue& registry) {
    const std::string prefix = "FlowDatabaseError: " + flow + ".database";
    if (!registry.is_dict()) throw std::runtime_error(prefix + " must be a dictionary of alias -> configuration");
    for (const std::string& alias : sorted_keys(registry)) {
        if (alias.empty() || !has_no_nul(alias)) {
            throw std::runtime_error(prefix + ": aliases must be non-empty strings without NUL");
        }
        const LirnValue& config = registry.entries().at(alias);
        // Catches a configuration given directly in place of a registry. In {driver: "sqlite",
        // database: "x.db"} the sorted keys make "database" the first alias, its value is a
        // string, and the message shows how to wrap it.
        if (!config.is_dict()) {
            throw std::runtime_error(prefix + "." + alias +
                                     " must be a configuration dictionary; wrap a direct config as {primary: {...}}");
        }
        try {
            SqlRuntime::validate_config(config, true);
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(flow_database_error(flow, alias, error.what()));
        }
    }
}

}  // namespace lirn
