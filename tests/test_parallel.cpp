// Parallel blocks: snapshot isolation, publication in source order, closures
// carried out of branches, failures and deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "runner/fixture_providers.h"
#include "support/run_script.h"

using lirn::testing::result_text;
using lirn::testing::run_script;

namespace {

const std::string kFlow = "flow F { debug=false } ";

TEST(Parallel, IsolationAndPublication) {
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        {"main { parallel { a=1 b=a+1 } }", "ERROR: undefined variable 'a'"},
        {"func increment() { counter=counter+1 return counter } main { counter=0 parallel { a=increment() "
         "b=increment() } return a+b+counter }",
         "2"},
        {"func change(n) { values[0]=n return n } main { values=[0] parallel { a=change(10) b=change(20) } "
         "return values[0]+a+b }",
         "30"},
        {"func make(x) { return (y)=>x*y } main { parallel { a=make(2) b=make(3) } return a(4)+b(4) }", "20"},
        {"func expose() { f() return f } main { counter=0 f=func() { counter=counter+1 return counter } "
         "parallel { a=expose() b=expose() } return a()+b()+f() }",
         "5"},
        // A closure made before the block runs on each branch's snapshot of its scope, and one
        // published from a branch keeps that branch's snapshot.
        {"func set_get(v) { n=v return get() } main { n=1 get=()=>n parallel { a=set_get(5) b=get() } "
         "return a+\"|\"+b+\"|\"+get() }",
         "5|1|1"},
        {"func bump() { n=n+10 return get } main { n=1 get=()=>n parallel { h=bump() } n=100 "
         "return h()+\"|\"+get()+\"|\"+(h.__closure_id__==get.__closure_id__) }",
         "11|100|false"},
        // A function a parallel pipeline passes on runs on each branch's copy of its scope.
        {"func counter() { n=0 func bump() { n=n+1 return n } return bump } func twice(f) { f() return f() } "
         "main { c=counter() r=c >> [twice(__input__), twice(__input__)] return r+\"|\"+c() }",
         "2|1"},
        {"func work(n) { parallel { x=n+1 y=n+2 } return x+y } main { parallel { a=work(2) b=work(5) } return a+b }",
         "20"},
        // A branch copies a binding in when it first uses it: an update in place stays its own, a
        // function published from it keeps the values it saw even when the parent changes them
        // later (also a sibling's publication), and a nested block sees its branch's changes
        // through functions that branch never touched.
        {"main { xs=[1] parallel { a=xs.append(2) b=xs.len() } return xs.len()+\"|\"+b }", "1|1"},
        {"func make(k) { return (y)=>k*y+base } main { base=1 parallel { f=make(3) } base=100 return f(2) }", "7"},
        {"main { x=1 parallel { x=2 g=()=>x } return g()+\"|\"+x }", "1|2"},
        {"func work(n) { parallel { g=()=>n+base } return g } main { base=1 parallel { h=work(2) } base=50 "
         "return h() }",
         "3"},
        {"func counter() { n=0 func bump() { n=n+1 return n } func peek() { return n } return [bump, peek] } "
         "func twice_then_peek() { bump() bump() parallel { x=peek() } return x } "
         "main { fs=counter() bump=fs[0] peek=fs[1] parallel { r=twice_then_peek() } return r+\"|\"+peek() }",
         "2|0"},
        {"func work(k) { parallel { x=get()+k y=get()+k } return x+y } main { n=1 get=()=>n "
         "parallel { a=work(1) b=work(2) c=work(3) d=work(4) } return a+b+c+d+get() }",
         "29"},
        {"main { parallel { x=1 x=2 } return x }", "2"},
        {"func f() { parallel {} } main { return typeof(f()) }", "null"},
        {"main { parallel { x=42 } return x }", "42"},
        {"main { x=0 try { parallel { x=1 return 9 } } catch err { return err + \"|\" + x } }",
         "ParallelError: each branch must be an assignment or expression|0"},
        {"main { x=0 try { parallel { x=1 d[\"k\"]=2 } } catch err { return x } }", "0"},
        {"main { a=10 b=20 try { parallel { a=sleep(10) b=raise_it() } } catch err { return err + \"|\" + (a+b) } } "
         "func raise_it() { raise \"parallel failure\" }",
         "parallel failure|30"},
    };
    for (const Case& c : cases) EXPECT_EQ(result_text(kFlow + c.script), c.expected) << c.script;
}

TEST(Parallel, PrintsInSourceOrder) {
    auto run = run_script(kFlow + "main { parallel { a=first() b=print(\"LAST\") } } "
                                  "func first() { sleep(0.02) print(\"FIRST\") }");
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.output, "FIRST\nLAST\n");
}

TEST(Parallel, DeadlinesAndCancellationEndEveryBranch) {
    auto start = std::chrono::steady_clock::now();
    auto run = run_script("flow F { timeout=0.03 debug=false } main { parallel { a=sleep(10) b=sleep(10) } }");
    EXPECT_NE(run.error.find("TimeoutError: flow"), std::string::npos) << run.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    run = run_script(kFlow + "func inner() { parallel { x=sleep(10) y=boom() } } func boom() { raise \"nested failure\" } "
                             "main { parallel { a=inner() b=sleep(10) } }");
    EXPECT_EQ(run.error, "uncaught raise: nested failure (parallel branch at line 1)");
}

// A parallel block of `count` branches with a 1 MiB string in scope, which each fork copies.
// `count` branches forked with a 1 MiB string in scope; each branch's value is `value` (its
// index when empty), computed with the function `spin` at hand.
std::string wide_block(int count, const std::string& flow, const std::string& value = "") {
    std::string branches;
    for (int i = 0; i < count; ++i) branches += " a" + std::to_string(i) + "=" + (value.empty() ? std::to_string(i) : value);
    return "func spin(n) { j=0 while j < n { j=j+1 } return j } " + flow +
           " main { s=\"x\" i=0 while i < 20 { s=s+s i=i+1 } parallel {" + branches + " } return a" +
           std::to_string(count - 1) + " }";
}

// Peak and current resident sizes of this process, in KiB. Unread under AddressSanitizer,
// whose shadow memory swamps them.
[[maybe_unused]] long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

TEST(Parallel, ForkingKeepsMemoryBoundedAndHonoursTheDeadline) {
#if !defined(__SANITIZE_ADDRESS__)
    // 600 snapshots of 1 MiB held at once would be 600 MiB; finished branches release theirs.
    long before = status_kib("VmRSS");
    EXPECT_EQ(result_text(wide_block(600, kFlow)), "599");
    EXPECT_LT(status_kib("VmHWM") - before, 200 * 1024);
#endif
    auto start = std::chrono::steady_clock::now();
    // Forking is cheap, so the branches carry work: together far more than the budget.
    auto run = run_script(wide_block(5000, "flow F { timeout=0.3 debug=false }", "spin(1000000)"));
    EXPECT_NE(run.error.find("TimeoutError: flow deadline exceeded"), std::string::npos) << run.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Parallel, TaskOutputsArePublishedInSourceOrder) {
    auto provider = std::make_shared<lirn::ParallelProvider>();
    auto run = run_script(
        "flow F { debug=false } agent Processor { task T { input=__input__ prompt=[\"p\"] } } "
        "main { parallel { a=Processor(\"LEFT\") b=Processor(\"RIGHT\") } return a + b + Processor.T }",
        {provider});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(lirn::to_string(run.value), "LEFTRIGHTRIGHT");
    EXPECT_LE(provider->peak.load(), 1);  // an adapter without concurrent support is entered one at a time
}

TEST(Parallel, PipelineFanOut) {
    auto provider = std::make_shared<lirn::ParallelProvider>();
    provider->concurrent = true;
    provider->require_overlap = true;
    auto run = run_script(
        "flow F { debug=false } agent A { task T { input=\"FIRST\" prompt=[\"p\"] } } "
        "agent B { task T { input=\"LAST\" prompt=[\"p\"] } } agent C { main { return __input__ } } "
        "main { return \"INPUT\" >> [A, B] >> C }",
        {provider});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(lirn::to_string(run.value), "LAST");
    EXPECT_EQ(provider->peak.load(), 2);
}

}  // namespace
