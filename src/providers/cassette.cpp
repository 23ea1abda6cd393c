// Cassettes: canonical requests, their hashes, the JSON-lines file, and the record and replay adapters.
#include "providers/cassette.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "modules/hash.h"
#include "modules/http.h"
#include "modules/json.h"
#include "providers/provider_http.h"

namespace lirn {

namespace {

// A cassette is read whole; one larger than this is refused rather than loaded.
constexpr std::streamoff kMaxCassetteBytes = 256 << 20;

LirnValue text(const std::string& value) { return LirnValue::make_string(value); }
LirnValue number(double value) { return LirnValue::make_number(value); }

// Arguments stay the JSON text they came as and are not parsed, so a replay hands back the same
// characters. The three keys are those read_calls requires.
LirnValue calls_value(const std::vector<ToolCall>& calls) {
    LirnValue list = LirnValue::make_list();
    for (const ToolCall& call : calls) {
        list.mut_items().push_back(LirnValue::make_dict(
            {{"id", text(call.id)}, {"name", text(call.name)}, {"arguments", text(call.arguments_json)}}));
    }
    return list;
}

// The recorded calls of an answer; false when the field is there but not a list of calls.
bool read_calls(const LirnValue& list, std::vector<ToolCall>& calls) {
    if (!list.is_list()) return false;
    for (const LirnValue& item : list.items()) {
        const LirnValue* id = item.find("id");
        const LirnValue* name = item.find("name");
        const LirnValue* arguments = item.find("arguments");
        // One malformed item rejects the whole list. Calls read before it are already in the
        // output, so a caller has to drop the entry on false, as load does by throwing.
        if (!id || !id->is_string() || !name || !name->is_string() || !arguments || !arguments->is_string()) return false;
        calls.push_back({id->s(), name->s(), arguments->s()});
    }
    return true;
}

// A latency that is infinite or NaN has no JSON number and is stored as 0. The tool_calls field is
// written only when there are calls; read_entry takes its absence to mean none.
LirnValue response_value(const LLMResponse& response) {
    LirnValue value = LirnValue::make_dict({
        {"text", text(response.text)},
        {"tokens", number(response.tokens)},
        {"latency_ms", number(std::isfinite(response.latency_ms) ? response.latency_ms : 0)},
        {"finish_reason", text(response.finish_reason)},
        {"aux_count", number(response.aux_count)},
        {"input_tokens", number(response.input_tokens)},
        {"output_tokens", number(response.output_tokens)},
    });
    if (!response.tool_calls.empty()) value.mut_entries()["tool_calls"] = calls_value(response.tool_calls);
    return value;
}

// A turn as the request's identity holds it; the fields of tool rounds only where they are used,
// so that the keys of plain requests stay what they were.
LirnValue turn_value(const ConversationTurn& turn) {
    LirnValue value = LirnValue::make_dict({{"role", text(turn.role)}, {"content", text(turn.content)}});
    if (!turn.tool_calls.empty()) value.mut_entries()["tool_calls"] = calls_value(turn.tool_calls);
    if (!turn.tool_call_id.empty()) value.mut_entries()["tool_call_id"] = text(turn.tool_call_id);
    if (!turn.tool_name.empty()) value.mut_entries()["tool_name"] = text(turn.tool_name);
    return value;
}

// The list keeps the order of the tools and the schema as raw text. The same tools in another
// order, or a schema with different spacing, therefore give a different request hash.
LirnValue tools_identity(const std::vector<ToolDefinition>& tools) {
    LirnValue list = LirnValue::make_list();
    for (const ToolDefinition& tool : tools) {
        list.mut_items().push_back(LirnValue::make_dict({{"name", text(tool.name)},
                                                   {"description", text(tool.description)},
                                                   {"parameters", text(tool.parameters_json)}}));
    }
    return list;
}

// Lenient on purpose of reading: a missing field or one that is not a number gives 0 instead of
// rejecting the line.
int32_t int_field(const LirnValue& dict, const std::string& key) {
    const LirnValue* field = dict.find(key);
    return field && field->is_number() ? saturating_cast<int32_t>(field->number()) : 0;
}

// Accepts exactly 64 lower-case hex digits, the text form of a 32-byte SHA-256 digest. Upper-case
// digits are refused, since lookups compare the hash as text.
bool is_hash(const LirnValue* value) {
    if (!value || !value->is_string() || value->s().size() != 64) return false;
    return value->s().find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One cassette line as an entry; false when it is not a recorded exchange.
bool read_entry(const LirnValue& line, std::string& hash, CassetteEntry& entry) {
    const LirnValue* key = line.find("hash");
    const LirnValue* request = line.find("request");
    const LirnValue* provider = request ? request->find("provider") : nullptr;
    if (!is_hash(key) || !provider || !provider->is_string()) return false;
    hash = key->s();
    entry.provider = provider->s();
    // An error decides the entry before any answer is looked at, so a failed exchange needs no
    // answer field.
    if (const LirnValue* error = line.find("error"); error && error->is_string()) {
        entry.failed = true;
        entry.error = error->s();
        return true;
    }
    const LirnValue* answer = line.find("answer");
    const LirnValue* answer_text = answer ? answer->find("text") : nullptr;
    // The text is the one field an answer cannot lack. The counts, latency and finish reason below
    // keep a default when they are absent or have the wrong type.
    if (!answer_text || !answer_text->is_string()) return false;
    entry.response.text = answer_text->s();
    entry.response.tokens = int_field(*answer, "tokens");
    entry.response.aux_count = int_field(*answer, "aux_count");
    // Cassettes recorded before the split was kept have neither field: both stay 0.
    entry.response.input_tokens = int_field(*answer, "input_tokens");
    entry.response.output_tokens = int_field(*answer, "output_tokens");
    const LirnValue* latency = answer->find("latency_ms");
    if (latency && latency->is_number() && std::isfinite(latency->number())) entry.response.latency_ms = latency->number();
    const LirnValue* reason = answer->find("finish_reason");
    if (reason && reason->is_string()) entry.response.finish_reason = reason->s();
    const LirnValue* calls = answer->find("tool_calls");
    // No tool_calls field is fine, but one that is present and malformed makes the whole line
    // invalid.
    return !calls || read_calls(*calls, entry.response.tool_calls);
}

// Response headers that would carry a session into the file are not recorded.
bool is_recorded_header(const std::string& name) { return name != "set-cookie"; }

// Each header name maps to a list, because a response may carry the same header several times.
LirnValue http_response_value(const HttpResponse& response) {
    LirnValue headers = LirnValue::make_dict();
    for (const auto& [name, values] : response.headers) {
        if (is_recorded_header(name)) headers.mut_entries().emplace(name, text_list(values));
    }
    return LirnValue::make_dict({
        {"status", number(static_cast<double>(response.status))},
        {"url", text(response.url)},
        {"body", text(response.body)},
        {"headers", std::move(headers)},
    });
}

// One HTTP cassette line as an entry; false when it is not a recorded HTTP exchange.
bool read_http_entry(const LirnValue& line, std::string& hash, HttpCassetteEntry& entry) {
    const LirnValue* key = line.find("hash");
    if (!is_hash(key)) return false;
    hash = key->s();
    if (const LirnValue* error = line.find("error"); error && error->is_string()) {
        entry.failed = true;
        entry.error = error->s();
        return true;
    }
    const LirnValue* response = line.find("response");
    const LirnValue* status = response ? response->find("status") : nullptr;
    const LirnValue* body = response ? response->find("body") : nullptr;
    const LirnValue* url = response ? response->find("url") : nullptr;
    const LirnValue* headers = response ? response->find("headers") : nullptr;
    // Unlike the counts of a model answer, these four fields are all required: a response without
    // one of them is rejected, not filled with defaults.
    if (!status || !status->is_number() || !body || !body->is_string() || !url || !url->is_string() || !headers ||
        !headers->is_dict()) {
        return false;
    }
    entry.response.status = saturating_cast<long>(status->number());
    entry.response.body = body->s();
    entry.response.url = url->s();
    for (const auto& [name, values] : headers->entries()) {
        // An empty list is accepted but adds no header, since the map entry is created by the
        // first value pushed.
        if (!values.is_list()) return false;
        for (const LirnValue& value : values.items()) {
            if (!value.is_string()) return false;
            entry.response.headers[name].push_back(value.s());
        }
    }
    return true;
}

// Holds the advisory lock of a cassette file, taken in 10 ms attempts with checks between them.
class FileLock {
public:
    FileLock(int fd, const ExecutionControl& control) : fd_(fd) {
        // The non-blocking form returns at once when another holder has the lock, which lets the
        // control be checked between attempts. A blocking flock would leave a cancelled run stuck
        // until the other holder let go.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // EWOULDBLOCK means the lock is held elsewhere and EINTR that a signal cut the call
            // short; both are worth another attempt. Other errors would not pass by waiting.
            if (errno != EWOULDBLOCK && errno != EINTR) throw std::runtime_error("cannot lock the cassette");
            control.check();
            std::this_thread::sleep_for(std::chrono::nanoseconds(kWaitSliceNs));
        }
    }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// The bytes after the last line feed of the file (none when it ends with one).
std::string unfinished_tail(int fd, off_t& tail_start) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw std::runtime_error("cannot read the cassette");
    char block[4096];
    tail_start = 0;
    // Searches backwards in blocks of up to 4096 bytes, so a long cassette is not read whole for
    // each append. For a file of 10000 bytes whose last line feed is at offset 8999, the first
    // block starts at 5904, the line feed is at index 3095 in it, and tail_start becomes 9000.
    // With no line feed at all tail_start stays 0 and the whole file is the tail; an empty file
    // skips the loop.
    for (off_t end = info.st_size; end > 0;) {
        off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof block));
        size_t size = static_cast<size_t>(end - start);
        // pread takes its own offset and leaves the file position alone. A short read counts as a
        // failure, because the search would otherwise look at stale bytes in the block.
        if (::pread(fd, block, size, start) != static_cast<ssize_t>(size)) throw std::runtime_error("cannot read the cassette");
        if (const void* newline = ::memrchr(block, '\n', size)) {
            tail_start = start + (static_cast<const char*>(newline) - block) + 1;
            break;
        }
        end = start;
    }
    std::string tail(static_cast<size_t>(info.st_size - tail_start), '\0');
    if (!tail.empty() && ::pread(fd, tail.data(), tail.size(), tail_start) != static_cast<ssize_t>(tail.size())) {
        throw std::runtime_error("cannot read the cassette");
    }
    return tail;
}

// A recorder killed while writing leaves an unfinished last line. Appending after it would
// bury it mid-file, where replay must refuse it, so it is cut off; a whole entry that only
// lacks its line feed gets one.
std::string line_start_for_append(int fd) {
    off_t tail_start = 0;
    std::string tail = unfinished_tail(fd, tail_start);
    // Covers both an empty file and one that ends with a line feed: the new line can follow
    // directly.
    if (tail.empty()) return "";
    try {
        json_read_strict(tail);
        // The caller puts this line feed in front of the new entry, so the complete old line and
        // the new one end up separate.
        return "\n";
    } catch (const std::runtime_error&) {
        // Cuts back to just after the last line feed. The descriptor is in append mode, so the
        // next write lands at the new end without a seek.
        if (::ftruncate(fd, tail_start) != 0) throw std::runtime_error("cannot repair the cassette");
        return "";
    }
}

// The places where two canonical requests differ, as paths such as "model",
// "settings.temperature" or "messages[1].content".
void differences(const LirnValue& wanted, const LirnValue& recorded, const std::string& path,
                 std::vector<std::string>& out) {
    if (wanted.is_dict() && recorded.is_dict()) {
        // The union of both key sets finds fields that either side lacks, and the sorted set makes
        // the order of the reported paths repeatable.
        std::set<std::string> keys;
        for (const auto& [key, value] : wanted.entries()) keys.insert(key);
        for (const auto& [key, value] : recorded.entries()) keys.insert(key);
        for (const std::string& key : keys) {
            std::string inner = path.empty() ? key : path + "." + key;
            const LirnValue* a = wanted.find(key);
            const LirnValue* b = recorded.find(key);
            if (a && b) {
                differences(*a, *b, inner, out);
            } else {
                // A key present on one side only is reported as one difference, however much is
                // nested under it.
                out.push_back(inner);
            }
        }
        return;
    }
    if (wanted.is_list() && recorded.is_list()) {
        // Items are compared by position up to the shorter length, and a length mismatch adds one
        // more entry. Three wanted messages against two recorded ones give "messages (3 items,
        // recorded 2)" besides any differences in the first two.
        size_t common = std::min(wanted.items().size(), recorded.items().size());
        for (size_t i = 0; i < common; ++i) differences(wanted.items()[i], recorded.items()[i], path + "[" + std::to_string(i) + "]", out);
        if (wanted.items().size() != recorded.items().size()) {
            out.push_back(path + " (" + std::to_string(wanted.items().size()) + " items, recorded " +
                          std::to_string(recorded.items().size()) + ")");
        }
        return;
    }
    // Reached for plain values and for values of different kinds, such as a list against a dict;
    // both are compared by their JSON text.
    if (json_stringify(wanted) != json_stringify(recorded)) out.push_back(path);
}

}  // namespace

LirnValue canonical_request(const LLMRequest& request) {
    // A non-finite temperature has no JSON form; null keeps the line readable.
    LirnValue temperature = std::isfinite(request.settings.temperature) ? number(request.settings.temperature) : LirnValue::null();
    // These settings are part of the key even at their defaults. Adding another one here
    // unconditionally would change the hash of each request and make existing cassettes miss.
    LirnValue settings = LirnValue::make_dict({
        {"temperature", temperature},
        {"max_tokens", number(request.settings.max_tokens)},
        {"num_ctx", number(request.settings.num_ctx)},
        {"num_gpu", number(request.settings.num_gpu)},
        {"num_thread", number(request.settings.num_thread)},
        {"main_gpu", number(request.settings.main_gpu)},
        {"num_batch", number(request.settings.num_batch)},
        {"f16_kv", LirnValue::make_bool(request.settings.f16_kv)},
        {"low_vram", LirnValue::make_bool(request.settings.low_vram)},
        {"gpu_fallback", LirnValue::make_bool(request.settings.gpu_fallback)},
        {"device", text(request.settings.device)},
    });
    // Settings added later join the key only when named, so earlier cassettes keep matching.
    if (request.settings.has_seed) settings.mut_entries()["seed"] = number(static_cast<double>(request.settings.seed));
    // A non-finite top_p is left out, so such a request has the same key as one that names no
    // top_p.
    if (request.settings.has_top_p && std::isfinite(request.settings.top_p)) settings.mut_entries()["top_p"] = number(request.settings.top_p);
    if (!request.settings.stop.empty()) settings.mut_entries()["stop"] = text_list(request.settings.stop);
    if (request.json_mode) settings.mut_entries()["json_mode"] = LirnValue::make_bool(true);
    LirnValue messages = LirnValue::make_list();
    for (const ConversationTurn& turn : request.messages) messages.mut_items().push_back(turn_value(turn));
    // The agent, task, control and text callback of the request stay out of the identity, so the
    // same question asked by another agent finds the same recording.
    LirnValue canonical = LirnValue::make_dict({
        {"provider", text(request.provider)},
        {"model", text(request.model)},
        {"messages", std::move(messages)},
        {"settings", std::move(settings)},
    });
    if (!request.tools.empty()) canonical.mut_entries()["tools"] = tools_identity(request.tools);
    return canonical;
}

std::string request_hash(const LLMRequest& request) {
    // The writer sorts keys and writes compactly, so equal requests give equal texts.
    return sha256(json_stringify(canonical_request(request)));
}

// Opens without truncating, so new entries join those already in the file. Append mode puts each
// write at the current end, even when another process has added lines since. A newly created file
// gets at most read and write permission for its owner.
CassetteWriter::CassetteWriter(const std::string& path) : path_(path) {
    // Read access too: appending checks the byte before the end.
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open cassette '" + path + "' for writing");
}

CassetteWriter::~CassetteWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void CassetteWriter::record_answer(const LLMRequest& request, const LLMResponse& response) {
    append(request, "answer", response_value(response));
}

void CassetteWriter::record_error(const LLMRequest& request, const std::string& message) {
    append(request, "error", text(message));
}

void CassetteWriter::append(const LLMRequest& request, const std::string& key, LirnValue outcome) {
    LirnValue request_value = canonical_request(request);
    // The hash is taken before request_value is moved into the line below. It covers the request
    // alone, so several outcomes of one request share a hash.
    std::string hash = sha256(json_stringify(request_value));
    LirnValue line = LirnValue::make_dict({{"hash", text(hash)}, {"request", std::move(request_value)}});
    line.mut_entries().emplace(key, std::move(outcome));
    ExecutionControl unbounded;
    // The request's own control governs the wait for the file lock; a request without one falls
    // back to a default-constructed control.
    write_locked(json_stringify(line) + "\n", request.control ? *request.control : unbounded);
}

// A null response selects the error form, and message is used only then. The exchange has to come
// from http_exchange_value, because take_http looks it up by the hash of that same form.
void CassetteWriter::record_http(const LirnValue& exchange, const HttpResponse* response, const std::string& message,
                                 const ExecutionControl& control) {
    LirnValue line = LirnValue::make_dict({{"hash", text(sha256(json_stringify(exchange)))}, {"exchange", exchange}});
    if (response) {
        line.mut_entries().emplace("response", http_response_value(*response));
    } else {
        line.mut_entries().emplace("error", text(message));
    }
    write_locked(json_stringify(line) + "\n", control);
}

void CassetteWriter::write_locked(std::string line, const ExecutionControl& control) {
    // flock belongs to the open file description, so two threads using this one descriptor would
    // both be granted it. The mutex separates threads of this writer, and the file lock separates
    // it from other openers of the cassette.
    std::lock_guard<std::mutex> guard(mutex_);
    FileLock lock(fd_, control);
    // Has to run under the file lock: without it, a line that another recorder is halfway through
    // writing would look unfinished and be cut off.
    line.insert(0, line_start_for_append(fd_));
    // write may accept only part of the line, so the loop goes on from the first byte not yet
    // written. If a later part fails, the fragment stays at the end of the file, and the next
    // append removes it.
    for (size_t written = 0; written < line.size();) {
        ssize_t count = ::write(fd_, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A count of zero is treated as a failure too, since retrying without progress could loop
        // forever.
        if (count <= 0) throw std::runtime_error("cannot write cassette '" + path_ + "'");
        written += static_cast<size_t>(count);
    }
}

std::shared_ptr<Cassette> Cassette::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read cassette '" + path + "'");
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot read cassette '" + path + "'");
    // The size is checked before any line is read, so an oversized file costs no memory.
    if (size > kMaxCassetteBytes) throw std::runtime_error("cassette '" + path + "' is too large");
    in.seekg(0);
    auto cassette = std::make_shared<Cassette>();
    std::string line;
    // Blank lines are skipped below but still counted, so the number in a message matches the line
    // in a text editor.
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string where = "cassette '" + path + "' line " + std::to_string(number) + ": ";
        LirnValue value;
        try {
            value = json_read_strict(line);
        } catch (const std::runtime_error& error) {
            std::string message = error.what();
            message = where + message.substr(message.find(": ") + 2);
            // Only the very end of the file can hold a line cut short by a killed recorder.
            if (!in.eof()) throw std::runtime_error(message);
            // getline reaches the end of file only on a last line without a line feed. A broken
            // line that does end in one was not cut short there and is refused even in last place.
            cassette->warnings_.push_back(message + " (an unfinished last line, skipped)");
            continue;
        }
        std::string hash;
        // The "exchange" key marks an HTTP line; the others are read as model requests. The two
        // kinds may be mixed in one file, since they go to separate maps.
        if (value.find("exchange")) {
            HttpCassetteEntry entry;
            if (!read_http_entry(value, hash, entry)) throw std::runtime_error(where + "not a recorded exchange");
            cassette->recorded_http_[hash].entries.push_back(std::move(entry));
            continue;
        }
        CassetteEntry entry;
        if (!read_entry(value, hash, entry)) throw std::runtime_error(where + "not a recorded exchange");
        Recorded& recorded = cassette->recorded_[hash];
        // Equal hashes stand for equal requests, so the first copy is enough. It is kept for
        // miss_message to compare against.
        if (recorded.entries.empty()) recorded.request = *value.find("request");
        recorded.entries.push_back(std::move(entry));
    }
    // getline also stops on a read error. Without this check a cassette read only in part would
    // pass as complete.
    if (in.bad()) throw std::runtime_error("cannot read cassette '" + path + "'");
    return cassette;
}

// Finds the recording by request hash and returns a copy of its next entry. The mutex protects the
// position in each recording when several threads replay at once.
CassetteEntry Cassette::take(const LLMRequest& request) {
    LirnValue wanted = canonical_request(request);
    std::string hash = sha256(json_stringify(wanted));
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = recorded_.find(hash);
    if (found == recorded_.end()) throw std::runtime_error(miss_message(request, wanted, hash));
    Recorded& recorded = found->second;
    const CassetteEntry& entry = recorded.entries[recorded.next];
    // Repeats are served in file order and the last one stays. With three entries recorded, five
    // equal requests get the first, second, third, third and third. An index past the end cannot
    // occur, because load creates a recording together with its first entry.
    if (recorded.next + 1 < recorded.entries.size()) ++recorded.next;
    return entry;
}

std::string Cassette::miss_message(const LLMRequest& request, const LirnValue& wanted, const std::string& hash) const {
    // Builds an optional prefix: agent "a" with task "t" gives "agent a, task t, ", and an empty
    // agent gives nothing, even when a task is named.
    std::string who = request.agent.empty()
                          ? ""
                          : "agent " + request.agent + (request.task.empty() ? "" : ", task " + request.task) + ", ";
    std::string message = "no recorded answer for " + who + "provider " + request.provider + ", model " +
                          request.model + " (request " + hash.substr(0, 12) + ")";
    std::vector<std::string> nearest;
    bool any = false;
    for (const auto& [recorded_hash, recorded] : recorded_) {
        std::vector<std::string> fields;
        differences(wanted, recorded.request, "", fields);
        // The recording with the fewest differing paths counts as nearest; on a tie the one
        // visited first is kept. This compares against the whole cassette, which is acceptable
        // because it happens only on a miss.
        if (!any || fields.size() < nearest.size()) nearest = std::move(fields);
        any = true;
    }
    if (!any) return message + "; the cassette holds no requests";
    constexpr size_t kShownFields = 4;
    std::string listed;
    for (size_t i = 0; i < nearest.size() && i < kShownFields; ++i) listed += (i ? ", " : "") + nearest[i];
    // Six differences show the first four followed by " and 2 more".
    if (nearest.size() > kShownFields) listed += " and " + std::to_string(nearest.size() - kShownFields) + " more";
    return message + "; the nearest recorded request differs in " + listed;
}

// Builds the identity of an HTTP exchange for both recording and replay. Any change to its fields
// alters the hashes and makes existing recordings miss.
LirnValue http_exchange_value(const std::string& kind, HttpMethod method, const std::string& url,
                              const std::string& body) {
    LirnValue exchange = LirnValue::make_dict({
        {"kind", text(kind)},
        {"method", text(method == HttpMethod::Post ? "POST" : "GET")},
        {"body", text(body)},
    });
    // The host names the embedding service, as it names a provider's: like a model request, an
    // embedding request is the same request wherever it is served.
    if (kind != "embed") exchange.mut_entries()["url"] = text(url);
    return exchange;
}

HttpCassetteEntry Cassette::take_http(const LirnValue& exchange) {
    std::string hash = sha256(json_stringify(exchange));
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = recorded_http_.find(hash);
    if (found == recorded_http_.end()) {
        const LirnValue* method = exchange.find("method");
        const LirnValue* url = exchange.find("url");
        const LirnValue* kind = exchange.find("kind");
        // An embedding exchange carries no URL, so its message names the kind instead, as in
        // "embed request".
        std::string target = url ? url_for_display(url->s()) : kind ? kind->s() + " request" : std::string("?");
        throw std::runtime_error("HttpError: no recorded answer for " + (method ? method->s() : std::string("?")) + " " +
                                 target + " (exchange " + hash.substr(0, 12) + "); a changed URL or body means a new recording");
    }
    RecordedHttp& recorded = found->second;
    const HttpCassetteEntry& entry = recorded.entries[recorded.next];
    // Same rule as for model answers: move on while entries remain, then repeat the last one.
    if (recorded.next + 1 < recorded.entries.size()) ++recorded.next;
    return entry;
}

std::vector<std::string> Cassette::providers() const {
    std::vector<std::string> names;
    for (const auto& [hash, recorded] : recorded_) {
        for (const CassetteEntry& entry : recorded.entries) names.push_back(entry.provider);
    }
    // unique drops only neighbouring duplicates, so the names have to be sorted first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

LLMResponse RecordingProvider::complete(const LLMRequest& request) {
    LLMResponse response;
    try {
        response = inner_->complete(request);
    } catch (const ExecutionInterrupted&) {
        // An interruption is no answer from the provider, so it passes through unrecorded;
        // otherwise a replay would present it as a recorded failure. This handler has to stay
        // ahead of the broader one.
        throw;
    } catch (const std::exception& error) {
        // The failure is stored as its message text and then rethrown, so the caller sees the
        // original exception. Replay raises the text again as a std::runtime_error.
        writer_->record_error(request, error.what());
        throw;
    }
    writer_->record_answer(request, response);
    return response;
}

LLMResponse ReplayProvider::complete(const LLMRequest& request) {
    // Checked before take, so a call that is already interrupted does not use up a recorded entry.
    if (request.control) request.control->check();
    CassetteEntry entry = cassette_->take(request);
    // take has already moved on by now, so a recording of a failure followed by an answer replays
    // as one: the first call throws and the retry succeeds.
    if (entry.failed) throw std::runtime_error(entry.error);
    // A recorded answer arrives whole, as one piece.
    if (request.on_text && !entry.response.text.empty()) request.on_text(entry.response.text);
    return entry.response;
}

HttpResponse RecordingHttpTap::exchange(const std::string& kind, HttpMethod method, const std::string& url,
                                        const std::string& body, const std::function<HttpResponse()>& perform,
                                        const ExecutionControl& control) {
    LirnValue exchange = http_exchange_value(kind, method, url, body);
    HttpResponse response;
    try {
        response = perform();
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        writer_->record_http(exchange, nullptr, error.what(), control);
        throw;
    }
    // Written before the response is returned, so an exchange the caller has seen is already in
    // the file.
    writer_->record_http(exchange, &response, "", control);
    return response;
}

// The perform callback is left unnamed because it is not called: the response comes from the
// cassette, and a missing recording throws instead of falling back to the network.
HttpResponse ReplayHttpTap::exchange(const std::string& kind, HttpMethod method, const std::string& url,
                                     const std::string& body, const std::function<HttpResponse()>&,
                                     const ExecutionControl& control) {
    control.check();
    HttpCassetteEntry entry = cassette_->take_http(http_exchange_value(kind, method, url, body));
    if (entry.failed) throw std::runtime_error(entry.error);
    return entry.response;
}

}  // namespace lirn
