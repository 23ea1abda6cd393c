// Lirn value: the one type every expression evaluates to.
//
// A value is 16 bytes: a kind and one word. Null, Bool and Number live in the
// word; String, List, Dict and Bytes keep their payload in one reference-counted
// block the word points to (a null pointer is the empty payload, so empty
// containers cost no allocation). Copies share the block and the first write
// through a copy gives it a block of its own, so copying a value is O(1) and a
// copy still never sees a later change of the original.
//
// Reads go through the const accessors (`s()`, `items()`, `entries()`,
// `bytes()`, `number()`, `b()`), which never copy; writes go through the
// `mut_*` accessors, which make the block this value's own first and turn the
// value into that kind when it was another one. A reference from a `mut_*`
// accessor must not be used after the same value has been copied: the copy
// would see the write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env_ptr.h"

struct LirnNode;

namespace lirn {

// What makes a dictionary a function: the declaration it runs and the scope it
// captured. Only the evaluator makes one, so a dictionary a script builds with
// the same keys is never callable.
struct FunctionRecord {
    const LirnNode* node = nullptr;
    EnvPtr scope;
    // What the function's dictionary shows besides its marker: its number and its form.
    uint64_t closure_id = 0;
    bool arrow = false;
};

struct LirnValue {
    // The numeric order matters: some operations treat every kind above Dict alike,
    // and every kind from String on keeps its payload in a shared block.
    enum class Kind : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, List = 4, Dict = 5, Bytes = 6 };

    using ListItems = std::vector<LirnValue>;
    using DictEntries = std::unordered_map<std::string, LirnValue>;
    using ByteBuffer = std::vector<uint8_t>;

    // Deepest nesting a copy will go to; a script that nests values deeper gets
    // "MemoryError: value nested too deeply" instead of exhausting the native stack.
    static constexpr int kMaxNesting = 2000;

    // The shared block: a count of the values holding it and, for lists and
    // dictionaries, the nesting depth of the contents (kUnknownDepth after a write).
    struct Payload {
        std::atomic<uint32_t> refs{1};
        std::atomic<uint32_t> depth{0};
    };
    static constexpr uint32_t kUnknownDepth = UINT32_MAX;

    LirnValue() noexcept { word_.raw = 0; }
    LirnValue(const LirnValue& other) : kind_(other.kind_), word_(other.word_) {
        if (has_payload()) retain();
    }
    LirnValue& operator=(const LirnValue& other) {
        if (this != &other) *this = LirnValue(other);
        return *this;
    }
    // A moved-from value keeps its kind and scalar, and its payload is empty.
    LirnValue(LirnValue&& other) noexcept : kind_(other.kind_), word_(other.word_) {
        if (has_payload()) other.word_.heap = nullptr;
    }
    LirnValue& operator=(LirnValue&& other) noexcept;
    ~LirnValue() {
        if (has_payload()) release(kind_, word_.heap);
    }

    static LirnValue null() { return LirnValue(); }
    static LirnValue make_bool(bool value);
    static LirnValue make_number(double value);
    static LirnValue make_string(std::string value);
    static LirnValue make_list(ListItems value = {});
    static LirnValue make_dict(DictEntries value = {});
    static LirnValue make_bytes(ByteBuffer value);
    // A function value: a dictionary that carries `record`. Made from the record alone, its
    // four entries (`__func__`, `__node__`, `__is_arrow__`, `__closure_id__`) are built
    // when first read or written, since most functions are only ever called.
    static LirnValue make_function(FunctionRecord record);
    static LirnValue make_function(DictEntries entries, FunctionRecord record);

    Kind kind() const { return kind_; }
    // Changing the kind drops the payload: the value is then a fresh one of the new kind.
    void set_kind(Kind kind);
    void set_number(double value);
    void set_bool(bool value);

    // Scalars read 0 and false, payloads read empty, when the value is of another kind.
    double number() const { return kind_ == Kind::Number ? word_.number : 0; }
    bool b() const { return kind_ == Kind::Bool && word_.b; }
    const std::string& s() const { return kind_ == Kind::String && word_.heap ? box<std::string>() : empty<std::string>(); }
    const ListItems& items() const { return kind_ == Kind::List && word_.heap ? box<ListItems>() : empty<ListItems>(); }
    const DictEntries& entries() const {
        if (kind_ != Kind::Dict || !word_.heap) return empty<DictEntries>();
        const DictBlock& block = box<DictBlock>();
        if (block.waits_for_entries()) build_function_entries(block);
        return block.entries;
    }
    // The record of a function value; null for every other value. Copies, and writes
    // to the copies' entries, keep it.
    const FunctionRecord* function() const {
        if (kind_ != Kind::Dict || !word_.heap) return nullptr;
        const DictBlock& block = box<DictBlock>();
        return block.function ? &block.function->record : nullptr;
    }
    // Whether this is a function whose entries nothing has read or written yet: they are
    // then exactly the four it was made with.
    bool bare_function() const {
        return kind_ == Kind::Dict && word_.heap && box<DictBlock>().waits_for_entries();
    }
    const ByteBuffer& bytes() const { return kind_ == Kind::Bytes && word_.heap ? box<ByteBuffer>() : empty<ByteBuffer>(); }

    std::string& mut_s() { return own<std::string>(Kind::String); }
    ListItems& mut_items() { return own<ListItems>(Kind::List); }
    DictEntries& mut_entries() {
        DictBlock& block = own<DictBlock>(Kind::Dict);
        if (block.waits_for_entries()) build_function_entries(block);
        return block.entries;
    }
    ByteBuffer& mut_bytes() { return own<ByteBuffer>(Kind::Bytes); }

    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Number; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_list() const { return kind_ == Kind::List; }
    bool is_dict() const { return kind_ == Kind::Dict; }
    bool is_bytes() const { return kind_ == Kind::Bytes; }
    bool is_truthy() const;

    // The shared block this value holds (null for scalars and empty payloads) and how many
    // values hold it: what a search for unreachable reference cycles counts.
    const void* block() const { return has_payload() ? word_.heap : nullptr; }
    uint32_t block_holders() const { return has_payload() ? word_.heap->refs.load(std::memory_order_acquire) : 0; }

    // Dictionary lookup without copying; nullptr when this is no Dict or lacks the key.
    const LirnValue* find(const std::string& key) const;
    // The same for writing: the dictionary becomes this value's own first.
    LirnValue* find_mut(const std::string& key);

private:
    // A dictionary's block: its entries and, for a function value, the function's record.
    // A function made from its record alone is `unbuilt` until its entries are first wanted;
    // they are then built once, under a lock, since values are shared between threads. Both
    // live apart from the entries, so a plain dictionary pays one pointer for them.
    struct FunctionPart {
        FunctionRecord record;
        std::atomic<bool> unbuilt{false};
    };
    struct DictBlock {
        mutable DictEntries entries;
        std::unique_ptr<FunctionPart> function;
        DictBlock() = default;
        DictBlock(const DictBlock& other);
        DictBlock& operator=(const DictBlock&) = delete;
        bool waits_for_entries() const {
            return function && function->unbuilt.load(std::memory_order_acquire);
        }
    };
    static void build_function_entries(const DictBlock& block);

    template <typename T>
    struct Box : Payload {
        T value;
        Box() = default;
        explicit Box(const T& copied) : value(copied) {}
        explicit Box(T&& taken) : value(std::move(taken)) {}
    };
    // A value of `kind` holding `payload` in a block of its own.
    template <typename T>
    static LirnValue holding(Kind kind, T payload) {
        LirnValue v;
        v.kind_ = kind;
        v.word_.heap = new Box<T>(std::move(payload));
        return v;
    }

    bool has_payload() const { return kind_ >= Kind::String && word_.heap; }
    bool nests() const { return kind_ == Kind::List || kind_ == Kind::Dict; }

    void retain() {
        if (nests() && word_.heap->depth.load(std::memory_order_relaxed) > static_cast<uint32_t>(kMaxNesting)) {
            check_nesting();
        }
        word_.heap->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // Computes a depth left unknown by a write; raises when it is beyond kMaxNesting.
    void check_nesting() const;
    static void release(Kind kind, Payload* payload) noexcept {
        // The only holder needs no locked instruction: nobody else can take a reference.
        if (payload->refs.load(std::memory_order_acquire) == 1 ||
            payload->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy(kind, payload);
        }
    }
    static void destroy(Kind kind, Payload* payload) noexcept;

    template <typename T>
    const T& box() const {
        return static_cast<const Box<T>*>(word_.heap)->value;
    }
    template <typename T>
    static const T& empty() {
        static const T none;
        return none;
    }
    template <typename T>
    T& own(Kind kind) {
        if (kind_ != kind || !word_.heap || word_.heap->refs.load(std::memory_order_acquire) != 1) make_own(kind);
        if (kind == Kind::List || kind == Kind::Dict) word_.heap->depth.store(kUnknownDepth, std::memory_order_relaxed);
        return static_cast<Box<T>*>(word_.heap)->value;
    }
    // Gives this value a block of `kind` held by nothing else: a copy of the shared
    // one, or an empty one when the value was of another kind or had none.
    void make_own(Kind kind);

    friend struct ValueBlocks;

    Kind kind_ = Kind::Null;
    union Word {
        double number;
        bool b;
        Payload* heap;
        uint64_t raw;
    } word_;
};

static_assert(sizeof(LirnValue) == 16, "a value is a kind and one word");

// Display form: printing, concatenation, equality, f-strings, error texts.
std::string to_string(const LirnValue& value);
void append_display(std::string& out, const LirnValue& value);
// Key form: how a value names a dictionary entry in an index assignment.
std::string val_to_str(const LirnValue& value);
// Number display form on its own (integral values without a fraction, else "%g").
std::string number_to_string(double number);
// The same form appended to `out`.
void append_number(std::string& out, double number);
// Copy of a Dict entry, Null when absent or when `value` is no Dict.
LirnValue attr_of(const LirnValue& value, const std::string& name);

// Equality is equality of display forms; ordering compares the numbers (0 for other kinds).
bool values_equal(const LirnValue& a, const LirnValue& b);

// Name that `typeof` reports for a value.
const char* type_name(const LirnValue& value);

// Assigns `value` at the path keys[depth..] inside `target`, creating levels.
// An intermediate level that is neither List nor Dict stops it silently; a list
// index that is negative or beyond kMaxListIndex raises "IndexError: ..." rather
// than padding the list towards it.
void deep_set(LirnValue& target, const std::vector<LirnValue>& keys, size_t depth, LirnValue value);

// Largest list index deep_set pads up to: a million slots, about 16 MB of nulls.
constexpr double kMaxListIndex = 1u << 20;

// Converts a double to an integer type, saturating at the type's bounds; NaN becomes 0.
template <typename Int>
Int saturating_cast(double number);

}  // namespace lirn

#include "core/value_inl.h"
