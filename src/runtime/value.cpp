// Lirn value: construction, truthiness, text forms, equality and nested assignment.
#include "runtime/value.h"

#include <cmath>
#include <cstdio>

#include "runtime/signals.h"

namespace lirn {

// Nesting depth of the copy running on this thread.
static thread_local int copy_depth = 0;

// Only the flat fields are copied in the initialiser list. The two containers that can hold
// further values are copied in the body, where the depth of the recursion is counted.
LirnValue::LirnValue(const LirnValue& other)
    : kind(other.kind), b(other.b), number(other.number), s(other.s), bytes(other.bytes) {
    // Leaves and empty containers add no level, so 2000 non-empty containers inside one another
    // still copy; the 2001st finds copy_depth at 2000 and raises.
    if (other.items.empty() && other.entries.empty()) return;
    if (copy_depth >= kMaxNesting) throw RaiseSignal{"MemoryError: value nested too deeply"};
    ++copy_depth;
    // The destructor also runs when a nested copy throws, so the count returns to its earlier
    // value. Without that, one failed copy would lower the limit for every later copy on the
    // thread.
    struct Leave {
        ~Leave() { --copy_depth; }
    } leave;
    // Copying the elements calls this constructor again for each one, which is how copy_depth
    // follows the nesting.
    items = other.items;
    entries = other.entries;
}

LirnValue& LirnValue::operator=(const LirnValue& other) {
    if (this != &other) {
        // The copy is finished before anything here changes: if it throws, the target keeps its
        // old contents, and `other` may be an element inside this very value.
        LirnValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The standard library's moves already leave strings, vectors and hash maps
// empty, which is what a moved-from value must be. Empty payloads are not
// touched at all: most values are scalars, and moving an empty hash map is not free.
LirnValue::LirnValue(LirnValue&& other) noexcept
    : kind(other.kind), b(other.b), number(other.number), s(std::move(other.s)) {
    // The members start out empty here, so skipping an empty source loses nothing. The source
    // keeps its kind, so a moved-from List is an empty List and not Null.
    if (!other.items.empty()) items = std::move(other.items);
    if (!other.entries.empty()) entries = std::move(other.entries);
    if (!other.bytes.empty()) bytes = std::move(other.bytes);
}

LirnValue& LirnValue::operator=(LirnValue&& other) noexcept {
    // Without this check a self-move would reach the clear() below and lose the text.
    if (this == &other) return *this;
    kind = other.kind;
    b = other.b;
    number = other.number;
    s = std::move(other.s);
    other.s.clear();  // move assignment of a string may swap rather than empty it
    // Skipped only when both sides are empty. A list that is assigned a Number has to pass through
    // here, or its old items would stay behind the new kind.
    if (!items.empty() || !other.items.empty()) items = std::move(other.items);
    if (!entries.empty() || !other.entries.empty()) entries = std::move(other.entries);
    if (!bytes.empty() || !other.bytes.empty()) bytes = std::move(other.bytes);
    return *this;
}

LirnValue LirnValue::make_bool(bool value) {
    LirnValue v;
    v.kind = Kind::Bool;
    v.b = value;
    return v;
}

LirnValue LirnValue::make_number(double value) {
    LirnValue v;
    v.kind = Kind::Number;
    v.number = value;
    return v;
}

LirnValue LirnValue::make_string(std::string value) {
    LirnValue v;
    v.kind = Kind::String;
    v.s = std::move(value);
    return v;
}

LirnValue LirnValue::make_list(ListItems value) {
    LirnValue v;
    v.kind = Kind::List;
    // Moving the vector runs no element copies, so a caller that hands over its list pays nothing
    // per item and cannot meet the nesting limit here.
    v.items = std::move(value);
    return v;
}

LirnValue LirnValue::make_dict(DictEntries value) {
    LirnValue v;
    v.kind = Kind::Dict;
    v.entries = std::move(value);
    return v;
}

LirnValue LirnValue::make_bytes(ByteBuffer value) {
    LirnValue v;
    v.kind = Kind::Bytes;
    v.bytes = std::move(value);
    return v;
}

bool LirnValue::is_truthy() const {
    switch (kind) {
        case Kind::Null: return false;
        case Kind::Bool: return b;
        case Kind::Number: return number != 0;  // NaN != 0, so NaN is truthy
        // Only emptiness counts, so the strings "0" and "false" are truthy.
        case Kind::String: return !s.empty();
        case Kind::List: return !items.empty();
        case Kind::Dict: return !entries.empty();
        case Kind::Bytes: return !bytes.empty();
    }
    return false;
}

const LirnValue* LirnValue::find(const std::string& key) const {
    if (kind != Kind::Dict) return nullptr;
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

// The pointer refers to the stored entry, so writes through it change the dictionary. Adding other
// keys leaves it valid; erasing the entry does not.
LirnValue* LirnValue::find(const std::string& key) {
    if (kind != Kind::Dict) return nullptr;
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

// Whether `number` survives a round trip through int64: then it prints as an integer.
static bool integral_int64(double number, int64_t& out) {
    // Outside [-2^63, 2^63) the cast is undefined; such values print with "%g".
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return false;
    // Truncates towards zero, so 2.5 becomes 2 and fails the comparison below, while -0.0 becomes
    // 0, passes and prints as "0". `out` is overwritten even when the answer is false.
    out = static_cast<int64_t>(number);
    return static_cast<double>(out) == number;
}

std::string number_to_string(double number) {
    int64_t whole = 0;
    if (integral_int64(number, whole)) return std::to_string(whole);
    char buffer[64];
    // "%g" keeps six significant digits: 1234567.5 gives "1.23457e+06", and 0.1 + 0.2 gives "0.3".
    std::snprintf(buffer, sizeof buffer, "%g", number);
    return buffer;
}

void append_display(std::string& out, const LirnValue& value) {
    using Kind = LirnValue::Kind;
    switch (value.kind) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += value.b ? "true" : "false"; return;
        case Kind::Number: out += number_to_string(value.number); return;
        case Kind::String: out += value.s; return;
        case Kind::List: {
            out += '[';
            bool first = true;
            for (const LirnValue& item : value.items) {
                if (!first) out += ", ";
                first = false;
                // Strings are quoted here because the String case above writes bare text; this
                // keeps ["1"] distinct from [1]. Quotes inside the text are not escaped, so the
                // result is for reading, not parsing.
                if (item.kind == Kind::String) {
                    out += '"';
                    out += item.s;
                    out += '"';
                } else {
                    append_display(out, item);
                }
            }
            out += ']';
            return;
        }
        case Kind::Dict: {
            out += '{';
            bool first = true;
            // Entries come out in the hash map's own order, which is neither sorted nor the order
            // of insertion.
            for (const auto& [key, entry] : value.entries) {
                if (!first) out += ", ";
                first = false;
                out += '"';
                out += key;
                out += "\": ";
                append_display(out, entry);
            }
            out += '}';
            return;
        }
        case Kind::Bytes: break;
    }
    out += "<bytes>";
}

std::string to_string(const LirnValue& value) {
    if (value.kind == LirnValue::Kind::String) return value.s;
    std::string out;
    append_display(out, value);
    return out;
}

std::string val_to_str(const LirnValue& value) {
    switch (value.kind) {
        case LirnValue::Kind::String: return value.s;
        case LirnValue::Kind::Bool: return value.b ? "true" : "false";
        case LirnValue::Kind::Number: {
            int64_t whole = 0;
            if (integral_int64(value.number, whole)) return std::to_string(whole);
            // The largest double needs 309 digits before the point, so with sign, point and six
            // decimals "%f" can fill 317 characters. Key and display forms differ for fractions:
            // 0.5 is "0.500000" here but "0.5" in number_to_string.
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, "%f", value.number);
            return buffer;
        }
        default: return "";
    }
}

LirnValue attr_of(const LirnValue& value, const std::string& name) {
    const LirnValue* entry = value.find(name);
    return entry ? *entry : LirnValue();
}

bool values_equal(const LirnValue& a, const LirnValue& b) {
    // Fast paths that give the same answer as comparing display forms.
    if (a.kind == LirnValue::Kind::String && b.kind == LirnValue::Kind::String) return a.s == b.s;
    // Only a match is decided here. Unequal numbers go on to the text comparison, because 0.1 +
    // 0.2 and 0.3 differ as doubles yet both display as "0.3".
    if (a.kind == LirnValue::Kind::Number && b.kind == LirnValue::Kind::Number && a.number == b.number)
        return true;
    // Kinds may differ: the number 1 equals the string "1", and true equals "true".
    return to_string(a) == to_string(b);
}

const char* type_name(const LirnValue& value) {
    switch (value.kind) {
        case LirnValue::Kind::Bool: return "bool";
        case LirnValue::Kind::Number: return "number";
        case LirnValue::Kind::String: return "string";
        case LirnValue::Kind::List: return "list";
        case LirnValue::Kind::Dict: return "dict";
        default: return "null";
    }
}

// The list slot a key names, padding with Nulls up to it.
static LirnValue& list_slot(LirnValue& list, const LirnValue& key) {
    double index = key.number;
    // Written as a negated test so that NaN is refused too. The upper bound keeps the cast below
    // in range; 1048575 is the last index accepted.
    if (!(index >= 0) || index >= kMaxListIndex) {
        throw RaiseSignal{"IndexError: list index " + number_to_string(index) + " cannot be assigned"};
    }
    // Fractions are dropped, so 2.7 names slot 2. With one item present, index 3 adds three Nulls
    // and returns the last; growth may move the items, so older references into the list become
    // invalid.
    size_t i = static_cast<size_t>(index);
    while (i >= list.items.size()) list.items.emplace_back();
    return list.items[i];
}

void deep_set(LirnValue& target, const std::vector<LirnValue>& keys, size_t depth, LirnValue value) {
    LirnValue* level = &target;
    // Walks every key but the last. Comparing depth + 1 avoids the wrap-around that keys.size() -
    // 1 would give for an empty path.
    for (; depth + 1 < keys.size(); ++depth) {
        const LirnValue& key = keys[depth];
        if (level->kind == LirnValue::Kind::Dict) {
            // A missing entry is created as a Dict, so the path ["a", "b"] on an empty Dict builds
            // {"a": {"b": value}}. An entry already there keeps its kind.
            auto [it, inserted] = level->entries.try_emplace(val_to_str(key));
            if (inserted) it->second.kind = LirnValue::Kind::Dict;
            level = &it->second;
        } else if (level->kind == LirnValue::Kind::List) {
            level = &list_slot(*level, key);
        } else {
            return;  // a scalar in the middle of the path: nothing is assigned
        }
    }
    if (depth >= keys.size()) return;
    const LirnValue& key = keys[depth];
    if (level->kind == LirnValue::Kind::List) {
        list_slot(*level, key) = std::move(value);
        return;
    }
    // Any other kind becomes a Dict; its other payloads stay as they were.
    level->kind = LirnValue::Kind::Dict;
    // Keys go through val_to_str, so the number 1 and the string "1" name the same entry.
    level->entries[val_to_str(key)] = std::move(value);
}

}  // namespace lirn
