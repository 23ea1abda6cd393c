// The ocr module: finding Tesseract, running it with an argument vector, its messages and cleanup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "modules/ocr_module.h"

namespace lirn {
namespace {

namespace fs = std::filesystem;

// Drives the ocr module through its call entry point, mostly against small shell scripts that
// stand in for Tesseract and once against the installed program. The fixture redirects temporary
// files into a private tree, a test writes a script and points PATH at it, and the call helper
// then returns the module's value while collecting its log lines. Tests judge the returned text or
// list, the log, and whether the temporary directory is empty again. PATH, TMPDIR and the current
// directory belong to the whole process, so these tests cannot run side by side in threads.
LirnValue S(const std::string& s) { return LirnValue::make_string(s); }

struct CapturedLog {
    std::vector<std::pair<LirnLogLevel, std::string>> lines;
    // The returned function holds a pointer to this object, so the log must stay in place for as
    // long as the sink may be called.
    LogSink sink() {
        return [this](LirnLogLevel level, const std::string& text) { lines.emplace_back(level, text); };
    }
    bool has(LirnLogLevel level, const std::string& text) const {
        return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
    }
};

// Gives each test a private PATH directory and TMPDIR, restoring both afterwards.
class OcrModule : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. Tests within one process share the
        // path, hence the removal before creating it.
        root_ = fs::temp_directory_path() / ("lirn-ocrtest-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "work");
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        const char* tmp = std::getenv("TMPDIR");
        // An empty saved string cannot tell an unset TMPDIR from an empty one, so the flag decides
        // between restoring and unsetting.
        had_tmpdir_ = tmp != nullptr;
        saved_tmpdir_ = tmp ? tmp : "";
        // Set only after root_ is computed, because temp_directory_path itself consults TMPDIR.
        setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        if (had_tmpdir_) {
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        fs::remove_all(root_);
    }

    // A stand-in program on an otherwise empty PATH; `body` runs for a recognition call.
    void use_fake_tesseract(const std::string& body) {
        // The version and language queries are answered and exit before the body. The language
        // list deliberately holds a heading, trailing blanks with a carriage return, an empty
        // line, a leading tab and a 300-digit number.
        std::string script = "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "  --version) echo 'tesseract 0.fake'; exit 0;;\n"
                             "  --list-langs) printf 'List of available languages (3):\\neng  \\r\\n\\n\\tosd\\t\\n';"
                             " printf '%0300d\\n' 7; exit 0;;\n"
                             "esac\n" +
                             body + "\n";
        fs::path program = root_ / "bin" / "tesseract";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is run. A second call truncates and replaces the earlier script.
        std::ofstream(program) << script;
        fs::permissions(program, fs::perms::owner_all);
        // PATH holds nothing else, so a body may use only shell builtins or programs named by
        // absolute path.
        setenv("PATH", (root_ / "bin").c_str(), 1);
    }

    bool temp_dir_empty() const { return fs::is_empty(root_ / "tmp"); }

    LirnValue call(const std::string& fn, const std::vector<LirnValue>& args,
                   const ExecutionControl& control = ExecutionControl()) {
        std::optional<LirnValue> result = ocr_module_call(fn, args, control, log.sink());
        // A non-fatal check, since the fatal kind cannot be used in a function that returns a
        // value. The null fallback below lets the test go on.
        EXPECT_TRUE(result.has_value()) << fn;
        return result.value_or(LirnValue());
    }

    fs::path root_;
    CapturedLog log;
    std::string saved_path_;
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(OcrModule, MissingProgramGivesTheInstallMessage) {
    setenv("PATH", (root_ / "bin").c_str(), 1);
    EXPECT_FALSE(call("installed", {}).b());
    std::string message = call("read", {S("scan.png")}).s();
    EXPECT_EQ(message,
              "[ocr] Tesseract not found.\n"
              "  Windows: winget install UB-Mannheim.TesseractOCR\n"
              "  Linux:   sudo apt install tesseract-ocr tesseract-ocr-eng\n"
              "  macOS:   brew install tesseract");
    EXPECT_TRUE(log.has(LirnLogLevel::Warn, message));
    // The requested language picks the package name in the Linux line; without one, as above, it
    // is eng.
    EXPECT_NE(call("read", {S("scan.png"), S("deu")}).s().find("tesseract-ocr-deu\n"), std::string::npos);
    EXPECT_TRUE(call("languages", {}).items().empty());
    EXPECT_TRUE(call("read", {}).is_null());
    // An unknown function yields no value at all, unlike a null result, so this bypasses the
    // helper, which expects one.
    EXPECT_FALSE(ocr_module_call("write", {}, ExecutionControl(), nullptr).has_value());

    // A program that does not answer its version is not taken.
    use_fake_tesseract("exit 0");
    // Overwriting keeps the execute permission and PATH set just above, so only the exit status of
    // the version query makes the difference.
    std::ofstream(root_ / "bin" / "tesseract") << "#!/bin/sh\nexit 3\n";
    EXPECT_FALSE(call("installed", {}).b());
}

TEST_F(OcrModule, ArgumentsReachTheProgramUnchangedAndNothingElseRuns) {
    // The second argument is the output base name, so the script writes its own argument list
    // where the recognised text is expected, and read returns it.
    use_fake_tesseract("printf '%s\\n' \"$@\" > \"$2.txt\"");
    EXPECT_TRUE(call("installed", {}).b());
    std::string image = "a b;touch pwned;$(touch pwned2)`touch pwned3`'\"|&.pgm";
    std::string language = "eng; touch pwned4";
    fs::path cwd = fs::current_path();
    // Any file created under a relative name would land in this empty directory, which is checked
    // after the call.
    fs::current_path(root_ / "work");
    std::string text = call("read", {S(image), S(language)}).s();
    fs::current_path(cwd);

    std::vector<std::string> args;
    size_t start = 0;
    // Takes each newline-terminated piece, so "x\ny\n" gives two entries and no empty third.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        args.push_back(text.substr(start, nl - start));
    }
    ASSERT_EQ(args.size(), 4u) << text;
    EXPECT_EQ(args[0], image);
    EXPECT_EQ(args[1].substr(args[1].size() - 4), "/ocr");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(args[1].rfind((root_ / "tmp" / "lirn-").string(), 0), 0u) << args[1];
    EXPECT_EQ(args[2], "-l");
    EXPECT_EQ(args[3], language);
    EXPECT_TRUE(fs::is_empty(root_ / "work"));
    EXPECT_TRUE(temp_dir_empty());
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "ocr->read: " + image + " [" + language + "]"));

    // An image name that looks like an option is passed as a path.
    std::string dashed = call("read", {S("--list-langs")}).s();
    // The first line is the first argument. Without the leading "./" the script would take its
    // language-list branch and write no result file.
    EXPECT_EQ(dashed.substr(0, dashed.find('\n')), "./--list-langs");
}

TEST_F(OcrModule, ProgramFailuresBecomeMessages) {
    struct Case {
        const char* body;
        const char* expected;
    };
    // A failed exit discards even partial output, and death by signal reads the same as a nonzero
    // status. After success, a missing file and an empty one get different messages, while real
    // text keeps its final newline and form feed.
    const Case cases[] = {
        {"echo partial > \"$2.txt\"; exit 1", "[ocr] Tesseract execution failed"},
        {"kill -9 $$", "[ocr] Tesseract execution failed"},
        {"exit 0", "[ocr] no output file"},
        {": > \"$2.txt\"", "[ocr] no text detected"},
        {"printf 'two\\nlines\\n\\f' > \"$2.txt\"", "two\nlines\n\f"},
    };
    for (const Case& c : cases) {
        use_fake_tesseract(c.body);
        EXPECT_EQ(call("read", {S("img.png")}).s(), c.expected) << c.body;
        EXPECT_TRUE(temp_dir_empty()) << c.body;
    }
}

TEST_F(OcrModule, LanguagesSkipTheHeadingAndTrimLines) {
    use_fake_tesseract("exit 0");
    LirnValue langs = call("languages", {});
    ASSERT_TRUE(langs.is_list());
    std::vector<std::string> names;
    for (const LirnValue& v : langs.items()) names.push_back(v.s());
    // The 301-byte line arrives in pieces of 255 bytes, as a line reader gives it.
    std::string long_line = std::string(299, '0') + "7";
    // Only trailing whitespace goes, so the tab before osd stays, and the empty line vanishes. The
    // long line splits into 255 and 45 digits, its newline trimmed.
    std::vector<std::string> expected = {"eng", "\tosd", long_line.substr(0, 255), long_line.substr(255)};
    EXPECT_EQ(names, expected);
}

TEST_F(OcrModule, InterruptionKillsTheProgramAndCleansUp) {
    // The program starts a grandchild of its own, which must go down with it.
    std::string pid_file = (root_ / "work" / "sleeper.pid").string();
    // The sleeper's id is saved before the wait, and the late result would be written only if the
    // script outlived the sleep.
    use_fake_tesseract("/bin/sleep 30 & echo $! > '" + pid_file + "'; wait; echo late > \"$2.txt\"");
    ExecutionControl control = ExecutionControl().child(0.5, "task ocr");
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(call("read", {S("img.png")}, control), ExecutionInterrupted);
    // Well under the 30 second sleep, so the call cannot have returned merely because the sleeper
    // finished.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(temp_dir_empty());

    pid_t sleeper = 0;
    std::ifstream(pid_file) >> sleeper;
    // A missing or unreadable id file leaves zero here, which must not pass for a process.
    ASSERT_GT(sleeper, 0);
    auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string pid, name, state;
        // The third field of the stat line is the process state; a file that cannot be read means
        // the process no longer exists.
        return !(stat >> pid >> name >> state) || state == "Z";  // a zombie awaits only its reaper
    };
    // The sleeper may vanish slightly after the exception arrives, so this polls every 10 ms for
    // up to about 5 seconds.
    for (int i = 0; i < 500 && !gone(); ++i) ::usleep(10'000);
    EXPECT_TRUE(gone());

    // The flag is set before the call, so even the simple installed query must throw instead of
    // answering false.
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    EXPECT_THROW(call("installed", {}, ExecutionControl(cancelled)), ExecutionInterrupted);
}

TEST_F(OcrModule, LeftoverChildrenFloodsAndOddResultFilesCannotHoldTheCall) {
    // The program's own answers are replaced here: each case is one way a program misbehaves.
    struct Case {
        const char* script;
        const char* function;
        std::vector<std::string> expected;  // the languages, or the one read result
    };
    // A background sleep inherits the program's output and keeps it open after the exit, so
    // waiting for end of file would take 20 seconds. The others print without end, leave a named
    // pipe whose opening could block, or write 17,000,000 bytes, which is refused as too large.
    const Case cases[] = {
        {"--list-langs) printf 'List\\neng\\n'; sleep 20 & exit 0;;", "languages", {"eng"}},
        {"--list-langs) yes;;", "languages", {}},
        {"*) sleep 20 & exit 0;;", "read", {"[ocr] no output file"}},
        {"*) mkfifo \"$2.txt\"; exit 0;;", "read", {"[ocr] no output file"}},
        {"*) head -c 17000000 /dev/zero | tr '\\0' x > \"$2.txt\";;", "read", {"[ocr] output too large"}},
    };
    for (const Case& c : cases) {
        fs::path program = root_ / "bin" / "tesseract";
        std::ofstream(program) << "#!/bin/sh\ncase \"$1\" in\n  --version) exit 0;;\n  " << c.script << "\nesac\n";
        fs::permissions(program, fs::perms::owner_all);
        setenv("PATH", (root_ / "bin").string().append(":/usr/bin:/bin").c_str(), 1);
        auto start = std::chrono::steady_clock::now();
        LirnValue result = call(c.function, {S("img.png")}, ExecutionControl().child(5, "flow"));
        // The bound lies below the limit of 5 given to the call, so the call must end by itself
        // and not through its deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.script;
        std::vector<std::string> got;
        if (result.is_list()) {
            for (const LirnValue& v : result.items()) got.push_back(v.s());
        } else {
            got.push_back(result.s());
        }
        EXPECT_EQ(got, c.expected) << c.script;
        EXPECT_TRUE(temp_dir_empty()) << c.script;
    }
}

TEST_F(OcrModule, UnusableTemporaryDirectoryEndsTheCall) {
    use_fake_tesseract("exit 0");
    // This directory is never created. Unlike a failing program, which gives a message as the
    // result, this must throw.
    setenv("TMPDIR", (root_ / "tmp" / "missing").c_str(), 1);
    try {
        call("read", {S("img.png")});
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot create Lirn temporary directory: ", 0), 0u) << e.what();
    }
}

// ---------------------------------------------------------------------------
// The real program, when it is installed

// 5x7 glyphs of the letters used below.
const std::pair<char, const char*> kGlyphs[] = {
    {'H', "10001100011000111111100011000110001"}, {'E', "11111100001000011110100001000011111"},
    {'L', "10000100001000010000100001000011111"}, {'O', "01110100011000110001100011000101110"},
    {'W', "10001100011000110101101011010101010"}, {'R', "11110100011000111110101001001010001"},
    {'D', "11110100011000110001100011000111110"},
};

// Renders `text` as black blocks on white, `scale` pixels per dot, into a binary PGM.
void write_text_pgm(const std::string& path, const std::string& text, int scale) {
    // An advance of six dots is a five-dot glyph plus one blank column. At scale 8, eleven
    // characters give a width of 96 + 48 * 11 = 624 and a height of 96 + 56 = 152.
    const int margin = 6 * scale, advance = 6 * scale;
    const int width = margin * 2 + advance * static_cast<int>(text.size()), height = margin * 2 + 7 * scale;
    std::string pixels(static_cast<size_t>(width * height), static_cast<char>(255));
    for (size_t i = 0; i < text.size(); ++i) {
        const char* glyph = nullptr;
        for (const auto& [c, bits] : kGlyphs) {
            if (c == text[i]) glyph = bits;
        }
        // A space has no glyph and stays white, yet still takes its full advance because positions
        // come from the index.
        if (!glyph) continue;
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                if (glyph[row * 5 + col] != '1') continue;
                for (int y = 0; y < scale; ++y) {
                    for (int x = 0; x < scale; ++x) {
                        // For example, at scale 8 the second letter's column 2 starts at 48 + 48 +
                        // 16 = 112.
                        int px = margin + static_cast<int>(i) * advance + col * scale + x;
                        int py = margin + row * scale + y;
                        pixels[static_cast<size_t>(py * width + px)] = 0;
                    }
                }
            }
        }
    }
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << width << " " << height << "\n255\n" << pixels;
}

TEST_F(OcrModule, ReadsPrintedTextWithTheInstalledProgram) {
    // The fixture leaves PATH alone until a test changes it, so this looks for the real program.
    if (find_tesseract(ExecutionControl()).empty()) GTEST_SKIP() << "tesseract is not installed";
    EXPECT_TRUE(call("installed", {}).b());
    LirnValue langs = call("languages", {});
    bool has_eng = false;
    for (const LirnValue& v : langs.items()) has_eng = has_eng || v.s() == "eng";
    EXPECT_TRUE(has_eng);

    // The space in the file name also checks that the path arrives as a single argument.
    std::string image = (root_ / "work" / "hello world.pgm").string();
    write_text_pgm(image, "HELLO WORLD", 8);
    std::string text = call("read", {S(image)}).s();
    EXPECT_NE(text.find("HELLO WORLD"), std::string::npos) << text;
    EXPECT_TRUE(temp_dir_empty());
    EXPECT_EQ(call("read", {S((root_ / "work" / "missing.png").string())}).s(), "[ocr] Tesseract execution failed");
}

}  // namespace
}  // namespace lirn
