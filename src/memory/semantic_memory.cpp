// Semantic memory: embedding requests, the HNSW index and the "SVEC" file.
#include "memory/semantic_memory.h"

// The library's SSE path prefetches one neighbour id past the end of a full link list,
// reading outside its allocation; its plain path reads only what it allocated.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "memory/binary_io.h"
#include "memory/durable_file.h"
#include "modules/http.h"
#include "modules/json.h"
#include "providers/provider_http.h"

namespace lirn {

using HnswIndex = hnswlib::HierarchicalNSW<float>;

// ---------------------------------------------------------------------------
// The memory

EmbedConfig host_embed_config(const std::string& endpoint, std::shared_ptr<HttpTap> tap) {
    // An empty endpoint keeps the default from EmbedConfig, and so do provider, model, key and
    // dim, which are not set here.
    EmbedConfig config;
    if (!endpoint.empty()) config.endpoint = endpoint;
    config.tap = std::move(tap);
    return config;
}

// A negative dimension becomes 0 before the cast, as -1 would otherwise turn into 4294967295. No
// index is built yet; that waits for ensure_index or a load.
SemanticMemory::SemanticMemory(EmbedConfig config)
    : provider_(std::move(config.provider)),
      model_(std::move(config.model)),
      endpoint_(std::move(config.endpoint)),
      key_(std::move(config.key)),
      tap_(std::move(config.tap)),
      dim_(config.dim < 0 ? 0 : static_cast<uint32_t>(config.dim)) {}

// Defined here and not in the header, because the header only forward-declares the hnswlib types
// and unique_ptr needs them complete to delete them.
SemanticMemory::~SemanticMemory() = default;

// The index goes first because it holds a pointer into the space. Entries, dim_ and capacity_ stay
// as they are, so a caller that changes the width has to clear the entries itself.
void SemanticMemory::drop_index() {
    index_.reset();
    space_.reset();
}

namespace {

// The numbers of a JSON list as floats; empty when any item is not a number.
std::vector<float> float_list(const LirnValue* list) {
    if (!list || !list->is_list()) return {};
    std::vector<float> out;
    out.reserve(list->items().size());
    for (const LirnValue& item : list->items()) {
        // One item of another type voids the whole list; skipping it would shift the later
        // components and shorten the vector.
        if (!item.is_number()) return {};
        out.push_back(static_cast<float>(item.number()));
    }
    return out;
}

// The vector of an /api/embed answer ({"embeddings":[[...]]}) or of the older /api/embeddings
// one ({"embedding":[...]}); empty when it holds neither.
std::vector<float> answer_vector(const std::string& body) {
    LirnValue answer;
    try {
        answer = json_read_strict(body);
    } catch (const std::runtime_error&) {
        return {};
    }
    const LirnValue* embeddings = answer.find("embeddings");
    // Only the first vector counts, since embed sends a single input. Once "embeddings" is a list
    // it decides the result, even when empty; "embedding" is looked at only when there is no such
    // list.
    if (embeddings && embeddings->is_list()) return embeddings->items().empty() ? std::vector<float>{} : float_list(&embeddings->items()[0]);
    return float_list(answer.find("embedding"));
}

}  // namespace

// Gets the vector for one text by a POST to the embedding service. An empty vector stands for a
// failed request, a status outside 200 to 299 or an unusable answer, so callers must test for it;
// an interruption is thrown instead.
std::vector<float> SemanticMemory::embed(const std::string& text, const ExecutionControl& control) {
    std::string body = "{\"model\":\"" + json_escape_str(model_) + "\",\"input\":\"" + json_escape_str(text) + "\"}";
    std::string url = join_url(endpoint_, "api/embed");
    HttpOptions options;
    // The limits are in milliseconds and the options in seconds: 120000 becomes 120.0.
    options.timeout = static_cast<double>(limits_.exchange_timeout_ms) / 1000.0;
    options.connect_timeout = static_cast<double>(limits_.connect_timeout_ms) / 1000.0;
    options.max_body_bytes = limits_.max_response_bytes;
    try {
        add_request_header(options, "Content-Type", "application/json");
        // The key goes only where nobody on the way can read it: over HTTPS, or to this machine.
        if (!key_.empty()) {
            // The refusal comes before tapped_request, so neither the key nor the text leaves in
            // that case and the caller sees an ordinary empty result.
            if (url.compare(0, 8, "https://") != 0 && !is_loopback_url(url)) return {};
            add_request_header(options, "Authorization", "Bearer " + key_);
        }
        HttpResponse response = tapped_request(tap_.get(), "embed", HttpMethod::Post, url, std::move(body), options, control);
        if (response.status < 200 || response.status > 299) return {};
        return answer_vector(response.body);
    } catch (const ExecutionInterrupted&) {
        // This handler stands first so that an interruption reaches the caller and is not turned
        // into an empty vector by the handler below.
        throw;
    } catch (const std::runtime_error&) {
        return {};
    }
}

// Builds an empty index for the current dim_ and does nothing when one exists, so dim_ must be
// settled before the call. The numbers are M (links per point), ef_construction and the random
// seed; load_from uses the same ones when it rebuilds an index.
void SemanticMemory::ensure_index() {
    if (index_) return;
    space_ = std::make_unique<hnswlib::L2Space>(dim_);
    index_ = std::make_unique<HnswIndex>(space_.get(), capacity_, 16, 200, 100);
}

// Embeds the text, adds its vector to the index under next_id_ and then records the entry under
// the same id. That shared id is how search gets from a found point back to its text.
bool SemanticMemory::index(const std::string& text, const std::string& metadata, const ExecutionControl& control) {
    std::vector<float> vector = embed(text, control);
    if (vector.empty() || vector.size() > kMaxDimension) return false;
    // One index holds vectors of one width only. When the service answers with another width, for
    // example 1024 after 768, the old points cannot be compared with the new one, so index,
    // entries and ids start over.
    if (vector.size() != dim_) {
        dim_ = static_cast<uint32_t>(vector.size());
        drop_index();
        entries_.clear();
        next_id_ = 0;
    }
    try {
        ensure_index();
        // Slots, not ids, fill the index: a loaded file's next id says nothing about free room.
        if (index_->cur_element_count >= capacity_) {
            capacity_ *= 2;
            index_->resizeIndex(capacity_);
        }
        // addPoint copies the floats into the index's own memory, which is why the vector can
        // still be moved into the entry afterwards.
        index_->addPoint(vector.data(), static_cast<hnswlib::labeltype>(next_id_));
    } catch (const std::exception&) {
        return false;
    }
    // Reached only after addPoint succeeded, so a throw above leaves no entry without a point, and
    // the id is not used up.
    entries_[next_id_] = SemanticEntry{text, metadata, std::move(vector)};
    ++next_id_;
    return true;
}

// Embeds the query, asks the index for the nearest points and returns their entries, nearest
// first. A failed embedding or index error gives an empty list, just like a search without
// matches.
std::vector<SemanticHit> SemanticMemory::search(const std::string& text, int64_t k, const ExecutionControl& control) {
    // These cases are settled before embed, so they cost no request.
    if (!index_ || next_id_ == 0 || k <= 0) return {};
    std::vector<float> query = embed(text, control);
    // The index reads dim_ floats from the query pointer without knowing its length, so a query of
    // another width must not reach it.
    if (query.empty() || query.size() != dim_) return {};
    // No more hits are asked for than ids were handed out: k = 5 with next_id_ = 3 asks for 3.
    // Since k is positive here, the cast to unsigned keeps its value.
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(k), next_id_));

    std::vector<std::pair<float, hnswlib::labeltype>> found;
    try {
        auto heap = index_->searchKnn(query.data(), wanted);
        // The heap gives up its farthest point first, so the list is filled in the reverse of the
        // wanted order and needs the sort below.
        while (!heap.empty()) {
            found.push_back(heap.top());
            heap.pop();
        }
    } catch (const std::exception&) {
        return {};
    }
    // By distance, then by id; a NaN distance (from a NaN component) sorts last.
    auto rank = [](float d) { return std::isnan(d) ? INFINITY : d; };
    // Mapping NaN to infinity keeps the comparison a strict weak ordering, which std::sort
    // requires; a raw NaN would compare as neither less nor greater. Equal distances fall back to
    // the id, so the order is repeatable.
    std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
        float da = rank(a.first), db = rank(b.first);
        return da != db ? da < db : a.second < b.second;
    });

    std::vector<SemanticHit> hits;
    for (const auto& [distance, id] : found) {
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        // The score falls as the distance grows: distance 0 gives 1, distance 3 gives 0.25.
        hits.push_back(SemanticHit{it->second.text, it->second.metadata, 1.0f / (1.0f + distance)});
    }
    return hits;
}

// ---------------------------------------------------------------------------
// The "SVEC" file

namespace {

const char kMagic[4] = {'S', 'V', 'E', 'C'};
const char kIndexMarker[4] = {'W', 'S', 'N', 'H'};
constexpr uint32_t kVersion = 1;

// The index library reads and writes only named files; each use gets its own.
constexpr const char* kIndexTempSuffix = ".hnsw-";

// Reads the file as raw bytes and replaces what out held. False means that it could not be opened
// or that the stream went bad while reading.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Stores the bit pattern and not a decimal form, so read_float gives back exactly the same value;
// 1.0f is written as 0x3F800000.
void write_float(std::ostream& out, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    write_u32(out, bits);
}

bool read_float(BinaryReader& reader, float& value) {
    uint32_t bits = 0;
    if (!reader.read_u32(bits)) return false;
    std::memcpy(&value, &bits, sizeof(value));
    return true;
}

// The header of the library's index serialisation, field by field as it writes them.
struct HnswHeader {
    // The library writes these fields raw, in native width and byte order. The types here and the
    // order of reading in read_hnsw_header must therefore match the library's own, or every later
    // field is read from the wrong place.
    size_t offset_level0;
    size_t max_elements;
    size_t element_count;
    size_t size_data_per_element;
    size_t label_offset;
    size_t offset_data;
    int max_level;
    hnswlib::tableint entry_point;
    size_t max_m;
    size_t max_m0;
    size_t m;
    double mult;
    size_t ef_construction;
};

// Walks through a byte string with bounds checks. pos_ never passes the end, so the subtractions
// cannot wrap around. It holds only a reference, so the string must outlive the cursor.
class ByteCursor {
public:
    explicit ByteCursor(const std::string& bytes) : bytes_(bytes) {}
    template <typename T>
    bool take(T& out) {
        if (bytes_.size() - pos_ < sizeof(T)) return false;
        // Copying by memcpy works at any offset, whereas a cast pointer would need the right
        // alignment.
        std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    bool skip(size_t n) {
        if (bytes_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    size_t pos() const { return pos_; }
    size_t left() const { return bytes_.size() - pos_; }

private:
    const std::string& bytes_;
    size_t pos_ = 0;
};

bool read_hnsw_header(ByteCursor& cursor, HnswHeader& h) {
    return cursor.take(h.offset_level0) && cursor.take(h.max_elements) && cursor.take(h.element_count) &&
           cursor.take(h.size_data_per_element) && cursor.take(h.label_offset) && cursor.take(h.offset_data) &&
           cursor.take(h.max_level) && cursor.take(h.entry_point) && cursor.take(h.max_m) && cursor.take(h.max_m0) &&
           cursor.take(h.m) && cursor.take(h.mult) && cursor.take(h.ef_construction);
}

// Recomputes the layout that the library would use for this m and dim, and accepts only a header
// that agrees. With m = 16 and dim = 768, links0 is 32 * 4 + 4 = 132, the vector takes 3072 bytes,
// and the label therefore starts at 3204.
bool hnsw_layout_fits(const HnswHeader& h, uint32_t dim, size_t capacity) {
    // Bounding m first keeps the sizes below from overflowing, and m >= 2 keeps log(m) above 0 for
    // the division further down.
    if (h.offset_level0 != 0 || h.m < 2 || h.m > 10000 || h.max_m != h.m || h.max_m0 != 2 * h.m) return false;
    size_t links0 = h.max_m0 * sizeof(hnswlib::tableint) + sizeof(hnswlib::linklistsizeint);
    size_t data = size_t(dim) * sizeof(float);
    if (h.offset_data != links0 || h.label_offset != links0 + data ||
        h.size_data_per_element != links0 + data + sizeof(hnswlib::labeltype)) {
        return false;
    }
    // New points draw their level from mult; a wild value would ask for absurd link lists.
    double expected_mult = 1 / std::log(1.0 * h.m);
    // For m = 16 the expected value is 1 / ln 16, about 0.3607. The small tolerance allows for
    // rounding differences in the logarithm.
    if (!std::isfinite(h.mult) || std::fabs(h.mult - expected_mult) > 1e-9 * expected_mult) return false;
    // The loader is given this capacity as its maximum, so the stored points have to fit into it.
    if (h.element_count > capacity) return false;
    if (h.element_count == 0) return h.max_level == -1 && h.entry_point == hnswlib::tableint(-1);
    // A search starts at the entry point, so it has to be one of the stored points.
    return h.max_level >= 0 && h.entry_point < h.element_count;
}

// The count is only the first two bytes of the four-byte list head. At level 0 the library keeps
// its deletion mark in the third byte, so reading all four as a number would mix the two.
uint16_t list_count(const std::string& bytes, size_t at) {
    uint16_t count = 0;
    std::memcpy(&count, bytes.data() + at, sizeof(count));
    return count;
}

// Checks one link list starting at offset at. The caller must have made sure that a full list of
// max_count ids lies inside bytes; the count is tested first, so the loop stays within that room.
bool neighbours_valid(const std::string& bytes, size_t at, size_t max_count, const std::vector<size_t>& levels,
                      size_t level) {
    size_t count = list_count(bytes, at);
    if (count > max_count) return false;
    for (size_t j = 0; j < count; ++j) {
        hnswlib::tableint neighbour = 0;
        std::memcpy(&neighbour, bytes.data() + at + sizeof(hnswlib::linklistsizeint) + j * sizeof(neighbour),
                    sizeof(neighbour));
        // A neighbour must exist and must itself reach this level, because the library goes on to
        // read the neighbour's own list at the same level.
        if (neighbour >= levels.size() || levels[neighbour] < level) return false;
    }
    return true;
}

// The library trusts its file completely; these checks make sure every offset,
// count and neighbour id it will follow stays inside what it allocates.
bool hnsw_bytes_valid(const std::string& bytes, uint32_t dim, size_t capacity) {
    ByteCursor cursor(bytes);
    HnswHeader h{};
    if (!read_hnsw_header(cursor, h) || !hnsw_layout_fits(h, dim, capacity)) return false;
    size_t level0_start = cursor.pos();
    // Dividing the bytes left avoids the overflow that multiplying a huge element_count could
    // cause. The divisor is not zero, as the layout check has already fixed it. The skip after
    // this therefore cannot fail.
    if (h.element_count > cursor.left() / h.size_data_per_element) return false;
    cursor.skip(h.element_count * h.size_data_per_element);

    size_t links_per_level = h.max_m * sizeof(hnswlib::tableint) + sizeof(hnswlib::linklistsizeint);
    std::vector<size_t> levels(h.element_count);
    std::vector<size_t> upper_start(h.element_count);
    // After the level-0 block comes, for each point, a byte count and then its lists for the upper
    // levels. With m = 16 one list takes 16 * 4 + 4 = 68 bytes: a size of 136 means two upper
    // levels, 0 means level 0 only, and 100 is refused.
    for (size_t i = 0; i < h.element_count; ++i) {
        uint32_t size = 0;
        if (!cursor.take(size) || size % links_per_level != 0) return false;
        levels[i] = size / links_per_level;
        if (levels[i] > static_cast<size_t>(h.max_level)) return false;
        upper_start[i] = cursor.pos();
        if (!cursor.skip(size)) return false;
    }
    if (cursor.left() != 0 || levels[h.entry_point] != static_cast<size_t>(h.max_level)) return false;

    // This needs a second pass, because a link may point to a later point whose level is known
    // only after the first pass has read them all.
    for (size_t i = 0; i < h.element_count; ++i) {
        if (!neighbours_valid(bytes, level0_start + i * h.size_data_per_element, h.max_m0, levels, 0)) return false;
        for (size_t level = 1; level <= levels[i]; ++level) {
            // Upper lists start with level 1, hence level - 1: with lists of 68 bytes, level 2
            // begins 68 bytes after upper_start.
            if (!neighbours_valid(bytes, upper_start[i] + (level - 1) * links_per_level, h.max_m, levels, level)) {
                return false;
            }
        }
    }
    return true;
}

// Loads verified index bytes through the library's file loader.
std::unique_ptr<HnswIndex> load_hnsw(const std::string& bytes, hnswlib::L2Space& space, size_t capacity,
                                     const std::string& temp_beside) {
    // The index library takes a path, so the bytes go through a temporary file. The returned index
    // keeps a pointer into space, which the caller must keep alive for as long as the index.
    TempFile temp(temp_beside, kIndexTempSuffix);
    if (!temp.ok() || !temp.write(bytes)) return nullptr;
    std::unique_ptr<HnswIndex> index;
    try {
        index = std::make_unique<HnswIndex>(&space, temp.path(), false, capacity);
    } catch (const std::exception&) {
        return nullptr;
    }
    // The loader only adds to this counter, which its constructor never set.
    index->num_deleted_ = 0;
    // With the counter at 0, the marks on the loaded points are counted once, so that the number
    // agrees with the index.
    for (size_t i = 0; i < index->cur_element_count; ++i) {
        if (index->isMarkedDeleted(static_cast<hnswlib::tableint>(i))) ++index->num_deleted_;
    }
    return index;
}

// An entry as read from the file, held in file order until the whole file has been accepted and it
// can move into the map.
struct RawEntry {
    uint64_t id = 0;
    SemanticEntry entry;
};

// The entries and the index of a file must describe the same points: each label is the
// id of an entry, no label repeats, and every entry id is there (entries of dimension 0
// have no vector and so no point). Runs after hnsw_bytes_valid accepted the bytes.
bool index_matches_entries(const std::string& bytes, const std::vector<RawEntry>& raw, uint32_t dim) {
    ByteCursor cursor(bytes);
    HnswHeader h{};
    if (!read_hnsw_header(cursor, h)) return false;
    std::set<uint64_t> ids;
    if (dim > 0) {
        for (const RawEntry& r : raw) ids.insert(r.id);
    }
    // Equal counts, labels that are all known ids and no repeated label together prove that both
    // sets are the same. With ids 0, 1, 2 and labels 0, 1, 1, the second insert of 1 fails.
    if (h.element_count != ids.size()) return false;
    std::set<uint64_t> labels;
    for (size_t i = 0; i < h.element_count; ++i) {
        hnswlib::labeltype label = 0;
        // The cursor stands just behind the header, where the level-0 block begins, so each label
        // lies label_offset bytes into its point's record.
        std::memcpy(&label, bytes.data() + cursor.pos() + i * h.size_data_per_element + h.label_offset, sizeof(label));
        if (ids.count(label) == 0 || !labels.insert(label).second) return false;
    }
    return true;
}

}  // namespace

// Checks that everything can be read back, lets the library serialise the index, builds the whole
// file in memory and only then replaces the target. A false before replace_file leaves the file at
// path as it was.
bool SemanticMemory::persist(const std::string& path, const ExecutionControl* control) const {
    // The number of entries is stored in 32 bits, hence the upper limit.
    if (!index_ || entries_.empty() || entries_.size() > UINT32_MAX) return false;
    if (provider_.size() > kMaxFileString || model_.size() > kMaxFileString) return false;
    for (const auto& [id, entry] : entries_) {
        if (entry.text.size() > kMaxFileString || entry.metadata.size() > kMaxFileString) return false;
        // The file holds dim_ once and no length per vector, so one vector of another width would
        // shift everything after it when read.
        if (entry.embedding.size() != dim_) return false;
    }

    std::string index_bytes;
    {
        TempFile temp(path, kIndexTempSuffix);
        if (!temp.ok()) return false;
        try {
            index_->saveIndex(temp.path());
        } catch (const std::exception&) {
            return false;
        }
        if (!read_file(temp.path(), index_bytes) || index_bytes.empty()) return false;
    }

    std::ostringstream out(std::ios::binary);
    out.write(kMagic, 4);
    write_u32(out, kVersion);
    write_u32(out, dim_);
    write_u64(out, next_id_);
    write_u32(out, static_cast<uint32_t>(entries_.size()));
    write_string(out, provider_);
    write_string(out, model_);
    for (const auto& [id, entry] : entries_) {
        write_u64(out, id);
        write_string(out, entry.text);
        write_string(out, entry.metadata);
        for (float value : entry.embedding) write_float(out, value);
    }
    // The marker tells load_from that an index follows. No length is stored: all bytes after it
    // belong to the index.
    out.write(kIndexMarker, 4);
    out.write(index_bytes.data(), static_cast<std::streamsize>(index_bytes.size()));
    return replace_file(path, out.view(), control);
}

bool SemanticMemory::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in && load_from(in, path);
}

// Reads and checks everything into locals and replaces the members only at the end, so a refused
// file leaves the memory unchanged. Endpoint, key and tap are not part of the file and stay as
// set.
bool SemanticMemory::load_from(std::istream& in, const std::string& temp_beside) {
    BinaryReader reader(in);
    char magic[4] = {};
    uint32_t version = 0, dim = 0, count = 0;
    uint64_t next_id = 0;
    std::string provider, model;
    if (!reader.read_bytes(magic, 4) || !reader.read_u32(version)) return false;
    if (std::memcmp(magic, kMagic, 4) != 0 || version > kVersion) return false;
    // Anything cut short, or a string beyond the limit, makes the file unusable:
    // the state is only replaced by a file that reads completely.
    if (!reader.read_u32(dim) || !reader.read_u64(next_id) || !reader.read_u32(count) ||
        !reader.read_string(provider) || !reader.read_string(model)) {
        return false;
    }
    if (dim > kMaxDimension) return false;
    // The least an entry can take: 8 bytes for the id, 4 for each of two empty strings and 4 per
    // component. For dim 768 that is 3088 bytes, so a count that the remaining bytes cannot hold
    // is refused before memory is reserved for it.
    uint64_t smallest_entry = 8 + 4 + 4 + uint64_t(dim) * 4;
    if (count > reader.remaining() / smallest_entry) return false;

    std::vector<RawEntry> raw(count);
    for (RawEntry& r : raw) {
        if (!reader.read_u64(r.id) || !reader.read_string(r.entry.text) || !reader.read_string(r.entry.metadata)) {
            return false;
        }
        r.entry.embedding.resize(dim);
        for (float& value : r.entry.embedding) {
            if (!read_float(reader, value)) return false;
        }
    }

    char marker[4] = {};
    // A missing marker is no error: the index is then rebuilt from the entries. Once the marker is
    // there, a faulty index makes the whole file unusable instead of being rebuilt.
    bool has_index = reader.remaining() >= 4 && reader.read_bytes(marker, 4) && std::memcmp(marker, kIndexMarker, 4) == 0;
    // Leaves room for at least 1000 more points: 500 entries give 10000, 12000 entries give 13000.
    size_t capacity = std::max<size_t>(size_t(count) + 1000, kInitialCapacity);
    auto space = std::make_unique<hnswlib::L2Space>(dim);
    std::unique_ptr<HnswIndex> index;
    if (has_index) {
        std::string bytes(reader.remaining(), '\0');
        if (!reader.read_bytes(bytes.data(), bytes.size()) || !hnsw_bytes_valid(bytes, dim, capacity) ||
            !index_matches_entries(bytes, raw, dim)) {
            return false;
        }
        index = load_hnsw(bytes, *space, capacity, temp_beside);
        if (!index) return false;
    } else if (!raw.empty()) {
        // A file without entries gets its index from ensure_index on first use, exactly
        // as it would be built here; building it now would let a few header bytes
        // announcing a wide dimension reserve hundreds of megabytes for nothing.
        try {
            index = std::make_unique<HnswIndex>(space.get(), capacity, 16, 200, 100);
            std::vector<const RawEntry*> by_id;
            for (const RawEntry& r : raw) by_id.push_back(&r);
            // Points go in by ascending id. The stable sort keeps entries with the same id in file
            // order, so the last one updates the point, just as the last one wins in entries_
            // below. The pointers stay valid because raw is not resized.
            std::stable_sort(by_id.begin(), by_id.end(), [](const RawEntry* a, const RawEntry* b) { return a->id < b->id; });
            for (const RawEntry* r : by_id) {
                if (!r->entry.embedding.empty()) index->addPoint(r->entry.embedding.data(), r->id);
            }
        } catch (const std::exception&) {
            return false;
        }
    }

    // Nothing has been changed up to here. The old index must go before its space is replaced, as
    // it still points into it.
    drop_index();
    entries_.clear();
    dim_ = dim;
    next_id_ = next_id;
    provider_ = std::move(provider);
    model_ = std::move(model);
    capacity_ = capacity;
    // Moving the unique_ptr leaves the space at its address, so the pointer that the new index
    // holds stays good.
    space_ = std::move(space);
    index_ = std::move(index);
    for (RawEntry& r : raw) entries_[r.id] = std::move(r.entry);
    // A file without entries still replaces the state but reports false.
    return !entries_.empty();
}

}  // namespace lirn
