// `lirn run --each`: batches against a loopback model, killed and resumed, sharded, interrupted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "interop/process.h"
#include "modules/http.h"
#include "modules/json.h"
#include "runner/fixture_http.h"
#include "trace/span.h"

namespace lirn {
namespace {

// Drives the built lirn binary through batch runs in temporary directories and checks results
// files, exit codes, stderr and the trace. A loopback model at the other end counts the texts it
// is asked, so a test can tell which inputs really ran and which a rerun skipped. The usual path
// is to write the inputs, run the command, read the result lines back and compare them by index.
// Tests that rerun against the model call forget() in between, so the counts cover the second run
// alone.
const char* const kScript = R"(flow Tickets { input = "declared" debug = false }
agent Labeler { provider fake model m task Label { input=__input__ prompt=["label"] } }
main {
  if flow.input != __input__ { raise "flow.input and __input__ differ" }
  return Labeler->Label(__input__)
}
)";

// An OpenAI-compatible model that answers "label:" + the user text after `latency`, counts the
// requests for each text and how many it serves at once. A text holding "FAIL" fails the
// first time it is asked.
class FakeModel {
public:
    explicit FakeModel(std::chrono::milliseconds latency)
        : latency_(latency), server_([this](const std::string& raw) { return answer(raw); }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"; }
    std::string provider(bool concurrent = true) const { return "fake=openai:" + url() + (concurrent ? ",concurrent" : ""); }
    std::map<std::string, int> asked() {
        std::lock_guard<std::mutex> guard(mutex_);
        return asked_;
    }
    // Clears the counts and the peak between two runs, so asked() then shows just what the rerun
    // requested.
    void forget() {
        std::lock_guard<std::mutex> guard(mutex_);
        asked_.clear();
        peak_ = 0;
    }
    int peak() const { return peak_.load(); }

private:
    std::string answer(const std::string& raw) {
        LirnValue body = json_read_strict(raw.substr(raw.find("\r\n\r\n") + 4));
        std::string user;
        for (const LirnValue& turn : body.find("messages")->items()) {
            // With several user turns the last one wins, and its content is the key for counting
            // and failing.
            if (turn.find("role")->s() == "user") user = turn.find("content")->s();
        }
        int now = ++active_;
        // Raises peak_ to `now` without a lock. A failed exchange reloads `seen`, so the test is
        // made again against the newer value: with now 3 and seen 2, if another thread stores 4
        // first, seen becomes 4 and the loop ends without lowering the peak.
        for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
        }
        // The wait lies between the increment and the decrement of active_, so requests that
        // overlap in time are counted together. It is also outside the mutex, which would
        // otherwise make the requests take turns.
        std::this_thread::sleep_for(latency_);
        --active_;
        bool fail;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++asked_[user];
            // The insert is reached only for a text holding "FAIL", and its `second` is true just
            // the first time, so the same text succeeds from its second request on.
            fail = user.find("FAIL") != std::string::npos && failed_.insert(user).second;
        }
        if (fail) {
            return HttpFixture::response(R"({"error":{"message":"model overloaded"}})", 503, "");
        }
        // The usage numbers add up to 7 tokens a call, which the test of failing inputs expects in
        // its result line.
        std::string reply = R"({"choices":[{"index":0,"message":{"role":"assistant","content":")" +
                            json_escape_str("label:" + user) +
                            R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";
        return HttpFixture::response(reply, 200, "Content-Type: application/json\r\n");
    }

    std::chrono::milliseconds latency_;
    std::mutex mutex_;
    std::map<std::string, int> asked_;
    std::set<std::string> failed_;  // kept by forget(): each FAIL text fails once per model
    std::atomic<int> active_{0};
    std::atomic<int> peak_{0};
    // Declared last, so the mutex, maps and counters that answer() uses exist before the server
    // can call it and are destroyed after the server.
    HttpFixture server_;
};

// One decoded line of a results file. Input and result are kept as JSON text, so a string still
// has its quotes ("\"A\""), while an error is the bare message.
struct Line {
    size_t index;
    std::string input;   // JSON text
    std::string status;
    std::string result;  // JSON text of the result, or the error text
    int64_t calls;
    int64_t tokens;
};

// The whole lines of a results file; a line that does not parse fails the test.
std::vector<Line> results_of(const std::string& path) {
    std::vector<Line> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        LirnValue line = json_read_strict(text);
        const LirnValue* result = line.find("result");
        const LirnValue* error = line.find("error");
        const LirnValue* calls = line.find("calls");
        const LirnValue* tokens = line.find("tokens");
        // Writing input and result out again through json_stringify gives them one form, so
        // comparisons do not depend on the spacing in the file. A line without calls or tokens
        // counts as 0 for them.
        lines.push_back({static_cast<size_t>(line.find("index")->number()), json_stringify(*line.find("input")),
                         line.find("status")->s(), result ? json_stringify(*result) : error ? error->s() : "",
                         calls ? static_cast<int64_t>(calls->number()) : 0,
                         tokens ? static_cast<int64_t>(tokens->number()) : 0});
    }
    return lines;
}

// Counts without parsing, so it can poll a file that is still being written. A file that does not
// exist yet gives 0, and an unfinished last line counts as a line.
size_t count_lines(const std::string& path) {
    std::ifstream in(path);
    size_t count = 0;
    for (std::string text; std::getline(in, text);) ++count;
    return count;
}

// A batch in a private directory: the script, the inputs and the lirn command.
class Batch {
public:
    Batch() { interop::write(dir_.file("labels.lirn"), kScript); }

    std::string path(const std::string& name) const { return dir_.file(name); }
    void write(const std::string& name, const std::string& text) const { interop::write(dir_.file(name), text); }

    // Inputs 0..count-1 as JSON objects, one a line.
    void tickets(size_t count, const std::string& name = "tickets.jsonl") const {
        std::string text;
        for (size_t i = 0; i < count; ++i) {
            // For i = 3 the line is {"id":3,"text":"ticket 3"}, so a ticket's id equals its index
            // in the batch.
            text += "{\"id\":" + std::to_string(i) + ",\"text\":\"ticket " + std::to_string(i) + "\"}\n";
        }
        write(name, text);
    }

    // Runs `lirn run labels.lirn ARGS` in the directory; `cancel`, once set, kills it with SIGKILL.
    interop::ProcessResult lirn(const std::vector<std::string>& args, CancelFlag cancel = nullptr) const {
        std::vector<std::string> command{std::string(LIRN_BINARY_DIR) + "/lirn", "run", "labels.lirn"};
        command.insert(command.end(), args.begin(), args.end());
        // Without a flag from the caller the control gets a fresh one that stays false, so nothing
        // cancels the run.
        ExecutionControl control(cancel ? cancel : std::make_shared<std::atomic<bool>>(false));
        interop::ProcessResult result =
            interop::execute(command, dir_.path(), interop::Limits{}, control.child(120, "batch test"));
        // The output is taken from the files stdout and stderr in the batch directory. Tests
        // without --out open the stdout file directly as their results file. An interrupted run
        // leaves execute by exception and never gets here.
        result.err = read_text("stderr");
        result.out = read_text("stdout");
        return result;
    }

    // Runs a shell command line in the directory, with the lirn command as $LIRN.
    interop::ProcessResult shell(const std::string& line) const {
        std::string lirn = std::string(LIRN_BINARY_DIR) + "/lirn";
        // The export comes before the line in the same shell, so $LIRN holds in every part of it,
        // background jobs and pipes included.
        interop::ProcessResult result = interop::execute({"sh", "-c", "export LIRN='" + lirn + "'; " + line}, dir_.path(),
                                                         interop::Limits{}, ExecutionControl().child(120, "batch test"));
        result.err = read_text("stderr");
        result.out = read_text("stdout");
        return result;
    }

private:
    std::string read_text(const std::string& name) const {
        std::ifstream in(dir_.file(name));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    interop::Temporary dir_;
};

// Lines with another status are left out, and an index with several ok lines appears once.
std::set<size_t> ok_indices(const std::vector<Line>& lines) {
    std::set<size_t> indices;
    for (const Line& line : lines) {
        if (line.status == "ok") indices.insert(line.index);
    }
    return indices;
}

// Every index from 0 to count-1 exactly once, each with status ok.
void expect_complete(const std::vector<Line>& lines, size_t count) {
    std::map<size_t, int> seen;
    for (const Line& line : lines) {
        EXPECT_EQ(line.status, "ok") << line.index << ": " << line.result;
        ++seen[line.index];
    }
    EXPECT_EQ(seen.size(), count);
    for (const auto& [index, times] : seen) EXPECT_EQ(times, 1) << "index " << index;
}

// Kills the batch once 60 of its 200 lines are on disk and runs the same command again. The second
// run must finish the rest and must not ask the model about an input that already has an ok line.
TEST(Batch, KilledBatchResumesWithoutRunningFinishedInputsAgain) {
    FakeModel model(std::chrono::milliseconds(15));
    Batch batch;
    batch.tickets(200);
    std::vector<std::string> args{"--provider", model.provider(), "--each", "tickets.jsonl", "--out", "results.jsonl"};

    CancelFlag kill = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ended{false};
    std::thread killer([&] {
        // `ended` stops the poll when the batch exits before it has written 60 lines. Without it
        // the join below would wait forever.
        while (!ended.load() && count_lines(batch.path("results.jsonl")) < 60) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        kill->store(true);
    });
    bool killed = false;
    try {
        batch.lirn(args, kill);
    } catch (const ExecutionInterrupted&) {
        killed = true;
    }
    ended.store(true);
    // Joined before the first ASSERT, because a failing ASSERT returns from the test and
    // destroying a thread that is still joinable ends the whole program.
    killer.join();
    ASSERT_TRUE(killed) << "the batch ended before the kill";

    std::set<size_t> before = ok_indices(results_of(batch.path("results.jsonl")));
    ASSERT_GE(before.size(), 60u);
    // Both bounds are needed: with nothing finished there is nothing to skip, and with all 200
    // finished there is nothing to resume.
    ASSERT_LT(before.size(), 200u) << "the kill came after the batch had finished";
    model.forget();
    interop::ProcessResult rerun = batch.lirn(args);
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;

    expect_complete(results_of(batch.path("results.jsonl")), 200);
    std::map<std::string, int> asked = model.asked();
    // If 75 inputs were ok before the kill, the rerun asks for exactly the other 125 texts.
    EXPECT_EQ(asked.size(), 200 - before.size());
    for (size_t index : before) {
        // The model is sent the object with a space after each colon and comma, unlike the compact
        // line in tickets.jsonl. The key has to be spelled the same way, or the count would be 0
        // for any input and the check would prove nothing.
        std::string user = "{\"id\": " + std::to_string(index) + ", \"text\": \"ticket " + std::to_string(index) + "\"}";
        EXPECT_EQ(asked.count(user), 0u) << "input " << index << " ran again after its ok line";
    }
    EXPECT_NE(rerun.err.find(std::to_string(before.size()) + " done before"), std::string::npos) << rerun.err;
}

// Runs 31 inputs once whole and once as three shards, and expects the same lines from both. Shard
// k takes the indices with index % 3 == k, so shard 0 gets 11 inputs (0, 3, ... 30) and the other
// two get 10.
TEST(Batch, ShardsTogetherGiveTheLinesOfOneRun) {
    FakeModel model(std::chrono::milliseconds(1));
    Batch batch;
    batch.tickets(31);
    auto run = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--provider", model.provider(), "--each", "tickets.jsonl", "--jobs", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(batch.lirn(args).exit_code, 0);
    };
    run({"--out", "all.jsonl"});
    for (int shard = 0; shard < 3; ++shard) {
        std::string k = std::to_string(shard);
        run({"--shard", k + "/3", "--out", "shard." + k + ".jsonl"});
        for (const Line& line : results_of(batch.path("shard." + k + ".jsonl"))) EXPECT_EQ(line.index % 3, size_t(shard));
    }
    auto lines_of = [&](const std::vector<std::string>& files) {
        // A multiset ignores the order in which parallel jobs finish but keeps duplicates, so an
        // input run by two shards would show. Calls and tokens are not part of the comparison.
        std::multiset<std::string> lines;
        for (const std::string& file : files) {
            for (const Line& line : results_of(batch.path(file))) {
                lines.insert(std::to_string(line.index) + line.input + line.status + line.result);
            }
        }
        return lines;
    };
    std::multiset<std::string> sharded = lines_of({"shard.0.jsonl", "shard.1.jsonl", "shard.2.jsonl"});
    EXPECT_EQ(sharded, lines_of({"all.jsonl"}));
    EXPECT_EQ(sharded.size(), 31u);
}

// Two of the five inputs fail on their first request. The batch must still finish the others, exit
// with 1, and on a rerun ask for the failed two alone.
TEST(Batch, FailingInputsDoNotStopTheOthersAndRunAgainOnARerun) {
    FakeModel model(std::chrono::milliseconds(1));
    Batch batch;
    // The blank line takes no index, so the inputs are 0 "first", 1 "FAIL one", 2 the object, 3
    // "FAIL two" and 4 "last". Text that is not JSON is taken as a string.
    batch.write("mixed.jsonl", "first\nFAIL one\n\n{\"x\":[1,2]}\nFAIL two\nlast\n");
    // Retries off: the fake's one failure per text must reach the batch as a failed input.
    std::vector<std::string> args{"--provider", model.provider() + ",retries=0", "--each", "mixed.jsonl", "--out",
                                  "r.jsonl"};
    interop::ProcessResult first = batch.lirn(args);
    EXPECT_EQ(first.exit_code, 1) << first.err;
    std::vector<Line> lines = results_of(batch.path("r.jsonl"));
    ASSERT_EQ(lines.size(), 5u) << "the blank line is no input";
    std::map<size_t, Line> by_index;
    // Looked up by index from here on, so the checks do not rest on the order of the lines in the
    // file.
    for (const Line& line : lines) by_index[line.index] = line;
    EXPECT_EQ(by_index[0].result, "\"label:first\"");
    EXPECT_EQ(by_index[2].input, "{\"x\":[1,2]}");
    EXPECT_EQ(by_index[4].result, "\"label:last\"");
    for (size_t failed : {1, 3}) {
        EXPECT_EQ(by_index[failed].status, "error");
        EXPECT_NE(by_index[failed].result.find("model overloaded"), std::string::npos) << by_index[failed].result;
    }
    // One request with 3 prompt and 4 completion tokens, as the fake model reports them.
    EXPECT_EQ(by_index[0].calls, 1);
    EXPECT_EQ(by_index[0].tokens, 7);

    model.forget();
    // forget() does not reset which texts have failed, so both now get an answer and the exit code
    // turns to 0.
    interop::ProcessResult second = batch.lirn(args);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(model.asked(), (std::map<std::string, int>{{"FAIL one", 1}, {"FAIL two", 1}}));
    // Looks at ok lines alone, so it holds whether or not the error lines of the first run are
    // still in the file.
    EXPECT_EQ(ok_indices(results_of(batch.path("r.jsonl"))), (std::set<size_t>{0, 1, 2, 3, 4}));
}

// Measures the highest number of requests the model served at once. Eight jobs reach 8 only when
// the provider is marked concurrent; one job, or a provider without the mark, stays at 1.
TEST(Batch, JobsBoundHowManyRunAtOnce) {
    struct Case {
        bool concurrent;
        std::string jobs;
        int peak;
    };
    for (const Case& c : {Case{true, "8", 8}, Case{true, "1", 1}, Case{false, "8", 1}}) {
        // The latency is long compared with starting a request, so eight parallel requests overlap
        // and the peak really reaches 8. Sixteen inputs make two full rounds of eight.
        FakeModel model(std::chrono::milliseconds(150));
        Batch batch;
        batch.tickets(16);
        interop::ProcessResult run =
            batch.lirn({"--provider", model.provider(c.concurrent), "--each", "tickets.jsonl", "--jobs", c.jobs});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(model.peak(), c.peak) << "jobs " << c.jobs << (c.concurrent ? " concurrent" : " serial provider");
        // No --out is given, so the result lines are in the captured stdout.
        expect_complete(results_of(batch.path("stdout")), 16);
    }
}

// Expects a single batch span at the root, six input spans directly under it, and one run span for
// every input. Spans of other kinds just need a parent that is in the trace.
TEST(Batch, TracedBatchIsOneTreeWithASpanPerInput) {
    FakeModel model(std::chrono::milliseconds(5));
    Batch batch;
    batch.tickets(6);
    interop::ProcessResult run = batch.lirn(
        {"--provider", model.provider(), "--each", "tickets.jsonl", "--jobs", "3", "--trace", "trace.jsonl"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<Span> spans;
    size_t skipped = 0;
    std::string error;
    ASSERT_TRUE(read_trace_file(batch.path("trace.jsonl"), spans, skipped, error)) << error;
    EXPECT_EQ(skipped, 0u);
    std::map<SpanId, const Span*> by_id;
    std::vector<const Span*> roots;
    for (const Span& span : spans) {
        // Points into `spans`, which must not grow after this. The map is filled in a pass of its
        // own, so a child may stand before its parent in the file.
        by_id[span.span_id] = &span;
        if (span.parent_id == 0) roots.push_back(&span);
    }
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->kind, "batch");
    std::set<int64_t> indices;
    size_t runs = 0;
    for (const Span& span : spans) {
        if (span.parent_id == 0) continue;
        ASSERT_TRUE(by_id.count(span.parent_id)) << span.name << " has no parent in the trace";
        const Span& parent = *by_id[span.parent_id];
        if (span.kind == "input") {
            EXPECT_EQ(span.parent_id, roots[0]->span_id);
            const SpanValue* index = span.find("lirn.batch.index");
            ASSERT_NE(index, nullptr);
            indices.insert(std::get<int64_t>(*index));
            // The lane is named after the index, for example "input 3", and the run below shares
            // it, which keeps parallel inputs apart.
            EXPECT_EQ(span.lane, "input " + span_value_text(*index));
        } else if (span.kind == "run") {
            ++runs;
            EXPECT_EQ(parent.kind, "input");
            EXPECT_EQ(span.lane, parent.lane);
        }
    }
    // The set shows that all six indices occur; the count of runs shows that none ran twice.
    EXPECT_EQ(indices, (std::set<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(runs, 6u);
}

// Signals a running batch with INT and then TERM, and checks that inputs cut off midway leave no
// error line. With 40 inputs, 4 jobs and 400 ms a request the whole batch needs about 4 seconds,
// so a signal after the first 4 lines comes early.
TEST(Batch, InterruptCutsTheRunsInFlightAndARerunFinishes) {
    FakeModel model(std::chrono::milliseconds(400));
    Batch batch;
    batch.tickets(40);
    // Starts the batch writing to OUT, waits for its first lines, then sends the signal.
    auto cut_with = [&](const std::string& signal, const std::string& out) {
        // The batch runs in the background so the shell can poll its file and signal it. `wait
        // $pid` comes last, which makes the batch's exit code the shell's own.
        return batch.shell("\"$LIRN\" run labels.lirn --provider " + model.provider() +
                           " --each tickets.jsonl --jobs 4 --out " + out + " & pid=$!; " +
                           "until [ \"$(cat " + out + " 2>/dev/null | wc -l)\" -ge 4 ]; do sleep 0.02; done; " +
                           "kill -" + signal + " $pid; wait $pid");
    };
    interop::ProcessResult cut = cut_with("INT", "r.jsonl");
    // 128 plus the signal number: 2 for INT gives 130, and 15 for TERM gives 143 below.
    EXPECT_EQ(cut.exit_code, 130) << cut.err;
    std::vector<Line> partial = results_of(batch.path("r.jsonl"));
    EXPECT_GE(partial.size(), 4u);
    // Fewer than half of the inputs shows that the signal stopped the batch instead of letting it
    // run out.
    EXPECT_LT(partial.size(), 20u);
    for (const Line& line : partial) EXPECT_EQ(line.status, "ok") << "a cut run is not a failure";

    // Writes to a file of its own. In r.jsonl the poll would find 4 lines at once and signal
    // before the batch had got going, and the partial results needed for the rerun would change.
    interop::ProcessResult term = cut_with("TERM", "t.jsonl");
    EXPECT_EQ(term.exit_code, 143) << term.err;

    model.forget();
    // Forty jobs let all remaining inputs run in one round of 400 ms. The number of jobs may
    // differ from that of the run being resumed.
    interop::ProcessResult rerun = batch.lirn({"--provider", model.provider(), "--each", "tickets.jsonl", "--out",
                                               "r.jsonl", "--jobs", "40"});
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    expect_complete(results_of(batch.path("r.jsonl")), 40);
}

// Covers the two other input sources, using scripts that call no model: a directory, whose files
// are passed as paths, and stdin, read line by line.
TEST(Batch, InputsFromADirectoryAndFromStdin) {
    Batch batch;
    std::filesystem::create_directory(batch.path("docs"));
    std::filesystem::create_directory(batch.path("docs/nested"));
    batch.write("docs/b.txt", "B");
    // Written after b.txt yet expected at index 0, so the files have to be numbered in name order.
    // The nested directory must not become an input.
    batch.write("docs/a.txt", "A");
    batch.write("read.lirn", "flow F { debug = false } main { return file->read(__input__) }");
    interop::ProcessResult from_directory = batch.shell("\"$LIRN\" run read.lirn --each docs");
    EXPECT_EQ(from_directory.exit_code, 0) << from_directory.err;
    std::vector<Line> lines = results_of(batch.path("stdout"));
    ASSERT_EQ(lines.size(), 2u) << "one input per regular file";
    std::map<size_t, Line> by_index;
    for (const Line& line : lines) by_index[line.index] = line;
    EXPECT_EQ(by_index[0].input, "\"docs/a.txt\"");
    EXPECT_EQ(by_index[0].result, "\"A\"");
    EXPECT_EQ(by_index[1].result, "\"B\"");

    batch.write("echo.lirn", "flow F { debug = false } main { return __input__ }");
    // The first two lines are JSON and arrive as the number 1 and the string two. The third is not
    // JSON and arrives as the plain string three, so its result is quoted just like the second.
    interop::ProcessResult from_stdin = batch.shell("printf '1\\n\"two\"\\nthree\\n' | \"$LIRN\" run echo.lirn --each -");
    EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
    std::multiset<std::string> results;
    for (const Line& line : results_of(batch.path("stdout"))) results.insert(line.result);
    EXPECT_EQ(results, (std::multiset<std::string>{"1", "\"two\"", "\"three\""}));
}

TEST(Batch, ShippedExampleRunsOfflineWithTheEchoProvider) {
    Batch batch;
    std::string examples = std::string(LIRN_SOURCE_DIR) + "/examples/batch/";
    // Runs inside the examples directory, so the script and its inputs are found by their relative
    // names, while the redirect puts the results in the batch directory and not in the source
    // tree.
    interop::ProcessResult run = batch.shell("cd '" + examples + "' && \"$LIRN\" run classify.lirn --echo-provider openai "
                                             "--each tickets.jsonl --jobs 8 > '" + batch.path("r.jsonl") + "'");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expect_complete(results_of(batch.path("r.jsonl")), 100);
}

// Resumes from a file whose last line is broken off, then offers the same file to a batch with
// other inputs. The first must be repaired and completed, the second refused with the file left at
// its three lines.
TEST(Batch, ResultsFileRepairAndMismatch) {
    Batch batch;
    batch.write("echo.lirn", "flow F { debug = false } main { return __input__ }");
    batch.write("in.jsonl", "\"a\"\n\"b\"\n\"c\"\n");
    // A run killed while writing leaves half a line; it is cut off and its input runs again.
    batch.write("r.jsonl", "{\"index\":0,\"input\":\"a\",\"status\":\"ok\",\"result\":\"a\"}\n{\"index\":1,\"inp");
    interop::ProcessResult repaired = batch.shell("\"$LIRN\" run echo.lirn --each in.jsonl --out r.jsonl");
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_NE(repaired.err.find("unfinished last line"), std::string::npos) << repaired.err;
    // Index 0 keeps its old line, and 1 and 2 are run. Reading the file also shows that the half
    // line is gone, since it would not parse.
    expect_complete(results_of(batch.path("r.jsonl")), 3);

    // Results of another batch are not taken for this one's.
    batch.write("other.jsonl", "\"x\"\n\"b\"\n\"c\"\n");
    // Only the input at index 0 differs, "x" against "a", and that is enough for the refusal.
    interop::ProcessResult mismatch = batch.shell("\"$LIRN\" run echo.lirn --each other.jsonl --out r.jsonl");
    EXPECT_EQ(mismatch.exit_code, 2);
    EXPECT_NE(mismatch.err.find("another batch"), std::string::npos) << mismatch.err;
    EXPECT_EQ(count_lines(batch.path("r.jsonl")), 3u);
}

// Bad command lines must exit with 2 and name the problem on stderr.
TEST(Batch, BadFlagsAreUsageErrors) {
    Batch batch;
    batch.write("in.jsonl", "1\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The numbers must be whole and in range: "8x" has a trailing letter, and shard 3/3 is one too
    // high because shards count from 0, so 2/3 is the last. The remaining cases cover an option
    // without its partner, a flag without its value and an input file that does not exist.
    for (const Case& c : {Case{{"--each", "in.jsonl", "--jobs", "0"}, "--jobs takes"},
                          Case{{"--each", "in.jsonl", "--jobs", "8x"}, "--jobs takes"},
                          Case{{"--each", "in.jsonl", "--shard", "3/3"}, "--shard takes"},
                          Case{{"--each", "in.jsonl", "--shard", "-1/3"}, "--shard takes"},
                          Case{{"--each", "in.jsonl", "--shard", "1"}, "--shard takes"},
                          Case{{"--out", "r.jsonl"}, "need --each"},
                          Case{{"--each"}, "--each needs a value"},
                          Case{{"--each", "missing.jsonl"}, "cannot read inputs"}}) {
        interop::ProcessResult run = batch.lirn(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// A one-node Slurm cluster of scripts/slurm-cluster.sh, stopped however the test ends.
class SlurmCluster {
public:
    SlurmCluster() {
        interop::ProcessResult start = script("start");
        started_ = start.exit_code == 0;
        // Exit code 3 from the script means that a cluster cannot run on this machine, and the
        // test is skipped. Any other code but 0 leaves both flags false, and the test fails with
        // the script's stderr as its message.
        unavailable_ = start.exit_code == 3;
        message_ = start.err;
    }
    // Runs even when the start failed, so whatever a partial start left behind is also given to
    // the stop command.
    ~SlurmCluster() { script("stop"); }

    bool started() const { return started_; }
    bool unavailable() const { return unavailable_; }
    const std::string& message() const { return message_; }
    std::string conf() const { return dir_.file("cluster/slurm.conf"); }

private:
    interop::ProcessResult script(const std::string& command) const {
        std::string path = std::string(LIRN_SOURCE_DIR) + "/scripts/slurm-cluster.sh";
        interop::ProcessResult result = interop::execute({"sh", path, command, dir_.file("cluster")}, dir_.path(),
                                                         interop::Limits{}, ExecutionControl().child(120, "slurm"));
        std::ifstream err(dir_.file("stderr"));
        result.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
        return result;
    }

    interop::Temporary dir_;
    bool started_ = false;
    bool unavailable_ = false;
    std::string message_;
};

// Joins the files of tasks 0 to 3, grouped by task and not sorted by index. A task that has not
// created its file yet is passed over, so this can be polled while the array is running.
std::vector<Line> merged_results(const Batch& batch) {
    std::vector<Line> lines;
    for (int task = 0; task < 4; ++task) {
        std::string file = batch.path("results." + std::to_string(task) + ".jsonl");
        if (!std::filesystem::exists(file)) continue;
        std::vector<Line> part = results_of(file);
        lines.insert(lines.end(), part.begin(), part.end());
    }
    return lines;
}

// Wall time on a clock that never steps back, covering everything the action waits for.
double seconds_of(const std::function<void()>& action) {
    auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shipped array job, submitted unchanged to a real Slurm, then cancelled midway and resumed.
TEST(BatchSlurm, ArrayJobCompletesAndResumesAfterCancel) {
    SlurmCluster cluster;
    if (cluster.unavailable()) GTEST_SKIP() << "no Slurm cluster can start here: " << cluster.message();
    ASSERT_TRUE(cluster.started()) << cluster.message();
    Batch batch;
    std::string examples = std::string(LIRN_SOURCE_DIR) + "/examples/batch/";
    for (const char* name : {"classify.lirn", "classify.sbatch", "tickets.jsonl"}) {
        // Works on copies, so the results land in the private directory and the shipped example
        // stays as it is.
        std::filesystem::copy_file(examples + name, batch.path(name));
    }
    std::vector<std::string> texts;
    std::ifstream tickets(batch.path("tickets.jsonl"));
    // Position in this list equals the ticket's index, which lets the last check turn an index
    // from the results back into the text the model was asked.
    for (std::string line; std::getline(tickets, line);) texts.push_back(json_read_strict(line).find("text")->s());
    ASSERT_EQ(texts.size(), 100u);
    // Waits by polling: `sbatch --wait` checks back only every few seconds, which would hide the array's time.
    const std::string until_done = " && while [ -n \"$(squeue -h -j $job 2>/dev/null)\" ]; do sleep 0.05; done";
    auto environment = [&](const FakeModel& model, int jobs) {
        // Goes in front of a shell line and exports the cluster's configuration, the fake model's
        // address and the job count, so the batch script itself needs no change.
        return "export SLURM_CONF='" + cluster.conf() + "' LIRN_OPENAI_URL='" + model.url() +
               "' LIRN_JOBS=" + std::to_string(jobs) + "; ";
    };

    FakeModel model(std::chrono::milliseconds(100));
    interop::ProcessResult array;
    double array_seconds = seconds_of([&] { array = batch.shell(environment(model, 4) + "job=$(sbatch --parsable classify.sbatch)" + until_done); });
    ASSERT_EQ(array.exit_code, 0) << array.out << array.err;
    expect_complete(merged_results(batch), 100);
    double single_seconds = seconds_of([&] {
        EXPECT_EQ(batch.shell(environment(model, 4) + "\"$LIRN\" run classify.lirn --provider openai=openai,concurrent "
                              "--each tickets.jsonl --jobs 4 --out single.jsonl").exit_code, 0);
    });
    expect_complete(results_of(batch.path("single.jsonl")), 100);
    // The times are printed and not checked, since they depend on the machine. The single run
    // cannot take less than 2.5 s: 100 inputs, 4 at a time, make 25 rounds of 100 ms.
    std::cout << "100 inputs at 100 ms: 4-task Slurm array " << array_seconds << " s, one machine --jobs 4 "
              << single_seconds << " s\n";

    // A rerun, cancelled once some tickets are done, then submitted again.
    for (int task = 0; task < 4; ++task) std::filesystem::remove(batch.path("results." + std::to_string(task) + ".jsonl"));
    // A second model with its own counts. The longer latency and the lower job count leave more
    // time for the cancel to land before the array ends.
    FakeModel slow(std::chrono::milliseconds(300));
    interop::ProcessResult submitted = batch.shell(environment(slow, 2) + "sbatch --parsable classify.sbatch");
    ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
    // With --parsable, sbatch prints the job id, followed by a semicolon and the cluster name
    // where there is one. Both "12\n" and "12;name\n" become "12".
    std::string job = submitted.out.substr(0, submitted.out.find_first_of(";\n"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline keeps the test from hanging when the array never gets going; the check for 20
    // finished tickets then fails below.
    while (merged_results(batch).size() < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Waits until the cancelled job has left the queue, so no task should still be adding lines
    // while the results are read.
    EXPECT_EQ(batch.shell(environment(slow, 2) + "job=" + job + "; scancel $job" + until_done).exit_code, 0);
    std::set<size_t> before = ok_indices(merged_results(batch));
    ASSERT_GE(before.size(), 20u);
    // As in the kill test, some tickets must be done and some must be left, or the resume would
    // prove nothing.
    ASSERT_LT(before.size(), 100u) << "the cancel came after the array had finished";

    slow.forget();
    // The same script is submitted again over the partial result files, this time with 4 jobs
    // instead of 2.
    interop::ProcessResult resumed = batch.shell(environment(slow, 4) + "job=$(sbatch --parsable classify.sbatch)" + until_done);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    expect_complete(merged_results(batch), 100);
    std::map<std::string, int> asked = slow.asked();
    // With 30 tickets done before the cancel, the second array must ask for exactly 70 texts, none
    // of them from the finished tickets.
    EXPECT_EQ(asked.size(), 100 - before.size());
    for (size_t index : before) EXPECT_EQ(asked.count(texts[index]), 0u) << "ticket " << index << " ran again";
}

}  // namespace
}  // namespace lirn
