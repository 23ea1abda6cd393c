// The file, csv, json, sleep and whisper modules and the dispatch around every module call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/run_script.h"

using lirn::testing::run_script;

namespace {

namespace fs = std::filesystem;

// Every test starts with an empty directory whose name carries the process id, so test processes
// running side by side do not see each other's files. A test prepares files with write(), runs a
// script through run(), and then checks value() for the result, the run's output for log lines and
// read() for what reached the disk.
class FileModule : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("lirn-file-test-" + std::to_string(::getpid()));
        // Files left behind by an earlier process that had the same id would otherwise show up in
        // this test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& content) const {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before any script opens it.
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream file(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    // Runs `body` as main with D bound to the test directory (with a trailing slash).
    lirn::testing::ScriptRun run(const std::string& body) const {
        // The directory is pasted into a script string literal as it is, so its path must not
        // contain a quote or a backslash.
        return run_script("flow F { output { format = minimal } } main { D = \"" + dir_.string() + "/\" " + body + " }");
    }
    static std::string value(const lirn::testing::ScriptRun& run) {
        // A script error becomes text starting with "ERROR: ", so a comparison with an expected
        // value fails and shows the reason.
        return run.error.empty() ? lirn::to_string(run.value) : "ERROR: " + run.error;
    }

    fs::path dir_;
};

TEST_F(FileModule, ReadsByFileType) {
    write("data.tsv", "name\tage\nann\t31\n");
    write("data.csv", "name,age\nbob,40\n");
    write("data.json", "{\"k\": [1, 2]}");
    write("notes.txt", "plain");
    write("photo.png", "not really a png");
    // The header row supplies the keys, and the cell 31 comes back as a number, hence no quotes
    // around it.
    EXPECT_EQ(value(run("return json->stringify(file->read(D + \"data.tsv\"))")), "[{\"age\":31,\"name\":\"ann\"}]");
    auto csv = run("return json->stringify(file->read(D + \"data.csv\"))");
    EXPECT_EQ(value(csv), "[{\"age\":40,\"name\":\"bob\"}]");
    // 16 bytes is the size on disk: 9 for the header line and 7 for "bob,40", each with its
    // newline.
    EXPECT_NE(csv.output.find("file->read: " + path("data.csv") + " [CSV, 16 bytes]\n"), std::string::npos);
    // A second argument of true skips the parsing by file type and returns the text unchanged.
    EXPECT_EQ(value(run("return file->read(D + \"data.csv\", true)")), "name,age\nbob,40\n");
    EXPECT_EQ(value(run("return file->read(D + \"data.json\").k[1]")), "2");
    auto png = run("return file->read(D + \"photo.png\")");
    EXPECT_EQ(value(png), "not really a png");
    EXPECT_NE(png.output.find("file->read: " + path("photo.png") + " (16 bytes)\n"), std::string::npos);
    EXPECT_EQ(value(run("return file->read(D + \"notes.txt\")")), "plain");
}

TEST_F(FileModule, MissingFilesAndArguments) {
    auto missing = run("return file->read(D + \"missing.txt\")");
    EXPECT_EQ(value(missing), "null");
    EXPECT_NE(missing.output.find("file->read: cannot open " + path("missing.txt")), std::string::npos);
    // Each call yields a plain value even when arguments are missing or the target does not exist.
    // If one raised a script error instead, value() would return text starting with "ERROR: " and
    // the comparison would fail.
    struct Case {
        const char* call;
        const char* expected;
    } cases[] = {
        {"file->read()", "null"},
        {"file->write(\"x\")", "null"},
        {"file->append(\"x\")", "null"},
        {"file->exists()", "false"},
        {"file->delete()", "false"},
        {"file->mkdir()", "false"},
        {"csv->parse()", "null"},
        {"csv->stringify()", ""},
        {"csv->write(\"x\")", "false"},
        {"json->parse()", "null"},
        {"json->stringify()", "{}"},
        {"json->write(\"x\")", "false"},
        {"json->parse([1, 2])", "[1, 2]"},
        {"whisper->transcribe(\"a.wav\")", ""},
        {"sleep->pause(0)", "null"},
        {"file->copy(\"a\")", "null"},
        {"print->x()", "null"},
        {"file->write(D + \"no/such/dir/x\", 1)", "false"},
        {"file->exists(D + \"nothing\")", "false"},
        {"file->delete(D + \"nothing\")", "false"},
        {"file->rmdir(D + \"nothing\")", "false"},
    };
    for (const Case& c : cases) EXPECT_EQ(value(run(std::string("return ") + c.call)), c.expected) << c.call;
    auto unknown = run("file->copy(\"a\")");
    EXPECT_NE(unknown.output.find("unknown builtin: file->copy\n"), std::string::npos);
}

TEST_F(FileModule, WritesAndDirectories) {
    EXPECT_EQ(value(run("return file->write(D + \"out.txt\", 42)")), "true");
    EXPECT_EQ(read("out.txt"), "42");
    EXPECT_EQ(value(run("file->append(D + \"out.txt\", \"!\") return file->exists(D + \"out.txt\")")), "true");
    EXPECT_EQ(read("out.txt"), "42!");
    EXPECT_EQ(value(run("return json->write(D + \"a.json\", {\"k\": 1})")), "true");
    EXPECT_EQ(read("a.json"), "{\n  \"k\": 1\n}\n");
    EXPECT_EQ(value(run("return csv->write(D + \"t.csv\", [{\"a\": 1}])")), "true");
    EXPECT_EQ(value(run("r = csv->parse(\"x;y\\n1;2\", \";\") return [r[0].x, r[0].y]")), "[1, 2]");
    // Only the length is compared, because the order of directory entries is not fixed and any
    // order of these three names gives text of the same length.
    EXPECT_EQ(value(run("file->mkdir(D + \"sub\") file->write(D + \"sub/f\", \"\") return file->ls(D + \"sub\")"))
                  .size(),
              std::string("[\".\", \"..\", \"f\"]").size());
    // The file goes first, so that rmdir meets an empty directory.
    EXPECT_EQ(value(run("file->delete(D + \"sub/f\") return file->rmdir(D + \"sub\")")), "true");
    EXPECT_EQ(value(run("return file->ls(D + \"gone\")")), "[]");
    EXPECT_EQ(value(run("return file->remove(D + \"out.txt\")")), "true");
}

TEST_F(FileModule, SleepLogsAndHonoursDeadlines) {
    // The difference is not exactly 0.01 in binary floating point; the log rounds it to six
    // decimals.
    auto slept = run("sleep->pause(0.5 - 0.49)");
    EXPECT_NE(slept.output.find("sleep: 0.010000s\n"), std::string::npos) << slept.output;
    // This script needs its own flow settings, so it bypasses run(). The sleep asks for 10
    // seconds, far beyond the 0.02 second flow deadline that has to cut it short.
    auto cut = run_script("flow F { timeout = 0.02 debug = false } main { sleep->x(10) }");
    EXPECT_NE(cut.error.find("TimeoutError: flow"), std::string::npos) << cut.error;
}

}  // namespace
