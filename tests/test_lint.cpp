// The linter and `lirn check`: each mistake and its exact diagnostic, clean scripts
// without any, and the module catalogue against the runtime's own dispatch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/linter.h"
#include "frontend/module_catalog.h"
#include "runtime/methods.h"
#include "runtime/module_registry.h"
#include "support/run_script.h"

namespace lirn {
namespace {

namespace fs = std::filesystem;

// Renders each diagnostic as "line:col: severity: message" so that a test can compare whole lists
// as text. The file name goes to the linter but is left out of the result.
std::vector<std::string> lint(const std::string& source, const std::string& file = "t.lirn") {
    std::vector<std::string> lines;
    for (const LintDiagnostic& d : lint_source(source, file)) {
        lines.push_back(std::to_string(d.line) + ":" + std::to_string(d.col) + ": " + severity_name(d.severity) +
                        ": " + d.message);
    }
    return lines;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs a shell command; its exit status, and its standard output and error together.
int shell(const std::string& command, std::string& output) {
    // Callers reuse one string for many commands, so the text of the previous run must go first,
    // even if popen then fails.
    output.clear();
    // The redirection is appended at the end, so in a pipeline it applies to the last command, the
    // one whose output the tests compare.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // The output is read to its end before pclose waits for the command. Closing earlier could
    // break the pipe while the command is still writing.
    int status = pclose(pipe);
    // The wait status is not the exit code itself and has to be unpacked. A command ended by a
    // signal gives -1, which no real exit code (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kLirn = std::string(LIRN_BINARY_DIR) + "/lirn";

// A one-agent program around `body`, so each case shows only its own mistake.
std::string in_main(const std::string& body) {
    return "agent A {\n  main {\n" + body + "\n  }\n}\n";
}

// One program and the full list of diagnostics it must give, in order. An empty list means that
// not even a warning is allowed.
struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> expected;
};

// Lists are compared whole, so a case also fails on an extra diagnostic, a changed order or a
// different suggestion. Suggestions are part of the text: 'lokup' gets "did you mean 'lookup'?",
// while 'nope' gets none.
TEST(Lint, EachMistakeHasItsDiagnostic) {
    const Case cases[] = {
        {"unknown module function", in_main("    rows = csv->parze(\"a,b\")"),
         {"3:12: error: unknown function 'csv->parze'; did you mean 'csv->parse'?"}},
        {"unknown module", in_main("    rows = csvv->parse(\"a,b\")"),
         {"3:12: error: unknown module or agent 'csvv'; did you mean 'csv'?"}},
        {"unknown method", in_main("    up = \"abc\".uper()"),
         {"3:16: error: unknown method 'uper'; did you mean 'upper'?"}},
        {"slash comment", in_main("    x = 1 // half of it"),
         {"3:11: error: '//' is not a comment; comments start with '#'"}},
        {"slash comment at top level", "// a comment\nmain { return 1 }\n",
         {"1:1: error: '//' is not a comment; comments start with '#'"}},
        {"undefined function", "func helper(x) { return x }\nmain { return helpr(1) }\n",
         {"2:15: error: call of undefined function 'helpr'; did you mean 'helper'?"}},
        {"undefined variable", in_main("    count = 1\n    return cuont + 1"),
         {"4:12: error: undefined variable 'cuont'; did you mean 'count'?"}},
        {"unbound f-string hole", in_main("    items = 2\n    print(f\"{itms} items\")"),
         {"4:26: error: in f-string: undefined variable 'itms'; did you mean 'items'?"}},
        {"unknown task of an agent", "agent A { task Rate { prompt = \"x\" } }\nmain { A->Rat() }\n",
         {"2:8: error: agent 'A' has no task 'Rat'; did you mean 'Rate'?"}},
        {"spawn of an undefined agent", "agent Worker { main { return 1 } }\nmain { spawn Workr(1) }\n",
         {"2:8: error: spawn of undefined agent 'Workr'; did you mean 'Worker'?"}},
        {"graph edge to an undefined agent and condition typo",
         "agent A { task T { prompt = \"Answer {\\\"score\\\": 0.5}\" } }\n"
         "agent B { main { return 1 } }\n"
         "graph {\n  A -> C [on_success]\n  A -> B [condition = \"scor > 0.5\"]\n}\n",
         {"4:3: error: graph edge names undefined agent 'C'; did you mean 'A'?",
          "5:3: warning: graph condition names 'scor', which nothing binds; did you mean 'score'?"}},
        {"task graph edge to an undefined task",
         "agent A {\n  task One { prompt = \"x\" }\n  task_graph { One -> Two }\n}\n",
         {"3:16: error: graph edge names undefined task 'Two'"}},
        {"unknown agent settings",
         "agent A {\n  provider ollama\n  model llama3\n  temprature = 0.2\n  top_k = 40\n}\n",
         {"4:3: warning: unknown agent setting 'temprature'; did you mean 'temperature'?",
          "5:3: warning: unknown agent setting 'top_k'; did you mean 'top_p'?"}},
        {"unknown task setting", "agent A {\n  task T { promt = \"x\" }\n}\n",
         {"2:12: warning: unknown task setting 'promt'; did you mean 'prompt'?"}},
        {"misspelt flow setting", "flow F { input = \"x\" timout = 3 }\n",
         {"1:22: warning: unknown flow setting 'timout'; did you mean 'timeout'?"}},
        {"declarations without effect",
         "role Reviewer { goal = \"x\" }\nagent A {\n  role Reviewer\n  memory { session = enabled }\n"
         "  validation { confidence >= 0.8 }\n  learning { rate = 1 }\n}\n",
         {"1:1: warning: 'role' has no effect: roles are not applied to agents",
          "3:3: warning: 'role' has no effect: roles are not applied to agents",
          "4:12: warning: 'memory { session }' has no effect: use memory->store(key, value, \"session\")",
          "5:16: warning: validation 'confidence' has no effect: answers are not scored",
          "6:3: warning: 'learning' has no effect: agents do not learn at run time"}},
        {"import that names no file", "import tools.text\nmain { return 1 }\n",
         {"1:7: warning: import 'tools.text' has no effect: imports take the path of a .lirn file"}},
        {"import of a missing file", "import \"nowhere/lib.lirn\"\n",
         {"1:7: error: import: file not found: nowhere/lib.lirn"}},
        {"unknown tools",
         "func lookup(city) { return city }\nagent A {\n  tools = [lokup, mcp.fs, 1]\n  task T { tools = [lookup, nope] }\n}\n",
         {"3:3: error: tools lists function names, mcp.SERVER and mcp.SERVER.TOOL",
          "3:12: error: unknown tool 'lokup'; did you mean 'lookup'?",
          "4:29: error: unknown tool 'nope'"}},
        // Cut short, as the evaluator reads them: it would not evaluate them either.
        {"f-string hole cut short", in_main("    n = 1\n    print(f\"{n +} items\")"),
         {"4:25: error: f-string hole '{n +}' is not an expression"}},
        {"graph condition cut short",
         "agent A { main { return 1 } }\nagent B { main { return 1 } }\ngraph {\n  A -> B [condition = \"score >\"]\n}\n",
         {"4:3: error: graph condition \"score >\" is not an expression"}},
        {"missing brace", "main {\n  x = 1\n", {"1:6: error: expected } in main body close, got '' (EOF) at line 3; this '{' is never closed"}},
    };
    // EXPECT lets the remaining cases run after a failure, and the name and source in the message
    // tell which one failed.
    for (const Case& c : cases) EXPECT_EQ(lint(c.source), c.expected) << c.name << "\n" << c.source;
}

// The counterpart of the test above, guarding against false alarms. Several cases are near misses
// of its mistakes: the condition on urgency passes because a prompt mentions that key, while
// 'scor' is reported there, and the setting tag passes because the script reads it back.
TEST(Lint, CorrectFormsHaveNoDiagnostic) {
    const Case cases[] = {
        {"module functions and methods",
         "main {\n  rows = csv->parse(\"a\\n1\")\n  print(\"x\".upper(), [1].length(), sleep->seconds(0))\n}\n",
         {}},
        {"names bound later or elsewhere", "func f() { return g() }\nfunc g() { return total }\nmain { total = 1 f() }\n",
         {}},
        {"optional swallows unbound names", "main { return missing? }\n", {}},
        {"agent as a value and a variable holding one",
         "agent A { main { return 1 } }\nmain { who = \"A\" who->run() A.run() return A }\n", {}},
        {"condition on a result key seen in a prompt and on output",
         "agent A { task T { prompt = \"Answer {\\\"urgency\\\": 1}\" } }\nagent B { main { return 1 } }\n"
         "graph { A -> B [condition = \"urgency > 0.5 and output != null\"] B -> done }\n",
         {}},
        {"flow keys the script reads itself", "flow F { tag = \"x\" }\nmain { return flow.tag + F.tag }\n", {}},
        {"comment and division", "# a comment\nmain { return 4 / 2 }\n", {}},
        {"tools and their settings",
         "func lookup(city) { \"Looks up a city\" return city }\nagent A {\n  tools = [lookup, mcp.fs, mcp.fs.read, \"mcp.fs.read-file\"]\n"
         "  max_tool_rounds = 3\n  task T { tools = [lookup] max_tool_rounds = 1 prompt = \"x\" }\n}\n",
         {}},
        {"keywords used as names", "main { confidence = 0.9 session = 1 return confidence + session }\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(lint(c.source), c.expected) << c.name << "\n" << c.source;
}

// Scripts that are wrong on purpose, with the reason they are.
const std::set<std::string> kDeliberatelyWrongScripts = {
    "lex_error.lirn",           // a bad character
    "parse_error.lirn",         // a statement at top level
    "undefined_variable.lirn",  // the run-time error for an unbound name
    "logging_minimal.lirn",     // the run-time warning of an unknown module function
    "strict_mistakes.lirn",     // the same mistake made an error by --strict
};

TEST(Lint, ExamplesAndTestScriptsAreClean) {
    const fs::path root = LIRN_SOURCE_DIR;
    size_t checked = 0;
    // Directory iteration is not recursive, so the lib folder inside tests/scripts has to be
    // listed by itself.
    for (const fs::path& dir : {root / "examples", root / "tests/scripts", root / "tests/scripts/lib"}) {
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            const fs::path& path = entry.path();
            // Exclusion goes by file name alone, so a script with a listed name is skipped in
            // whichever of the three folders it lies.
            if (path.extension() != ".lirn" || kDeliberatelyWrongScripts.count(path.filename().string())) continue;
            // Comparing with an empty vector, rather than asking whether the list is empty, makes
            // a failure print the unexpected diagnostics.
            EXPECT_EQ(lint(read_text(path), path.string()), std::vector<std::string>{}) << path;
            ++checked;
        }
    }
    // The floor catches a wrong folder or extension, with which the loop would check nothing and
    // still pass.
    EXPECT_GE(checked, 8u);
}

// Keeps the exclusion list honest: a script that no longer gives a diagnostic has to leave the
// list, and is then held to the clean standard above. Only the presence of a diagnostic is
// checked, not its text.
TEST(Lint, DeliberatelyWrongScriptsAreCaught) {
    const fs::path dir = fs::path(LIRN_SOURCE_DIR) / "tests/scripts";
    for (const std::string& name : kDeliberatelyWrongScripts) {
        EXPECT_FALSE(lint(read_text(dir / name), (dir / name).string()).empty()) << name;
    }
}

// Self-check scenarios that test an error on purpose.
const std::set<std::string> kDeliberatelyWrongScenarios = {
    "hash_unsupported_rejected",  // hash->sha1 and hash->sha512 must fail
};

TEST(Lint, SelfCheckScriptsAreClean) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("lirn-lint-scripts-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string output;
    // The variable before the command is set for that command alone and names the folder whose
    // files are linted below. The exit status is not examined here; too few files show up in the
    // count at the end.
    shell("LIRN_SELFCHECK_SCRIPTS=" + dir.string() + " " + LIRN_BINARY_DIR + "/lirn-selfcheck", output);
    size_t checked = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        std::string stem = entry.path().stem().string();
        // The last hyphen and what follows it are cut off, so "some_scenario-2" becomes
        // "some_scenario". A stem without a hyphen stays whole, because rfind then gives npos and
        // substr takes everything.
        std::string scenario = stem.substr(0, stem.rfind('-'));
        if (kDeliberatelyWrongScenarios.count(scenario)) continue;
        EXPECT_EQ(lint(read_text(entry.path()), "<test>"), std::vector<std::string>{}) << scenario << ":\n"
                                                                                         << read_text(entry.path());
        ++checked;
    }
    // Expectations do not stop the test when they fail, so the folder is removed even when scripts
    // had diagnostics.
    fs::remove_all(dir);
    // Counts scripts, not scenarios, and leaves out those of the deliberately wrong ones. Removing
    // scripts from the self-check may require lowering this number.
    EXPECT_GE(checked, 141u);
}

// The catalogue and the runtime's module table name the same modules: a module missing from
// the table would read as an agent name, one missing from the catalogue would go unlinted.
TEST(ModuleCatalog, NamesTheModulesOfTheRuntimeTable) {
    // Sets make the comparison independent of the order in the two tables, and a name present in
    // just one of them fails it.
    std::set<std::string> catalogued, dispatched;
    for (const ModuleInfo& m : modules()) catalogued.insert(m.name);
    for (const ModuleEntry& entry : module_handlers()) dispatched.insert(entry.name);
    EXPECT_EQ(catalogued, dispatched);
}

// Every catalogued function reaches a handler: none ends in the unknown-function path.
TEST(ModuleCatalog, EveryFunctionIsDispatched) {
    // Each function really runs, without arguments, so a new catalogue entry is executed by this
    // test. A complaint about missing arguments is fine: the catch prints it, and only the two
    // unknown-name wordings count as failure.
    for (const ModuleFunction& f : module_functions()) {
        std::string call = std::string(f.module) + "->" + f.name + "()";
        testing::ScriptRun run = testing::run_script("main { try { " + call + " } catch e { print(e) } }");
        // Both streams are searched, since the message may be printed by the catch or be reported
        // outside it.
        std::string seen = run.output + run.error;
        EXPECT_EQ(seen.find("unknown builtin"), std::string::npos) << call << ": " << seen;
        EXPECT_EQ(seen.find("unknown function"), std::string::npos) << call << ": " << seen;
    }
    // And a name the catalogue lacks does end there, in every module with functions.
    for (const ModuleInfo& m : modules()) {
        // Modules marked any_function are left out, so this loop expects nothing of how they treat
        // a name that is not in the catalogue.
        if (m.any_function) continue;
        std::string call = std::string(m.name) + "->no_such_function()";
        testing::ScriptRun run = testing::run_script("main { try { " + call + " } catch e { print(e) } }");
        std::string seen = run.output + run.error;
        // This also guards the loop above. If the runtime's wording changed, the searches there
        // would find nothing and pass for any function, but here the missing text makes the test
        // fail.
        bool unknown = seen.find("unknown builtin") != std::string::npos ||
                       seen.find("unknown function") != std::string::npos;
        // codec and image answer null to any name; the linter is their only guard.
        if (std::string(m.name) != "codec" && std::string(m.name) != "image") {
            EXPECT_TRUE(unknown) << call << ": " << seen;
        }
    }
}

// The reference page is written from the catalogue; a function or method added to one
// and not the other fails here.
TEST(ModuleCatalog, ReferencePageCoversTheCatalogue) {
    const std::string page = read_text(fs::path(LIRN_SOURCE_DIR) / "docs/modules.md");
    for (const ModuleFunction& f : module_functions()) {
        // The bar and backtick tie the match to the start of a table cell, so a mention in running
        // text does not count. The opening parenthesis ends the name, so a row for a longer name
        // starting with "parse" cannot stand in for csv->parse.
        std::string row = "| `" + std::string(f.module) + "->" + f.name + "(";
        EXPECT_NE(page.find(row), std::string::npos) << row;
    }
    for (const MethodInfo& m : methods()) {
        std::string row = "| `." + std::string(m.name) + "(";
        EXPECT_NE(page.find(row), std::string::npos) << row;
    }
}

TEST(ModuleCatalog, EveryMethodIsHandled) {
    const std::set<std::string> interpreter_methods = {"run", "new", "current"};
    for (const MethodInfo& m : methods()) {
        EXPECT_EQ(lirn::method_id(m.name), m.id) << m.name;
        const lirn::MethodKinds& kinds = lirn::method_kinds(m.id);
        bool on_list = kinds.list != nullptr;
        bool on_string = kinds.string != nullptr;
        bool on_number = kinds.number != nullptr;
        switch (m.receiver) {
            case Receiver::List: EXPECT_TRUE(on_list) << m.name; break;
            case Receiver::String: EXPECT_TRUE(on_string) << m.name; break;
            case Receiver::Number: EXPECT_TRUE(on_number) << m.name; break;
            case Receiver::Any:
                EXPECT_TRUE(on_list || on_string || on_number || interpreter_methods.count(m.name)) << m.name;
                break;
        }
    }
}

// Fixes the exit statuses that callers of the command can rely on: 0 for help and for warnings
// alone, 1 for an error or for a warning under --werror, and 2 for a wrong option.
TEST(CheckCommand, OptionsExitStatusesAndFormats) {
    const fs::path dir = fs::temp_directory_path() / ("lirn-check-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string warn = (dir / "warn.lirn").string();
    const std::string bad = (dir / "bad.lirn").string();
    // The stream is a temporary, destroyed at the end of the statement, so the file is written and
    // closed before any command reads it.
    std::ofstream(warn) << "import tools.text\nmain { return 1 }\n";
    std::ofstream(bad) << "main { x = csv->parze(\"a\") }\n";
    std::string out;

    EXPECT_EQ(shell(kLirn + " check --help", out), 0);
    EXPECT_NE(out.find("--werror"), std::string::npos);
    EXPECT_NE(out.find("--format json"), std::string::npos);

    EXPECT_EQ(shell(kLirn + " check --bogus " + warn, out), 2);
    EXPECT_NE(out.find("unknown option '--bogus'"), std::string::npos) << out;

    EXPECT_EQ(shell(kLirn + " check " + warn, out), 0) << "warnings alone pass";
    // The whole output is compared, so a summary line or a second diagnostic would fail here.
    // Unlike the strings from lint, each line starts with the path as given on the command line.
    EXPECT_EQ(out, warn + ":1:7: warning: import 'tools.text' has no effect: imports take the path of a .lirn file\n");
    EXPECT_EQ(shell(kLirn + " check --werror " + warn, out), 1);
    EXPECT_EQ(shell(kLirn + " check " + bad, out), 1);

    // The dash makes the command read the program from standard input, and the diagnostic then
    // names "<stdin>" as its file.
    EXPECT_EQ(shell(kLirn + " check --format json - < " + bad, out), 1);
    // The expected text fixes the JSON form: an array on a single line, the keys in alphabetical
    // order, and a newline at the end. Column 12 is where csv starts.
    EXPECT_EQ(out, "[{\"col\":12,\"file\":\"<stdin>\",\"line\":1,\"message\":\"unknown function 'csv->parze'; did "
                   "you mean 'csv->parse'?\",\"severity\":\"error\"}]\n");
    fs::remove_all(dir);
}

TEST(RunCommand, HelpUnknownOptionsStandardInputAndColour) {
    std::string out;
    EXPECT_EQ(shell(kLirn + " run --help", out), 0);
    for (const char* option : {"--result", "--input TEXT", "--input-file PATH", "--strict", "--echo-provider NAME",
                               "--provider NAME", "--ollama-url", "--openai-url", "--record FILE", "--replay FILE"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(shell(kLirn + " run --bogus x.lirn", out), 2);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test: the error must come first, and what follows it is free.
    EXPECT_EQ(out.rfind("lirn run: unknown option '--bogus'\n", 0), 0u) << out;
    EXPECT_EQ(shell(kLirn + " run --input", out), 2);
    EXPECT_NE(out.find("--input needs a value"), std::string::npos) << out;

    // The script from standard input, its input from an option; then the input from standard input.
    const std::string script = "flow F { output { level = warn } } main { print(flow.input) }";
    // The script stands in single quotes for the shell, so it must not contain one itself.
    EXPECT_EQ(shell("echo '" + script + "' | " + kLirn + " run --input hello -", out), 0);
    // Standard error is part of the compared text, so a stray log line would fail the test. The
    // script sets its output level to warn.
    EXPECT_EQ(out, "hello\n");
    const fs::path dir = fs::temp_directory_path() / ("lirn-run-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "in.lirn").string();
    std::ofstream(file) << script << "\n";
    // Here the script comes from the file, which leaves standard input free for the input text.
    // printf adds no newline, so the one expected below comes from print.
    EXPECT_EQ(shell("printf 'piped' | " + kLirn + " run --input-file - " + file, out), 0);
    EXPECT_EQ(out, "piped\n");

    // A run-time error is shown once, without colour when not on a terminal.
    std::ofstream(file) << "flow F { output { level = warn } }\nmain { return nope }\n";
    EXPECT_EQ(shell(kLirn + " run " + file, out), 1);
    // The exact comparison proves both points at once: a repeated message or a colour sequence
    // would change the text. The output goes through the pipe that shell opens, so it is not a
    // terminal.
    EXPECT_EQ(out, file + ":2: error: undefined variable 'nope'\n  2 | main { return nope }\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lirn
