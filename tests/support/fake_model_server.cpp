// The fake model service: request parsing and the recording server.
#include "support/fake_model_server.h"

#include <cctype>
#include <sstream>

#include "modules/json.h"

namespace lirn::testing {

// Turns raw HTTP requests into parsed records and serves a test's own replies. The fixture passes
// the raw text to the server's callback, which parses it, appends it to the list under the mutex
// and then returns what the reply function builds. Tests read the list back as a copy taken under
// the same mutex.
Received parse_request(const std::string& raw) {
    Received request;
    request.raw = raw;
    size_t head_end = raw.find("\r\n\r\n");
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.path;
    while (std::getline(head, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // The head is split at line feeds, so the carriage return of the CRLF is still on the
        // value.
        if (!value.empty() && value.back() == '\r') value.pop_back();
        request.headers[name] = value;
    }
    request.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
    return request;
}

FakeServer::FakeServer(Reply reply)
    : reply_(std::move(reply)), fixture_([this](const std::string& raw) {
          Received request = parse_request(raw);
          {
              std::lock_guard<std::mutex> guard(mutex_);
              received_.push_back(request);
          }
          // Runs after the guard is gone, so the reply function may take its time or call
          // received() without a deadlock.
          return reply_(request);
      }) {}

std::vector<Received> FakeServer::received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

std::string json_quote(const std::string& text) { return "\"" + json_escape_str(text) + "\""; }

std::string ok_json(const std::string& body) { return HttpFixture::response(body, 200, "Content-Type: application/json\r\n"); }

}  // namespace lirn::testing
