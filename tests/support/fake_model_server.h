// Loopback stand-in for a model service: records every request and answers with a reply function.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runner/fixture_http.h"

namespace lirn::testing {

// One request as the fake server saw it.
struct Received {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;
};

Received parse_request(const std::string& raw);

// A loopback server that records every request and answers with `reply(request)`.
class FakeServer {
public:
    using Reply = std::function<std::string(const Received&)>;

    explicit FakeServer(Reply reply);

    std::string base() const { return "http://127.0.0.1:" + std::to_string(fixture_.port()); }
    std::vector<Received> received();

private:
    Reply reply_;
    std::mutex mutex_;
    std::vector<Received> received_;
    HttpFixture fixture_;
};

// `text` as a JSON string literal.
std::string json_quote(const std::string& text);

// A 200 response carrying `body` as JSON.
std::string ok_json(const std::string& body);

}  // namespace lirn::testing
