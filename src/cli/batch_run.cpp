// The batch driver: a pool of runs, one interpreter each, results appended as they finish.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <functional>
#include <streambuf>
#include <thread>
#include <unordered_set>

#include "cli/batch.h"
#include "cli/batch_inputs.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "modules/json.h"
#include "orchestration/interpreter.h"
#include "trace/run_totals.h"
#include "trace/tracer.h"

namespace lirn {

// Drives a batch from its inputs to an exit status: run_batch reads the inputs, keeps those of
// this shard that have no ok line yet, and hands them to a BatchRunner. Its worker threads draw
// positions from one atomic counter and give each input a new interpreter, whose providers are
// wrapped to count calls. Results go straight to the shared writer, while printed text is gathered
// per run and shown on stderr in blocks. The calling thread meanwhile watches for a stop signal or
// a failed write and cancels the runs in flight through per-worker slots. Summary and exit status
// come after the join.
LirnValue run_with_input(Interpreter& interpreter, const LirnNode* program, const LirnValue& input) {
    interpreter.set_input(input);
    return interpreter.run(program);
}

namespace {

// Model calls and tokens of one run; a run's parallel branches count from their own threads.
struct RunMeter {
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> tokens{0};
};

// What one run sees of a shared provider: the same adapter, its calls counted for this run.
// An adapter that serves one request at a time gets one batch-wide lock, since each run's
// interpreter would otherwise lock only against itself.
class MeteredProvider : public IProviderAdapter {
public:
    // A null `serial` means calls go through unlocked. The meter is held by reference, so it has
    // to outlive this wrapper; run_one declares it before the interpreter for that reason.
    MeteredProvider(ProviderPtr inner, std::shared_ptr<std::timed_mutex> serial, RunMeter& meter)
        : inner_(std::move(inner)), serial_(std::move(serial)), meter_(meter) {}

    std::string provider_name() const override { return inner_->provider_name(); }
    bool is_available() const override { return inner_->is_available(); }
    // True even for a one-at-a-time adapter, because complete() does the serializing itself with
    // the batch-wide lock.
    bool supports_concurrent_requests() const override { return true; }

    LLMResponse complete(const LLMRequest& request) override {
        std::unique_lock<std::timed_mutex> lock;
        // The wait gets the request's own control, or a default one when the request carries none.
        // The lock is then held until the response is back and counted.
        if (serial_) lock = lock_interruptibly(*serial_, request.control ? *request.control : ExecutionControl());
        // Counted before the request goes out, so a call that throws still shows as a call, with
        // no tokens added.
        meter_.calls.fetch_add(1);
        LLMResponse response = inner_->complete(request);
        meter_.tokens.fetch_add(response.tokens);
        return response;
    }

private:
    ProviderPtr inner_;
    std::shared_ptr<std::timed_mutex> serial_;
    RunMeter& meter_;
};

// What one run prints and logs, passed on in blocks so that runs do not interleave line by
// line, and a run that prints without end holds at most one block in memory.
class RunOutput : public std::streambuf {
public:
    using Sink = std::function<void(const std::string&)>;
    explicit RunOutput(Sink sink) : sink_(std::move(sink)) {}
    // Passes on what is left when a run ends without filling a block. The sink must still be
    // callable then.
    ~RunOutput() override { pass_on(); }
    RunOutput(const RunOutput&) = delete;
    RunOutput& operator=(const RunOutput&) = delete;

    void pass_on() {
        if (!text_.empty()) sink_(text_);
        text_.clear();
    }

protected:
    // The buffer sets up no put area, so single characters arrive here one by one. not_eof turns
    // an eof argument into another value, since returning eof would tell the stream that the write
    // failed.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            char one = traits_type::to_char_type(c);
            append(&one, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        append(data, static_cast<size_t>(size));
        return size;
    }

private:
    // A threshold, not a cap: the size is checked after the append, so 65,000 held bytes plus a
    // write of 1,000 leave as one block of 66,000.
    static constexpr size_t kBlockBytes = 65536;

    void append(const char* data, size_t size) {
        text_.append(data, size);
        if (text_.size() >= kBlockBytes) pass_on();
    }

    Sink sink_;
    std::string text_;
};

// One per adapter for the whole batch. The wrappers of all runs share the same mutex, which is
// what makes the lock reach across interpreters.
struct SharedProvider {
    ProviderPtr adapter;
    std::shared_ptr<std::timed_mutex> serial;  // null for adapters that take concurrent requests
};

// The cancellation flag of the run a worker has in flight, so a stop can reach it.
struct WorkerSlot {
    std::mutex mutex;
    CancelFlag running;
};

// Added to by the workers and read by the watching thread for the progress line, hence atomics. A
// run cut by a stop appears in none of them.
struct Totals {
    std::atomic<size_t> ok{0};
    std::atomic<size_t> failed{0};
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> tokens{0};
};

struct RunRecord {
    size_t index;
    bool ok;
    std::string value;  // result JSON, or the error text
    double seconds;
    int64_t calls;
    int64_t tokens;
};

// The input and an ok result are already JSON and go in as they are; only the error text needs
// quoting and escaping. A failed run gives, for example,
// {"index":3,"input":"a","status":"error","error":"no
// key","duration":1.250,"calls":2,"tokens":40}.
std::string results_line(const RunRecord& record, const BatchInput& input) {
    std::string line = "{\"index\":" + std::to_string(record.index) + ",\"input\":" + input.json;
    if (record.ok) {
        line += ",\"status\":\"ok\",\"result\":" + record.value;
    } else {
        line += ",\"status\":\"error\",\"error\":\"" + json_escape_str(record.value) + "\"";
    }
    // The fixed text takes 32 characters and two 64-bit numbers at most 20 each, which leaves 23
    // for the duration beside the closing null.
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ",\"duration\":%.3f,\"calls\":%lld,\"tokens\":%lld}", record.seconds,
                  static_cast<long long>(record.calls), static_cast<long long>(record.tokens));
    return line + numbers;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds to whole seconds first, so 59.6 becomes "1m0s" and not "60s". From an hour on the seconds
// are dropped: 3725 gives "1h2m".
std::string duration_text(double seconds) {
    long long whole = static_cast<long long>(seconds + 0.5);
    if (whole < 60) return std::to_string(whole) + "s";
    if (whole < 3600) return std::to_string(whole / 60) + "m" + std::to_string(whole % 60) + "s";
    return std::to_string(whole / 3600) + "h" + std::to_string(whole / 60 % 60) + "m";
}

// Keeps references to the options, program, inputs and writer, so they must outlive it. Workers
// share it without a general lock: the inputs and pending list do not change during the run,
// counters and flags are atomic, and stderr has its own mutex.
class BatchRunner {
public:
    BatchRunner(const BatchOptions& options, const BatchProgram& program, const std::vector<ProviderPtr>& providers,
                const std::vector<BatchInput>& inputs, std::vector<size_t> pending, ResultsWriter& writer,
                TraceContext trace)
        : options_(options), program_(program), inputs_(inputs), pending_(std::move(pending)), writer_(writer),
          terminal_(::isatty(STDERR_FILENO) == 1), trace_(std::move(trace)) {
        for (const ProviderPtr& provider : providers) {
            auto serial = provider->supports_concurrent_requests() ? nullptr : std::make_shared<std::timed_mutex>();
            providers_.push_back({provider, std::move(serial)});
        }
    }

    // Runs every pending input; returns the signal that stopped the batch, 0 when none did.
    int run() {
        // Set before any thread starts, since the progress rate and elapsed() count from it.
        start_ = std::chrono::steady_clock::now();
        // Three pending inputs with four jobs start three threads. With nothing pending there are
        // no workers, and watch() returns at once.
        size_t workers = std::min(pending_.size(), static_cast<size_t>(options_.jobs));
        // Sized once and never resized, because the threads hold references to its elements.
        std::vector<WorkerSlot> slots(workers);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < workers; ++i) threads.emplace_back([this, &slots, i] { work(slots[i]); });
        watch(slots);
        for (std::thread& thread : threads) thread.join();
        if (terminal_) std::cerr << "\r\033[K";
        return StopSignals::received();
    }

    const Totals& totals() const { return totals_; }
    const ModelCallLedger& ledger() const { return *ledger_; }
    // Whether the runs' flow lets info lines through (every run has the same flow).
    bool logs_info() const { return logs_info_.load(); }
    // Counts up to the moment of the call, so two calls give different values.
    double elapsed() const { return seconds_since(start_); }
    bool write_failed() const { return write_failed_.load(); }

private:
    // Watches for a stop signal in 10 ms slices and redraws the progress line meanwhile.
    void watch(std::vector<WorkerSlot>& slots) {
        auto last_draw = std::chrono::steady_clock::time_point();
        // Waits for the workers to finish even after a stop, so the join that follows has little
        // left to wait for.
        while (finished_workers_.load() < slots.size()) {
            // The exchange lets the cancelling sweep happen once. It also sets stopping_ before
            // the slots are read, an order that run_one relies on.
            if ((StopSignals::received() != 0 || write_failed_.load()) && !stopping_.exchange(true)) {
                for (WorkerSlot& slot : slots) {
                    // The lock keeps the worker from replacing or clearing the flag between the
                    // test and the store.
                    std::lock_guard<std::mutex> guard(slot.mutex);
                    if (slot.running) slot.running->store(true);
                }
            }
            if (terminal_ && seconds_since(last_draw) >= 0.25) {
                draw_progress();
                last_draw = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void work(WorkerSlot& slot) {
        for (;;) {
            // Gives each position to one worker. Counting past the end does no harm, and a
            // position drawn after a stop is dropped and later reported as not run.
            size_t next = next_.fetch_add(1);
            if (next >= pending_.size() || stopping_.load()) break;
            run_one(pending_[next], slot);
        }
        // Has to be the worker's last step: watch() returns once this count reaches the number of
        // slots.
        finished_workers_.fetch_add(1);
    }

    void run_one(size_t index, WorkerSlot& slot) {
        auto started = std::chrono::steady_clock::now();
        // Meter, buffer and stream are declared before the interpreter, so they are destroyed
        // after it and stay valid for whatever it still counts or prints.
        RunMeter meter;
        RunOutput buffer([this](const std::string& text) { show_output(text); });
        std::ostream output(&buffer);
        // Each input a span of its own under the batch's, on a lane of its own: runs overlap.
        TraceContext input_trace = trace_;
        const std::string lane = "input " + std::to_string(index);
        input_trace.lane = lane;
        SpanScope input_span(input_trace, lane, "input", 0);
        input_span.set("lirn.batch.index", static_cast<int64_t>(index));
        Interpreter interpreter;
        interpreter.set_source(program_.file, program_.source);
        interpreter.set_output(output);
        interpreter.set_diagnostics(output);
        interpreter.set_tracer(input_trace.tracer, input_trace.parent, lane);
        interpreter.set_call_ledger(ledger_);
        interpreter.set_branch_workers(static_cast<size_t>(options_.workers));
        interpreter.set_http_tap(options_.http_tap);
        interpreter.set_embedding_endpoint(options_.embed_endpoint);
        for (const SharedProvider& shared : providers_) {
            interpreter.register_provider(std::make_shared<MeteredProvider>(shared.adapter, shared.serial, meter));
        }
        {
            // Filling the slot comes before reading stopping_, while watch() sets stopping_ before
            // reading the slots. Whichever goes first, a stop is noticed on one side or the other.
            std::lock_guard<std::mutex> guard(slot.mutex);
            slot.running = interpreter.cancel_flag();
        }
        // A stop that came before the slot was filled finds no flag to set.
        if (stopping_.load()) interpreter.cancel_flag()->store(true);
        // Starts as failed; only a run that both returns and turns into JSON is marked ok.
        RunRecord record{index, false, "", 0, 0, 0};
        try {
            record.value = json_stringify(run_with_input(interpreter, program_.program, inputs_[index].value));
            record.ok = true;
        } catch (const std::exception& error) {
            record.value = error.what();
            input_span.fail(record.value);
        }
        // Only ever switched off, so one run that holds back info lines decides for the batch.
        if (!interpreter.logs_info()) logs_info_.store(false);
        {
            // The run is over, so a stop arriving from here on has nothing to cancel in this slot.
            std::lock_guard<std::mutex> guard(slot.mutex);
            slot.running = nullptr;
        }
        record.seconds = seconds_since(started);
        record.calls = meter.calls.load();
        record.tokens = meter.tokens.load();
        // Shows the run's remaining output before its result is written and counted, rather than
        // when the buffer is destroyed.
        buffer.pass_on();
        // A run cut by the stop has not failed; the rerun does it again.
        if (!record.ok && stopping_.load()) return;
        // A failed write is left for watch() to act on, which stops the batch as a signal would.
        // The run itself still counts in the totals.
        if (!writer_.append(results_line(record, inputs_[index]))) write_failed_.store(true);
        (record.ok ? totals_.ok : totals_.failed).fetch_add(1);
        totals_.calls.fetch_add(record.calls);
        totals_.tokens.fetch_add(record.tokens);
    }

    // What a run printed and logged, as one block on stderr: the results stream stays JSON lines.
    void show_output(const std::string& text) {
        if (text.empty()) return;
        // Shared with draw_progress, so a block and the progress line cannot mix. The line is
        // erased first and comes back with the next redraw.
        std::lock_guard<std::mutex> guard(stderr_mutex_);
        if (terminal_) std::cerr << "\r\033[K";
        std::cerr << text;
        // Without a closing newline, the next progress line, which starts with a carriage return,
        // would overwrite the end of the text.
        if (text.back() != '\n') std::cerr << "\n";
        std::cerr.flush();
    }

    void draw_progress() {
        size_t done = totals_.ok.load() + totals_.failed.load();
        double elapsed = seconds_since(start_);
        double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        // With 20 of 50 done in 10 seconds the rate is 2 per second, and the 30 left show as
        // "15s". Until a first run finishes there is no rate, so "?" stands in.
        std::string left = rate > 0 ? duration_text(static_cast<double>(pending_.size() - done) / rate) : "?";
        char line[160];
        std::snprintf(line, sizeof line, "\r%zu/%zu done, %zu failed, %.1f/s, %s left\033[K", done, pending_.size(),
                      totals_.failed.load(), rate, left.c_str());
        std::lock_guard<std::mutex> guard(stderr_mutex_);
        std::cerr << line << std::flush;
    }

    const BatchOptions& options_;
    const BatchProgram& program_;
    const std::vector<BatchInput>& inputs_;
    const std::vector<size_t> pending_;
    ResultsWriter& writer_;
    const bool terminal_;
    std::vector<SharedProvider> providers_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> finished_workers_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> write_failed_{false};
    std::mutex stderr_mutex_;
    Totals totals_;
    const TraceContext trace_;
    // Every run's interpreter gets this same ledger, so its totals cover the batch.
    std::shared_ptr<ModelCallLedger> ledger_ = std::make_shared<ModelCallLedger>();
    std::atomic<bool> logs_info_{true};
};

// The four input counts after `in_shard` add up to it. The rate covers only runs finished this
// time, not those done before.
void print_summary(const BatchRunner& runner, size_t in_shard, size_t skipped, size_t cut) {
    const Totals& totals = runner.totals();
    double elapsed = runner.elapsed();
    size_t ran = totals.ok.load() + totals.failed.load();
    char line[256];
    std::snprintf(line, sizeof line,
                  "batch: %zu inputs, %zu done before, %zu ok, %zu failed, %zu not run; %lld model calls, %lld tokens; "
                  "%.1fs (%.1f/s)\n",
                  in_shard, skipped, totals.ok.load(), totals.failed.load(), cut,
                  static_cast<long long>(totals.calls.load()), static_cast<long long>(totals.tokens.load()), elapsed,
                  elapsed > 0 ? static_cast<double>(ran) / elapsed : 0.0);
    std::cerr << line;
}

}  // namespace

int run_batch(const BatchOptions& options, const BatchProgram& program, const std::vector<ProviderPtr>& providers,
              const BatchReporting& reporting) {
    std::vector<BatchInput> inputs;
    std::unordered_set<size_t> finished;
    try {
        inputs = read_batch_inputs(options.inputs);
        // Without a results file nothing counts as finished, so every input of the shard runs.
        if (!options.out.empty()) finished = read_finished(options.out, inputs, std::cerr);
    } catch (const std::exception& error) {
        std::cerr << "lirn: " << error.what() << "\n";
        return kExitUsage;
    }
    std::vector<size_t> pending;
    size_t in_shard = 0;
    // Shard 1 of 3 over 8 inputs takes indices 1, 4 and 7. If 4 is already finished, 1 and 7 are
    // pending and one counts as skipped.
    for (size_t index = static_cast<size_t>(options.shard); index < inputs.size();
         index += static_cast<size_t>(options.shards)) {
        ++in_shard;
        if (!finished.count(index)) pending.push_back(index);
    }
    size_t skipped = in_shard - pending.size();

    std::unique_ptr<ResultsWriter> writer;
    try {
        // Opened after read_finished, which may cut an unfinished last line, and before any run,
        // so an unusable path costs no model calls.
        writer = std::make_unique<ResultsWriter>(options.out);
    } catch (const std::exception& error) {
        std::cerr << "lirn: " << error.what() << "\n";
        return kExitUsage;
    }
    StopSignals signals;
    TraceContext trace{reporting.tracer, 0, "main", program.file, ""};
    SpanScope batch_span(trace, "batch " + program.file, "batch", 0);
    batch_span.set("lirn.batch.inputs", static_cast<int64_t>(pending.size()));
    // Takes a copy of `pending`, whose size is needed again below.
    BatchRunner runner(options, program, providers, inputs, pending, *writer, trace);
    int stop_signal = runner.run();
    const Totals& totals = runner.totals();
    // Covers inputs never started and runs cut by the stop.
    size_t not_run = pending.size() - totals.ok.load() - totals.failed.load();
    print_summary(runner, in_shard, skipped, not_run);
    if (reporting.totals || (runner.ledger().calls() > 0 && runner.logs_info())) {
        print_run_totals(runner.ledger().totals(), runner.elapsed(), std::cerr);
    }
    // Checked ahead of the signal and the failure count, as a failed write can end the batch with
    // no signal and no failed run.
    if (runner.write_failed()) {
        std::cerr << "lirn: writing results failed; the missing inputs run again on a rerun\n";
        return kExitErrors;
    }
    // An interrupt, signal 2, gives status 130.
    if (stop_signal != 0) return 128 + stop_signal;
    return totals.failed.load() == 0 ? kExitOk : kExitErrors;
}

}  // namespace lirn
