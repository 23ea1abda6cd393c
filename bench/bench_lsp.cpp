// Language server responsiveness: from a change of a 5,000-line script to its published
// diagnostics, and the requests an editor sends while typing, all through the message handler.
//
// Usage: bench_lsp [--runs N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lsp/server.h"
#include "modules/json.h"

namespace lirn::bench {
namespace {

constexpr int kLines = 5000;
constexpr double kTargetMs = 50;
constexpr const char* kUri = "file:///bench/big.lirn";

// A script of agents with tasks, functions that call them, and a main, `lines` lines long.
std::string big_script(int lines) {
    std::string out = "flow Main { input = \"bench\" }\n";
    int written = 1;
    // Whole blocks of 14 lines are added until at most 4 lines remain for main. For 5000 lines
    // that makes 357 blocks, so the script has 1 + 357 * 14 + 4 = 5003 lines.
    for (int i = 0; written < lines - 4; ++i) {
        std::string n = std::to_string(i);
        out += "agent Agent" + n + " {\n  provider ollama\n  model llama3.2\n  temperature = 0.2\n"
               "  task Draft { prompts = [\"Write about {input}\", \"item " + n + "\"] }\n"
               "  task Review { prompts = [\"Check it\"] }\n  task_graph { Draft -> Review Review -> done }\n}\n"
               "func step" + n + "(text, count = 1) {\n  total = 0\n  for x in [1, 2, 3] { total = total + x * count }\n"
               "  note = f\"step " + n + " {total}\"\n  return Agent" + n + "->Draft(text + note)\n}\n";
        // Must equal the number of newlines in the block above; the probe positions in measure
        // also rely on this layout.
        written += 14;
    }
    out += "main {\n  x = step0(\"go\")\n  return x\n}\n";
    return out;
}

// A content change without a range replaces the whole document, so every change carries the full
// script. Escaping keeps its quotes and newlines valid inside the JSON string.
std::string change_message(const std::string& text, int version) {
    return "{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/didChange\",\"params\":{\"textDocument\":{\"uri\":\"" +
           std::string(kUri) + "\",\"version\":" + std::to_string(version) + "},\"contentChanges\":[{\"text\":\"" +
           json_escape_str(text) + "\"}]}}";
}

// All the probes share this one shape of params, though only some methods use the position or the
// context. Lines and characters count from zero.
std::string request(const char* method, int id, int line, int character) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
           "\",\"params\":{\"textDocument\":{\"uri\":\"" + kUri + "\"},\"position\":{\"line\":" + std::to_string(line) +
           ",\"character\":" + std::to_string(character) + "},\"context\":{\"includeDeclaration\":true}}}";
}

// The target is judged on the median wall time; the worst run is printed but does not affect the
// verdict.
void report(const char* what, const std::vector<Timing>& runs, bool against_target) {
    Timing m = median(runs);
    double worst = 0;
    for (const Timing& t : runs) worst = std::max(worst, t.wall_ms);
    std::printf("%-44s %10.2f %10.2f %10.2f  %s\n", what, m.wall_ms, m.cpu_ms, worst,
                against_target ? (m.wall_ms < kTargetMs ? "within target" : "OVER TARGET") : "");
}

void measure(int runs) {
    // The server's callback refers to these two, so they are declared before it and outlive it.
    std::string sent_last;
    size_t messages = 0;
    lsp::Server server([&](const std::string& body) {
        sent_last = body;
        ++messages;
    });
    server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    const std::string script = big_script(kLines);
    server.handle("{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/didOpen\",\"params\":{\"textDocument\":{\"uri\":\"" +
                  std::string(kUri) + "\",\"version\":1,\"text\":\"" + json_escape_str(script) + "\"}}}");
    // Matches the version sent in didOpen; the first change then goes out as version 2.
    int version = 1;
    // Typing: each change edits a line in the middle; half of them leave the script broken.
    const size_t middle = script.find("agent Agent150 ");
    std::vector<Timing> clean_runs, broken_runs;
    for (int i = 0; i < runs; ++i) {
        // Each text starts again from the original script, so edits never pile up, and clean and
        // broken versions alternate. The last change is a broken one, and that is the text the
        // probes below run against.
        for (bool broken : {false, true}) {
            std::string text = script;
            text.insert(middle, broken ? "agent {\n" : "# edit " + std::to_string(i) + "\n");
            std::string message = change_message(text, ++version);
            // The message is built and the count taken before the clock starts, so only the
            // handler is timed.
            size_t before = messages;
            Stopwatch watch;
            server.handle(message);
            (broken ? broken_runs : clean_runs).push_back(watch.elapsed());
            // Exactly one message must arrive before handle returns; otherwise the time measured
            // would not cover publishing the diagnostics.
            if (messages != before + 1 || sent_last.find("publishDiagnostics") == std::string::npos) {
                throw std::runtime_error("no diagnostics were published");
            }
        }
    }
    std::printf("Script of %d lines (%zu bytes), median of %d changes\n", kLines, script.size(), runs);
    std::printf("%-44s %10s %10s %10s  target < %.0f ms\n", "", "wall ms", "cpu ms", "worst ms", kTargetMs);
    report("change -> diagnostics (parses)", clean_runs, true);
    report("change -> diagnostics (syntax error)", broken_runs, true);
    struct Probe {
        const char* label;
        const char* method;
        int line, character;
    };
    // Line 13 + 14k holds `return AgentK->Draft(...)`; line 1 declares Agent0.
    const Probe probes[] = {
        {"hover on an agent", "textDocument/hover", 13, 12},
        {"definition of a task", "textDocument/definition", 13, 20},
        {"completion of names", "textDocument/completion", 10, 4},
        {"references to an agent", "textDocument/references", 1, 8},
        {"document symbols", "textDocument/documentSymbol", 0, 0},
    };
    // Id 0 went to initialize, and the increment before each use gives every request its own id,
    // from 2 up.
    int id = 1;
    for (const Probe& p : probes) {
        std::vector<Timing> samples;
        for (int i = 0; i < runs; ++i) {
            std::string message = request(p.method, ++id, p.line, p.character);
            Stopwatch watch;
            server.handle(message);
            samples.push_back(watch.elapsed());
        }
        report(p.label, samples, false);
    }
}

}  // namespace
}  // namespace lirn::bench

int main(int argc, char** argv) {
    int runs = 21;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, which becomes one run, so the medians
            // have at least one sample.
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            // Bad arguments, including --runs without a value, return 2; a failure while measuring
            // returns 1.
            std::fprintf(stderr, "usage: bench_lsp [--runs N]\n");
            return 2;
        }
    }
    try {
        lirn::bench::measure(runs);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench_lsp: %s\n", error.what());
        return 1;
    }
    return 0;
}
