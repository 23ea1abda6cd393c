// HTTP module entry: argument checks of http->get/post/json, request bodies, and the response value.
#include "modules/http.h"

#include "core/strict_json.h"
#include "modules/json.h"

namespace lirn {

namespace {

// Serves the script's get, post and json calls. A call is checked for its name, argument count and
// URL, its options and body are built, and the request goes through the tap-aware transfer
// function. get and post hand back a dictionary describing the response, whatever its status,
// while json returns the parsed body, either of a fresh request or of a response dictionary passed
// in. Failures found here are raised through http_fail, so they share one error prefix.
struct Arity {
    size_t min;
    size_t max;
};

// depth is the number of lists and dictionaries around the value: one inside 128 of them passes,
// one inside 129 does not. Testing it before going deeper also bounds the recursion.
bool json_body_fits(const LirnValue& value, int depth) {
    if (value.is_bytes() || depth > kHttpJsonMaxDepth) return false;
    if (value.is_list()) {
        for (const LirnValue& item : value.items()) {
            if (!json_body_fits(item, depth + 1)) return false;
        }
    } else if (value.is_dict()) {
        for (const auto& entry : value.entries()) {
            if (!json_body_fits(entry.second, depth + 1)) return false;
        }
    }
    return true;
}

// A String is sent as it is; anything else as compact JSON, which must read back as strict JSON.
std::string post_body(const LirnValue& body, HttpOptions& options) {
    if (body.is_string()) return body.s();
    if (!json_body_fits(body, 0)) http_fail("POST body must contain JSON values within the nesting limit");
    std::string text = json_stringify(body, 0);
    // The parsed value is dropped; the call is there to throw before anything is sent if the text
    // is not strict JSON.
    json_read_strict(text);
    // A content type given by the script wins. Looking up the lower-case name is enough because
    // add_request_header stores names in lower case.
    if (!options.headers.count("content-type")) options.headers.emplace("content-type", "application/json");
    return text;
}

// Takes the response by value so that body, URL and header values can be moved out of it. Each
// header maps to a list, even when it arrived once.
LirnValue response_value(HttpResponse response) {
    LirnValue headers = LirnValue::make_dict();
    for (auto& [name, values] : response.headers) {
        LirnValue list = LirnValue::make_list();
        for (std::string& value : values) list.mut_items().push_back(LirnValue::make_string(std::move(value)));
        headers.mut_entries().emplace(name, std::move(list));
    }
    LirnValue result = LirnValue::make_dict();
    result.mut_entries().emplace("status", LirnValue::make_number(static_cast<double>(response.status)));
    result.mut_entries().emplace("ok", LirnValue::make_bool(response.status >= 200 && response.status <= 299));
    result.mut_entries().emplace("body", LirnValue::make_string(std::move(response.body)));
    result.mut_entries().emplace("url", LirnValue::make_string(std::move(response.url)));
    result.mut_entries().emplace("headers", std::move(headers));
    return result;
}

LirnValue json_of_response(const std::vector<LirnValue>& args) {
    // Relies on the caller having checked that args[0] exists and is a dictionary. A second
    // argument is refused, as no request is made that options could apply to.
    const LirnValue* body = args[0].find("body");
    if (args.size() != 1 || !body || !body->is_string()) http_fail("json(response) requires a string body");
    return json_read_strict(body->s());
}

}  // namespace

LirnValue http_module_call(const std::string& function, const std::vector<LirnValue>& args,
                           const ExecutionControl& control, HttpTap* tap) {
    Arity arity{};
    if (function == "get" || function == "json") {
        arity = {1, 2};
    } else if (function == "post") {
        arity = {2, 3};
    } else {
        http_fail("unknown function " + function);
    }
    // Has to come before args[0] is touched below.
    if (args.size() < arity.min || args.size() > arity.max) http_fail("invalid argument count for " + function);
    if (function == "json" && args[0].is_dict()) return json_of_response(args);
    if (!args[0].is_string()) http_fail("URL must be a string");

    // The optional last argument sits right after the required ones, so arity.min is also its
    // index: 1 for get and json, 2 for post.
    HttpOptions options = http_options(args.size() > arity.min ? &args[arity.min] : nullptr);
    HttpMethod method = HttpMethod::Get;
    std::string body;
    if (function == "post") {
        method = HttpMethod::Post;
        // Must run before the request is made, because it may add a content-type header to
        // options.
        body = post_body(args[1], options);
    }
    HttpResponse response = tapped_request(tap, "http", method, args[0].s(), std::move(body), options, control);
    if (function != "json") return response_value(std::move(response));
    // json yields only a parsed body, so a status outside 200 to 299 is raised as an error instead
    // of being returned.
    if (response.status < 200 || response.status > 299) {
        http_fail("HTTP " + std::to_string(response.status) + " in json(url)");
    }
    return json_read_strict(response.body);
}

LirnValue json_read_strict(const std::string& text) {
    // The fail hook routes the reader's messages through http_fail, and max_depth is the same
    // limit json_body_fits applies to outgoing values.
    static constexpr StrictJsonRules kRules{
        .max_depth = kHttpJsonMaxDepth,
        .fail = [](const char* message) { http_fail(message); },
    };
    return StrictJsonReader(text, kRules).document();
}

}  // namespace lirn
