// SQL module: binding Lirn values as parameters and converting result columns back.
#include <sqlite3.h>

#include <cmath>
#include <set>

#include "modules/sql_internal.h"

namespace lirn {

// Carries values between Lirn and SQLite in both directions. Parameters are matched to
// placeholders by position from a list or by name from a dictionary, and a wrong count or an
// unused name is an error. Result columns are charged to the request's shared byte budget before
// they become Lirn values. Lirn numbers are doubles, so an integer beyond 2^53 - 1 comes back as
// text: 9007199254740993 becomes a string instead of being rounded.
LirnValue sql_integer_value(int64_t number) {
    if (number < -kSqlMaxExactInteger || number > kSqlMaxExactInteger) {
        return LirnValue::make_string(std::to_string(number));
    }
    return LirnValue::make_number(static_cast<double>(number));
}

namespace {

void bind_value(sqlite3_stmt* stmt, int index, const LirnValue& value) {
    int rc = SQLITE_OK;
    switch (value.kind()) {
        case LirnValue::Kind::Null:
            rc = sqlite3_bind_null(stmt, index);
            break;
        case LirnValue::Kind::Bool:
            // SQLite has no boolean type, so true is stored as 1 and reads back as a number.
            rc = sqlite3_bind_int64(stmt, index, value.b() ? 1 : 0);
            break;
        case LirnValue::Kind::Number: {
            double number = value.number();
            // SQLite would turn NaN into NULL without an error, so it is stopped here.
            if (!std::isfinite(number)) throw sql_error("non-finite SQL number");
            // Within ±(2^53 - 1) an integral double converts to int64 exactly.
            if (std::floor(number) == number && std::fabs(number) <= static_cast<double>(kSqlMaxExactInteger)) {
                // 3.0 is bound as the integer 3, while 2.5 and the whole but too large 1e300 are
                // bound as doubles.
                rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(number));
            } else {
                rc = sqlite3_bind_double(stmt, index, number);
            }
            break;
        }
        case LirnValue::Kind::String:
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value need not outlive this
            // call. The explicit length keeps text after an embedded NUL.
            rc = sqlite3_bind_text64(stmt, index, value.s().data(), value.s().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case LirnValue::Kind::Bytes:
            // A null data pointer would bind NULL; an empty buffer must stay a zero-length blob.
            if (value.bytes().empty()) {
                rc = sqlite3_bind_zeroblob(stmt, index, 0);
            } else {
                rc = sqlite3_bind_blob64(stmt, index, value.bytes().data(), value.bytes().size(), SQLITE_TRANSIENT);
            }
            break;
        default:
            throw sql_error("SQL parameters must be scalar values or bytes");
    }
    if (rc != SQLITE_OK) throw sql_error("cannot bind SQL parameter");
}

void bind_list(sqlite3_stmt* stmt, const LirnValue::ListItems& items) {
    int count = sqlite3_bind_parameter_count(stmt);
    // SQLite reports the highest parameter index, not the number of placeholders: "a = ?1 OR b =
    // ?1" needs one value, "?5" alone needs five.
    if (items.size() != static_cast<size_t>(count)) throw sql_error("parameter count mismatch");
    for (int i = 1; i <= count; ++i) bind_value(stmt, i, items[static_cast<size_t>(i - 1)]);
}

void bind_dict(sqlite3_stmt* stmt, const LirnValue& params) {
    int count = sqlite3_bind_parameter_count(stmt);
    std::set<std::string> used;
    for (int i = 1; i <= count; ++i) {
        const char* raw_name = sqlite3_bind_parameter_name(stmt, i);
        // A bare "?" has no name. A numbered one does: "?1" is looked up under the key "?1", as
        // the prefix stripping below does not apply to it.
        if (!raw_name) throw sql_error("unnamed parameter requires a list");
        std::string name = raw_name;
        std::string key = name;
        const LirnValue* value = params.find(key);
        // SQLite includes the prefix in the name. For ":id" the key ":id" is tried first, then
        // "id".
        if (!value && (name[0] == ':' || name[0] == '@' || name[0] == '$')) {
            key = name.substr(1);
            value = params.find(key);
        }
        if (!value) throw sql_error("missing parameter " + name);
        bind_value(stmt, i, *value);
        // Records the key that matched, not the placeholder, so ":id" and "@id" both served by
        // "id" count once.
        used.insert(key);
    }
    // Given {id: 1, x: 2} and only ":id" in the SQL, one key was used out of two, which exposes a
    // misspelt or leftover name.
    if (used.size() != params.entries().size()) throw sql_error("unused named parameter");
}

}  // namespace

void bind_sql_parameters(sqlite3_stmt* stmt, const LirnValue& params) {
    if (params.is_list()) {
        bind_list(stmt, params.items());
    } else if (params.is_dict()) {
        bind_dict(stmt, params);
    } else {
        throw sql_error("parameters must be a list or dictionary");
    }
}

void SqlResultBudget::add_bytes(size_t amount) {
    // The first test is needed because column names are added to bytes unchecked; past the limit,
    // the subtraction would wrap to a huge value. Comparing with the remainder also avoids
    // overflow: at 8 of 10 bytes, 3 more exceeds the 2 left.
    if (bytes > max_bytes || amount > max_bytes - bytes) throw sql_error("result byte limit exceeded");
    bytes += amount;
}

LirnValue sql_column_value(sqlite3_stmt* stmt, int index, SqlResultBudget& budget) {
    switch (sqlite3_column_type(stmt, index)) {
        case SQLITE_INTEGER:
            budget.add_bytes(8);
            return sql_integer_value(sqlite3_column_int64(stmt, index));
        case SQLITE_FLOAT: {
            budget.add_bytes(8);
            double number = sqlite3_column_double(stmt, index);
            if (!std::isfinite(number)) throw sql_error("non-finite SQL result");
            return LirnValue::make_number(number);
        }
        case SQLITE_TEXT: {
            // The text is fetched before its size, because this call may convert the value and
            // sqlite3_column_bytes then measures the converted form.
            const unsigned char* text = sqlite3_column_text(stmt, index);
            size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, index));
            budget.add_bytes(size);
            return LirnValue::make_string(text ? std::string(reinterpret_cast<const char*>(text), size) : std::string());
        }
        case SQLITE_BLOB: {
            const uint8_t* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, index));
            size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, index));
            budget.add_bytes(size);
            // SQLite returns a null pointer for a zero-length blob; it becomes an empty buffer,
            // not a null value.
            return LirnValue::make_bytes(data ? LirnValue::ByteBuffer(data, data + size) : LirnValue::ByteBuffer());
        }
        default:
            // NULL columns add nothing to the byte budget, though the row and its column names are
            // still counted.
            return LirnValue::null();
    }
}

}  // namespace lirn
