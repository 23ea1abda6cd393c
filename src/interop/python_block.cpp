// Python blocks: a block's code runs as a function body in a separate Python process.
#include "interop/python_block.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "interop/interop_json.h"
#include "interop/process.h"

namespace lirn {

const char* const kPythonDriver = R"PY(# Runs one Lirn Python block: request file in, response file out.
import ast
import json
import keyword
import math
import os
import sys
import textwrap
import traceback

MAX_EXACT = 9007199254740991


class Checker:
    """Converts values entering or leaving the block, refusing what Lirn cannot hold."""

    def __init__(self, max_bytes, max_depth):
        self.max_bytes = max_bytes
        self.max_depth = max_depth
        self.active = set()

    def convert(self, value, depth=0):
        if depth > self.max_depth:
            raise ValueError("interop nesting limit exceeded")
        if value is None or isinstance(value, bool):
            return value
        if isinstance(value, int):
            if abs(value) > MAX_EXACT:
                raise ValueError("integer outside Lirn's exact range")
            return int(value)
        if isinstance(value, float):
            if not math.isfinite(value) or (value.is_integer() and abs(value) > MAX_EXACT):
                raise ValueError("non-finite number or integer outside Lirn's exact range")
            return float(value)
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, (list, tuple, dict)):
            marker = id(value)
            if marker in self.active:
                raise ValueError("cyclic interop container")
            self.active.add(marker)
            try:
                if isinstance(value, dict):
                    result = {}
                    for key, item in value.items():
                        if not isinstance(key, str):
                            raise TypeError("interop dictionary keys must be strings")
                        result[self.text(key)] = self.convert(item, depth + 1)
                    return result
                return [self.convert(item, depth + 1) for item in value]
            finally:
                self.active.discard(marker)
        raise TypeError("unsupported interop type: " + type(value).__name__)

    def text(self, value):
        if len(value.encode("utf-8")) > self.max_bytes:
            raise ValueError("interop string byte limit exceeded")
        return str(value)


def compile_block(code, names, source, line):
    # Line numbers are shifted so tracebacks point at the script's own lines.
    shift = max(line, 1) - 1
    try:
        body = ast.parse(textwrap.dedent(code), filename=source, mode="exec")
    except SyntaxError as error:
        if error.lineno is not None:
            error.lineno += shift
        if getattr(error, "end_lineno", None) is not None:
            error.end_lineno += shift
        raise
    ast.increment_lineno(body, shift)
    module = ast.parse("def __lirn_block(" + ", ".join(names) + "):\n    pass\n", filename=source)
    if body.body:
        module.body[0].body = body.body
    return compile(module, source, "exec")


def run(request_path, limits):
    with open(request_path, encoding="utf-8") as stream:
        request = json.load(stream)
    limits["max_bytes"] = int(request["max_bytes"])
    limits["max_depth"] = int(request["max_depth"])
    checker = Checker(limits["max_bytes"], limits["max_depth"])
    raw_inputs = request["inputs"]
    for name in raw_inputs:
        if not name.isidentifier() or keyword.iskeyword(name) or name.startswith("__lirn_"):
            raise ValueError("invalid Python input name: " + name)
    inputs = {name: checker.convert(value) for name, value in raw_inputs.items()}
    source = request["source"]
    directory = os.path.dirname(source)
    if directory:
        sys.path.insert(0, directory)
    block = compile_block(request["code"], list(inputs), source, int(request["line"]))
    namespace = {"__name__": "__lirn_interop__", "__file__": source}
    exec(block, namespace)
    return checker.convert(namespace["__lirn_block"](**inputs))


def clean(text):
    return text.encode("utf-8", "replace").decode("utf-8")


def describe(error):
    try:
        message = str(error)
    except BaseException:
        message = "<unprintable exception>"
    return clean(type(error).__name__ + ": " + message)


def main():
    request_path, response_path = sys.argv[1], sys.argv[2]
    limits = {"max_bytes": 16777216, "max_depth": 64}
    try:
        response = {"ok": True, "value": run(request_path, limits)}
    except BaseException as error:
        response = {"ok": False, "error": describe(error), "traceback": clean(traceback.format_exc())}
    try:
        data = json.dumps(response, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode("utf-8")
        if len(data) > limits["max_bytes"]:
            raise ValueError("interop response byte limit exceeded")
        with open(response_path, "wb") as stream:
            stream.write(data)
    except BaseException:
        traceback.print_exc()
        sys.exit(1)


main()
)PY";

namespace {

// Bytes of standard error repeated in a failure message. The end is the part kept, because Python
// prints the exception itself last in a traceback.
constexpr size_t kStderrTail = 16384;

// Tests the PATH entries in order and stops at the first where the name is executable. With PATH
// unset the answer is false, which makes python_program choose python3.
bool on_search_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string entries = path;
    size_t start = 0;
    for (;;) {
        size_t end = entries.find(':', start);
        // The last entry has no colon after it and runs to the end. For /usr/bin:/bin the first
        // pass takes 8 characters from 0, the second starts at 9.
        std::string directory = entries.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // By POSIX convention a leading, trailing or doubled colon stands for the current
        // directory.
        if (directory.empty()) directory = ".";
        if (::access((directory + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// LIRN_PYTHON, else "python", else "python3" for systems that only install the latter.
std::string python_program() {
    // A chosen program is used without a search, and its whole value becomes one argument of
    // execute, so options after a space would be taken as part of the name.
    if (const char* chosen = std::getenv("LIRN_PYTHON")) {
        if (*chosen == '\0') interop::fail("LIRN_PYTHON must identify an executable, without extra arguments");
        return chosen;
    }
    // python3 is returned without a lookup, so a system with neither name fails only when execute
    // tries to start it.
    return on_search_path("python") ? "python" : "python3";
}

// The child runs in the temporary directory, where a relative path would point elsewhere, and the
// driver puts the path's directory on sys.path. The label used for an empty source has no
// directory part, so the driver leaves sys.path alone.
std::string absolute_source(const std::string& source) {
    if (source.empty()) return "<lirn>";
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(source, error);
    // Normalizing works on the text alone: /a/./b/../c.lirn becomes /a/c.lirn. If no absolute path
    // can be formed, the source stays as given.
    return error ? source : absolute.lexically_normal().string();
}

// The keys are those the driver's run function looks up. The limits travel along so that the
// child's Checker applies the same ones as this process.
LirnValue build_request(const std::string& code, const std::vector<std::pair<std::string, LirnValue>>& inputs,
                        const std::string& source, int line, const interop::Limits& limits) {
    LirnValue named = LirnValue::make_dict();
    for (const auto& [name, value] : inputs) named.mut_entries().insert_or_assign(name, value);
    LirnValue request = LirnValue::make_dict();
    request.mut_entries().emplace("inputs", std::move(named));
    request.mut_entries().emplace("code", LirnValue::make_string(code));
    request.mut_entries().emplace("source", LirnValue::make_string(absolute_source(source)));
    request.mut_entries().emplace("line", LirnValue::make_number(line));
    request.mut_entries().emplace("max_bytes", LirnValue::make_number(static_cast<double>(limits.max_bytes)));
    request.mut_entries().emplace("max_depth", LirnValue::make_number(limits.max_depth));
    return request;
}

std::string text_or(const LirnValue* value, const std::string& fallback) {
    if (value == nullptr) return fallback;
    return value->is_string() ? value->s() : to_string(*value);
}

// A missing or oversized file already fails in interop::read. After that, ok has to be present and
// boolean before the error or the value is looked at.
LirnValue read_response(const std::string& path, const interop::Limits& limits, const ExecutionControl& control) {
    const std::string text = interop::read(path, limits.max_bytes);
    LirnValue envelope = interop::read_json(text);
    const LirnValue* ok = envelope.find("ok");
    if (ok == nullptr || !ok->is_bool()) interop::fail("invalid Python response envelope");
    if (!ok->b()) {
        // A block raising ValueError with the text bad gives "Python ValueError: bad", then the
        // traceback from the next line on. fail does not return, so the code below handles success
        // only.
        interop::fail("Python " + text_or(envelope.find("error"), "execution failed") + "\n" +
                      text_or(envelope.find("traceback"), ""));
    }
    LirnValue* value = envelope.find_mut("value");
    if (value == nullptr) interop::fail("Python response has no value");
    // Decoding a large response takes time, so the control is consulted once more before the
    // result is handed over.
    control.check();
    return std::move(*value);
}

}  // namespace

LirnValue run_python_block(const std::string& code, const std::vector<std::pair<std::string, LirnValue>>& inputs,
                           const std::string& source, int line, const ExecutionControl& control, std::ostream& out,
                           std::ostream& err) {
    const interop::Limits limits = interop::read_limits();
    const ExecutionControl run_control = interop::budget(control);
    run_control.check();
    // Refused inputs fail here, before a directory or a process exists.
    const std::string request = interop::encode(build_request(code, inputs, source, line, limits), 0, limits);
    const std::string program = python_program();

    // Lives until the function returns or throws, so response.json is still there for
    // read_response and the files are gone afterwards.
    interop::Temporary directory;
    const std::string request_path = directory.file("request.json");
    const std::string runner_path = directory.file("runner.py");
    const std::string response_path = directory.file("response.json");
    interop::write(request_path, request);
    interop::write(runner_path, kPythonDriver);

    // -X utf8 makes the child's text encoding independent of the locale, -B keeps imports from
    // writing bytecode files, and -u leaves no output in Python's buffers if the process is
    // killed. watch_response holds response.json to max_bytes while the child is still running.
    interop::ProcessResult result =
        interop::execute({program, "-X", "utf8", "-B", "-u", runner_path, request_path, response_path},
                         directory.path(), limits, run_control, {.watch_response = true});
    // Output is passed on before the exit code is looked at, so a failed run still shows what it
    // printed.
    out.write(result.out.data(), static_cast<std::streamsize>(result.out.size()));
    err.write(result.err.data(), static_cast<std::streamsize>(result.err.size()));
    // An exception in the block doesn't by itself lead here. The driver exits with 1 when it can't
    // write the response, and a child ended by SIGKILL gives 128 + 9 = 137.
    if (result.exit_code != 0) {
        std::string message = "Python process exited with code " + std::to_string(result.exit_code);
        if (!result.err.empty()) {
            message += "\n";
            // With 20000 bytes of errors the text from byte 3616 on is kept.
            message += result.err.size() > kStderrTail ? result.err.substr(result.err.size() - kStderrTail)
                                                       : result.err;
        }
        interop::fail(message);
    }
    return read_response(response_path, limits, run_control);
}

}  // namespace lirn
