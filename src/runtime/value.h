// Lirn value: the one type every expression evaluates to.
//
// A value is a "fat" record: it carries every payload field, and `kind` says
// which one is meaningful. Changing a value's kind never reallocates, and each
// payload is an ordinary standard container, so copies are deep and values
// never share storage. Empty containers cost no allocation, so a Null or a
// Number is cheap to make; lists and dictionaries cost what their contents
// cost to copy, which is why callers pass values by const reference and move
// results where they can.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lirn {

struct LirnValue {
    // The numeric order matters: some operations treat every kind above Dict alike.
    enum class Kind : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, List = 4, Dict = 5, Bytes = 6 };

    using ListItems = std::vector<LirnValue>;
    using DictEntries = std::unordered_map<std::string, LirnValue>;
    using ByteBuffer = std::vector<uint8_t>;

    Kind kind = Kind::Null;
    bool b = false;
    double number = 0;
    std::string s;
    ListItems items;
    DictEntries entries;
    ByteBuffer bytes;

    // Deepest nesting a copy will go to; a script that nests values deeper gets
    // "MemoryError: value nested too deeply" instead of exhausting the native stack.
    static constexpr int kMaxNesting = 2000;

    LirnValue() = default;
    LirnValue(const LirnValue& other);
    LirnValue& operator=(const LirnValue& other);
    LirnValue(LirnValue&& other) noexcept;
    LirnValue& operator=(LirnValue&& other) noexcept;
    ~LirnValue() = default;

    static LirnValue null() { return LirnValue(); }
    static LirnValue make_bool(bool value);
    static LirnValue make_number(double value);
    static LirnValue make_string(std::string value);
    static LirnValue make_list(ListItems value = {});
    static LirnValue make_dict(DictEntries value = {});
    static LirnValue make_bytes(ByteBuffer value);

    bool is_null() const { return kind == Kind::Null; }
    bool is_bool() const { return kind == Kind::Bool; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_string() const { return kind == Kind::String; }
    bool is_list() const { return kind == Kind::List; }
    bool is_dict() const { return kind == Kind::Dict; }
    bool is_bytes() const { return kind == Kind::Bytes; }
    bool is_truthy() const;

    // Dictionary lookup without copying; nullptr when this is no Dict or lacks the key.
    const LirnValue* find(const std::string& key) const;
    LirnValue* find(const std::string& key);
};

// Display form: printing, concatenation, equality, f-strings, error texts.
std::string to_string(const LirnValue& value);
void append_display(std::string& out, const LirnValue& value);
// Key form: how a value names a dictionary entry in an index assignment.
std::string val_to_str(const LirnValue& value);
// Number display form on its own (integral values without a fraction, else "%g").
std::string number_to_string(double number);
// Copy of a Dict entry, Null when absent or when `value` is no Dict.
LirnValue attr_of(const LirnValue& value, const std::string& name);

// Equality is equality of display forms; ordering compares the `number` fields.
bool values_equal(const LirnValue& a, const LirnValue& b);

// Name that `typeof` reports for a value.
const char* type_name(const LirnValue& value);

// Assigns `value` at the path keys[depth..] inside `target`, creating levels.
// An intermediate level that is neither List nor Dict stops it silently; a list
// index that is negative or beyond kMaxListIndex raises "IndexError: ..." rather
// than padding the list towards it.
void deep_set(LirnValue& target, const std::vector<LirnValue>& keys, size_t depth, LirnValue value);

// Largest list index deep_set pads up to: a million slots, about 150 MB of nulls.
constexpr double kMaxListIndex = 1u << 20;

// Converts a double to an integer type, saturating at the type's bounds; NaN becomes 0.
template <typename Int>
Int saturating_cast(double number);

}  // namespace lirn

#include "runtime/value_inl.h"
