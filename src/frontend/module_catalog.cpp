// The catalogue of module functions and value methods, one row per name.
#include "frontend/module_catalog.h"

namespace lirn {

namespace {

// One row for each module a script can name on the left of `->`. find_module scans these rows and
// modules() exposes them in this order. The last field is true for sleep alone: it has no rows in
// kFunctions, so a caller has to look at any_function before treating a failed function lookup as
// an unknown name. print and type have no function rows either, but their flag is false, so every
// function name on them is unknown. The names must be unique, because a lookup stops at the first
// match.
const ModuleInfo kModules[] = {
    {"file", "Files and directories on the local file system.", false},
    {"csv", "Comma- or tab-separated text to rows and back.", false},
    {"json", "JSON text to values and back.", false},
    {"pdf", "Text, pages and images of PDF files.", false},
    {"date", "Calendar dates as text.", false},
    {"memory", "The scoped key/value store and the semantic (embedding) memory.", false},
    {"ocr", "Text recognition in images through the Tesseract program.", false},
    {"shell", "Shell commands.", false},
    {"sql", "SQL over embedded SQLite connections.", false},
    {"storage", "The SQL query of the selected connection, by its older name.", false},
    {"http", "HTTP requests.", false},
    {"mcp", "Tools of the MCP servers the script declares with `mcp Name { ... }`.", false},
    {"image", "Picture size, format conversion and resizing.", false},
    {"codec", "Base64, hexadecimal and URL encodings.", false},
    {"hash", "SHA-256 and MD5 digests.", false},
    {"whisper", "Speech to text (not available yet).", false},
    {"sleep", "Pauses the script; any function name, e.g. sleep->seconds(2).", true},
    {"print", "Reserved name; it has no functions (call print(...) instead).", false},
    {"type", "Reserved name; it has no functions (call typeof(...) instead).", false},
};

// The key of a row is the pair of its first two fields, since function names repeat across
// modules: csv, json, pdf and date each have a parse. The first field must be spelt exactly as in
// kModules; the build does not compare the two tables. All six fields are plain strings filled by
// position, so two swapped ones still compile and only show up as wrong text. In the parameter
// text a trailing ? marks an argument that may be left out, and an empty text means no arguments.
// An error text of "none" is wording for the reader, not a missing value.
const ModuleFunction kFunctions[] = {
    // file
    {"file", "read", "path, raw?", "String, or a parsed value for .csv/.tsv, .json, .pdf, .docx and .xlsx files",
     "null and a warning when the file cannot be opened", "Reads a whole file; raw = true returns the bytes as text."},
    {"file", "write", "path, content", "Bool", "false and a warning when the file cannot be written",
     "Creates or truncates the file and writes the text of content."},
    {"file", "append", "path, content", "Bool", "false when the file cannot be opened",
     "Appends the text of content, creating the file if needed."},
    {"file", "exists", "path", "Bool", "none", "Whether the file can be opened for reading."},
    {"file", "delete", "path", "Bool", "false when the file cannot be removed", "Removes a file."},
    {"file", "remove", "path", "Bool", "false when the file cannot be removed", "Removes a file (same as delete)."},
    {"file", "mkdir", "path", "Bool", "false when the directory cannot be made", "Makes one directory (no parents)."},
    {"file", "rmdir", "path", "Bool", "false unless the directory is empty and removable", "Removes an empty directory."},
    {"file", "ls", "dir?", "List of Strings", "an empty list when the directory cannot be read",
     "Names of the entries of a directory (default \".\"), \".\" and \"..\" included."},
    // csv
    {"csv", "parse", "text, delimiter?, header?", "List of Dicts (header = true, the default) or of Lists", "none",
     "Parses CSV text; delimiter is the first character of its text, default \",\"."},
    {"csv", "stringify", "rows, delimiter?", "String", "none", "Writes a list of Dicts or Lists as CSV text."},
    {"csv", "write", "path, rows", "Bool", "false when the file cannot be written", "Writes rows as a CSV file."},
    // json
    {"json", "parse", "text", "the value the JSON text denotes", "null for malformed text",
     "Parses JSON text; a List or Dict argument is returned as it is."},
    {"json", "stringify", "value, indent?", "String", "none", "JSON text of a value, indented by indent spaces (default 0)."},
    {"json", "write", "path, value, indent?", "Bool", "false when the file cannot be written",
     "Writes a value as JSON (indent default 2) and a line feed."},
    // pdf
    {"pdf", "parse", "path, mode?", "Dict: text, pages, pages_content, images", "null when the file cannot be read",
     "Text, page texts and embedded JPEG images of a PDF; mode \"i\" keeps only images."},
    {"pdf", "text", "path", "String", "null when the file cannot be read", "The text of a PDF file."},
    // date
    {"date", "now", "", "String YYYY-MM-DD", "none", "Today's local date."},
    {"date", "timestamp", "", "String YYYY-MM-DDTHH:MM:SS", "none", "The local date and time."},
    {"date", "unix", "", "Number", "none", "Whole seconds since the Unix epoch."},
    {"date", "format", "date, pattern", "String", "null with fewer than two arguments",
     "Formats a date with YYYY, YY, MM, DD, HH, mm and SS."},
    {"date", "parse", "date", "Dict: year, month, day, hour, minute, second", "null without an argument",
     "Reads a date text into its fields."},
    {"date", "add", "date, n, unit", "String YYYY-MM-DD", "null with fewer than three arguments",
     "Adds n years, months, days or hours."},
    {"date", "sub", "date, n, unit", "String YYYY-MM-DD", "null with fewer than three arguments",
     "Subtracts n years, months, days or hours."},
    {"date", "diff", "a, b, unit?", "Number", "0 with fewer than two arguments",
     "b minus a in days (default), hours, months or years."},
    {"date", "before", "a, b", "Bool", "none", "Whether text a sorts before text b."},
    {"date", "after", "a, b", "Bool", "none", "Whether text a sorts after text b."},
    // memory
    {"memory", "store", "key, value, scope?, ttl?", "Bool", "false with fewer than two arguments",
     "Stores the text of value under key in a scope (runtime, session, persistent, shared, temporary)."},
    {"memory", "get", "key, scope?", "String or null", "none", "The stored text, null when missing or empty."},
    {"memory", "has", "key, scope?", "Bool", "none", "Whether the key exists in the scope."},
    {"memory", "remove", "key, scope?", "Bool", "none", "Removes a key."},
    {"memory", "clear", "scope?", "Bool", "none", "Clears one scope, or every scope with \"all\"."},
    {"memory", "keys", "scope?", "List of Strings", "none", "The keys of a scope."},
    {"memory", "size", "scope?", "Number", "none", "The number of entries of a scope."},
    {"memory", "persist", "path", "Bool", "false when the file cannot be written", "Saves the store to a file."},
    {"memory", "load", "path", "Bool", "false when the file cannot be read", "Loads the store from a file."},
    {"memory", "embed", "text", "List of Numbers or null", "null and a warning when no embedding server answers",
     "The embedding vector of a text (local Ollama server)."},
    {"memory", "index", "text, metadata?", "Bool", "false and a warning when no embedding server answers",
     "Adds a text to the semantic index."},
    {"memory", "search", "query, k?", "List of Dicts: text, metadata, score", "an empty list before anything is indexed",
     "The k (default 5) indexed texts closest to the query."},
    {"memory", "sem_size", "", "Number", "none", "The number of indexed texts."},
    {"memory", "sem_persist", "path", "Bool", "false when there is no index or the file cannot be written",
     "Saves the semantic index."},
    {"memory", "sem_load", "path", "Bool", "false and a warning when the file cannot be read", "Loads the semantic index."},
    // ocr
    {"ocr", "installed", "", "Bool", "none", "Whether the Tesseract program is found."},
    {"ocr", "read", "image, lang?", "String", "an error when Tesseract is missing or fails",
     "The text recognised in an image file (language default \"eng\")."},
    {"ocr", "languages", "", "List of Strings", "an empty list without Tesseract", "The installed OCR languages."},
    // shell
    {"shell", "exec", "command", "String: the command's standard output",
     "InteropError unless given one command string; a timeout or Ctrl-C ends the command",
     "Runs a shell command; shell.exitcode and __result__ hold its exit status and full result."},
    // sql
    {"sql", "connect", "config", "connection Dict", "SqlError for a bad configuration or an unopenable database",
     "Opens a SQLite connection: database (a path or \":memory:\"), name, readonly, create, foreign_keys, busy_timeout."},
    {"sql", "connection", "name", "connection Dict", "SqlError when no flow database has that alias",
     "The connection of a flow database alias."},
    {"sql", "validate", "config", "Bool", "SqlError naming the first bad option", "Checks a connection configuration."},
    {"sql", "use", "db", "the connection", "SqlError when the connection is closed",
     "Selects the connection that sql { ... } blocks run on."},
    {"sql", "query", "db, sql, params?, options?", "List of Dicts (the rows)", "SqlError for a failing statement",
     "Runs one statement and returns its rows."},
    {"sql", "execute", "db, sql, params?, options?", "Dict: rows, columns, changes, last_insert_id, in_transaction",
     "SqlError for a failing statement", "Runs one statement and returns its full result."},
    {"sql", "script", "db, sql, options?", "List of results", "SqlError for a failing statement",
     "Runs several statements separated by semicolons."},
    {"sql", "begin", "db", "Bool", "SqlError when the connection is closed or busy", "Starts a transaction."},
    {"sql", "commit", "db", "Bool", "SqlError when the connection is closed", "Commits the transaction."},
    {"sql", "rollback", "db", "Bool", "SqlError when the connection is closed", "Rolls the transaction back."},
    {"sql", "close", "db", "Bool", "none", "Closes a connection."},
    {"sql", "is_open", "db", "Bool", "none", "Whether the connection is open."},
    // storage
    {"storage", "query", "db, sql, params?, options?", "List of Dicts (the rows)", "SqlError for a failing statement",
     "The same as sql->query."},
    // http
    {"http", "get", "url, options?", "Dict: status, ok, body, url, headers",
     "HttpError for a bad URL, a refused connection, a timeout or too large a body", "A GET request."},
    {"http", "post", "url, body, options?", "Dict: status, ok, body, url, headers",
     "HttpError as for get; a Dict or List body is sent as JSON", "A POST request."},
    {"http", "json", "url or response, options?", "the JSON value of the body",
     "HttpError for a status outside 200-299 or a body that is not JSON", "GETs a URL, or takes a response, and parses its body."},
    // mcp
    {"mcp", "call", "server, tool, arguments?", "the structured content when the server sends one, else String (the text parts joined)",
     "ProviderError when the server is not declared, cannot start, dies or breaks the protocol; ToolError when the tool reports an error; TimeoutError past the server's timeout",
     "Calls a tool of a declared MCP server with a Dict of arguments."},
    {"mcp", "tools", "server", "List of Dicts: name, description, input_schema", "ProviderError as for call",
     "Lists the tools of a declared MCP server."},
    // image
    {"image", "info", "source", "Dict: width, height, channels", "null when the picture cannot be loaded",
     "Size of a picture given as a path, Base64 or a data URL."},
    {"image", "convert", "source, format", "String (Base64)", "null when the picture cannot be loaded",
     "Re-encodes a picture as png, jpeg, bmp or tga."},
    {"image", "resize", "source, width, height, format?", "String (Base64)", "null when the picture cannot be loaded",
     "Resizes a picture (format default jpeg)."},
    {"image", "save", "path, data", "Bool", "false when data is not Base64 or the file cannot be written",
     "Writes Base64 picture data to a file."},
    // codec
    {"codec", "b64_encode", "text", "String", "none", "Standard Base64 of the text."},
    {"codec", "b64_decode", "text", "String", "null without an argument", "Decodes Base64 (a data URL prefix is dropped)."},
    {"codec", "hex_encode", "text", "String", "none", "Lower-case hexadecimal of every byte."},
    {"codec", "hex_decode", "text", "String", "null without an argument", "Decodes hexadecimal digit pairs."},
    {"codec", "url_encode", "text", "String", "none", "Percent-encodes every byte but letters, digits and -._~."},
    {"codec", "url_decode", "text", "String", "none", "Decodes percent escapes; + becomes a blank."},
    // hash
    {"hash", "sha256", "text", "String (64 hex digits)", "none", "SHA-256 digest of the text."},
    {"hash", "md5", "text", "String (32 hex digits)", "none", "MD5 digest of the text."},
    // whisper
    {"whisper", "transcribe", "path", "String (empty)", "none", "Placeholder: returns the empty string."},
};

// Unlike the other two tables this one is constexpr, because rows_follow_ids reads it while
// compiling. Row order is part of the contract: the row at index i carries the id numbered i + 1,
// so a new method goes at the same place here and in MethodId. Aliases such as len and size are
// full rows with ids of their own, so code that acts on an id has to handle each alias as well.
// The receiver field is information for readers of the catalogue; the name lookup ignores it.
constexpr MethodInfo kMethods[] = {
    {MethodId::Append, "append", Receiver::List, "value", "Adds value at the end (in place on a variable)."},
    {MethodId::Pop, "pop", Receiver::List, "", "Removes and returns the last item (in place on a variable)."},
    {MethodId::Join, "join", Receiver::List, "separator?", "The items' texts joined."},
    {MethodId::First, "first", Receiver::List, "", "The first item, or null."},
    {MethodId::Last, "last", Receiver::List, "", "The last item, or null."},
    {MethodId::Reverse, "reverse", Receiver::List, "", "A reversed copy."},
    {MethodId::Length, "length", Receiver::Any, "", "Number of items or bytes (len and size are the same)."},
    {MethodId::Len, "len", Receiver::Any, "", "Same as length."},
    {MethodId::Size, "size", Receiver::Any, "", "Same as length."},
    {MethodId::Contains, "contains", Receiver::Any, "value", "Whether the list holds value or the string contains it (also includes)."},
    {MethodId::Includes, "includes", Receiver::Any, "value", "Same as contains."},
    {MethodId::IsEmpty, "isempty", Receiver::Any, "", "Whether the value is empty (also empty)."},
    {MethodId::Empty, "empty", Receiver::Any, "", "Same as isempty."},
    {MethodId::Find, "find", Receiver::String, "text", "Byte offset of the first occurrence, or -1 (also index)."},
    {MethodId::Index, "index", Receiver::String, "text", "Same as find."},
    {MethodId::StartsWith, "startswith", Receiver::String, "text", "Whether the string starts with text."},
    {MethodId::EndsWith, "endswith", Receiver::String, "text", "Whether the string ends with text."},
    {MethodId::Strip, "strip", Receiver::String, "", "Without leading and trailing blanks (also trim)."},
    {MethodId::Trim, "trim", Receiver::String, "", "Same as strip."},
    {MethodId::LStrip, "lstrip", Receiver::String, "", "Without leading blanks."},
    {MethodId::RStrip, "rstrip", Receiver::String, "", "Without trailing blanks."},
    {MethodId::Upper, "upper", Receiver::Any, "", "ASCII upper case."},
    {MethodId::Lower, "lower", Receiver::Any, "", "ASCII lower case."},
    {MethodId::Repeat, "repeat", Receiver::String, "count", "The string repeated count times."},
    {MethodId::ToInt, "toint", Receiver::String, "", "The integer the text starts with, or null."},
    {MethodId::ToFloat, "tofloat", Receiver::String, "", "The number the text starts with, or null."},
    {MethodId::Match, "match", Receiver::String, "pattern", "The first regular-expression match, or null."},
    {MethodId::FindAll, "find_all", Receiver::String, "pattern", "Every regular-expression match."},
    {MethodId::Replace, "replace", Receiver::String, "pattern, replacement", "Every match replaced (a literal when not a valid pattern)."},
    {MethodId::Split, "split", Receiver::String, "separator?", "The parts between separators (default a blank)."},
    {MethodId::Test, "test", Receiver::String, "pattern", "Whether the pattern matches (also matches)."},
    {MethodId::Matches, "matches", Receiver::String, "pattern", "Same as test."},
    {MethodId::Sub, "sub", Receiver::String, "pattern, replacement, count?", "The first count matches replaced (default 1)."},
    {MethodId::ToStr, "tostr", Receiver::Number, "", "The number as text (also str)."},
    {MethodId::Str, "str", Receiver::Number, "", "Same as tostr."},
    {MethodId::Abs, "abs", Receiver::Number, "", "Absolute value."},
    {MethodId::Floor, "floor", Receiver::Number, "", "Rounded down."},
    {MethodId::Ceil, "ceil", Receiver::Number, "", "Rounded up."},
    {MethodId::Round, "round", Receiver::Number, "", "Rounded to the nearest integer."},
    {MethodId::Run, "run", Receiver::Any, "input?", "Runs the agent the receiver names: Agent.run(x)."},
    {MethodId::New, "new", Receiver::Any, "", "session.new(): a new conversation session's identifier."},
    {MethodId::Current, "current", Receiver::Any, "", "session.current(): the default session's identifier."},
};

}  // namespace

// The array converts to a span that points at the table itself, so nothing is copied. The table
// has static storage, which keeps the span and the strings in its rows valid until the program
// ends.
std::span<const ModuleInfo> modules() { return kModules; }
// Rows come out in table order, where the functions of one module stand together. A reader that
// groups by module can rely on that only as long as new rows are added inside their module's
// group, since no check enforces it.
std::span<const ModuleFunction> module_functions() { return kFunctions; }
// The checked row order lets a caller go from an id to its row without a search, by taking the
// id's number minus one as the index: MethodId::Match is 27, so its row is methods()[26].
// MethodId::None and MethodId::Count have no row and must be ruled out before indexing.
std::span<const MethodInfo> methods() { return kMethods; }

// Returns a pointer into the static table, which the caller neither owns nor frees, or null for a
// name without a row. A found module need not have functions: print and type are found here, yet
// no function lookup on them succeeds.
const ModuleInfo* find_module(std::string_view name) {
    for (const ModuleInfo& module : kModules) {
        // The comparison covers the full text and is case-sensitive, so "File" does not find
        // "file". The address stays valid after the return because the loop variable is a
        // reference to the table row; with a copy it would point at a dead local.
        if (name == module.name) return &module;
    }
    // An empty name ends here too, as no row has one.
    return nullptr;
}

// Looks up the pair, not the function name alone. Null does not say which half was wrong: an
// unknown module and an unknown function of a known module look the same, and so does any function
// of sleep. A caller that needs to tell these apart asks find_module first.
const ModuleFunction* find_module_function(std::string_view module, std::string_view name) {
    for (const ModuleFunction& function : kFunctions) {
        // Both halves must match in the same row. For ("ocr", "read") the scan passes the row of
        // file's read, because the module differs, and stops at the one for ocr. A second row with
        // the same pair would never be reached.
        if (module == function.module && name == function.name) return &function;
    }
    // Also the result for ("sleep", "seconds"), although such a call is valid in a script; the
    // any_function flag in kModules carries that fact.
    return nullptr;
}

// Turns a method's spelling into its number by scanning the rows, so the cost grows with the
// table. A caller that needs the same method repeatedly can keep the id, which is a single byte,
// instead of the text.
MethodId method_id(std::string_view name) {
    for (const MethodInfo& method : kMethods) {
        // The id is returned as the row states it, so aliases stay distinct: "trim" gives
        // MethodId::Trim, not MethodId::Strip. The spelling compared is the one in the row, which
        // can differ from the enumerator's, as "find_all" does for FindAll.
        if (name == method.name) return method.id;
    }
    // None is 0 and belongs to no row, so it cannot be confused with a real method.
    // MethodId::Count is never returned, because no row carries it.
    return MethodId::None;
}

// True for a name that at least one kind of value has, whatever value it is called on: "abs"
// passes even when the receiver is a string. Checking that name and receiver fit together takes
// the receiver field of the row.
bool is_method_name(std::string_view name) { return method_id(name) != MethodId::None; }

// Every id has its row, once and in order: a method added to the ids and not to the rows, or
// the other way round, stops the build.
constexpr bool rows_follow_ids() {
    // This loop goes by the rows that exist, so it catches swapped, repeated or skipped ids but
    // not rows missing at the end. The size comparison after it covers that case.
    for (size_t i = 0; i < std::size(kMethods); ++i) {
        // The + 1 skips MethodId::None, which is 0: row 0 must be Append (1) and row 41 must be
        // Current (42). If the rows of Append and Pop changed places, row 0 would hold 2 where 1
        // is expected and the check would fail at once.
        if (static_cast<size_t>(kMethods[i].id) != i + 1) return false;
    }
    // Count is the last enumerator, so its number is the number of methods plus one for None: 42
    // rows + 1 = 43. Without the row for Current the loop would still pass, but 41 + 1 = 42 would
    // not equal 43. This holds only while Count stays last and no enumerator is given an explicit
    // value.
    return std::size(kMethods) + 1 == static_cast<size_t>(MethodId::Count);
}
// Evaluated by the compiler, so it costs nothing at run time. It looks at ids only: a row with the
// right id but a misspelt name, or a name used twice, still builds, and method_id would then miss
// the intended spelling or return the first of the two.
static_assert(rows_follow_ids(), "kMethods lists every method once, in the order of MethodId");

// Gives the word for a receiver kind as a string literal, so the pointer never needs freeing and
// is never null.
const char* receiver_name(Receiver receiver) {
    // There is no default case, which lets compilers that warn about unhandled enumerators point
    // here when Receiver gains one.
    switch (receiver) {
        case Receiver::List: return "list";
        case Receiver::String: return "string";
        case Receiver::Number: return "number";
        case Receiver::Any: return "any value";
    }
    // Reached only for a value outside the four enumerators, for example one made by a cast.
    // Without it the function could run off its end without returning a value, which is undefined
    // behaviour.
    return "any value";
}

}  // namespace lirn
