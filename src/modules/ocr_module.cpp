// The `ocr` module: runs Tesseract in a private temporary directory and reads its result.
#include "modules/ocr_module.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace lirn {

namespace {

struct ChildResult {
    bool started = false;
    int exit_code = -1;  // -1 also when the child ended by a signal
    std::string output;  // standard output and error together, when captured
};

// Owns a spawned child until it is reaped; an early exit kills its whole process group.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // True once the child has ended; it stays a zombie until reap(), which keeps
    // its group id from being reused while the group's leftovers are killed.
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    int reap() {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

struct FdGuard {
    int fd = -1;
    ~FdGuard() { close_now(); }
    void close_now() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Starts `argv[0]` with the arguments as they are, in a process group of its own,
// and waits in 10 ms slices with a control check between them.
ChildResult run_program(const std::vector<std::string>& argv, bool capture, const ExecutionControl& control) {
    ChildResult result;
    FdGuard read_end, write_end;
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return result;
        read_end.fd = fds[0];
        write_end.fd = fds[1];
        posix_spawn_file_actions_adddup2(&setup.actions, write_end.fd, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, write_end.fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    }
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attr, &default_signals);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ) != 0) return result;
    result.started = true;
    ChildGuard child(pid);
    write_end.close_now();

    bool open = read_end.fd >= 0;
    for (;;) {
        control.check();
        if (open) {
            pollfd p{read_end.fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kWaitSliceNs / 1'000'000)) > 0) {
                char chunk[4096];
                ssize_t n = ::read(read_end.fd, chunk, sizeof(chunk));
                if (n > 0) {
                    result.output.append(chunk, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || errno != EINTR) open = false;
            }
        }
        if (child.ended()) {
            // Leftover output still in the pipe belongs to the result.
            if (open) {
                char chunk[4096];
                ssize_t n;
                while ((n = ::read(read_end.fd, chunk, sizeof(chunk))) > 0) result.output.append(chunk, size_t(n));
            }
            result.exit_code = child.reap();
            return result;
        }
        if (!open) ::usleep(static_cast<useconds_t>(kWaitSliceNs / 1000));
    }
}

std::vector<std::string> search_path() {
    std::string path;
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        path = "/bin:/usr/bin";
    }
    std::vector<std::string> dirs;
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry would mean the working directory: never run a program from there.
        if (!dir.empty()) dirs.push_back(dir);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return dirs;
}

void warn(const LogSink& log, const std::string& message) {
    if (log) log(LirnLogLevel::Warn, message);
}

void remove_reporting(const std::string& path, const LogSink& log) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        warn(log, "[ocr] cannot remove " + path + ": " + std::strerror(errno));
    }
}

// A fresh private directory, removed with its contents when the call ends.
class OcrTempDir {
public:
    explicit OcrTempDir(const LogSink& log) : log_(log) {
        static std::atomic<uint64_t> counter{0};
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) throw std::runtime_error("cannot create Lirn temporary directory: " + ec.message());
        for (int attempt = 0; attempt < 64; ++attempt) {
            std::string name = "lirn-" + std::to_string(ExecutionControl::now_ns()) + "-" +
                               std::to_string(counter.fetch_add(1));
            std::string candidate = (base / name).string();
            if (::mkdir(candidate.c_str(), 0700) == 0) {
                path_ = candidate;
                return;
            }
            if (errno != EEXIST) {
                throw std::runtime_error(std::string("cannot create Lirn temporary directory: ") + std::strerror(errno));
            }
        }
        throw std::runtime_error("cannot allocate Lirn temporary directory");
    }
    ~OcrTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec) warn(log_, "[ocr] cannot remove " + path_ + ": " + ec.message());
    }
    OcrTempDir(const OcrTempDir&) = delete;
    OcrTempDir& operator=(const OcrTempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    const LogSink& log_;
};

std::string install_message(const std::string& language) {
    return "[ocr] Tesseract not found.\n"
           "  Windows: winget install UB-Mannheim.TesseractOCR\n"
           "  Linux:   sudo apt install tesseract-ocr tesseract-ocr-" +
           language +
           "\n"
           "  macOS:   brew install tesseract";
}

std::string ocr_read(const std::string& image, const std::string& language, const ExecutionControl& control,
                     const LogSink& log) {
    std::string program = find_tesseract(control);
    if (program.empty()) {
        std::string message = install_message(language);
        warn(log, message);
        return message;
    }
    OcrTempDir dir(log);
    std::string base = dir.path() + "/ocr";
    std::string result_path = base + ".txt";
    // A leading "-" would make the image name an option of the program.
    std::string image_arg = !image.empty() && image[0] == '-' ? "./" + image : image;
    ChildResult run = run_program({program, image_arg, base, "-l", language}, false, control);
    if (!run.started || run.exit_code != 0) {
        remove_reporting(result_path, log);
        return "[ocr] Tesseract execution failed";
    }
    std::ifstream in(result_path, std::ios::binary);
    if (!in) return "[ocr] no output file";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    remove_reporting(result_path, log);
    if (text.empty()) return "[ocr] no text detected";
    if (log) log(LirnLogLevel::Info, "ocr->read: " + image + " [" + language + "]");
    return text;
}

// Lines as a 256-byte line reader delivers them: a longer line comes in pieces of 255 bytes.
std::vector<std::string> reader_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : output) {
        current += c;
        if (c == '\n' || current.size() == 255) {
            lines.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

LirnValue ocr_languages(const ExecutionControl& control) {
    LirnValue::ListItems items;
    std::string program = find_tesseract(control);
    if (program.empty()) return LirnValue::make_list();
    ChildResult run = run_program({program, "--list-langs"}, true, control);
    if (!run.started) return LirnValue::make_list();
    std::vector<std::string> lines = reader_lines(run.output);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string line = lines[i];
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        if (!line.empty()) items.push_back(LirnValue::make_string(std::move(line)));
    }
    return LirnValue::make_list(std::move(items));
}

}  // namespace

std::string find_tesseract(const ExecutionControl& control) {
    for (const std::string& dir : search_path()) {
        std::string candidate = dir + "/tesseract";
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
            continue;
        }
        // The first one on the PATH is the one a shell would run; it must answer its version.
        ChildResult probe = run_program({candidate, "--version"}, false, control);
        return probe.started && probe.exit_code == 0 ? candidate : std::string();
    }
    return "";
}

std::optional<LirnValue> ocr_module_call(const std::string& fn, const std::vector<LirnValue>& args,
                                         const ExecutionControl& control, const LogSink& log) {
    if (fn == "installed") return LirnValue::make_bool(!find_tesseract(control).empty());
    if (fn == "read") {
        if (args.empty()) return LirnValue::null();
        std::string language = args.size() > 1 ? to_string(args[1]) : "eng";
        return LirnValue::make_string(ocr_read(to_string(args[0]), language, control, log));
    }
    if (fn == "languages") return ocr_languages(control);
    return std::nullopt;
}

}  // namespace lirn
