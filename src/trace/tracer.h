// The tracer of a run: span ids, the JSON-lines writer, listeners such as the OTLP exporter,
// and the scoped span that the interpreter opens around each unit of work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "trace/span.h"

namespace lirn {

struct TraceSlot;

// The trace file. Lines are gathered in a buffer and written in large pieces of whole lines:
// when the buffer is full, when the file is closed, and at the latest kFlushInterval after a
// line came, by a thread the file keeps for that. A crash handler can write what is buffered
// (flush_for_crash); a process killed outright loses at most the last interval's lines.
class TraceFile {
public:
    // How long a finished span may wait in memory before it is written.
    static constexpr std::chrono::milliseconds kFlushInterval{200};
    // The buffer's size; a longer line is written on its own.
    static constexpr size_t kBufferBytes = 1 << 16;

    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Creates or truncates `path`; false with `error` set when it cannot.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return slot_ != nullptr; }
    // Appends one whole line; any thread may call it.
    void append(std::string_view line);
    // Writes what is buffered and closes the file.
    void close();

    // Writes the buffered lines of every open trace file. Async-signal-safe (no lock, no
    // allocation), for a handler of a crash signal; the file takes no more lines after it.
    static void flush_for_crash();

private:
    bool write_buffer();
    bool write_piece(const char* data, size_t size);
    void run_flusher();

    TraceSlot* slot_ = nullptr;  // the buffer and the descriptor, where a crash handler finds them
    bool stopped_ = false;  // the file can take no more lines
    bool closing_ = false;
    bool flusher_idle_ = false;  // waiting for a line, not for a time: the next line wakes it
    std::chrono::steady_clock::time_point oldest_;  // when the first line still buffered came
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread flusher_;
};

class Tracer {
public:
    // `record_content`: prompts and answers go into model-call spans.
    explicit Tracer(bool record_content = false);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Starts the trace file (truncating it); false with `error` set when it cannot be created.
    bool open_file(const std::string& path, std::string& error);
    // Called with every finished span, on the thread that finished it.
    void add_listener(std::function<void(const Span&)> listener);

    const std::string& trace_id() const { return trace_id_; }
    SpanId new_span_id();
    bool record_content() const { return record_content_; }
    // A new span to fill in. Finished spans go back to a list their thread keeps, emptied
    // but for the room of their texts and attributes: a thread that has finished as many
    // spans as it keeps open at once allocates nothing for the next ones.
    static std::unique_ptr<Span> take_span();
    // Appends the span to the file as one whole line, tells the listeners, and gives the span
    // back to this thread's list. The span gets the trace's id only when a listener is there
    // to see it: the file's lines carry it anyway.
    void finish(std::unique_ptr<Span> span);

    static int64_t now_ns();

private:
    bool record_content_;
    std::string trace_id_;
    uint64_t id_base_;
    std::atomic<uint64_t> next_id_{0};
    TraceFile file_;
    std::mutex mutex_;
    std::vector<std::function<void(const Span&)>> listeners_;
    // Set once the first listener is in: until then a span takes no lock for them.
    std::atomic<bool> has_listeners_{false};
};

// Where an interpreter's spans go: the shared tracer (null when not tracing), the span that
// encloses the work now running, and the lane that work belongs to.
struct TraceContext {
    Tracer* tracer = nullptr;
    SpanId parent = 0;
    std::string lane = "main";
    std::string file;
    // The text of the last failure recorded here; spans unwound by it carry it too.
    std::string last_error;
};

// The text of a failure as a span records it; empty for the language's `return` signal.
std::string describe_failure(std::exception_ptr failure);

// One span from construction to destruction; inert when the context has no tracer. While it
// lives, spans opened in the same context nest under it. A span left by an exception is
// marked failed with the context's last recorded failure. The name may be given in parts,
// which are joined only when tracing: an untraced run builds no names.
class SpanScope {
public:
    SpanScope(TraceContext& context, std::string_view name, const char* kind, int line)
        : SpanScope(context, {name}, kind, line) {}
    SpanScope(TraceContext& context, std::initializer_list<std::string_view> name, const char* kind, int line);
    ~SpanScope();
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;

    bool active() const { return span_ != nullptr; }
    bool record_content() const { return active() && context_.tracer->record_content(); }
    SpanId id() const { return active() ? span_->span_id : 0; }
    // The value is made only when tracing: an untraced run copies no text for its spans.
    template <class Value>
    void set(SpanKey key, Value&& value) {
        if (active()) span_->set(key, std::forward<Value>(value));
    }
    void fail(const std::string& error);
    // Runs `body`, recording the failure that leaves it before passing it on.
    template <class Body>
    auto guard(Body&& body) -> decltype(body()) {
        try {
            return body();
        } catch (...) {
            fail(describe_failure(std::current_exception()));
            throw;
        }
    }

private:
    TraceContext& context_;
    std::unique_ptr<Span> span_;  // null when not tracing; its parent id is the context's to restore
    int exceptions_at_start_;
    bool explicitly_failed_ = false;
};

}  // namespace lirn
