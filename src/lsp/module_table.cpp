// The built-in modules' functions (`module->function(...)`), one line each, for hover and completion.
// One row per function: module, function, parameters, what it does. Keep it the single list.
#include "lsp/module_table.h"

namespace lirn::lsp {

namespace {

// Holds the built-in module functions as a constant table and answers lookups on it by scanning
// the rows from the top. Each row carries the module, the function, its parameter text and a
// summary, and both lookups compare only the first two. A module exists here only through its
// rows, since there is no separate list of module names. The views point at string literals and
// the table has static storage, so what the functions hand out stays valid for the whole run and
// can be shared without copying.
constexpr ModuleFunction kModuleFunctions[] = {
    {"file", "read", "path, raw = false", "Reads a file; CSV, JSON, PDF, DOCX and XLSX are decoded by extension unless raw."},
    {"file", "write", "path, content", "Replaces a file's content; returns whether it was written."},
    {"file", "append", "path, content", "Appends to a file; returns whether it was written."},
    {"file", "exists", "path", "Whether a file can be opened for reading."},
    {"file", "delete", "path", "Deletes a file; returns whether it was deleted."},
    {"file", "remove", "path", "Deletes a file; the same as file->delete."},
    {"file", "mkdir", "path", "Creates a directory; returns whether it was created."},
    {"file", "rmdir", "path", "Removes an empty directory; returns whether it was removed."},
    {"file", "ls", "path = \".\"", "Lists the names in a directory."},
    {"csv", "parse", "text, delimiter = \",\", header = true", "Parses CSV text into rows (dictionaries when header is true)."},
    {"csv", "stringify", "rows, delimiter = \",\"", "Writes rows as CSV text."},
    {"csv", "write", "path, rows", "Writes rows to a CSV file; returns whether it was written."},
    {"json", "parse", "text", "Parses JSON text; a list or dictionary is returned as it is."},
    {"json", "stringify", "value, indent = 0", "Writes a value as JSON text."},
    {"json", "write", "path, value, indent = 2", "Writes a value to a JSON file; returns whether it was written."},
    {"memory", "store", "key, value, scope = \"runtime\"", "Stores a value under a key in a memory scope."},
    {"memory", "get", "key, scope", "Reads the value stored under a key, or null."},
    {"memory", "has", "key, scope", "Whether a key is stored in a scope."},
    {"memory", "remove", "key, scope", "Removes a key from a scope."},
    {"memory", "clear", "scope", "Removes every key of a scope (\"all\" clears every scope)."},
    {"memory", "keys", "scope", "Lists the keys of a scope."},
    {"memory", "size", "scope", "Counts the keys of a scope."},
    {"memory", "persist", "path", "Saves the key-value memory to a file."},
    {"memory", "load", "path", "Loads key-value memory saved by memory->persist."},
    {"memory", "embed", "text", "Returns the embedding vector of a text."},
    {"memory", "index", "text, metadata", "Adds a text to the semantic index."},
    {"memory", "search", "query, top_k", "Finds the indexed texts nearest a query, with scores."},
    {"memory", "sem_size", "", "Counts the texts in the semantic index."},
    {"memory", "sem_persist", "path", "Saves the semantic index to a file."},
    {"memory", "sem_load", "path", "Loads a semantic index saved by memory->sem_persist."},
    {"storage", "query", "connection, sql, params", "Runs a query on a database; the same as sql->query."},
    {"sql", "connect", "settings", "Opens a database connection from a flow's database settings."},
    {"sql", "connection", "alias", "The connection of a database alias declared in the flow."},
    {"sql", "use", "connection", "Makes a connection the default of the SQL blocks that follow."},
    {"sql", "query", "connection, sql, params", "Runs a query and returns its rows."},
    {"sql", "execute", "connection, sql, params", "Runs a statement and returns its change count and last row id."},
    {"sql", "script", "connection, sql", "Runs several statements and returns each one's result."},
    {"sql", "begin", "connection", "Starts a transaction."},
    {"sql", "commit", "connection", "Commits the open transaction."},
    {"sql", "rollback", "connection", "Rolls the open transaction back."},
    {"sql", "close", "connection", "Closes a connection."},
    {"sql", "is_open", "connection", "Whether a connection is open."},
    {"sql", "validate", "settings", "Checks database settings without connecting."},
    {"http", "get", "url, options", "Sends a GET request and returns status, headers and body."},
    {"http", "post", "url, body, options", "Sends a POST request and returns status, headers and body."},
    {"http", "json", "response", "Parses a response's body as strict JSON."},
    {"shell", "exec", "command, args", "Runs a program without a shell and returns its standard output."},
    {"date", "now", "", "Today's date as YYYY-MM-DD."},
    {"date", "timestamp", "", "The local time as YYYY-MM-DDTHH:MM:SS."},
    {"date", "unix", "", "Seconds since 1970-01-01 UTC."},
    {"date", "format", "date, pattern", "Formats a date with a pattern such as \"YYYY-MM-DD hh:mm\"."},
    {"date", "parse", "date", "Splits a date into year, month, day, hour, minute and second."},
    {"date", "add", "date, amount, unit", "Adds years, months, days or hours to a date."},
    {"date", "sub", "date, amount, unit", "Subtracts years, months, days or hours from a date."},
    {"date", "diff", "from, to, unit = \"days\"", "The time between two dates in a unit."},
    {"date", "before", "a, b", "Whether date a comes before date b."},
    {"date", "after", "a, b", "Whether date a comes after date b."},
    {"pdf", "text", "path", "Extracts the text of a PDF file."},
    {"pdf", "parse", "path", "Reads a PDF file's text and page details."},
    {"ocr", "read", "image, language", "Recognises the text in an image."},
    {"ocr", "installed", "", "Whether the OCR engine is installed."},
    {"ocr", "languages", "", "Lists the languages the OCR engine knows."},
    {"image", "info", "image", "Width, height and channels of an image (path, Base64 or data URL)."},
    {"image", "convert", "image, format", "Re-encodes an image; returns Base64."},
    {"image", "resize", "image, width, height, format = \"jpeg\"", "Scales an image; returns Base64."},
    {"image", "save", "path, base64", "Writes Base64 image data to a file."},
    {"codec", "b64_encode", "text", "Base64 encoding of a text."},
    {"codec", "b64_decode", "text", "Decodes Base64 (a data URL prefix is dropped)."},
    {"codec", "hex_encode", "text", "Hexadecimal encoding of a text."},
    {"codec", "hex_decode", "text", "Decodes hexadecimal text."},
    {"codec", "url_encode", "text", "Percent-encodes a text for URLs."},
    {"codec", "url_decode", "text", "Decodes percent-encoded text."},
    {"hash", "sha256", "text", "SHA-256 digest of a text, in hexadecimal."},
    {"hash", "md5", "text", "MD5 digest of a text, in hexadecimal."},
    {"whisper", "transcribe", "audio", "Transcribes speech (not yet available: returns an empty text)."},
};

}  // namespace

// The array converts to a span over all its rows, so the length follows the table and a new row
// needs no change here. Callers see the rows in table order, which is why the rows of one module
// should stay next to each other.
std::span<const ModuleFunction> module_functions() { return kModuleFunctions; }

// Both names have to match, because function names repeat across modules: "parse" occurs under
// csv, json, date and pdf. Looking up json and "parse" passes the nine file rows and the three csv
// rows, then stops at the thirteenth row.
const ModuleFunction* find_module_function(std::string_view module, std::string_view function) {
    for (const ModuleFunction& entry : kModuleFunctions) {
        // The comparison is exact and case-sensitive, so "File" does not find "file". The first
        // match is returned, so a second row with the same pair of names would never be reached
        // from here. The loop variable has to be a reference: the address of a copy would dangle
        // after the return.
        if (entry.module == module && entry.function == function) return &entry;
    }
    // Null covers both an unknown module and a known module without that function. A caller that
    // must tell the two apart can ask is_module, so the result has to be checked before it is
    // used.
    return nullptr;
}

// The answer is derived from the rows, so adding the first function of a new module makes its name
// known here as well. The reverse also holds: storage, shell and whisper have one row each, and
// removing that row would make the name unknown.
bool is_module(std::string_view name) {
    for (const ModuleFunction& entry : kModuleFunctions) {
        // One row is enough, whatever its function is. For "csv" the scan passes the nine file
        // rows and stops at the tenth, without looking at the other csv rows.
        if (entry.module == name) return true;
    }
    // Reached only after the whole table has been compared, so an unknown name costs a full scan.
    // The table is small and fixed, and no index has to be kept in step with it.
    return false;
}

}  // namespace lirn::lsp
