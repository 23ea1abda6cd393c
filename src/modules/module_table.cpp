// The modules `module->function(...)` reaches, in one table, with the adapters from a
// module call to each module's entry point and the small file, csv, json, shell, whisper
// and sleep modules themselves.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "interop/shell_block.h"
#include "memory/semantic_memory.h"
#include "modules/csv.h"
#include "modules/date_module.h"
#include "modules/http.h"
#include "modules/json.h"
#include "modules/mcp_module.h"
#include "modules/memory_module.h"
#include "modules/native_modules.h"
#include "modules/ocr_module.h"
#include "modules/office.h"
#include "modules/pdf.h"
#include "modules/sql.h"
#include "runtime/module_registry.h"
#include "runtime/runtime_context.h"
#include "core/signals.h"

namespace lirn {

namespace {

using Result = std::optional<LirnValue>;

// Routes a script's module call to the code that serves it. find_module_handler looks the module
// name up in kModules, and the row's adapter gets a ModuleCall carrying the function name,
// arguments, scope, context and execution control. An adapter returns a value, or an empty Result
// when it does not know the function; the sql, storage, http, mcp and shell adapters also turn C++
// exceptions into RaiseSignal, the error a script sees. File, csv and json share the whole-file
// helpers, and for file->read the detected file type selects the parser.
const LirnValue kNoValue;

// Lets a caller read an optional argument without a size test. The result refers into args or to
// kNoValue, so it must not be kept longer than args.
const LirnValue& arg(const std::vector<LirnValue>& args, size_t i) { return i < args.size() ? args[i] : kNoValue; }

// Only the first byte of the argument counts: ";x" gives a semicolon. A missing or empty argument
// gives a comma.
char delimiter_of(const std::vector<LirnValue>& args, size_t i) {
    if (i >= args.size()) return ',';
    std::string text = to_string(args[i]);
    return text.empty() ? ',' : text[0];
}

void info(const ModuleCall& call, const std::string& message) { call.log(LirnLogLevel::Info, message); }

// Only regular files: a FIFO or a device could block or stream forever while
// the native lock is held.
bool read_whole_file(const std::string& path, std::string& content) {
    struct stat status;
    // The test comes before the open, because opening a FIFO for reading can already block. stat
    // follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream buffer;
    // For an empty file this insertion sets the fail bit of buffer, so that state is not taken as
    // an error; the content is then simply empty.
    buffer << file.rdbuf();
    content = buffer.str();
    return true;
}

// The caller's mode decides between replacing the file (trunc) and adding to its end (app).
bool write_whole_file(const std::string& path, const std::string& content, std::ios::openmode mode) {
    std::ofstream file(path, std::ios::binary | mode);
    if (!file) return false;
    file << content;
    return static_cast<bool>(file);
}

LirnValue list_directory(const std::string& path) {
    LirnValue names = LirnValue::make_list();
    DIR* dir = opendir(path.c_str());
    // A directory that cannot be opened gives an empty list, the same type as a successful call.
    // Otherwise the names come in readdir order, with "." and ".." among them.
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) names.mut_items().push_back(LirnValue::make_string(entry->d_name));
    closedir(dir);
    return names;
}

// The SQL and HTTP modules do their own locking; their local deadlines become script errors.
template <class Body>
Result with_script_errors(const ModuleCall& call, Body&& body) {
    try {
        return body();
    } catch (const ExecutionInterrupted& interrupted) {
        // If the script's own control was interrupted, check throws and the interruption travels
        // on. If it returns, the interruption came from a deadline inside the module, and the
        // script gets an ordinary error instead.
        call.control.check();
        throw RaiseSignal{interrupted.what()};
    } catch (const std::exception& error) {
        throw RaiseSignal{error.what()};
    }
}

Result sql_call(const ModuleCall& call) {
    return with_script_errors(call, [&]() -> LirnValue {
        // use is answered here because it needs the script's scope, which sql_module_call is not
        // given.
        if (call.function == "use") {
            if (call.args.size() != 1) throw std::runtime_error("SqlError: use requires one connection");
            // The connection is checked before the scope is touched, so a closed one leaves the
            // earlier choice in place.
            LirnValue open = call.context.sql->call("is_open", {call.args[0]}, call.control, call.owner);
            if (!open.b()) throw std::runtime_error("SqlError: connection is closed");
            call.scope.set("__sql_connection__", call.args[0]);
            return call.args[0];
        }
        return sql_module_call(*call.context.sql, call.function, call.args, call.control, call.owner);
    });
}

Result storage_call(const ModuleCall& call) {
    // storage offers one function, which runs exactly as sql->query does; other names are unknown.
    if (call.function != "query") return std::nullopt;
    return with_script_errors(
        call, [&] { return sql_module_call(*call.context.sql, "query", call.args, call.control, call.owner); });
}

Result http_call(const ModuleCall& call) {
    return with_script_errors(call, [&] { return http_module_call(call.function, call.args, call.control, call.context.http_tap.get()); });
}

Result mcp_call(const ModuleCall& call) {
    // Tested first, outside the wrapper: mcp_module_call would throw for an unknown name, and the
    // wrapper would make that a script error instead of an empty Result.
    if (!is_mcp_function(call.function)) return std::nullopt;
    return with_script_errors(
        call, [&] { return mcp_module_call(call.context.tool_sources, call.function, call.args, call.control); });
}

// The scope's result is emptied before the command runs, so a failing command does not leave the
// value of an earlier one behind. On success the whole result is stored there and bound by
// bind_shell_result, while the call itself returns only the stdout part.
Result shell_call(const ModuleCall& call) {
    if (call.function != "exec") return std::nullopt;
    *call.scope.result = LirnValue();
    LirnValue result;
    try {
        result = shell_exec(call.args, call.control, call.err);
    } catch (const ExecutionInterrupted&) {
        // Passed on unchanged. Unlike with_script_errors, this adapter does not turn an
        // interruption into a script error, whatever caused it.
        throw;
    } catch (const std::exception& error) {
        throw RaiseSignal{error.what()};
    }
    *call.scope.result = result;
    bind_shell_result(call.scope, result);
    return attr_of(result, "stdout");
}

LirnValue read_file(const ModuleCall& call, const std::string& path) {
    std::string content;
    // A file that cannot be read gives a warning and an empty value, not a script error, so
    // scripts have to test the result.
    if (!read_whole_file(path, content)) {
        call.log(LirnLogLevel::Warn, "file->read: cannot open " + path);
        return LirnValue();
    }
    const std::string size = std::to_string(content.size());
    // A true second argument skips the type detection, so a .json file, for example, comes back as
    // its text.
    const bool raw = arg(call.args, 1).b();
    switch (raw ? kFilePlainText : detect_file_type(path)) {
        case kFileCsv: {
            // The length is tested first, because path.size() - 4 would wrap around for a shorter
            // path and compare would throw.
            bool tsv = path.size() >= 4 && path.compare(path.size() - 4, 4, ".tsv") == 0;
            info(call, "file->read: " + path + " [CSV, " + size + " bytes]");
            // file->read treats the first row as a header without asking; csv->parse lets the
            // script choose.
            return csv_parse(content, tsv ? '\t' : ',', true);
        }
        case kFileJson:
            info(call, "file->read: " + path + " [JSON, " + size + " bytes]");
            return json_parse(content);
        case kFilePdf:
            info(call, "file->read: " + path + " [PDF]");
            return read_pdf_file(content, call.control);
        case kFileDocx:
            info(call, "file->read: " + path + " [DOCX]");
            return read_docx_file(content);
        case kFileXlsx:
            info(call, "file->read: " + path + " [XLSX]");
            return read_xlsx_file(content, call.control);
        default:
            // Plain text, images, audio and anything unrecognised come back as they are.
            info(call, "file->read: " + path + " (" + size + " bytes)");
            return LirnValue::make_string(std::move(content));
    }
}

Result file_call(const ModuleCall& call) {
    const std::vector<LirnValue>& args = call.args;
    const std::string& function = call.function;
    // Without arguments the path is empty, so the branches below test the argument count before
    // they use it.
    const std::string path = args.empty() ? "" : to_string(args[0]);
    if (function == "read") return args.empty() ? LirnValue() : read_file(call, path);
    if (function == "write") {
        // Too few arguments give an empty value here, while a write that was tried and failed
        // gives false.
        if (args.size() < 2) return LirnValue();
        std::string content = to_string(args[1]);
        if (!write_whole_file(path, content, std::ios::trunc)) {
            call.log(LirnLogLevel::Warn, "file->write: cannot write " + path);
            return LirnValue::make_bool(false);
        }
        info(call, "file->write: " + path + " (" + std::to_string(content.size()) + " bytes)");
        return LirnValue::make_bool(true);
    }
    if (function == "append") {
        if (args.size() < 2) return LirnValue();
        return LirnValue::make_bool(write_whole_file(path, to_string(args[1]), std::ios::app));
    }
    if (function == "exists") {
        if (args.empty()) return LirnValue::make_bool(false);
        // Existence is judged by opening the file for reading, so a file the process may not read
        // counts as absent.
        std::ifstream file(path, std::ios::binary);
        return LirnValue::make_bool(static_cast<bool>(file));
    }
    if (function == "delete" || function == "remove") {
        // The count test comes first, so no system call is made with an empty path. unlink removes
        // files; directories need rmdir, which in turn takes only empty ones.
        return LirnValue::make_bool(!args.empty() && ::unlink(path.c_str()) == 0);
    }
    // Creates one level only, and fails if the path already exists. The process umask narrows the
    // 0777 mode.
    if (function == "mkdir") return LirnValue::make_bool(!args.empty() && ::mkdir(path.c_str(), 0777) == 0);
    if (function == "rmdir") return LirnValue::make_bool(!args.empty() && ::rmdir(path.c_str()) == 0);
    // Without an argument the current directory is listed.
    if (function == "ls") return list_directory(args.empty() ? "." : path);
    return std::nullopt;
}

Result csv_call(const ModuleCall& call) {
    const std::vector<LirnValue>& args = call.args;
    if (call.function == "parse") {
        if (args.empty()) return LirnValue();
        // The first row is a header unless the third argument says otherwise.
        bool header = args.size() > 2 ? args[2].b() : true;
        LirnValue rows = csv_parse(to_string(args[0]), delimiter_of(args, 1), header);
        info(call, "csv->parse: " + std::to_string(rows.items().size()) + " rows");
        return rows;
    }
    if (call.function == "stringify") {
        if (args.empty()) return LirnValue::make_string("");
        return LirnValue::make_string(csv_stringify(args[0], delimiter_of(args, 1)));
    }
    if (call.function == "write") {
        if (args.size() < 2) return LirnValue::make_bool(false);
        std::string path = to_string(args[0]);
        // The delimiter is fixed to a comma here; a script that wants another one can combine
        // csv->stringify with file->write.
        if (!write_whole_file(path, csv_stringify(args[1], ','), std::ios::trunc)) return LirnValue::make_bool(false);
        info(call, "csv->write: " + path);
        return LirnValue::make_bool(true);
    }
    return std::nullopt;
}

Result json_call(const ModuleCall& call) {
    const std::vector<LirnValue>& args = call.args;
    if (call.function == "parse") {
        if (args.empty()) return LirnValue();
        // A list or dictionary is already parsed and is returned as it is, so parsing a value
        // twice does no harm.
        if (args[0].kind() == LirnValue::Kind::List || args[0].kind() == LirnValue::Kind::Dict) return args[0];
        return json_parse(to_string(args[0]));
    }
    if (call.function == "stringify") {
        if (args.empty()) return LirnValue::make_string("{}");
        // stringify uses indent 0 by default, whereas write below uses 2. The saturating cast
        // keeps a huge number from an undefined conversion to int.
        int indent = args.size() > 1 ? saturating_cast<int32_t>(args[1].number()) : 0;
        return LirnValue::make_string(json_stringify(args[0], indent));
    }
    if (call.function == "write") {
        if (args.size() < 2) return LirnValue::make_bool(false);
        std::string path = to_string(args[0]);
        int indent = args.size() > 2 ? saturating_cast<int32_t>(args[2].number()) : 2;
        // The file ends with a newline, which json->stringify does not add to its own result.
        if (!write_whole_file(path, json_stringify(args[1], indent) + "\n", std::ios::trunc)) {
            return LirnValue::make_bool(false);
        }
        info(call, "json->write: " + path);
        return LirnValue::make_bool(true);
    }
    return std::nullopt;
}

Result memory_call(const ModuleCall& call) {
    // context.semantic is passed as the slot itself, not as a copy, so a memory created during
    // this call stays in the context for later ones. The embedding settings are built on each call
    // but matter only when the memory is created.
    return memory_module_call(*call.context.memory, call.context.semantic, call.function, call.args, call.control,
                              call.log, host_embed_config(call.context.embed_endpoint, call.context.http_tap));
}

Result whisper_call(const ModuleCall& call) {
    if (call.function != "transcribe") return std::nullopt;
    info(call, "whisper->transcribe() — Phase 4 (Whisper.cpp)");
    return LirnValue::make_string("");
}

// Every function name sleeps.
Result sleep_call(const ModuleCall& call) {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // numbers.
    if (call.args.empty() || !(call.args[0].number() > 0)) return LirnValue();
    char seconds[64];
    // %f writes a very large double with hundreds of digits; snprintf cuts the text to the buffer,
    // which affects only the log line.
    std::snprintf(seconds, sizeof seconds, "%f", call.args[0].number());
    info(call, std::string("sleep: ") + seconds + "s");
    // Waiting through the control, not with a plain system sleep, ties the pause to the script's
    // execution control.
    call.control.sleep(call.args[0].number());
    return LirnValue();
}

Result pdf_call(const ModuleCall& call) { return pdf_module_call(call.function, call.args, call.control, call.log); }

Result date_call(const ModuleCall& call) { return date_module_call(call.function, call.args); }

Result ocr_call(const ModuleCall& call) { return ocr_module_call(call.function, call.args, call.control, call.log); }

// One entry point serves codec, image and hash, told apart by the module name passed along. The
// lambda supplies the text conversion that eval_modules applies to values.
LirnValue native_family_call(const ModuleCall& call) {
    return eval_modules(call.module, call.function, call.args, [](const LirnValue& v) { return lirn::to_string(v); });
}

// codec and image answer null to a name they lack; only the linter guards them.
Result codec_or_image_call(const ModuleCall& call) { return native_family_call(call); }

Result hash_call(const ModuleCall& call) {
    LirnValue result = native_family_call(call);
    // For hash a null answer means that the name is unknown, so it becomes an empty Result; codec
    // and image return the same null to the script as a value.
    if (result.is_null()) return std::nullopt;
    return result;
}

// Reserved names: calls on them reach the table, and every one is an unknown function.
Result no_functions(const ModuleCall&) { return std::nullopt; }

// The flag is false for sql and http, which do their own locking, and true for memory, which runs
// under the caller's native lock. Check how a new module locks before choosing its flag.
const ModuleEntry kModules[] = {
    {"sql", sql_call, false},
    {"storage", storage_call, false},
    {"http", http_call, false},
    {"mcp", mcp_call, false},
    {"shell", shell_call, false},
    {"file", file_call, true},
    {"csv", csv_call, true},
    {"json", json_call, true},
    {"memory", memory_call, true},
    {"whisper", whisper_call, true},
    {"sleep", sleep_call, true},
    {"pdf", pdf_call, true},
    {"date", date_call, true},
    {"ocr", ocr_call, true},
    {"image", codec_or_image_call, true},
    {"codec", codec_or_image_call, true},
    {"hash", hash_call, true},
    {"print", no_functions, false},
    {"type", no_functions, false},
};

}  // namespace

// The span refers to a static array, so it stays valid for the whole run.
std::span<const ModuleEntry> module_handlers() { return kModules; }

// Names must match exactly, including case. The returned pointer leads into kModules and needs no
// release; null means that there is no such module.
const ModuleEntry* find_module_handler(std::string_view name) {
    auto found = std::find_if(std::begin(kModules), std::end(kModules),
                              [&](const ModuleEntry& entry) { return name == entry.name; });
    return found == std::end(kModules) ? nullptr : found;
}

}  // namespace lirn
