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
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs programs in two ways, both through prepare_spawn and ChildGroup. execute is one-shot: it
// sends output to files in a directory, polls in slices for exit, interruption or too much output,
// kills the process group, then reads the files back. ServedChild keeps a program running behind
// three non-blocking pipes until stop is called or it is destroyed. Each spawned program leads its
// own process group, so signals reach its descendants in that group too. Failures found here leave
// through fail as exceptions, after which destructors release descriptors and end the group.
extern char** environ;

namespace lirn::interop {

// Callers rely on this not returning: read, for example, ends in a call to it with no return value
// after it.
void fail(const std::string& message) { throw std::runtime_error("InteropError: " + message); }

// An unset variable gives the fallback, which is not checked against the maximum. A variable that
// is set must be valid: empty text, signs, spaces and zero raise an error instead of falling back.
uint64_t setting(const char* name, uint64_t fallback, uint64_t maximum) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    std::string value = text;
    // Digits only, so "+5", " 5" and "5k" stop here, while "007" passes and becomes 7.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        fail(std::string(name) + " must be a positive integer");
    }
    uint64_t number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // A digit string too long for 64 bits sets error, so it is reported as out of range and does
    // not wrap round to a small number.
    if (error != std::errc() || end != value.data() + value.size() || number == 0 || number > maximum) {
        fail(std::string(name) + " is outside its supported range");
    }
    return number;
}

Limits read_limits() {
    // 256 MiB, the ceiling for both byte limits; their defaults are 16 MiB and 4 MiB.
    constexpr uint64_t kMaxSize = 268435456;
    Limits limits;
    limits.max_bytes = static_cast<size_t>(setting("LIRN_INTEROP_MAX_BYTES", 16777216, kMaxSize));
    limits.max_output_bytes = static_cast<size_t>(setting("LIRN_INTEROP_MAX_OUTPUT_BYTES", 4194304, kMaxSize));
    limits.max_depth = static_cast<int>(setting("LIRN_INTEROP_MAX_DEPTH", 64, 128));
    return limits;
}

// Without the variable the caller's control comes back as it is; with it, the work runs under a
// child control made from the parsed seconds. Zero is accepted and passed on.
ExecutionControl budget(const ExecutionControl& control) {
    const char* text = std::getenv("LIRN_INTEROP_TIMEOUT");
    if (text == nullptr) return control;
    std::string value = text;
    double seconds = 0;
    // from_chars ignores the locale and skips no leading space, so "1.5" parses everywhere and "
    // 1.5" does not. The end check rejects trailing text such as "1.5s".
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error == std::errc::result_out_of_range) fail("invalid LIRN_INTEROP_TIMEOUT: value out of range");
    if (error != std::errc() || end != value.data() + value.size()) {
        fail("invalid LIRN_INTEROP_TIMEOUT: not a decimal number");
    }
    // from_chars also accepts "inf" and "nan", so these have to be turned away separately.
    if (!std::isfinite(seconds) || seconds < 0) fail("LIRN_INTEROP_TIMEOUT must be finite and non-negative");
    try {
        return control.child(seconds, "interop");
    } catch (const std::runtime_error&) {
        fail("LIRN_INTEROP_TIMEOUT is too large");
    }
}

namespace {

// Shared by all threads, so two threads reading the same clock tick still build different
// directory names.
std::atomic<uint64_t> g_directory_attempts{0};

std::string temporary_base() {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    // An unusable temporary directory setting falls back to /tmp and raises no error.
    if (error) base = "/tmp";
    // An absolute path keeps naming the same directory if the process later changes its working
    // directory.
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
        // mkdir fails if the name exists in any form, so a directory or link already there is
        // never adopted; the next attempt uses a new counter value. Mode 0700 keeps other users
        // out.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            path_ = std::move(candidate);
            return;
        }
    }
    fail("cannot create a private temporary directory");
}

Temporary::~Temporary() {
    // Removal errors are dropped because a destructor must not throw; files may then stay behind.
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
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in the meantime.
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    for (;;) {
        // O_CLOEXEC is set in the open call itself, so a process started by another thread at that
        // moment cannot inherit the descriptor.
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

void write(const std::string& path, const std::string& text) {
    // Existing content is cut to nothing first, and empty text leaves an empty file. Mode 0600
    // applies only when the file is created.
    UniqueFd fd(open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (fd.get() < 0) fail("cannot write temporary protocol file");
    size_t done = 0;
    while (done < text.size()) {
        // One write may take only part of the text, so the loop goes on from the first byte not
        // yet written.
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write temporary protocol file");
        done += static_cast<size_t>(n);
    }
}

// Returns the whole file or throws; output over the limit is never cut short and handed back.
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
    // Picks the lowest free descriptor from 3 up. If the host runs with stdin closed, open may
    // return 0, and the copy then lands on 3 or above. A failed copy returns -1, which callers
    // treat like a failed open.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

}  // namespace

// The spawned group's leader until it is reaped. The group is killed before the leader is
// reaped, so the group id cannot have been handed to an unrelated process in between.
class ChildGroup {
public:
    explicit ChildGroup(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
        // If the kernel refuses, the result is -1 and wait_slice falls back to sleeping.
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
            // WNOWAIT leaves the leader unreaped, and WNOHANG makes this a poll. With nothing to
            // report the call still returns 0 and si_pid stays at its zeroed value, hence the
            // comparison with pid_.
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
            // A pidfd becomes readable when its process ends. The poll result is not needed, since
            // the waiting loops ask exited() again.
            pollfd entry{pidfd_, POLLIN, 0};
            ::poll(&entry, 1, kSliceMs);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }

    // Asks the group to end with SIGTERM and gives the leader `grace_ns` to do so, then kills
    // what is left as kill_and_reap does.
    int terminate_and_reap(int64_t grace_ns) {
        // A leader that has already ended skips the grace period, and what remains of its group
        // goes straight to SIGKILL. The wait watches the leader alone, so descendants get no time
        // beyond its exit. With a grace of 0, SIGKILL follows SIGTERM at once.
        if (!exited()) {
            ::kill(-pid_, SIGTERM);
            const int64_t until = ExecutionControl::now_ns() + grace_ns;
            while (!exited() && ExecutionControl::now_ns() < until) wait_slice();
        }
        return kill_and_reap();
    }

    // Kills everything left in the group (background grandchildren too) and reaps the leader.
    // Returns the shell-style exit code, or -1 when the leader could not be reaped.
    int kill_and_reap() {
        ::kill(-pid_, SIGKILL);
        // Set before waiting, so the destructor does not signal this group id again even if
        // waitpid fails.
        reaped_ = true;
        int status = 0;
        for (;;) {
            if (::waitpid(pid_, &status, 0) == pid_) break;
            if (errno != EINTR) return -1;
        }
        // Exit status 3 gives 3; death by signal 9 gives 128 + 9 = 137. SIGKILL sent to a leader
        // that is already a zombie does not change its recorded status.
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

private:
    pid_t pid_;
    int pidfd_ = -1;
    bool reaped_ = false;
};

namespace {

// posix_spawn's two attribute records, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Destroying a record that was never initialised is undefined, so each flag is raised only
    // after its init succeeds.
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
    // File actions run in the order they are added. The three copies must come before closefrom,
    // which closes the source descriptors from 3 up. dup2 copies do not carry close-on-exec, so 0,
    // 1 and 2 survive into the program.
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
    // Group 0 means a new group whose id is the child's own pid, which is why ChildGroup can
    // signal -pid. Without these flags the values set below would be ignored.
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
    // A bare name such as "tool" is left for the PATH search, and an absolute path needs no
    // change. With /srv as working directory, "bin/tool" becomes "/srv/bin/tool".
    if (program.find('/') == std::string::npos || program.front() == '/') return program;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(program, error);
    return error ? program : absolute.string();
}

bool file_larger_than(int fd, size_t limit) {
    struct stat info {};
    // The limit is inclusive: a file of exactly limit bytes passes. A failed fstat counts as not
    // too large.
    return ::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) > limit;
}

// Checked by path because the child creates this file itself; until it exists, stat fails and the
// answer is false.
bool path_larger_than(const std::string& path, size_t limit) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) > limit;
}

}  // namespace

ProcessResult execute(const std::vector<std::string>& arguments, const std::string& directory,
                      const Limits& limits, const ExecutionControl& control, const ChildSetup& placement) {
    // Checked before anything is opened, so an interrupted run starts no process.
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
    // With merged streams there is no second descriptor; the output descriptor is placed on both 1
    // and 2, and everything ends up in result.out.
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
    // posix_spawnp returns the error number itself and does not report through errno, so started
    // goes into the message.
    int started = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (started != 0) {
        fail("cannot start '" + arguments[0] + "' (errno " + std::to_string(started) + ": " +
             std::strerror(started) + ")");
    }

    // From here on an exception also ends the child, through this object's destructor.
    ChildGroup child(pid);
    auto over_limit = [&] {
        return (out_to_file && file_larger_than(out.get(), limits.max_output_bytes)) ||
               (err_to_file && file_larger_than(err.get(), limits.max_output_bytes)) ||
               (placement.watch_response && path_larger_than(response_path, limits.max_bytes));
    };
    // Each turn checks interruption, then file sizes, then sleeps up to one slice. Output can
    // therefore pass the limit by what the child writes within a slice before it is killed.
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
    // Also needed after a normal exit: it reaps the leader and kills background processes left in
    // its group.
    result.exit_code = child.kill_and_reap();
    if (result.exit_code < 0) fail("waiting for child process failed");
    // A flood can finish between two checks; the limit holds all the same.
    if (over_limit()) fail("process output byte limit exceeded");
    if (out_to_file) result.out = read(out_path, limits.max_output_bytes);
    if (err_to_file) result.err = read(err_path, limits.max_output_bytes);
    return result;
}

namespace {

// Both ends close-on-exec; spawning places the child's ends on 0, 1 and 2.
struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe open_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("cannot create a pipe to the child");
    return {ends[0], ends[1]};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The existing flags are read first so that only O_NONBLOCK is added.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// This process's environment with `overrides` ("NAME=value") put in place of same-named entries.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    // An entry without '=' counts as a name in full, since substr then takes the whole text.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string& override : overrides) replaced = replaced || name_of(override) == name_of(text);
        if (!replaced) result.push_back(std::move(text));
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// The pointers refer into the given strings, so the vector must stay alive and unchanged until the
// spawn call is over. The closing null marks the end for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// SIGPIPE stays blocked in this thread while it writes to a pipe whose reader may be gone;
// one raised meanwhile is taken off the thread's pending set, so it never kills the process.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        // Only this thread's mask changes, and the old one is kept for the destructor.
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~PipeSignalGuard() {
        const timespec none{0, 0};
        // The zero timeout makes this a poll that ends when no SIGPIPE is pending. It must run
        // before the old mask returns, or a pending signal would be delivered at that moment.
        while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
};

}  // namespace

ServedChild::ServedChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    if (arguments.empty() || arguments[0].empty()) fail("cannot start '' (no program)");
    Pipe in = open_pipe();
    Pipe out = open_pipe();
    Pipe err = open_pipe();
    auto close_all = [&] {
        for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) close_fd(*fd);
    };
    std::vector<std::string> environment_texts = child_environment(environment);
    std::vector<char*> envp = pointers(environment_texts);
    std::vector<std::string> argument_texts = arguments;
    std::vector<char*> argv = pointers(argument_texts);
    pid_t pid = 0;
    int started = 0;
    {
        SpawnSetup setup;
        try {
            // The empty directory keeps the server in the caller's working directory, so a
            // relative program path needs no resolving here.
            prepare_spawn(setup, in.read, out.write, err.write, std::string());
        } catch (...) {
            close_all();
            throw;
        }
        started = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    }
    // The parent must drop its copies of the child's ends: while it held out.write or err.write,
    // reading output_ or errors_ would never reach end of file.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (started != 0) {
        close_all();
        fail("cannot start '" + arguments[0] + "' (errno " + std::to_string(started) + ": " + std::strerror(started) +
             ")");
    }
    group_ = std::make_unique<ChildGroup>(pid);
    pid_ = pid;
    input_ = in.write;
    output_ = out.read;
    errors_ = err.read;
    // Only the parent's ends become non-blocking. The two ends of a pipe have separate status
    // flags, so the child still sees ordinary blocking streams.
    for (int fd : {input_, output_, errors_}) set_nonblocking(fd);
}

ServedChild::~ServedChild() {
    // No grace here: the group is ended and the leader reaped before the pipes close. After an
    // earlier stop this only returns the stored code.
    stop(0);
    close_fd(input_);
    close_fd(output_);
    close_fd(errors_);
}

// Returns true once all the text is in the pipe, which does not mean the child has read it. False
// means the write failed, for instance because the reader is gone. An interruption throws,
// possibly with part of the text already sent.
bool ServedChild::write_input(const std::string& text, const ExecutionControl& control) {
    PipeSignalGuard guard;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Reached when the pipe is full. The control is checked before each wait, so a child that
        // stops reading cannot hold the caller beyond about one slice after an interruption.
        control.check();
        pollfd entry{input_, POLLOUT, 0};
        ::poll(&entry, 1, static_cast<int>(kWaitSliceNs / 1'000'000));
    }
    return true;
}

// The stored code is tested first because waitid on a leader already reaped would fail and throw.
bool ServedChild::exited() const { return exit_code_ >= 0 || group_->exited(); }

int ServedChild::stop(double grace_seconds) {
    if (exit_code_ < 0) {
        // Seconds become nanoseconds: 1.5 gives 1500000000.
        exit_code_ = group_->terminate_and_reap(static_cast<int64_t>(grace_seconds * 1e9));
        // A negative code means not stopped yet, so a failed reap is stored as 255. Otherwise the
        // next call would signal a group id that may no longer belong to this child.
        if (exit_code_ < 0) exit_code_ = 255;
    }
    return exit_code_;
}

}  // namespace lirn::interop
