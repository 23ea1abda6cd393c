// Values and scopes: text forms, truthiness, equality, nested assignment, copies that
// share storage yet never see later changes, scope chains.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/env.h"
#include "core/symbol_ids.h"
#include "core/signals.h"
#include "core/value.h"
#include "support/run_script.h"

using lirn::Env;
using lirn::Symbol;
using lirn::LirnValue;

namespace {

// Checks values and scopes both directly through C++ calls and through small scripts whose result
// text is compared. Display text is the common yardstick, so its form is pinned down first and
// several later tests lean on it. The copy tests change one value and look at the others; the
// scope tests build parent chains and watch where a binding lands.
LirnValue num(double n) { return LirnValue::make_number(n); }
LirnValue str(const char* s) { return LirnValue::make_string(s); }

// Numbers show six significant digits, but whole ones that fit a signed 64-bit integer are written
// out: 1e18 keeps its digits, while 1e19 is past the limit of about 9.22e18. A string is quoted
// inside a list and bare as a dict value.
TEST(Values, DisplayForms) {
    struct Case {
        LirnValue value;
        const char* text;
    } cases[] = {
        {num(3), "3"},
        {num(3.5), "3.5"},
        {num(-0.0), "0"},
        {num(1e20), "1e+20"},
        {num(0.1 + 0.2), "0.3"},
        {num(1.0 / 3), "0.333333"},
        {num(1e18), "1000000000000000000"},
        {num(1e19), "1e+19"},
        {num(1e-7), "1e-07"},
        {num(-9223372036854775808.0), "-9223372036854775808"},
        {num(INFINITY), "inf"},
        {num(-INFINITY), "-inf"},
        {num(NAN), "nan"},
        {LirnValue::make_list({str("x"), num(2)}), "[\"x\", 2]"},
        {LirnValue::make_list({num(1), str("a"), LirnValue::make_list()}), "[1, \"a\", []]"},
        {LirnValue::make_dict({{"k", str("v")}}), "{\"k\": v}"},
        {LirnValue::make_dict(), "{}"},
        {LirnValue::make_bytes({1, 2}), "<bytes>"},
        {LirnValue(), "null"},
        {LirnValue::make_bool(false), "false"},
    };
    for (const Case& c : cases) EXPECT_EQ(lirn::to_string(c.value), c.text);
    EXPECT_STREQ(lirn::type_name(LirnValue::make_bytes({1})), "null");
}

// The key form is separate from the display form: a fraction gets six fixed decimals (3.5 displays
// as 3.5 but keys as 3.500000), and both null and a list give the empty string.
TEST(Values, KeyForms) {
    EXPECT_EQ(lirn::val_to_str(num(3)), "3");
    EXPECT_EQ(lirn::val_to_str(num(3.5)), "3.500000");
    EXPECT_EQ(lirn::val_to_str(LirnValue()), "");
    EXPECT_EQ(lirn::val_to_str(LirnValue::make_list({num(1)})), "");
    EXPECT_EQ(lirn::val_to_str(LirnValue::make_bool(true)), "true");
    EXPECT_EQ(lirn::val_to_str(num(1e300)).size(), 308u);  // "%f" of a huge number fits the buffer
}

TEST(Values, TruthinessAndEquality) {
    EXPECT_FALSE(num(0).is_truthy());
    EXPECT_TRUE(num(NAN).is_truthy());
    EXPECT_FALSE(str("").is_truthy());
    EXPECT_TRUE(str("0").is_truthy());
    EXPECT_FALSE(LirnValue::make_list().is_truthy());
    EXPECT_FALSE(LirnValue::make_dict().is_truthy());
    EXPECT_FALSE(LirnValue().is_truthy());
    LirnValue odd;
    odd.set_kind(static_cast<LirnValue::Kind>(9));
    EXPECT_FALSE(odd.is_truthy());
    EXPECT_EQ(lirn::to_string(odd), "<bytes>");

    EXPECT_TRUE(lirn::values_equal(num(1), str("1")));
    EXPECT_TRUE(lirn::values_equal(LirnValue::make_list({num(1), num(2)}), LirnValue::make_list({num(1), num(2)})));
    // At six significant digits 2.0000001 shows as 2, so the pair counts as equal, while 2.5 keeps
    // its own text.
    EXPECT_TRUE(lirn::values_equal(num(2), num(2.0000001)));
    EXPECT_FALSE(lirn::values_equal(num(2), num(2.5)));
    EXPECT_TRUE(lirn::values_equal(num(NAN), num(NAN)));  // both print "nan"
}

TEST(Values, MovesLeaveTheSourceEmpty) {
    LirnValue list = LirnValue::make_list({str("a")});
    LirnValue moved = std::move(list);
    EXPECT_TRUE(list.items().empty());  // NOLINT(bugprone-use-after-move): the emptiness is the contract
    EXPECT_EQ(moved.items().size(), 1u);
}

TEST(Values, CopiesRefuseNestingBeyondTheLimit) {
    LirnValue nested = LirnValue::make_list();
    // Wraps an empty list kMaxNesting + 1 times, which a copy refuses. Two levels further in,
    // kMaxNesting - 1 wrappers remain and the copy succeeds: depth is counted from the value being
    // copied.
    for (int depth = 0; depth <= LirnValue::kMaxNesting; ++depth) nested = LirnValue::make_list({std::move(nested)});
    try {
        LirnValue copy = nested;
        ADD_FAILURE() << "copied a value nested beyond the limit";
    } catch (const lirn::RaiseSignal& raised) {
        EXPECT_EQ(raised.message, "MemoryError: value nested too deeply");
    }
    LirnValue shallow = nested.items()[0].items()[0];  // within the limit
    EXPECT_TRUE(shallow.is_list());
}

TEST(Values, DeepSet) {
    LirnValue root = LirnValue::make_dict();
    lirn::deep_set(root, {str("a"), str("b")}, 0, num(1));
    EXPECT_EQ(lirn::to_string(root), "{\"a\": {\"b\": 1}}");

    LirnValue list = LirnValue::make_list({num(0)});
    // Index 3 in a list of one grows it to four, with null in the gap at 1 and 2.
    lirn::deep_set(list, {num(3)}, 0, num(9));
    EXPECT_EQ(lirn::to_string(list), "[0, null, null, 9]");

    // A scalar reached at the last level becomes a Dict; in the middle of a path it stops the walk.
    LirnValue five = LirnValue::make_dict({{"a", num(5)}});
    // Here 5 is met with just b left to apply, so a dict takes its place. In the next case b and c
    // are both left, and the walk ends with no error and no change.
    lirn::deep_set(five, {str("a"), str("b")}, 0, num(1));
    EXPECT_EQ(lirn::to_string(five), "{\"a\": {\"b\": 1}}");
    LirnValue deeper = LirnValue::make_dict({{"a", num(5)}});
    lirn::deep_set(deeper, {str("a"), str("b"), str("c")}, 0, num(1));
    EXPECT_EQ(lirn::to_string(deeper), "{\"a\": 5}");
    LirnValue number = num(7);
    lirn::deep_set(number, {str("a")}, 0, num(1));
    EXPECT_EQ(lirn::to_string(number), "{\"a\": 1}");

    // A negative, a huge and a NaN index raise before the list grows, so a failed write leaves the
    // target as it was.
    for (double bad : {-1.0, 1e12, static_cast<double>(NAN)}) {
        LirnValue target = LirnValue::make_list();
        EXPECT_THROW(lirn::deep_set(target, {num(bad)}, 0, num(1)), lirn::RaiseSignal) << bad;
        EXPECT_TRUE(target.items().empty());
    }
}

TEST(Values, CopiesNeverSeeLaterChanges) {
    struct Case {
        const char* what;
        LirnValue value;
        // Runs on the original first, then on the copy. The nested case edits a list inside a
        // dict, so separating the outer dict alone would not be enough.
        void (*change)(LirnValue&);
    } cases[] = {
        {"list", LirnValue::make_list({num(1)}), [](LirnValue& v) { v.mut_items().push_back(num(2)); }},
        {"dict", LirnValue::make_dict({{"k", num(1)}}), [](LirnValue& v) { v.mut_entries()["k"] = num(2); }},
        {"string", str("ab"), [](LirnValue& v) { v.mut_s() += "c"; }},
        {"bytes", LirnValue::make_bytes({1}), [](LirnValue& v) { v.mut_bytes().push_back(2); }},
        {"nested", LirnValue::make_dict({{"l", LirnValue::make_list({num(1)})}}),
         [](LirnValue& v) { v.find_mut("l")->mut_items()[0] = num(9); }},
        {"kind change", LirnValue::make_list({num(1)}), [](LirnValue& v) { v.set_number(5); }},
    };
    for (Case& c : cases) {
        // Bytes display as <bytes> whatever they hold, so the size is added to catch a change that
        // the text alone would miss.
        const std::string before = lirn::to_string(c.value) + "|" + std::to_string(c.value.bytes().size());
        LirnValue copy = c.value;
        LirnValue assigned;
        assigned = c.value;
        c.change(c.value);
        for (const LirnValue* kept : {&copy, &assigned}) {
            EXPECT_EQ(lirn::to_string(*kept) + "|" + std::to_string(kept->bytes().size()), before) << c.what;
        }
        // And the other way round: a change through the copy leaves the original alone.
        const std::string changed = lirn::to_string(c.value);
        c.change(copy);
        EXPECT_EQ(lirn::to_string(c.value), changed) << c.what;
    }
}

TEST(Values, DestroyingDeepNestingKeepsTheStack) {
    LirnValue nested = LirnValue::make_list();
    for (int depth = 0; depth < 200000; ++depth) {
        LirnValue outer = LirnValue::make_list();
        outer.mut_items().push_back(std::move(nested));
        nested = std::move(outer);
    }
    nested = LirnValue();  // freed without a native frame per level
    EXPECT_TRUE(nested.is_null());
}

TEST(Values, NestingBuiltInPlaceIsCheckedOnCopy) {
    LirnValue root = LirnValue::make_list();
    // Points at the innermost list so far. It stays valid because a list gets no second push_back
    // after its element's address is taken.
    LirnValue* level = &root;
    for (int depth = 0; depth <= LirnValue::kMaxNesting; ++depth) {
        level->mut_items().push_back(LirnValue::make_list());
        level = &level->mut_items()[0];
    }
    // Growing a value through mut_items is not stopped at the limit; the copy is the step that
    // raises.
    EXPECT_THROW(LirnValue copy = root, lirn::RaiseSignal);
    LirnValue inner = root.items()[0].items()[0];
    EXPECT_TRUE(inner.is_list());
}

// In the parallel script both branches start from shared=[0] and append to their own list, so
// main's later append gives [0, 3]. In the grow(l) script the callee's list reaches length 2 while
// the caller keeps [1].
TEST(Values, BindingsAndBranchesHoldIndependentValues) {
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        {"main { a=[1, 2] b=a b[0]=9 a.append(3) return a + \"|\" + b }", "[1, 2, 3]|[9, 2]"},
        {"main { d={\"k\": {\"n\": [1]}} e=d e[\"k\"][\"n\"][0]=5 return d + \"|\" + e }",
         "{\"k\": {\"n\": [1]}}|{\"k\": {\"n\": [5]}}"},
        {"func grow(l) { l.append(0) return l.length() } main { l=[1] n=grow(l) return n + \"|\" + l }", "2|[1]"},
        {"func grow(n) { shared.append(n) return shared } "
         "main { shared=[0] parallel { a=grow(1) b=grow(2) } shared.append(3) return a + \"|\" + b + \"|\" + shared }",
         "[0, 1]|[0, 2]|[0, 3]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lirn::testing::result_text("flow F { debug=false } " + c.script), c.expected) << c.script;
    }
}

// `x = x + t` updates the binding in place: it must give what `y = x + t` gives for every kind,
// and leave copies of x as they were.
TEST(Values, AddingToABindingInPlaceMatchesAFreshSum) {
    const std::pair<const char*, const char*> operands[] = {
        {"1", "2"},       {"1", "\"a\""}, {"\"a\"", "1"},   {"\"a\"", "[1]"}, {"true", "1"},
        {"null", "1"},    {"[1]", "1"},   {"{\"k\": 1}", "\"s\""}, {"1.5", "null"}, {"2", "-0.5"},
    };
    for (const auto& [start, addend] : operands) {
        // For 1 and 2 the script binds x=1, copy=1, y=3 and then x=3, and returns true|3|true: the
        // two sums agree, the text is right, and copy still equals the start value.
        const std::string script = std::string("flow F { debug=false } main { x=") + start + " copy=x y=x+" + addend +
                                   " x=x+" + addend + " return (x == y) + \"|\" + x + \"|\" + (copy == " + start + ") }";
        std::string expected = lirn::testing::result_text(std::string("flow F { debug=false } main { return ") + start +
                                                          " + " + addend + " }");
        EXPECT_EQ(lirn::testing::result_text(script), "true|" + expected + "|true") << script;
    }
    // The same with the addend read from a name, the binding itself included.
    for (const char* addend : {"2", "\"a\"", "null", "x"}) {
        const std::string script = std::string("flow F { debug=false } main { x=3 t=") + addend +
                                   " y=x+t x=x+t return (x == y) + \"|\" + x }";
        std::string expected = lirn::testing::result_text(std::string("flow F { debug=false } main { x=3 return x + ") +
                                                          addend + " }");
        EXPECT_EQ(lirn::testing::result_text(script), "true|" + expected) << script;
    }
    // The right operand is the very binding being written: it must still read 3 when the sum is
    // made, so 3 + 3 gives 6.
    EXPECT_EQ(lirn::testing::result_text("flow F { debug=false } main { x=3 x=x+x return x }"), "6");
    // The binding updated is the nearest one, wherever the function runs.
    EXPECT_EQ(lirn::testing::result_text("func bump() { n = n + 1 return n } flow F { debug=false } "
                                         "main { n = 1 bump() return bump() + \"|\" + n }"),
              "3|3");
}

// A plain C++ cast of NaN or an out-of-range double to an integer is undefined. Here such values
// clamp to the nearest end of the range, NaN becomes 0, and -7.9 is cut toward zero to -7.
TEST(Values, SaturatingCasts) {
    EXPECT_EQ(lirn::saturating_cast<int32_t>(1e20), INT32_MAX);
    EXPECT_EQ(lirn::saturating_cast<int32_t>(-1e20), INT32_MIN);
    EXPECT_EQ(lirn::saturating_cast<int32_t>(NAN), 0);
    EXPECT_EQ(lirn::saturating_cast<uint64_t>(-5), 0u);
    EXPECT_EQ(lirn::saturating_cast<int64_t>(9.3e18), INT64_MAX);
    EXPECT_EQ(lirn::saturating_cast<int32_t>(-7.9), -7);
}

TEST(Scopes, LookupAssignAndSnapshot) {
    auto root = Env::make();
    auto middle = Env::make(root);
    auto leaf = Env::make(middle);
    EXPECT_TRUE(leaf->get("x").is_null());
    EXPECT_FALSE(leaf->contains("x"));
    // get answers null for a missing name too, so contains is what tells a name bound to null from
    // one not bound.
    leaf->set("n", LirnValue());
    EXPECT_TRUE(leaf->contains("n"));

    root->set("x", num(1));
    // assign climbs to the nearest scope holding the name, here root, and leaves leaf without a
    // binding. As y is held nowhere, the next assign creates it in root.
    leaf->assign("x", num(2));
    EXPECT_EQ(root->get("x").number(), 2);
    EXPECT_FALSE(leaf->holds("x"));
    leaf->assign("y", num(3));
    EXPECT_TRUE(root->holds("y"));
    EXPECT_FALSE(leaf->holds("y"));

    // set binds in the scope it is called on, so this x shadows root's: leaf's snapshot has 5 and
    // middle's still has 2.
    leaf->set("x", num(5));
    EXPECT_EQ(leaf->snapshot().at("x").number(), 5);
    EXPECT_EQ(middle->snapshot().at("x").number(), 2);
    EXPECT_EQ(leaf->result, root->result);  // one result slot along the chain
}

// Scopes remember where they bind a numbered name and which names they lack; a binding added
// or removed after a read must still be seen.
TEST(Scopes, BindingsAddedOrRemovedAfterAReadAreSeen) {
    Symbol x("x");
    x.id = lirn::symbol_id("x");
    auto root = Env::make();
    auto frame = Env::make(root);
    root->set(x, num(1));
    // This first read gives frame something to remember about x in root, which the steps below
    // then put out of date. The assertion also ends the test before a null pointer would be
    // dereferenced.
    ASSERT_NE(frame->lookup(x), nullptr);
    EXPECT_EQ(frame->lookup(x)->number(), 1);
    frame->set(x, num(2));
    EXPECT_EQ(frame->lookup(x)->number(), 2);
    frame->take_vars();
    EXPECT_EQ(frame->lookup(x)->number(), 1);
    root->take_vars();
    EXPECT_EQ(frame->lookup(x), nullptr);
    frame->assign(x, num(3));
    EXPECT_EQ(root->lookup(x)->number(), 3);

    // The first helper() runs before the local one is defined and must find the global; the second
    // must find the local. Calling f twice checks that nothing remembered in the first run
    // misleads the second.
    const std::string shadowed = "func helper() { return \"global\" } "
                                 "func f() { a = helper() func helper() { return \"local\" } return a + \" \" + helper() } "
                                 "flow F { debug=false } main { return f() + \"|\" + f() }";
    EXPECT_EQ(lirn::testing::result_text(shadowed), "global local|global local");
}

}  // namespace
