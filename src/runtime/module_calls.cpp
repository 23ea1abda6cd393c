// Module calls `module->function(args)`: dispatch, locking, error conversion,
// and the small file, csv, json, shell, whisper and sleep modules.
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "interop/shell_block.h"
#include "memory/semantic_memory.h"
#include "modules/csv.h"
#include "modules/date_module.h"
#include "modules/http.h"
#include "modules/json.h"
#include "modules/memory_module.h"
#include "modules/native_modules.h"
#include "modules/ocr_module.h"
#include "modules/office.h"
#include "modules/pdf.h"
#include "runtime/interpreter.h"

namespace lirn {

namespace {

// Stands in for a missing argument. It lives at namespace scope because arg() hands out
// references, and a reference to a local default would dangle.
const LirnValue kNoValue;

// Reads an argument by position without going past the end. The result refers into args or to
// kNoValue, so it must not outlive the args vector.
const LirnValue& arg(const std::vector<LirnValue>& args, size_t i) { return i < args.size() ? args[i] : kNoValue; }

// Only the first byte of the argument counts: ";;" gives ';'. A missing or empty argument gives a
// comma.
char delimiter_of(const std::vector<LirnValue>& args, size_t i) {
    if (i >= args.size()) return ',';
    std::string text = to_string(args[i]);
    return text.empty() ? ',' : text[0];
}

// Only regular files: a FIFO or a device could block or stream forever while
// the native lock is held.
bool read_whole_file(const std::string& path, std::string& content) {
    // The check must come before the open, since merely opening a FIFO for reading can block. stat
    // follows symbolic links, so a link to a regular file is accepted.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    // Assigned only once the file has opened, so the caller's string is unchanged on the early
    // false returns. An empty file succeeds with an empty string.
    content = buffer.str();
    return true;
}

// The mode decides what happens to existing content: trunc replaces it, app adds after it. Both
// create a missing file, but not a missing parent directory, which gives false.
bool write_whole_file(const std::string& path, const std::string& content, std::ios::openmode mode) {
    std::ofstream file(path, std::ios::binary | mode);
    if (!file) return false;
    file << content;
    return static_cast<bool>(file);
}

// Names come in the order readdir gives them, unsorted, with "." and ".." included where the file
// system reports them. A directory that cannot be opened gives an empty list, not an error.
LirnValue list_directory(const std::string& path) {
    LirnValue names = LirnValue::make_list();
    DIR* dir = opendir(path.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) names.items.push_back(LirnValue::make_string(entry->d_name));
    closedir(dir);
    return names;
}

}  // namespace

// Tries the modules in turn. A branch that does not know the function falls through to the
// unknown-builtin report at the end, so a null result and an unknown function must stay
// distinguishable in each branch.
LirnValue Interpreter::eval_builtin_call(const std::string& module, const std::string& function,
                                         const std::vector<LirnValue>& args, const EnvPtr& env) {
    // The SQL and HTTP modules do their own locking; their local deadlines become script errors.
    if (module == "sql" || (module == "storage" && function == "query") || module == "http") {
        try {
            if (module == "http") return http_module_call(function, args, *control_, context_->http_tap.get());
            if (function == "use") {
                if (args.size() != 1) throw std::runtime_error("SqlError: use requires one connection");
                // Asked before binding, so a closed connection never replaces the one already in
                // use. Both errors thrown here are caught below and reach the script as
                // RaiseSignal.
                LirnValue open = context_->sql.call("is_open", {args[0]}, *control_, owner_id_);
                if (!open.b) throw std::runtime_error("SqlError: connection is closed");
                env->set("__sql_connection__", args[0]);
                return args[0];
            }
            return sql_module_call(context_->sql, module == "storage" ? "query" : function, args, *control_,
                                   owner_id_);
        } catch (const ExecutionInterrupted& interrupted) {
            // Separates a stop of the whole run from a deadline of this call alone. If check()
            // throws, that exception leaves and no script error is made; if it returns, the
            // interruption becomes one the script sees.
            control_->check();
            throw RaiseSignal{interrupted.what()};
        } catch (const std::exception& error) {
            throw RaiseSignal{error.what()};
        }
    }
    // Placed ahead of the native lock, so a long command does not hold it.
    if (module == "shell" && function == "exec") return shell_exec_call(args, env);

    // Held until this function returns or throws, so every branch below runs under it.
    auto lock = native_lock();
    if (module == "file") {
        // A flag rather than a null test, because null is a real answer here: file->read gives
        // null for a file it cannot open. The helper clears it only when no function name matched.
        bool handled = true;
        LirnValue result = file_module(function, args, handled);
        if (handled) return result;
    } else if (module == "csv" || module == "json") {
        bool handled = true;
        LirnValue result = csv_json_module(module, function, args, handled);
        if (handled) return result;
    } else if (module == "memory") {
        if (auto result = memory_module_call(context_->memory, context_->semantic, function, args, *control_,
                                             log_sink(),
                                             host_embed_config(context_->embed_endpoint, context_->http_tap))) {
            return std::move(*result);
        }
    } else if (module == "whisper" && function == "transcribe") {
        log(LirnLogLevel::Info, "whisper->transcribe() — Phase 4 (Whisper.cpp)");
        return LirnValue::make_string("");
    } else if (module == "sleep") {
        // Written as a negated comparison so that NaN is turned away along with zero and
        // negatives; these return null at once. The function name is not looked at.
        if (args.empty() || !(args[0].number > 0)) return LirnValue();
        char seconds[64];
        // "%f" writes 0.5 as 0.500000, and a huge number in full, which can run to hundreds of
        // digits. snprintf cuts the text to the buffer, which affects only the log line.
        std::snprintf(seconds, sizeof seconds, "%f", args[0].number);
        log(LirnLogLevel::Info, std::string("sleep: ") + seconds + "s");
        control_->sleep(args[0].number);
        return LirnValue();
    } else if (module == "pdf") {
        if (auto result = pdf_module_call(function, args, *control_, log_sink())) return std::move(*result);
    } else if (module == "date") {
        if (auto result = date_module_call(function, args)) return std::move(*result);
    } else if (module == "ocr") {
        if (auto result = ocr_module_call(function, args, *control_, log_sink())) return std::move(*result);
    } else if (module == "image" || module == "codec" || module == "hash") {
        LirnValue result = eval_modules(module, function, args, [](const LirnValue& v) { return lirn::to_string(v); });
        // For hash a null result means an unknown function and goes on to the report below. For
        // image and codec null is returned as the answer.
        if (!result.is_null() || module != "hash") return result;
    }
    // Reached both by an unknown module and by a known one lacking the function. Outside strict
    // mode the script carries on with null.
    if (strict_) runtime_error("unknown builtin: " + module + "->" + function, call_line_);
    log(LirnLogLevel::Warn, "unknown builtin: " + module + "->" + function);
    return LirnValue();
}

// Clears the scope's result first, so a failed command does not leave the previous one's result
// behind. On success the full result is stored and bound in the scope, while the call itself
// yields just stdout.
LirnValue Interpreter::shell_exec_call(const std::vector<LirnValue>& args, const EnvPtr& env) {
    *env->result = LirnValue();
    LirnValue result;
    try {
        result = shell_exec(args, *control_, *err_);
    } catch (const ExecutionInterrupted&) {
        // Passed on unchanged; the handler below would turn it into an ordinary script error.
        throw;
    } catch (const std::exception& error) {
        throw RaiseSignal{error.what()};
    }
    *env->result = result;
    bind_shell_result(*env, result);
    return attr_of(result, "stdout");
}

LirnValue Interpreter::file_module(const std::string& function, const std::vector<LirnValue>& args, bool& handled) {
    const std::string path = args.empty() ? "" : to_string(args[0]);
    if (function == "read") {
        if (args.empty()) return LirnValue();
        std::string content;
        if (!read_whole_file(path, content)) {
            log(LirnLogLevel::Warn, "file->read: cannot open " + path);
            return LirnValue();
        }
        const std::string size = std::to_string(content.size());
        const int type = detect_file_type(path);
        const bool raw = arg(args, 1).b;
        // A true second argument skips parsing: file->read("a.csv", true) gives the text itself
        // instead of rows.
        switch (raw ? kFilePlainText : type) {
            case kFileCsv: {
                // The length test comes first because size() - 4 would wrap round for a shorter
                // path and make compare throw. For "data.tsv" the comparison starts at 4. Case
                // matters, so ".TSV" is read with commas.
                bool tsv = path.size() >= 4 && path.compare(path.size() - 4, 4, ".tsv") == 0;
                log(LirnLogLevel::Info, "file->read: " + path + " [CSV, " + size + " bytes]");
                return csv_parse(content, tsv ? '\t' : ',', true);
            }
            case kFileJson:
                log(LirnLogLevel::Info, "file->read: " + path + " [JSON, " + size + " bytes]");
                return json_parse(content);
            case kFilePdf:
                log(LirnLogLevel::Info, "file->read: " + path + " [PDF]");
                return read_pdf_file(content, *control_);
            case kFileDocx:
                log(LirnLogLevel::Info, "file->read: " + path + " [DOCX]");
                return read_docx_file(content);
            case kFileXlsx:
                log(LirnLogLevel::Info, "file->read: " + path + " [XLSX]");
                return read_xlsx_file(content, *control_);
            default:
                // Plain text, images, audio and anything unrecognised come back as they are.
                log(LirnLogLevel::Info, "file->read: " + path + " (" + size + " bytes)");
                return LirnValue::make_string(std::move(content));
        }
    }
    if (function == "write") {
        // Too few arguments give null, while a failed write gives false.
        if (args.size() < 2) return LirnValue();
        std::string content = to_string(args[1]);
        if (!write_whole_file(path, content, std::ios::trunc)) {
            log(LirnLogLevel::Warn, "file->write: cannot write " + path);
            return LirnValue::make_bool(false);
        }
        log(LirnLogLevel::Info, "file->write: " + path + " (" + std::to_string(content.size()) + " bytes)");
        return LirnValue::make_bool(true);
    }
    if (function == "append") {
        if (args.size() < 2) return LirnValue();
        return LirnValue::make_bool(write_whole_file(path, to_string(args[1]), std::ios::app));
    }
    if (function == "exists") {
        if (args.empty()) return LirnValue::make_bool(false);
        // Existence is judged by opening for reading, so a file that is there but unreadable gives
        // false.
        std::ifstream file(path, std::ios::binary);
        return LirnValue::make_bool(static_cast<bool>(file));
    }
    if (function == "delete" || function == "remove") {
        // unlink does not remove directories; those need rmdir below, which in turn takes only
        // empty ones.
        return LirnValue::make_bool(!args.empty() && ::unlink(path.c_str()) == 0);
    }
    // Creates just the last path component, with permissions reduced by the process umask. A
    // directory that already exists gives false.
    if (function == "mkdir") return LirnValue::make_bool(!args.empty() && ::mkdir(path.c_str(), 0777) == 0);
    if (function == "rmdir") return LirnValue::make_bool(!args.empty() && ::rmdir(path.c_str()) == 0);
    if (function == "ls") return list_directory(args.empty() ? "." : path);
    handled = false;
    return LirnValue();
}

// Every module name other than "csv" is treated as json, so the caller must pass one of the two.
LirnValue Interpreter::csv_json_module(const std::string& module, const std::string& function,
                                       const std::vector<LirnValue>& args, bool& handled) {
    if (module == "csv") {
        if (function == "parse") {
            if (args.empty()) return LirnValue();
            // The first row is taken as a header unless a third argument says otherwise, so
            // turning it off means giving the delimiter too: csv->parse(text, ";", false).
            bool header = args.size() > 2 ? args[2].b : true;
            LirnValue rows = csv_parse(to_string(args[0]), delimiter_of(args, 1), header);
            log(LirnLogLevel::Info, "csv->parse: " + std::to_string(rows.items.size()) + " rows");
            return rows;
        }
        if (function == "stringify") {
            if (args.empty()) return LirnValue::make_string("");
            return LirnValue::make_string(csv_stringify(args[0], delimiter_of(args, 1)));
        }
        if (function == "write") {
            if (args.size() < 2) return LirnValue::make_bool(false);
            std::string path = to_string(args[0]);
            if (!write_whole_file(path, csv_stringify(args[1], ','), std::ios::trunc)) return LirnValue::make_bool(false);
            log(LirnLogLevel::Info, "csv->write: " + path);
            return LirnValue::make_bool(true);
        }
    } else {
        if (function == "parse") {
            if (args.empty()) return LirnValue();
            // Lists and dicts count as already parsed and come back as they are, so a script may
            // call parse on either form.
            if (args[0].kind == LirnValue::Kind::List || args[0].kind == LirnValue::Kind::Dict) return args[0];
            return json_parse(to_string(args[0]));
        }
        if (function == "stringify") {
            if (args.empty()) return LirnValue::make_string("{}");
            // Saturating, since converting an out-of-range double to an integer is undefined: 1e12
            // becomes 2147483647.
            int indent = args.size() > 1 ? saturating_cast<int32_t>(args[1].number) : 0;
            return LirnValue::make_string(json_stringify(args[0], indent));
        }
        if (function == "write") {
            if (args.size() < 2) return LirnValue::make_bool(false);
            std::string path = to_string(args[0]);
            // Files default to an indent of 2, whereas stringify defaults to 0.
            int indent = args.size() > 2 ? saturating_cast<int32_t>(args[2].number) : 2;
            if (!write_whole_file(path, json_stringify(args[1], indent) + "\n", std::ios::trunc)) {
                return LirnValue::make_bool(false);
            }
            log(LirnLogLevel::Info, "json->write: " + path);
            return LirnValue::make_bool(true);
        }
    }
    handled = false;
    return LirnValue();
}

}  // namespace lirn
