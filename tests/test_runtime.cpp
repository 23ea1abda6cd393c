// Whole-script behaviour of the evaluator: operators, names, control flow,
// functions and closures, methods, declarations and the run driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/run_script.h"

using lirn::testing::result_text;
using lirn::testing::run_script;

namespace {

// One script and the text it must produce. Only display text is compared, so a row cannot tell the
// number 7 from the string "7"; where the type matters, a row has to show it through typeof or
// through a later operation.
struct Case {
    const char* source;
    const char* expected;  // display form of the result, or "ERROR: " + the error text
};

// Runs the rows in order, each as its own script. EXPECT_EQ does not stop at a failure, so the
// rows after a bad one still run, and the streamed source tells which row failed.
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(result_text(c.source), c.expected) << c.source;
}

// Precedence is fixed by value: 2 ** 3 ** 2 is 2 ** 9 = 512, so the power groups to the right,
// while -2 ** 2 is 4, so the minus applies first. The remainder takes the sign of its left
// operand, and + runs left to right, turning to text at the first string: 1 + 2 + "a" is "3a", but
// "a" + 1 + 2 is "a12".
TEST(Evaluator, Operators) {
    // The equality rows fit a comparison of display forms: 2.0000001 prints as 2 at six
    // significant digits, so it equals 2, and null equals "null". The ordering rows fit
    // non-numeric text counting as 0: "b" > "a" becomes 0 > 0, which is false, and "a" <= "b"
    // becomes 0 <= 0, which is true.
    expect_cases({
        {"main { return 1 + 2 * 3 }", "7"},
        {"main { return \"a\" + 1 + 2 }", "a12"},
        {"main { return 1 + 2 + \"a\" }", "3a"},
        {"main { return [1] + [2] }", "0"},
        {"main { return \"x\" + null }", "xnull"},
        {"main { return 7 % 3 }", "1"},
        {"main { return -7 % 3 }", "-1"},
        {"main { return 2 ** 10 }", "1024"},
        {"main { return 2 ** 3 ** 2 }", "512"},
        {"main { return -2 ** 2 }", "4"},
        {"main { return \"ab\" * 3 }", "ababab"},
        {"main { return 3 * \"ab\" }", "ababab"},
        {"main { return \"ab\" * 0 }", ""},
        {"main { return [1] * 2 }", "0"},
        {"main { return 1 / 4 }", "0.25"},
        {"main { return 0.1 + 0.2 }", "0.3"},
        {"main { return 1 == \"1\" }", "true"},
        {"main { return null == \"null\" }", "true"},
        {"main { return \"b\" > \"a\" }", "false"},
        {"main { return \"a\" <= \"b\" }", "true"},
        {"main { return true and 0 }", "false"},
        {"main { return 0 or \"x\" }", "true"},
        {"main { return not 0 }", "true"},
        {"main { return -\"a\" }", "0"},
        {"main { return 2 == 2.0000001 }", "true"},
        {"main { return 10 ** 20 }", "1e+20"},
        {"main { return -0.0 }", "0"},
        {"main { return 1 / 3 }", "0.333333"},
        {"main { x = 3 y = 4 return [x + y, x - y, x * y, x < y, x >= y, y > 2, 2 <= x] }",
         "[7, -1, 12, true, false, true, true]"},
        {"main { a = 5 b = \"x\" return a + b }", "5x"},
        {"main { a = null return a + 1 }", "1"},
        {"main { a = \"5\" return a * 2 }", "55"},
        {"main { return n < 2 }", "ERROR: undefined variable 'n'"},
    });
}

// The catch variable receives the bare text "DivisionByZero"; the "uncaught raise: " prefix
// appears only when nothing catches it. The first row also needs r, assigned inside the catch
// block, to stay visible after it.
TEST(Evaluator, DivisionByZeroIsCatchable) {
    expect_cases({
        {"main { try { x = 10 / 0 } catch e { r = e } return r }", "DivisionByZero"},
        {"main { return 10 / 0 }", "ERROR: uncaught raise: DivisionByZero"},
    });
}

// The left operand already decides the result, so only a call to f can change called from 0 to 1.
// The row also relies on an assignment inside f reaching the variable that main set.
TEST(Evaluator, NoShortCircuit) {
    expect_cases({{"func f() { called = 1 return true } main { called = 0 x = false and f() return called }", "1"}});
}

// Reads are lenient: a missing key or an index past the end gives null, and -1 counts from the
// end. Writes build what they need: l[3] = 4 on a one-element list fills indexes 1 and 2 with
// null, and d["x"]["y"] creates the inner dict. A negative index can be read but not assigned.
TEST(Evaluator, IndexingAndAssignment) {
    // A number used as a key becomes text with six decimals, so 1.5 is found again under
    // "1.500000". A scalar held in a variable survives a member assignment unchanged, whereas a
    // scalar nested in a dict is replaced by a new dict.
    expect_cases({
        {"main { return \"hello\"[1] }", "e"},
        {"main { return \"hello\"[-1] }", "o"},
        {"main { return \"hello\"[9] }", "null"},
        {"main { l = [1, 2, 3] return l[-1] }", "3"},
        {"main { return {\"a\": 1}[\"b\"] }", "null"},
        {"main { d = {} d[\"x\"][\"y\"] = 1 return d }", "{\"x\": {\"y\": 1}}"},
        {"main { l = [1] l[3] = 4 return l }", "[1, null, null, 4]"},
        {"main { d = {} d[1.5] = 2 return d[\"1.500000\"] }", "2"},
        {"main { x = 5 x.a = 1 return x }", "5"},
        {"main { x = 5 return x.a = 1 }", "null"},
        {"main { d = {\"a\": 5} d[\"a\"][\"b\"] = 1 return d }", "{\"a\": {\"b\": 1}}"},
        {"main { n[\"k\"] = 1 return n }", "{\"k\": 1}"},
        {"main { l = [1] l[-1] = 4 return l }", "ERROR: uncaught raise: IndexError: list index -1 cannot be assigned"},
        {"main { data = {\"output\": \"ordinary dict\"} return data.output }", "ordinary dict"},
    });
}

// A string is not iterable here, so its loop body runs zero times, and a loop variable keeps its
// last value after the loop. Match arms compare as loosely as ==, so "3" takes the arm for 3, and
// a match with no fitting arm gives null.
TEST(Evaluator, ControlFlow) {
    // A return inside an arm or a try block must leave the whole function: f(1) + f(2) would
    // otherwise be "afterafter". A raised 42 arrives in the catch as text, which is why e + 1 is
    // "421" and not 43. The typeof row shows that a function value is a dict.
    expect_cases({
        {"main { n = 0 for i in \"abc\" { n = n + 1 } return n }", "0"},
        {"main { for i in [1, 2] { } return i }", "2"},
        {"main { i = 0 while i < 5 { i = i + 1 } return i }", "5"},
        {"main { match 3 { 1 -> \"one\" 3 -> \"three\" _ -> \"other\" } }", "three"},
        {"main { match \"3\" { 3 -> \"num\" } }", "num"},
        {"main { match 9 { 1 -> \"one\" } }", "null"},
        {"func f(x) { match x { 1 -> return \"one\" _ -> return \"many\" } return \"after\" } main { return f(1) + f(2) }",
         "onemany"},
        {"main { try { raise \"boom\" } catch e { return e } }", "boom"},
        {"main { try { raise 42 } catch e { return e + 1 } }", "421"},
        {"main { try { raise [1, \"a\"] } catch e { return e } }", "[1, \"a\"]"},
        {"func f() { try { return 1 } catch e { return 2 } return 3 } main { return f() }", "1"},
        {"main { if 0 { return 1 } else if \"\" { return 2 } else { return 3 } }", "3"},
        {"main { return typeof(null) + typeof(1.5) + typeof({}) + typeof(func() {}) }", "nullnumberdictdict"},
    });
}

// An undefined name is an error of a different kind from a raise: the try block does not catch it,
// and its message lacks the "uncaught raise: " prefix. A trailing ? turns the missing name into
// null. The names shell and flow do resolve, so reading shell or an absent flow member gives null
// instead.
TEST(Evaluator, UndefinedNames) {
    expect_cases({
        {"main { return undefined_name? }", "null"},
        {"main { return undefined_name }", "ERROR: undefined variable 'undefined_name'"},
        {"main { try { x = undefined_name } catch e { return 1 } }", "ERROR: undefined variable 'undefined_name'"},
        {"main { return shell }", "null"},
        {"main { return a.b }", "ERROR: undefined variable 'a'"},
        {"main { return flow.missing }", "null"},
    });
}

// A hole that is empty or unterminated contributes the text "null", so a{ yields "anull". The
// backslashes are doubled for C++: the script itself sees \{ and treats it as a literal brace.
TEST(Evaluator, FStrings) {
    expect_cases({
        {"main { x = 2 return f\"x={x}, next={x + 1}\" }", "x=2, next=3"},
        {"main { return f\"\\{literal}\" }", "{literal}"},
        {"main { return f\"a{\" }", "anull"},
        {"main { return f\"a{}b\" }", "anullb"},
        {"main { return f\"{[1, \\\"a\\\"]}\" }", "[1, \"a\"]"},
        // A hole cut short does not parse: Null, not an error naming an empty variable.
        {"main { return f\"a{1 +}b\" }", "anullb"},
        {"main { return f\"{-}\" }", "null"},
    });
}

// Literals keep every byte, NUL included, through the syntax tree into values.
TEST(Evaluator, LiteralsKeepNulBytes) {
    using namespace std::string_literals;
    // The s suffix builds a std::string with its full length. A row in a Case table would not do,
    // since a const char* ends at the first NUL and the script would be cut off after the letter
    // a.
    EXPECT_EQ(result_text("main { return \"a\0b\".length() }"s), "3");
    // The count is the letter a, the NUL and the digit produced by the hole, which makes 3.
    EXPECT_EQ(result_text("main { return f\"a\0{1}\".length() }"s), "3");
    // A comparison that stopped at the NUL would see "a" on both sides and answer true.
    EXPECT_EQ(result_text("main { return \"a\0b\" == \"a\" }"s), "false");
}

// Closures keep their own captures: make(3) and make(10) hold different x values, giving 6 + 20 =
// 26. Parameters are local to the call, so main's x is still 100 after f(4), and the sum is 105.
TEST(Functions, CallsAndClosures) {
    // In the outer row, inner(5) is 5 * 3 = 15 and adding x makes r 20; main then reads factor,
    // which outer assigned, and gets 23. Assigned names thus outlive the call although parameters
    // do not. A body without return yields its last expression, and calling a non-function yields
    // null.
    expect_cases({
        {"func add(a, b) { return a + b } main { return add(20, 22) }", "42"},
        {"func fact(n) { if n <= 1 { return 1 } return n * fact(n - 1) } main { return fact(6) }", "720"},
        {"func make(x) { return func(y) { return x + y } } main { return make(10)(5) }", "15"},
        {"func make(x) { return (y) => x * y } main { return make(3)(2) + make(10)(2) }", "26"},
        {"func invoke(f, x) { return f(x) } main { return invoke((x) => x * x, 7) }", "49"},
        {"func outer(x) { factor = 3 func inner(y) { return y * factor } return inner(x) + x } "
         "main { r = outer(5) return r + factor }",
         "23"},
        {"func f(x) { return x + 1 } main { x = 100 return x + f(4) }", "105"},
        {"func f() { 42 } main { return f() }", "42"},
        {"func f() { } main { return f() }", "null"},
        {"main { return 5() }", "null"},
        {"main { p = print return typeof(p) }", "string"},
        {"func f(n) { return f(n + 1) } main { return f(0) }",
         "ERROR: uncaught raise: RecursionError: maximum recursion depth exceeded"},
    });
}

TEST(Functions, ArityIsCheckedBeforeArguments) {
    expect_cases({
        {"func add(a, b) { return a + b } main { add(1) }",
         "ERROR: uncaught raise: ArityError: function 'add' expects 2 argument(s), got 1 at line 1"},
        {"main { f = (x) => x\n f() }",
         "ERROR: uncaught raise: ArityError: anonymous function expects 1 argument(s), got 0 at line 2"},
        {"func add(a, b) { return a } func g() { hit = 1 return 0 } main { hit = 0 try { add(1, 2, g()) } catch e { } "
         "return hit }",
         "0"},
    });
}

TEST(Functions, PrintWritesCompactJson) {
    // This needs run_script because printed output is kept apart from the script's result, which
    // is all that result_text returns.
    auto run = run_script("flow F { debug = false } main { print(\"a\", 1, [1, 2]) print() print({\"k\": \"v\"}) }");
    // Checking the error as well shows the script's own message if it failed before printing.
    EXPECT_EQ(run.error, "");
    // Arguments are joined without a separator and each call ends with one newline, so an empty
    // print writes just that newline. Lists are written as [1,2], without the space that the
    // display form has.
    EXPECT_EQ(run.output, "a1[1,2]\n\n{\"k\":\"v\"}\n");
}

// find looks for plain text, so "[0-9]+" is not found, while replace, match and find_all take
// patterns: replacing "." changes every character of "a.b". A pattern that does not compile, such
// as "(", is searched for literally by split and replace. In sub the replacement is literal too,
// so "$&" is inserted as it stands, and the count defaults to 1.
TEST(Methods, Catalogue) {
    // append and pop change a list held directly in a variable; appending to a.items leaves the
    // dict as it was. split drops a trailing empty piece but keeps a leading one, and an empty
    // text still gives one empty piece. toint reads the leading digits and gives null when there
    // are none or when the value is too large, and round moves a half away from zero.
    expect_cases({
        {"main { return \"hello 123\".find(\"123\") }", "6"},
        {"main { return \"hello 123\".find(\"[0-9]+\") }", "-1"},
        {"main { x = [1] y = x.append(2) return [x, y] }", "[[1, 2], [1, 2]]"},
        {"main { return [1].append(2) }", "[1, 2]"},
        {"main { a = {\"items\": [1]} a.items.append(3) return a }", "{\"items\": [1]}"},
        {"main { x = [1, 2] y = x.pop() return [x, y] }", "[[1], 2]"},
        {"main { return [1, 2].pop() }", "null"},
        {"main { x = [] return x.pop() }", "null"},
        {"main { return __result__.append(1) }",
         "ERROR: uncaught raise: InteropError: __result__ is read-only; copy it before modifying"},
        {"main { return [1, \"1\"].contains(1) }", "true"},
        {"main { return [\"a\", 1, null].join(\"-\") }", "a-1-null"},
        {"main { return \"a,b,\".split(\",\") }", "[\"a\", \"b\"]"},
        {"main { return \",a\".split(\",\") }", "[\"\", \"a\"]"},
        {"main { return \"\".split(\",\") }", "[\"\"]"},
        {"main { return \"a b\".split() }", "[\"a\", \"b\"]"},
        {"main { return \"a(b\".split(\"(\") }", "[\"a\", \"b\"]"},
        {"main { return \"a.b\".replace(\".\", \"-\") }", "---"},
        {"main { return \"a(b\".replace(\"(\", \"-\") }", "a-b"},
        {"main { return \"abc\".replace(\"(b)\", \"[$1]\") }", "a[b]c"},
        {"main { return \"aaa\".sub(\"a\", \"b\") }", "baa"},
        {"main { return \"aaa\".sub(\"a\", \"b\", 2) }", "bba"},
        {"main { return \"aaa\".sub(\"a\", \"$&\") }", "$&aa"},
        {"main { return \"12abc\".toint() }", "12"},
        {"main { return \"abc\".toint() }", "null"},
        {"main { return \"99999999999\".toint() }", "null"},
        {"main { return \" 2.5e1\".tofloat() }", "25"},
        {"main { return \"abc\".match(\"b+\") }", "b"},
        {"main { return \"abc\".match(\"x\") }", "null"},
        {"main { return \"a1b22\".find_all(\"[0-9]+\") }", "[\"1\", \"22\"]"},
        {"main { return (-2.5).round() }", "-3"},
        {"main { return (2.4).floor() }", "2"},
        {"main { return (-2.4).ceil() }", "-2"},
        {"main { return {}.isempty() }", "true"},
        {"main { return {\"a\": 1}.length() }", "0"},
        {"main { return {}.empty() }", "null"},
        {"main { return null.isempty() }", "true"},
        {"main { return (5).upper() }", "5"},
        {"main { return \"  x \".strip() + \"|\" }", "x|"},
        {"main { return \"ab\".repeat(2) }", "abab"},
        {"main { return [1, 2, 3].reverse() }", "[3, 2, 1]"},
        {"main { return \"x\".current() }", "session-default"},
        {"main { return Missing.run(1) }", "ERROR: undefined variable 'Missing'"},
        {"main { return \"Missing\".run(1) }", "null"},
    });
}

// Replacement templates, unset groups, empty matches and anchors as ECMAScript has them.
TEST(Methods, RegularExpressionsFollowEcmaScript) {
    expect_cases({
        {"main { return \"abc\".replace(\"b\", \"[$0]\") }", "a[$0]c"},
        {"main { return \"aXbXc\".replace(\"X\", \"$`|\") }", "aa|baXb|c"},
        {"main { return \"aXbXc\".replace(\"X\", \"$'|\") }", "abXc|bc|c"},
        {"main { return \"abc\".replace(\"b\", \"[$&$$]\") }", "a[b$]c"},
        {"main { return \"abc\".replace(\"(b)\", \"[$10$2$01$00]\") }", "a[b0$2b$00]c"},
        {"main { return \"abc\".replace(\"(x)?b\", \"[$1]\") }", "a[]c"},
        {"main { return \"abc\".replace(\"(?<mid>b)\", \"[$<mid>$<none>]\") }", "a[b]c"},
        {"main { return \"abc\".replace(\"(b)\", \"[$<mid>]\") }", "a[$<mid>]c"},
        {"main { return \"b\".test(\"(a)?\\\\1b\") }", "true"},
        {"main { return \"aaa\".replace(\"a*?\", \"-\") }", "-a-a-a-"},
        {"main { return \"a1b22\".find_all(\"[0-9]*\") }", "[\"\", \"1\", \"\", \"22\", \"\"]"},
        {"main { return \"a,b\".split(\"x*\") }", "[\"\", \"a\", \",\", \"b\"]"},
        {"main { return [\"a\\nb\\n\".test(\"b$\"), \"a\\rb\".test(\"a.b\")] }", "[false, false]"},
        {"main { return [\"x\".test(\"[^]\"), \"x\".test(\"[]\")] }", "[true, false]"},
        {"main { return \"A\".test(\"^\\\\u0041$\") }", "true"},
        {"main { return \"aaa\".sub(\"a\", \"$'\", 2) }", "$'$'a"},
        // Nesting beyond the compiler's limit is a rejected pattern, never a crash.
        {"main { p = \"(\" * 50000 + \"a\" + \")\" * 50000 return [\"a\".test(p), \"a\".match(p)] }", "[false, null]"},
    });
}

// A separator or pattern that can only match itself is searched for plainly; what that finds
// must be what the expression finds, the same pattern in a group that sends it to the engine.
TEST(Methods, PlainSearchesMatchTheExpression) {
    // These texts place the separator first, last, doubled, alone or nowhere. "aaa" and "aaaa"
    // make "aa" overlap itself, so both searches must resume after the whole match: "aaa" holds
    // one match and one leftover a. The last text has two-byte UTF-8 characters.
    const char* texts[] = {"", ",", ",,", "a", "a,", ",a", "a,,b", "a,b,", "aaa", "aaaa", "abab", "x\xc3\xa9y\xc3\xa9"};
    // No separator contains a character with a special meaning in patterns; otherwise the plain
    // text and the grouped pattern could rightly differ. "zz" occurs in none of the texts and
    // covers the case without a match.
    const char* separators[] = {",", "aa", "ab", "b", " ", "\xc3\xa9", "zz"};
    for (const char* text : texts) {
        for (const char* sep : separators) {
            // The values are pasted between script quotes unescaped, so a new text or separator
            // must not contain a quote or a backslash. Starting with a std::string makes +
            // concatenate.
            const std::string call = std::string("main { t = \"") + text + "\" s = \"" + sep + "\" ";
            const std::string plain = lirn::testing::result_text(call + "return [t.split(s), t.replace(s, \"<>\")] }");
            // The group is non-capturing, so it matches the same text and adds no capture that
            // could change the result.
            const std::string engine = lirn::testing::result_text(
                call + "g = \"(?:\" + s + \")\" return [t.split(g), t.replace(g, \"<>\")] }");
            EXPECT_EQ(plain, engine) << text << " / " << sep;
        }
    }
}

// Matching needs no native recursion, so long texts and deep patterns are
// matched or refused with an error, and a runaway match stops at its budget.
TEST(Methods, RegularExpressionsAreBoundedAndInterruptible) {
    // "^(a+)+$" against forty a's and a "!" cannot match, and the ways to divide the a's double
    // with each one, so backtracking ends only at a deadline. An agent's deadline can be caught in
    // main. The parallel row runs matches in several branches and expects separate results: X
    // becomes its prefix a plus its suffix b, hence "aabb".
    expect_cases({
        {"main { return (\"a\" * 4096).test(\"((((((((((a))))))))))*\") }", "true"},
        {"main { return (\"a\" * 300000 + \"b\").find_all(\"a+b\")[0].length() }", "300001"},
        {"main { return (\"a\" * 1000000 + \"!\").test(\"^((((((((((a))))))))))*$\") }",
         "ERROR: uncaught raise: RegexError: match needs too much memory"},
        {"flow F { timeout=0.3 debug=false } main { return (\"a\" * 40 + \"!\").test(\"^(a+)+$\") }",
         "ERROR: uncaught raise: TimeoutError: flow deadline exceeded"},
        {"flow F { debug=false } agent A { timeout=0.1 main { return (\"a\" * 40 + \"!\").test(\"(a|aa)+$\") } } "
         "main { try { A(1) } catch e { return e } }",
         "TimeoutError: agent A deadline exceeded"},
        {"flow F { debug=false } main { parallel { a = (\"ab\" * 500).find_all(\"(a)(b)\").length() "
         "b = \"aXb\".replace(\"X\", \"$`$'\") c = (\"x,\" * 100).split(\",\").length() } return [a, b, c] }",
         "[500, \"aabb\", 100]"},
    });
}

// Settings are checked before they are needed: agent A's bad timeout is reported although main
// never calls A. The checks differ by setting, since a delay given as text is tolerated but a
// negative one is refused. import_me guards against reading a name that begins with a keyword as
// that keyword.
TEST(Declarations, FlowsAndImports) {
    expect_cases({
        {"flow Research { input = \"lirn\" debug = false } main { return Research.input }", "lirn"},
        {"flow Research { input = \"lirn\" debug = false } flow Validation { input = \"fallback\" } "
         "main { return Research.input + \":\" + Validation.input }",
         "lirn:fallback"},
        {"flow F { timeout = \"bad\" } main { return 1 }", "ERROR: flow: timeout must be a number"},
        {"flow F { debug = false } agent A { timeout = \"bad\" } main { return 1 }",
         "ERROR: agent A: timeout must be a number"},
        {"flow F { delay = -0.01 } main { return 1 }", "ERROR: flow: delay must be finite and non-negative"},
        {"flow F { delay = \"bad\" debug = false } main { return 1 }", "1"},
        {"flow F { debug = false } main { return flow.version }", "1.0"},
        {"main { raise \"top-level failure\" }", "ERROR: uncaught raise: top-level failure"},
        {"func fail() { raise \"function failure\" } main { fail() }", "ERROR: uncaught raise: function failure"},
        {"main { try { raise \"handled\" } catch err { return err } }", "handled"},
        {"flow F { debug = false } main { import_me = 1 }", "1"},
        {"flow F { debug = false } embedding E { dim = \"abc\" } main { return 1 }",
         "ERROR: embedding E: dim must be an integer, got \"abc\""},
        {"flow F { debug = false } embedding E { dim = 99999999999 } main { return 1 }",
         "ERROR: embedding E: dim must be an integer, got \"99999999999\""},
        {"flow F { debug = false } embedding E { dim = 384 } main { return 1 }", "1"},
    });
}

// Each file of `chain` imports the next; the last binds `deepest`.
std::string write_import_chain(const std::filesystem::path& dir, int files) {
    std::filesystem::create_directories(dir);
    // With files = 2, f0 imports f1 and f1 defines deepest returning 1, so the result is the index
    // of the last file, files - 1. Each stream closes at the end of its iteration, so the files
    // are complete before a script reads them.
    for (int i = 0; i < files; ++i) {
        std::ofstream file(dir / ("f" + std::to_string(i) + ".lirn"));
        // The import uses a bare file name, so it has to resolve against the importing file's
        // directory and not the working directory of the test.
        if (i + 1 < files) file << "import \"f" << i + 1 << ".lirn\"\n";
        else file << "func deepest() { return " << i << " }\n";
    }
    // The helper only returns the script; the caller runs it while the directory still exists.
    return "flow F { debug = false } import \"" + (dir / "f0.lirn").string() + "\" main { return deepest() }";
}

TEST(Declarations, ImportDepthIsBounded) {
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("lirn-imports-" + std::to_string(::getpid()));
    // Exactly at the limit: files f0 to f63 make 64 levels, and deepest returns 63.
    EXPECT_EQ(result_text(write_import_chain(dir / "ok", 64)), "63");
    // f64 is the 65th file and the first one past the limit, so the error must name it although
    // the chain goes on to f199.
    EXPECT_EQ(result_text(write_import_chain(dir / "deep", 200)),
              "ERROR: import: " + (dir / "deep" / "f64.lirn").string() + " is nested more than 64 imports deep");
    std::filesystem::remove_all(dir);
}

TEST(Declarations, ImportedSyntaxErrorsNameTheFileAndLine) {
    const auto dir = std::filesystem::temp_directory_path() / ("lirn-bad-imports-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // expected is a std::string because it includes the temporary path, known only at run time.
    struct BadImport {
        const char* file;
        const char* text;
        std::string expected;
    };
    // The stray $ stands on the second line, hence ":2". The parse row ends at the colon after the
    // file name, leaving the line number and message unchecked.
    const std::vector<BadImport> cases = {
        {"lex.lirn", "func f() {\n  return $\n}\n", "lex error in " + (dir / "lex.lirn").string() + ":2: unexpected char '$'"},
        {"parse.lirn", "func f() {\n  return 1\n\nfunc g() { }\n",
         "parse error in " + (dir / "parse.lirn").string() + ":"},
    };
    for (const BadImport& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the import reads it.
        std::ofstream(dir / c.file) << c.text;
        const std::string result =
            result_text("flow F { debug = false } import \"" + (dir / c.file).string() + "\" main { return 1 }");
        // rfind with position 0 can only match at the start, so this tests for a prefix and
        // accepts any text after it.
        EXPECT_EQ(result.rfind("ERROR: import: " + c.expected, 0), 0u) << result;
    }
    std::filesystem::remove_all(dir);
}

// Without a main block the graph drives the run: A receives the flow's input, each agent's result
// becomes the next one's __input__, and the result on reaching done is the script's result. A flow
// with neither main nor graph gives null.
TEST(Declarations, AgentGraphRun) {
    expect_cases({
        {"flow F { input = \"start\" debug = false } agent A { main { return __input__ + \"-A\" } } "
         "agent B { main { return __input__ + \"-B\" } } agent C { main { return __input__ + \"-C\" } } "
         "graph { A -> B [on_success] B -> C [on_success] C -> done }",
         "start-A-B-C"},
        {"flow F { input = \"flow_data\" debug = false } agent A { main { return flow.input } } "
         "graph { A -> done [on_success] }",
         "flow_data"},
        {"flow F { debug = false }", "null"},
    });
}

// The flow deadline cannot be caught and larger inner timeouts do not extend it: the try around
// A(1) never gets to return 42. Agent and task deadlines can be caught, and the script continues,
// as the later call to A->Fast shows. A timeout of 0 sets no limit; it does not expire at once.
TEST(Deadlines, FlowBudgets) {
    // Waiting must be interruptible as well, since sleep(10) and delay=10 far exceed budgets of
    // 0.02. f(60) would need about 2 to the power of 60 calls, so only a check made on calls can
    // end it.
    expect_cases({
        {"flow F { timeout=0.02 debug=false } main { while true {} }", "ERROR: uncaught raise: TimeoutError: flow deadline exceeded"},
        // Calls poll the deadline as loops do: recursion without a loop stops too.
        {"func f(n) { if n == 0 { return 0 } return f(n - 1) + f(n - 1) } flow F { timeout=0.02 debug=false } "
         "main { return f(60) }",
         "ERROR: uncaught raise: TimeoutError: flow deadline exceeded"},
        {"flow F { timeout=0.02 debug=false } main { sleep(10) }", "ERROR: uncaught raise: TimeoutError: flow deadline exceeded"},
        {"flow F { timeout=0.02 delay=10 debug=false } main { return 42 }",
         "ERROR: uncaught raise: TimeoutError: flow deadline exceeded"},
        {"flow F { timeout=0.02 debug=false } agent A { timeout=100 task T { timeout=100 delay=10 } } "
         "main { try { A(1) } catch err { return 42 } }",
         "ERROR: uncaught raise: TimeoutError: flow deadline exceeded"},
        {"flow F { timeout=0 debug=false } agent A { timeout=0 task T { timeout=0 } } main { return A(42) }", "42"},
        {"flow F { debug=false } agent Slow { timeout=0.02 delay=10 task T {} } main { Slow(42) }",
         "ERROR: uncaught raise: TimeoutError: agent Slow deadline exceeded"},
        {"flow F { debug=false } agent A { task Slow { timeout=0.02 delay=10 } task Fast {} } "
         "main { try { A->Slow(1) } catch err { r = err } return r + \"|\" + A->Fast(42) }",
         "TimeoutError: task A.Slow deadline exceeded|42"},
    });
}

}  // namespace


namespace {

// Function values are dicts, so a script can write one with the same keys; calling it must give
// null and must not use the made-up __node__ number. Genuine functions have to outlive the place
// that created them: keep returns 1 inside the f-string, so s is "1", and kept(4) adds 8, giving
// "18".
TEST(Functions, ForgedFunctionValuesAreNotCalled) {
    expect_cases({
        {"main { f = {\"__func__\": \"func\", \"__node__\": 12345, \"__is_arrow__\": false, \"__closure_id__\": 1} "
         "return f(1) }",
         "null"},
        {"main { f = {\"__func__\": \"func\"} return f() }", "null"},
        {"func keep(f) { kept = f return 1 } main { s = f\"{keep((x) => x * 2)}\" return s + kept(4) }", "18"},
        {"func make() { return (y) => y * 3 } main { parallel { a = make() } return a(2) }", "6"},
    });
}

}  // namespace

namespace {

// Here the subject is long while the pattern is short: the group in "(a|b)*" repeats 20000 times,
// and the match must still cover the whole text.
TEST(Evaluator, LongTextsReachTheRegexEngine) {
    expect_cases({
        {"main { s = \"x\" * 30000 return s.test(\"^.*$\") }", "true"},
        {"main { s = \"a\" * 20000 return s.match(\"(a|b)*\").length() }", "20000"},
    });
}

// Each script asks for unbounded depth, size or input, and must end in an ordinary result. Agent
// calls count towards the recursion limit just as function calls do, and the oversized list index
// and string repetition are refused with a raise.
TEST(Evaluator, HostileScriptsGetErrorsNotCrashes) {
    // In the f(100000) row the limit is hit far down; the call that catches the error returns e,
    // its caller stores that in x and returns its own n, and so on up to 100000. Recovery must
    // therefore work with the stack almost used up.
    expect_cases({
        {"func f(n) { return f(n + 1) } main { return f(0) }",
         "ERROR: uncaught raise: RecursionError: maximum recursion depth exceeded"},
        {"flow F { debug = false } agent A { main { return A(1) } } main { return A(1) }",
         "ERROR: uncaught raise: RecursionError: maximum recursion depth exceeded"},
        {"func g(x) { return x } func f(n) { if n > 0 { try { for i in [1] { match i { 1 -> { x = g(g(g(f(n - 1)))) } } } "
         "} catch e { return e } } return n } main { return f(100000) }",
         "100000"},
        {"flow F { debug = false } func f(n) { parallel { x = f(n + 1) } return x } main { return f(0) }",
         "ERROR: uncaught raise: ParallelError: parallel blocks nested more than 8 deep (parallel branch at line 1)"},
        {"main { l = [] l[200000000] = 1 return l }",
         "ERROR: uncaught raise: IndexError: list index 200000000 cannot be assigned"},
        {"main { return (\"x\" * 300000000).length() }", "ERROR: uncaught raise: MemoryError: string repetition too large"},
        {"flow F { debug = false } main { return file->read(\"/dev/zero\") }", "null"},
    });
}

}  // namespace
