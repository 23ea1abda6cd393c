// Lirn value: construction, shared payload blocks, truthiness, text forms, equality and nested assignment.
#include "core/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/signals.h"

namespace lirn {

using Kind = LirnValue::Kind;

LirnValue::DictBlock::DictBlock(const DictBlock& other) {
    const bool waits = other.waits_for_entries();
    if (other.function) {
        function = std::make_unique<FunctionPart>();
        function->record = other.function->record;
        function->unbuilt.store(waits, std::memory_order_relaxed);
    }
    if (!waits) entries = other.entries;
}

// The block types behind each payload kind, in one place.
struct ValueBlocks {
    template <typename T>
    using Box = LirnValue::Box<T>;

    static LirnValue::Payload* make_empty(Kind kind) {
        switch (kind) {
            case Kind::String: return new Box<std::string>();
            case Kind::List: return new Box<LirnValue::ListItems>();
            case Kind::Dict: return new Box<LirnValue::DictBlock>();
            default: return new Box<LirnValue::ByteBuffer>();
        }
    }

    template <typename T>
    static LirnValue::Payload* copy_of(const LirnValue::Payload* payload) {
        return new Box<T>(static_cast<const Box<T>*>(payload)->value);
    }

    static LirnValue::Payload* make_copy(Kind kind, const LirnValue::Payload* payload) {
        switch (kind) {
            case Kind::String: return copy_of<std::string>(payload);
            case Kind::List: return copy_of<LirnValue::ListItems>(payload);
            case Kind::Dict: return copy_of<LirnValue::DictBlock>(payload);
            default: return copy_of<LirnValue::ByteBuffer>(payload);
        }
    }

    static void free_block(Kind kind, LirnValue::Payload* payload) {
        switch (kind) {
            case Kind::String: delete static_cast<Box<std::string>*>(payload); return;
            case Kind::List: delete static_cast<Box<LirnValue::ListItems>*>(payload); return;
            case Kind::Dict: delete static_cast<Box<LirnValue::DictBlock>*>(payload); return;
            default: delete static_cast<Box<LirnValue::ByteBuffer>*>(payload); return;
        }
    }

    // Depth of a list or dictionary as last found (0 for other kinds and empty payloads).
    static uint32_t known_depth(const LirnValue& value) {
        if (!value.nests() || !value.word_.heap) return 0;
        return value.word_.heap->depth.load(std::memory_order_relaxed);
    }

    static void keep_depth(const LirnValue& value, uint32_t depth) {
        if (value.nests() && value.word_.heap) value.word_.heap->depth.store(depth, std::memory_order_relaxed);
    }
};

// Blocks freed inside the freeing of other blocks, beyond this depth, wait in a
// list instead: freeing a list nested a hundred thousand deep must not recurse
// a hundred thousand native frames.
static constexpr int kFreeDepth = 64;
static thread_local int free_depth = 0;
struct PendingBlock {
    Kind kind;
    LirnValue::Payload* payload;
};
static thread_local std::vector<PendingBlock> pending_blocks;

void LirnValue::destroy(Kind kind, Payload* payload) noexcept {
    if (free_depth >= kFreeDepth) {
        pending_blocks.push_back({kind, payload});
        return;
    }
    ++free_depth;
    ValueBlocks::free_block(kind, payload);
    if (free_depth == 1) {
        while (!pending_blocks.empty()) {
            PendingBlock next = pending_blocks.back();
            pending_blocks.pop_back();
            ValueBlocks::free_block(next.kind, next.payload);
        }
    }
    --free_depth;
}

void LirnValue::make_own(Kind kind) {
    if (kind_ != kind) set_kind(kind);
    Payload* block = word_.heap ? ValueBlocks::make_copy(kind, word_.heap) : ValueBlocks::make_empty(kind);
    if (word_.heap) release(kind, word_.heap);
    word_.heap = block;
}

// The nesting depth of a list or dictionary: 0 when empty, else one more than its
// deepest item. Walked with an explicit stack, since a value built by writes in
// place may be deeper than the native stack allows; the depths found are kept.
static uint32_t nesting_depth(const LirnValue& root) {
    struct Frame {
        const LirnValue* value;
        size_t index;
        LirnValue::DictEntries::const_iterator entry;
        uint32_t deepest;
    };
    std::vector<Frame> stack;
    auto push = [&stack](const LirnValue& v) { stack.push_back({&v, 0, v.entries().begin(), 0}); };
    push(root);
    uint32_t result = 0;
    while (!stack.empty()) {
        Frame& top = stack.back();
        const LirnValue* child = nullptr;
        if (top.value->is_list()) {
            if (top.index < top.value->items().size()) child = &top.value->items()[top.index++];
        } else if (top.entry != top.value->entries().end()) {
            child = &top.entry->second;
            ++top.entry;
        }
        if (child) {
            uint32_t depth = ValueBlocks::known_depth(*child);
            if (depth == LirnValue::kUnknownDepth) {
                push(*child);
            } else if (depth > top.deepest) {
                top.deepest = depth;
            }
            continue;
        }
        bool empty = top.value->is_list() ? top.value->items().empty() : top.value->entries().empty();
        uint32_t depth = empty ? 0 : top.deepest + 1;
        ValueBlocks::keep_depth(*top.value, depth);
        stack.pop_back();
        if (stack.empty()) {
            result = depth;
        } else if (depth > stack.back().deepest) {
            stack.back().deepest = depth;
        }
    }
    return result;
}

void LirnValue::check_nesting() const {
    uint32_t depth = word_.heap->depth.load(std::memory_order_relaxed);
    if (depth == kUnknownDepth) depth = nesting_depth(*this);
    if (depth > static_cast<uint32_t>(kMaxNesting)) throw RaiseSignal{"MemoryError: value nested too deeply"};
}

// An empty payload needs no block.
LirnValue LirnValue::make_string(std::string value) {
    if (value.empty()) {
        LirnValue v;
        v.set_kind(Kind::String);
        return v;
    }
    return holding(Kind::String, std::move(value));
}

LirnValue LirnValue::make_list(ListItems value) {
    if (value.empty()) {
        LirnValue v;
        v.set_kind(Kind::List);
        return v;
    }
    // The depth of the items is found when a copy first needs it.
    LirnValue v = holding(Kind::List, std::move(value));
    v.word_.heap->depth.store(kUnknownDepth, std::memory_order_relaxed);
    return v;
}

LirnValue LirnValue::make_dict(DictEntries value) {
    LirnValue v;
    v.set_kind(Kind::Dict);
    if (!value.empty()) v.mut_entries() = std::move(value);
    return v;
}

LirnValue LirnValue::make_function(DictEntries entries, FunctionRecord record) {
    LirnValue v;
    v.set_kind(Kind::Dict);
    DictBlock& block = v.own<DictBlock>(Kind::Dict);
    block.entries = std::move(entries);
    block.function = std::make_unique<FunctionPart>();
    block.function->record = std::move(record);
    return v;
}

LirnValue LirnValue::make_function(FunctionRecord record) {
    LirnValue v;
    v.set_kind(Kind::Dict);
    DictBlock& block = v.own<DictBlock>(Kind::Dict);
    block.function = std::make_unique<FunctionPart>();
    block.function->record = std::move(record);
    block.function->unbuilt.store(true, std::memory_order_relaxed);
    // Its entries will be a text and three scalars: one level deep, with no need to look.
    v.word_.heap->depth.store(1, std::memory_order_relaxed);
    return v;
}

void LirnValue::build_function_entries(const DictBlock& block) {
    static std::mutex building;
    std::lock_guard<std::mutex> lock(building);
    if (!block.function->unbuilt.load(std::memory_order_relaxed)) return;
    const FunctionRecord& record = block.function->record;
    block.entries.reserve(4);
    block.entries.emplace("__func__", make_string("func"));
    // Node addresses are below 2^53 on every platform we run on, so a double holds them exactly.
    block.entries.emplace("__node__", make_number(static_cast<double>(reinterpret_cast<uintptr_t>(record.node))));
    block.entries.emplace("__is_arrow__", make_bool(record.arrow));
    block.entries.emplace("__closure_id__", make_number(static_cast<double>(record.closure_id)));
    block.function->unbuilt.store(false, std::memory_order_release);
}

LirnValue LirnValue::make_bytes(ByteBuffer value) {
    LirnValue v;
    v.set_kind(Kind::Bytes);
    if (!value.empty()) v.mut_bytes() = std::move(value);
    return v;
}

bool LirnValue::is_truthy() const {
    switch (kind_) {
        case Kind::Null: return false;
        case Kind::Bool: return b();
        case Kind::Number: return number() != 0;  // NaN != 0, so NaN is truthy
        case Kind::String: return !s().empty();
        case Kind::List: return !items().empty();
        case Kind::Dict: return !entries().empty();
        case Kind::Bytes: return !bytes().empty();
    }
    return false;
}

const LirnValue* LirnValue::find(const std::string& key) const {
    if (kind_ != Kind::Dict) return nullptr;
    const DictEntries& dict = entries();
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

LirnValue* LirnValue::find_mut(const std::string& key) {
    if (kind_ != Kind::Dict || !find(key)) return nullptr;
    return &mut_entries().find(key)->second;
}

// Whether `number` survives a round trip through int64: then it prints as an integer.
static bool integral_int64(double number, int64_t& out) {
    // Outside [-2^63, 2^63) the cast is undefined; such values print with "%g".
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(number);
    return static_cast<double>(out) == number;
}

void append_number(std::string& out, double number) {
    // Both forms by to_chars, which writes exactly what printf writes for the same format,
    // at a fraction of its cost and without a buffer of its own.
    char buffer[32];
    int64_t whole = 0;
    std::to_chars_result written = integral_int64(number, whole)
                                       ? std::to_chars(buffer, buffer + sizeof buffer, whole)
                                       : std::to_chars(buffer, buffer + sizeof buffer, number,
                                                       std::chars_format::general, 6);
    out.append(buffer, written.ptr);
}

std::string number_to_string(double number) {
    std::string out;
    append_number(out, number);
    return out;
}

void append_display(std::string& out, const LirnValue& value) {
    switch (value.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += value.b() ? "true" : "false"; return;
        case Kind::Number: append_number(out, value.number()); return;
        case Kind::String: out += value.s(); return;
        case Kind::List: {
            out += '[';
            bool first = true;
            for (const LirnValue& item : value.items()) {
                if (!first) out += ", ";
                first = false;
                if (item.is_string()) {
                    out += '"';
                    out += item.s();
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
            for (const auto& [key, entry] : value.entries()) {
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
    if (value.is_string()) return value.s();
    std::string out;
    append_display(out, value);
    return out;
}

std::string val_to_str(const LirnValue& value) {
    switch (value.kind()) {
        case Kind::String: return value.s();
        case Kind::Bool: return value.b() ? "true" : "false";
        case Kind::Number: {
            int64_t whole = 0;
            if (integral_int64(value.number(), whole)) return std::to_string(whole);
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, "%f", value.number());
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
    if (a.is_string() && b.is_string()) return a.s() == b.s();
    if (a.is_number() && b.is_number() && a.number() == b.number()) return true;
    return to_string(a) == to_string(b);
}

const char* type_name(const LirnValue& value) {
    switch (value.kind()) {
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
        default: return "null";
    }
}

// The list slot a key names, padding with Nulls up to it.
static LirnValue& list_slot(LirnValue& list, const LirnValue& key) {
    double index = key.number();
    if (!(index >= 0) || index >= kMaxListIndex) {
        throw RaiseSignal{"IndexError: list index " + number_to_string(index) + " cannot be assigned"};
    }
    size_t i = static_cast<size_t>(index);
    LirnValue::ListItems& items = list.mut_items();
    if (i >= items.size()) items.resize(i + 1);
    return items[i];
}

void deep_set(LirnValue& target, const std::vector<LirnValue>& keys, size_t depth, LirnValue value) {
    LirnValue* level = &target;
    for (; depth + 1 < keys.size(); ++depth) {
        const LirnValue& key = keys[depth];
        if (level->is_dict()) {
            auto [it, inserted] = level->mut_entries().try_emplace(val_to_str(key));
            if (inserted) it->second.set_kind(Kind::Dict);
            level = &it->second;
        } else if (level->is_list()) {
            level = &list_slot(*level, key);
        } else {
            return;  // a scalar in the middle of the path: nothing is assigned
        }
    }
    if (depth >= keys.size()) return;
    const LirnValue& key = keys[depth];
    if (level->is_list()) {
        list_slot(*level, key) = std::move(value);
        return;
    }
    // Any other kind becomes a Dict, dropping what it held.
    level->mut_entries()[val_to_str(key)] = std::move(value);
}

}  // namespace lirn
