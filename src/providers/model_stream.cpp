// Streamed model answers: lines cut from the body as it arrives, pieces passed on, the plain answer assembled.
#include "providers/model_stream.h"

#include <stdexcept>

#include "modules/http.h"
#include "modules/json.h"
#include "providers/provider_http.h"

namespace lirn {

namespace {

// A null dict gives null, so lookups can be chained through a member that may be missing, such as
// a choice without a delta.
const LirnValue* field(const LirnValue* dict, const std::string& key) { return dict ? dict->find(key) : nullptr; }

// The pointer looks into the dict itself and is good only while that value lives unchanged; a
// member of another type counts as missing.
const std::string* text_field(const LirnValue* dict, const std::string& key) {
    const LirnValue* value = field(dict, key);
    return value && value->is_string() ? &value->s() : nullptr;
}

// The message of an error a service reports inside a stream: {"error": "..."} or {"error": {"message": "..."}}.
std::string error_message(const LirnValue& chunk) {
    // An empty result means no error to both take_line methods, so a null error lets reading go
    // on, as does an empty string. An error object without a text message is given whole as JSON.
    const LirnValue* error = chunk.find("error");
    if (!error || error->is_null()) return "";
    if (error->is_string()) return error->s();
    const std::string* message = text_field(error, "message");
    return message ? *message : json_stringify(*error);
}

}  // namespace

// Bytes may be cut anywhere, so the unfinished tail waits in pending_: "ab\ncd" hands on "ab" and
// keeps "cd", and a following "e\n" hands on "cde". After an error or fault, lines are still cut
// off but dropped, so at most one of error_ and fault_ is ever set.
void AnswerStream::feed(const std::string& bytes) {
    pending_ += bytes;
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = pending_.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (error_.empty() && fault_.empty() && !line.empty()) take_line(line);
    }
    pending_.erase(0, start);
}

LirnValue AnswerStream::answer(const std::string& url) {
    // A last line without its line feed still counts.
    if (!pending_.empty()) feed("\n");
    if (!error_.empty()) throw std::runtime_error("error from " + url_for_display(url) + ": " + error_);
    if (!fault_.empty()) malformed_answer(url, fault_);
    return assembled(url);
}

void AnswerStream::add_text(const std::string& piece) {
    // An empty piece still sets has_text_, which tells an empty answer from one without content,
    // but it isn't passed on to the sink.
    text_ += piece;
    has_text_ = true;
    if (on_text_ && !piece.empty()) on_text_(piece);
}

void AnswerStream::fault(const std::string& what) {
    if (fault_.empty()) fault_ = what;
}

void OpenAIStream::take_line(const std::string& line) {
    // Comments (":"), event names and ids carry nothing an answer needs.
    if (line.compare(0, 5, "data:") != 0) return;
    // The space after the colon is optional and only one is removed: "data: {}" and "data:{}" both
    // leave "{}".
    std::string data = line.substr(line.compare(0, 6, "data: ") == 0 ? 6 : 5);
    if (data == "[DONE]") {
        done_ = true;
        return;
    }
    LirnValue chunk;
    try {
        chunk = json_read_strict(data);
    } catch (const std::runtime_error& error) {
        fault(std::string("a stream event is not JSON: ") + error.what());
        return;
    }
    error_ = error_message(chunk);
    if (!error_.empty()) return;
    // Usage is read before the choices are checked, because the chunk that carries it may have an
    // empty choices list and would return below.
    if (const LirnValue* usage = chunk.find("usage"); usage && usage->is_dict()) usage_ = *usage;
    const LirnValue* choices = chunk.find("choices");
    if (!choices || !choices->is_list() || choices->items().empty()) return;
    const LirnValue& first = choices->items()[0];
    // A null finish_reason, as sent while text is still coming, isn't a string and so leaves the
    // stored one alone.
    if (const std::string* reason = text_field(&first, "finish_reason")) finish_reason_ = *reason;
    const LirnValue* delta = first.find("delta");
    if (const std::string* content = text_field(delta, "content")) add_text(*content);
    if (const std::string* refusal = text_field(delta, "refusal")) refusal_ += *refusal;
    const LirnValue* calls = field(delta, "tool_calls");
    if (calls && calls->is_list() && !calls->items().empty() && tool_calls_.is_null()) tool_calls_ = *calls;
}

LirnValue OpenAIStream::assembled(const std::string& url) {
    // Either end mark is enough: a stream with a finish_reason but no "[DONE]" is accepted, while
    // one with neither was cut short.
    if (!done_ && finish_reason_.empty()) malformed_answer(url, "the stream ended before its last event");
    LirnValue message = LirnValue::make_dict({{"role", LirnValue::make_string("assistant")}});
    // Content is left out when no delta held any, so a reader can tell a refusal alone from an
    // empty text.
    if (has_text_) message.mut_entries()["content"] = LirnValue::make_string(text_);
    if (!refusal_.empty()) message.mut_entries()["refusal"] = LirnValue::make_string(refusal_);
    if (!tool_calls_.is_null()) message.mut_entries()["tool_calls"] = tool_calls_;
    LirnValue choice = LirnValue::make_dict({{"message", std::move(message)}});
    if (!finish_reason_.empty()) choice.mut_entries()["finish_reason"] = LirnValue::make_string(finish_reason_);
    LirnValue choices = LirnValue::make_list();
    choices.mut_items().push_back(std::move(choice));
    LirnValue answer = LirnValue::make_dict({{"choices", std::move(choices)}});
    if (!usage_.is_null()) answer.mut_entries()["usage"] = usage_;
    return answer;
}

void OllamaStream::take_line(const std::string& line) {
    LirnValue chunk;
    try {
        chunk = json_read_strict(line);
    } catch (const std::runtime_error& error) {
        fault(std::string("a stream line is not JSON: ") + error.what());
        return;
    }
    error_ = error_message(chunk);
    if (!error_.empty()) return;
    const LirnValue* message = chunk.find("message");
    if (const std::string* content = text_field(message, "content")) add_text(*content);
    const LirnValue* calls = field(message, "tool_calls");
    if (calls && calls->is_list() && !calls->items().empty() && tool_calls_.is_null()) tool_calls_ = *calls;
    const LirnValue* done = chunk.find("done");
    // This move must stay last, since message, content and calls all point into chunk.
    if (done && done->is_bool() && done->b()) last_ = std::move(chunk);
}

LirnValue OllamaStream::assembled(const std::string& url) {
    if (last_.is_null()) malformed_answer(url, "the stream ended before its last line");
    // Content is set even when text_ is empty, because ollama_response rejects an answer without a
    // content string.
    LirnValue message = LirnValue::make_dict({
        {"role", LirnValue::make_string("assistant")},
        {"content", LirnValue::make_string(text_)},
    });
    if (!tool_calls_.is_null()) message.mut_entries()["tool_calls"] = tool_calls_;
    // The last line brings the counts, duration and done_reason; only its message, which holds at
    // most the final piece, is replaced by the assembled one.
    LirnValue answer = last_;
    answer.mut_entries()["message"] = std::move(message);
    return answer;
}

}  // namespace lirn
