// The tracer of a run: span ids, the JSON-lines writer, listeners such as the OTLP exporter,
// and the scoped span that the interpreter opens around each unit of work.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trace/span.h"

namespace lirn {

// The trace file. A regular file is written through a shared memory mapping: a line is
// copied into the page cache without a system call, and what is copied survives the process
// being killed as a write would. The mapping grows by chunks that are allocated on disk first,
// so a full disk turns into ordinary writes instead of a fault. Chunks are huge pages, aligned
// in the file and in memory, so that where the file system keeps the file in huge pages one
// fault maps a chunk. Anything else (a pipe, a terminal) is written with one write per line.
class TraceFile {
public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Creates or truncates `path`; false with `error` set when it cannot.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return fd_ >= 0; }
    // Appends one whole line; the caller serialises calls.
    void append(std::string_view line);
    // Trims the file to what was written and closes it.
    void close();

private:
    bool map_room_for(size_t bytes);
    void unmap();
    void write_line(std::string_view line);

    int fd_ = -1;
    bool mapped_ = false;
    bool stopped_ = false;  // the file can take no more lines
    char* map_ = nullptr;
    size_t map_size_ = 0;
    int64_t map_offset_ = 0;  // where the mapping starts in the file
    int64_t end_ = 0;         // where the written lines end in the file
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
    // Appends the span to the file as one whole line, then tells the listeners. The span gets
    // the trace's id only when a listener is there to see it: the file's lines carry it anyway.
    void finish(Span& span);

    static int64_t now_ns();

private:
    bool record_content_;
    std::string trace_id_;
    uint64_t id_base_;
    std::atomic<uint64_t> next_id_{0};
    TraceFile file_;
    std::mutex mutex_;
    std::vector<std::function<void(const Span&)>> listeners_;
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

    bool active() const { return context_.tracer != nullptr; }
    bool record_content() const { return active() && context_.tracer->record_content(); }
    SpanId id() const { return span_.span_id; }
    // The value is made only when tracing: an untraced run copies no text for its spans.
    template <size_t N, class Value>
    void set(const char (&key)[N], Value&& value) {
        if (active()) span_.set(key, SpanValue(std::forward<Value>(value)));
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
    Span span_;  // its parent id is also the context's parent to restore
    int exceptions_at_start_;
    bool explicitly_failed_ = false;
};

}  // namespace lirn
