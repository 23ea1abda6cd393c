// Run traces: the span file's form and crash safety, the shape of a traced parallel run,
// keys kept out, the timeline page's embedding, the OTLP export to a loopback collector,
// token counts and retry attempts of model calls, and the run totals `lirn run` prints.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli/crash_signals.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "interop/process.h"
#include "modules/http.h"
#include "providers/cassette.h"
#include "providers/ollama_adapter.h"
#include "providers/openai_adapter.h"
#include "runner/fixture_http.h"
#include "orchestration/interpreter.h"
#include "trace/html_page.h"
#include "trace/otlp.h"
#include "trace/summary.h"
#include "trace/tracer.h"

namespace lirn {
namespace {

// The process id in the name keeps test programs that run at once apart. Within one process the
// same name gives the same path, so a test that loops over cases removes its file before the next
// round. A child process would compute another path, so the parent hands it over in
// LIRN_TRACE_CHILD.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

// Answers with the user's text; a user text holding "boom" fails the call after 100 ms, so
// sibling branches have finished by then.
class ScriptedProvider : public IProviderAdapter {
public:
    std::string provider_name() const override { return "ollama"; }
    bool is_available() const override { return true; }
    bool supports_concurrent_requests() const override { return true; }
    LLMResponse complete(const LLMRequest& request) override {
        // Only the last message is looked at, so the agents' "be good" and "be bad" prompts do not
        // decide the outcome. back() needs at least one message in the request.
        const std::string& user = request.messages.back().content;
        if (user.find("boom") != std::string::npos) {
            // The parallel script's third branch sleeps 0.01 s, which leaves it about 90 ms to
            // finish before this branch fails.
            request.control->sleep(0.1);
            throw std::runtime_error("connection reset by fixture");
        }
        LLMResponse response;
        response.text = "answer to " + user;
        // Only the sum is filled in, with no input and output split, so the model span is expected
        // to carry lirn.usage.tokens with the value 7.
        response.tokens = 7;
        response.finish_reason = "stop";
        return response;
    }
};

// Runs `source` with every finished span collected.
struct TracedRun {
    // In the order the spans finished, so a parent can stand after its children.
    std::vector<Span> spans;
    // The text of the exception that ended the run; empty when it returned normally, which is what
    // the tests compare with.
    std::string error;
    std::string output;
    RunTotals totals;
};

// Parses and runs one script on a fresh tracer and interpreter. A failure of the script does not
// leave this function: it is kept as text beside the spans recorded up to then, so that a test can
// examine the trace of a failed run. With `content` set, the tracer also records prompts and
// answers.
TracedRun run_traced(const std::string& source, std::vector<ProviderPtr> providers, bool content = false) {
    TracedRun run;
    Tracer tracer(content);
    // Parallel branches finish spans on their own threads, and push_back on a shared vector needs
    // them to take turns.
    std::mutex mutex;
    tracer.add_listener([&](const Span& span) {
        std::lock_guard lock(mutex);
        run.spans.push_back(span);
    });
    Lexer lexer(source, "traced.lirn");
    // The program's nodes live in this arena, so it is freed only after the block below has
    // destroyed the interpreter that walks them.
    LirnArena* arena = lirn_arena_new(65536);
    Parser parser(lexer.tokenize(), arena);
    const LirnNode* program = parser.parse_program();
    EXPECT_FALSE(parser.has_errors());
    {
        // The streams are declared before the interpreter, so they outlive it. What goes to `err`
        // is dropped; only `out` is handed back.
        std::ostringstream out, err;
        Interpreter interpreter;
        interpreter.set_output(out);
        interpreter.set_diagnostics(err);
        interpreter.set_source("traced.lirn", source);
        interpreter.set_tracer(&tracer);
        for (const ProviderPtr& provider : providers) interpreter.register_provider(provider);
        try {
            interpreter.run(program);
        } catch (const std::exception& error) {
            run.error = error.what();
        }
        // Output and totals are copied out here, after a failed run too, because both the stream
        // and the interpreter's ledger end with this block.
        run.output = out.str();
        run.totals = interpreter.call_ledger().totals();
    }
    lirn_arena_free(arena);
    return run;
}

const char* const kParallelScript = R"(
agent Good { provider ollama model m1 task Answer { prompt = ["be good"] } }
agent Bad { provider ollama model m1 task Answer { prompt = ["be bad"] } }
main {
  parallel {
    a = Good("calm")
    b = Bad("boom")
    c = sleep(0.01)
  }
  return a
}
)";

// A linear search. The pointer aims into `spans`, so it holds only while that vector lives and is
// not changed.
const Span* find_span(const std::vector<Span>& spans, SpanId id) {
    for (const Span& span : spans) {
        if (span.span_id == id) return &span;
    }
    return nullptr;
}

// The nearest enclosing span of `kind`, or null.
const Span* ancestor_of_kind(const std::vector<Span>& spans, const Span& span, const std::string& kind) {
    // The walk starts at the parent, so a span is not its own ancestor. It ends at the root, whose
    // parent id 0 belongs to no span and makes find_span return null.
    for (const Span* at = find_span(spans, span.parent_id); at; at = find_span(spans, at->parent_id)) {
        if (at->kind == kind) return at;
    }
    return nullptr;
}

// Runs a script in which one of three branches fails, then checks the tree in passes over the
// finished spans: unique ids and one root, children within their parents' times, branches under
// the `parallel` span, and lanes that agree with the enclosing branch.
TEST(TraceShape, ParallelRunFormsOneTreeWithBranchesAndTheirFailure) {
    TracedRun run = run_traced(kParallelScript, {std::make_shared<ScriptedProvider>()});
    // Without the scripted failure the checks on the failed branch would have nothing to look at,
    // so the test stops here if it is missing.
    ASSERT_NE(run.error.find("connection reset by fixture"), std::string::npos) << run.error;
    const std::vector<Span>& spans = run.spans;

    std::set<SpanId> ids;
    std::set<std::string> trace_ids;
    std::vector<const Span*> roots;
    for (const Span& span : spans) {
        // insert() reports false in `second` when the id was there already. A repeated id would
        // also make find_span return the wrong parent.
        EXPECT_TRUE(ids.insert(span.span_id).second) << "duplicate id " << span.span_id;
        trace_ids.insert(span.trace_id);
        EXPECT_LE(span.start_ns, span.end_ns);
        if (span.parent_id == 0) roots.push_back(&span);
    }
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->kind, "run");
    EXPECT_EQ(trace_ids.size(), 1u);
    // This needs a pass of its own, since a parent finishes after its children and may not have
    // been seen yet when a child comes up.
    for (const Span& span : spans) {
        if (span.parent_id == 0) continue;
        const Span* parent = find_span(spans, span.parent_id);
        ASSERT_NE(parent, nullptr) << span.name << " has no parent in the trace";
        // Equal times are allowed, as a child can begin or end on the same clock reading as its
        // parent.
        EXPECT_LE(parent->start_ns, span.start_ns) << span.name;
        EXPECT_GE(parent->end_ns, span.end_ns) << span.name;
    }

    // Keyed by lane, so two branches sharing a lane would collapse into one entry and fail the
    // size check below.
    std::map<std::string, const Span*> branches;
    for (const Span& span : spans) {
        if (span.kind != "branch") continue;
        branches[span.lane] = &span;
        ASSERT_NE(find_span(spans, span.parent_id), nullptr);
        EXPECT_EQ(find_span(spans, span.parent_id)->kind, "parallel");
    }
    ASSERT_EQ(branches.size(), 3u);
    size_t inside_branches = 0;
    for (const Span& span : spans) {
        // Spans on the main lane lie outside the branches, and the branch spans were checked
        // above. What is left must have been opened inside a branch and carry that branch's lane,
        // though it ran on another thread.
        if (span.kind == "branch" || span.lane == "main") continue;
        const Span* branch = ancestor_of_kind(spans, span, "branch");
        ASSERT_NE(branch, nullptr) << span.name;
        EXPECT_EQ(branch->lane, span.lane) << span.name;
        ++inside_branches;
    }
    EXPECT_GE(inside_branches, 7u);  // two agents, two tasks, two model calls, one sleep

    // Branches are numbered from 1 in script order, so `b = Bad("boom")` is "branch 2".
    const Span* failed_branch = branches.at("branch 2");
    EXPECT_TRUE(failed_branch->failed);
    EXPECT_NE(failed_branch->error.find("ProviderError: ollama/m1: connection reset by fixture"), std::string::npos)
        << failed_branch->error;
    EXPECT_FALSE(branches.at("branch 1")->failed);
    // The failure passes up through the `parallel` span and fails the run as well.
    EXPECT_TRUE(roots[0]->failed);
    for (const Span& span : spans) {
        if (span.kind != "model") continue;
        EXPECT_EQ(span_value_text(*span.find("gen_ai.system")), "ollama");
        EXPECT_EQ(span_value_text(*span.find("gen_ai.request.model")), "m1");
        // Two model calls ran, on branches 1 and 2, and only the second was made to fail. The
        // comparison covers both directions: a good call marked failed is an error too.
        EXPECT_EQ(span.failed, span.lane == "branch 2") << span.lane;
        EXPECT_EQ(span.find("gen_ai.prompt"), nullptr) << "content recorded without being asked for";
        // The failed call threw before it had a response, so token counts are expected only on the
        // good one.
        if (!span.failed) {
            EXPECT_EQ(span_value_text(*span.find("lirn.usage.tokens")), "7");
            // The request's settings under the GenAI convention's names.
            ASSERT_NE(span.find("gen_ai.request.temperature"), nullptr);
            ASSERT_NE(span.find("gen_ai.request.max_tokens"), nullptr);
        }
    }
    const Span* sleep = nullptr;
    for (const Span& span : spans) if (span.kind == "sleep") sleep = &span;
    ASSERT_NE(sleep, nullptr);
    EXPECT_EQ(sleep->lane, "branch 3");

    std::ostringstream summary;
    print_trace_summary(spans, summary);
    // The branch and the run failed too, but the model call has to come right after the heading,
    // since that is where the error began.
    EXPECT_NE(summary.str().find("failures:\n  chat m1 [branch 2]"), std::string::npos) << summary.str();
}

TEST(TraceShape, ContentIsRecordedOnlyWhenAskedFor) {
    const char* source = R"(agent A { provider ollama model m1 task T { prompt = ["system words"] } }
main { return A("user words") })";
    // The last argument turns content recording on; the parallel test above runs with it off and
    // expects no gen_ai.prompt.
    TracedRun run = run_traced(source, {std::make_shared<ScriptedProvider>()}, true);
    ASSERT_EQ(run.error, "");
    auto model = std::find_if(run.spans.begin(), run.spans.end(), [](const Span& s) { return s.kind == "model"; });
    ASSERT_NE(model, run.spans.end());
    EXPECT_NE(span_value_text(*model->find("gen_ai.prompt")).find("user words"), std::string::npos);
    EXPECT_EQ(span_value_text(*model->find("gen_ai.completion")), "answer to user words");
}

TEST(TraceShape, GraphRetriesAreStepsThatFailAndLeadBackToTheirAgent) {
    // The agent raises from its own main block, so no provider is registered. Its only edge leads
    // from A back to A on failure, and max_retries = 2 allows it to be taken twice.
    TracedRun run = run_traced("flow F { debug=false } agent A { main { raise \"down\" } } "
                               "graph { A -> A [on_fail, max_retries = 2] }",
                               {});
    EXPECT_EQ(run.error, "uncaught raise: down");
    size_t steps = 0;
    for (const Span& span : run.spans) {
        if (span.kind != "graph") continue;
        ++steps;
        EXPECT_TRUE(span.failed);
        EXPECT_EQ(span.error, "down");
        EXPECT_EQ(find_span(run.spans, span.parent_id)->kind, "flow");
        const SpanValue* next = span.find("lirn.graph.next");
        // The attribute may be absent on a step. Where there is one it has to name A, the only
        // node an edge leads to.
        if (next) {
            EXPECT_EQ(span_value_text(*next), "A");
        }
    }
    EXPECT_EQ(steps, 3u);  // the first attempt and two retries
}

// Writes one good line among damaged ones and reads the file back. The values are picked to break
// a careless writer or reader: characters that need escaping, integers beyond a double's
// precision, and a fraction that needs its full digits.
TEST(TraceFile, LinesRoundTripAndBrokenLinesAreSkipped) {
    Span span;
    span.trace_id = std::string(32, 'a');
    // The highest bit is set, so the id does not fit a signed 64-bit integer.
    span.span_id = 0xbbbbbbbbbbbbbbbb;
    span.name = "name with \"quotes\", a newline\n and </script>";
    span.kind = "module";
    span.lane = "branch 1.2";
    // Doubles of this size are 256 apart, so a reader that went through one would change the last
    // digits of this odd number.
    span.start_ns = 1797321457111774597;  // past what a double holds exactly
    span.end_ns = 1797321457111799996;
    span.failed = true;
    span.error = "SqlError: locked";
    span.line = 12;
    // The braces name int64_t so that the value is stored as an integer. The read side asks for
    // the same type.
    span.set("count", int64_t{-3});
    span.set("ratio", 0.25);
    // The sum is 0.30000000000000004 as a double. Written with fewer than 17 significant digits it
    // would come back as 0.3, which is another double.
    span.set("exact", 0.1 + 0.2);
    span.set("eight_digits", int64_t{100000000});
    span.set("with_zeros", int64_t{9000000000000000001});
    span.set("text", std::string("ü"));
    std::string line = span_to_json_line(span);
    // The name holds a newline of its own. It must be escaped, or one span would take two lines
    // and neither could be read.
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // Past what the reader's numbers hold exactly, so checked in the text.
    EXPECT_NE(line.find("\"with_zeros\":9000000000000000001,"), std::string::npos) << line;

    std::string path = temp_path("lirn-trace-lines");
    {
        std::ofstream out(path, std::ios::binary);
        // Two copies that are still valid JSON but hold bad ids. In `bad_id` the last hex digit
        // becomes x. In `bad_trace` the four characters a\"a replace aaaa; decoded they are three,
        // one of them a quote, so the trace id is neither hex nor 32 long.
        std::string bad_id = line, bad_trace = line;
        bad_id.replace(bad_id.find("bbbbbbbbbbbbbbbb"), 16, "bbbbbbbbbbbbbbbx");
        bad_trace.replace(bad_trace.find("aaaa"), 4, "a\\\"a");
        // A line starting with a zero byte is what an older, mapped writer left of a line it
        // was killed in; a last line without its newline is what a kill leaves of a write.
        out << line << "not json\n" << R"({"span_id":"x"})" << "\n\n" << bad_id << bad_trace << '\0'
            << line.substr(1) << line.substr(0, line.size() / 2);
    }
    std::vector<Span> spans;
    size_t skipped = 0;
    std::string error;
    ASSERT_TRUE(read_trace_file(path, spans, skipped, error)) << error;
    std::filesystem::remove(path);
    // Seven pieces follow the good line, but four count as skipped: the plain text, the object
    // with only a span id, and the two with damaged ids. The empty line, the line starting with a
    // zero byte and the unfinished last one are passed over without being counted.
    EXPECT_EQ(skipped, 4u);
    ASSERT_EQ(spans.size(), 1u);
    const Span& back = spans[0];
    EXPECT_EQ(back.span_id, span.span_id);
    // The parent was left unset, so the span comes back as a root.
    EXPECT_EQ(back.parent_id, 0u);
    EXPECT_EQ(back.name, span.name);
    EXPECT_EQ(back.start_ns, span.start_ns);
    EXPECT_EQ(back.end_ns, span.end_ns);
    EXPECT_TRUE(back.failed);
    EXPECT_EQ(back.error, span.error);
    EXPECT_EQ(back.lane, span.lane);
    // std::get throws when the value holds another type, so these lines check the type read back
    // as well as the number.
    EXPECT_EQ(std::get<int64_t>(*back.find("count")), -3);
    EXPECT_EQ(std::get<double>(*back.find("ratio")), 0.25);
    EXPECT_EQ(std::get<double>(*back.find("exact")), 0.1 + 0.2);
    EXPECT_EQ(std::get<int64_t>(*back.find("eight_digits")), 100000000);
    EXPECT_EQ(std::get<std::string>(*back.find("text")), "ü");
    // The file was removed above, and a file that cannot be opened must be reported as false
    // rather than as an empty trace.
    EXPECT_FALSE(read_trace_file(path, spans, skipped, error));
}

TEST(TraceFile, IdsAreSixteenHexDigitsMostSignificantFirst) {
    // The cases cover leading zeros, zeros in the middle and a set highest bit. Id 0 stands for
    // "no parent" and has an empty text instead of sixteen zeros.
    const std::pair<SpanId, std::string> cases[] = {{0x0123456789abcdefULL, "0123456789abcdef"},
                                                    {0xfedcba9876543210ULL, "fedcba9876543210"},
                                                    {1, "0000000000000001"},
                                                    {0xa0000000000000ffULL, "a0000000000000ff"},
                                                    {0, ""}};
    for (const auto& [id, text] : cases) {
        EXPECT_EQ(span_id_text(id), text);
        Span span;
        span.trace_id = std::string(32, 'c');
        // A span needs an id of its own, so the case of 0 borrows 1 and tries zero only as the
        // parent.
        span.span_id = id == 0 ? 1 : id;
        span.parent_id = id;
        std::vector<Span> back;
        std::string path = temp_path("lirn-trace-ids");
        {
            std::ofstream out(path, std::ios::binary);
            out << span_to_json_line(span);
        }
        size_t skipped = 0;
        std::string error;
        ASSERT_TRUE(read_trace_file(path, back, skipped, error)) << error;
        std::filesystem::remove(path);
        ASSERT_EQ(back.size(), 1u) << text;
        // For id 0 this shows that a span written without a parent is read back with parent 0.
        EXPECT_EQ(back[0].parent_id, id) << text;
    }
}

// The status of `pid` once it ends, waiting 10 s at most (then it is killed).
int wait_within_10s(pid_t pid) {
    int status = 0;
    // Up to 1000 polls 10 ms apart. WNOHANG makes waitpid return 0 while the child runs; a result
    // other than 0 ends the loop, and `status` is set if the child was collected.
    for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Signal 0 only asks whether the process exists. A child collected by the loop is gone, so
    // this holds for one still running after the 10 s, and the status is then that of the SIGKILL.
    if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return status;
}

// The spans of the trace file at `path`, which is removed; none when it has a line that is not one.
std::vector<Span> whole_spans_of(const std::string& path) {
    std::vector<Span> spans;
    size_t skipped = 0;
    std::string error;
    EXPECT_TRUE(read_trace_file(path, spans, skipped, error)) << error;
    // Removed before the count is checked, so a failed expectation leaves no file behind for a
    // later case that uses the same path.
    std::filesystem::remove(path);
    EXPECT_EQ(skipped, 0u) << path;
    return skipped == 0 ? spans : std::vector<Span>{};
}

// Runs the disabled test TraceFileChild.DISABLED_`name` in a new process of this program, with
// LIRN_TRACE_CHILD set to `path`; returns its wait status. A forked child would inherit the
// threads of earlier tests, and the thread sanitizer lets no thread start after that.
int run_child_test(const std::string& name, const std::string& path) {
    const std::string filter = "--gtest_filter=TraceFileChild.DISABLED_" + name;
    // /proc/self/exe names the running program, whatever directory it was started from. The child
    // tests carry the DISABLED_ prefix so that an ordinary run passes them by, hence the extra
    // flag.
    std::vector<const char*> argv{"/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    const std::string variable = "LIRN_TRACE_CHILD=" + path;
    // The variable goes in front of the inherited environment, because getenv takes the first
    // match and one inherited under the same name would otherwise win. The vector holds only
    // pointers, so the strings have to live until the spawn.
    std::vector<const char*> env{variable.c_str()};
    for (char** at = environ; *at; ++at) env.push_back(*at);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is silenced; what the child writes to standard error still shows up in
    // the test log.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int started = posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv.data()),
                                    const_cast<char**>(env.data()));
    posix_spawn_file_actions_destroy(&actions);
    // The wait macros take -1 as neither exited nor killed by a signal, so a child that could not
    // be started fails the callers' WIFSIGNALED check.
    return started == 0 ? wait_within_10s(child) : -1;
}

const char* child_trace_path() {
    const char* path = std::getenv("LIRN_TRACE_CHILD");
    // Reached when a child test is run directly, without run_child_test. _exit ends the process at
    // once, with a status the parent can tell from death by a signal.
    if (!path) ::_exit(3);
    return path;
}

constexpr int kEarlySpans = 20;

// A process killed while threads are writing leaves only whole lines, and every span it
// finished more than the flush interval before. The child checks its own file before the
// writers start, while the early spans are still too few to fill the buffer.
TEST(TraceFile, KilledWriterLeavesWholeLinesAndTheSpansOfEarlierIntervals) {
    const std::string path = temp_path("lirn-trace-kill");
    const int status = run_child_test("KilledWriter", path);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << " (4: early spans not written)";
    std::vector<Span> spans = whole_spans_of(path);
    // More than the 20 early spans, so the writer threads' lines were reaching the file too. This
    // also guards the indexing in the next line.
    ASSERT_GT(spans.size(), 100u);
    for (int i = 0; i < kEarlySpans; ++i) EXPECT_EQ(spans[i].name, "early");
}

// The child's half. It finishes a few spans, waits until they must be on disk, then starts threads
// that write without end and kills itself in the middle of their work.
TEST(TraceFileChild, DISABLED_KilledWriter) {
    const std::string path = child_trace_path();
    Tracer tracer;
    std::string error;
    if (!tracer.open_file(path, error)) ::_exit(3);
    TraceContext early{&tracer, 0, "main", "f.lirn", ""};
    // The scope is the whole loop body, so each span finishes at the end of its own round.
    for (int i = 0; i < kEarlySpans; ++i) SpanScope span(early, "early", "task", i);
    // Twenty short spans do not fill the buffer, so only the timed flush can write them. Four
    // intervals leave room for a slow machine.
    std::this_thread::sleep_for(TraceFile::kFlushInterval * 4);
    std::vector<Span> written;
    size_t skipped = 0;
    // The file is read while the tracer still has it open. Status 4 tells the parent that the
    // early spans were missing, while 3 means the child could not be set up.
    if (!read_trace_file(path, written, skipped, error) || written.size() != kEarlySpans) ::_exit(4);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&tracer, t] {
            // The loop has no end and the threads are not joined; the kill stops them wherever
            // they happen to be.
            for (int i = 0;; ++i) {
                TraceContext context{&tracer, 0, "lane " + std::to_string(t), "f.lirn", ""};
                // Names of 200 to 499 characters give lines of changing length, so the ends of
                // lines and of buffers do not fall together.
                SpanScope span(context, std::string(200 + i % 300, 'x'), "task", i);
            }
        });
    }
    // The writers get 150 ms before SIGKILL. That signal cannot be caught, so neither a handler
    // nor a destructor can save what is still in the buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::raise(SIGKILL);
}

// The parent and the crashing child both use these. The long span sits in the middle, so its
// direct write has ordinary buffered lines before and after it and can show a mistake in their
// order.
constexpr int kCrashSpans = 300, kLongSpan = 150;

// A run that crashes with the command line's crash handler installed dies of its signal and
// leaves every span it finished, in order, each once: those still in the buffer, and a line
// too long for the buffer, which is written on its own.
TEST(TraceFile, CrashLeavesEveryFinishedSpan) {
    const std::pair<const char*, int> crashes[] = {{"CrashBySegv", SIGSEGV}, {"CrashByAbort", SIGABRT}};
    for (const auto& [child, signal_number] : crashes) {
        const std::string path = temp_path("lirn-trace-crash");
        const int status = run_child_test(child, path);
        ASSERT_TRUE(WIFSIGNALED(status)) << child << ": exit status " << WEXITSTATUS(status);
        // The handler has to let the process die of the signal it caught. A plain exit after
        // saving the spans would hide the crash from whoever started the process.
        EXPECT_EQ(WTERMSIG(status), signal_number);
        std::vector<Span> spans = whole_spans_of(path);
        ASSERT_EQ(spans.size(), static_cast<size_t>(kCrashSpans)) << child;
        // The child stored the loop index as the line number, so a lost, repeated or reordered
        // span shows up as a wrong number here.
        for (int i = 0; i < kCrashSpans; ++i) EXPECT_EQ(spans[i].line, i);
        EXPECT_EQ(spans[kLongSpan].name.size(), TraceFile::kBufferBytes + 1);
    }
}

// Shared by both crash tests. The crash handler and the tracer are locals of this function and are
// still alive when `crash` is called, which is what lets the buffered spans be written. The
// _exit(0) after it is reached only if the crash returned, and the parent then sees an exit
// instead of a signal.
void finish_spans_and_crash(void (*crash)()) {
    CrashSignals crash_flush;
    Tracer tracer;
    std::string error;
    if (!tracer.open_file(child_trace_path(), error)) ::_exit(3);
    TraceContext context{&tracer, 0, "main", "f.lirn", ""};
    for (int i = 0; i < kCrashSpans; ++i) {
        // Ordinary names run from 100 to 399 characters. The one at index 150 is a byte longer
        // than the whole buffer even before the rest of its line is added.
        const size_t length = i == kLongSpan ? TraceFile::kBufferBytes + 1 : 100 + i % 400;
        SpanScope span(context, std::string(length, 'y'), "task", i);
    }
    crash();
    ::_exit(0);
}

TEST(TraceFileChild, DISABLED_CrashBySegv) {
    // A lambda without captures converts to the plain function pointer that is asked for.
    finish_spans_and_crash([] { ::raise(SIGSEGV); });
}

TEST(TraceFileChild, DISABLED_CrashByAbort) {
    finish_spans_and_crash([] { std::abort(); });
}

std::string openai_reply() {
    // The counts 3, 4 and 7 come back in the token tests, in the metrics line and in the run
    // total.
    std::string body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"fine"},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";
    return HttpFixture::response(body, 200, "Content-Type: application/json\r\n");
}

// Runs one call with a key set and content recording on, then joins the three forms a trace can
// leave in, the export, the file lines and the page, and searches them together.
TEST(TraceShape, NoKeyAppearsInTheTraceOrTheExport) {
    const std::string key = "sk-trace-test-0123456789abcdef";
    HttpFixture server([](const std::string&) { return openai_reply(); });
    OpenAISettings settings;
    settings.name = "vault";
    settings.base_url = "http://127.0.0.1:" + std::to_string(server.port());
    settings.api_key = key;
    const char* source = R"(agent A { provider vault model m1 task T { prompt = ["hello"] } }
main { return A("question") })";
    TracedRun run = run_traced(source, {std::make_shared<OpenAIAdapter>(settings)}, true);
    ASSERT_EQ(run.error, "");
    std::string everything = otlp_json(run.spans, "lirn");
    for (const Span& span : run.spans) everything += span_to_json_line(span);
    everything += trace_html_page(run.spans);
    // The model's answer has to be there. Otherwise the two searches below would also pass on a
    // trace that recorded nothing.
    EXPECT_NE(everything.find("fine"), std::string::npos);
    EXPECT_EQ(everything.find(key), std::string::npos);
    // Catches a recorded authorization header even where the key itself had been masked or cut.
    EXPECT_EQ(everything.find("Bearer"), std::string::npos);
}

// ---- Model calls: tokens, tries, errors of branches, run totals ----

std::string ollama_reply() {
    // The Ollama form of the same data: 11 prompt tokens and 5 generated ones, with no total, so
    // the sum of 16 has to be worked out from the parts.
    std::string body = R"({"model":"m2","message":{"role":"assistant","content":"local"},"done":true,)"
                       R"("done_reason":"stop","prompt_eval_count":11,"eval_count":5})";
    return HttpFixture::response(body, 200, "Content-Type: application/json\r\n");
}

std::string fixture_url(const HttpFixture& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

// The settings' name is what the script calls its provider, and what the trace gives as
// gen_ai.system. No key is set, as the fixture does not ask for one.
ProviderPtr openai_provider(const std::string& name, const HttpFixture& server) {
    OpenAISettings settings;
    settings.name = name;
    settings.base_url = fixture_url(server);
    return std::make_shared<OpenAIAdapter>(settings);
}

std::vector<const Span*> spans_of_kind(const std::vector<Span>& spans, const std::string& kind) {
    // The pointers aim into the caller's vector, which has to outlive the result.
    std::vector<const Span*> found;
    for (const Span& span : spans) {
        if (span.kind == kind) found.push_back(&span);
    }
    return found;
}

// Gives -1 both for a missing attribute and for one that is not an integer, so neither can pass
// for a real count or status.
int64_t whole(const Span& span, const char* key) {
    const SpanValue* value = span.find(key);
    return value && std::holds_alternative<int64_t>(*value) ? std::get<int64_t>(*value) : -1;
}

TEST(ModelCalls, BothProtocolsSplitTokensIntoTraceAndMetrics) {
    HttpFixture cloud([](const std::string&) { return openai_reply(); });
    HttpFixture local([](const std::string&) { return ollama_reply(); });
    OllamaSettings local_settings;
    local_settings.name = "local";
    local_settings.base_url = fixture_url(local);
    // The graph runs A and then B, so a single run has one call in each protocol, and `metrics =
    // true` prints their counts to the output checked below.
    const char* source = R"(flow F { debug = false output { metrics = true } }
agent A { provider cloud model m1 task T { prompt = ["p"] } }
agent B { provider local model m2 task T { prompt = ["p"] } }
graph { A -> B })";
    TracedRun run = run_traced(source, {openai_provider("cloud", cloud), std::make_shared<OllamaAdapter>(local_settings)});
    ASSERT_EQ(run.error, "");
    struct Want {
        std::string system;
        int64_t input, output;
    };
    for (const Want& want : {Want{"cloud", 3, 4}, Want{"local", 11, 5}}) {
        const Span* model = nullptr;
        for (const Span* span : spans_of_kind(run.spans, "model")) {
            if (span_value_text(*span->find("gen_ai.system")) == want.system) model = span;
        }
        // The pointer stays null when no model span names this provider, so the test stops before
        // using it.
        ASSERT_NE(model, nullptr) << want.system;
        EXPECT_EQ(whole(*model, "gen_ai.usage.input_tokens"), want.input) << want.system;
        EXPECT_EQ(whole(*model, "gen_ai.usage.output_tokens"), want.output) << want.system;
        EXPECT_EQ(model->find("lirn.usage.tokens"), nullptr) << "a split count is not also given as a sum";
        EXPECT_EQ(span_value_text(*model->find("lirn.task.name")), "T");
    }
    EXPECT_NE(run.output.find("  model cloud/m1  calls=1 input_tokens=3 output_tokens=4\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("  model local/m2  calls=1 input_tokens=11 output_tokens=5\n"), std::string::npos)
        << run.output;
    // Adds up the same counts from the spans alone, keyed by provider and model, independently of
    // the interpreter's own ledger.
    TraceTotals totals = trace_totals(run.spans);
    EXPECT_EQ(totals.by_model["local/m2"].input_tokens, 11);
    EXPECT_EQ(totals.by_model["cloud/m1"].output_tokens, 4);
    // 3 + 4 from the first provider and 11 + 5 from the second, 23 in all.
    EXPECT_EQ(run.totals.sum().tokens, 7 + 16);
}

TEST(ModelCalls, CassettesKeepTheSplitAndOldOnesStillReplay) {
    LLMRequest request;
    request.provider = "cloud";
    request.model = "m1";
    request.messages = {{"user", "question", 0}};
    LLMResponse response;
    response.text = "answer";
    response.tokens = 7;
    response.input_tokens = 3;
    response.output_tokens = 4;
    std::string recorded = temp_path("lirn-cassette-split");
    { CassetteWriter(recorded).record_answer(request, response); }
    // The same exchange as recorded before the split was kept.
    std::string old = temp_path("lirn-cassette-old");
    // The pattern takes out `,"input_tokens":3` and `,"output_tokens":4` with their leading
    // commas, so the JSON stays valid, and the plain `tokens` sum stays in place.
    interop::write(old, std::regex_replace(interop::read(recorded, 1 << 20), std::regex(R"(,"(in|out)put_tokens":\d+)"), ""));

    LLMResponse replayed = Cassette::load(recorded)->take(request).response;
    EXPECT_EQ(replayed.input_tokens, 3);
    EXPECT_EQ(replayed.output_tokens, 4);
    LLMResponse replayed_old = Cassette::load(old)->take(request).response;
    EXPECT_EQ(replayed_old.text, "answer");
    // The sum survives while the missing split reads as zeros, so an old recording replays instead
    // of being refused.
    EXPECT_EQ(replayed_old.tokens, 7);
    EXPECT_EQ(replayed_old.input_tokens, 0);
    EXPECT_EQ(replayed_old.output_tokens, 0);
    std::filesystem::remove(recorded);
    std::filesystem::remove(old);
}

TEST(ModelCalls, ARetriedCallHasOneAttemptSpanPerTry) {
    // The fixture's handler runs outside the test's own thread, so the counter is atomic.
    std::atomic<int> served{0};
    HttpFixture server([&](const std::string&) {
        // served++ gives the old value, so only the first request is refused. Retry-After: 0 lets
        // the second try follow at once instead of slowing the test.
        if (served++ == 0) return HttpFixture::response(R"({"error":{"message":"slow down"}})", 429, "Retry-After: 0\r\n");
        return openai_reply();
    });
    const char* source = R"(agent A { provider cloud model m1 task T { prompt = ["p"] } }
main { return A("q") })";
    TracedRun run = run_traced(source, {openai_provider("cloud", server)});
    ASSERT_EQ(run.error, "");
    std::vector<const Span*> models = spans_of_kind(run.spans, "model");
    ASSERT_EQ(models.size(), 1u);
    std::vector<const Span*> attempts = spans_of_kind(run.spans, "attempt");
    ASSERT_EQ(attempts.size(), 2u);
    // Sorted by attempt number, so the checks below do not depend on the order in which the spans
    // were collected.
    std::sort(attempts.begin(), attempts.end(),
              [](const Span* a, const Span* b) { return whole(*a, "lirn.attempt") < whole(*b, "lirn.attempt"); });
    for (const Span* attempt : attempts) {
        // Tries belong under the one model span and within its time, so a retried call still
        // counts as a single call.
        EXPECT_EQ(attempt->parent_id, models[0]->span_id);
        EXPECT_GE(attempt->start_ns, models[0]->start_ns);
        EXPECT_LE(attempt->end_ns, models[0]->end_ns);
    }
    EXPECT_EQ(whole(*attempts[0], "http.response.status_code"), 429);
    EXPECT_TRUE(attempts[0]->failed);
    EXPECT_NE(attempts[0]->error.find("HTTP 429"), std::string::npos) << attempts[0]->error;
    // The wait is stored on the try that failed, as what came after it. The last try has none,
    // since nothing follows it.
    EXPECT_EQ(span_value_text(*attempts[0]->find("lirn.retry.wait_ms")), "0");
    EXPECT_EQ(whole(*attempts[1], "http.response.status_code"), 200);
    EXPECT_FALSE(attempts[1]->failed);
    EXPECT_EQ(attempts[1]->find("lirn.retry.wait_ms"), nullptr);
    EXPECT_FALSE(models[0]->failed);
    // Two tries make one retry, because the first try is not counted.
    EXPECT_EQ(run.totals.sum().retries, 1);
    // A try that a later one made good is not a failure of the run.
    EXPECT_TRUE(trace_totals(run.spans).failures.empty());
}

TEST(BranchErrors, NameTheLineOfTheBranchTheyLeft) {
    TracedRun run = run_traced(kParallelScript, {std::make_shared<ScriptedProvider>()});
    EXPECT_EQ(run.error,
              "uncaught raise: ProviderError: ollama/m1: connection reset by fixture (parallel branch at line 7)");

    run = run_traced("flow F { debug = false }\nfunc inner() {\n  parallel {\n    x = 1\n    y = boom()\n  }\n}\n"
                     "func boom() { raise \"deep\" }\nmain {\n  parallel {\n    a = inner()\n  }\n}",
                     {});
    EXPECT_EQ(run.error, "uncaught raise: deep (parallel branch at line 5)") << "the innermost branch";

    run = run_traced("flow F { debug = false }\nmain {\n  try {\n    parallel {\n      a = boom()\n    }\n  } catch err {\n"
                     "    print(err)\n  }\n}\nfunc boom() { raise \"caught\" }",
                     {});
    EXPECT_EQ(run.error, "");
    // Neither the "uncaught raise" prefix nor the line of the branch reaches the catch block, so a
    // script can compare the message with what was raised.
    EXPECT_EQ(run.output, "caught\n") << "a script sees the message alone";
}

// `lirn run ARGS script.lirn` on `source` in a private directory.
interop::ProcessResult lirn_run(const std::string& source, const std::vector<std::string>& args) {
    // The directory goes away with this object, so standard error is read into the result before
    // the function returns.
    interop::Temporary dir;
    interop::write(dir.file("script.lirn"), source);
    // The option has the program answer for ollama itself, so these runs need no model server.
    std::vector<std::string> command{std::string(LIRN_BINARY_DIR) + "/lirn", "run", "--echo-provider", "ollama"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back("script.lirn");
    // The command starts in the private directory, which is why the script is named without a
    // path. It gets 60 s.
    interop::ProcessResult result =
        interop::execute(command, dir.path(), interop::Limits{}, ExecutionControl().child(60, "lirn run"));
    result.err = interop::read(dir.file("stderr"), 1 << 20);
    return result;
}

// Covers a run that called a model, one that did not, flows made quiet in two ways, and --summary,
// which brings the totals back in either of the cases it is tried on.
TEST(RunTotals, FollowARunThatCalledAModelUnlessItsFlowIsQuiet) {
    const std::string agent = "agent Writer { provider ollama model m1 task Draft { prompt = [\"p\"] } }\n";
    struct Case {
        std::string source;
        std::vector<std::string> args;
        std::string wanted;  // empty: no totals
    };
    const Case cases[] = {
        {agent + "main { return Writer(\"x\") }", {}, "run totals: 1 model calls, 0 failed, 0 retries"},
        {"main { return 1 }", {}, ""},
        {"main { return 1 }", {"--summary"}, "run totals: 0 model calls"},
        {"flow F { debug = false }\n" + agent + "main { return Writer(\"x\") }", {}, ""},
        {"flow F { output { format = silent } }\n" + agent + "main { return Writer(\"x\") }", {}, ""},
        {"flow F { debug = false }\n" + agent + "main { return Writer(\"x\") }", {"--summary"}, "run totals: 1 model calls"},
    };
    for (const Case& c : cases) {
        interop::ProcessResult result = lirn_run(c.source, c.args);
        EXPECT_EQ(result.exit_code, 0) << c.source << "\n" << result.err;
        // An empty text cannot be searched for, as it would be found anywhere, so these cases
        // check that the heading is absent.
        if (c.wanted.empty()) {
            EXPECT_EQ(result.err.find("run totals"), std::string::npos) << c.source << "\n" << result.err;
            continue;
        }
        EXPECT_NE(result.err.find(c.wanted), std::string::npos) << c.source << "\n" << result.err;
        // Only the calls contain "Writer("; the agent's definition has a space after the name. A
        // run without a model call has no line for an agent and task.
        if (c.source.find("Writer(") != std::string::npos) {
            EXPECT_NE(result.err.find("Writer.Draft  ollama/m1"), std::string::npos) << result.err;
        }
    }
}

// A traced run stopped by a signal closes its trace with every span, those the stop unwound
// and the run's own among them. A crashed run dies of its signal and leaves every span it had
// finished, the last of them a moment before the crash, long before a flush was due.
TEST(TraceFile, StoppedOrCrashedRunLeavesEveryFinishedSpan) {
    struct Case {
        int signal_number;
        int exit_status;  // -1: the run dies of the signal
    };
    // A stop by a signal exits with 128 plus its number: 130 for SIGINT, which is 2, and 143 for
    // SIGTERM, which is 15. A crash has no exit status, as the process dies of the signal.
    const Case cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGSEGV, -1}};
    for (const Case& c : cases) {
        interop::Temporary dir;
        const std::string ready = dir.file("ready"), trace = dir.file("trace.jsonl"), script = dir.file("script.lirn");
        // The script writes the ready file after both model calls, so once it appears those spans
        // are finished. The long sleep then holds the run in place for the signal.
        interop::write(script, "agent Writer { provider ollama model m1 task Draft { prompt = [\"p\"] } }\n"
                               "main {\n  a = Writer(\"x\")\n  b = Writer(\"y\")\n  file->write(\"" + ready +
                                   "\", \"x\")\n  sleep(30)\n}\n");
        const std::string binary = std::string(LIRN_BINARY_DIR) + "/lirn";
        std::vector<const char*> argv{binary.c_str(), "run", "--echo-provider", "ollama", "--trace", trace.c_str(),
                                      script.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t lirn = 0;
        ASSERT_EQ(posix_spawn(&lirn, binary.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Up to 10000 polls of 1 ms, so about 10 s for the program to start and reach the write.
        for (int i = 0; i < 10000 && !std::filesystem::exists(ready); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The write's span ends just after the file appears; the run then sleeps for 30 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(lirn, c.signal_number);
        const int status = wait_within_10s(lirn);
        if (c.exit_status < 0) {
            // Both parts are needed: WTERMSIG means something only after WIFSIGNALED has said yes.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << strsignal(c.signal_number);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << strsignal(c.signal_number);
        }
        std::map<std::string, int> kinds;
        for (const Span& span : whole_spans_of(trace)) ++kinds[span.kind];
        // The two Writer calls, made before the ready file, whose write is the one module span.
        EXPECT_EQ(kinds["model"], 2) << strsignal(c.signal_number);
        EXPECT_EQ(kinds["module"], 1) << strsignal(c.signal_number);
        // The run's span finishes only when the stop unwinds to the top. A crash does not unwind,
        // so that span was still open and is not in the file.
        EXPECT_EQ(kinds["run"], c.exit_status < 0 ? 0 : 1) << strsignal(c.signal_number);
    }
}

TEST(TracePage, IsSelfContainedAndEmbedsDataSafely) {
    Span span;
    span.trace_id = std::string(32, '1');
    span.span_id = 0x2222222222222222;
    // A name that would close the page's script element and open another if it were embedded as it
    // is.
    span.name = "</script><script>window.hacked=1</script>";
    span.kind = "task";
    span.start_ns = 1;
    span.end_ns = 2;
    std::string page = trace_html_page({span});
    // The words may stay in the page as data, but not followed by a real closing tag.
    EXPECT_EQ(page.find("window.hacked=1</script>"), std::string::npos);
    // The ways a page could load something from elsewhere: scripts, images, links, style imports
    // and style urls. Without them it also opens offline.
    for (const char* outside : {"src=\"http", "href=\"http", "@import", "url(http"}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
}

// ---- OTLP ----

bool is_hex(const LirnValue* value, size_t digits) {
    return value && value->is_string() && value->s().size() == digits &&
           std::all_of(value->s().begin(), value->s().end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

// The encoding carries 64-bit integers as decimal strings, since many JSON readers would round
// them as numbers.
bool is_nanos(const LirnValue* value) {
    return value && value->is_string() && !value->s().empty() &&
           std::all_of(value->s().begin(), value->s().end(), [](char c) { return std::isdigit(c); });
}

// Checks one export body against the OTLP JSON encoding; returns how many spans it carries.
size_t validate_export(const std::string& body) {
    LirnValue request = json_read_strict(body);
    const LirnValue* resources = request.find("resourceSpans");
    EXPECT_TRUE(resources && resources->is_list() && resources->items().size() == 1);
    // Returns before the indexing below, so a body without resources fails one expectation and
    // counts as carrying no spans.
    if (!resources || resources->items().empty()) return 0;
    const LirnValue& resource = resources->items()[0];
    const LirnValue* attributes = resource.find("resource") ? resource.find("resource")->find("attributes") : nullptr;
    EXPECT_TRUE(attributes && attributes->is_list() && !attributes->items().empty());
    const LirnValue* scopes = resource.find("scopeSpans");
    EXPECT_TRUE(scopes && scopes->is_list() && scopes->items().size() == 1);
    const LirnValue* spans = scopes->items()[0].find("spans");
    EXPECT_TRUE(scopes->items()[0].find("scope")->find("name")->is_string());
    for (const LirnValue& span : spans->items()) {
        EXPECT_TRUE(is_hex(span.find("traceId"), 32));
        EXPECT_TRUE(is_hex(span.find("spanId"), 16));
        // A root span has no parent and leaves the field out. If it is there it must be a full id,
        // so an empty string would fail.
        if (span.find("parentSpanId")) {
            EXPECT_TRUE(is_hex(span.find("parentSpanId"), 16));
        }
        EXPECT_TRUE(is_nanos(span.find("startTimeUnixNano")));
        EXPECT_TRUE(is_nanos(span.find("endTimeUnixNano")));
        // Compared as numbers, because text of different lengths would not sort by value.
        EXPECT_LE(std::stoll(span.find("startTimeUnixNano")->s()), std::stoll(span.find("endTimeUnixNano")->s()));
        EXPECT_TRUE(span.find("name")->is_string());
        EXPECT_TRUE(span.find("kind")->is_number());
        EXPECT_TRUE(span.find("status")->find("code")->is_number());
        for (const LirnValue& attribute : span.find("attributes")->items()) {
            EXPECT_TRUE(attribute.find("key")->is_string());
            const LirnValue* value = attribute.find("value");
            // The dictionary's single key names the type, such as intValue, so two entries would
            // make the value ambiguous.
            EXPECT_TRUE(value && value->is_dict() && value->entries().size() == 1);
            const LirnValue* whole = value ? value->find("intValue") : nullptr;
            if (whole) {
                // is_nanos takes digits only, so a negative count such as "-3" is let through by
                // its sign.
                EXPECT_TRUE(is_nanos(whole) || whole->s()[0] == '-');
            }
        }
    }
    return spans->items().size();
}

// Sends one span and waits for the timer, then sends many more and finishes. Together the bodies
// must hold each span once, however they were split into batches.
TEST(OtlpExport, BatchesReachALoopbackCollectorInTheEncoding) {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::string> targets;
    HttpFixture collector([&](const std::string& request) {
        std::lock_guard lock(mutex);
        // The first line of the request goes to `targets`. The body starts after the empty line,
        // four characters past where "\r\n\r\n" is found.
        targets.push_back(request.substr(0, request.find("\r\n")));
        bodies.push_back(request.substr(request.find("\r\n\r\n") + 4));
        return HttpFixture::response("{}", 200, "Content-Type: application/json\r\n");
    });
    TracedRun run = run_traced(kParallelScript, {std::make_shared<ScriptedProvider>()});
    std::ostringstream warnings;
    {
        // The last argument is the short interval that lets the timer send within the wait below.
        OtlpExporter exporter("http://127.0.0.1:" + std::to_string(collector.port()), warnings, 0.05);
        exporter.add(run.spans.front());
        // The timer sends what waits without waiting for the end.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(mutex);
                if (!bodies.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(bodies.size(), 1u);
        }
        // Starts at 1, since the first span has gone out already.
        for (size_t i = 1; i < run.spans.size(); ++i) exporter.add(run.spans[i]);
        for (int i = 0; i < 1200; ++i) exporter.add(run.spans[0]);  // more than one batch
        // Sends what is still waiting, so the bodies below are complete once this returns.
        exporter.finish();
    }
    EXPECT_EQ(warnings.str(), "");
    size_t received = 0;
    for (const std::string& body : bodies) received += validate_export(body);
    // The first span sent alone, the rest of the run, and the 1200 repeats.
    EXPECT_EQ(received, run.spans.size() + 1200);
    // One body came from the timer, so the remaining spans must have taken at least three more.
    EXPECT_GE(bodies.size(), 4u);
    for (const std::string& target : targets) EXPECT_EQ(target, "POST /v1/traces HTTP/1.1");
}

TEST(OtlpExport, UnreachableCollectorCostsOneWarning) {
    int port = 0;
    {
        // The fixture is opened only to learn a free port. It is gone at the end of this block, so
        // nothing answers there.
        HttpFixture closed([](const std::string&) { return std::string(); });
        port = closed.port();
    }
    std::ostringstream warnings;
    Span span;
    span.trace_id = std::string(32, 'a');
    span.span_id = 0xbbbbbbbbbbbbbbbb;
    span.name = "x";
    span.kind = "task";
    auto started = std::chrono::steady_clock::now();
    {
        // The address ends in a slash, and the warning must still show a single one before
        // v1/traces.
        OtlpExporter exporter("http://127.0.0.1:" + std::to_string(port) + "/", warnings, 0.02);
        for (int i = 0; i < 2000; ++i) exporter.add(span);
        exporter.finish();
    }
    // A collector that is down must not hold the program up, however many spans are waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    std::string text = warnings.str();
    // One line for the failure and one for the spans lost, though 2000 spans and the short
    // interval give the exporter more than one chance to try.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("trace export to http://127.0.0.1:" + std::to_string(port) + "/v1/traces failed"),
              std::string::npos) << text;
    EXPECT_NE(text.find("2000 spans were not exported"), std::string::npos) << text;
}

TEST(OtlpExport, EndpointKeepsAnExplicitPath) {
    // A bare host, with or without a final slash, gets the standard path. An address that already
    // has one is used as given, so the path is not added twice.
    EXPECT_EQ(otlp_endpoint("http://h:4318"), "http://h:4318/v1/traces");
    EXPECT_EQ(otlp_endpoint("http://h:4318/"), "http://h:4318/v1/traces");
    EXPECT_EQ(otlp_endpoint("http://h:4318/v1/traces"), "http://h:4318/v1/traces");
}

}  // namespace
}  // namespace lirn
