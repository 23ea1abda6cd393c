// Interop blocks: settings, the JSON codec, Python and shell children, limits and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "interop/interop_json.h"
#include "interop/process.h"
#include "interop/python_block.h"
#include "interop/shell_block.h"
#include "core/env.h"

// Tests the interop layer from the inside out: the JSON codec and the limits first, then real
// Python and shell children, and last the built `lirn` binary. Settings travel through environment
// variables, which `EnvVar` sets and puts back, and `start_lirn` hands the same environment to the
// binary. Failures are compared as text through `error_of`. Tests about killing have the child
// write its process group id to a file, read it back, and poll with `group_gone` until no member
// runs.
extern char** environ;

namespace lirn {
namespace {

using interop::Limits;

// Sets (or clears, with nullopt) an environment variable for one test and restores it after.
class EnvVar {
public:
    // Null and the empty string differ here: nullopt removes the variable, while "" leaves it set
    // but empty, which the settings tests rely on to see an empty value refused.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change below, because `setenv` may invalidate the
        // pointer that `getenv` returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Objects for the same name may nest, as they are destroyed in reverse order. A fixture clears
    // LIRN_INTEROP_TIMEOUT, a test sets it to "1"; the test's object goes first and clears it
    // again, then the fixture's brings back what was there at the start.
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Kept as a pointer, not copied, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    // Empty when the variable did not exist, so that the destructor removes it instead of leaving
    // an empty one.
    std::optional<std::string> old_;
};

// Gives the message of what `action` throws, or "" when it returns, so an expected failure that
// does not happen shows up as a mismatch. The action's own result is dropped, and a thrown object
// not derived from `std::exception` passes through.
template <typename F>
std::string error_of(F&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Whether some process of the group still runs. Killed orphans stay zombies, members of the
// group, until init reaps them, and some container inits reap late or never; those count as ended.
bool group_has_live_member(pid_t pgid) {
    // Signal 0 sends nothing and only probes; the negative id addresses the whole group. ESRCH
    // means that not even a zombie is left, which spares the walk through /proc. Any other outcome
    // is settled by the process states below.
    if (::kill(-pgid, 0) == -1 && errno == ESRCH) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries of /proc that are not processes have no such file, and a process may end between
        // the listing and the read; both are passed over.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Reading starts after the last parenthesis. For "12 (a) b) S 1 77 ..." that leaves " S 1
        // 77 ...", so the state is S, the parent 1 and the group 77, whatever the command name
        // holds.
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t group = 0;
        fields >> state >> parent >> group;
        // Z is a zombie and X a dead process; a member in another state, sleeping or stopped
        // included, counts as live.
        if (group == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

// Killing is asynchronous; a group that still runs after 10 s has escaped.
bool group_gone(pid_t pgid) {
    // 1000 rounds of 10 ms make the 10 s; a group that is gone already returns without sleeping.
    for (int i = 0; i < 1000; ++i) {
        if (!group_has_live_member(pgid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string temp_file(const std::string& name) {
    // The process id keeps test processes running side by side apart. Within one process the same
    // name gives the same path again, so the tests remove their files when done.
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

// Gives 0 when the file is missing or holds no number. Callers must check for that before they use
// the result as a group, since 0 names the caller's own group to `kill`.
pid_t read_pid(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

LirnValue num(double n) { return LirnValue::make_number(n); }
LirnValue str(const std::string& s) { return LirnValue::make_string(s); }

// 2^53, the smallest whole number the codec refuses; one less is the largest it accepts. The tests
// use the pair to pin both sides of the border.
constexpr double kTwo53 = 9007199254740992.0;

// Deep equality that also tells kinds and the sign of zero apart.
bool same_value(const LirnValue& a, const LirnValue& b) {
    // Comes first so that the accessors below are called on two values of the same kind.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case LirnValue::Kind::Null: return true;
        case LirnValue::Kind::Bool: return a.b() == b.b();
        // -0.0 == 0.0 is true, so the sign bit has to be compared as well. NaN is not equal to
        // itself and would never match.
        case LirnValue::Kind::Number: return a.number() == b.number() && std::signbit(a.number()) == std::signbit(b.number());
        case LirnValue::Kind::String: return a.s() == b.s();
        case LirnValue::Kind::Bytes: return a.bytes() == b.bytes();
        case LirnValue::Kind::List:
            if (a.items().size() != b.items().size()) return false;
            for (size_t i = 0; i < a.items().size(); ++i) {
                if (!same_value(a.items()[i], b.items()[i])) return false;
            }
            return true;
        case LirnValue::Kind::Dict:
            // With equal sizes, finding each key of `a` in `b` is enough: `b` has no room for an
            // extra one. The order of the entries does not matter.
            if (a.entries().size() != b.entries().size()) return false;
            for (const auto& [key, value] : a.entries()) {
                const LirnValue* other = b.find(key);
                if (other == nullptr || !same_value(value, *other)) return false;
            }
            return true;
    }
    return false;
}

// ---- encode ----

TEST(InteropEncode, WritesNumbersWithSeventeenDigitsAndSignedZero) {
    const Limits limits;
    // Seventeen significant digits are enough to read any double back exactly, hence the long
    // forms of 0.1 and 1e-7. Whole numbers get no fraction, except negative zero, whose "-0.0"
    // keeps the sign that an integer zero would lose.
    const std::pair<double, const char*> cases[] = {
        {3, "3"},
        {0.1, "0.10000000000000001"},
        {-0.0, "-0.0"},
        {0.5, "0.5"},
        {1e-7, "9.9999999999999995e-08"},
        {kTwo53 - 1, "9007199254740991"},
        {-(kTwo53 - 1), "-9007199254740991"},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(interop::encode(num(number), 0, limits), text) << number;
}

TEST(InteropEncode, WritesContainersWithSortedKeysAndEscapedStrings) {
    LirnValue dict = LirnValue::make_dict();
    dict.mut_entries()["b"] = LirnValue::make_list({LirnValue::null(), LirnValue::make_bool(true), str("q\"\n\t")});
    dict.mut_entries()["a"] = str("\xC3\xA9");
    EXPECT_EQ(interop::encode(dict, 0, Limits{}), "{\"a\":\"\xC3\xA9\",\"b\":[null,true,\"q\\\"\\n\\t\"]}");
}

TEST(InteropEncode, RefusesWhatCannotCross) {
    // An ordinary dictionary with this key is refused like a function, though its value here is
    // just `true`. The connection marker is put inside a list in the cases below, to show that
    // nested values are checked too.
    LirnValue function = LirnValue::make_dict();
    function.mut_entries()["__func__"] = LirnValue::make_bool(true);
    LirnValue handle = LirnValue::make_dict();
    handle.mut_entries()["__lirn_sql_connection__"] = num(1);
    const std::pair<LirnValue, const char*> cases[] = {
        {num(kTwo53), "number is non-finite or outside the exact integer range"},
        {num(-kTwo53), "number is non-finite or outside the exact integer range"},
        {num(1e300), "number is non-finite or outside the exact integer range"},
        {num(INFINITY), "number is non-finite or outside the exact integer range"},
        {num(NAN), "number is non-finite or outside the exact integer range"},
        {LirnValue::make_bytes({1, 2}), "bytes cannot cross interop; convert explicitly to a list or file"},
        {function, "runtime handles/functions cannot cross interop"},
        {LirnValue::make_list({handle}), "runtime handles/functions cannot cross interop"},
    };
    for (const auto& [value, message] : cases) {
        EXPECT_EQ(error_of([&] { interop::encode(value, 0, Limits{}); }), std::string("InteropError: ") + message);
    }
}

TEST(InteropEncode, EnforcesDepthAndByteLimits) {
    Limits limits;
    // Containers count as levels, the number inside does not: [[1]] has two and passes, one more
    // list around it makes three and fails.
    limits.max_depth = 2;
    LirnValue two_deep = LirnValue::make_list({LirnValue::make_list({num(1)})});
    EXPECT_EQ(interop::encode(two_deep, 0, limits), "[[1]]");
    EXPECT_EQ(error_of([&] { interop::encode(LirnValue::make_list({two_deep}), 0, limits); }),
              "InteropError: input nesting limit exceeded");
    // The limit applies to the encoded text. Eight characters and two quotes make exactly 10 and
    // pass, nine make 11 and fail; the eight in a list fail as well, since the brackets bring them
    // to 12.
    limits.max_bytes = 10;
    EXPECT_EQ(interop::encode(str("12345678"), 0, limits), "\"12345678\"");
    EXPECT_EQ(error_of([&] { interop::encode(str("123456789"), 0, limits); }),
              "InteropError: input byte limit exceeded");
    EXPECT_EQ(error_of([&] { interop::encode(LirnValue::make_list({str("12345678")}), 0, limits); }),
              "InteropError: input byte limit exceeded");
}

// ---- The interop reading of JSON ----

LirnValue parse(const std::string& text) { return interop::read_json(text); }

TEST(InteropJsonReader, ReadsEveryKind) {
    LirnValue value = parse(" {\"a\": [1, -2.5e2, 0.1, true, false, null], \"s\": \"x\\u00e9\\ud83d\\ude00\\/\", "
                            "\"a\": \"later\", \"e\": {}, \"l\": []}\r\n");
    ASSERT_TRUE(value.is_dict());
    EXPECT_EQ(value.find("a")->s(), "later");
    EXPECT_EQ(value.find("s")->s(), "x\xC3\xA9\xF0\x9F\x98\x80/");
    EXPECT_TRUE(value.find("e")->is_dict());
    EXPECT_TRUE(value.find("l")->is_list());
    LirnValue list = parse("[1,-2.5e2,0.1,true,false,null,\"\xE2\x82\xAC\"]");
    ASSERT_EQ(list.items().size(), 7u);
    EXPECT_EQ(list.items()[1].number(), -250);
    EXPECT_EQ(list.items()[2].number(), 0.1);
    EXPECT_TRUE(list.items()[3].b());
    EXPECT_TRUE(list.items()[5].is_null());
    EXPECT_EQ(list.items()[6].s(), "\xE2\x82\xAC");
    // The smallest positive double. A reader that took underflow for a range error would refuse
    // it, as 1e400 is refused below.
    EXPECT_EQ(parse("5e-324").number(), 5e-324);
    // An escaped zero byte stays inside the string. The expected value needs its length of 3,
    // because a plain literal would end at "a".
    EXPECT_EQ(parse("\"a\\u0000b\"").s(), std::string("a\0b", 3));
}

TEST(InteropJsonReader, AcceptsDepth256AndRefuses257) {
    // `nested(2)` is "[[0]]": the number in the middle adds no level.
    auto nested = [](int levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); };
    EXPECT_NO_THROW(parse(nested(256)));
    EXPECT_EQ(error_of([&] { parse(nested(257)); }), "InteropError: JSON nesting limit exceeded");
    std::string objects;
    for (int i = 0; i < 256; ++i) objects += "{\"k\":";
    EXPECT_NO_THROW(parse(objects + "1" + std::string(256, '}')));
    // Objects count like arrays. The 256 opened above plus the one written out here make 257, and
    // the text is balanced, so depth is the one thing wrong with it.
    EXPECT_EQ(error_of([&] { parse(objects + "{\"k\":1}" + std::string(256, '}')); }),
              "InteropError: JSON nesting limit exceeded");
}

TEST(InteropJsonReader, RefusesMalformedTextWithItsMessage) {
    // The messages show how far the reader got. "01" reads as 0 with a 1 left over, so it is
    // trailing content. The bytes E0 80 AF have a valid form but decode to 0x2F, which must be
    // written in one byte; ED A0 80 decodes to the surrogate D800, and F4 90 80 80 to 110000, just
    // past the last code point 10FFFF. These three fail as code points, while C0 is refused as a
    // first byte already.
    const std::pair<std::string, const char*> cases[] = {
        {"", "invalid JSON"},
        {"[1,]", "invalid JSON value"},
        {"[1 2]", "invalid JSON"},
        {"{\"a\" 1}", "invalid JSON"},
        {"{\"a\":1,}", "invalid JSON"},
        {"{1:2}", "invalid JSON"},
        {"[1", "invalid JSON"},
        {"tru", "invalid JSON value"},
        {"nul", "invalid JSON value"},
        {"+1", "invalid JSON value"},
        {"-", "invalid JSON value"},
        {"'a'", "invalid JSON value"},
        {"NaN", "invalid JSON value"},
        {"1.", "invalid JSON fraction"},
        {"1.e5", "invalid JSON fraction"},
        {"1e", "invalid JSON exponent"},
        {"1e+", "invalid JSON exponent"},
        {"1e400", "JSON number out of range"},
        {"-1e400", "JSON number out of range"},
        {"01", "trailing JSON content"},
        {"1 2", "trailing JSON content"},
        {"\"abc", "unterminated JSON string"},
        {"\"a\nb\"", "unescaped JSON control character"},
        {"\"a\\", "incomplete JSON escape"},
        {"\"\\x\"", "invalid JSON escape"},
        {"\"\\u12", "incomplete JSON Unicode escape"},
        {"\"\\u12g4\"", "invalid JSON Unicode escape"},
        {"\"\\udc00\"", "unpaired JSON surrogate"},
        {"\"\\ud800x\"", "unpaired JSON surrogate"},
        {"\"\\ud800\\u0041\"", "invalid JSON surrogate pair"},
        {"\"\x80\"", "invalid JSON UTF-8"},
        {"\"\xC0\xAF\"", "invalid JSON UTF-8"},
        {"\"\xF8\x88\x80\x80\x80\"", "invalid JSON UTF-8"},
        {"\"\xE2\x82", "incomplete JSON UTF-8"},
        {"\"\xE2\x28\xA1\"", "invalid JSON UTF-8 continuation"},
        {"\"\xE0\x80\xAF\"", "invalid JSON code point"},
        {"\"\xED\xA0\x80\"", "invalid JSON code point"},
        {"\"\xF4\x90\x80\x80\"", "invalid JSON code point"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of([&] { parse(text); }), std::string("InteropError: ") + message) << text;
    }
}

// ---- settings ----

TEST(InteropSettings, ReadsLimitsAndRejectsBadValuesByName) {
    {
        EnvVar depth("LIRN_INTEROP_MAX_DEPTH", "12");
        EnvVar bytes("LIRN_INTEROP_MAX_BYTES", std::nullopt);
        Limits limits = interop::read_limits();
        EXPECT_EQ(limits.max_depth, 12);
        // With its variable cleared the byte limit takes its default, 16 MiB.
        EXPECT_EQ(limits.max_bytes, 16777216u);
        EXPECT_EQ(limits.max_output_bytes, 4194304u);
    }
    // Text made of digits alone is judged by range, even when it is too long for any integer type;
    // anything else, a sign or a leading blank included, is refused as not a positive integer.
    const std::pair<const char*, const char*> cases[] = {
        {"0", " is outside its supported range"},
        {"129", " is outside its supported range"},
        {"99999999999999999999999", " is outside its supported range"},
        {"12a", " must be a positive integer"},
        {"", " must be a positive integer"},
        {"-1", " must be a positive integer"},
        {" 5", " must be a positive integer"},
    };
    for (const auto& [value, suffix] : cases) {
        EnvVar depth("LIRN_INTEROP_MAX_DEPTH", value);
        EXPECT_EQ(error_of([] { interop::read_limits(); }),
                  std::string("InteropError: LIRN_INTEROP_MAX_DEPTH") + suffix)
            << value;
    }
    // One more than 256 MiB. The depth settings of the loop above are undone by now, so this
    // variable is the one the message names.
    EnvVar output("LIRN_INTEROP_MAX_OUTPUT_BYTES", "268435457");
    EXPECT_EQ(error_of([] { interop::read_limits(); }),
              "InteropError: LIRN_INTEROP_MAX_OUTPUT_BYTES is outside its supported range");
}

TEST(InteropSettings, TimeoutNarrowsTheCallersControl) {
    // "-1", "inf" and "nan" are read as numbers and fail the second check, so their message
    // differs from that for text which is no number at all.
    const std::pair<const char*, const char*> bad[] = {
        {"abc", "invalid LIRN_INTEROP_TIMEOUT: not a decimal number"},
        {"1s", "invalid LIRN_INTEROP_TIMEOUT: not a decimal number"},
        {"", "invalid LIRN_INTEROP_TIMEOUT: not a decimal number"},
        {"-1", "LIRN_INTEROP_TIMEOUT must be finite and non-negative"},
        {"inf", "LIRN_INTEROP_TIMEOUT must be finite and non-negative"},
        {"nan", "LIRN_INTEROP_TIMEOUT must be finite and non-negative"},
    };
    ExecutionControl caller;
    for (const auto& [value, message] : bad) {
        EnvVar timeout("LIRN_INTEROP_TIMEOUT", value);
        EXPECT_EQ(error_of([&] { interop::budget(caller); }), std::string("InteropError: ") + message) << value;
    }
    {
        EnvVar timeout("LIRN_INTEROP_TIMEOUT", "0");
        // Zero switches the interop timeout off instead of ending the run at once; as the caller
        // has no deadline either, none results.
        EXPECT_EQ(interop::budget(caller).deadline, ExecutionControl::kNoDeadline);
    }
    EnvVar timeout("LIRN_INTEROP_TIMEOUT", "2.5");
    ExecutionControl narrowed = interop::budget(caller);
    EXPECT_EQ(narrowed.label, "interop");
    // The clock is read again after the budget was made, so the 2.5 s deadline is below this bound
    // however slowly the test runs.
    EXPECT_LT(narrowed.deadline, ExecutionControl::now_ns() + 3'000'000'000);
    // The caller's 0.5 s end before the 2.5 s of the setting, so its deadline and its label stay.
    // The label is what a timeout message names, as in "flow deadline exceeded".
    ExecutionControl tighter = caller.child(0.5, "flow");
    EXPECT_EQ(interop::budget(tighter).label, "flow");
}

TEST(InteropTemporary, CreatesAPrivateDirectoryAndRemovesItWithItsFiles) {
    // Declared outside the block, so that the path can still be checked once the directory object
    // is destroyed.
    std::string path;
    {
        interop::Temporary directory;
        path = directory.path();
        EXPECT_NE(path.find("/lirn-interop-"), std::string::npos);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Access is for the owner alone: no other user may list the directory or read the inputs
        // and outputs in it.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        interop::write(directory.file("a.txt"), "abc");
        // The second argument is the largest size allowed: three bytes pass with 3 and fail with
        // 2. A missing file gives the same message as one too large.
        EXPECT_EQ(interop::read(directory.file("a.txt"), 3), "abc");
        EXPECT_EQ(error_of([&] { interop::read(directory.file("a.txt"), 2); }),
                  "InteropError: missing or oversized process output");
        EXPECT_EQ(error_of([&] { interop::read(directory.file("none"), 2); }),
                  "InteropError: missing or oversized process output");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- Python blocks ----

class PythonBlock : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in `SetUp` keeps the test body from running.
        if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    }

    // `line` is the script line on which `code` begins; the tracebacks count from it. Output
    // accumulates in the fixture's streams over several calls in one test.
    LirnValue run(const std::string& code, std::vector<std::pair<std::string, LirnValue>> inputs = {},
                  int line = 1, const ExecutionControl& control = ExecutionControl()) {
        return run_python_block(code, inputs, "/work/script.lirn", line, control, out, err);
    }
    // The message of a block that must fail, or "" when it succeeds.
    std::string failure(const std::string& code, std::vector<std::pair<std::string, LirnValue>> inputs = {},
                        int line = 1) {
        return error_of([&] { run(code, std::move(inputs), line); });
    }

    // Members are set before the test body and restored after it, so a test can override either
    // variable with a local `EnvVar`. GoogleTest makes a new fixture for each test, so the streams
    // start empty.
    EnvVar python{"LIRN_PYTHON", "/usr/bin/python3"};
    EnvVar timeout{"LIRN_INTEROP_TIMEOUT", std::nullopt};
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(PythonBlock, ComputesFromInputsAndPrintsAfterwards) {
    // The common indentation is taken off before the code runs, and `return` works at its top
    // level because the code becomes the body of a function. A block that ends without a return,
    // even an empty one, gives null.
    LirnValue result = run("\n    print('hello')\n    return x * y\n", {{"x", num(2)}, {"y", num(3)}});
    EXPECT_TRUE(result.is_number());
    EXPECT_EQ(result.number(), 6);
    EXPECT_EQ(out.str(), "hello\n");
    EXPECT_TRUE(run("x = 1").is_null());
    EXPECT_TRUE(run("").is_null());
}

TEST_F(PythonBlock, CarriesEveryKindBothWays) {
    LirnValue dict = LirnValue::make_dict();
    dict.mut_entries()["k"] = LirnValue::make_list({num(1.5), str("\xC3\xA9\"\\\n\x01")});
    dict.mut_entries()["nested"] = LirnValue::make_dict();
    std::vector<std::pair<std::string, LirnValue>> inputs = {
        {"n", LirnValue::null()},     {"t", LirnValue::make_bool(true)}, {"f", LirnValue::make_bool(false)},
        {"i", num(-42)},              {"r", num(0.1)},                   {"z", num(-0.0)},
        {"big", num(kTwo53 - 1)},     {"s", str("a\xF0\x9F\x98\x80")},   {"d", dict},
        {"l", LirnValue::make_list()},
    };
    // The asserts run on the Python side: whole numbers must arrive as int, fractions as float,
    // and negative zero with its sign. A failed assert would end the test as an InteropError. A
    // tuple has no counterpart and comes back as a list.
    LirnValue back = run(
        "assert type(i) is int and type(r) is float and type(big) is int\n"
        "assert str(z) == '-0.0'\n"
        "return {'n': n, 't': t, 'f': f, 'i': i, 'r': r, 'z': z, 'big': big, 's': s, 'd': d, 'l': l,"
        " 'tuple': (1, 'x'), 'neg': -9007199254740991}",
        inputs);
    ASSERT_TRUE(back.is_dict()) << to_string(back);
    for (const auto& [name, value] : inputs) {
        const LirnValue* got = back.find(name);
        ASSERT_NE(got, nullptr) << name;
        // `same_value` is needed here because a plain comparison would let -0.0 come back as 0.
        EXPECT_TRUE(same_value(*got, value)) << name << ": " << to_string(*got);
    }
    EXPECT_EQ(back.find("neg")->number(), -(kTwo53 - 1));
    EXPECT_EQ(to_string(*back.find("tuple")), "[1, \"x\"]");
}

TEST_F(PythonBlock, RefusesInputsThatCannotCrossBeforeStarting) {
    // A Python that cannot start proves the refusal comes first.
    EnvVar missing("LIRN_PYTHON", "/nonexistent/python");
    LirnValue function = LirnValue::make_dict();
    function.mut_entries()["__func__"] = LirnValue::make_bool(true);
    EXPECT_EQ(failure("return 1", {{"f", function}}), "InteropError: runtime handles/functions cannot cross interop");
    EXPECT_EQ(failure("return 1", {{"b", LirnValue::make_bytes({1})}}),
              "InteropError: bytes cannot cross interop; convert explicitly to a list or file");
    EXPECT_EQ(failure("return 1", {{"x", num(kTwo53)}}),
              "InteropError: number is non-finite or outside the exact integer range");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // what follows the path is left open. It also shows that an input which can cross does get as
    // far as starting Python.
    EXPECT_EQ(failure("return 1").rfind("InteropError: cannot start '/nonexistent/python'", 0), 0u);
}

TEST_F(PythonBlock, RefusesResultsThatCannotCross) {
    // Whole numbers and floats are checked apart and have different messages, even for the same
    // value 2^53. A list that holds itself is reported as a cycle rather than as too deep, while
    // the 70 wraps around an empty list make 71 real levels.
    const std::pair<const char*, const char*> cases[] = {
        {"return 2**53", "ValueError: integer outside Lirn's exact range"},
        {"return -2**53", "ValueError: integer outside Lirn's exact range"},
        {"return float('nan')", "ValueError: non-finite number or integer outside Lirn's exact range"},
        {"return 2.0**53", "ValueError: non-finite number or integer outside Lirn's exact range"},
        {"return {1}", "TypeError: unsupported interop type: set"},
        {"return {1: 2}", "TypeError: interop dictionary keys must be strings"},
        {"a = []\na.append(a)\nreturn a", "ValueError: cyclic interop container"},
        {"a = []\nfor _ in range(70): a = [a]\nreturn a", "ValueError: interop nesting limit exceeded"},
        {"return b'x'", "TypeError: unsupported interop type: bytes"},
    };
    for (const auto& [code, message] : cases) {
        std::string text = failure(code);
        EXPECT_EQ(text.rfind(std::string("InteropError: Python ") + message + "\nTraceback", 0), 0u) << text;
    }
    EXPECT_EQ(run("return 2**53 - 1").number(), kTwo53 - 1);
}

TEST_F(PythonBlock, ChecksInputNames) {
    // The inputs become Python names, so a keyword, a name with the prefix kept for the wrapper
    // and one that is no identifier are refused. The check runs in the child, as the "Python
    // ValueError" in the message shows.
    EXPECT_EQ(failure("return 1", {{"class", num(1)}}).rfind(
                  "InteropError: Python ValueError: invalid Python input name: class\n", 0),
              0u);
    EXPECT_EQ(failure("return 1", {{"__lirn_x", num(1)}}).rfind(
                  "InteropError: Python ValueError: invalid Python input name: __lirn_x\n", 0),
              0u);
    EXPECT_EQ(failure("return 1", {{"a b", num(1)}}).rfind(
                  "InteropError: Python ValueError: invalid Python input name: a b\n", 0),
              0u);
}

TEST_F(PythonBlock, ReportsAStringThatIsNotUtf8) {
    // The byte FF occurs nowhere in valid UTF-8. The string still leaves the encoder, and the
    // Python side fails when it decodes it.
    std::string text = failure("return s", {{"s", str("a\xFF")}});
    EXPECT_EQ(text.rfind("InteropError: Python UnicodeDecodeError: ", 0), 0u) << text;
}

TEST_F(PythonBlock, ReportsExceptionsWithScriptLines) {
    std::string text = failure("\n    x = 1\n    raise KeyError('nope')\n", {}, 10);
    EXPECT_EQ(text.rfind("InteropError: Python KeyError: 'nope'\nTraceback (most recent call last):", 0), 0u)
        << text;
    EXPECT_NE(text.find("File \"/work/script.lirn\", line 12, in __lirn_block"), std::string::npos) << text;
    std::string syntax = failure("\n    x = (\n", {}, 5);
    EXPECT_EQ(syntax.rfind("InteropError: Python SyntaxError: ", 0), 0u) << syntax;
    EXPECT_NE(syntax.find("line 6"), std::string::npos) << syntax;
}

TEST_F(PythonBlock, ReportsAFailedProcessWithTheEndOfItsStderr) {
    // `os._exit` ends the child before it can report anything, so the exit code and stderr are all
    // the parent has to go on.
    std::string text = failure("import os, sys\nsys.stderr.write('x' * 20000 + 'boom')\nos._exit(3)");
    EXPECT_EQ(text.rfind("InteropError: Python process exited with code 3\n", 0), 0u);
    const std::string tail = text.substr(std::string("InteropError: Python process exited with code 3\n").size());
    // The message keeps the last 16 KiB of stderr, where the cause usually stands, while the
    // caller's stream gets all 20004 bytes.
    EXPECT_EQ(tail.size(), 16384u);
    EXPECT_EQ(tail.substr(tail.size() - 4), "boom");
    EXPECT_EQ(err.str().size(), 20004u);
}

TEST_F(PythonBlock, RejectsAnEmptyPythonSetting) {
    // An empty setting is an error; it does not fall back to a default Python.
    EnvVar empty("LIRN_PYTHON", "");
    EXPECT_EQ(failure("return 1"), "InteropError: LIRN_PYTHON must identify an executable, without extra arguments");
}

TEST_F(PythonBlock, TimeoutKillsTheWholeGroup) {
    const std::string pid_file = temp_file("lirn-py-timeout");
    EnvVar limit("LIRN_INTEROP_TIMEOUT", "1");
    // The child records its group id before it sleeps, so the test knows what to look for after
    // the kill. The sleep of 60 s is far longer than the limit, so the deadline has to end it.
    std::string text = failure("import os, time\nopen(p, 'w').write(str(os.getpgid(0)))\ntime.sleep(60)",
                               {{"p", str(pid_file)}});
    EXPECT_EQ(text, "TimeoutError: interop deadline exceeded");
    pid_t pgid = read_pid(pid_file);
    std::filesystem::remove(pid_file);
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(PythonBlock, OutputFloodIsCut) {
    EnvVar limit("LIRN_INTEROP_MAX_OUTPUT_BYTES", "100000");
    // The loop never ends by itself, so the limit must be enforced while the child runs. Nothing
    // of the flood reaches the caller's stream.
    EXPECT_EQ(failure("while True: print('x' * 1000)"), "InteropError: process output byte limit exceeded");
    EXPECT_EQ(out.str(), "");
}

TEST_F(PythonBlock, OversizedResponseIsRefused) {
    EnvVar limit("LIRN_INTEROP_MAX_BYTES", "1000");
    // One string over the limit is caught while the value is being checked and reported as an
    // ordinary exception. The twenty strings below are each small enough, but together they pass
    // 1000 bytes; that shows only in the whole response, and the child then ends with code 1 and
    // the reason on its stderr.
    std::string text = failure("return 'x' * 2000");
    EXPECT_EQ(text.rfind("InteropError: Python ValueError: interop string byte limit exceeded\n", 0), 0u) << text;
    text = failure("return ['x' * 100] * 20");
    EXPECT_EQ(text.rfind("InteropError: Python process exited with code 1\n", 0), 0u) << text;
    EXPECT_NE(text.find("interop response byte limit exceeded"), std::string::npos) << text;
}

TEST_F(PythonBlock, ResponseThatIsNotARegularFileIsRefusedWithoutWaiting) {
    // The block puts a FIFO where the parent expects the response and leaves with code 0 before
    // the wrapper can write. Opening a FIFO for reading normally waits for a writer, so the parent
    // must look at the kind of file first.
    std::string text = failure("import os\nos.mkfifo('response.json')\nos._exit(0)");
    EXPECT_EQ(text, "InteropError: process output is not a regular file");
}

// ---- shell blocks ----

class ShellBlock : public ::testing::Test {
protected:
    LirnValue run(const std::string& script, const ExecutionControl& control = ExecutionControl()) {
        return run_shell_block(script, control, out, err);
    }

    // Cleared so that the results do not depend on the shell of the user who runs the tests.
    EnvVar shell{"SHELL", std::nullopt};
    EnvVar timeout{"LIRN_INTEROP_TIMEOUT", std::nullopt};
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(ShellBlock, ReturnsOutputsAndExitCode) {
    // An exit code other than 0 is part of the result, not an exception.
    LirnValue result = run("echo hello\nexit 3");
    EXPECT_EQ(result.find("stdout")->s(), "hello\n");
    EXPECT_EQ(result.find("stderr")->s(), "");
    EXPECT_EQ(result.find("exit_code")->number(), 3);
    EXPECT_EQ(out.str(), "hello\n");

    LirnValue failed = run("echo oops >&2; false");
    EXPECT_EQ(failed.find("stderr")->s(), "oops\n");
    EXPECT_EQ(failed.find("exit_code")->number(), 1);
    EXPECT_EQ(err.str(), "oops\n");
    // A shell ended by a signal reports 128 plus the signal's number, here 137, as shells do
    // themselves.
    EXPECT_EQ(run("kill -9 $$").find("exit_code")->number(), 128 + SIGKILL);
}

TEST_F(ShellBlock, BindsTheResultInTheScope) {
    Env scope;
    // The result is bound twice: under dotted names, each a binding of its own, and as the
    // dictionary `shell`, where the exit code has two spellings.
    bind_shell_result(scope, run("echo hi; exit 3"));
    EXPECT_EQ(scope.lookup("shell.exitcode")->number(), 3);
    EXPECT_EQ(scope.lookup("shell.stdout")->s(), "hi\n");
    EXPECT_EQ(scope.lookup("shell")->find("exitcode")->number(), 3);
    EXPECT_EQ(scope.lookup("shell")->find("exit_code")->number(), 3);
}

TEST_F(ShellBlock, RunsInAPrivateDirectoryWithNothingInherited) {
    // A descriptor without close-on-exec, as careless host code might leave one.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // `read` must meet the end of its input at once and leave x empty; with an inherited terminal
    // it would wait for a line.
    LirnValue result = run("pwd; ls /proc/self/fd | wc -l; read x; echo \"[$x]\"");
    ::close(stray);
    std::istringstream lines(result.find("stdout")->s());
    std::string directory, descriptors, input;
    std::getline(lines, directory);
    std::getline(lines, descriptors);
    std::getline(lines, input);
    EXPECT_NE(directory.find("/lirn-interop-"), std::string::npos);
    // The directory is gone as soon as the run has returned.
    EXPECT_FALSE(std::filesystem::exists(directory));
    // 0, 1, 2 and the one ls opens to list the directory.
    EXPECT_EQ(descriptors, "4");
    EXPECT_EQ(input, "[]");
}

TEST_F(ShellBlock, DropsCarriageReturnsAndNeverEchoesCommands) {
    EnvVar bash("SHELL", "/bin/bash");
    // Bash takes its options from this variable and would start with tracing on. The one line
    // expected on stderr is the trace of the command that turns it off; the two echo commands
    // leave none.
    EnvVar trace("SHELLOPTS", "xtrace");
    LirnValue result = run("echo a\r\necho b\r\n");
    EXPECT_EQ(result.find("stdout")->s(), "a\nb\n");
    EXPECT_EQ(result.find("stderr")->s(), "+ set +vx\n");
}

TEST_F(ShellBlock, ExecKeepsOutputPrivateAndChecksItsArgument) {
    // There is no stream for standard output among the arguments: the text comes back in the
    // result alone, and `out` stays empty.
    LirnValue result = shell_exec({str("echo word")}, ExecutionControl(), err);
    EXPECT_EQ(result.find("stdout")->s(), "word\n");
    EXPECT_EQ(out.str(), "");
    const std::vector<LirnValue> bad[] = {{}, {num(42)}, {str("a"), str("b")}};
    for (const auto& args : bad) {
        EXPECT_EQ(error_of([&] { shell_exec(args, ExecutionControl(), err); }),
                  "InteropError: shell->exec expects one command string");
    }
}

TEST_F(ShellBlock, OutputFloodOnEitherStreamIsCut) {
    EnvVar limit("LIRN_INTEROP_MAX_OUTPUT_BYTES", "10000");
    EXPECT_EQ(error_of([&] { run("yes"); }), "InteropError: process output byte limit exceeded");
    EXPECT_EQ(error_of([&] { run("yes >&2"); }), "InteropError: process output byte limit exceeded");
    // Over the limit even when the child ends before the next check.
    EXPECT_EQ(error_of([&] { run("head -c 20000 /dev/zero"); }), "InteropError: process output byte limit exceeded");
    // Exactly at the limit is still allowed.
    EXPECT_EQ(run("head -c 10000 /dev/zero").find("stdout")->s().size(), 10000u);
}

TEST_F(ShellBlock, OutputFilesReplacedByOtherKindsAreRefusedWithoutWaiting) {
    // A FIFO without a writer would block a plain open for ever.
    const char* scripts[] = {"rm stdout; mkfifo stdout", "rm stderr; mkfifo stderr", "rm stdout; mkdir stdout",
                             "rm stdout; ln -s /dev/zero stdout"};
    for (const char* script : scripts) {
        // The 5 s deadline guards the test: a read that blocked would end with a timeout message
        // and fail here instead of hanging.
        EXPECT_EQ(error_of([&] { run(script, ExecutionControl().child(5, "flow")); }),
                  "InteropError: process output is not a regular file")
            << script;
    }
}

TEST_F(ShellBlock, BackgroundGrandchildDoesNotOutliveTheRun) {
    // `$$` is the shell's own id and also that of its group, `$!` is that of the sleeper. The
    // shell ends at once, so the sleeper is what could be left over from the group.
    LirnValue result = run("sleep 100 &\necho $$ $!");
    std::istringstream ids(result.find("stdout")->s());
    pid_t pgid = 0;
    pid_t sleeper = 0;
    ids >> pgid >> sleeper;
    ASSERT_GT(pgid, 0);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(group_gone(pgid));
}

// Runs a shell that records its group id and then sleeps, interrupted by `control`.
std::string interrupted_sleep(const ExecutionControl& control, pid_t& pgid) {
    const std::string pid_file = temp_file("lirn-sh-sleep");
    std::ostringstream out;
    std::ostringstream err;
    // The block's single quotes keep a path with blanks in one piece. The call returns only after
    // the interruption, so the file is complete or missing by the time it is read.
    std::string text =
        error_of([&] { run_shell_block("echo $$ > '" + pid_file + "'\nsleep 60\n", control, out, err); });
    pgid = read_pid(pid_file);
    std::filesystem::remove(pid_file);
    return text;
}

TEST_F(ShellBlock, InteropTimeoutKillsTheGroup) {
    EnvVar limit("LIRN_INTEROP_TIMEOUT", "1");
    pid_t pgid = 0;
    EXPECT_EQ(interrupted_sleep(ExecutionControl(), pgid), "TimeoutError: interop deadline exceeded");
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ShellBlock, OuterDeadlineKillsTheGroup) {
    // The flow's single second ends before these 30, so the message must name the flow, not
    // interop.
    EnvVar limit("LIRN_INTEROP_TIMEOUT", "30");
    pid_t pgid = 0;
    EXPECT_EQ(interrupted_sleep(ExecutionControl().child(1, "flow"), pgid), "TimeoutError: flow deadline exceeded");
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ShellBlock, HostCancellationKillsTheGroup) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread host([flag] {
        // The delay gives the shell time to write its group id before the cancellation arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        flag->store(true);
    });
    pid_t pgid = 0;
    std::string text = interrupted_sleep(ExecutionControl(flag), pgid);
    // Joined before the checks, since a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    host.join();
    EXPECT_EQ(text, "CancelledError: execution cancelled");
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ShellBlock, AnAlreadyCancelledRunStartsNothing) {
    // Set before the call, so the cancellation must be noticed without a child ever printing.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(error_of([&] { run("echo never", ExecutionControl(flag)); }), "CancelledError: execution cancelled");
    EXPECT_EQ(out.str(), "");
}


// ---- the command line ----

// Starts the built `lirn run SCRIPT` with its output streams in the files STREAMS.out and STREAMS.err.
pid_t start_lirn(const std::string& script, const std::string& streams) {
    const std::string binary = std::string(LIRN_BINARY_DIR) + "/lirn";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (streams + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (streams + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // `posix_spawn` takes pointers to non-const char but does not change the texts, so the casts
    // do no harm. The list must end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("run"),
                            const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = 0;
    int started = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // `posix_spawn` returns an error number, not -1, so only 0 means that `pid` is set.
    return started == 0 ? pid : -1;
}

// The exit status of `pid`, or -1 when it has not ended within 10 s (it is killed then).
int exit_status_within_10s(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        // Death by a signal also gives -1. A test that expects 143 therefore asks for a process
        // that caught the signal and exited by itself with that status.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Whole lines of a file that a child writes, once it has written `count` of them.
std::vector<std::string> lines_within_10s(const std::string& path, size_t count) {
    for (int i = 0; i < 1000; ++i) {
        // Opened anew in each round, as the file may not exist yet when the waiting begins.
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() >= count) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Empty when the time is up, so callers must check the size before they index the result.
    return {};
}

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CommandLine, ScriptsAreRegularFilesOfBoundedSize) {
    const std::string streams = temp_file("lirn-script-streams");
    const std::string huge = temp_file("lirn-huge") + ".lirn";
    const std::string fifo = temp_file("lirn-fifo") + ".lirn";
    std::ofstream(huge) << "main { }\n";
    // Growing the file this way fills it with zeros without writing them; it is one byte over 64
    // MiB.
    std::filesystem::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"/dev/zero", "lirn: cannot read '/dev/zero': not a regular file\n"},
        {fifo, "lirn: cannot read '" + fifo + "': not a regular file\n"},
        {"/", "lirn: cannot read '/': not a regular file\n"},
        {huge, "lirn: cannot read '" + huge + "': too large (scripts are limited to 64 MiB)\n"},
    };
    for (const Case& c : cases) {
        pid_t lirn = start_lirn(c.path, streams);
        ASSERT_GT(lirn, 0);
        // The bounded wait also catches a run that blocks on opening the FIFO or reads /dev/zero
        // without end.
        EXPECT_EQ(exit_status_within_10s(lirn), 2) << c.path;
        EXPECT_EQ(text_of(streams + ".err"), c.message);
    }
    for (const std::string& path : {streams + ".out", streams + ".err", huge, fifo}) std::filesystem::remove(path);
}

TEST(CommandLine, StopSignalsEndTheRunWithItsChildrenAndTheirDirectory) {
    struct Case {
        int signal;
        int status;
        const char* block;  // writes its group id and working directory to the file P, then sleeps
    };
    // The statuses are 128 plus the signal's number: 15 for SIGTERM gives 143, 1 for SIGHUP gives
    // 129.
    const Case cases[] = {
        {SIGTERM, 143, "shell { printf '%s\\n%s\\n' $$ \"$(pwd)\" > P; sleep 300 }"},
        {SIGHUP, 129, "shell { printf '%s\\n%s\\n' $$ \"$(pwd)\" > P; sleep 300 }"},
        {SIGTERM, 143,
         "python {\nimport os, time\nopen('P', 'w').write('%d\\n%s\\n' % (os.getpgid(0), os.getcwd()))\n"
         "time.sleep(300)\n}"},
    };
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    EnvVar python("LIRN_PYTHON", "/usr/bin/python3");
    EnvVar timeout("LIRN_INTEROP_TIMEOUT", std::nullopt);
    for (const Case& c : cases) {
        const std::string script = temp_file("lirn-stop") + ".lirn";
        const std::string ids = temp_file("lirn-stop-ids");
        std::string block = c.block;
        // Only the first capital P is replaced, so a block must not have another one before its
        // placeholder.
        block.replace(block.find('P'), 1, ids);
        std::ofstream(script) << "main {\n" << block << "\n}\n";
        // The script's path also names the stream files, which get .out and .err added to it.
        pid_t lirn = start_lirn(script, script);
        ASSERT_GT(lirn, 0);
        // Two lines mean that the child is running and its directory exists; a signal sent earlier
        // could find nothing to clean up.
        std::vector<std::string> written = lines_within_10s(ids, 2);
        ASSERT_EQ(written.size(), 2u) << c.block;
        ::kill(lirn, c.signal);
        EXPECT_EQ(exit_status_within_10s(lirn), c.status) << c.block;
        EXPECT_TRUE(group_gone(std::stoi(written[0]))) << c.block;
        EXPECT_FALSE(std::filesystem::exists(written[1])) << written[1];
        EXPECT_NE(text_of(script + ".err").find("CancelledError: execution cancelled"), std::string::npos);
        // The next case uses the same paths. An id file left behind would satisfy the wait at
        // once, with the ids of the child before.
        for (const std::string& path : {script, script + ".out", script + ".err", ids}) std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace lirn
