// libFuzzer target: random edits and requests against the language server's document handling,
// which must answer every request and never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_reader.h"
#include "lsp/server.h"
#include "lsp/text_index.h"
#include "modules/json.h"

namespace {

constexpr const char* kUri = "file:///fuzz/main.lirn";

// Fuzz bytes need not be UTF-8, so they pass through `valid_utf8` before escaping; the escaped
// text can then sit inside a JSON message.
std::string quoted(const std::string& text) { return "\"" + lirn::json_escape_str(lirn::lsp::valid_utf8(text)) + "\""; }

// Both ranges start at -1 and are not tied to the document's size, so positions before or past the
// text occur. Once the input is used up, each draw gives its low bound and the position is line
// -1, character -1.
std::string position(ByteReader& in) {
    return "{\"line\":" + std::to_string(in.integral_in_range<int>(-1, 60)) +
           ",\"character\":" + std::to_string(in.integral_in_range<int>(-1, 120)) + "}";
}

const char* const kRequests[] = {"textDocument/hover", "textDocument/definition", "textDocument/completion",
                                 "textDocument/references", "textDocument/documentSymbol"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    size_t answers = 0;
    // Counts every message the server sends, not just replies; the request case below compares
    // this count before and after.
    lirn::lsp::Server server([&answers](const std::string&) { ++answers; });
    server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    // The text takes at most 4096 bytes, or fewer if a lone backslash ends it; what is left drives
    // the steps.
    server.handle(std::string(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":")") +
                  kUri + "\",\"version\":1,\"text\":" + quoted(in.random_length_string(4096)) + "}}}");
    int version = 1;
    // Stops after 64 steps or when the input runs out, which bounds the work per input.
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        // The version rises on every step, used or not, so versions sent may skip numbers but
        // never repeat; the first step has 2.
        const std::string doc = std::string("{\"uri\":\"") + kUri + "\",\"version\":" + std::to_string(++version) + "}";
        // Two of the five values lead to requests: a raw draw of 7 gives 7 % 5 = 2, a request.
        switch (in.integral_in_range<int>(0, 4)) {
            case 0:  // the whole text replaced
                server.handle("{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/didChange\",\"params\":{\"textDocument\":" + doc +
                              ",\"contentChanges\":[{\"text\":" + quoted(in.random_length_string(4096)) + "}]}}");
                break;
            case 1: {  // a ranged edit, as a typing editor sends
                // The two ends are drawn independently, so the end may come before the start.
                std::string range = "{\"start\":" + position(in) + ",\"end\":" + position(in) + "}";
                server.handle("{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/didChange\",\"params\":{\"textDocument\":" + doc +
                              ",\"contentChanges\":[{\"range\":" + range + ",\"text\":" +
                              quoted(in.random_length_string(64)) + "}]}}");
                break;
            }
            case 2:
            case 3: {
                size_t before = answers;
                const char* method = kRequests[in.integral_in_range<size_t>(0, std::size(kRequests) - 1)];
                // Ids start at 1 because `initialize` used 0. All five methods share one parameter
                // shape.
                server.handle("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(step + 1) + ",\"method\":\"" + method +
                              "\",\"params\":{\"textDocument\":{\"uri\":\"" + kUri + "\"},\"position\":" + position(in) +
                              ",\"context\":{\"includeDeclaration\":true}}}");
                // This holds only if the reply is sent before `handle` returns and no other
                // message goes out with it.
                if (answers != before + 1) __builtin_trap();  // every request gets exactly one answer
                break;
            }
            default:  // a raw message body
                // The answers are not checked here, since arbitrary bytes need not form a request.
                server.handle(in.random_length_string(256));
                break;
        }
    }
    return 0;
}
