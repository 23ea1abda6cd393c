// HTTP module against the loopback fixture: argument and option checks, limits, redirects,
// budgets and cancellation, the strict JSON reader, and the fixture's own framing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "modules/http.h"
#include "runner/fixture_http.h"

using namespace lirn;

namespace {

using Entries = LirnValue::DictEntries;

LirnValue str(const std::string& text) { return LirnValue::make_string(text); }
LirnValue num(double n) { return LirnValue::make_number(n); }
LirnValue dict(Entries entries) { return LirnValue::make_dict(std::move(entries)); }

// Options that keep a test's request away from any proxy configured in the environment.
LirnValue local(Entries extra = {}) {
    // emplace leaves an existing key alone, so a proxy passed in by the caller would be kept.
    extra.emplace("proxy", str(""));
    return dict(std::move(extra));
}

LirnValue call(const std::string& fn, std::vector<LirnValue> args, const ExecutionControl& control = {}) {
    // Enters the module directly, with no script around it, so exceptions reach the test as the
    // module throws them.
    return http_module_call(fn, args, control);
}

// The message of the std::runtime_error the call throws ("" when it returns). An
// ExecutionInterrupted fails the test: these calls must raise ordinary errors.
std::string error_of(const std::string& fn, std::vector<LirnValue> args, const ExecutionControl& control = {}) {
    // The handler for interruptions stands first, so it is chosen even if that type derives from
    // std::runtime_error.
    try {
        call(fn, std::move(args), control);
    } catch (const ExecutionInterrupted& e) {
        ADD_FAILURE() << "unexpected interruption: " << e.what();
        return e.what();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The counterpart of error_of: here an ordinary exception fails the test. A call that simply
// returns gives "", which then differs from the expected message.
std::string interruption_of(const std::string& fn, std::vector<LirnValue> args, const ExecutionControl& control) {
    try {
        call(fn, std::move(args), control);
    } catch (const ExecutionInterrupted& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected an interruption, got: " << e.what();
    }
    return "";
}

struct Request {
    std::string method;
    std::string path;
    std::string head;
    std::string body;
};

// Splits a raw request by position. For "GET /hop/3 HTTP/1.1" the spaces are at 3 and 10, so the
// method is the first 3 characters and the path is the 10 - 3 - 1 = 6 characters from position 4.
// The text must contain the blank line that ends the head.
Request parse_request(const std::string& raw) {
    Request r;
    size_t space = raw.find(' ');
    r.method = raw.substr(0, space);
    r.path = raw.substr(space + 1, raw.find(' ', space + 1) - space - 1);
    // The head stops before the blank line, so its last header has no line break after it;
    // header_of depends on handling that case.
    size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    return r;
}

// Searches a lower-cased copy but cuts the value out of the original head, so the value keeps its
// case. Lower-casing byte by byte keeps all positions the same in both strings. The name must be
// passed in lower case.
std::string header_of(const Request& r, const std::string& lower_name) {
    std::string head = r.head;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The line break before and the colon after tie the match to a whole header name, so
    // "content-type" is not found inside "x-content-type".
    size_t at = head.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return "<none>";
    // Skips the line break (2), the name and the colon (1).
    size_t start = at + lower_name.size() + 3;
    while (r.head[start] == ' ') ++start;
    // For the last header find returns npos; the resulting length is larger than what is left, and
    // substr then stops at the end of the head.
    return r.head.substr(start, r.head.find("\r\n", start) - start);
}

std::string url_of(const HttpFixture& server, const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// The prefix of the module's ordinary errors. A request that runs out of its own time is reported
// with "TimeoutError: " instead.
const std::string kHttpError = "HttpError: ";

TEST(HttpArguments, RejectedBeforeAnyRequest) {
    struct Case {
        std::string fn;
        std::vector<LirnValue> args;
        std::string message;
    };
    // The exact messages show that the checks come before any connection: a failed connect to this
    // port would produce a different text.
    const std::string url = "http://127.0.0.1:1/";
    // Some cases depend on exact sizes. The URL with an embedded NUL is built with an explicit
    // length of 18 (16 characters, the NUL and the slash), because a string built from the pointer
    // alone would end at the NUL. The oversized body is one byte over kMaxRequestBodyBytes. Bytes
    // values are refused both as the body itself and inside a list.
    std::vector<Case> cases = {
        {"put", {str(url)}, "unknown function put"},
        {"get", {}, "invalid argument count for get"},
        {"get", {str(url), local(), num(1)}, "invalid argument count for get"},
        {"post", {str(url)}, "invalid argument count for post"},
        {"json", {}, "invalid argument count for json"},
        {"post", {num(42), str("body")}, "URL must be a string"},
        {"get", {LirnValue::null()}, "URL must be a string"},
        {"get", {str(url), num(3)}, "options must be a dictionary"},
        {"get", {str(url), LirnValue::null()}, "options must be a dictionary"},
        {"post", {str(url), str("b"), LirnValue::make_list()}, "options must be a dictionary"},
        {"json", {dict({})}, "json(response) requires a string body"},
        {"json", {dict({{"body", num(1)}})}, "json(response) requires a string body"},
        {"json", {dict({{"body", str("1")}}), dict({})}, "json(response) requires a string body"},
        {"get", {str("ftp://127.0.0.1/file"), local()}, "only HTTP and HTTPS URLs are supported"},
        {"get", {str("file:///etc/passwd"), local()}, "only HTTP and HTTPS URLs are supported"},
        {"get", {str("http://user:pw@127.0.0.1:1/"), local()}, "URL must have a host and no embedded credentials"},
        {"get", {str("http://user@127.0.0.1:1/"), local()}, "URL must have a host and no embedded credentials"},
        {"get", {str("not a url")}, "invalid URL"},
        {"get", {str(std::string("http://127.0.0.1\0/", 18))}, "invalid URL"},
        {"post", {str(url), str(std::string(kMaxRequestBodyBytes + 1, 'x'))}, "request body limit exceeded"},
        {"post", {str(url), LirnValue::make_bytes({1, 2})}, "POST body must contain JSON values within the nesting limit"},
        {"post", {str(url), LirnValue::make_list({LirnValue::make_bytes({})})},
         "POST body must contain JSON values within the nesting limit"},
    };
    // error_of returns "" for a call that succeeds, so a case that is wrongly accepted also fails
    // the comparison.
    for (const Case& c : cases) {
        std::string message = error_of(c.fn, c.args);
        EXPECT_EQ(message, kHttpError + c.message) << c.fn << " expecting " << c.message;
    }
}

// Puts exactly `levels` lists around the number 1; with 0 it returns the bare number.
LirnValue nested_list(int levels) {
    LirnValue value = num(1);
    for (int i = 0; i < levels; ++i) value = LirnValue::make_list({value});
    return value;
}

TEST(HttpArguments, PostBodyNestingAndNonJsonNumbers) {
    const std::string url = "http://127.0.0.1:1/";
    // The innermost number lies at depth 128 with 128 lists around it: allowed (it then fails
    // only when connecting); 129 lists put it beyond the limit.
    EXPECT_NE(error_of("post", {str(url), nested_list(128), local()}),
              kHttpError + "POST body must contain JSON values within the nesting limit");
    EXPECT_EQ(error_of("post", {str(url), nested_list(129), local()}),
              kHttpError + "POST body must contain JSON values within the nesting limit");
    std::string inf = error_of("post", {str(url), dict({{"x", num(INFINITY)}}), local()});
    // Only the start of the message is compared, since more detail may follow. Infinity passes the
    // check for allowed value types and fails later, because JSON has no way to write it.
    EXPECT_EQ(inf.rfind(kHttpError + "invalid JSON", 0), 0u) << inf;
}

TEST(HttpOptions, EveryRuleHasItsMessage) {
    struct Case {
        Entries options;
        std::string message;
    };
    // Wraps a set of headers as the "headers" option, so header cases can stand in the same table
    // as the other options.
    auto headers = [](Entries h) { return Entries{{"headers", dict(std::move(h))}}; };
    // Many rows sit just past a limit: 3601 seconds, 11 redirects, 67108865 body bytes; the next
    // test shows that 3600, 10 and 67108864 are accepted. 2.5 redirects lies between the limits
    // but is still refused, as not being an integer. "X-Dup" and "x-dup" are two separate
    // dictionary keys, yet they name the same header, because header names ignore case.
    std::vector<Case> cases = {
        {{{"timeout", num(-1)}}, "invalid option timeout"},
        {{{"timeout", num(0)}}, "invalid option timeout"},
        {{{"timeout", num(3601)}}, "invalid option timeout"},
        {{{"timeout", num(NAN)}}, "invalid option timeout"},
        {{{"timeout", str("1")}}, "invalid option timeout"},
        {{{"connect_timeout", num(INFINITY)}}, "invalid option connect_timeout"},
        {{{"max_redirects", num(2.5)}}, "option must be an integer: max_redirects"},
        {{{"max_redirects", num(0)}}, "invalid option max_redirects"},
        {{{"max_redirects", num(11)}}, "invalid option max_redirects"},
        {{{"max_body_bytes", num(67108865)}}, "invalid option max_body_bytes"},
        {{{"max_body_bytes", num(1.5)}}, "option must be an integer: max_body_bytes"},
        {{{"max_header_bytes", num(1048577)}}, "invalid option max_header_bytes"},
        {{{"max_header_bytes", num(0.5)}}, "option must be an integer: max_header_bytes"},
        {{{"follow_redirects", num(1)}}, "follow_redirects must be bool"},
        {{{"ca_file", num(1)}}, "invalid option ca_file"},
        {{{"ca_file", str(std::string("a\0b", 3))}}, "invalid option ca_file"},
        {{{"proxy", str(std::string("\0", 1))}}, "invalid option proxy"},
        {{{"insecure", LirnValue::make_bool(true)}}, "unknown option insecure"},
        {{{"headers", str("x")}}, "headers must be a dictionary"},
        {headers({{"", str("v")}}), "header names and values must be strings"},
        {headers({{"x-a", num(1)}}), "header names and values must be strings"},
        {headers({{"bad name", str("v")}}), "invalid header name"},
        {headers({{"x(y)", str("v")}}), "invalid header name"},
        {headers({{"caf\xc3\xa9", str("v")}}), "invalid header name"},
        {headers({{"x-a", str("a\r\nInjected: 1")}}), "invalid header value"},
        {headers({{"x-a", str(std::string("a\0b", 3))}}), "invalid header value"},
        {headers({{"HoSt", str("example.org")}}), "request framing headers are managed by HTTP"},
        {headers({{"Content-Length", str("1")}}), "request framing headers are managed by HTTP"},
        {headers({{"TRANSFER-ENCODING", str("chunked")}}), "request framing headers are managed by HTTP"},
        {headers({{"X-Dup", str("1")}, {"x-dup", str("2")}}), "duplicate request header name"},
    };
    // The options are passed without local(), so the dictionary holds nothing but the entry under
    // test.
    for (const Case& c : cases) {
        EXPECT_EQ(error_of("get", {str("http://127.0.0.1:1/"), dict(c.options)}), kHttpError + c.message)
            << c.message;
    }
}

TEST(HttpOptions, AcceptedValuesAreStored) {
    // Takes the largest accepted value where there is an upper limit, together with the smallest
    // header limit and a header name using the punctuation that HTTP allows in names.
    LirnValue value = dict({{"timeout", num(0.5)},
                            {"connect_timeout", num(3600)},
                            {"max_redirects", num(10)},
                            {"max_body_bytes", num(67108864)},
                            {"max_header_bytes", num(1)},
                            {"follow_redirects", LirnValue::make_bool(true)},
                            {"proxy", str("")},
                            {"headers", dict({{"X-Token!#$%&'*+-.^_`|~", str(" v ")}})}});
    HttpOptions options = http_options(&value);
    EXPECT_EQ(options.timeout, 0.5);
    EXPECT_EQ(options.connect_timeout, 3600);
    EXPECT_EQ(options.max_redirects, 10);
    EXPECT_EQ(options.max_body_bytes, 67108864u);
    EXPECT_EQ(options.max_header_bytes, 1u);
    EXPECT_TRUE(options.follow_redirects);
    // An empty proxy string still counts as given. This differs from leaving the option out, which
    // the defaults below report as false.
    EXPECT_TRUE(options.proxy_given);
    ASSERT_EQ(options.headers.size(), 1u);
    // Names are stored in lower case, which is what makes duplicates that differ only in case
    // detectable; values keep their surrounding spaces.
    EXPECT_EQ(options.headers.begin()->first, "x-token!#$%&'*+-.^_`|~");
    EXPECT_EQ(options.headers.begin()->second, " v ");
    // A null pointer stands for a call without options and yields the defaults: 30 seconds and
    // 8388608 bytes (8 MiB) of body.
    HttpOptions defaults = http_options(nullptr);
    EXPECT_EQ(defaults.timeout, 30);
    EXPECT_EQ(defaults.max_body_bytes, 8388608u);
    EXPECT_FALSE(defaults.proxy_given);
}

// Echoes the request: method, content type and body, plus a repeated response header.
std::string echo(const std::string& raw) {
    Request r = parse_request(raw);
    return HttpFixture::response(r.method + "|" + header_of(r, "content-type") + "|" + r.body, 200,
                                 "X-Rep: one\r\nx-rep:  two \r\n");
}

TEST(HttpRequests, ResponseValueAndPostBodies) {
    HttpFixture server(echo);
    std::string url = url_of(server, "/path?q=1");
    LirnValue got = call("get", {str(url), local()});
    // The five entries are status, ok, body, url and headers.
    EXPECT_EQ(got.entries().size(), 5u);
    EXPECT_EQ(attr_of(got, "status").number(), 200);
    EXPECT_TRUE(attr_of(got, "ok").b());
    EXPECT_EQ(attr_of(got, "body").s(), "GET|<none>|");
    EXPECT_EQ(attr_of(got, "url").s(), url);
    // Header values are always lists in this result, so a header sent once, such as content-length
    // below, is a list with one item.
    LirnValue rep = attr_of(attr_of(got, "headers"), "x-rep");
    ASSERT_EQ(rep.items().size(), 2u);
    EXPECT_EQ(rep.items()[0].s(), "one");
    EXPECT_EQ(rep.items()[1].s(), "two");
    EXPECT_EQ(attr_of(attr_of(got, "headers"), "content-length").items().at(0).s(), "11");

    LirnValue json_body = dict({{"a", LirnValue::make_list({num(1), num(2)})}});
    // A dictionary is sent as JSON text and gets a JSON content type, unless the caller sets one,
    // as the next case does. A string body is sent unchanged and without a content type, and an
    // empty string still makes a POST.
    EXPECT_EQ(attr_of(call("post", {str(url), json_body, local()}), "body").s(), "POST|application/json|{\"a\":[1,2]}");
    LirnValue typed = local({{"headers", dict({{"Content-Type", str("text/x-mine")}})}});
    EXPECT_EQ(attr_of(call("post", {str(url), json_body, typed}), "body").s(), "POST|text/x-mine|{\"a\":[1,2]}");
    EXPECT_EQ(attr_of(call("post", {str(url), str("raw text"), local()}), "body").s(), "POST|<none>|raw text");
    EXPECT_EQ(attr_of(call("post", {str(url), str(""), local()}), "body").s(), "POST|<none>|");
}

TEST(HttpOptions, CaFileMustBeARegularFileAndIsNeverWaitedOn) {
    HttpFixture server(echo);
    const std::string base = "/tmp/lirn-ca-" + std::to_string(::getpid());
    const std::string fifo = base + ".fifo";
    const std::string bundle = base + ".pem";
    // Opening a FIFO for reading normally blocks until someone opens it for writing, which nobody
    // does here; reading /dev/zero never reaches an end. Both must be refused by file type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\n";
    // The scheme is https so that ca_file matters, although the fixture behind the port speaks
    // plain HTTP. The expected errors come from the check of the file, before any exchange could
    // fail.
    const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    struct Case {
        std::string ca_file;
        std::string error;
    };
    const Case cases[] = {
        {fifo, kHttpError + "cannot read ca_file: not a regular file"},
        {"/dev/zero", kHttpError + "cannot read ca_file: not a regular file"},
        {"/", kHttpError + "cannot read ca_file: not a regular file"},
        {base + ".missing", kHttpError + "cannot read ca_file: no such file"},
    };
    // If this five-second deadline ended one of the calls, error_of would report the interruption
    // as a test failure.
    ExecutionControl flow = ExecutionControl().child(5, "flow");
    for (const Case& c : cases) {
        EXPECT_EQ(error_of("get", {str(https), local({{"ca_file", str(c.ca_file)}})}, flow), c.error) << c.ca_file;
    }
    // A regular file is taken; plain HTTP does not use it.
    EXPECT_EQ(attr_of(call("get", {str(url_of(server)), local({{"ca_file", str(bundle)}})}), "status").number(), 200);
    std::remove(fifo.c_str());
    std::remove(bundle.c_str());
}

TEST(HttpRequests, NonSuccessStatusIsNotAnError) {
    HttpFixture server([](const std::string&) { return HttpFixture::response("{\"x\":1}", 404, ""); });
    LirnValue got = call("get", {str(url_of(server)), local()});
    EXPECT_EQ(attr_of(got, "status").number(), 404);
    EXPECT_FALSE(attr_of(got, "ok").b());
    // get hands a 404 back as a value with ok set to false, but json(url) raises an error even
    // though this body would parse.
    EXPECT_EQ(error_of("json", {str(url_of(server)), local()}), kHttpError + "HTTP 404 in json(url)");
}

TEST(HttpRequests, JsonOfUrlAndOfResponse) {
    // The handler picks a case by path: /bad answers 200 with cut-off JSON, and /fail throws,
    // which the fixture turns into a 500 answer. Any other path returns a valid document with
    // spaces around it.
    HttpFixture server([](const std::string& raw) {
        Request r = parse_request(raw);
        if (r.path == "/bad") return HttpFixture::response("{\"value\":", 200, "");
        if (r.path == "/fail") throw std::runtime_error("boom");
        return HttpFixture::response(" {\"value\":42} ", 200, "");
    });
    EXPECT_EQ(attr_of(call("json", {str(url_of(server)), local()}), "value").number(), 42);
    EXPECT_EQ(error_of("json", {str(url_of(server, "/bad")), local()}), kHttpError + "invalid JSON");
    EXPECT_EQ(error_of("json", {str(url_of(server, "/fail")), local()}), kHttpError + "HTTP 500 in json(url)");
    // Given a dictionary, json parses its "body" entry and makes no request, so a response from an
    // earlier get can be passed on.
    EXPECT_EQ(attr_of(call("json", {dict({{"body", str("{\"value\":42}")}})}), "value").number(), 42);
    // The JSON text null is a valid document and gives a null value, not an error.
    EXPECT_TRUE(call("json", {dict({{"body", str("null")}})}).is_null());
    EXPECT_EQ(error_of("json", {dict({{"body", str("true trailing")}})}), kHttpError + "trailing JSON content");
}

TEST(HttpRequests, ConnectionFailureCarriesTheLibraryText) {
    // Binding to port 0 lets the kernel pick a free port, and getsockname then tells which one it
    // was. Closing the socket leaves a port where a connection should be refused.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);  // a port nobody listens on now
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    std::string message = error_of("get", {str(url), local()});
    // The text after the prefix comes from the library and may vary, so the test asks only that
    // there is some.
    EXPECT_EQ(message.rfind(kHttpError, 0), 0u);
    EXPECT_GT(message.size(), kHttpError.size());
}

TEST(HttpLimits, BodyAndHeaderBytesAreBoundedExactly) {
    // /hop answers with a 5-byte body and a redirect to /ten, whose body is 10 bytes. This gives
    // exact sizes for both a single response and a followed chain.
    HttpFixture server([](const std::string& raw) {
        Request r = parse_request(raw);
        if (r.path == "/hop") return HttpFixture::response("12345", 302, "Location: /ten\r\n");
        return HttpFixture::response("0123456789", 200, "");
    });
    std::string ten = url_of(server, "/ten");
    EXPECT_EQ(attr_of(call("get", {str(ten), local({{"max_body_bytes", num(10)}})}), "body").s(), "0123456789");
    EXPECT_EQ(error_of("get", {str(ten), local({{"max_body_bytes", num(9)}})}),
              kHttpError + "response body limit exceeded");
    // The redirect's own body counts: 5 + 10 bytes over the whole call.
    LirnValue follow = local({{"follow_redirects", LirnValue::make_bool(true)}, {"max_body_bytes", num(15)}});
    EXPECT_EQ(attr_of(call("get", {str(url_of(server, "/hop")), follow}), "body").s(), "0123456789");
    // Changes the limit in the same options value: 14 is one less than the 15 bytes that the chain
    // delivers.
    follow.mut_entries()["max_body_bytes"] = num(14);
    EXPECT_EQ(error_of("get", {str(url_of(server, "/hop")), follow}), kHttpError + "response body limit exceeded");

    // Taking the 10 body bytes off a whole response leaves the size of its head, with the status
    // line and the closing blank line counted. That exact limit passes and one byte less fails.
    const double head = static_cast<double>(HttpFixture::response("0123456789", 200, "").size() - 10);
    EXPECT_EQ(attr_of(call("get", {str(ten), local({{"max_header_bytes", num(head)}})}), "status").number(), 200);
    EXPECT_EQ(error_of("get", {str(ten), local({{"max_header_bytes", num(head - 1)}})}),
              kHttpError + "response header limit exceeded");
}

// Path /hop/N redirects to /hop/N-1 until /hop/0 answers; /away points at another origin.
std::string redirector(const std::string& raw, int port) {
    Request r = parse_request(raw);
    if (r.path == "/away") {
        return HttpFixture::response("", 302, "Location: http://localhost:" + std::to_string(port) + "/hop/0\r\n");
    }
    if (r.path == "/absolute") {
        return HttpFixture::response("", 301, "Location: HTTP://127.0.0.1:" + std::to_string(port) + "/hop/0\r\n");
    }
    if (r.path == "/scheme") return HttpFixture::response("", 302, "Location: ftp://127.0.0.1/x\r\n");
    if (r.path == "/hop/0") return HttpFixture::response("arrived", 200, "");
    // "/hop/" has 5 characters, so for "/hop/5" the number read is 5 and the redirect goes to
    // /hop/4.
    int n = std::stoi(r.path.substr(5));
    return HttpFixture::response("", 302, "Location: /hop/" + std::to_string(n - 1) + "\r\n");
}

TEST(HttpRedirects, SameOriginChainsWithinTheLimit) {
    // The handler has to exist before the server and its port do, so the port is filled in
    // afterwards, ahead of the first request. It is atomic because the handler runs on the
    // server's threads.
    std::atomic<int> port{0};
    HttpFixture server([&](const std::string& raw) { return redirector(raw, port.load()); });
    port = server.port();
    LirnValue follow = local({{"follow_redirects", LirnValue::make_bool(true)}});
    // From /hop/5 to /hop/0 takes five redirects, which is just allowed by default, while /hop/6
    // needs a sixth. The url in the result is the last address, not the one asked for.
    LirnValue five = call("get", {str(url_of(server, "/hop/5")), follow});
    EXPECT_EQ(attr_of(five, "body").s(), "arrived");
    EXPECT_EQ(attr_of(five, "url").s(), url_of(server, "/hop/0"));
    EXPECT_EQ(error_of("get", {str(url_of(server, "/hop/6")), follow}), kHttpError + "redirect limit exceeded");
    LirnValue two = local({{"follow_redirects", LirnValue::make_bool(true)}, {"max_redirects", num(2)}});
    EXPECT_EQ(error_of("get", {str(url_of(server, "/hop/3")), two}), kHttpError + "redirect limit exceeded");
    // Scheme and host case and the default form of the port do not change the origin.
    EXPECT_EQ(attr_of(call("get", {str(url_of(server, "/absolute")), follow}), "body").s(), "arrived");

    EXPECT_EQ(error_of("get", {str(url_of(server, "/away")), follow}),
              kHttpError + "cross-origin redirects are not supported");
    EXPECT_EQ(error_of("get", {str(url_of(server, "/scheme")), follow}),
              kHttpError + "only HTTP and HTTPS URLs are supported");
    // Without follow_redirects the 302 itself is the result. Its target is not checked, so the
    // other origin raises no error, and url stays the address asked for.
    LirnValue unfollowed = call("get", {str(url_of(server, "/away")), local()});
    EXPECT_EQ(attr_of(unfollowed, "status").number(), 302);
    EXPECT_FALSE(attr_of(unfollowed, "ok").b());
    EXPECT_EQ(attr_of(unfollowed, "url").s(), url_of(server, "/away"));
}

TEST(HttpRedirects, MethodAndBodyAfterPost) {
    HttpFixture server([](const std::string& raw) {
        Request r = parse_request(raw);
        if (r.path == "/echo") return HttpFixture::response(r.method + ":" + r.body, 200, "");
        // The path carries the status to answer with: "/303" without its slash gives 303.
        std::string status = r.path.substr(1);
        return HttpFixture::response("", std::stoi(status), "Location: /echo\r\n");
    });
    LirnValue follow = local({{"follow_redirects", LirnValue::make_bool(true)}});
    struct Case {
        std::string path;
        std::string seen;
    };
    // After 301, 302 and 303 the POST continues as a GET without a body; 307 and 308 require the
    // same method and body again.
    for (const Case& c : std::vector<Case>{
             {"/303", "GET:"}, {"/301", "GET:"}, {"/302", "GET:"}, {"/307", "POST:payload"}, {"/308", "POST:payload"}}) {
        EXPECT_EQ(attr_of(call("post", {str(url_of(server, c.path)), str("payload"), follow}), "body").s(), c.seen)
            << c.path;
    }
}

// Holds every request until released, so a test controls how long the server stays silent.
struct SilentServer {
    // Declared before the server, so it is initialized before a handler can read it and destroyed
    // only after the server is gone.
    std::atomic<bool> release{false};
    HttpFixture server{[this](const std::string&) {
        // Waits at most 1000 times 5 ms, about 5 seconds, so a test that never sets the flag still
        // ends.
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return HttpFixture::response("late", 200, "");
    }};
    // The destructor's body runs before the members are destroyed, so a waiting handler is
    // released before the server shuts down.
    ~SilentServer() { release = true; }
};

// Uses the steady clock, so changes to the system time cannot distort the measured duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpBudgets, OwnTimeoutIsAnOrdinaryError) {
    SilentServer silent;
    // The surrounding flow allows 3 seconds and the request only 0.03, so the request's own limit
    // is reached first. error_of then checks that this arrives as an ordinary error and not as an
    // interruption of the flow.
    ExecutionControl flow = ExecutionControl(std::make_shared<std::atomic<bool>>(false)).child(3, "flow");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of("get", {str(url_of(silent.server)), local({{"timeout", num(0.03)}})}, flow),
              "TimeoutError: HTTP request deadline exceeded");
    // 2.5 seconds is below both the flow's 3 seconds and the server's wait of about 5, so neither
    // of them can have ended the call.
    EXPECT_LT(seconds_since(start), 2.5);
}

TEST(HttpBudgets, CallerInterruptionsPropagate) {
    SilentServer silent;
    std::string url = url_of(silent.server);
    auto host = std::make_shared<std::atomic<bool>>(false);
    ExecutionControl root(host);

    auto start = std::chrono::steady_clock::now();
    // Here the order is reversed: the flow's 0.05 seconds end long before the request's 30, and
    // the flow's deadline has to surface as an interruption.
    EXPECT_EQ(interruption_of("get", {str(url), local({{"timeout", num(30)}})}, root.child(0.05, "flow")),
              "TimeoutError: flow deadline exceeded");
    EXPECT_LT(seconds_since(start), 2.5);

    // The flag is set from a second thread after 50 ms, while the request is waiting for its
    // answer, so the call must notice it during the wait and not only at the start.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host->store(true);
    });
    EXPECT_EQ(interruption_of("get", {str(url), local()}, root), "CancelledError: execution cancelled");
    canceller.join();
    // Clears the host flag, since the branch below is copied from root and would otherwise report
    // a cancelled execution instead of the failed sibling.
    host->store(false);

    ExecutionControl branch = root;
    auto sibling = std::make_shared<std::atomic<bool>>(false);
    branch.sibling_failed.push_back(sibling);
    std::thread failer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sibling->store(true);
    });
    EXPECT_EQ(interruption_of("post", {str(url), str("x"), local()}, branch), "CancelledError: parallel sibling failed");
    failer.join();
    // start has not been reset since the first call, so this limits all three together. It stays
    // below the 5 seconds for which the server would hold a single request.
    EXPECT_LT(seconds_since(start), 4.5);
}

TEST(HttpConcurrency, TwoRequestsOverlap) {
    std::atomic<int> arrived{0};
    HttpFixture server([&](const std::string&) {
        ++arrived;
        // Each handler waits until both requests have arrived, for 2000 steps of at least 1 ms. If
        // the client ran one request after the other, the first handler would give up and throw,
        // and the client would see a 500.
        for (int i = 0; i < 2000 && arrived.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (arrived.load() < 2) throw std::runtime_error("HTTP branches did not overlap");
        return HttpFixture::response("{\"value\":21}", 200, "");
    });
    double results[2] = {0, 0};
    std::string errors[2];
    auto fetch = [&](int i) {
        // The exception has to be caught inside the thread, since one that leaves a std::thread's
        // function ends the whole process. Each thread writes only its own slot, and the slots are
        // read after both joins, so no lock is needed.
        try {
            results[i] = attr_of(call("json", {str(url_of(server)), local()}), "value").number();
        } catch (const std::exception& e) {
            errors[i] = e.what();
        }
    };
    std::thread first(fetch, 0), second(fetch, 1);
    first.join();
    second.join();
    EXPECT_EQ(errors[0] + errors[1], "");
    // Each answer contributes 21; a missing one would leave the sum short.
    EXPECT_EQ(results[0] + results[1], 42);
}

// A loopback server that keeps connections open: it answers up to `per_connection` requests
// on each one (without saying it will close), and counts the connections it accepted.
class KeepAliveServer {
public:
    explicit KeepAliveServer(int per_connection) : per_connection_(per_connection) {
        // The listening socket is opened before the thread starts, so a client can connect as soon
        // as the constructor returns, even if the thread has not reached its first poll.
        listener_ = listen_on_loopback(port_, "keep-alive server");
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~KeepAliveServer() {
        // The order matters: set the flag, wait for the threads, and close the listener last, so
        // the accept loop never polls a closed descriptor.
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int connections() const { return connections_.load(); }

private:
    // Polls for 10 ms at a time so that it notices stopping_ soon. It joins the threads it started
    // before it ends, so the destructor's single join also waits for everything that still uses
    // this object.
    void accept_loop() {
        std::vector<std::thread> served;
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connections_;
            served.emplace_back([this, connection] { serve(connection); });
        }
        for (std::thread& thread : served) thread.join();
    }
    // Answers one request for each complete head found in `pending`, which keeps bytes between
    // reads in case a head arrives in pieces or two arrive together. Request bodies are not
    // handled, so it fits only requests without one, such as GET. The connection is closed after
    // `per_connection_` answers.
    void serve(int connection) {
        std::string pending;
        for (int answered = 0; answered < per_connection_ && !stopping_;) {
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                pending.erase(0, end + 4);
                // The reply does not announce a close, so the client may keep the connection for
                // its next request and learns of a close only when it happens.
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
                ++answered;
                continue;
            }
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            char chunk[4096];
            ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            // Zero means that the client closed the connection, a negative value that reading
            // failed; both end this connection.
            if (got <= 0) break;
            pending.append(chunk, static_cast<size_t>(got));
        }
        ::close(connection);
    }

    int per_connection_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(HttpConnections, ReusedWhileTheServiceKeepsThemOpen) {
    struct Case {
        int per_connection;
        int expected_connections;
    };
    // Five requests in a row: one connection when the server keeps it, and a fresh one
    // after each close when it does not, without a failed request.
    for (Case c : {Case{100, 1}, Case{2, 3}, Case{1, 5}}) {
        KeepAliveServer server(c.per_connection);
        for (int i = 0; i < 5; ++i) {
            LirnValue answer = call("get", {str(server.url()), local()});
            ASSERT_EQ(attr_of(answer, "body").s(), "ok") << "request " << i << " of " << c.per_connection;
            // Gives the server's close time to arrive, as it would between real calls.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(server.connections(), c.expected_connections) << c.per_connection << " per connection";
    }
}

TEST(StrictJson, AcceptedTexts) {
    struct Case {
        std::string text;
        LirnValue expected;
    };
    auto list = [](LirnValue::ListItems items) { return LirnValue::make_list(std::move(items)); };
    // When a key is repeated the last value wins, so "a" is 2. A surrogate pair becomes one code
    // point: d83d and de00 give 0x10000 + 0xF400 + 0x200 = U+1F600, which takes 4 bytes in UTF-8.
    // The pair dbff, dfff gives U+10FFFF, the highest code point there is.
    std::vector<Case> cases = {
        {"0", num(0)},
        {"-0.5e+2", num(-50)},
        {"1E3", num(1000)},
        {"1.5e300", num(1.5e300)},
        {"  [1, 2 ,3]\r\n\t", list({num(1), num(2), num(3)})},
        {"{}", dict({})},
        {"[]", list({})},
        {"{\"a\":1,\"a\":2}", dict({{"a", num(2)}})},
        {"[1,{\"k\":[\"v\"]}]", list({num(1), dict({{"k", list({str("v")})}})})},
        {"[true,false,null]", list({LirnValue::make_bool(true), LirnValue::make_bool(false), LirnValue::null()})},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", str("\"\\/\b\f\n\r\t")},
        {"\"\\u0000\"", str(std::string("\0", 1))},
        {"\"\\u00e9\\u20AC\"", str("\xc3\xa9\xe2\x82\xac")},
        {"\"\\ud83d\\ude00\"", str("\xf0\x9f\x98\x80")},
        {"\"\\uDBFF\\uDFFF\"", str("\xf4\x8f\xbf\xbf")},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"", str("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf")},
    };
    for (const Case& c : cases) {
        LirnValue value = json_read_strict(c.text);
        // Compares the kinds separately, so the test does not depend on how values_equal treats
        // values of different kinds.
        EXPECT_EQ(value.kind(), c.expected.kind()) << c.text;
        EXPECT_TRUE(values_equal(value, c.expected)) << c.text << " read as " << to_string(value);
    }
}

TEST(StrictJson, RejectedTexts) {
    struct Case {
        std::string text;
        std::string message;
    };
    std::vector<Case> cases = {
        {"", "invalid JSON"},
        {"   ", "invalid JSON"},
        {"[1,2", "invalid JSON"},
        {"{\"value\":42", "invalid JSON"},
        {"{\"a\" 1}", "invalid JSON"},
        {"{\"a\":1,}", "invalid JSON"},
        {"{a:1}", "invalid JSON"},
        {"[1 2]", "invalid JSON"},
        {"[1,]", "invalid JSON value"},
        {"tru", "invalid JSON value"},
        {"nul", "invalid JSON value"},
        {"True", "invalid JSON value"},
        {"+1", "invalid JSON value"},
        {"-", "invalid JSON value"},
        {".5", "invalid JSON value"},
        {"'x'", "invalid JSON value"},
        {"01", "trailing JSON content"},
        {"1.", "invalid JSON fraction"},
        {"1.e3", "invalid JSON fraction"},
        {"1e", "invalid JSON exponent"},
        {"1e+", "invalid JSON exponent"},
        {"1e400", "JSON number out of range"},
        {"-1e400", "JSON number out of range"},
        {"NaN", "invalid JSON value"},
        {"true trailing", "trailing JSON content"},
        {"\"abc", "unterminated JSON string"},
        {"\"a\tb\"", "unescaped JSON control character"},
        {std::string("\"\0\"", 3), "unescaped JSON control character"},
        {"\"\\", "incomplete JSON escape"},
        {"\"\\x\"", "invalid JSON escape"},
        {"\"\\u12\"]", "invalid JSON Unicode escape"},
        {"\"\\u12", "incomplete JSON Unicode escape"},
        {"\"\\u12G4\"", "invalid JSON Unicode escape"},
        {"\"\\udc00\"", "unpaired JSON surrogate"},
        {"\"\\ud83d\"", "invalid JSON"},
        {"\"\\ud83dx\"", "invalid JSON"},
        {"\"\\ud83d\\u0041\"", "invalid JSON surrogate pair"},
        {"\"\\ud83d\\ud83d\"", "invalid JSON surrogate pair"},
        {"\"\x80\"", "invalid JSON UTF-8"},
        {"\"\xff\"", "invalid JSON UTF-8"},
        {"\"\xe2\x82", "incomplete JSON UTF-8"},
        {"\"\xc3(\"", "invalid JSON UTF-8 continuation"},
        {"\"\xc0\xaf\"", "invalid JSON code point"},
        {"\"\xe0\x80\xaf\"", "invalid JSON code point"},
        {"\"\xed\xa0\x80\"", "invalid JSON code point"},
        {"\"\xf4\x90\x80\x80\"", "invalid JSON code point"},
    };
    for (const Case& c : cases) {
        // Stays empty if the reader accepts the text, so a missing rejection fails the comparison
        // below.
        std::string message;
        try {
            json_read_strict(c.text);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, kHttpError + c.message) << c.text;
    }
}

TEST(StrictJson, NestingLimit) {
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_NO_THROW(json_read_strict(nested(129)));  // innermost array lies inside 128 others
    EXPECT_THROW(
        {
            try {
                // The message is checked in the inner handler, which then throws the exception
                // again so that EXPECT_THROW can see it.
                json_read_strict(nested(130));
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), kHttpError + "JSON nesting limit exceeded");
                throw;
            }
        },
        std::runtime_error);
    // Deep hostile input ends at the limit instead of exhausting the stack.
    EXPECT_THROW(json_read_strict(std::string(1 << 20, '[')), std::runtime_error);
    std::string objects;
    // The same number of levels is accepted as empty arrays above, but here the innermost object
    // holds a value. That value lies inside 129 containers, one more than the 128 allowed.
    for (int i = 0; i < 129; ++i) objects += "{\"k\":";
    EXPECT_THROW(json_read_strict(objects + "1" + std::string(129, '}')), std::runtime_error);
}

// A raw client for the fixture's own framing rules.
class RawClient {
public:
    // Records whether the connection succeeded instead of asserting it, because a fatal test
    // assertion cannot be used in a constructor.
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Reads give up after 5 seconds, so a server that never closes the connection cannot hang
        // the test.
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // With MSG_NOSIGNAL, writing to a connection the server has already closed returns an error
    // instead of ending the process with a signal.
    void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // Everything until the server closes.
    std::string receive_all() {
        // The loop stops on a close by the server and also on an error or time-out, so an empty
        // result means only that no bytes came.
        std::string out;
        char chunk[4096];
        ssize_t got;
        while ((got = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) out.append(chunk, static_cast<size_t>(got));
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(HttpFixtureServer, FramesRequestsByContentLength) {
    std::atomic<int> handled{0};
    std::string seen;
    HttpFixture server([&](const std::string& raw) {
        ++handled;
        seen = raw;
        return HttpFixture::response("ok", 200, "");
    });
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        // The first header only ends in the name Content-Length, and its 99 must be ignored. The
        // real length is 5 and just 2 body bytes are sent, so the handler must not run until the
        // other 3 arrive.
        client.send("POST / HTTP/1.1\r\nX-Content-Length: 99\r\nContent-Length:  5\r\n\r\nab");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(handled.load(), 0);
        client.send("cde");
        // receive_all returns after the server has closed the connection, so the handler has
        // finished by the time `seen` is read.
        EXPECT_EQ(client.receive_all(), HttpFixture::response("ok", 200, ""));
    }
    // The last 9 bytes are the 4 of the blank line and the 5 of the body, which arrived in two
    // parts.
    EXPECT_EQ(seen.substr(seen.size() - 9), "\r\n\r\nabcde");
    // Lengths that are not plain decimal numbers, or too large for 64 bits, get no answer: the
    // connection just closes and the handler is not called. The counts after the loop therefore
    // still show one request.
    for (const char* bad : {"abc", "", "-1", "5x", "99999999999999999999999"}) {
        RawClient client(server.port());
        client.send(std::string("POST / HTTP/1.1\r\nContent-Length: ") + bad + "\r\n\r\n");
        EXPECT_EQ(client.receive_all(), "") << bad;
    }
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(server.served_requests(), 1);
    EXPECT_EQ(server.active_requests(), 0);
}

TEST(HttpFixtureServer, ThrowingHandlerAnswers500) {
    // The return type has to be written out, since a lambda that only throws would be deduced to
    // return void.
    HttpFixture server([](const std::string&) -> std::string { throw std::runtime_error("boom"); });
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    // The answer carries a fixed 15-byte text, not the handler's own message "boom".
    EXPECT_EQ(client.receive_all(),
              "HTTP/1.1 500 fixture\r\nContent-Length: 15\r\nConnection: close\r\n\r\nfixture failure");
}

TEST(HttpFixtureServer, DestructorReturnsPromptly) {
    // The clock covers both shutdowns: a server that never had a client, and one that is destroyed
    // in the middle of reading a request.
    auto start = std::chrono::steady_clock::now();
    { HttpFixture idle([](const std::string&) { return std::string(); }); }
    // Held by pointer so that the server can be destroyed while its client is still connected.
    auto half_open = std::make_unique<HttpFixture>([](const std::string&) { return std::string(); });
    RawClient silent(half_open->port());
    silent.send("GET / HTTP/1.1\r\n");  // never finishes its head
    // Gives the server time to accept the connection and start waiting for the rest of the head,
    // which is the state the shutdown has to cope with.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    half_open.reset();
    EXPECT_LT(seconds_since(start), 1.5);  // well below the 2-second receive time-out
}

}  // namespace
