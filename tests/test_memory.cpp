// Scoped store, semantic memory and the memory module: file formats, TTLs, search and waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "memory/durable_file.h"
#include "memory/memory_store.h"
#include "memory/semantic_memory.h"
#include "modules/json.h"
#include "modules/memory_module.h"
#include "support/fake_embedding_server.h"

namespace lirn {
namespace {

using test::FakeEmbeddingServer;

// ---------------------------------------------------------------------------
// Helpers

class TempFiles {
public:
    // The folder name joins the process id and a counter, so test programs running side by side
    // and several instances inside one process get different folders. The first instance of
    // process 4242 gets lirn-memtest-4242-0.
    TempFiles() {
        dir_ = std::filesystem::temp_directory_path() /
               ("lirn-memtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
    }
    // Removes whatever a test left behind, including lock files and the temporaries of killed
    // writers. A forked child must leave with _exit, because running this destructor there would
    // delete the folder under its parent.
    ~TempFiles() { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Names in the folder, sorted.
    std::vector<std::string> names() const {
        // directory_iterator gives no fixed order, and the tests compare the result with literal
        // lists, hence the sort.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Whether a name containing `part` is in the folder.
    bool has_name_with(const std::string& part) const {
        for (const std::string& n : names()) {
            if (n.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
};

// Reads the file as raw bytes. A file that can't be opened comes back as an empty string with no
// error, so callers check elsewhere that it exists.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any earlier content, so one path can be reused for a series of broken files without
// bytes of a longer predecessor showing behind a shorter one.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian builder for hand-made files.
struct Bytes {
    std::string data;
    Bytes& raw(const std::string& s) {
        data += s;
        return *this;
    }
    Bytes& u32(uint32_t v) {
        // The shift binds tighter than the mask, so this takes byte i counted from the low end:
        // 0x01020304 is appended as 04 03 02 01 whatever the byte order of the host.
        for (int i = 0; i < 4; ++i) data += static_cast<char>(v >> (8 * i) & 0xFF);
        return *this;
    }
    Bytes& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) data += static_cast<char>(v >> (8 * i) & 0xFF);
        return *this;
    }
    // Strings carry a 32-bit length and no terminator: "key" becomes 03 00 00 00 followed by its
    // three letters.
    Bytes& str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
    Bytes& f32(float f) {
        // Copies the bit pattern instead of converting the number, so 1.0f is written as the
        // integer 0x3F800000 and goes through the same low-byte-first path.
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return u32(bits);
    }
    // One entry of the key-value file: key, value, 64-bit timestamp, 32-bit ttl. For "a" and "1"
    // that is 5 + 5 + 8 + 4 = 22 bytes, the size the cut cases further down rely on.
    Bytes& kv_entry(const std::string& key, const std::string& value, int64_t ts, uint32_t ttl) {
        return str(key).str(value).u64(static_cast<uint64_t>(ts)).u32(ttl);
    }
};

struct LogLine {
    LirnLogLevel level;
    std::string text;
};

struct CapturedLog {
    std::vector<LogLine> lines;
    // The returned sink holds a pointer to this object, so the object has to stay alive and in
    // place for as long as the sink is in use.
    LogSink sink() {
        return [this](LirnLogLevel level, const std::string& text) { lines.push_back({level, text}); };
    }
    // Compares level and whole text, not a part of it, which makes the exact log wording something
    // the tests hold fixed.
    bool has(LirnLogLevel level, const std::string& text) const {
        for (const LogLine& l : lines) {
            if (l.level == level && l.text == text) return true;
        }
        return false;
    }
};

LirnValue S(const std::string& s) { return LirnValue::make_string(s); }
LirnValue N(double n) { return LirnValue::make_number(n); }

// ---------------------------------------------------------------------------
// MemoryStore

TEST(MemoryStore, ScopesAreSeparateAndUnknownWordsMeanRuntime) {
    EXPECT_EQ(mem_scope_from_word("session"), MemScope::Session);
    EXPECT_EQ(mem_scope_from_word("shared"), MemScope::Shared);
    EXPECT_EQ(mem_scope_from_word("persistent"), MemScope::Persistent);
    EXPECT_EQ(mem_scope_from_word("runtime"), MemScope::Runtime);
    EXPECT_EQ(mem_scope_from_word("other"), MemScope::Runtime);
    // Matching is case sensitive, so a capitalised scope word falls back to Runtime like an
    // unknown one.
    EXPECT_EQ(mem_scope_from_word("Shared"), MemScope::Runtime);

    MemoryStore store;
    store.store("k", "shared value", MemScope::Shared);
    store.store("k", "runtime value", MemScope::Runtime);
    EXPECT_EQ(store.get("k", MemScope::Shared), "shared value");
    EXPECT_EQ(store.get("k", MemScope::Runtime), "runtime value");
    // The key exists in two other scopes by now; a lookup does not fall through from one scope to
    // the next.
    EXPECT_FALSE(store.has("k", MemScope::Session));
    store.clear(MemScope::Runtime);
    EXPECT_TRUE(store.has("k", MemScope::Shared));
    store.clear_all();
    EXPECT_EQ(store.size(MemScope::Shared), 0u);
}

TEST(MemoryStore, ExpiredEntriesAreHiddenButKept) {
    MemoryStore store;
    int64_t now = 1'000'000;
    // The clock captures now by reference, so the test moves time by changing the variable and
    // needs no sleeping.
    store.set_clock([&] { return now; });
    store.store("short", "v", MemScope::Runtime, 1);
    store.store("forever", "w", MemScope::Runtime, 0);
    now += 1;  // age 1 == ttl: still live
    EXPECT_EQ(store.get("short", MemScope::Runtime), "v");
    // The age is now 2 against a ttl of 1, so the entry is expired. get reports that with an empty
    // string, the same answer as for an empty value, which is why has is checked as well.
    now += 1;
    EXPECT_EQ(store.get("short", MemScope::Runtime), "");
    EXPECT_FALSE(store.has("short", MemScope::Runtime));
    // Expiry only hides an entry from get and has. size and keys still count it, and a caller must
    // not take them for the number of readable entries.
    EXPECT_EQ(store.size(MemScope::Runtime), 2u);
    EXPECT_EQ(store.keys(MemScope::Runtime).size(), 2u);
    // A ttl of 0 means no expiry, however old the entry gets.
    now += 1'000'000'000;
    EXPECT_EQ(store.get("forever", MemScope::Runtime), "w");
    // A timestamp from the future (a clock set back) is not expired.
    now = 0;
    // The stamp is 1000000 and the clock says 0, so the age is -1000000. Computed as an unsigned
    // number it would be huge and the entry would wrongly count as expired.
    EXPECT_TRUE(store.has("short", MemScope::Runtime));
}

TEST(MemoryStore, PersistWritesTheKvstLayoutOfThePersistentScopeOnly) {
    TempFiles files;
    MemoryStore store;
    // Eight different bytes make a wrong byte order or width visible: the file must hold 08 07 06
    // 05 04 03 02 01 at the timestamp.
    store.set_clock([] { return int64_t(0x0102030405060708); });
    store.store("key", "value", MemScope::Persistent, 7);
    store.store("elsewhere", "x", MemScope::Shared);
    ASSERT_TRUE(store.persist(files.path("m.kv")));
    // Header of magic, version 1 and count 1 (12 bytes), then one entry of 7 + 9 + 8 + 4 = 28
    // bytes. The count of 1 and the exact comparison also show that the Shared entry stayed out of
    // the file.
    std::string expected = Bytes().raw("KVST").u32(1).u32(1).kv_entry("key", "value", 0x0102030405060708, 7).data;
    EXPECT_EQ(read_bytes(files.path("m.kv")), expected);
    // persist does not create missing parent folders; it reports failure instead.
    EXPECT_FALSE(store.persist(files.path("no/such/dir/m.kv")));
}

TEST(MemoryStore, LoadMergesLiveEntriesIntoThePersistentScope) {
    TempFiles files;
    int64_t now = 5000;
    MemoryStore writer;
    writer.set_clock([&] { return now; });
    writer.store("keep", "1", MemScope::Persistent, 0);
    writer.store("expires", "2", MemScope::Persistent, 10);
    writer.store("replaced", "new", MemScope::Persistent, 0);
    writer.store("runtime only", "x", MemScope::Runtime);
    ASSERT_TRUE(writer.persist(files.path("m.kv")));

    MemoryStore reader;
    reader.set_clock([&] { return now; });
    // The reader already holds an older value under a key of the file, one key the file lacks, and
    // a Runtime key of the same name as the writer's. Together they show what a merge replaces and
    // what it leaves alone.
    reader.store("replaced", "old", MemScope::Persistent);
    reader.store("other", "stays", MemScope::Persistent);
    reader.store("runtime only", "mine", MemScope::Runtime);
    // Eleven units after writing, "expires" has age 11 against ttl 10 and is dead before the load
    // starts.
    now += 11;
    ASSERT_TRUE(reader.load(files.path("m.kv")));
    EXPECT_EQ(reader.get("keep", MemScope::Persistent), "1");
    // Loading keeps the written timestamp rather than stamping 5011, so a saved ttl goes on
    // running from the time of the original store.
    EXPECT_EQ(reader.scope_map(MemScope::Persistent).at("keep").timestamp, 5000);
    // Looks in the map itself, since get would also hide an expired entry that had been loaded.
    // Dead entries are dropped here, not carried along hidden.
    EXPECT_EQ(reader.scope_map(MemScope::Persistent).count("expires"), 0u);
    EXPECT_EQ(reader.get("replaced", MemScope::Persistent), "new");
    EXPECT_EQ(reader.get("other", MemScope::Persistent), "stays");
    EXPECT_EQ(reader.get("runtime only", MemScope::Runtime), "mine");
    // "keep", "replaced" and "other" make three.
    EXPECT_EQ(reader.size(MemScope::Persistent), 3u);
}

TEST(MemoryStore, LoadRefusesForeignHeadersAndKeepsCompleteEntriesOfShortFiles) {
    TempFiles files;
    std::string one = Bytes().kv_entry("a", "1", 100, 0).data;
    std::string two = Bytes().kv_entry("b", "2", 100, 0).data;
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        size_t entries;
    };
    // A bad magic, a version above 1 or a count above 1000000 refuses the file. Once those pass,
    // running out of bytes is no failure: the complete entries are kept. In the cut case the nine
    // bytes of the second entry cover its key (5) and the length of its value (4), but not the
    // value itself, so one entry remains.
    std::vector<Case> cases = {
        {"version 0", Bytes().raw("KVST").u32(0).u32(1).data + one, true, 1},
        {"version 2", Bytes().raw("KVST").u32(2).u32(1).data + one, false, 0},
        {"other magic", Bytes().raw("KVSX").u32(1).u32(1).data + one, false, 0},
        {"count over limit", Bytes().raw("KVST").u32(1).u32(1000001).data + one, false, 0},
        {"count at limit, short", Bytes().raw("KVST").u32(1).u32(1000000).data + one, true, 1},
        {"cut inside second entry", Bytes().raw("KVST").u32(1).u32(2).data + one + two.substr(0, 9), true, 1},
        {"cut before the count", Bytes().raw("KVST").u32(1).data, true, 0},
        {"cut inside the header", std::string("KVS"), false, 0},
        {"empty file", std::string(), false, 0},
    };
    for (const Case& c : cases) {
        write_bytes(files.path("f"), c.bytes);
        // A new store per case, because load merges and entries of an earlier case would otherwise
        // count here too.
        MemoryStore store;
        EXPECT_EQ(store.load(files.path("f")), c.ok) << c.name;
        EXPECT_EQ(store.size(MemScope::Persistent), c.entries) << c.name;
    }
    MemoryStore store;
    EXPECT_FALSE(store.load(files.path("missing")));
}

TEST(MemoryStore, OversizedStringLengthEndsReading) {
    TempFiles files;
    // After the first entry comes a key length just over 64 MiB. Skipping only the
    // length would misread the bytes behind it as a further entry "evil".
    std::string disguised = Bytes().kv_entry("evil", "x", 100, 0).data;
    // The count promises three entries, the first is sound, and the length that follows is
    // 67108865, one more than the 64 MiB limit.
    std::string bytes = Bytes().raw("KVST").u32(1).u32(3).kv_entry("good", "1", 100, 0).u32((64u << 20) + 1).data;
    bytes += disguised;
    write_bytes(files.path("f"), bytes);
    MemoryStore store;
    // Still a success, as with a file that is cut short: the header was accepted and the complete
    // entry before the bad length is kept.
    EXPECT_TRUE(store.load(files.path("f")));
    EXPECT_EQ(store.size(MemScope::Persistent), 1u);
    EXPECT_EQ(store.get("good", MemScope::Persistent), "1");
}

// ---------------------------------------------------------------------------
// Embedding client pieces

TEST(SemanticMemory, JsonEscapeLeavesNoRawControlBytes) {
    EXPECT_EQ(json_escape_str("a\"b\\c\td\ne\rf"), "a\\\"b\\\\c\\td\\ne\\rf");
    EXPECT_EQ(json_escape_str(std::string("\x01\x1f\b\f", 4)), "\\u0001\\u001f\\b\\f");
    // UTF-8 bytes and 0x7f pass through unchanged, because JSON demands escapes only below 0x20
    // and for the quote and the backslash.
    EXPECT_EQ(json_escape_str("caf\xc3\xa9 \x7f"), "caf\xc3\xa9 \x7f");
}

TEST(SemanticMemory, EmbedSendsTheRequestAndReadsBothAnswerShapes) {
    FakeEmbeddingServer server;
    EmbedConfig config;
    config.endpoint = server.endpoint();
    config.model = "my\"model";
    SemanticMemory memory(config);
    ExecutionControl control;

    // Mixes a newline, a tab, a bare control byte, quotes and a trailing backslash, so a mistake
    // in the escaping would break the request body or change the text.
    std::string text = "line1\nline2\ttab \x01 \"q\" \\";
    server.set_vector(text, {0.1f, 0.2f, 0.3f});
    // The floats are compared exactly, so they must survive the trip through JSON text without
    // losing a bit.
    EXPECT_EQ(memory.embed(text, control), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")), "POST /api/embed HTTP/1.1");
    EXPECT_NE(requests[0].head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(requests[0].head.find("\r\ncontent-type: application/json"), std::string::npos) << requests[0].head;
    // Leaving out the first letter lets one search cover both "Authorization" and "authorization".
    EXPECT_EQ(requests[0].head.find("uthorization"), std::string::npos);  // no key set, none sent
    EXPECT_EQ(requests[0].body, "{\"model\":\"my\\\"model\",\"input\":\"" + json_escape_str(text) + "\"}");
    // The server's decoded input equals the original text, which shows that the escaping can be
    // undone without loss and does not merely look right.
    EXPECT_EQ(requests[0].input, text);
    // The unsigned type matters: with a signed char, bytes from 0x80 up would compare as negative
    // and fail a check meant for control bytes.
    for (unsigned char c : requests[0].body) EXPECT_GE(c, 0x20);

    // The same client object must cope with the other answer shape without being told about the
    // switch.
    server.set_mode(FakeEmbeddingServer::Mode::Embedding);
    server.set_vector("two", {1, 2});
    EXPECT_EQ(memory.embed("two", control), (std::vector<float>{1, 2}));

    server.set_mode(FakeEmbeddingServer::Mode::Raw);
    server.set_raw_body("{\"error\":\"model not found\"}");
    // A well-formed answer without a vector gives an empty result, not an exception, and the same
    // holds for an empty list of embeddings below.
    EXPECT_TRUE(memory.embed("x", control).empty());
    server.set_raw_body("{\"embeddings\":[]}");
    EXPECT_TRUE(memory.embed("x", control).empty());
}

TEST(SemanticMemory, UnreachableOrMalformedEndpointGivesNoVector) {
    ExecutionControl control;
    uint16_t closed_port;
    {
        // Constructing a server yields a port that was free a moment ago, and leaving the block
        // shuts it down again, so connecting to that port should find no listener.
        FakeEmbeddingServer gone;
        closed_port = gone.port();
    }
    // Covers a dead port, a port that is no number, one above 65535, an https address and no
    // address at all. They must look alike to the caller.
    for (const std::string& endpoint :
         {"http://127.0.0.1:" + std::to_string(closed_port), std::string("http://127.0.0.1:notaport"),
          std::string("http://127.0.0.1:70000"), std::string("https://127.0.0.1:1"), std::string("")}) {
        EmbedConfig config;
        config.endpoint = endpoint;
        SemanticMemory memory(config);
        EXPECT_TRUE(memory.embed("x", control).empty()) << endpoint;
        // index depends on a vector from the service, so it has to report failure when none
        // arrives.
        EXPECT_FALSE(memory.index("x", "", control)) << endpoint;
    }
}

TEST(SemanticMemory, SilentServerWaitEndsByTheControlsDeadline) {
    FakeEmbeddingServer server;
    server.set_mode(FakeEmbeddingServer::Mode::Silent);
    EmbedConfig config;
    config.endpoint = server.endpoint();
    SemanticMemory memory(config);
    ExecutionControl control = ExecutionControl().child(0.3, "task t");
    auto start = std::chrono::steady_clock::now();
    // An ended control surfaces as an exception, which lets callers tell it from a service that
    // merely gave no vector.
    EXPECT_THROW(memory.embed("x", control), ExecutionInterrupted);
    // The bound is loose on purpose: it has to tell an ended wait from an endless one, even on a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // Without a deadline of its own the client's exchange bound ends the wait with no vector.
    HttpPostLimits limits;
    // Shortens the client's own limit to 200 ms so that this path can be tested quickly.
    limits.exchange_timeout_ms = 200;
    memory.set_http_limits(limits);
    EXPECT_TRUE(memory.embed("x", ExecutionControl()).empty());

    // Cancellation through the module passes through unconverted.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    MemoryStore store;
    std::shared_ptr<SemanticMemory> slot = std::make_shared<SemanticMemory>(config);
    EXPECT_THROW(memory_module_call(store, slot, "embed", {S("x")}, ExecutionControl(flag), nullptr),
                 ExecutionInterrupted);
}

TEST(SemanticMemory, OversizedReplyIsRefused) {
    FakeEmbeddingServer server;
    server.set_mode(FakeEmbeddingServer::Mode::Raw);
    // The JSON at the front is complete and would parse to two numbers; the blanks bring the body
    // to 19 + 5000 bytes. An empty result therefore comes from the size limit and not from a parse
    // error.
    server.set_raw_body("{\"embedding\":[1,2]}" + std::string(5000, ' '));
    EmbedConfig config;
    config.endpoint = server.endpoint();
    SemanticMemory memory(config);
    HttpPostLimits limits;
    limits.max_response_bytes = 1000;
    memory.set_http_limits(limits);
    EXPECT_TRUE(memory.embed("x", ExecutionControl()).empty());
}

// ---------------------------------------------------------------------------
// Index and search

class SemanticFixture : public ::testing::Test {
protected:
    // Places the texts at chosen distances from the query "q" at the origin: "a" at 0, "b" and "d"
    // at 1, "c" at 2. The equal pair exists to test the order of ties.
    SemanticFixture() {
        config.endpoint = server.endpoint();
        server.set_vector("a", {0, 0, 0});
        server.set_vector("b", {1, 0, 0});
        server.set_vector("c", {0, 2, 0});
        server.set_vector("d", {0, 0, 1});
        server.set_vector("q", {0, 0, 0});
    }
    // Indexing in this order gives c, b, a and d the ids 0 to 3, so neither id order nor alphabet
    // matches the distance order. A failing ASSERT leaves only this helper, not the test that
    // called it.
    void index_all(SemanticMemory& memory) {
        for (const char* t : {"c", "b", "a", "d"}) ASSERT_TRUE(memory.index(t, std::string("meta ") + t, control));
    }
    std::vector<std::string> texts(const std::vector<SemanticHit>& hits) {
        std::vector<std::string> out;
        for (const SemanticHit& h : hits) out.push_back(h.text);
        return out;
    }

    // Google Test builds a new fixture for each test, so the request count and the set vectors
    // start fresh every time.
    FakeEmbeddingServer server;
    EmbedConfig config;
    ExecutionControl control;
    TempFiles files;
};

TEST_F(SemanticFixture, SearchOrdersByDistanceThenIdWithScores) {
    SemanticMemory memory(config);
    EXPECT_TRUE(memory.search("q", 5, control).empty());
    EXPECT_EQ(server.request_count(), 0u);  // nothing indexed: no request
    index_all(memory);
    EXPECT_EQ(memory.size(), 4u);
    EXPECT_EQ(memory.dimension(), 3u);

    // Asking for more hits than there are entries returns the four that exist.
    std::vector<SemanticHit> hits = memory.search("q", 10, control);
    // b (id 1) and d (id 3) are equally far: the lower id comes first.
    EXPECT_EQ(texts(hits), (std::vector<std::string>{"a", "b", "d", "c"}));
    ASSERT_EQ(hits.size(), 4u);
    // The score is 1 / (1 + squared distance). "c" lies 2 away, so it gets 1 / (1 + 4) = 0.2; the
    // plain distance would have given about 0.33.
    EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
    EXPECT_FLOAT_EQ(hits[1].score, 0.5f);
    EXPECT_FLOAT_EQ(hits[2].score, 0.5f);
    EXPECT_FLOAT_EQ(hits[3].score, 0.2f);
    EXPECT_EQ(hits[0].metadata, "meta a");
    // Which of two equally far entries makes a cut at k is the index's choice.
    std::vector<SemanticHit> top = memory.search("q", 2, control);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].text, "a");
    // Either "b" or "d" may fill the second place, but both score 0.5, so the score can be checked
    // where the text can't.
    EXPECT_FLOAT_EQ(top[1].score, 0.5f);
    EXPECT_TRUE(memory.search("q", 0, control).empty());
    EXPECT_TRUE(memory.search("q", -3, control).empty());

    // A query vector of four numbers can't be compared with three-dimensional entries, so the
    // search comes back empty and does not touch the index.
    server.set_vector("wide", {0, 0, 0, 0});
    EXPECT_TRUE(memory.search("wide", 5, control).empty());
}

TEST_F(SemanticFixture, ADimensionChangeStartsOver) {
    SemanticMemory memory(config);
    server.set_vector("four", {1, 2, 3, 4});
    ASSERT_TRUE(memory.index("a", "", control));
    ASSERT_TRUE(memory.index("b", "", control));
    // The first two vectors have three numbers and this one has four. Vectors of different lengths
    // can't share an index, so the old entries are dropped and numbering restarts: "four" gets id
    // 0 and the next id is 1.
    ASSERT_TRUE(memory.index("four", "m", control));
    EXPECT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory.dimension(), 4u);
    EXPECT_EQ(memory.next_id(), 1u);
    ASSERT_EQ(memory.entries().count(0), 1u);
    EXPECT_EQ(memory.entries().at(0).text, "four");
    EXPECT_EQ(texts(memory.search("four", 5, control)), (std::vector<std::string>{"four"}));
}

TEST_F(SemanticFixture, PersistAndLoadRestoreTheSameAnswers) {
    config.provider = "prov";
    config.model = "mod";
    SemanticMemory memory(config);
    // An empty memory refuses to persist and creates no file, so an existing index can't be
    // overwritten by nothing.
    EXPECT_FALSE(memory.persist(files.path("empty.svec")));
    EXPECT_FALSE(std::filesystem::exists(files.path("empty.svec")));
    index_all(memory);
    ASSERT_TRUE(memory.persist(files.path("m.svec")));
    // No file with the index library's suffix may stay in the folder; the index ends up inside the
    // one file, behind the WSNH marker.
    EXPECT_FALSE(files.has_name_with(".hnsw"));
    std::string bytes = read_bytes(files.path("m.svec"));
    EXPECT_EQ(bytes.substr(0, 4), "SVEC");
    EXPECT_NE(bytes.find("WSNH"), std::string::npos);

    // Provider and model are left at their defaults here, so "prov" and "mod" below can only have
    // come from the file.
    EmbedConfig other;
    other.endpoint = server.endpoint();
    SemanticMemory restored(other);
    ASSERT_TRUE(restored.load(files.path("m.svec")));
    EXPECT_FALSE(files.has_name_with(".hnsw"));
    EXPECT_EQ(restored.size(), 4u);
    EXPECT_EQ(restored.next_id(), 4u);
    EXPECT_EQ(restored.dimension(), 3u);
    EXPECT_EQ(restored.provider(), "prov");
    EXPECT_EQ(restored.model(), "mod");
    EXPECT_EQ(restored.capacity(), SemanticMemory::kInitialCapacity);
    std::vector<SemanticHit> before = memory.search("q", 10, control);
    std::vector<SemanticHit> after = restored.search("q", 10, control);
    ASSERT_EQ(texts(after), texts(before));
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].metadata, before[i].metadata);
        EXPECT_FLOAT_EQ(after[i].score, before[i].score);
    }
    // The loaded index keeps growing under fresh ids.
    server.set_vector("e", {0, 0, 0.5f});
    ASSERT_TRUE(restored.index("e", "", control));
    // The next id was restored as 4, so the new entry can't collide with the loaded ids 0 to 3.
    EXPECT_EQ(restored.entries().count(4), 1u);
    EXPECT_EQ(texts(restored.search("q", 2, control)), (std::vector<std::string>{"a", "e"}));
}

// A file in the layout without the index marker: entries only, the index rebuilt from them.
std::string svec_without_index(uint32_t version, uint32_t dim, uint64_t next_id,
                               const std::vector<std::pair<uint64_t, std::vector<float>>>& entries) {
    // Header: magic, version, dimension, next id, entry count, then provider "p" and model "m".
    // Each entry is id, text, empty metadata and its floats. Nothing ties the floats to dim, so
    // callers must pass vectors of exactly that length.
    Bytes b;
    b.raw("SVEC").u32(version).u32(dim).u64(next_id).u32(static_cast<uint32_t>(entries.size())).str("p").str("m");
    for (const auto& [id, v] : entries) {
        b.u64(id).str("t" + std::to_string(id)).str("");
        for (float f : v) b.f32(f);
    }
    return b.data;
}

TEST_F(SemanticFixture, LoadWithoutMarkerRebuildsTheIndex) {
    // A version 0 file whose id 7 appears twice. The next id of 9 comes from the header, not from
    // the highest id plus one, which would be 8.
    write_bytes(files.path("f"), svec_without_index(0, 3, 9, {{7, {0, 0, 0}}, {2, {1, 0, 0}}, {7, {0, 0, 0.1f}}}));
    SemanticMemory memory(config);
    ASSERT_TRUE(memory.load(files.path("f")));
    EXPECT_EQ(memory.size(), 2u);  // the later id 7 replaced the earlier one
    EXPECT_EQ(memory.next_id(), 9u);
    // The rebuilt index has "t7" at squared distance 0.01 and "t2" at 1.
    EXPECT_EQ(texts(memory.search("q", 5, control)), (std::vector<std::string>{"t7", "t2"}));

    write_bytes(files.path("none"), svec_without_index(1, 3, 0, {}));
    EXPECT_FALSE(memory.load(files.path("none")));  // valid but empty
}

TEST_F(SemanticFixture, LoadRefusesForeignAndCorruptFilesAndKeepsItsState) {
    SemanticMemory source(config);
    index_all(source);
    ASSERT_TRUE(source.persist(files.path("good")));
    std::string good = read_bytes(files.path("good"));
    size_t marker = good.find("WSNH");
    ASSERT_NE(marker, std::string::npos);

    SemanticMemory memory(config);
    ASSERT_TRUE(memory.index("a", "kept", control));
    // Tells whether the bytes were refused without side effects: the load fails, no index
    // temporary stays, and the one entry is still there. The same memory serves all attempts, so a
    // failed load that altered it would show up here.
    auto refused = [&](const std::string& bytes) {
        write_bytes(files.path("bad"), bytes);
        bool loaded = memory.load(files.path("bad"));
        EXPECT_FALSE(files.has_name_with(".hnsw"));
        return !loaded && memory.size() == 1 && memory.entries().at(0).metadata == "kept";
    };

    std::string other_magic = good;
    other_magic[3] = 'X';
    EXPECT_TRUE(refused(other_magic));
    std::string version2 = good;
    // Byte 4 is the low byte of the version, so this turns version 1 into version 2 and leaves the
    // rest intact.
    version2[4] = 2;
    EXPECT_TRUE(refused(version2));
    EXPECT_FALSE(memory.load(files.path("missing")));

    // Every cut inside the header, the entries or the index is refused; only cuts
    // in the marker itself read as a file without an index, which rebuilds it.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        // A cut at marker leaves no byte of it and a cut at marker + 3 leaves three; both read as
        // a file without an index. From marker + 4 on the marker is complete, and the index bytes
        // behind it must be complete too.
        if (cut >= marker && cut < marker + 4) continue;
        EXPECT_TRUE(refused(good.substr(0, cut))) << "cut at " << cut;
    }

    // Header fields that announce more than the file holds.
    Bytes huge_count;
    // Announces 4294967295 entries and supplies none. At three dimensions an entry takes at least
    // 8 + 4 + 4 + 12 = 28 bytes, so the count claims well over 100 GB and must not be used to
    // reserve memory.
    huge_count.raw("SVEC").u32(1).u32(3).u64(0).u32(0xFFFFFFFF).str("p").str("m");
    EXPECT_TRUE(refused(huge_count.data));
    Bytes wide;
    wide.raw("SVEC").u32(1).u32(SemanticMemory::kMaxDimension + 1).u64(0).u32(0).str("p").str("m");
    EXPECT_TRUE(refused(wide.data));
    Bytes long_name;
    // The provider name claims 67108865 bytes, one above the string limit, while only a few
    // follow.
    long_name.raw("SVEC").u32(1).u32(3).u64(0).u32(0).u32((64u << 20) + 1).raw("p").str("m");
    EXPECT_TRUE(refused(long_name.data));
}

// Offsets inside the library's index bytes, as it writes them on this platform.
constexpr size_t kCountAt = 16, kMaxLevelAt = 48, kEntryPointAt = 52, kHeaderSize = 96;

TEST_F(SemanticFixture, CorruptIndexBytesAreRefusedNeverFollowed) {
    SemanticMemory source(config);
    index_all(source);
    ASSERT_TRUE(source.persist(files.path("good")));
    std::string good = read_bytes(files.path("good"));
    // The index begins right behind the four marker bytes; the offsets above count from here.
    size_t index_at = good.find("WSNH") + 4;

    // Patches a fresh copy of the good file, so each case carries exactly one wrong field. memcpy
    // writes in the byte order of the host, which is also how the library stored the numbers.
    auto patch32 = [&](size_t at, uint32_t v) {
        std::string b = good;
        std::memcpy(&b[index_at + at], &v, 4);
        return b;
    };
    auto patch64 = [&](size_t at, uint64_t v) {
        std::string b = good;
        std::memcpy(&b[index_at + at], &v, 8);
        return b;
    };
    SemanticMemory memory(config);
    // The index holds four points with ids 0 to 3, so entry point 99, neighbour 4000 and a count
    // of 5 all name elements that don't exist. The first element's links follow the header: a
    // count field, then the neighbour ids from four bytes on.
    std::vector<std::pair<const char*, std::string>> cases = {
        {"entry point out of range", patch32(kEntryPointAt, 99)},
        {"max level above every element", patch32(kMaxLevelAt, 5)},
        {"element count beyond capacity", patch64(kCountAt, 1u << 30)},
        {"element count larger than the bytes", patch64(kCountAt, 5)},
        {"neighbour id out of range", patch32(kHeaderSize + 4, 4000)},
        {"neighbour count too large", patch32(kHeaderSize, 0xFFFF)},
        {"trailing bytes", good + "x"},
    };
    for (const auto& [name, bytes] : cases) {
        write_bytes(files.path("bad"), bytes);
        EXPECT_FALSE(memory.load(files.path("bad"))) << name;
    }

    // Single-byte damage anywhere in the index must never take the process down:
    // either the file is refused or it loads into something searchable.
    for (size_t at = index_at; at < good.size(); at += 3) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
        write_bytes(files.path("bad"), bytes);
        // A new memory per round, so that a damaged index which did load can't influence the next
        // one.
        SemanticMemory fresh(config);
        if (fresh.load(files.path("bad"))) {
            // Searching and adding walk the links, which loading alone might not do. Their results
            // don't matter here; the test passes if the process survives.
            fresh.search("q", 10, control);
            fresh.index("b", "", control);
        }
    }
}

// ---------------------------------------------------------------------------
// Surviving kill -9, a second writer and a full disk

// What a fault hook does at the armed step: fail it with an errno, or kill the process there.
struct ArmedFault {
    // The hook is a static function with no object to refer to, so its settings are static as
    // well. That allows one armed instance at a time per process.
    static inline std::atomic<int> step{0};
    static inline std::atomic<int> error{0};  // 0: SIGKILL instead of an error
    static inline std::atomic<int> last_step{0};

    // Called with the number of each write step; returning 0 lets the step go ahead. The number is
    // noted before the comparison, so after a full persist last_step holds the total.
    static int hook(int n) {
        last_step = n;
        if (n != step) return 0;
        // SIGKILL can't be caught, so no destructor or cleanup runs, just as with a real kill -9.
        // Use error 0 with a reachable step only inside a forked child.
        if (error == 0) std::raise(SIGKILL);
        return error;
    }
    // The settings are written before the hook goes in, so the hook can't run with values left
    // over from an earlier instance.
    ArmedFault(int at, int err) {
        step = at;
        error = err;
        last_step = 0;
        set_write_fault_hook(&ArmedFault::hook);
    }
    ~ArmedFault() { set_write_fault_hook(nullptr); }
};

// Runs `body` in a forked child and returns its wait status. The child leaves with
// _exit, so nothing of the test framework runs twice.
int in_child(const std::function<bool()>& body) {
    // The child gets a copy of the parent's memory, so body can use the stores prepared by the
    // test, and changes made there don't reach the parent.
    pid_t pid = ::fork();
    // Exit code 0 stands for true and 1 for false, while a kill shows up in the wait status as a
    // signal instead.
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Insists on SIGKILL: a child that crashed in another way, or finished because the armed step was
// never reached, must not pass for a killed one.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

using Contents = std::map<std::string, std::string>;

// Stores with different tags share their keys but differ in the values, so a file mixed from two
// of them would match neither. store_of("old", 500) maps "key-1" to "old-7919".
MemoryStore store_of(const std::string& tag, size_t n) {
    MemoryStore store;
    for (size_t i = 0; i < n; ++i) {
        store.store("key-" + std::to_string(i), tag + "-" + std::to_string(i * 7919), MemScope::Persistent);
    }
    return store;
}

// Compares by key and value alone and leaves timestamps out, since they may differ between two
// stores built in turn.
Contents contents(const MemoryStore& store) {
    Contents out;
    for (const auto& [key, entry] : store.scope_map(MemScope::Persistent)) out[key] = entry.value;
    return out;
}

// What a fresh store reads from `path`, or nothing when the file does not load.
std::optional<Contents> loaded(const std::string& path) {
    MemoryStore store;
    // A file that fails to load gives nullopt, which differs from a file that loads with no
    // entries.
    if (!store.load(path)) return std::nullopt;
    return contents(store);
}

// Number of write steps (write calls, sync, rename) a persist of `store` takes.
int persist_steps(const MemoryStore& store, const std::string& path) {
    // No step has the number -1, so the hook merely counts. The persist is real and replaces the
    // file at path, which is why callers pass a scratch name.
    ArmedFault count(-1, 0);
    EXPECT_TRUE(store.persist(path));
    return ArmedFault::last_step;
}

class DurablePersist : public ::testing::Test {
protected:
    // Enough entries to make the file take several write calls, so there are steps in the middle
    // of the data to stop at.
    static constexpr size_t kLarge = 30000;
    TempFiles files;
    // Initialised from files, so files has to stay declared above it: members are built in order
    // of declaration.
    std::string path = files.path("memory.kv");
    MemoryStore before = store_of("before", kLarge);
    // The longer tag makes this file bigger than the one from before, so a partial overwrite
    // couldn't pass for either.
    MemoryStore after = store_of("after, longer", kLarge);
};

TEST_F(DurablePersist, KillAtAnyStepLeavesThePreviousFileWhole) {
    int steps = persist_steps(after, files.path("probe.kv"));
    ASSERT_GT(steps, 4);  // several write calls, the sync, the rename
    ASSERT_TRUE(before.persist(path));
    Contents expected = contents(before);
    // Covers the start, the middle and the final steps, where the data is complete but not yet in
    // place.
    for (int at : {1, 2, steps / 2, steps - 2, steps - 1, steps}) {
        int status = in_child([&] {
            // Armed inside the child, so the parent's own hook stays unset for the loads that
            // follow.
            ArmedFault kill_here(at, 0);
            return after.persist(path);
        });
        ASSERT_TRUE(killed(status)) << "step " << at;
        // The file is persisted once before the loop and not restored, so each kill has to leave
        // it as it was. That includes the last step, which shows that the hook runs before the
        // step takes effect.
        EXPECT_EQ(loaded(path), expected) << "killed at step " << at << " of " << steps;
    }
    // The dead writers' locks died with them; their temporaries are inert leftovers.
    ExecutionControl control = ExecutionControl().child(30, "persist");
    // With a deadline, a lock left behind by a dead writer would fail the test instead of hanging
    // it.
    ASSERT_TRUE(after.persist(path, &control));
    EXPECT_EQ(loaded(path), contents(after));
}

TEST_F(DurablePersist, KillFromOutsideWhileTheTemporaryGrowsLeavesOneWholeFile) {
    ASSERT_TRUE(before.persist(path));
    Contents old_contents = contents(before), new_contents = contents(after);
    off_t file_size = static_cast<off_t>(std::filesystem::file_size(path));
    // Kill once the temporary exists, once it has data, once it is half written.
    for (off_t threshold : {off_t(0), off_t(1), file_size / 2}) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // Writes over and over until the parent kills it, so it never returns into the test.
            for (;;) after.persist(path);
        }
        bool seen = false;
        // The bound keeps the test from hanging if no temporary is ever seen. The kill follows in
        // either case, and the check afterwards holds whenever it strikes.
        for (int polls = 0; polls < 2000000 && !seen; ++polls) {
            for (const std::string& name : files.names()) {
                struct stat st {};
                // The temporary may be renamed away between the listing and this call; stat then
                // fails and the name is skipped.
                if (name.find(".tmp-") != std::string::npos && ::stat(files.path(name).c_str(), &st) == 0 &&
                    st.st_size >= threshold) {
                    seen = true;
                }
            }
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::optional<Contents> now = loaded(path);
        ASSERT_TRUE(now.has_value()) << "threshold " << threshold;
        // The child may have finished some rounds before it died, so both contents are valid. What
        // must not appear is a mixture or a file that won't load.
        EXPECT_TRUE(*now == old_contents || *now == new_contents) << "threshold " << threshold;
    }
}

TEST_F(DurablePersist, TwoWritingProcessesLeaveOneWritersWholeFile) {
    auto writer = [&](const MemoryStore& store) {
        return [&] {
            for (int i = 0; i < 5; ++i) {
                if (!store.persist(path)) return false;
            }
            return true;
        };
    };
    // Forked by hand because in_child waits for its child; using it for both writers would run
    // them one after the other.
    pid_t first = ::fork();
    if (first == 0) ::_exit(writer(before)() ? 0 : 1);
    int second_status = in_child(writer(after));
    int first_status = 0;
    ::waitpid(first, &first_status, 0);
    ASSERT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
    ASSERT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);
    std::optional<Contents> now = loaded(path);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(*now == contents(before) || *now == contents(after));
    // The lock file stays for later writers, but neither process may leave a temporary.
    EXPECT_EQ(files.names(), (std::vector<std::string>{"memory.kv", "memory.kv.lock"}));
}

TEST_F(DurablePersist, WaitingForAnotherWriterEndsByTheControlsDeadline) {
    ASSERT_TRUE(before.persist(path));
    // Opened without O_CREAT, so this also relies on the persist above having left the lock file
    // in place.
    int lock_fd = ::open((path + ".lock").c_str(), O_RDWR);
    ASSERT_GE(lock_fd, 0);
    // flock belongs to the open file description, so a separate open of the lock file conflicts
    // with this one even within the same process. No second process is needed.
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    ExecutionControl control = ExecutionControl().child(0.05, "persist");
    EXPECT_THROW(after.persist(path, &control), ExecutionInterrupted);
    ::close(lock_fd);
    EXPECT_EQ(loaded(path), contents(before));
    // Giving up the wait must leave no half-made temporary behind.
    EXPECT_FALSE(files.has_name_with(".tmp-"));
}

// Every step of a persist, failed in turn as a full disk would fail it, leaves the
// previous file loading whole and no temporary behind.
TEST(FaultInjection, EveryFailedWriteStepKeepsThePreviousStore) {
    TempFiles files;
    std::string path = files.path("m.kv");
    MemoryStore old_store = store_of("old", 500);
    MemoryStore new_store = store_of("new", 500);
    for (int i = 0; i < 40; ++i) {
        // Forty values of 5000 bytes add about 200 KB, which makes the persist take several write
        // calls.
        new_store.store("big-" + std::to_string(i), std::string(5000, char('a' + i % 26)), MemScope::Persistent);
    }
    ASSERT_TRUE(old_store.persist(path));
    int failures = 0;
    // Fails step 1, then step 2, and so on. Once at is past the last step the hook no longer
    // strikes, persist succeeds and the loop ends, so failures equals the number of steps.
    for (int at = 1;; ++at) {
        bool ok = false;
        {
            // The inner block disarms the hook before the checks below run.
            ArmedFault fail(at, ENOSPC);
            ok = new_store.persist(path);
        }
        if (ok) break;
        ++failures;
        // persist has to hand on the errno of the failed step; its own cleanup must not overwrite
        // it on the way out.
        EXPECT_EQ(errno, ENOSPC) << "step " << at;
        EXPECT_EQ(loaded(path), contents(old_store)) << "failed at step " << at;
        EXPECT_EQ(files.names(), (std::vector<std::string>{"m.kv", "m.kv.lock"})) << "step " << at;
        // Ends the loop if persist keeps failing for some other reason.
        ASSERT_LT(at, 1000);
    }
    EXPECT_GE(failures, 5);  // at least three writes, the sync and the rename
    EXPECT_EQ(loaded(path), contents(new_store));
}

TEST_F(SemanticFixture, EveryFailedWriteStepOrKillKeepsThePreviousIndex) {
    SemanticMemory old_memory(config);
    ASSERT_TRUE(old_memory.index("a", "old", control));
    std::string path = files.path("m.svec");
    ASSERT_TRUE(old_memory.persist(path));
    std::string old_bytes = read_bytes(path);
    SemanticMemory new_memory(config);
    // The texts below have no vector set, so the server answers with 64 numbers each. 300 entries
    // then hold at least 300 * 64 * 4 = 76800 bytes of coordinates.
    server.set_dimension(64);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(new_memory.index("text " + std::to_string(i), "new", control));

    // Checks that the file loads and that its bytes are unchanged, which is stricter than
    // comparing the entries.
    auto still_old = [&](const std::string& what) {
        SemanticMemory reader(config);
        EXPECT_TRUE(reader.load(path)) << what;
        EXPECT_EQ(reader.size(), 1u) << what;
        EXPECT_EQ(read_bytes(path), old_bytes) << what;
    };
    int steps = 0;
    for (int at = 1;; ++at) {
        bool ok = false;
        {
            ArmedFault fail(at, ENOSPC);
            ok = new_memory.persist(path);
        }
        if (ok) break;
        // Holds the last step that failed, and so the full number of steps once the loop ends.
        steps = at;
        still_old("failed at step " + std::to_string(at));
        EXPECT_FALSE(files.has_name_with(".tmp-") || files.has_name_with(".hnsw"));
        ASSERT_LT(at, 1000);
    }
    ASSERT_GT(steps, 3);
    // The run that ended the loop replaced the file, so the old index is written again. The byte
    // comparison in still_old thereby expects persist to write the same bytes for the same memory.
    ASSERT_TRUE(old_memory.persist(path));
    for (int at : {1, steps / 2, steps}) {
        ASSERT_TRUE(killed(in_child([&] {
            ArmedFault kill_here(at, 0);
            return new_memory.persist(path);
        })));
        still_old("killed at step " + std::to_string(at));
    }
}

TEST_F(SemanticFixture, WritersInThreadsNeverShareATemporary) {
    SemanticMemory first(config), second(config);
    index_all(first);
    // Twenty entries here against four in the first memory: the size alone tells whose file won.
    server.set_dimension(8);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(second.index("other " + std::to_string(i), "", control));
    std::string path = files.path("m.svec");
    // Both threads may count a failure, hence the atomic; the verdict is given after the joins.
    std::atomic<int> failures{0};
    auto writer = [&](const SemanticMemory& memory) {
        for (int i = 0; i < 20; ++i) {
            if (!memory.persist(path)) ++failures;
        }
    };
    // cref hands the threads the memories themselves rather than copies.
    std::thread a(writer, std::cref(first)), b(writer, std::cref(second));
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    SemanticMemory reader(config);
    ASSERT_TRUE(reader.load(path));
    EXPECT_TRUE(reader.size() == first.size() || reader.size() == second.size());
    // After forty persists one index and the lock file remain. Had the threads shared a temporary
    // name, they would have written into each other's file.
    EXPECT_EQ(files.names(), (std::vector<std::string>{"m.svec", "m.svec.lock"}));
}

// The entries and the index of a file must name the same points; a file whose halves
// disagree is refused and the memory keeps what it had.
TEST_F(SemanticFixture, IndexThatDoesNotMatchItsEntriesIsRefused) {
    SemanticMemory source(config);
    index_all(source);
    ASSERT_TRUE(source.persist(files.path("good")));
    std::string good = read_bytes(files.path("good"));
    // The first entry's id follows the header: magic, version, dim, next id, count, "p"/"m" strings.
    size_t first_id_at = 4 + 4 + 4 + 8 + 4 + (4 + source.provider().size()) + (4 + source.model().size());
    std::string renamed = good;
    renamed[first_id_at] = 9;  // id 0 becomes 9: the index still labels a point 0
    std::string dropped = good;
    dropped[first_id_at] = 1;  // two entries with id 1: three ids for four points

    SemanticMemory memory(config);
    ASSERT_TRUE(memory.index("a", "kept", control));
    for (const auto& [name, bytes] : {std::pair{"unknown label", renamed}, std::pair{"missing id", dropped}}) {
        write_bytes(files.path("bad"), bytes);
        EXPECT_FALSE(memory.load(files.path("bad"))) << name;
        EXPECT_EQ(memory.size(), 1u) << name;
    }
    // The unpatched bytes must load, which shows that the refusals above came from the changed id
    // and not from the setup.
    write_bytes(files.path("bad"), good);
    EXPECT_TRUE(memory.load(files.path("bad")));
}

// ---------------------------------------------------------------------------
// The memory module

class MemoryModuleFixture : public SemanticFixture {
protected:
    // Calls the module with the fixture's state. An unknown function name is reported as a failure
    // but yields a null value, so the test can go on without reading an empty optional.
    LirnValue call(const std::string& fn, const std::vector<LirnValue>& args) {
        std::optional<LirnValue> result = memory_module_call(store, semantic, fn, args, control, log.sink());
        EXPECT_TRUE(result.has_value()) << fn;
        return result.value_or(LirnValue());
    }
    MemoryStore store;
    // Starts out null and is passed as the slot that the module may fill, so tests can see when a
    // memory is created.
    std::shared_ptr<SemanticMemory> semantic;
    // Lines pile up over the whole test, so has tells that a message came at some point, not that
    // the latest call wrote it.
    CapturedLog log;
};

TEST_F(MemoryModuleFixture, StoreAndReadBackTexts) {
    // The store holds text, so a list goes in as its printed form and comes back as a string, not
    // as a list.
    EXPECT_TRUE(call("store", {S("k"), LirnValue::make_list({N(1), N(2)})}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Debug, "memory->store: k [runtime]"));
    LirnValue got = call("get", {S("k")});
    ASSERT_TRUE(got.is_string());
    EXPECT_EQ(got.s(), to_string(LirnValue::make_list({N(1), N(2)})));

    EXPECT_TRUE(call("store", {S("s"), S("v"), S("shared")}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Debug, "memory->store: s [shared]"));
    // Without a scope the module looks in runtime and does not search the others.
    EXPECT_TRUE(call("get", {S("s")}).is_null());
    EXPECT_EQ(call("get", {S("s"), S("shared")}).s(), "v");
    call("store", {S("o"), S("w"), S("other")});
    EXPECT_EQ(call("get", {S("o")}).s(), "w");
    call("store", {S("empty"), S("")});
    // get can't tell an empty value from a missing one and gives null for both; has makes the
    // difference.
    EXPECT_TRUE(call("get", {S("empty")}).is_null());
    EXPECT_TRUE(call("has", {S("empty")}).b());

    EXPECT_FALSE(call("store", {S("only key")}).b());
    EXPECT_TRUE(call("get", {}).is_null());
    EXPECT_FALSE(call("has", {}).b());
    EXPECT_FALSE(call("remove", {}).b());
    // "k", "o" and "empty" are in runtime; "s" went to shared.
    EXPECT_EQ(call("size", {}).number(), 3);
    EXPECT_EQ(call("keys", {S("shared")}).items().size(), 1u);
    EXPECT_TRUE(call("remove", {S("o")}).b());
    EXPECT_FALSE(call("has", {S("o")}).b());

    // An unknown scope word means runtime here too, so this empties runtime and leaves shared
    // alone.
    call("clear", {S("nonsense")});
    EXPECT_EQ(call("size", {}).number(), 0);
    EXPECT_EQ(call("size", {S("shared")}).number(), 1);
    call("store", {S("r"), S("x")});
    call("clear", {});
    EXPECT_EQ(call("size", {S("shared")}).number(), 1);
    // "all" is a word of its own for clear and reaches the scopes that a call without arguments
    // leaves standing.
    call("clear", {S("all")});
    EXPECT_EQ(call("size", {S("shared")}).number(), 0);

    // An unknown function gives no result at all, which is distinct from a null result.
    EXPECT_FALSE(memory_module_call(store, semantic, "nothing", {}, control, log.sink()).has_value());
}

TEST_F(MemoryModuleFixture, TtlComesFromTheFourthArgument) {
    int64_t now = 100;
    store.set_clock([&] { return now; });
    // The fraction is cut off, so 1.9 becomes 1. The negative ttl below becomes 0, which means no
    // expiry, instead of wrapping to a huge number.
    call("store", {S("t"), S("v"), S("runtime"), N(1.9)});
    call("store", {S("neg"), S("v"), S("runtime"), N(-5)});
    EXPECT_EQ(store.scope_map(MemScope::Runtime).at("t").ttl, 1u);
    EXPECT_EQ(store.scope_map(MemScope::Runtime).at("neg").ttl, 0u);
    // Age 2 is past the ttl of 1, so get hides "t", while keys and size go on counting it.
    now += 2;
    EXPECT_TRUE(call("get", {S("t")}).is_null());
    EXPECT_EQ(call("keys", {}).items().size(), 2u);
    EXPECT_EQ(call("size", {}).number(), 2);
}

TEST_F(MemoryModuleFixture, PersistAndLoadLogTheirOutcome) {
    call("store", {S("p"), S("1"), S("persistent")});
    std::string path = files.path("m.kv");
    EXPECT_TRUE(call("persist", {S(path)}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->persist: " + path + " OK"));
    EXPECT_TRUE(call("load", {S(path)}).b());
    // The file is loaded into the store that wrote it, so its entry replaces itself and the count
    // stays 1.
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->load: " + path + " OK (1 entries)"));
    std::string bad = files.path("none/m.kv");
    EXPECT_FALSE(call("persist", {S(bad)}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->persist: " + bad + " FAILED"));
    EXPECT_FALSE(call("load", {S(bad)}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->load: " + bad + " FAILED"));
    EXPECT_FALSE(call("persist", {}).b());
    EXPECT_FALSE(call("load", {}).b());
}

TEST_F(MemoryModuleFixture, SemanticCallsCreateTheMemoryOnFirstUse) {
    // Calls that only read or save answer with an empty result while there is no memory, and
    // neither create one nor contact the service.
    EXPECT_TRUE(call("search", {S("q")}).items().empty());
    EXPECT_EQ(call("sem_size", {}).number(), 0);
    EXPECT_FALSE(call("sem_persist", {S(files.path("s"))}).b());
    EXPECT_EQ(semantic, nullptr);
    EXPECT_EQ(server.request_count(), 0u);

    // The default configuration points at port 11434; put our server in first.
    semantic = std::make_shared<SemanticMemory>(config);
    LirnValue vector = call("embed", {S("b")});
    ASSERT_TRUE(vector.is_list());
    ASSERT_EQ(vector.items().size(), 3u);
    EXPECT_EQ(vector.items()[0].number(), 1);

    EXPECT_TRUE(call("index", {S("a"), S("first")}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->index: added (1 docs)"));
    EXPECT_TRUE(call("index", {S("c")}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->index: added (2 docs)"));
    EXPECT_EQ(call("sem_size", {}).number(), 2);

    LirnValue hits = call("search", {S("q"), N(1)});
    ASSERT_EQ(hits.items().size(), 1u);
    EXPECT_EQ(attr_of(hits.items()[0], "text").s(), "a");
    EXPECT_EQ(attr_of(hits.items()[0], "metadata").s(), "first");
    EXPECT_EQ(attr_of(hits.items()[0], "score").number(), 1.0);
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->search: 1 results"));
    // Without a number the default limit is large enough for both entries.
    EXPECT_EQ(call("search", {S("q")}).items().size(), 2u);
    // "c" was indexed without metadata and reads back as an empty string, not as null.
    EXPECT_EQ(attr_of(call("search", {S("q")}).items()[1], "metadata").s(), "");

    std::string path = files.path("s.svec");
    EXPECT_TRUE(call("sem_persist", {S(path)}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->sem_persist: OK"));
    std::shared_ptr<SemanticMemory> fresh;
    // Starts from an empty slot: sem_load has to create the memory itself before it can fill it.
    std::optional<LirnValue> loaded = memory_module_call(store, fresh, "sem_load", {S(path)}, control, log.sink());
    ASSERT_TRUE(loaded && loaded->b());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->size(), 2u);
    EXPECT_TRUE(log.has(LirnLogLevel::Info, "memory->sem_load: OK (2 docs)"));
    EXPECT_FALSE(call("sem_load", {S(files.path("missing"))}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Warn, "memory->sem_load: FAILED \u2014 delete old .idx and re-index"));
    EXPECT_FALSE(call("sem_load", {}).b());
}

TEST_F(MemoryModuleFixture, UnreachableServiceIsAWarningNotAnError) {
    server.set_mode(FakeEmbeddingServer::Mode::Raw);
    // The answer is valid JSON without a vector, which the module reports in the same way as a
    // service that is not running.
    server.set_raw_body("{}");
    semantic = std::make_shared<SemanticMemory>(config);
    EXPECT_TRUE(call("embed", {S("x")}).is_null());
    EXPECT_TRUE(log.has(LirnLogLevel::Warn, "memory->embed: no vector (Ollama running?)"));
    EXPECT_FALSE(call("index", {S("x")}).b());
    EXPECT_TRUE(log.has(LirnLogLevel::Warn, "memory->index: failed \u2014 is Ollama running?"));
    EXPECT_TRUE(call("embed", {}).is_null());
    EXPECT_FALSE(call("index", {}).b());
}

TEST_F(MemoryModuleFixture, FirstUseCreatesTheDefaultMemory) {
    // sem_load makes no request, so the default endpoint is never contacted here.
    call("sem_load", {S(files.path("missing"))});
    ASSERT_NE(semantic, nullptr);
    EXPECT_EQ(semantic->endpoint(), "http://127.0.0.1:11434");
    EXPECT_EQ(semantic->model(), "nomic-embed-text");
    EXPECT_EQ(semantic->provider(), "ollama");
    // The dimension has a default before the first vector arrives.
    EXPECT_EQ(semantic->dimension(), 768u);
}

}  // namespace
}  // namespace lirn
