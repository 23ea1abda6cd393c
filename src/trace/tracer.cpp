// The tracer: ids, the crash-safe JSON-lines writer, and scoped spans.
#include "trace/tracer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "runtime/signals.h"

namespace lirn {

namespace {

// A bijection of 64-bit numbers: distinct counters give distinct, well-spread ids.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::string hex64(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

uint64_t random64() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Tracer::Tracer(bool record_content) : record_content_(record_content), id_base_(random64()) {
    uint64_t high = random64();
    trace_id_ = hex64(high == 0 ? 1 : high) + hex64(random64());
}

Tracer::~Tracer() {
    if (fd_ >= 0) ::close(fd_);
}

bool Tracer::open_file(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create trace file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

void Tracer::add_listener(std::function<void(const Span&)> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

std::string Tracer::new_span_id() {
    std::lock_guard lock(mutex_);
    uint64_t id = mix(id_base_ + next_id_++);
    // Zero means "no span" in the exchange formats; the bijection maps exactly one counter there.
    if (id == 0) id = mix(id_base_ + next_id_++);
    return hex64(id);
}

int64_t Tracer::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Tracer::finish(const Span& span) {
    std::string line = span_to_json_line(span);
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        // One write per line: a run killed between two writes leaves only whole lines behind.
        size_t written = 0;
        while (written < line.size()) {
            ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
    }
    for (const auto& listener : listeners_) listener(span);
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

SpanScope::SpanScope(TraceContext& context, std::string name, const char* kind, int line)
    : context_(context), exceptions_at_start_(std::uncaught_exceptions()) {
    if (!active()) return;
    Tracer& tracer = *context_.tracer;
    span_.trace_id = tracer.trace_id();
    span_.span_id = tracer.new_span_id();
    span_.parent_id = context_.parent;
    span_.name = std::move(name);
    span_.kind = kind;
    span_.lane = context_.lane;
    span_.file = context_.file;
    span_.line = line;
    span_.start_ns = Tracer::now_ns();
    saved_parent_ = context_.parent;
    context_.parent = span_.span_id;
}

void SpanScope::fail(const std::string& error) {
    if (!active() || error.empty()) return;
    span_.failed = true;
    span_.error = error;
    context_.last_error = error;
    explicitly_failed_ = true;
}

SpanScope::~SpanScope() {
    if (!active()) return;
    context_.parent = saved_parent_;
    span_.end_ns = Tracer::now_ns();
    if (!explicitly_failed_ && std::uncaught_exceptions() > exceptions_at_start_) {
        span_.failed = true;
        span_.error = context_.last_error.empty() ? "ended by an error" : context_.last_error;
    }
    context_.tracer->finish(span_);
}

}  // namespace lirn
