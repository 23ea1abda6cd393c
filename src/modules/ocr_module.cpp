// The `ocr` module: runs Tesseract in a private temporary directory and reads its result.
#include "modules/ocr_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "interop/process.h"
#include "interop/regular_file.h"

namespace lirn {

namespace {

struct ChildResult {
    bool started = false;
    int exit_code = -1;  // 128 + the signal number when a signal ended it
    std::string output;  // standard output and error together, when captured
};

// The program's own limits: the interop defaults, without the interop environment settings.
const interop::Limits kLimits;

// Runs `argv[0]` with the arguments as they are through the interop runner (its own process
// group, 10 ms checks of `control`, the group killed on every way out), in the caller's
// working directory so relative image paths mean what the script meant. Captured output
// lands in `directory`; without capture it is discarded and `directory` may be empty.
ChildResult run_program(const std::vector<std::string>& argv, const std::string& directory, bool capture,
                        const ExecutionControl& control) {
    ChildResult result;
    interop::ChildSetup setup;
    setup.stay_in_place = true;
    setup.merge_streams = capture;
    setup.discard_output = !capture;
    try {
        interop::ProcessResult run = interop::execute(argv, directory, kLimits, control, setup);
        result.started = true;
        result.exit_code = run.exit_code;
        result.output = std::move(run.out);
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::runtime_error&) {
        // Not startable, or more output than the limit: the program failed either way.
    }
    return result;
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
    ChildResult run = run_program({program, image_arg, base, "-l", language}, "", false, control);
    if (!run.started || run.exit_code != 0) {
        remove_reporting(result_path, log);
        return "[ocr] Tesseract execution failed";
    }
    std::string text;
    FileFault fault = read_regular_file(result_path, kLimits.max_bytes, text);
    remove_reporting(result_path, log);
    if (fault == FileFault::TooLarge) return "[ocr] output too large";
    if (fault != FileFault::None) return "[ocr] no output file";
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

LirnValue ocr_languages(const ExecutionControl& control, const LogSink& log) {
    LirnValue::ListItems items;
    std::string program = find_tesseract(control);
    if (program.empty()) return LirnValue::make_list();
    ChildResult run;
    try {
        OcrTempDir dir(log);
        run = run_program({program, "--list-langs"}, dir.path(), true, control);
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::runtime_error&) {
        // No place for the output: the list cannot be read.
    }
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
        ChildResult probe = run_program({candidate, "--version"}, "", false, control);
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
    if (fn == "languages") return ocr_languages(control, log);
    return std::nullopt;
}

}  // namespace lirn
