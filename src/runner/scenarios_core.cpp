// Core language scenarios: arithmetic, variables, control flow, data types, methods, graphs.
#include "runner/scenarios.h"
#include "runner/script_runner.h"

namespace lirn::scenarios {

namespace {

// One agent whose main holds `body`, run as the entry of a one-edge graph.
std::string graph_program(const std::string& body, const std::string& input = "x") {
    // Both strings are pasted in without escaping. A double quote in input would end the script's
    // string early, and braces in body must balance because it sits inside main's own pair.
    // Statements need only blanks between them, so a body can be a single line.
    return "flow F { input = \"" + input + "\" } agent A { provider ollama model llama3 main { " + body +
           " } } graph { A -> done [on_success] }";
}

// A is the only agent in the graph, so the value its main returns is the result of the run, and
// that is what the checks compare.
LirnValue run_body(const std::string& body, const std::string& input = "x") { return run(graph_program(body, input)); }

}  // namespace

void arithmetic_add() { check_number(run_body("return 10 + 5"), 15); }
void arithmetic_subtract() { check_number(run_body("return 20 - 7"), 13); }
void arithmetic_multiply() { check_number(run_body("return 6 * 7"), 42); }
// The operands are whole numbers that do not divide evenly: truncating division would give 2 and
// fail.
void arithmetic_divide() { check_number(run_body("return 10 / 4"), 2.5); }
void string_concat() { check_text(run_body(R"(return "hello" + " " + "world")"), "hello world"); }

void variable_assignment() { check_text(run_body(R"(x = "lirn" y = " rocks" return x + y)"), "lirn rocks"); }
void variable_reassign() { check_number(run_body("n = 1 n = n + 1 n = n + 1 return n"), 3); }

void if_true() { check_text(run_body(R"(if 10 > 5 { return "yes" } else { return "no" })"), "yes"); }
void if_false() { check_text(run_body(R"(if 3 > 9 { return "yes" } else { return "no" })"), "no"); }
void nested_if() {
    // With x = 15 the outer test holds and the inner one does not, giving 2. A result of 3 points
    // to the inner test, 1 to the outer one.
    check_number(run_body("x = 15 if x > 10 { if x > 20 { return 3 } else { return 2 } } else { return 1 }"), 2);
}

void for_loop_count() {
    check_number(run_body("sum = 0 for n in [1, 2, 3, 4, 5] { sum = sum + n } return sum"), 15);
}
void for_loop_string() {
    check_text(run_body(R"(out = "" for w in ["hello", " ", "world"] { out = out + w } return out)"), "hello world");
}

// Adds 0 + 1 + 2 + 3 + 4 = 10. One pass too many would give 15, one too few 6.
void while_loop() { check_number(run_body("i = 0 sum = 0 while i < 5 { sum = sum + i i = i + 1 } return sum"), 10); }

void match_string() {
    check_text(run_body(R"(status = "approved"
        match status { "approved" -> return "ok" "rejected" -> return "no" _ -> return "unknown" })",
                        "approved"),
               "ok");
}
void match_wildcard() {
    check_text(run_body(R"(status = "pending"
        match status { "approved" -> return "ok" "rejected" -> return "no" _ -> return "wildcard" })"),
               "wildcard");
}

void try_catch_raise() {
    // The prefix proves that the catch branch ran, and the rest that err holds the raised text
    // unchanged.
    check_text(run_body(R"(try { raise "TestError: boom" } catch err { return "caught: " + err })"),
               "caught: TestError: boom");
}
void try_no_raise() {
    // The three values tell outcomes apart: 42 means the assignment in try survives the block, 0
    // that it was lost, -1 that catch ran without a raise.
    check_number(run_body("result = 0 try { result = 42 } catch err { result = -1 } return result"), 42);
}

void agent_chain_input() {
    // Each agent appends to what the one before returned: "start", "start-A", "start-A-B",
    // "start-A-B-C". A skipped or misplaced agent changes the text.
    check_text(run(R"(flow F { input = "start" }
        agent A { provider ollama model llama3 main { return __input__ + "-A" } }
        agent B { provider ollama model llama3 main { return __input__ + "-B" } }
        agent C { provider ollama model llama3 main { return __input__ + "-C" } }
        graph { A -> B [on_success] B -> C [on_success] C -> done })"),
               "start-A-B-C");
}
// Passes its own input instead of the default "x", which shows that the text comes from this flow.
void flow_input() { check_text(run_body("return flow.input", "flow_data"), "flow_data"); }

void bool_true() { check_bool(run_body("return true"), true); }
void bool_false() { check_bool(run_body("return false"), false); }
void null_value() { check_null(run_body("return null")); }
void list_literal() {
    LirnValue list = run_body("return [10, 20, 30]");
    // The kind is checked before the items are read, and the size before front and back, which
    // need a list that is not empty.
    check_kind(list, LirnValue::Kind::List);
    check_eq<size_t>(3, list.items().size());
    check_number(list.items().front(), 10);
    check_number(list.items().back(), 30);
}
// Indexes start at zero, so 1 selects the second item; counting from one would give 11.
void list_index() { check_number(run_body("items = [11, 22, 33] return items[1]"), 22); }

void isempty_true() { check_bool(run_body(R"(s = "" return s.isempty())"), true); }
void isempty_false() { check_bool(run_body(R"(s = "hello" return s.isempty())"), false); }
void string_length() { check_number(run_body(R"(return "hello".length())"), 5); }

void logic_and() { check_bool(run_body("return true and false"), false); }
void logic_or() { check_bool(run_body("return false or true"), true); }
void logic_not() { check_bool(run_body("return not true"), false); }

void run_task_graph() {
    // The agent returns a literal after the task graph, so the check shows that the graph finished
    // and control came back to main, not what the tasks produced.
    check_text(run(R"(flow F { input = "x" }
        agent Pipeline { provider ollama model llama3
            task Step1 { input = flow.input output = json }
            task Step2 { input = Step1.output output = json }
            task_graph { Step1 -> Step2 [on_success] Step2 -> done }
            main { run task_graph return "done" } }
        graph { Pipeline -> done [on_success] })"),
               "done");
}

void graph_execution_order() {
    // First ignores its input and the others append a digit, so the text records the order:
    // running Third before Second would give "132".
    check_text(run(R"(flow F { input = "x" }
        agent First { provider ollama model llama3 main { return "1" } }
        agent Second { provider ollama model llama3 main { return __input__ + "2" } }
        agent Third { provider ollama model llama3 main { return __input__ + "3" } }
        graph { First -> Second [on_success] Second -> Third [on_success] Third -> done })"),
               "123");
}

}  // namespace lirn::scenarios
