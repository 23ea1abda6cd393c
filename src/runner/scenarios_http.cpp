// HTTP module scenarios: argument and option contracts, strict JSON, and requests against the loopback fixture.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runner/fixture_http.h"
#include "runner/scenarios.h"
#include "runner/script_runner.h"

namespace lirn::scenarios {

namespace {

// The text a script's `try` caught around `call`; "no error" when the call succeeded.
std::string caught(const std::string& call) {
    LirnValue result = run("flow F { debug=false } main { try { " + call + R"( } catch err { return err } return "no error" })");
    check_kind(result, LirnValue::Kind::String);
    return result.s();
}

std::string fixture_url(const HttpFixture& fixture) { return "http://127.0.0.1:" + std::to_string(fixture.port()) + "/"; }

}  // namespace

void http_contract_invalid_input() {
    check_eq<std::string>("HttpError: URL must be a string", caught(R"(http->post(42, "body"))"));
    check_eq<std::string>("HttpError: URL must be a string", caught("http->get(42)"));
    check_eq<std::string>("HttpError: invalid argument count for get", caught("http->get()"));
    check_eq<std::string>("HttpError: json(response) requires a string body", caught(R"(http->json({"status":200}))"));
    check_eq<std::string>("HttpError: URL must have a host and no embedded credentials",
                          caught(R"(http->get("http://user:secret@127.0.0.1:1/"))"));
}

void http_strict_json_response() {
    check_number(run(R"(main { return http->json({"body":"{\"value\":42}"})["value"] })"), 42);
    check_text(run(R"(main { return typeof(http->json({"body":"null"})) })"), "null");
    check_eq<std::string>("HttpError: trailing JSON content", caught(R"(http->json({"body":"true trailing"}))"));
    check_eq<std::string>("HttpError: invalid JSON", caught(R"(http->json({"body":"{\"value\":42"}))"));
}

void http_errors_are_catchable() {
    check_starts_with(caught(R"(http->get("ftp://127.0.0.1/file.txt"))"), "HttpError:");
    check_starts_with(caught(R"(http->get("file:///etc/hostname"))"), "HttpError:");
}

void http_bad_options_rejected() {
    const std::string url = R"("http://127.0.0.1:1/")";
    check_eq<std::string>("HttpError: unknown option insecure", caught("http->get(" + url + R"(, {"insecure":true}))"));
    check_eq<std::string>("HttpError: invalid header value",
                          caught("http->get(" + url + R"(, {"headers":{"X-Test":"a\nb"}}))"));
    check_eq<std::string>("HttpError: invalid option timeout", caught("http->get(" + url + R"(, {"timeout":-1}))"));
    check_eq<std::string>("HttpError: option must be an integer: max_redirects",
                          caught("http->get(" + url + R"(, {"max_redirects":2.5}))"));
    check_eq<std::string>("HttpError: options must be a dictionary", caught("http->get(" + url + ", 5)"));
}

void http_parallel_requests_overlap() {
    std::atomic<int> arrived{0};
    HttpFixture fixture([&](const std::string&) {
        arrived.fetch_add(1);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (arrived.load() <= 1) {
            if (std::chrono::steady_clock::now() >= give_up) throw std::runtime_error("HTTP branches did not overlap");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return HttpFixture::response(R"({"value":21})", 200, "");
    });
    LirnValue result = run("flow F { debug=false } main { url = \"" + fixture_url(fixture) + R"("
        parallel { a = http->json(url, {"proxy":""}) b = http->json(url, {"proxy":""}) }
        return a["value"] + b["value"] })");
    check_number(result, 42);
    check_eq(2, fixture.served_requests());
}

void http_local_timeout_is_catchable() {
    HttpFixture fixture([](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return HttpFixture::response("late", 200, "");
    });
    LirnValue result = run("flow F { timeout=3 debug=false } main { url = \"" + fixture_url(fixture) + R"("
        try { http->get(url, {"proxy":"","timeout":0.03}) } catch err { return err }
        return "no error" })");
    check_kind(result, LirnValue::Kind::String);
    check_starts_with(result.s(), "TimeoutError: HTTP request");
}

}  // namespace lirn::scenarios
