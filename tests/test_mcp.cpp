// MCP: the client against the reference servers (stdio and streamable HTTP), HTTP event streams
// and sessions against a small fake, an agent calling server tools for a fake model, the shipped
// example replayed offline, the failures (a server that dies, hangs, writes garbage or cannot
// start), and `lirn mcp serve` offering agents and functions to the reference client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "frontend/linter.h"
#include "frontend/source_tree.h"
#include "interop/mcp_protocol.h"
#include "interop/process.h"
#include "modules/json.h"
#include "providers/ollama_adapter.h"
#include "support/fake_model_server.h"
#include "support/run_script.h"

namespace fs = std::filesystem;
using namespace lirn;

namespace {

const fs::path kPackages = fs::path(LIRN_SOURCE_DIR) / "tests/mcp/node_modules";
// The constants depend on kPackages and are initialized in the order they are written, so it has
// to stay above them.
const std::string kEverything = (kPackages / "@modelcontextprotocol/server-everything/dist/index.js").string();
const std::string kFilesystem = (kPackages / "@modelcontextprotocol/server-filesystem/dist/index.js").string();

// The cheap file checks come first, so a shell is started to look for node only when both packages
// are installed. The answer is worked out again on each call.
bool have_servers() { return fs::exists(kEverything) && fs::exists(kFilesystem) && std::system("node --version >/dev/null 2>&1") == 0; }

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so a helper function
// would end itself and let the test go on.
#define REQUIRE_SERVERS()                                                                              \
    if (!have_servers()) GTEST_SKIP() << "node or the MCP packages are missing (scripts/setup.sh installs them)"

// A fresh directory, gone after the test.
struct TempDir {
    // The process id separates test processes that run in parallel, and the clock reading
    // separates directories made one after another by the same process.
    fs::path path = fs::temp_directory_path() / ("lirn-mcp-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

// A stdio server declaration whose process adds its id (also its group's id) to `pid_file`.
std::string everything(const std::string& pid_file, const std::string& extra = "") {
    // The shell writes its own id and then uses exec, which replaces the shell by node under the
    // same id, so the recorded number is that of the server. Appending with >> leaves one line per
    // start, which lets a test count how often the server was started. extra is pasted in as
    // further settings.
    return "mcp everything { command = \"sh\" args = [\"-c\", \"echo $$ >> " + pid_file + "; exec node " + kEverything +
           " stdio\"] " + extra + " }\n";
}

// The file is written by another process, so it is polled up to 500 times at 10 ms intervals,
// about five seconds. The first id in the file is returned, or 0 if none appears; callers must
// check for 0 before using it as a group.
pid_t read_pid(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream file(path);
        pid_t pid = 0;
        if (file >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// A negative id addresses a whole process group, and signal 0 delivers nothing but still reports
// whether a target exists. ESRCH means the group is empty, while another error such as EPERM would
// mean that something is left. The id must be above 0, since kill with 0 addresses the caller's
// own group.
bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(McpClient, EverythingServerToolsCallsErrorsAndStructuredContent) {
    REQUIRE_SERVERS();
    TempDir dir;
    const std::string pid_file = (dir.path / "pid").string();
    // run_script returns when the script has ended, so the output, the error and the state of the
    // server process can be examined right after it.
    lirn::testing::ScriptRun run = lirn::testing::run_script(everything(pid_file) + R"(
main {
  names = []
  for t in mcp->tools("everything") { names.append(t.name) }
  sum = null
  for t in mcp->tools("everything") { if t.name == "get-sum" { sum = t } }
  print(names.contains("echo"))
  print(names.contains("get-sum"))
  print(sum.input_schema.properties.a.type)
  print(mcp->call("everything", "echo", {"message": "hi there"}))
  print(mcp->call("everything", "get-sum", {"a": 2, "b": 40}))
  weather = mcp->call("everything", "get-structured-content", {"location": "Chicago"})
  print(weather.temperature)
  print(weather.conditions)
  try { mcp->call("everything", "get-sum", {"a": "x"}) } catch e { print(e.startswith("ToolError: MCP server 'everything' tool 'get-sum'")) }
  try { mcp->call("nowhere", "echo", {}) } catch e { print(e) }
  try { mcp->call("everything", "echo", "not a dict") } catch e { print(e.startswith("ValueError:")) }
  return "done"
}
)");
    ASSERT_EQ(run.error, "");
    // The first three printed lines: both tools are in the list, and the schema of get-sum can be
    // walked member by member down to the type of its parameter a.
    EXPECT_NE(run.output.find("true\ntrue\nnumber\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Echo: hi there\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("The sum of 2 and 40 is 42.\n"), std::string::npos) << run.output;
    // The tool's structured content arrives as a value with fields, so the script reads
    // temperature and conditions without parsing text.
    EXPECT_NE(run.output.find("36\nLight rain / drizzle\n"), std::string::npos) << run.output;
    // Three kinds of failure are told apart: arguments the tool rejects give a ToolError naming
    // server and tool, an undeclared server gives a ProviderError, and arguments that are not a
    // dict give a ValueError.
    EXPECT_NE(run.output.find("true\nProviderError: MCP server 'nowhere' is not declared\ntrue\n"), std::string::npos)
        << run.output;
    // The run is over: nothing of the server's process group is left.
    pid_t group = read_pid(pid_file);
    // The check must stop the test at 0, because group_gone(0) would ask about the test's own
    // process group.
    ASSERT_GT(group, 0);
    EXPECT_TRUE(group_gone(group));
}

TEST(McpClient, FilesystemServerReadsAndListsATemporaryDirectory) {
    REQUIRE_SERVERS();
    TempDir dir;
    std::ofstream(dir.path / "note.txt") << "hello from a file";
    fs::create_directories(dir.path / "sub");
    // The temporary directory may be reached through a symbolic link. Resolving it first gives the
    // server's root argument and the paths in the calls the same spelling.
    const std::string root = fs::canonical(dir.path).string();
    // The directory passed as an argument is the one the server may read. /etc/passwd lies outside
    // it, so that read must end in an error whose text contains "denied".
    lirn::testing::ScriptRun run = lirn::testing::run_script(
        "mcp fs { command = \"node\" args = [\"" + kFilesystem + "\", \"" + root + "\"] }\n" +
        "main {\n"
        "  print(mcp->call(\"fs\", \"read_text_file\", {\"path\": \"" + root + "/note.txt\"}).content)\n"
        "  print(mcp->call(\"fs\", \"list_directory\", {\"path\": \"" + root + "\"}).content)\n"
        "  try { mcp->call(\"fs\", \"read_text_file\", {\"path\": \"/etc/passwd\"}) } catch e { print(e.contains(\"denied\")) }\n"
        "}\n");
    ASSERT_EQ(run.error, "");
    EXPECT_NE(run.output.find("hello from a file\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[FILE] note.txt"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[DIR] sub"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("true\n"), std::string::npos) << run.output;
}

// An agent offered a server's tools: the model's call reaches the real server, the server's
// answer goes back in the tool turn, and the server is gone once the run ends.
TEST(McpClient, AgentCallsAServerToolForItsModel) {
    REQUIRE_SERVERS();
    TempDir dir;
    const std::string pid_file = (dir.path / "pid").string();
    // The fake model keeps no state and decides from the conversation it receives. Without a tool
    // turn it asks for echo; once a tool turn is present it quotes that turn's content in a final
    // answer. Each request carries the whole conversation, which is what makes this work.
    lirn::testing::FakeServer model([](const lirn::testing::Received& request) {
        std::string result;
        LirnValue body = json_read_strict(request.body);
        for (const LirnValue& turn : body.find("messages")->items()) {
            if (turn.find("role")->s() == "tool") result = turn.find("content")->s();
        }
        // An empty tool result would look like the first round and make the model ask again, so
        // the tool it calls has to return some text.
        if (result.empty()) {
            return lirn::testing::ok_json(
                R"({"model":"m","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"echo",)"
                R"("arguments":{"message":"ping from the model"}}}]},"done":true,"done_reason":"stop"})");
        }
        return lirn::testing::ok_json(R"({"model":"m","message":{"role":"assistant","content":)" +
                                      lirn::testing::json_quote("The server said: " + result) +
                                      R"(},"done":true,"done_reason":"stop"})");
    });
    OllamaSettings settings;
    settings.base_url = model.base();
    // With no retries the number of requests seen by the fake stays equal to the number of model
    // rounds, which is checked below.
    settings.retries = 0;
    lirn::testing::ScriptRun run = lirn::testing::run_script(
        everything(pid_file) + R"(
agent Helper { provider ollama model m tools = [mcp.everything] task Ask { prompt = ["Use the tools"] } }
main { return Helper("say ping") })",
        {std::make_shared<OllamaAdapter>(settings)});
    ASSERT_EQ(run.error, "");
    // The prefix "Echo: " is added by the server, so the text proves that the call went to the
    // real tool and that its answer came back to the model.
    EXPECT_EQ(to_string(run.value), "The server said: Echo: ping from the model");

    auto received = model.received();
    // Two rounds are expected: one that ends in the tool call and one that carries its result.
    ASSERT_EQ(received.size(), 2u);
    std::string offered;
    LirnValue first = json_read_strict(received[0].body);
    for (const LirnValue& tool : first.find("tools")->items()) {
        // The comma closes each name, so searching for "echo," does not match a longer name that
        // begins with echo.
        offered += tool.find("function")->find("name")->s() + ",";
    }
    EXPECT_NE(offered.find("echo,"), std::string::npos) << offered;
    EXPECT_NE(offered.find("get-sum,"), std::string::npos) << offered;
    LirnValue second = json_read_strict(received[1].body);
    const auto& turns = second.find("messages")->items();
    ASSERT_FALSE(turns.empty());
    // The last turn of the second request is compared as a whole, so an extra member or a
    // different role would fail here.
    EXPECT_EQ(mcp::to_json(turns.back()), R"({"content":"Echo: ping from the model","role":"tool","tool_name":"echo"})");

    pid_t group = read_pid(pid_file);
    ASSERT_GT(group, 0);
    EXPECT_TRUE(group_gone(group));
}

// The shipped example replays offline from its cassette: its Lirn function reads the CSV and
// the filesystem server reads the release notes, or the recorded second round would not match.
TEST(McpExample, SupportDeskReplaysFromItsCassette) {
    REQUIRE_SERVERS();
    TempDir dir;
    const std::string out = (dir.path / "out").string();
    // The command changes into the source directory because the example and its cassette are given
    // as relative paths. Standard error goes into the same file as standard output, so the tool
    // log lines and the final result can be checked together.
    const std::string command = "cd '" + std::string(LIRN_SOURCE_DIR) + "' && '" + std::string(LIRN_BINARY_DIR) +
                                "/lirn' run --result --replay examples/support_desk.cassette.jsonl "
                                "examples/support_desk.lirn > '" + out + "' 2>&1";
    // On failure the program's output is shown, read up to 1 MiB; without it a nonzero exit status
    // would say little.
    ASSERT_EQ(std::system(command.c_str()), 0) << lirn::interop::read(out, 1 << 20);
    std::string output = lirn::interop::read(out, 1 << 20);
    // Each text is searched for on its own, so their order in the output is not checked.
    for (const char* expected : {
             "rows_matching(status, open): 3 rows\n",
             "tool rows_matching (agent Desk, task Answer)",
             "tool read_text_file (agent Desk, task Answer)",
             "\"Two open tickets may be fixed by release 4.2:\\n"
             "- T-101 (Northwind, Exporter) and T-103 (Fabrikam, Exporter): release 4.2 fixes large CSV exports "
             "that stopped at 65,535 rows and keeps the chosen column order.\\n"
             "- T-104 (Northwind, Scheduler) is not clearly covered: the only Scheduler change lets recurring jobs "
             "skip public holidays.\"\n",
         }) {
        EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
    }
}

// Every way a server can fail ends the call with a clear, catchable error in bounded time.
TEST(McpClient, ServersThatDieHangWriteGarbageOrCannotStart) {
    REQUIRE_SERVERS();
    TempDir dir;
    const std::string pid_file = (dir.path / "pid").string();
    // The operation takes 20 seconds, twice the 10-second bound used below, so a call that simply
    // waited for it to finish would fail the time check.
    const std::string slow = "mcp->call(\"everything\", \"trigger-long-running-operation\", {\"duration\": 20, \"steps\": 2})";

    // Killed in the middle of a call.
    std::thread killer([&] {
        pid_t group = read_pid(pid_file);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // When no id was found, read_pid gives 0, and signalling group 0 would kill the test
        // itself.
        if (group > 0) ::kill(-group, SIGKILL);
    });
    auto start = std::chrono::steady_clock::now();
    lirn::testing::ScriptRun died = lirn::testing::run_script(everything(pid_file) + "main { try { " + slow + " } catch e { print(e) } }");
    // The thread uses pid_file by reference and must be joined before the checks, since a failed
    // fatal check leaves the function.
    killer.join();
    EXPECT_LT(seconds_since(start), 10);
    EXPECT_NE(died.output.find("ProviderError: MCP server 'everything' exited"), std::string::npos) << died.output;

    // A call that does not answer within the server's timeout.
    start = std::chrono::steady_clock::now();
    // A file of its own is needed: the first one already holds the id of the killed server, and
    // read_pid returns the first entry.
    const std::string hung_pid_file = (dir.path / "hung-pid").string();
    lirn::testing::ScriptRun hung = lirn::testing::run_script(everything(hung_pid_file, "timeout = 3") + "main { try { " + slow +
                                                  " } catch e { print(e) } }");
    EXPECT_LT(seconds_since(start), 10);
    EXPECT_NE(hung.output.find("TimeoutError: MCP server 'everything' did not answer tools/call within 3 s"),
              std::string::npos)
        << hung.output;
    pid_t group = read_pid(hung_pid_file);
    ASSERT_GT(group, 0);
    // After a timeout the server is still busy with its long operation, so it must have been ended
    // by the client, not by itself.
    EXPECT_TRUE(group_gone(group));

    struct Case {
        const char* declaration;
        const char* expected;
    };
    // Most of these shells first read one line, so they fail in reply to initialize. The sleep of
    // 30 seconds keeps the process alive afterwards, which shows that the error comes from what
    // was written and not from an exit. The large message is 3000000 bytes without a line break,
    // three times the limit set for this loop.
    const Case cases[] = {
        {R"(mcp bad { command = "sh" args = ["-c", "read line; echo 'this is not json'; sleep 30"] })",
         "ProviderError: MCP server 'bad' wrote something that is not JSON: 'this is not json'"},
        {R"(mcp bad { command = "sh" args = ["-c", "echo broken >&2; exit 3"] })", "ProviderError: MCP server 'bad' exited; its last error output: 'broken"},
        {R"(mcp bad { command = "/nonexistent/mcp-server" })", "ProviderError: MCP server 'bad' could not be started"},
        {R"(mcp bad { command = "sh" args = ["-c", "read line; head -c 3000000 /dev/zero | tr '\\0' a; sleep 30"] })",
         "ProviderError: MCP server 'bad' sent a message larger than 1000000 bytes"},
        {R"(mcp bad { command = "sh" args = ["-c", "read line; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"1999-01-01\"}}'; sleep 30"] })",
         "ProviderError: MCP server 'bad' answered initialize with a protocol version this client does not speak"},
    };
    ::setenv("LIRN_INTEROP_MAX_BYTES", "1000000", 1);
    for (const Case& c : cases) {
        start = std::chrono::steady_clock::now();
        // Listing the tools is enough to start the server and run the handshake, so no tool call
        // is needed to reach these failures.
        lirn::testing::ScriptRun run =
            lirn::testing::run_script(std::string(c.declaration) + "\nmain { try { mcp->tools(\"bad\") } catch e { print(e) } }");
        // The bound is well below the 30 seconds the shells sleep, so an error that waited for the
        // process to end would be too late.
        EXPECT_LT(seconds_since(start), 10) << c.declaration;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.declaration << "\n" << run.output;
    }
    ::unsetenv("LIRN_INTEROP_MAX_BYTES");
}

// Parallel branches share the run's one server; the flow's deadline cuts a call that hangs.
TEST(McpClient, SharedByBranchesAndBoundByTheCallersDeadline) {
    REQUIRE_SERVERS();
    TempDir dir;
    const std::string pid_file = (dir.path / "pid").string();
    auto start = std::chrono::steady_clock::now();
    // The timeout of 4 seconds belongs to the flow, not to the server declaration, and covers both
    // echo calls and the long one. Of the 30 seconds the last call asks for, just what is left of
    // the 4 remains.
    lirn::testing::ScriptRun run = lirn::testing::run_script("flow F { timeout = 4 }\n" + everything(pid_file) + R"(
main {
  parallel {
    a = mcp->call("everything", "echo", {"message": "left"})
    b = mcp->call("everything", "echo", {"message": "right"})
  }
  print(a)
  print(b)
  mcp->call("everything", "trigger-long-running-operation", {"duration": 30, "steps": 3})
}
)");
    EXPECT_LT(seconds_since(start), 15);
    // The prints come after the parallel block, so left precedes right whichever branch finished
    // first.
    EXPECT_NE(run.output.find("Echo: left\nEcho: right\n"), std::string::npos) << run.output;
    // The script does not catch the timeout, so it becomes the error of the run.
    EXPECT_NE(run.error.find("TimeoutError: flow deadline exceeded"), std::string::npos) << run.error;
    std::ifstream file(pid_file);
    std::string first;
    std::string second;
    // The pid file gets one line per server start. If the server was started once, the second read
    // finds nothing and leaves the string empty.
    file >> first >> second;
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(second.empty()) << "one server for the whole run";
    EXPECT_TRUE(group_gone(static_cast<pid_t>(std::stol(first))));
}

// Every page of tools/list is read; a request the server sends gets a "method not found"
// answer, and a notification in between changes nothing.
TEST(McpClient, PagedToolListsAndRefusedServerRequests) {
    // The fake server is a script in the source tree, but it still needs node to run.
    REQUIRE_SERVERS();
    const std::string fake = std::string(LIRN_SOURCE_DIR) + "/tests/mcp/fake_server.mjs";
    lirn::testing::ScriptRun run = lirn::testing::run_script("mcp fake { command = \"node\" args = [\"" + fake + "\"] timeout = 10 }\n" + R"(
main {
  tools = mcp->tools("fake")
  print(tools.length())
  print(tools[0].name)
  print(tools[1].name)
  print(tools[1].description)
}
)");
    ASSERT_EQ(run.error, "");
    // Both tools arrive in one list, in page order. The description of the second begins with the
    // error code -32601, which is how the client's reply to the server's request becomes visible
    // to the script.
    EXPECT_NE(run.output.find("2\nfirst\nsecond\n{\"code\":-32601,"), std::string::npos) << run.output;
}

TEST(McpClient, DeclarationsAreCheckedWhenCollected) {
    // The first message covers two cases: neither command nor url, and both at once. Accept is
    // refused as a header since the client sets it itself, and a line break in a header value is
    // refused because it would start a new header line.
    const std::pair<const char*, const char*> cases[] = {
        {R"(mcp s { args = ["x"] })", "mcp s: give either command"},
        {R"(mcp s { command = "x" url = "http://127.0.0.1:1/" })", "mcp s: give either command"},
        {R"(mcp s { command = "x" timeout = 0 })", "mcp s: timeout must be"},
        {R"(mcp s { command = "x" colour = 1 })", "mcp s: unknown setting 'colour'"},
        {R"(mcp s { url = "http://127.0.0.1:1/" headers = {"Accept": "x"} })", "headers may not set Accept"},
        {R"(mcp s { url = "http://127.0.0.1:1/" headers = {"Authorization": "Bearer a\nb"} })", "HttpError: invalid header value"},
    };
    for (const auto& [declaration, expected] : cases) {
        // The main block does not use mcp, so an error here must come from collecting the
        // declaration. That is also why this test needs no installed server.
        lirn::testing::ScriptRun run = lirn::testing::run_script(std::string(declaration) + "\nmain { return 1 }");
        EXPECT_NE(run.error.find(expected), std::string::npos) << declaration << "\n" << run.error;
    }
}

namespace {

// Starts `command` as an HTTP server on a free loopback port (given to it by `port_setting`)
// and waits until it listens; 0 when it does not.
int start_http_server(std::unique_ptr<interop::ServedChild>& server, std::vector<std::string> command,
                      std::vector<std::string> environment) {
    // Binding with port 0, which the zeroed address holds, makes the kernel pick a free port, and
    // getsockname reports which one. The probe socket has to be closed before the child starts, or
    // the child could not bind the same port.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(probe);
    // PORT is a placeholder that must fill a whole element. In the command it becomes the bare
    // number, in the environment it becomes "PORT=" followed by the number, which serves programs
    // that take the port either way.
    for (std::string& text : command) text = text == "PORT" ? std::to_string(port) : text;
    for (std::string& text : environment) text = text == "PORT" ? "PORT=" + std::to_string(port) : text;
    // The child is handed to the caller through the reference, so it outlives this function and
    // the caller stops it. That holds for a return of 0 as well.
    server = std::make_unique<interop::ServedChild>(command, environment);
    // Up to 1000 attempts 20 ms apart give the server about 20 seconds to start. A fresh socket is
    // made per attempt, since a socket whose connect failed cannot be relied on for another try.
    for (int i = 0; i < 1000; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        bool listening = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        if (listening) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// What a server wrote to its standard output, once it holds `wanted` or two seconds passed.
std::string output_holding(const interop::ServedChild& server, const std::string& wanted) {
    std::string output;
    char buffer[4096];
    // The phrase may be split over two reads, so the whole collected output is searched in each
    // round. A read that brings nothing leads to a 10 ms pause instead of an end, because the
    // server may still be about to write; 200 such pauses make the two seconds.
    for (int i = 0; i < 200 && output.find(wanted) == std::string::npos; ++i) {
        ssize_t n = ::read(server.output(), buffer, sizeof buffer);
        if (n > 0) output.append(buffer, static_cast<size_t>(n));
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return output;
}

}  // namespace

// The reference server over streamable HTTP; the session it gave is ended with a DELETE when the run ends.
TEST(McpClient, StreamableHttpServer) {
    REQUIRE_SERVERS();
    std::unique_ptr<interop::ServedChild> server;
    // This server takes its port from the environment, so the placeholder is in the third
    // argument.
    const int port = start_http_server(server, {"node", kEverything, "streamableHttp"}, {"PORT"});
    ASSERT_NE(port, 0) << "the streamable HTTP server did not start";
    lirn::testing::ScriptRun run = lirn::testing::run_script(
        "mcp web { url = \"http://127.0.0.1:" + std::to_string(port) +
        "/mcp\" headers = {\"Authorization\": \"Bearer secret-key\"} }\n"
        "main {\n"
        "  print(mcp->tools(\"web\").length() > 5)\n"
        "  print(mcp->call(\"web\", \"echo\", {\"message\": \"over http\"}))\n"
        "  print(mcp->call(\"web\", \"get-sum\", {\"a\": 1, \"b\": 2}))\n"
        "}\n");
    // The server logs the end of the session in its own time, so its output is awaited before it
    // is stopped; stopping first could lose the line.
    const std::string log = output_holding(*server, "Received session termination request for session");
    server->stop(2);
    ASSERT_EQ(run.error, "");
    EXPECT_NE(run.output.find("true\nEcho: over http\nThe sum of 1 and 2 is 3.\n"), std::string::npos) << run.output;
    // The header value is sent with the requests but must not show up in what the run prints.
    EXPECT_EQ(run.output.find("secret-key"), std::string::npos) << "the key must not be logged";
    EXPECT_NE(log.find("Received session termination request for session"), std::string::npos) << log;
}

// Answers are read from event streams as they arrive (these stay open after the answer), a
// server's ping on the stream is answered first, a forgotten session (404) is replaced by a new
// one and the request sent again, a stalled stream ends at the deadline, and the last session is
// ended with a DELETE.
TEST(McpClient, StreamableHttpStreamsAndSessions) {
    REQUIRE_SERVERS();
    TempDir dir;
    const std::string log = (dir.path / "requests").string();
    std::unique_ptr<interop::ServedChild> server;
    // Here the port is a command-line argument, followed by the file in which the fake server
    // records the requests it gets.
    const int port = start_http_server(
        server, {"node", std::string(LIRN_SOURCE_DIR) + "/tests/mcp/fake_http_server.mjs", "PORT", log}, {});
    ASSERT_NE(port, 0) << "the fake HTTP server did not start";
    auto start = std::chrono::steady_clock::now();
    lirn::testing::ScriptRun run = lirn::testing::run_script(
        "mcp web { url = \"http://127.0.0.1:" + std::to_string(port) + "/mcp\" timeout = 3 }\n" + R"(
main {
  print(mcp->call("web", "echo", {"message": "one"}))
  print(mcp->call("web", "forget", {}))
  print(mcp->call("web", "echo", {"message": "two"}))
  try { mcp->call("web", "stall", {}) } catch e { print(e) }
}
)");
    // The time is taken before the server is stopped, so its shutdown does not count against the
    // limit below.
    const double seconds = seconds_since(start);
    server->stop(2);
    ASSERT_EQ(run.error, "");
    // "forget" has two spaces behind it because that call sends no message to repeat. The answer
    // {} to the ping is contained in each result, so the ping was answered before the call was
    // completed.
    EXPECT_NE(run.output.find("echo one (ping answered with {})\n"
                              "forget  (ping answered with {})\n"
                              "echo two (ping answered with {})\n"
                              "TimeoutError: MCP server 'web' did not answer tools/call within 3 s\n"),
              std::string::npos)
        << run.output;
    // One stall of 3 seconds fits under the limit of 6. If the other calls waited for their open
    // streams to close, the total would go over it.
    EXPECT_LT(seconds, 6) << "only the stalled call waits for the deadline";
    // A line holds the HTTP method, the session and the message, with "-" where no session is
    // given yet. The echo of "two" first goes out under s1 and gets the 404; the client then
    // initializes again, receives s2 and repeats the call there. The stalled call ends with a
    // cancellation notice, and the session closed at the end is s2.
    EXPECT_EQ(lirn::interop::read(log, 1 << 16),
              "POST - initialize\n"
              "POST s1 notifications/initialized\n"
              "POST s1 tools/call\nPOST s1 answer\n"
              "POST s1 tools/call\nPOST s1 answer\n"
              "POST s1 tools/call\n"  // forgotten: 404
              "POST - initialize\n"
              "POST s2 notifications/initialized\n"
              "POST s2 tools/call\nPOST s2 answer\n"
              "POST s2 tools/call\n"
              "POST s2 notifications/cancelled\n"
              "DELETE s2\n");
}

TEST(McpProtocol, EventStreamsAndMessages) {
    // Events come out as they complete, however the stream is cut; one over the bound is refused.
    const std::string stream = "event: message\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\n: comment\n\nid: 7\ndata:2";
    // The first event is complete after its blank line, so this is the offset just behind it.
    const size_t first_end = stream.find("\r\n\r\n") + 4;
    // Cutting at single bytes separates CR from LF and splits field names; cutting at the full
    // size delivers the stream in one piece. The resulting events must be the same.
    for (size_t cut : {size_t{1}, size_t{5}, stream.size()}) {
        mcp::EventStreamReader reader(64);
        std::vector<std::string> events;
        for (size_t at = 0; at < stream.size(); at += cut) {
            for (std::string& data : reader.feed(std::string_view(stream).substr(at, cut))) events.push_back(std::move(data));
            // This holds for the one piece that brings the end of the first event. At that point
            // exactly one event must be out: not zero, as if the reader waited for the next line,
            // and not two, since the second is still open.
            if (at < first_end && at + cut >= first_end) {
                EXPECT_EQ(events.size(), 1u) << "the first event waits for no more";
            }
        }
        // The last event has no blank line after it and comes out when the stream is finished.
        for (std::string& data : reader.finish()) events.push_back(std::move(data));
        // The two data lines of the first event are joined by a line break, giving "{\"a\":\n1}".
        // The comment yields no event, and "data:2" is read without a space after the colon.
        EXPECT_EQ(events, (std::vector<std::string>{"{\"a\":\n1}", "2"})) << cut;
    }
    mcp::EventStreamReader small(8);
    // Neither this input nor the next one completes its event, and the next does not even end its
    // line. The bound therefore applies while data is collected, so an endless event cannot fill
    // memory.
    EXPECT_THROW(small.feed("data: 0123\ndata: 45678\n"), std::runtime_error);
    EXPECT_THROW(mcp::EventStreamReader(8).feed("data: 0123456789"), std::runtime_error);
    EXPECT_THROW(mcp::read_messages("{\"id\":1,\"result\":{}}"), std::runtime_error);  // no jsonrpc member
    // An object is not a valid id; strings and numbers are, as the batch below shows.
    EXPECT_THROW(mcp::read_messages("{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"x\"}"), std::runtime_error);
    // An array is read as a batch, with the messages kept in order.
    std::vector<mcp::Message> batch =
        mcp::read_messages(R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"no"}}])");
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].kind, mcp::Message::Kind::Request);
    EXPECT_TRUE(batch[1].failed);
    EXPECT_EQ(batch[1].error_message, "no");
    mcp::CallOutcome outcome = mcp::read_call_result(mcp::from_json(
        R"({"content":[{"type":"text","text":"a"},{"type":"image","mimeType":"image/png","data":""}],"isError":true})"));
    // Parts of the content are joined by line breaks. A part that is not text is replaced by a
    // note of its type and MIME type, so the reader learns that an image was there.
    EXPECT_EQ(outcome.text, "a\n[image image/png]");
    // A tool's own failure is reported as a flag on the outcome and not as an exception.
    EXPECT_TRUE(outcome.is_error);
}

// Agents, and the functions the flow's serve setting lists (declared after it), as tools of
// `lirn mcp serve`: parameters become the schema, a raise and the flow's deadline become error results.
TEST(McpServe, ReferenceClientListsAndCallsAgentsAndFunctions) {
    REQUIRE_SERVERS();
    TempDir dir;
    const std::string script = (dir.path / "served.lirn").string();
    // The serve list names functions both bare and as a string, and they are declared further
    // down, so the names cannot be looked up while the flow line is read. hidden is left out of
    // the list on purpose. The timeout of 3 seconds is what ends stuck.
    std::ofstream(script) << "flow Served { serve = [word_count, \"refuse\", stuck] timeout = 3 }\n"
                             "agent Greeter { provider ollama\n model m\n"
                             "  task Reply { prompt = [\"Greet warmly\"] } }\n"
                             "agent Shouter { main { return __input__.upper() } }\n"
                             "agent Sleeper { main { sleep(30) return \"late\" } }\n"
                             "func word_count(text, separator) { \"Counts the words of a text.\"\n"
                             "  return {\"words\": text.split(separator).length()} }\n"
                             "func refuse(word) { raise \"ValueError: not \" + word }\n"
                             "func stuck() { sleep(30) }\n"
                             "func hidden() { return 1 }\n"
                             "main { print(\"the main must not run\") }\n";
    // Five calls in the order of the results array below: a good one, one that raises, one without
    // separator, one with an extra argument and one that hangs. The JSON is put between single
    // quotes for the shell, so it must not contain any itself.
    const std::string calls =
        R"([["word_count",{"text":"a b c","separator":" "}],["refuse",{"word":"this"}],["word_count",{"text":"x"}],)"
        R"(["word_count",{"text":"x","separator":" ","extra":1}],["stuck",{}]])";
    const std::string out = (dir.path / "out.json").string();
    const std::string command = "cd '" + std::string(LIRN_SOURCE_DIR) + "/tests/mcp' && node serve_client.mjs '" +
                                std::string(LIRN_BINARY_DIR) + "/lirn' '" + script + "' Greeter hello Shouter Sleeper '" +
                                calls + "' > '" + out + "'";
    // The client's exit status is checked first, since a failed client may leave an empty or
    // partial file behind.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream file(out);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    LirnValue seen = mcp::from_json(text);
    // Agents appear without being listed in serve, functions appear when listed, and hidden is
    // absent. Capital letters sort before small ones, so the agents come first.
    EXPECT_EQ(mcp::to_json(attr_of(seen, "tools")), R"(["Greeter","Shouter","Sleeper","refuse","stuck","word_count"])");
    // The function's leading string becomes the tool's description. Parameters have no declared
    // type, hence the empty schemas, and required keeps the order of the declaration while
    // properties are printed by name.
    EXPECT_EQ(mcp::to_json(attr_of(attr_of(seen, "schemas"), "word_count")),
              R"({"description":"Counts the words of a text.","input":{"properties":{"separator":{},"text":{}},)"
              R"("required":["text","separator"],"type":"object"}})");
    // The echo provider answers with the request's user turn: the call's input reached the model.
    EXPECT_EQ(mcp::to_json(attr_of(seen, "answer")), R"({"content":[{"text":"hello","type":"text"}],"isError":false})");
    // Shouter turns its input into capitals, so these two answers show that each of the calls got
    // the result for its own input.
    EXPECT_EQ(mcp::to_json(attr_of(seen, "concurrent")), R"(["ONE","TWO"])");
    EXPECT_EQ(to_string(attr_of(seen, "missing")), "-32602");
    EXPECT_EQ(to_string(attr_of(seen, "version")), "lirn");
    EXPECT_EQ(to_string(attr_of(seen, "abandoned")), "abandoned");
    // The capitals are again the work of Shouter: the server still answers calls after one was
    // abandoned.
    EXPECT_EQ(to_string(attr_of(seen, "after")), "STILL THERE");
    EXPECT_TRUE(attr_of(seen, "quick").b()) << "a cancelled call kept the server running";
    // The failures are tool results with isError set, not protocol errors, so a model can read the
    // message and react. The last one comes from the flow's deadline of 3 seconds cutting the
    // sleep of 30.
    const char* results[] = {
        R"({"content":[{"text":"{\"words\":3}","type":"text"}],"isError":false})",
        R"({"content":[{"text":"ValueError: not this","type":"text"}],"isError":true})",
        R"({"content":[{"text":"missing argument 'separator'","type":"text"}],"isError":true})",
        R"({"content":[{"text":"unknown argument 'extra'","type":"text"}],"isError":true})",
        R"({"content":[{"text":"TimeoutError: flow deadline exceeded","type":"text"}],"isError":true})",
    };
    const LirnValue answered = attr_of(seen, "results");
    // The counts must agree before the loop indexes both lists by the same number.
    ASSERT_EQ(answered.items().size(), std::size(results));
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(mcp::to_json(answered.items()[i]), results[i]);
}

// A serve setting is read from the declaration: `lirn run` ignores it, and `lirn mcp serve`
// refuses one that does not name this file's functions before it answers anything.
TEST(McpServe, ServeSettingsThatNameNoFunctionAreRefused) {
    TempDir dir;
    // later is declared after the flow that names it, and the run must still succeed, so the
    // setting is not evaluated as an expression.
    lirn::testing::ScriptRun run = lirn::testing::run_script(
        "flow F { serve = [later] }\nfunc later() { return 1 }\nmain { return later() }");
    EXPECT_EQ(run.error, "");
    // The rows cover a name without a declaration, a string where a list is expected, and a
    // function that shares its name with an agent. The last one clashes because agents are offered
    // as tools as well.
    const std::pair<const char*, const char*> cases[] = {
        {"flow F { serve = [nowhere] }", "flow setting serve: 'nowhere' is not a function declared in this file"},
        {"flow F { serve = \"f\" }\nfunc f() { return 1 }", "flow setting serve must be a list of function names"},
        {"flow F { serve = [Twin] }\nfunc Twin() { return 1 }\nagent Twin { main { return 2 } }",
         "two tools are named 'Twin'"},
    };
    for (const auto& [source, expected] : cases) {
        const std::string script = (dir.path / "bad.lirn").string();
        std::ofstream(script) << source << "\n";
        const std::string err = (dir.path / "err").string();
        // Standard input is empty, so a server that accepted the script would reach the end of
        // input instead of waiting. The refusal is written to standard error, which is kept in a
        // file for the check.
        const std::string command = "'" + std::string(LIRN_BINARY_DIR) + "/lirn' mcp serve '" + script + "' < /dev/null 2> '" + err + "'";
        EXPECT_NE(std::system(command.c_str()), 0) << source;
        EXPECT_NE(lirn::interop::read(err, 1 << 16).find(expected), std::string::npos)
            << source << "\n" << lirn::interop::read(err, 1 << 16);
    }
}

// `mcp` is a declaration only at the top level before a name and a brace; elsewhere it is
// the module's name. The linter knows the declaration's settings and the module's functions.
TEST(McpDeclaration, ParsesAndLints) {
    // The same word is used in both roles here: as a declaration on the first line and as a module
    // name in the main block.
    const std::string source = "mcp fs { command = \"node\" args = [\"server.js\"] }\n"
                               "main { return mcp->tools(\"fs\") }\n";
    // The tree's nodes live in the arena, so it is freed after the last look at them.
    LirnArena* arena = lirn_arena_new(4096);
    SourceTree tree = read_source(source, "<test>", arena);
    const LirnNode* program = tree.root;
    ASSERT_FALSE(tree.has_errors());
    // The program has two items, the declaration and the main block, so the declaration was not
    // taken for an expression.
    ASSERT_EQ(program->as.program.items.count, 2);
    const LirnNode* declaration = program->as.program.items.items[0];
    EXPECT_EQ(declaration->type, NODE_MCP);
    EXPECT_STREQ(declaration->as.decl.name, "fs");
    EXPECT_EQ(declaration->as.decl.settings.count, 2);
    lirn_arena_free(arena);

    // The well-formed source yields no findings, which shows that the linter accepts mcp in both
    // roles.
    EXPECT_TRUE(lint_source(source, "a.lirn").empty());
    const std::pair<const char*, const char*> cases[] = {
        {"mcp fs { args = [] }\nmain { return 1 }", "mcp fs: give either command = \"...\" or url = \"...\""},
        {"mcp fs { command = \"x\" timout = 3 }\nmain { return 1 }", "unknown mcp setting 'timout'; did you mean 'timeout'?"},
        {"main { return mcp->cal(\"fs\", \"t\") }", "unknown function 'mcp->cal'; did you mean 'mcp->call'?"},
    };
    for (const auto& [text, expected] : cases) {
        // The rows check a declaration without a command or url, a misspelled setting and a
        // misspelled function. The first finding must match in full, including the suggested name.
        std::vector<LintDiagnostic> found = lint_source(text, "a.lirn");
        ASSERT_FALSE(found.empty()) << text;
        EXPECT_EQ(found[0].message, expected) << text;
    }
}
