// The language server: JSON-RPC requests and notifications over Content-Length frames.
#include "lsp/server.h"

#include <stdexcept>

#include "lsp/features.h"
#include "lsp/framing.h"
#include "modules/http.h"
#include "modules/json.h"

namespace lirn::lsp {

namespace {

// JSON-RPC and protocol error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerNotInitialized = -32002;

constexpr int kTextDocumentSyncFull = 1;

// Thrown by the parameter helpers and handlers to choose the error code of the answer. It does not
// derive from std::exception, so dispatch needs a separate catch for it.
struct RpcError {
    int code;
    std::string message;
};

// Turns an absent member into an Invalid params error, so handlers can read required members
// without checking for null. The value is returned by reference and must not outlive the object.
const LirnValue& member(const LirnValue& object, const char* key) {
    const LirnValue* found = object.find(key);
    if (!found) throw RpcError{kInvalidParams, std::string("missing '") + key + "'"};
    return *found;
}

const std::string& string_member(const LirnValue& object, const char* key) {
    const LirnValue& value = member(object, key);
    if (!value.is_string()) throw RpcError{kInvalidParams, std::string("'") + key + "' must be a string"};
    return value.s();
}

int64_t integer_member(const LirnValue& object, const char* key) {
    const LirnValue& value = member(object, key);
    // Beyond any real line or column: clamping keeps the conversion defined.
    constexpr double kLimit = 1e15;
    // The range test is written as a negation so that NaN, which fails every comparison, is
    // refused too. 1e15 passes and 2e15 is an error.
    if (!value.is_number() || !(value.number() >= -kLimit && value.number() <= kLimit)) {
        throw RpcError{kInvalidParams, std::string("'") + key + "' must be a number"};
    }
    // The cast drops a fraction toward zero, so 3.7 becomes 3. Negative values within the limit
    // pass through.
    return static_cast<int64_t>(value.number());
}

Position position_of(const LirnValue& params) {
    const LirnValue& position = member(params, "position");
    return {integer_member(position, "line"), integer_member(position, "character")};
}

LirnValue make_object(std::initializer_list<std::pair<const char*, LirnValue>> members) {
    LirnValue out = LirnValue::make_dict();
    // Elements of an initializer list are const, so each value is copied here even when the caller
    // moved it into the list.
    for (const auto& [key, value] : members) out.mut_entries()[key] = value;
    return out;
}

std::string encode(const LirnValue& message) {
    std::string out;
    json_append(out, message, 0, 0);
    // The UTF-8 pass comes last, before the text reaches send_, so the byte count written in the
    // frame header is that of the final text.
    return valid_utf8(out);
}

}  // namespace

// Ties a method name to a member function. Each row fills exactly one of the two pointers, and
// dispatch picks the pointer by whether the message has an id.
struct Server::Handler {
    const char* method;
    LirnValue (Server::*request)(const LirnValue& params);  // null for notifications
    void (Server::*notification)(const LirnValue& params);
};

// A new method needs a row here, and a new feature also an entry in the capabilities that
// initialize returns. Cancelling can be ignored because serve finishes one message before it reads
// the next, so an earlier request has already been answered.
const Server::Handler Server::kHandlers[] = {
    {"initialize", &Server::initialize, nullptr},
    {"shutdown", &Server::shutdown, nullptr},
    {"textDocument/documentSymbol", &Server::document_symbol, nullptr},
    {"textDocument/definition", &Server::definition, nullptr},
    {"textDocument/references", &Server::references, nullptr},
    {"textDocument/hover", &Server::hover, nullptr},
    {"textDocument/completion", &Server::completion, nullptr},
    {"initialized", nullptr, &Server::initialized},
    {"exit", nullptr, &Server::exit},
    {"textDocument/didOpen", nullptr, &Server::did_open},
    {"textDocument/didChange", nullptr, &Server::did_change},
    {"textDocument/didClose", nullptr, &Server::did_close},
    {"textDocument/didSave", nullptr, &Server::ignore},
    {"$/cancelRequest", nullptr, &Server::ignore},
    {"$/setTrace", nullptr, &Server::ignore},
    {"workspace/didChangeConfiguration", nullptr, &Server::ignore},
};

void Server::handle(const std::string& body) {
    LirnValue message;
    try {
        message = json_read_strict(body);
    } catch (const std::exception&) {
        respond_error(LirnValue(), kParseError, "message is not valid JSON");
        return;
    }
    const LirnValue* id = message.find("id");
    // A missing id marks a notification and is fine, but an id that is present must be usable in
    // an answer: an explicit null is refused.
    if (id && !id->is_string() && !id->is_number()) {
        respond_error(LirnValue(), kInvalidRequest, "request id must be a number or a string");
        return;
    }
    const LirnValue* method = message.find("method");
    if (!message.is_dict() || !method || !method->is_string()) {
        // Answers to requests the server never sends are ignored; anything else is malformed.
        if (message.is_dict() && id && (message.find("result") || message.find("error"))) return;
        respond_error(id ? *id : LirnValue(), kInvalidRequest, "message has no method");
        return;
    }
    const LirnValue* params = message.find("params");
    static const LirnValue kNoParams = LirnValue::make_dict();
    // Parameters that are absent or not a dictionary become an empty one, so a handler that needs
    // a member reports it as missing. The empty dictionary is static because dispatch takes it by
    // reference.
    dispatch(method->s(), params && params->is_dict() ? *params : kNoParams, id);
}

void Server::dispatch(const std::string& method, const LirnValue& params, const LirnValue* id) {
    const Handler* handler = nullptr;
    for (const Handler& h : kHandlers) {
        if (method == h.method) handler = &h;
    }
    try {
        // Only exit is accepted before initialize. Notifications still run after shutdown, which
        // exit depends on. A request method sent without an id has no notification pointer and is
        // dropped.
        if (!id) {
            // Notifications never get an answer, even when they fail.
            if (handler && handler->notification && (initialized_ || method == "exit")) {
                (this->*handler->notification)(params);
            }
            return;
        }
        // The order of the checks decides the code: before initialize an unknown method gives
        // -32601 and a known request gives -32002. After shutdown every known request gives
        // -32600, including a second shutdown.
        if (!handler || !handler->request) throw RpcError{kMethodNotFound, "unknown method '" + method + "'"};
        if (!initialized_ && method != "initialize") throw RpcError{kServerNotInitialized, "initialize first"};
        if (shutdown_) throw RpcError{kInvalidRequest, "the server is shutting down"};
        respond(*id, (this->*handler->request)(params));
    } catch (const RpcError& error) {
        if (id) respond_error(*id, error.code, error.message);
    } catch (const std::exception& error) {
        if (id) respond_error(*id, kInternalError, error.what());
    }
}

void Server::respond(const LirnValue& id, LirnValue result) {
    send_(encode(make_object({{"jsonrpc", LirnValue::make_string("2.0")}, {"id", id}, {"result", std::move(result)}})));
}

void Server::respond_error(const LirnValue& id, int code, const std::string& message) {
    LirnValue error = make_object({{"code", LirnValue::make_number(code)}, {"message", LirnValue::make_string(message)}});
    send_(encode(make_object({{"jsonrpc", LirnValue::make_string("2.0")}, {"id", id}, {"error", std::move(error)}})));
}

// The body was never parsed, so there is no request id to echo.
void Server::refuse_frame(const std::string& reason) { respond_error(LirnValue(), kInvalidRequest, reason); }

void Server::notify(const std::string& method, LirnValue params) {
    send_(encode(make_object({{"jsonrpc", LirnValue::make_string("2.0")},
                              {"method", LirnValue::make_string(method)},
                              {"params", std::move(params)}})));
}

void Server::publish_diagnostics(const Document& document) {
    notify("textDocument/publishDiagnostics", make_object({{"uri", LirnValue::make_string(document.uri)},
                                                          {"version", LirnValue::make_number(document.version)},
                                                          {"diagnostics", diagnostics_json(document)}}));
}

// Shared by the handlers that work on an open document. A request for one that is not open is
// answered with Invalid params, while a notification is dropped without an answer.
Document& Server::document_of(const LirnValue& params) {
    const std::string& uri = string_member(member(params, "textDocument"), "uri");
    Document* document = workspace_.find_open(uri);
    if (!document) throw RpcError{kInvalidParams, "document is not open: " + uri};
    return *document;
}

LirnValue Server::initialize(const LirnValue&) {
    // The request itself opens the gate in dispatch; the later initialized notification changes
    // nothing.
    initialized_ = true;
    LirnValue sync = make_object({{"openClose", LirnValue::make_bool(true)},
                                  {"change", LirnValue::make_number(kTextDocumentSyncFull)}});
    // Completion is asked for after ">" because module calls are written with "->", which ends in
    // that character.
    LirnValue triggers = LirnValue::make_list({LirnValue::make_string(">"), LirnValue::make_string(".")});
    LirnValue capabilities = make_object({
        {"positionEncoding", LirnValue::make_string("utf-16")},
        {"textDocumentSync", std::move(sync)},
        {"documentSymbolProvider", LirnValue::make_bool(true)},
        {"definitionProvider", LirnValue::make_bool(true)},
        {"referencesProvider", LirnValue::make_bool(true)},
        {"hoverProvider", LirnValue::make_bool(true)},
        {"completionProvider", make_object({{"triggerCharacters", std::move(triggers)}})},
    });
    LirnValue info = make_object({{"name", LirnValue::make_string("lirn")}, {"version", LirnValue::make_string("0.1.0")}});
    return make_object({{"capabilities", std::move(capabilities)}, {"serverInfo", std::move(info)}});
}

LirnValue Server::shutdown(const LirnValue&) {
    // Only a flag: it makes dispatch refuse further requests and turns the exit code from 1 to 0.
    shutdown_ = true;
    return LirnValue();
}

LirnValue Server::document_symbol(const LirnValue& params) { return lsp::document_symbols(document_of(params)); }

LirnValue Server::definition(const LirnValue& params) {
    // The lsp:: prefix is required, because inside the class the plain name finds this member
    // function instead of the free one.
    return lsp::definition(workspace_, document_of(params), position_of(params));
}

LirnValue Server::references(const LirnValue& params) {
    const LirnValue* context = params.find("context");
    const LirnValue* include = context ? context->find("includeDeclaration") : nullptr;
    // The context is optional here; without it the declaration is left out.
    return lsp::references(workspace_, document_of(params), position_of(params), include && include->is_truthy());
}

LirnValue Server::hover(const LirnValue& params) { return lsp::hover(workspace_, document_of(params), position_of(params)); }

LirnValue Server::completion(const LirnValue& params) {
    return lsp::completion(workspace_, document_of(params), position_of(params));
}

void Server::initialized(const LirnValue&) {}

// Leaves the loop to serve, which tests the flag after each message.
void Server::exit(const LirnValue&) { exited_ = true; }

void Server::ignore(const LirnValue&) {}

void Server::did_open(const LirnValue& params) {
    const LirnValue& item = member(params, "textDocument");
    const LirnValue* version = item.find("version");
    Document& document = workspace_.open(string_member(item, "uri"), string_member(item, "text"),
                                         version && version->is_number() ? static_cast<int64_t>(version->number()) : 0);
    publish_diagnostics(document);
}

// Full-text changes replace the document; ranged ones are applied in order, as the protocol allows both.
void Server::did_change(const LirnValue& params) {
    Document& document = document_of(params);
    const LirnValue& changes = member(params, "contentChanges");
    if (!changes.is_list()) throw RpcError{kInvalidParams, "'contentChanges' must be a list"};
    // Edits go to a copy, and the document is touched only by update below. If a later change is
    // malformed, the exception leaves the document as it was.
    std::string text = document.current->text;
    for (const LirnValue& change : changes.items()) {
        const std::string& replacement = string_member(change, "text");
        const LirnValue* range = change.find("range");
        if (!range) {
            text = replacement;
            continue;
        }
        // The index is rebuilt for every ranged change, because each range refers to the text left
        // by the changes before it. In "abc", replacing characters 1 to 2 with "XY" gives "aXYc",
        // and the next range counts in that text.
        TextIndex index(text);
        const LirnValue& start = member(*range, "start");
        const LirnValue& end = member(*range, "end");
        size_t from = index.offset({integer_member(start, "line"), integer_member(start, "character")});
        size_t to = index.offset({integer_member(end, "line"), integer_member(end, "character")});
        // A reversed range is put in order, since to - from is unsigned and would wrap. Equal
        // offsets make a pure insertion.
        if (to < from) std::swap(from, to);
        text.replace(from, to - from, replacement);
    }
    const LirnValue* version = member(params, "textDocument").find("version");
    // Without a numeric version the document's own one is raised by one, so it still moves
    // forward.
    document.update(std::move(text), version && version->is_number() ? static_cast<int64_t>(version->number())
                                                                      : document.version + 1);
    publish_diagnostics(document);
}

void Server::did_close(const LirnValue& params) {
    const std::string& uri = string_member(member(params, "textDocument"), "uri");
    workspace_.close(uri);
    // An empty list makes the client remove the diagnostics it still shows for the closed
    // document. The uri belongs to the parameters, so it remains valid after the close.
    notify("textDocument/publishDiagnostics",
           make_object({{"uri", LirnValue::make_string(uri)}, {"diagnostics", LirnValue::make_list()}}));
}

int serve(std::istream& in, std::ostream& out) {
    Server server([&out](const std::string& body) { write_frame(out, body); });
    for (;;) {
        Frame frame = read_frame(in);
        // End also covers a body cut short. The result is then 1 even if shutdown was received,
        // because exit never came.
        if (frame.status == FrameStatus::End) break;
        if (frame.status == FrameStatus::Invalid) {
            // The client gets an error and reading goes on. After an oversized header section the
            // stream is already marked as ended, so the next read gives End.
            server.refuse_frame(frame.error);
            continue;
        }
        server.handle(frame.body);
        if (server.exited()) return server.exit_code();
    }
    // The client went away without `exit`.
    return 1;
}

}  // namespace lirn::lsp
