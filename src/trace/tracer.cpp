// The tracer: ids, the buffered JSON-lines writer, and scoped spans.
#include "trace/tracer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "core/signals.h"
#include "trace/digits.h"

namespace lirn {

namespace {

// A bijection of 64-bit numbers: distinct counters give distinct, well-spread ids.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A thread's line buffer is kept up to this size.
constexpr size_t kKeptLineBytes = 1 << 16;

// What a trace file's slot is doing, which decides who may write its descriptor.
enum SlotState : int {
    kFree,     // no file
    kOpening,  // being opened or closed: a crash handler leaves it alone
    kIdle,     // open, nothing being written
    kWriting,  // a piece is being written; a crash handler waits for it to end
    kCrashed,  // a crash handler took the file: nothing else writes to it
};

// A thread keeps as many finished spans as it commonly has open at once, and none whose
// room grew past kKeptSpanBytes in a part.
constexpr size_t kKeptSpans = 8;
constexpr size_t kKeptSpanBytes = 1024;
thread_local std::vector<std::unique_ptr<Span>> t_kept_spans;

bool worth_keeping(const Span& span) {
    for (const std::string* text : {&span.trace_id, &span.name, &span.kind, &span.lane, &span.error, &span.file}) {
        if (text->capacity() > kKeptSpanBytes) return false;
    }
    return span.attributes.capacity() * sizeof(SpanAttribute) <= kKeptSpanBytes;
}

uint64_t random64() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Tracer::Tracer(bool record_content) : record_content_(record_content), id_base_(random64()) {
    uint64_t high = random64();
    trace_id_.resize(32);
    write_hex16(write_hex16(trace_id_.data(), high == 0 ? 1 : high), random64());
}

// What a crash handler needs of an open trace file. Slots are never freed, only taken again by
// a later file: a handler that runs while another thread closes its file reads memory that is
// still there, and finds the slot no longer open.
struct TraceSlot {
    std::atomic<int> state{kFree};
    int fd = -1;
    std::atomic<size_t> committed{0};  // bytes of whole lines at the start of `lines` not yet written
    TraceSlot* next = nullptr;          // set before the slot is listed, never changed after
    char lines[TraceFile::kBufferBytes];
};

namespace {

// How long a crash handler waits for a piece being written, in milliseconds. It cannot tell
// whether the crash is in the writing thread itself, which would never finish.
constexpr int kCrashWaitMs = 100;

// Every slot ever made, newest first.
std::atomic<TraceSlot*> g_slots{nullptr};

// A crash handler may only touch atomics that need no lock.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
              std::atomic<TraceSlot*>::is_always_lock_free);

TraceSlot* take_slot() {
    for (TraceSlot* slot = g_slots.load(); slot; slot = slot->next) {
        int expected = kFree;
        if (slot->state.compare_exchange_strong(expected, kOpening)) return slot;
    }
    auto* slot = new TraceSlot;  // the buffer is left unset: only what `committed` counts is read
    slot->state.store(kOpening);
    slot->next = g_slots.load();
    while (!g_slots.compare_exchange_weak(slot->next, slot)) {
    }
    return slot;
}

void release_slot(TraceSlot& slot) {
    ::close(slot.fd);
    slot.fd = -1;
    slot.committed.store(0);
    slot.state.store(kFree);
}

// Writes `size` bytes unless the file refuses them; returns how many went. Async-signal-safe.
size_t write_fully(int fd, const char* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    return written;
}

// Takes an open slot for a crash handler, once the piece being written, if any, is out.
bool claim_for_crash(TraceSlot& slot) {
    for (int waited_ms = 0;; ++waited_ms) {
        int expected = kIdle;
        if (slot.state.compare_exchange_strong(expected, kCrashed)) return true;
        if (expected != kWriting || waited_ms == kCrashWaitMs) return false;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create trace file '" + path + "': " + std::strerror(errno);
        return false;
    }
    close();
    slot_ = take_slot();
    slot_->fd = fd;
    stopped_ = false;
    closing_ = false;
    flusher_idle_ = false;
    try {
        flusher_ = std::thread([this] { run_flusher(); });
    } catch (const std::system_error& failure) {
        release_slot(*slot_);
        slot_ = nullptr;
        error = std::string("cannot start the trace file's writer: ") + failure.what();
        return false;
    }
    slot_->state.store(kIdle);
    return true;
}

void TraceFile::append(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (!slot_ || stopped_ || line.empty()) return;
    size_t used = slot_->committed.load(std::memory_order_relaxed);
    if (line.size() > kBufferBytes - used) {
        if (!write_buffer()) return;
        used = 0;
    }
    if (line.size() > kBufferBytes) {
        write_piece(line.data(), line.size());
        return;
    }
    std::memcpy(slot_->lines + used, line.data(), line.size());
    // Counted once copied: a crash handler writes only the lines it sees whole.
    slot_->committed.store(used + line.size(), std::memory_order_release);
    if (used == 0) {
        oldest_ = std::chrono::steady_clock::now();
        // A flusher waiting for a time sees the new one when it wakes: lines that keep coming
        // cost it a wake-up per interval, not one per piece.
        if (flusher_idle_) {
            flusher_idle_ = false;
            wake_.notify_one();
        }
    }
}

bool TraceFile::write_buffer() {
    const size_t used = slot_->committed.load(std::memory_order_relaxed);
    return used == 0 ? !stopped_ : write_piece(slot_->lines, used);
}

// Writes `size` bytes, the buffered lines or a line too long for the buffer, which is empty
// after. False, and the file takes no more lines, when the file refuses them (a line cut
// short ends it, as a killed run's would) or a crash handler has taken it.
bool TraceFile::write_piece(const char* data, size_t size) {
    int expected = kIdle;
    if (stopped_ || !slot_->state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
        stopped_ = true;
        return false;
    }
    stopped_ = write_fully(slot_->fd, data, size) < size;
    // Emptied before the slot is let go: a crash handler that takes it then writes no line twice.
    slot_->committed.store(0, std::memory_order_relaxed);
    slot_->state.store(kIdle, std::memory_order_release);
    return !stopped_;
}

void TraceFile::run_flusher() {
    // Signals go to the other threads: the run acts on stop signals, and a crash handler on
    // this thread could not wait for the piece it interrupted.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (stopped_ || slot_->committed.load(std::memory_order_relaxed) == 0) {
            flusher_idle_ = true;
            wake_.wait(lock);
            continue;
        }
        const auto due = oldest_ + kFlushInterval;
        if (std::chrono::steady_clock::now() >= due) {
            write_buffer();
        } else {
            wake_.wait_until(lock, due);
        }
    }
}

void TraceFile::close() {
    if (!slot_) return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    flusher_.join();
    std::lock_guard lock(mutex_);
    write_buffer();
    // A crash handler that took the file may still be writing to it: the descriptor stays
    // open for it, the process is ending anyway.
    int expected = kIdle;
    if (slot_->state.compare_exchange_strong(expected, kOpening)) release_slot(*slot_);
    slot_ = nullptr;
}

void TraceFile::flush_for_crash() {
    const int saved_errno = errno;
    for (TraceSlot* slot = g_slots.load(); slot; slot = slot->next) {
        if (claim_for_crash(*slot)) {
            write_fully(slot->fd, slot->lines, slot->committed.load(std::memory_order_acquire));
        }
    }
    errno = saved_errno;
}

Tracer::~Tracer() = default;

bool Tracer::open_file(const std::string& path, std::string& error) {
    std::lock_guard lock(mutex_);
    return file_.open(path, error);
}

void Tracer::add_listener(std::function<void(const Span&)> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
    has_listeners_.store(true, std::memory_order_release);
}

SpanId Tracer::new_span_id() {
    SpanId id = mix(id_base_ + next_id_.fetch_add(1, std::memory_order_relaxed));
    // Zero means "no span"; the bijection maps exactly one counter there.
    if (id == 0) id = mix(id_base_ + next_id_.fetch_add(1, std::memory_order_relaxed));
    return id;
}

int64_t Tracer::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::unique_ptr<Span> Tracer::take_span() {
    if (t_kept_spans.empty()) return std::make_unique<Span>();
    std::unique_ptr<Span> span = std::move(t_kept_spans.back());
    t_kept_spans.pop_back();
    return span;
}

void Tracer::finish(std::unique_ptr<Span> owned) {
    Span& span = *owned;
    // Each thread keeps its line's buffer: a span costs no allocation to format, nor the
    // clearing of room a string would get.
    thread_local std::unique_ptr<char[]> buffer;
    thread_local size_t buffer_size = 0;
    if (file_.is_open()) {
        const size_t room = span_line_room(span, trace_id_);
        if (room > buffer_size) {
            buffer = std::make_unique_for_overwrite<char[]>(room);
            buffer_size = room;
        }
        const char* end = write_span_line(buffer.get(), span, trace_id_);
        file_.append(std::string_view(buffer.get(), static_cast<size_t>(end - buffer.get())));
    }
    if (has_listeners_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        if (span.trace_id.empty()) span.trace_id = trace_id_;
        for (const auto& listener : listeners_) listener(span);
    }
    // A span that recorded a long prompt leaves no long buffer behind.
    if (buffer_size > kKeptLineBytes) {
        buffer.reset();
        buffer_size = 0;
    }
    if (t_kept_spans.size() < kKeptSpans && worth_keeping(span)) {
        if (t_kept_spans.capacity() == 0) t_kept_spans.reserve(kKeptSpans);
        span.clear();
        t_kept_spans.push_back(std::move(owned));
    }
}

std::string describe_failure(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const RaiseSignal& raised) {
        return raised.message;
    } catch (const ReturnSignal&) {
        return "";
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
    return "";
}

SpanScope::SpanScope(TraceContext& context, std::initializer_list<std::string_view> name, const char* kind,
                     int line)
    : context_(context),
      span_(context.tracer ? Tracer::take_span() : nullptr),
      exceptions_at_start_(context.tracer ? std::uncaught_exceptions() : 0) {
    if (!active()) return;
    Span& span = *span_;
    span.span_id = context_.tracer->new_span_id();
    span.parent_id = context_.parent;
    size_t length = 0;
    for (std::string_view part : name) length += part.size();
    span.name.reserve(length);
    for (std::string_view part : name) span.name += part;
    span.kind = kind;
    span.lane = context_.lane;
    span.file = context_.file;
    span.line = line;
    span.start_ns = Tracer::now_ns();
    context_.parent = span.span_id;
}

void SpanScope::fail(const std::string& error) {
    if (!active() || error.empty()) return;
    span_->failed = true;
    span_->error = error;
    context_.last_error = error;
    explicitly_failed_ = true;
}

SpanScope::~SpanScope() {
    if (!active()) return;
    context_.parent = span_->parent_id;
    span_->end_ns = Tracer::now_ns();
    if (!explicitly_failed_ && std::uncaught_exceptions() > exceptions_at_start_) {
        span_->failed = true;
        span_->error = context_.last_error.empty() ? "ended by an error" : context_.last_error;
    }
    context_.tracer->finish(std::move(span_));
}

}  // namespace lirn
