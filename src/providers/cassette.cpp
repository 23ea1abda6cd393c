// Cassettes: canonical requests, their hashes, the JSON-lines file, and the record and replay adapters.
#include "providers/cassette.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "modules/hash.h"
#include "modules/http.h"
#include "modules/json.h"

namespace lirn {

namespace {

// A cassette is read whole; one larger than this is refused rather than loaded.
constexpr std::streamoff kMaxCassetteBytes = 256 << 20;

LirnValue text(const std::string& value) { return LirnValue::make_string(value); }
LirnValue number(double value) { return LirnValue::make_number(value); }

LirnValue response_value(const LLMResponse& response) {
    return LirnValue::make_dict({
        {"text", text(response.text)},
        {"tokens", number(response.tokens)},
        {"latency_ms", number(std::isfinite(response.latency_ms) ? response.latency_ms : 0)},
        {"finish_reason", text(response.finish_reason)},
        {"aux_count", number(response.aux_count)},
    });
}

int32_t int_field(const LirnValue& dict, const std::string& key) {
    const LirnValue* field = dict.find(key);
    return field && field->is_number() ? saturating_cast<int32_t>(field->number) : 0;
}

bool is_hash(const LirnValue* value) {
    if (!value || !value->is_string() || value->s.size() != 64) return false;
    return value->s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One cassette line as an entry; false when it is not a recorded exchange.
bool read_entry(const LirnValue& line, std::string& hash, CassetteEntry& entry) {
    const LirnValue* key = line.find("hash");
    const LirnValue* request = line.find("request");
    const LirnValue* provider = request ? request->find("provider") : nullptr;
    if (!is_hash(key) || !provider || !provider->is_string()) return false;
    hash = key->s;
    entry.provider = provider->s;
    if (const LirnValue* error = line.find("error"); error && error->is_string()) {
        entry.failed = true;
        entry.error = error->s;
        return true;
    }
    const LirnValue* answer = line.find("answer");
    const LirnValue* answer_text = answer ? answer->find("text") : nullptr;
    if (!answer_text || !answer_text->is_string()) return false;
    entry.response.text = answer_text->s;
    entry.response.tokens = int_field(*answer, "tokens");
    entry.response.aux_count = int_field(*answer, "aux_count");
    const LirnValue* latency = answer->find("latency_ms");
    if (latency && latency->is_number() && std::isfinite(latency->number)) entry.response.latency_ms = latency->number;
    const LirnValue* reason = answer->find("finish_reason");
    if (reason && reason->is_string()) entry.response.finish_reason = reason->s;
    return true;
}

}  // namespace

LirnValue canonical_request(const LLMRequest& request) {
    // A non-finite temperature has no JSON form; null keeps the line readable.
    LirnValue temperature = std::isfinite(request.temperature) ? number(request.temperature) : LirnValue::null();
    LirnValue settings = LirnValue::make_dict({
        {"temperature", temperature},
        {"max_tokens", number(request.max_tokens)},
        {"num_ctx", number(request.num_ctx)},
        {"num_gpu", number(request.num_gpu)},
        {"num_thread", number(request.num_thread)},
        {"main_gpu", number(request.main_gpu)},
        {"num_batch", number(request.num_batch)},
        {"f16_kv", LirnValue::make_bool(request.f16_kv)},
        {"low_vram", LirnValue::make_bool(request.low_vram)},
        {"gpu_fallback", LirnValue::make_bool(request.gpu_fallback)},
        {"device", text(request.device)},
    });
    LirnValue messages = LirnValue::make_list();
    for (const ConversationTurn& turn : request.messages) {
        messages.items.push_back(LirnValue::make_dict({{"role", text(turn.role)}, {"content", text(turn.content)}}));
    }
    return LirnValue::make_dict({
        {"provider", text(request.provider)},
        {"model", text(request.model)},
        {"messages", std::move(messages)},
        {"settings", std::move(settings)},
    });
}

std::string request_hash(const LLMRequest& request) {
    // The writer sorts keys and writes compactly, so equal requests give equal texts.
    return sha256(json_stringify(canonical_request(request)));
}

CassetteWriter::CassetteWriter(const std::string& path) : path_(path) {
    file_ = std::fopen(path.c_str(), "ab");
    if (!file_) throw std::runtime_error("cannot open cassette '" + path + "' for writing");
}

CassetteWriter::~CassetteWriter() {
    if (file_) std::fclose(file_);
}

void CassetteWriter::record_answer(const LLMRequest& request, const LLMResponse& response) {
    append(request, "answer", response_value(response));
}

void CassetteWriter::record_error(const LLMRequest& request, const std::string& message) {
    append(request, "error", text(message));
}

void CassetteWriter::append(const LLMRequest& request, const std::string& key, LirnValue outcome) {
    LirnValue request_value = canonical_request(request);
    std::string hash = sha256(json_stringify(request_value));
    LirnValue line = LirnValue::make_dict({{"hash", text(hash)}, {"request", std::move(request_value)}});
    line.entries.emplace(key, std::move(outcome));
    std::string out = json_stringify(line) + "\n";
    std::lock_guard<std::mutex> guard(mutex_);
    if (std::fwrite(out.data(), 1, out.size(), file_) != out.size() || std::fflush(file_) != 0) {
        throw std::runtime_error("cannot write cassette '" + path_ + "'");
    }
}

std::shared_ptr<Cassette> Cassette::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read cassette '" + path + "'");
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot read cassette '" + path + "'");
    if (size > kMaxCassetteBytes) throw std::runtime_error("cassette '" + path + "' is too large");
    in.seekg(0);
    auto cassette = std::make_shared<Cassette>();
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string where = "cassette '" + path + "' line " + std::to_string(number) + ": ";
        LirnValue value;
        try {
            value = json_read_strict(line);
        } catch (const std::runtime_error& error) {
            std::string message = error.what();
            throw std::runtime_error(where + message.substr(message.find(": ") + 2));
        }
        std::string hash;
        CassetteEntry entry;
        if (!read_entry(value, hash, entry)) throw std::runtime_error(where + "not a recorded exchange");
        cassette->recorded_[hash].entries.push_back(std::move(entry));
    }
    if (in.bad()) throw std::runtime_error("cannot read cassette '" + path + "'");
    return cassette;
}

CassetteEntry Cassette::take(const std::string& hash) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = recorded_.find(hash);
    if (found == recorded_.end()) throw std::runtime_error("no recorded answer for request " + hash);
    Recorded& recorded = found->second;
    const CassetteEntry& entry = recorded.entries[recorded.next];
    if (recorded.next + 1 < recorded.entries.size()) ++recorded.next;
    return entry;
}

std::vector<std::string> Cassette::providers() const {
    std::vector<std::string> names;
    for (const auto& [hash, recorded] : recorded_) {
        for (const CassetteEntry& entry : recorded.entries) names.push_back(entry.provider);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

LLMResponse RecordingProvider::complete(const LLMRequest& request) {
    LLMResponse response;
    try {
        response = inner_->complete(request);
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::exception& error) {
        writer_->record_error(request, error.what());
        throw;
    }
    writer_->record_answer(request, response);
    return response;
}

LLMResponse ReplayProvider::complete(const LLMRequest& request) {
    if (request.control) request.control->check();
    CassetteEntry entry = cassette_->take(request_hash(request));
    if (entry.failed) throw std::runtime_error(entry.error);
    return entry.response;
}

}  // namespace lirn
