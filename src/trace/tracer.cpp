// The tracer: ids, the crash-safe JSON-lines writer, and scoped spans.
#include "trace/tracer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/signals.h"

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
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 0xf];
    return text;
}

// The mapping grows by this much; a line longer than that gets a chunk of its own size.
constexpr size_t kChunkBytes = 1 << 20;

uint64_t random64() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Tracer::Tracer(bool record_content) : record_content_(record_content), id_base_(random64()) {
    uint64_t high = random64();
    trace_id_ = hex64(high == 0 ? 1 : high) + hex64(random64());
}

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string& path, std::string& error) {
    // Not O_APPEND: this is the file's one writer, and a mapped file is not written by write().
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create trace file '" + path + "': " + std::strerror(errno);
        return false;
    }
    close();
    fd_ = fd;
    struct stat info {};
    stopped_ = false;
    mapped_ = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
    end_ = 0;
    return true;
}

void TraceFile::unmap() {
    if (map_) ::munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
}

// Maps the chunk that holds the end of the file with room for `bytes` more.
bool TraceFile::map_room_for(size_t bytes) {
    if (map_ && end_ - map_offset_ + static_cast<int64_t>(bytes) <= static_cast<int64_t>(map_size_)) return true;
    unmap();
    static const int64_t page = ::sysconf(_SC_PAGESIZE);
    int64_t offset = end_ / page * page;
    size_t size = std::max(kChunkBytes, static_cast<size_t>(end_ - offset) + bytes);
    size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    // Blocks are allocated before they are touched: a page of a hole that the disk cannot
    // hold would kill the process when written.
    if (::posix_fallocate(fd_, offset, static_cast<off_t>(size)) != 0) return false;
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
    if (at == MAP_FAILED) return false;
    // One call makes the whole chunk writable; left to faults, each page would cost one on its first line.
    ::madvise(at, size, MADV_POPULATE_WRITE);
    map_ = static_cast<char*>(at);
    map_size_ = size;
    map_offset_ = offset;
    return true;
}

void TraceFile::append(const std::string& line) {
    if (fd_ < 0 || stopped_ || line.empty()) return;
    if (mapped_ && !map_room_for(line.size())) {
        // Out of room or of mappings: the rest goes by plain writes after what is there.
        unmap();
        mapped_ = false;
        // Were the writes not to start right after the last line, they would overwrite lines.
        stopped_ = ::ftruncate(fd_, end_) != 0 || ::lseek(fd_, end_, SEEK_SET) != end_;
    }
    if (stopped_) return;
    if (!mapped_) {
        write_line(line);
        return;
    }
    // The first byte goes last: a process killed while copying leaves a line that starts with
    // the padding's zero byte, which readers skip like the padding itself.
    char* at = map_ + (end_ - map_offset_);
    std::memcpy(at + 1, line.data() + 1, line.size() - 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    at[0] = line[0];
    end_ += static_cast<int64_t>(line.size());
}

void TraceFile::write_line(const std::string& line) {
    // One write per line: a run killed between two writes leaves only whole lines behind.
    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    end_ += static_cast<int64_t>(written);
}

void TraceFile::close() {
    if (fd_ < 0) return;
    if (mapped_) {
        unmap();
        // The zero padding after the last line goes; a killed run keeps it, and readers skip it.
        if (::ftruncate(fd_, end_) != 0) {
            // Nothing more can be done: the lines are there, the padding stays.
        }
    }
    ::close(fd_);
    fd_ = -1;
    mapped_ = false;
}

Tracer::~Tracer() = default;

bool Tracer::open_file(const std::string& path, std::string& error) {
    std::lock_guard lock(mutex_);
    return file_.open(path, error);
}

void Tracer::add_listener(std::function<void(const Span&)> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

std::string Tracer::new_span_id() {
    uint64_t id = mix(id_base_ + next_id_.fetch_add(1, std::memory_order_relaxed));
    // Zero means "no span" in the exchange formats; the bijection maps exactly one counter there.
    if (id == 0) id = mix(id_base_ + next_id_.fetch_add(1, std::memory_order_relaxed));
    return hex64(id);
}

int64_t Tracer::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Tracer::finish(const Span& span) {
    std::string line = file_.is_open() ? span_to_json_line(span) : std::string();
    std::lock_guard lock(mutex_);
    file_.append(line);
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
