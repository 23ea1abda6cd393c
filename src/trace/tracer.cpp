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

// Mappings start and end on huge-page bounds, in file and in memory alike: where the file
// system keeps the file in huge pages, a chunk is mapped by a few of them, where small pages
// would cost a fault each, on first touch, several times what copying a page's lines costs.
constexpr size_t kHugePage = 2 << 20;

// The mapping grows by one huge page: populating it is mostly zeroing, so a bigger step
// would zero memory that a short run never uses. A line longer than that gets a chunk of its
// own size. A killed run leaves at most this much padding.
constexpr size_t kChunkBytes = kHugePage;

// A thread's line buffer is kept up to this size.
constexpr size_t kKeptLineBytes = 1 << 16;

// Address space for `size` bytes starting on a huge-page bound; null when there is none.
char* reserve_aligned(size_t size) {
    void* area = ::mmap(nullptr, size + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(area);
    const uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
    if (aligned > start) ::munmap(area, aligned - start);
    const uintptr_t tail = start + size + kHugePage - (aligned + size);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    return reinterpret_cast<char*>(aligned);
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
    constexpr int64_t huge = static_cast<int64_t>(kHugePage);
    int64_t offset = end_ / huge * huge;
    size_t size = std::max(kChunkBytes, static_cast<size_t>(end_ - offset) + bytes);
    size = (size + kHugePage - 1) / kHugePage * kHugePage;
    // Blocks are allocated before they are touched: a page of a hole that the disk cannot
    // hold would kill the process when written.
    if (::posix_fallocate(fd_, offset, static_cast<off_t>(size)) != 0) return false;
    char* at = reserve_aligned(size);
    if (!at) return false;
    if (::mmap(at, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, offset) == MAP_FAILED) {
        ::munmap(at, size);
        return false;
    }
    ::madvise(at, size, MADV_HUGEPAGE);
    // One call makes the whole chunk writable; left to faults, each page would cost one on its first line.
    ::madvise(at, size, MADV_POPULATE_WRITE);
    map_ = at;
    map_size_ = size;
    map_offset_ = offset;
    return true;
}

void TraceFile::append(std::string_view line) {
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

void TraceFile::write_line(std::string_view line) {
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

void Tracer::finish(Span& span) {
    // Each thread keeps its line's buffer: a span costs no allocation to format, nor the
    // clearing of room a string would get.
    thread_local std::unique_ptr<char[]> buffer;
    thread_local size_t buffer_size = 0;
    std::string_view line;
    if (file_.is_open()) {
        const size_t room = span_line_room(span, trace_id_);
        if (room > buffer_size) {
            buffer = std::make_unique_for_overwrite<char[]>(room);
            buffer_size = room;
        }
        const char* end = write_span_line(buffer.get(), span, trace_id_);
        line = std::string_view(buffer.get(), static_cast<size_t>(end - buffer.get()));
    }
    {
        std::lock_guard lock(mutex_);
        file_.append(line);
        if (!listeners_.empty() && span.trace_id.empty()) span.trace_id = trace_id_;
        for (const auto& listener : listeners_) listener(span);
    }
    // A span that recorded a long prompt leaves no long buffer behind.
    if (buffer_size > kKeptLineBytes) {
        buffer.reset();
        buffer_size = 0;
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
    : context_(context), exceptions_at_start_(context.tracer ? std::uncaught_exceptions() : 0) {
    if (!active()) return;
    Tracer& tracer = *context_.tracer;
    span_.span_id = tracer.new_span_id();
    span_.parent_id = context_.parent;
    size_t length = 0;
    for (std::string_view part : name) length += part.size();
    span_.name.reserve(length);
    for (std::string_view part : name) span_.name += part;
    span_.kind = kind;
    span_.lane = context_.lane;
    span_.file = context_.file;
    span_.line = line;
    span_.start_ns = Tracer::now_ns();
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
    context_.parent = span_.parent_id;
    span_.end_ns = Tracer::now_ns();
    if (!explicitly_failed_ && std::uncaught_exceptions() > exceptions_at_start_) {
        span_.failed = true;
        span_.error = context_.last_error.empty() ? "ended by an error" : context_.last_error;
    }
    context_.tracer->finish(span_);
}

}  // namespace lirn
