// Language server: positions, framing, and whole protocol sessions against the server object.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lsp/framing.h"
#include "frontend/module_catalog.h"
#include "lsp/server.h"
#include "lsp/text_index.h"
#include "modules/http.h"
#include "modules/json.h"

namespace lirn::lsp {
namespace {

namespace fs = std::filesystem;

// ---- Positions -------------------------------------------------------------------------------

TEST(LspPositions, Utf16ColumnsRoundTrip) {
    // é is 2 bytes and 1 unit, € 3 bytes and 1 unit, 😀 4 bytes and 2 units.
    const std::string text = "ab\nxé€😀y\r\nlast";
    TextIndex index(text);
    struct Case {
        size_t offset;
        Position position;
    };
    const Case cases[] = {
        {0, {0, 0}},  {2, {0, 2}},  {3, {1, 0}},  {4, {1, 1}},  {6, {1, 2}},
        {9, {1, 3}},  {13, {1, 5}}, {14, {1, 6}}, {16, {2, 0}}, {20, {2, 4}},
    };
    // Both directions are checked from one table, so offsets and positions must be exact inverses
    // at character boundaries.
    for (const Case& c : cases) {
        Position p = index.position(c.offset);
        EXPECT_EQ(p.line, c.position.line) << c.offset;
        EXPECT_EQ(p.character, c.position.character) << c.offset;
        EXPECT_EQ(index.offset(c.position), c.offset) << c.offset;
    }
    // Past a line's end (before its CR LF) and past the text's end clamp; so do negative lines.
    EXPECT_EQ(index.offset({1, 99}), 14u);
    EXPECT_EQ(index.offset({9, 0}), text.size());
    // A negative line goes to the start of the text and its character is ignored, so {-1, 5} gives
    // 0 and not 5.
    EXPECT_EQ(index.offset({-1, 5}), 0u);
    EXPECT_EQ(index.position(999).line, 2);
}

TEST(LspPositions, MalformedUtf8IsReplacedForJson) {
    // The byte C3 announces a two-byte character but '(' does not continue it, so C3 alone is
    // replaced and '(' is kept. The cut-off emoji at the end gives three replacement characters,
    // one for each of its bytes.
    EXPECT_EQ(valid_utf8("a\xC3(b\xF0\x9F\x98"), "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(valid_utf8("ok é😀"), "ok é😀");
}

// ---- Framing ---------------------------------------------------------------------------------

TEST(LspFraming, ReadsMessagesAndRefusesBadFramesInStep) {
    // One byte over the limit is the smallest refused size. The body is really present in the
    // stream, so the reader has to skip exactly that many bytes before it can find the next frame.
    std::string over = std::to_string(kMaxMessageBytes + 1);
    std::string big(kMaxMessageBytes + 1, 'x');
    // The lower-case header name in the first frame must be accepted too. The second and third
    // frames have no usable length, so they end at their blank line and the next header begins
    // right there.
    std::istringstream in("content-length: 2\r\n\r\n{}"
                          "Content-Type: x\r\n\r\n"
                          "Content-Length: 12z\r\n\r\n"
                          "Content-Length: " + over + "\r\n\r\n" + big +
                          "Content-Length: 4\r\nContent-Type: application/vscode-jsonrpc\r\n\r\n[1] "
                          "Content-Length: 10\r\n\r\nshort");
    Frame f = read_frame(in);
    EXPECT_EQ(f.status, FrameStatus::Message);
    EXPECT_EQ(f.body, "{}");
    f = read_frame(in);
    EXPECT_EQ(f.status, FrameStatus::Invalid);
    EXPECT_EQ(f.error, "message without a Content-Length header");
    f = read_frame(in);
    EXPECT_EQ(f.status, FrameStatus::Invalid);
    EXPECT_EQ(f.error, "malformed Content-Length header");
    f = read_frame(in);
    EXPECT_EQ(f.status, FrameStatus::Invalid);
    EXPECT_NE(f.error.find("exceeds the limit of 64 MiB"), std::string::npos);
    // This read succeeds only if the oversized body was skipped completely; a reader out of step
    // would land among the x bytes instead of on the header.
    f = read_frame(in);
    EXPECT_EQ(f.status, FrameStatus::Message);
    // The length 4 counts the trailing space, so the body is taken by size and is not trimmed.
    EXPECT_EQ(f.body, "[1] ");
    EXPECT_EQ(read_frame(in).status, FrameStatus::End);  // body cut short by end of input
}

TEST(LspFraming, EndlessHeaderIsRefused) {
    // There is no line break anywhere in this input, so the header bound is what stops the first
    // read. The second read shows that the remainder does not turn into another frame.
    std::istringstream in(std::string(kMaxHeaderBytes + 10, 'h'));
    Frame f = read_frame(in);
    EXPECT_EQ(f.status, FrameStatus::Invalid);
    EXPECT_EQ(read_frame(in).status, FrameStatus::End);
}

// ---- Sessions --------------------------------------------------------------------------------

std::string quoted(const std::string& text) { return "\"" + json_escape_str(text) + "\""; }

// A server with its output captured and parsed, and helpers to speak to it.
class Session {
public:
    // The callback parses what the server sends with the strict reader and appends it to sent_,
    // answers and notifications alike. It captures this, so a Session has to stay where it was
    // built.
    Session() : server_([this](const std::string& body) { sent_.push_back(json_read_strict(body)); }) {
        // The handshake belongs in the constructor because a request sent before initialize is
        // answered with an error. It takes id 1.
        EXPECT_TRUE(request("initialize", "{}").find("result"));
    }

    // params is raw JSON pasted into the message, so the caller must pass well-formed text. The
    // answer is looked up as soon as handle() returns, without waiting: the server has to answer
    // within the call. A copy is returned because a later message may make sent_ reallocate.
    LirnValue request(const std::string& method, const std::string& params) {
        std::string id = std::to_string(++next_id_);
        server_.handle("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + method + "\",\"params\":" + params + "}");
        for (const LirnValue& message : sent_) {
            const LirnValue* answer = message.find("id");
            // Notifications carry no id and are passed over. Ids grow by one per request, so the
            // first match in the history is the right one.
            if (answer && answer->is_number() && answer->number() == next_id_) return message;
        }
        ADD_FAILURE() << "no answer to " << method;
        return LirnValue();
    }

    // Adds to request() the demand that the answer holds a result member. A null result passes
    // this check, which tests rely on for "nothing found"; an error answer is recorded as a
    // failure with its full text.
    LirnValue result(const std::string& method, const std::string& params) {
        LirnValue answer = request(method, params);
        const LirnValue* found = answer.find("result");
        EXPECT_TRUE(found) << json_stringify(answer);
        return found ? *found : LirnValue();
    }

    // Without an id the message is a notification, so there is no answer to look for; effects show
    // up through diagnostics() or a later request.
    void notify(const std::string& method, const std::string& params) {
        server_.handle("{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params + "}");
    }

    // The text is escaped but the uri is pasted as it is, so it must not contain quotes or
    // backslashes. Documents start at version 1, which is why the tests pass 2 and up to change().
    void open(const std::string& uri, const std::string& text) {
        notify("textDocument/didOpen",
               "{\"textDocument\":{\"uri\":\"" + uri + "\",\"languageId\":\"lirn\",\"version\":1,\"text\":" + quoted(text) + "}}");
    }

    // A content change without a range replaces the whole document, so text is the complete new
    // content and not an edit.
    void change(const std::string& uri, const std::string& text, int version) {
        notify("textDocument/didChange", "{\"textDocument\":{\"uri\":\"" + uri + "\",\"version\":" + std::to_string(version) +
                                             "},\"contentChanges\":[{\"text\":" + quoted(text) + "}]}");
    }

    // The diagnostics last published for `uri`.
    LirnValue diagnostics(const std::string& uri) {
        // Older publications stay in sent_, so the search runs from the newest message backwards
        // and stops at the first one for this uri.
        for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
            const LirnValue* method = it->find("method");
            if (method && method->s() == "textDocument/publishDiagnostics" && it->find("params")->find("uri")->s() == uri) {
                return *it->find("params")->find("diagnostics");
            }
        }
        return LirnValue();
    }

    static std::string at(const std::string& uri, int line, int character) {
        // The result is a closed JSON object. Tests that need further members insert them just
        // before its last character, the closing brace.
        return "{\"textDocument\":{\"uri\":\"" + uri + "\"},\"position\":{\"line\":" + std::to_string(line) +
               ",\"character\":" + std::to_string(character) + "}}";
    }

    Server& server() { return server_; }
    std::vector<LirnValue>& sent() { return sent_; }

private:
    // sent_ is declared before server_ so that it is built first and destroyed last; the server's
    // callback writes into it.
    std::vector<LirnValue> sent_;
    Server server_;
    int next_id_ = 0;
};

// "line:character-line:character" of a range, for compact comparisons.
std::string span(const LirnValue& range) {
    auto pos = [](const LirnValue* p) {
        return number_to_string(p->find("line")->number()) + ":" + number_to_string(p->find("character")->number());
    };
    return pos(range.find("start")) + "-" + pos(range.find("end"));
}

// JSON-RPC error codes used here are negative, so 0 is free to mean that the answer holds no
// error.
int error_code(const LirnValue& answer) {
    const LirnValue* error = answer.find("error");
    return error ? static_cast<int>(error->find("code")->number()) : 0;
}

const char* const kScript = R"(flow Main { input = "hi" }
agent Writer {
  provider ollama
  model llama3.2
  temperature = 0.2
  task Draft { prompts = ["Write"] }
  task Review { prompts = ["Check"] }
  task_graph { Draft -> Review Review -> done }
}
func greet(name, times = 1) { return "hi " + name }
graph { Writer -> done }
main {
  d = Writer->Draft(greet("x"))
  r = Writer.Review
  return file->read("a.txt")
}
)";

// The document's text reaches the server through didOpen, so these tests do not create a file at
// this path.
constexpr const char* kUri = "file:///tmp/lirn-lsp-test/main.lirn";

TEST(LspSession, BrokenScriptGetsRangedDiagnosticsAndAFixClearsThem) {
    Session s;
    s.open(kUri, "agent A {\n  task T { prompts = [\"x\"] }\n}\nflow F { input = 1 \n;\n");
    LirnValue diagnostics = s.diagnostics(kUri);
    ASSERT_FALSE(diagnostics.items().empty());
    const LirnValue& first = diagnostics.items()[0];
    // Severity 1 is Error in the protocol.
    EXPECT_EQ(first.find("severity")->number(), 1);
    EXPECT_EQ(first.find("source")->s(), "lirn");
    EXPECT_EQ(span(*first.find("range")), "4:0-4:1");  // the stray ';'
    s.change(kUri, "agent A {\n  task T { prompts = [\"x\"] }\n}\n", 2);
    // The repaired text must cause a new publication with an empty list, because an editor keeps
    // showing the old marks until they are replaced.
    EXPECT_TRUE(s.diagnostics(kUri).items().empty());
    // An unterminated string is a lexer error, reported on the same document.
    s.change(kUri, "main { x = \"open\n", 3);
    EXPECT_FALSE(s.diagnostics(kUri).items().empty());
    // A file that ends too early is marked at the block it leaves open, on a visible range.
    s.change(kUri, "agent A {\n  task T { }\n\n", 4);
    LirnValue at_end = s.diagnostics(kUri);
    ASSERT_FALSE(at_end.items().empty());
    EXPECT_EQ(span(*at_end.items().back().find("range")), "0:8-0:9");
}

TEST(LspSession, DocumentSymbolsNestTasksAndMainUnderTheirAgent) {
    Session s;
    s.open(kUri, kScript);
    LirnValue symbols = s.result("textDocument/documentSymbol", "{\"textDocument\":{\"uri\":\"" + std::string(kUri) + "\"}}");
    std::vector<std::string> shape;
    for (const LirnValue& symbol : symbols.items()) {
        std::string entry = symbol.find("name")->s();
        // Children are joined to their parent with slashes, so one string per top-level symbol
        // records both nesting and order. The children member is read for symbols without nested
        // ones as well, so the server must send it for them too.
        for (const LirnValue& child : symbol.find("children")->items()) entry += "/" + child.find("name")->s();
        shape.push_back(entry);
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"Main", "Writer/Draft/Review", "greet", "graph", "main"}));
    const LirnValue& writer = symbols.items()[1];
    EXPECT_EQ(span(*writer.find("selectionRange")), "1:6-1:12");
    EXPECT_EQ(span(*writer.find("range")), "1:0-8:1");
}

TEST(LspSession, DefinitionsResolveAgentsTasksAndFunctions) {
    Session s;
    s.open(kUri, kScript);
    struct Case {
        int line, character;
        const char* target;  // span of the definition, "" for none
    };
    const Case cases[] = {
        {12, 7, "1:6-1:12"},    // Writer in Writer->Draft(...)
        {12, 16, "5:7-5:12"},   // Draft after ->
        {13, 13, "6:7-6:13"},   // Review after .
        {7, 16, "5:7-5:12"},    // Draft in the task graph
        {12, 20, "9:5-9:10"},   // greet(...)
        {10, 9, "1:6-1:12"},    // Writer in the graph edge
        {14, 11, ""},           // file is a module
        {14, 15, ""},           // read is a module function
        {13, 2, ""},            // a local variable
    };
    for (const Case& c : cases) {
        LirnValue location = s.result("textDocument/definition", Session::at(kUri, c.line, c.character));
        if (*c.target == '\0') {
            // Finding no definition is a normal answer with a null result, not an error.
            EXPECT_TRUE(location.is_null()) << c.line << ":" << c.character;
        } else {
            ASSERT_TRUE(location.is_dict()) << c.line << ":" << c.character;
            EXPECT_EQ(span(*location.find("range")), c.target) << c.line << ":" << c.character;
        }
    }
}

TEST(LspSession, ReferencesFindEveryUseOfOneDeclaration) {
    Session s;
    s.open(kUri, kScript);
    // The cursor is on the declaration of Draft itself, so the search works from the definition as
    // well as from a use.
    std::string params = Session::at(kUri, 5, 8);
    params.insert(params.size() - 1, ",\"context\":{\"includeDeclaration\":true}");
    LirnValue refs = s.result("textDocument/references", params);
    std::vector<std::string> spans;
    for (const LirnValue& r : refs.items()) spans.push_back(span(*r.find("range")));
    // The three spans are the declaration, the edge in the task graph and the call in main.
    // Without the declaration two remain, as the second request checks.
    EXPECT_EQ(spans, (std::vector<std::string>{"5:7-5:12", "7:15-7:20", "12:14-12:19"}));
    params = Session::at(kUri, 5, 8);
    params.insert(params.size() - 1, ",\"context\":{\"includeDeclaration\":false}");
    EXPECT_EQ(s.result("textDocument/references", params).items().size(), 2u);
}

TEST(LspSession, HoverShowsSettingsSignaturesAndModuleFunctions) {
    Session s;
    s.open(kUri, kScript);
    // A hover with nothing to say has a null result, which becomes an empty string here so that it
    // can be compared like the others.
    auto hover_text = [&](int line, int character) {
        LirnValue h = s.result("textDocument/hover", Session::at(kUri, line, character));
        return h.is_dict() ? h.find("contents")->find("value")->s() : std::string();
    };
    std::string agent = hover_text(12, 8);
    EXPECT_NE(agent.find("agent Writer"), std::string::npos) << agent;
    EXPECT_NE(agent.find("`model`: llama3.2"), std::string::npos) << agent;
    EXPECT_NE(agent.find("`temperature`: 0.2"), std::string::npos) << agent;
    EXPECT_NE(agent.find("tasks: Draft, Review"), std::string::npos) << agent;
    EXPECT_NE(hover_text(12, 21).find("func greet(name, times = 1)"), std::string::npos);
    std::string module = hover_text(14, 16);
    EXPECT_NE(module.find("file->read(path, raw?)"), std::string::npos) << module;
    // The summary is taken from the module catalog, so rewording it there does not break this
    // test.
    EXPECT_NE(module.find(std::string(find_module_function("file", "read")->summary)), std::string::npos);
    EXPECT_EQ(hover_text(0, 14), "");  // a string literal
}

// Reads the labels from the items member of the answer, since the server sends a completion list
// object and not a bare array.
std::vector<std::string> labels(const LirnValue& completion) {
    std::vector<std::string> out;
    for (const LirnValue& item : completion.find("items")->items()) out.push_back(item.find("label")->s());
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(LspSession, CompletionFollowsWhatPrecedesTheCursor) {
    Session s;
    std::string text = kScript;
    text += "main {\n  a = file->\n  b = Writer.Dr\n  c = Writer->\n  d = gr\n  e = nobody.\n}\n";
    s.open(kUri, text);  // half-typed: it does not parse
    std::vector<std::string> module = labels(s.result("textDocument/completion", Session::at(kUri, 17, 12)));
    EXPECT_TRUE(contains(module, "read"));
    EXPECT_TRUE(contains(module, "exists"));
    // sha256 stands for functions of other modules: after file-> the list must stay within that
    // module.
    EXPECT_FALSE(contains(module, "sha256"));
    // Both tasks are listed although Dr is already typed, so the server does not narrow this list
    // by the typed prefix.
    EXPECT_EQ(labels(s.result("textDocument/completion", Session::at(kUri, 18, 15))),
              (std::vector<std::string>{"Draft", "Review"}));
    EXPECT_EQ(labels(s.result("textDocument/completion", Session::at(kUri, 19, 14))),
              (std::vector<std::string>{"Draft", "Review"}));
    std::vector<std::string> names = labels(s.result("textDocument/completion", Session::at(kUri, 20, 8)));
    // A bare name has no owner to look in, so functions, agents, flows, modules and keywords are
    // offered together.
    for (const char* name : {"greet", "Writer", "Main", "file", "agent"}) EXPECT_TRUE(contains(names, name)) << name;
    // An unknown name before the dot gives an empty list; falling back to the general names would
    // suggest things that cannot follow it.
    EXPECT_TRUE(labels(s.result("textDocument/completion", Session::at(kUri, 21, 13))).empty());
}

TEST(LspSession, HalfTypedTextKeepsTheLastGoodDeclarations) {
    Session s;
    s.open(kUri, kScript);
    // A half-typed agent swallows every declaration after it.
    std::string broken = kScript;
    // Replacing zero characters inserts two lines before greet, so the text from there on moves
    // down by two.
    broken.replace(broken.find("func greet"), 0, "agent Broken {\n  task\n");
    s.change(kUri, broken, 2);
    ASSERT_FALSE(s.diagnostics(kUri).items().empty());
    LirnValue symbols = s.result("textDocument/documentSymbol", "{\"textDocument\":{\"uri\":\"" + std::string(kUri) + "\"}}");
    std::vector<std::string> names;
    for (const LirnValue& symbol : symbols.items()) names.push_back(symbol.find("name")->s());
    EXPECT_TRUE(contains(names, "greet"));
    EXPECT_TRUE(contains(names, "Writer"));
    LirnValue location = s.result("textDocument/definition", Session::at(kUri, 14, 20));
    ASSERT_TRUE(location.is_dict());
    EXPECT_EQ(span(*location.find("range")), "9:5-9:10");  // where greet was before the edit
}

class LspImports : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("lirn-lsp-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "lib");
        std::ofstream(dir_ / "lib" / "agents.lirn") << "agent Helper {\n  task Assist { prompts = [\"x\"] }\n}\n"
                                                      "func shout(text) { return text + \"!\" }\n";
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(LspImports, DefinitionsAndReferencesCrossIntoImportedFiles) {
    Session s;
    std::string uri = uri_of_path((dir_ / "main.lirn").string());
    std::string lib_uri = uri_of_path((dir_ / "lib" / "agents.lirn").string());
    s.open(uri, "import \"lib/agents.lirn\"\nmain {\n  x = Helper->Assist(shout(\"a\"))\n}\n");
    LirnValue helper = s.result("textDocument/definition", Session::at(uri, 2, 7));
    ASSERT_TRUE(helper.is_dict());
    EXPECT_EQ(helper.find("uri")->s(), lib_uri);
    EXPECT_EQ(span(*helper.find("range")), "0:6-0:12");
    LirnValue assist = s.result("textDocument/definition", Session::at(uri, 2, 16));
    ASSERT_TRUE(assist.is_dict());
    EXPECT_EQ(span(*assist.find("range")), "1:7-1:13");
    // Column 10 lies inside the quoted path of the import, which leads to the imported file
    // itself.
    LirnValue file = s.result("textDocument/definition", Session::at(uri, 0, 10));
    ASSERT_TRUE(file.is_dict());
    EXPECT_EQ(file.find("uri")->s(), lib_uri);
    std::string params = Session::at(uri, 2, 22);
    params.insert(params.size() - 1, ",\"context\":{\"includeDeclaration\":true}");
    LirnValue refs = s.result("textDocument/references", params);
    std::vector<std::string> where;
    for (const LirnValue& r : refs.items()) where.push_back((r.find("uri")->s() == uri ? "main " : "lib ") + span(*r.find("range")));
    // Sorting makes the comparison independent of the order in which the server visits the files.
    std::sort(where.begin(), where.end());
    EXPECT_EQ(where, (std::vector<std::string>{"lib 3:5-3:10", "main 2:21-2:26"}));
    // Column 14 is directly behind the arrow, so tasks of an imported agent must be offered like
    // local ones.
    EXPECT_TRUE(contains(labels(s.result("textDocument/completion", Session::at(uri, 2, 14))), "Assist"));
}

TEST(LspProtocol, ErrorsFollowTheRules) {
    std::vector<LirnValue> sent;
    // The server is built directly here because Session would already have sent initialize, and
    // the first check needs a server that has not seen it.
    Server server([&](const std::string& body) { sent.push_back(json_read_strict(body)); });
    server.handle(R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{}})");
    EXPECT_EQ(error_code(sent.back()), -32002);  // before initialize
    server.handle(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})");
    struct Case {
        const char* message;
        int code;
    };
    // The codes are those of JSON-RPC: -32700 for text that is not JSON, -32600 for a message
    // without a method or with an array as id, -32601 for an unknown method and -32602 for bad
    // parameters. A document that was not opened counts as a bad parameter.
    const Case cases[] = {
        {"{not json", -32700},
        {R"({"jsonrpc":"2.0","id":3})", -32600},
        {R"({"jsonrpc":"2.0","id":[1],"method":"shutdown"})", -32600},
        {R"({"jsonrpc":"2.0","id":4,"method":"no/such"})", -32601},
        {R"({"jsonrpc":"2.0","id":5,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///none"},"position":{"line":0,"character":0}}})",
         -32602},
        {R"({"jsonrpc":"2.0","id":6,"method":"textDocument/hover","params":{"textDocument":{"uri":7}}})", -32602},
    };
    for (const Case& c : cases) {
        size_t before = sent.size();
        server.handle(c.message);
        // Exactly one answer must come back. Stopping here on a mismatch matters, since the last
        // element would otherwise be the answer to the row before.
        ASSERT_EQ(sent.size(), before + 1) << c.message;
        EXPECT_EQ(error_code(sent.back()), c.code) << c.message;
    }
    // Notifications never answer, even malformed ones.
    size_t before = sent.size();
    server.handle(R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{}}})");
    server.handle(R"({"jsonrpc":"2.0","method":"no/such/notification"})");
    EXPECT_EQ(sent.size(), before);
    // A string is a valid id, unlike the array above.
    server.handle(R"({"jsonrpc":"2.0","id":"s","method":"shutdown"})");
    EXPECT_TRUE(sent.back().find("result")->is_null());
    server.handle(R"({"jsonrpc":"2.0","id":8,"method":"textDocument/completion","params":{}})");
    // After shutdown the server still answers, but a request is refused as invalid.
    EXPECT_EQ(error_code(sent.back()), -32600);
    server.handle(R"({"jsonrpc":"2.0","method":"exit"})");
    EXPECT_TRUE(server.exited());
    // The exit code is 0 because shutdown came before exit.
    EXPECT_EQ(server.exit_code(), 0);
}

TEST(LspProtocol, ServeAnswersOversizedFramesAndStopsAtEndOfInput) {
    std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    // The first frame claims far more bytes than the stream holds, so skipping its body consumes
    // the valid initialize frame behind it and runs into the end of input.
    std::istringstream in("Content-Length: 999999999999\r\n\r\n{}" "Content-Length: " + std::to_string(init.size()) +
                          "\r\n\r\n" + init);
    std::ostringstream out;
    EXPECT_EQ(serve(in, out), 1);  // input ended without exit
    std::string text = out.str();
    // The refusal must be written even though the input ends while the body is being skipped.
    EXPECT_NE(text.find("exceeds the limit of 64 MiB"), std::string::npos);
    EXPECT_EQ(text.find("capabilities"), std::string::npos);  // the skipped bytes swallowed the rest
}

TEST(LspSession, HostileTextAnswersEveryRequest) {
    Session s;
    // The first three texts nest far deeper than real code, to strain recursive parsing; the third
    // does it inside a string interpolation. The others hold a broken UTF-8 sequence, an unclosed
    // python block and an unclosed comment.
    const std::string texts[] = {
        std::string(100000, '('),
        std::string(5000, '{') + "agent",
        "agent A { task T { x = f\"{" + std::string(3000, '[') + "}\" } }",
        "agent \xC3\x28 { } main { \"\xF0\x9F\x98\x80\" }",
        "python { never closed",
        "/* never closed",
    };
    for (const std::string& text : texts) {
        // The text must be valid UTF-8 before it is put into a JSON message, so broken bytes are
        // replaced first. Opening the same uri again replaces the previous text.
        s.open(kUri, valid_utf8(text));
        for (int line : {0, 1}) {
            for (int character : {0, 5, 1000000}) {
                EXPECT_TRUE(s.request("textDocument/hover", Session::at(kUri, line, character)).find("result"));
                EXPECT_TRUE(s.request("textDocument/definition", Session::at(kUri, line, character)).find("result"));
                EXPECT_TRUE(s.request("textDocument/completion", Session::at(kUri, line, character)).find("result"));
            }
        }
        EXPECT_TRUE(s.request("textDocument/documentSymbol", "{\"textDocument\":{\"uri\":\"" + std::string(kUri) + "\"}}")
                        .find("result"));
        // Even 100000 open parentheses may not flood the editor: the published list is bounded at
        // 200 entries.
        EXPECT_LE(s.diagnostics(kUri).items().size(), 200u);
    }
}

TEST(LspSession, LinterFindingsArriveOnTheNameTheyConcern) {
    Session s;
    s.open(kUri, "main {\n  rows = csv->parze(\"a,b\")\n}\n");
    LirnValue diagnostics = s.diagnostics(kUri);
    ASSERT_EQ(diagnostics.items().size(), 1u) << json_stringify(diagnostics);
    const LirnValue& found = diagnostics.items()[0];
    EXPECT_EQ(found.find("severity")->number(), 1);  // an unknown module function is an error, as in lirn check
    EXPECT_EQ(found.find("source")->s(), "lirn-lint");
    EXPECT_EQ(found.find("message")->s(), "unknown function 'csv->parze'; did you mean 'csv->parse'?");
    // Columns 9 to 12 hold csv, so the mark is on the module name and not on the misspelled
    // function behind the arrow.
    EXPECT_EQ(span(*found.find("range")), "1:9-1:12");
    // While the text does not parse, only the syntax error shows: the linter would repeat it.
    s.change(kUri, "main {\n  rows = csv->parze(\"a,b\"\n}\n", 2);
    for (const LirnValue& d : s.diagnostics(kUri).items()) EXPECT_EQ(d.find("source")->s(), "lirn");
}

}  // namespace
}  // namespace lirn::lsp
