// Semantic memory: texts embedded by an Ollama server and found again through an HNSW index.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution_control.h"

namespace hnswlib {
class L2Space;
template <typename dist_t>
class HierarchicalNSW;
}  // namespace hnswlib

namespace lirn {

class HttpTap;

struct EmbedConfig {
    std::string provider = "ollama";             // recorded and saved, not sent
    std::string model = "nomic-embed-text";      // sent with every request
    std::string endpoint = "http://127.0.0.1:11434";
    std::string key;                             // sent as "Authorization: Bearer", over HTTPS or to loopback only
    std::shared_ptr<HttpTap> tap;                // records or replays the requests; none: straight to the network
    int32_t dim = 768;                           // initial vector dimension
};

struct SemanticEntry {
    std::string text;
    std::string metadata;
    std::vector<float> embedding;
};

struct SemanticHit {
    std::string text;
    std::string metadata;
    float score = 0;  // 1 / (1 + squared distance)
};

// Bounds of an embedding request's waits and answer; the caller's control may end a wait sooner.
struct HttpPostLimits {
    int64_t connect_timeout_ms = 10'000;
    int64_t exchange_timeout_ms = 120'000;  // sending the request and receiving the whole answer
    size_t max_response_bytes = 64u << 20;
};


// No lock of its own: callers serialise through the native lock.
// The embedding settings a script starts from, as its host sets them: the service (empty: the
// built-in default) and the tap.
EmbedConfig host_embed_config(const std::string& endpoint, std::shared_ptr<HttpTap> tap);

class SemanticMemory {
public:
    static constexpr size_t kInitialCapacity = 10000;
    // Widest vector accepted from the server or a file; bounds what one index may reserve.
    static constexpr uint32_t kMaxDimension = 16384;

    explicit SemanticMemory(EmbedConfig config = {});
    ~SemanticMemory();
    SemanticMemory(const SemanticMemory&) = delete;
    SemanticMemory& operator=(const SemanticMemory&) = delete;

    std::vector<float> embed(const std::string& text, const ExecutionControl& control);
    bool index(const std::string& text, const std::string& metadata, const ExecutionControl& control);
    std::vector<SemanticHit> search(const std::string& text, int64_t k, const ExecutionControl& control);
    // Writes the whole file beside `path` and renames it into place (see durable_file.h),
    // so the entries and the index in it always belong together.
    bool persist(const std::string& path, const ExecutionControl* control = nullptr) const;
    bool load(const std::string& path);
    // The loading rules of `load` applied to bytes already open; the index passes
    // through a temporary file beside `temp_beside`, as the index library reads only files.
    bool load_from(std::istream& in, const std::string& temp_beside);
    void ensure_index();

    size_t size() const { return entries_.size(); }
    uint32_t dimension() const { return dim_; }
    uint64_t next_id() const { return next_id_; }
    size_t capacity() const { return capacity_; }
    const std::string& provider() const { return provider_; }
    const std::string& model() const { return model_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::string& key() const { return key_; }
    const std::map<uint64_t, SemanticEntry>& entries() const { return entries_; }

    void set_http_limits(const HttpPostLimits& limits) { limits_ = limits; }

private:
    void drop_index();

    std::string provider_;
    std::string model_;
    std::string endpoint_;
    std::string key_;
    std::shared_ptr<HttpTap> tap_;
    uint32_t dim_ = 0;
    size_t capacity_ = kInitialCapacity;
    uint64_t next_id_ = 0;
    std::map<uint64_t, SemanticEntry> entries_;
    HttpPostLimits limits_;
    // The index keeps a pointer into the space, so the space is declared first and outlives it.
    std::unique_ptr<hnswlib::L2Space> space_;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

}  // namespace lirn
