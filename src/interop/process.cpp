// Child processes of interop blocks: settings, private directories, protocol files and the runner.
#include "interop/process.h"

#include "interop/regular_file.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace lirn::interop {

void fail(const std::string& message) { throw std::runtime_error("InteropError: " + message); }

uint64_t setting(const char* name, uint64_t fallback, uint64_t maximum) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    std::string value = text;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        fail(std::string(name) + " must be a positive integer");
    }
    uint64_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number == 0 || number > maximum) {
        fail(std::string(name) + " is outside its supported range");
    }
    return number;
}

Limits read_limits() {
    constexpr uint64_t kMaxSize = 268435456;
    Limits limits;
    limits.max_bytes = static_cast<size_t>(setting("LIRN_INTEROP_MAX_BYTES", 16777216, kMaxSize));
    limits.max_output_bytes = static_cast<size_t>(setting("LIRN_INTEROP_MAX_OUTPUT_BYTES", 4194304, kMaxSize));
    limits.max_depth = static_cast<int>(setting("LIRN_INTEROP_MAX_DEPTH", 64, 128));
    return limits;
}

ExecutionControl budget(const ExecutionControl& control) {
    const char* text = std::getenv("LIRN_INTEROP_TIMEOUT");
    if (text == nullptr) return control;
    std::string value = text;
    double seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error == std::errc::result_out_of_range) fail("invalid LIRN_INTEROP_TIMEOUT: value out of range");
    if (error != std::errc() || end != value.data() + value.size()) {
        fail("invalid LIRN_INTEROP_TIMEOUT: not a decimal number");
    }
    if (!std::isfinite(seconds) || seconds < 0) fail("LIRN_INTEROP_TIMEOUT must be finite and non-negative");
    try {
        return control.child(seconds, "interop");
    } catch (const std::runtime_error&) {
        fail("LIRN_INTEROP_TIMEOUT is too large");
    }
}

namespace {

std::atomic<uint64_t> g_directory_attempts{0};

std::string temporary_base() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::filesystem::path absolute = std::filesystem::absolute(base, error);
    return error ? base.string() : absolute.string();
}

}  // namespace

Temporary::Temporary() {
    const std::string base = temporary_base();
    for (int attempt = 0; attempt < 64; ++attempt) {
        int64_t ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        uint64_t counter = ++g_directory_attempts;
        std::string candidate = base + "/lirn-interop-" + std::to_string(ticks) + "-" + std::to_string(counter);
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            path_ = std::move(candidate);
            return;
        }
    }
    fail("cannot create a private temporary directory");
}

Temporary::~Temporary() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// An owned descriptor, closed on every path.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

void write(const std::string& path, const std::string& text) {
    UniqueFd fd(open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (fd.get() < 0) fail("cannot write temporary protocol file");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write temporary protocol file");
        done += static_cast<size_t>(n);
    }
}

std::string read(const std::string& path, size_t limit) {
    std::string text;
    switch (read_regular_file(path, limit, text)) {
        case FileFault::None: return text;
        case FileFault::Missing:
        case FileFault::TooLarge: fail("missing or oversized process output");
        case FileFault::NotRegular: fail("process output is not a regular file");
        case FileFault::Unreadable: break;
    }
    fail("cannot read process output");
}

namespace {

// A descriptor kept clear of 0, 1 and 2, so placing the child's streams cannot overwrite it.
int open_stream(const std::string& path, int flags, mode_t mode = 0) {
    int fd = open_retrying(path, flags, mode);
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// The spawned group's leader until it is reaped. The group is killed before the leader is
// reaped, so the group id cannot have been handed to an unrelated process in between.
class ChildGroup {
public:
    explicit ChildGroup(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    ~ChildGroup() {
        if (!reaped_) kill_and_reap();
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    // True once the leader has ended; it stays a zombie, holding its id, until reaped.
    bool exited() const {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                return info.si_pid == pid_;
            }
            if (errno != EINTR) fail("waiting for child process failed");
        }
    }

    // Sleeps at most one slice; returns early when the leader ends.
    void wait_slice() const {
        constexpr int kSliceMs = static_cast<int>(kWaitSliceNs / 1'000'000);
        if (pidfd_ >= 0) {
            pollfd entry{pidfd_, POLLIN, 0};
            ::poll(&entry, 1, kSliceMs);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }

    // Kills everything left in the group (background grandchildren too) and reaps the leader.
    // Returns the shell-style exit code, or -1 when the leader could not be reaped.
    int kill_and_reap() {
        ::kill(-pid_, SIGKILL);
        reaped_ = true;
        int status = 0;
        for (;;) {
            if (::waitpid(pid_, &status, 0) == pid_) break;
            if (errno != EINTR) return -1;
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

private:
    pid_t pid_;
    int pidfd_ = -1;
    bool reaped_ = false;
};

// posix_spawn's two attribute records, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;

    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// An empty `directory` leaves the child in the caller's working directory.
void prepare_spawn(SpawnSetup& setup, int in, int out, int err, const std::string& directory) {
    if (posix_spawn_file_actions_init(&setup.actions) != 0) fail("cannot initialize child handle list");
    setup.actions_ready = true;
    if (posix_spawn_file_actions_adddup2(&setup.actions, in, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, out, 1) != 0 ||
        posix_spawn_file_actions_adddup2(&setup.actions, err, 2) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0 ||
        (!directory.empty() && posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str()) != 0)) {
        fail("cannot restrict inherited handles");
    }
    if (posix_spawnattr_init(&setup.attributes) != 0) fail("cannot initialize child handle list");
    setup.attributes_ready = true;
    // A fresh group makes the run killable as a whole; signal state is reset so a host that
    // ignores SIGPIPE or blocks signals in this thread does not pass that on.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (posix_spawnattr_setflags(&setup.attributes,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0 ||
        posix_spawnattr_setpgroup(&setup.attributes, 0) != 0 ||
        posix_spawnattr_setsigmask(&setup.attributes, &none) != 0 ||
        posix_spawnattr_setsigdefault(&setup.attributes, &all) != 0) {
        fail("cannot initialize child handle list");
    }
}

// The child changes directory before it starts the program, so a relative path is anchored here.
std::string resolve_program(const std::string& program) {
    if (program.find('/') == std::string::npos || program.front() == '/') return program;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(program, error);
    return error ? program : absolute.string();
}

bool file_larger_than(int fd, size_t limit) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) > limit;
}

bool path_larger_than(const std::string& path, size_t limit) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) > limit;
}

}  // namespace

ProcessResult execute(const std::vector<std::string>& arguments, const std::string& directory,
                      const Limits& limits, const ExecutionControl& control, const ChildSetup& placement) {
    control.check();
    if (arguments.empty() || arguments[0].empty()) fail("cannot start '' (no program)");
    const std::string out_path = directory + "/stdout";
    const std::string err_path = directory + "/stderr";
    const std::string response_path = directory + "/response.json";
    const bool out_to_file = !placement.discard_output;
    const bool err_to_file = out_to_file && !placement.merge_streams;

    auto open_output = [](bool to_file, const std::string& path) {
        return to_file ? open_stream(path, O_WRONLY | O_CREAT | O_TRUNC, 0600) : open_stream("/dev/null", O_WRONLY);
    };
    UniqueFd in(open_stream("/dev/null", O_RDONLY));
    UniqueFd out(open_output(out_to_file, out_path));
    UniqueFd err(placement.merge_streams ? -1 : open_output(err_to_file, err_path));
    if (in.get() < 0 || out.get() < 0 || (!placement.merge_streams && err.get() < 0)) {
        fail("cannot create child standard streams");
    }
    const int err_fd = placement.merge_streams ? out.get() : err.get();
    SpawnSetup setup;
    prepare_spawn(setup, in.get(), out.get(), err_fd, placement.stay_in_place ? std::string() : directory);
    const std::string program = resolve_program(arguments[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (size_t i = 1; i < arguments.size(); ++i) argv.push_back(const_cast<char*>(arguments[i].c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int started = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (started != 0) {
        fail("cannot start '" + arguments[0] + "' (errno " + std::to_string(started) + ": " +
             std::strerror(started) + ")");
    }

    ChildGroup child(pid);
    auto over_limit = [&] {
        return (out_to_file && file_larger_than(out.get(), limits.max_output_bytes)) ||
               (err_to_file && file_larger_than(err.get(), limits.max_output_bytes)) ||
               (placement.watch_response && path_larger_than(response_path, limits.max_bytes));
    };
    while (!child.exited()) {
        try {
            control.check();
        } catch (const ExecutionInterrupted&) {
            child.kill_and_reap();
            throw;
        }
        if (over_limit()) {
            child.kill_and_reap();
            fail("process output byte limit exceeded");
        }
        child.wait_slice();
    }
    ProcessResult result;
    result.pid = pid;
    result.exit_code = child.kill_and_reap();
    if (result.exit_code < 0) fail("waiting for child process failed");
    // A flood can finish between two checks; the limit holds all the same.
    if (over_limit()) fail("process output byte limit exceeded");
    if (out_to_file) result.out = read(out_path, limits.max_output_bytes);
    if (err_to_file) result.err = read(err_path, limits.max_output_bytes);
    return result;
}

}  // namespace lirn::interop
