// PDF extraction engines: the stream scanner (ToUnicode gathering, pages, images, inflation) and the choice of text.
#include "modules/pdf.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "modules/inflate.h"

namespace lirn {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kStream = "stream";
constexpr std::string_view kEndstream = "endstream";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != npos; }

// Every inflation of one document draws on one allowance, so a file of many
// small Flate bombs cannot make the work or the memory grow past it.
class InflateBudget {
public:
    std::string inflate(std::string_view data, size_t cap) {
        std::string out = inflate_zlib(data, std::min(cap, left_));
        left_ -= out.size();
        return out;
    }

private:
    size_t left_ = kPdfInflateBudget;
};

// Where a stream's data begins: behind "stream" and one end-of-line.
size_t stream_data_begin(std::string_view pdf, size_t keyword) {
    size_t pos = keyword + kStream.size();
    if (pos < pdf.size() && pdf[pos] == '\r') {
        ++pos;
        if (pos < pdf.size() && pdf[pos] == '\n') ++pos;
    } else if (pos < pdf.size() && pdf[pos] == '\n') {
        ++pos;
    }
    return pos;
}

// Where a stream's data ends: before "endstream" and one end-of-line in front of it.
size_t stream_data_end(std::string_view pdf, size_t begin, size_t endstream) {
    size_t end = endstream;
    if (end > begin && pdf[end - 1] == '\n') {
        --end;
        if (end > begin && pdf[end - 1] == '\r') --end;
    } else if (end > begin && pdf[end - 1] == '\r') {
        --end;
    }
    return end;
}

// Text mode: the innermost "<<" ... ">>" that ends last before the keyword.
std::string_view text_mode_dictionary(std::string_view pdf, size_t keyword) {
    size_t start = keyword > kPdfTextDictWindow ? keyword - kPdfTextDictWindow : 0;
    std::string_view window = pdf.substr(start, keyword - start);
    size_t close = window.rfind(">>");
    if (close == npos) return {};
    size_t open = window.rfind("<<", close);
    if (open == npos) return {};
    return window.substr(open, close + 2 - open);
}

// Image mode: from the first "<<" after the last object header to the keyword.
std::string_view image_mode_dictionary(std::string_view pdf, size_t keyword) {
    size_t start = keyword > kPdfImageDictWindow ? keyword - kPdfImageDictWindow : 0;
    std::string_view window = pdf.substr(start, keyword - start);
    size_t header = window.rfind(" obj");
    if (header != npos) {
        size_t open = window.find("<<", header + 4);
        if (open != npos) return window.substr(open);
    }
    size_t fallback = keyword > kPdfImageDictFallback ? keyword - kPdfImageDictFallback : 0;
    return pdf.substr(fallback, keyword - fallback);
}

// The decimal number after `key`, blanks and "/" skipped; 0 when absent or too large.
int32_t dictionary_number(std::string_view dict, std::string_view key) {
    size_t pos = dict.find(key);
    if (pos == npos) return 0;
    pos += key.size();
    while (pos < dict.size() && (dict[pos] == ' ' || dict[pos] == '/')) ++pos;
    int64_t value = 0;
    bool any = false;
    for (; pos < dict.size() && dict[pos] >= '0' && dict[pos] <= '9'; ++pos) {
        value = value * 10 + (dict[pos] - '0');
        any = true;
        if (value > INT32_MAX) return 0;
    }
    return any ? static_cast<int32_t>(value) : 0;
}

// JPEG data cut to its first start-of-image through the last end-of-image after it.
std::string trim_jpeg(std::string data) {
    size_t start = std::string_view(data).find("\xFF\xD8");
    if (start == npos) return data;
    size_t end = std::string_view(data).rfind("\xFF\xD9");
    if (end == npos || end < start + 2) return data.substr(start);
    return data.substr(start, end + 2 - start);
}

// Flate samples: re-encoded as PNG when the size fits the dimensions; the channel
// count follows from the size. Too few samples for the picture keep them raw.
void set_flate_image(PdfImg& image, std::string samples) {
    if (samples.size() >= 2 && static_cast<unsigned char>(samples[0]) == 0xFF &&
        static_cast<unsigned char>(samples[1]) == 0xD8) {
        image.format = "jpeg";
        image.data = std::move(samples);
        return;
    }
    if (image.width > 0 && image.height > 0 && !samples.empty()) {
        uint64_t pixels = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
        uint64_t size = samples.size();
        int channels = (pixels <= size / 4 && pixels * 4 == size) ? 4 : (pixels == size ? 1 : 3);
        if (pixels <= size / static_cast<uint64_t>(channels)) {
            image.format = "png";
            image.data = encode_png(reinterpret_cast<const unsigned char*>(samples.data()),
                                    static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height),
                                    channels);
            return;
        }
    }
    image.format = "raw";
    image.data = std::move(samples);
}

PdfImg read_image(std::string_view dict, std::string_view data, InflateBudget& budget) {
    PdfImg image;
    image.width = dictionary_number(dict, "/Width");
    image.height = dictionary_number(dict, "/Height");
    bool flate = contains(dict, "/FlateDecode");
    if (contains(dict, "/DCTDecode")) {
        image.format = "jpeg";
        image.data = trim_jpeg(flate ? budget.inflate(data, kPdfMaxImageBytes) : std::string(data));
    } else if (flate) {
        set_flate_image(image, budget.inflate(data, kPdfMaxImageBytes));
    } else {
        image.format = "raw";
        image.data = std::string(data);
    }
    return image;
}

// Content streams fill pages until a page holds more than the threshold.
void store_page_text(PdfResult& result, size_t& current_page, const std::string& text) {
    if (result.pages.empty()) {
        result.pages.push_back({1, {}});
        current_page = 0;
    } else if (result.pages.back().text.size() > kPdfPageTextThreshold) {
        ++current_page;
        if (current_page >= result.pages.size()) {
            result.pages.push_back({static_cast<int32_t>(std::min<size_t>(current_page + 1, INT32_MAX)), {}});
        }
    }
    result.pages[current_page].text += text;
    result.text += text;
    if (result.text.back() != '\n') result.text += '\n';
}

// Finds the first "N G obj" header of each reference in one pass over the file:
// every " obj" is matched backwards against a trie of the reversed references.
class ObjectHeaderIndex {
public:
    explicit ObjectHeaderIndex(const std::vector<std::string>& references) : first_(references.size(), npos) {
        nodes_.emplace_back();
        for (size_t i = 0; i < references.size(); ++i) {
            size_t node = 0;
            for (auto c = references[i].rbegin(); c != references[i].rend(); ++c) node = child(node, *c, true);
            nodes_[node].reference = i;
        }
    }

    void scan(std::string_view pdf) {
        size_t remaining = first_.size();
        size_t pos = 0;
        while (remaining > 0) {
            size_t header = pdf.find(" obj", pos);
            if (header == npos) break;
            size_t node = 0;
            for (size_t i = header; i > 0;) {
                node = child(node, pdf[--i], false);
                if (node == npos) break;
                size_t ref = nodes_[node].reference;
                if (ref != npos && first_[ref] == npos) {
                    first_[ref] = i;
                    --remaining;
                }
            }
            pos = header + 4;
        }
    }

    size_t first(size_t reference) const { return first_[reference]; }

private:
    struct Node {
        std::vector<std::pair<char, size_t>> children;
        size_t reference = npos;
    };

    size_t child(size_t node, char c, bool create) {
        for (const auto& [key, next] : nodes_[node].children) {
            if (key == c) return next;
        }
        if (!create) return npos;
        nodes_.emplace_back();
        nodes_[node].children.emplace_back(c, nodes_.size() - 1);
        return nodes_.size() - 1;
    }

    std::vector<Node> nodes_;
    std::vector<size_t> first_;
};

// One "/ToUnicode" hit on its way to a CMap stream.
struct CmapSource {
    size_t hit = 0;
    size_t reference = npos;  // index into the reference list for the indirect form
    size_t dict_begin = npos;
    size_t keyword = npos;
    size_t endstream = npos;
};

bool is_reference_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// "stream" starting in pdf[from, from + reach]; npos if none.
size_t find_stream_keyword(std::string_view pdf, size_t from, size_t reach) {
    size_t end = std::min(pdf.size(), from + reach + kStream.size());
    return pdf.substr(0, end).find(kStream, from);
}

// The hits and, for the indirect form, the distinct references they name.
std::vector<CmapSource> find_cmap_sources(std::string_view pdf, std::vector<std::string>& references) {
    std::vector<CmapSource> sources;
    size_t pos = 0;
    for (int hits = 0; hits < kPdfMaxToUnicode; ++hits) {
        size_t hit = pdf.find("/ToUnicode", pos);
        if (hit == npos) break;
        pos = hit + 10;
        size_t p = pos;
        while (p < pdf.size() && (pdf[p] == ' ' || pdf[p] == '\t')) ++p;
        if (p == pdf.size()) break;
        CmapSource source;
        source.hit = hit;
        if (pdf[p] >= '0' && pdf[p] <= '9') {
            size_t limit = std::min(pdf.size(), p + kPdfMaxReferenceText + 1);
            size_t r = pdf.substr(0, limit).find('R', p);
            if (r == npos && limit < pdf.size()) continue;
            size_t end = r == npos ? pdf.size() : r;
            while (end > p && is_reference_space(pdf[end - 1])) --end;
            if (end - p > kPdfMaxReferenceText) continue;
            std::string reference(pdf.substr(p, end - p));
            auto known = std::find(references.begin(), references.end(), reference);
            source.reference = static_cast<size_t>(known - references.begin());
            if (known == references.end()) references.push_back(std::move(reference));
        }
        sources.push_back(source);
    }
    return sources;
}

// Resolves each source's dictionary and stream keyword; drops those without.
void locate_cmap_streams(std::string_view pdf, std::vector<CmapSource>& sources,
                         const std::vector<std::string>& references) {
    ObjectHeaderIndex index(references);
    if (!references.empty()) index.scan(pdf);
    for (CmapSource& source : sources) {
        if (source.reference != npos) {
            size_t object = index.first(source.reference);
            if (object == npos) continue;
            source.dict_begin = object;
            source.keyword = find_stream_keyword(pdf, object, kPdfIndirectCmapReach);
        } else {
            source.dict_begin = source.hit;
            source.keyword = find_stream_keyword(pdf, source.hit, kPdfDirectCmapReach);
        }
    }
    // The "endstream" of every stream, found in ascending order so that each
    // part of the file is searched once, wherever the objects lie.
    std::vector<CmapSource*> order;
    for (CmapSource& source : sources) {
        if (source.keyword != npos) order.push_back(&source);
    }
    std::sort(order.begin(), order.end(),
              [](const CmapSource* a, const CmapSource* b) { return a->keyword < b->keyword; });
    size_t searched_from = npos, found = npos;
    bool none_after = false;
    for (CmapSource* source : order) {
        size_t begin = stream_data_begin(pdf, source->keyword);
        if (searched_from != npos && begin >= searched_from && (none_after || begin <= found)) {
            source->endstream = none_after ? npos : found;
            continue;
        }
        searched_from = begin;
        found = pdf.find(kEndstream, begin);
        none_after = found == npos;
        source->endstream = found;
    }
}

void merge_code_map(PdfCodeMap& document, PdfCodeMap& cmap) {
    for (auto& [code, text] : cmap) {
        auto it = document.find(code);
        if (it != document.end()) {
            it->second = std::move(text);
        } else if (document.size() < kPdfMaxCodeMapEntries) {
            document.emplace(code, std::move(text));
        }
    }
}

// One distinct CMap stream, and the last hit that names it.
struct CmapStream {
    size_t keyword = npos;
    size_t endstream = npos;
    bool flate = false;
    size_t last_hit = 0;
};

// Hits that name the same stream share one parse. Merging each stream once, in
// the order of its last hit, gives every code the value of the last CMap that
// has it, as merging at every hit would.
std::vector<CmapStream> distinct_cmap_streams(std::string_view pdf, const std::vector<CmapSource>& sources) {
    std::vector<CmapStream> streams;
    for (size_t i = 0; i < sources.size(); ++i) {
        const CmapSource& source = sources[i];
        if (source.endstream == npos) continue;
        bool flate = contains(pdf.substr(source.dict_begin, source.keyword - source.dict_begin), "/FlateDecode");
        auto same = std::find_if(streams.begin(), streams.end(), [&](const CmapStream& s) {
            return s.keyword == source.keyword && s.flate == flate;
        });
        if (same != streams.end()) {
            same->last_hit = i;
        } else {
            streams.push_back({source.keyword, source.endstream, flate, i});
        }
    }
    std::sort(streams.begin(), streams.end(),
              [](const CmapStream& a, const CmapStream& b) { return a.last_hit < b.last_hit; });
    return streams;
}

// One code map for the whole document; CMaps met later win on equal codes.
PdfCodeMap gather_code_map(std::string_view pdf, InflateBudget& budget) {
    std::vector<std::string> references;
    std::vector<CmapSource> sources = find_cmap_sources(pdf, references);
    locate_cmap_streams(pdf, sources, references);
    PdfCodeMap document;
    size_t codes_left = kPdfMaxDocumentCodes;
    for (const CmapStream& stream : distinct_cmap_streams(pdf, sources)) {
        size_t begin = stream_data_begin(pdf, stream.keyword);
        size_t end = stream_data_end(pdf, begin, stream.endstream);
        std::string_view data = pdf.substr(begin, end - begin);
        std::string inflated;
        std::string_view cmap_text = data;
        if (stream.flate) {
            inflated = budget.inflate(data, kPdfMaxCmapText);
            cmap_text = inflated;
        }
        if (cmap_text.empty() || cmap_text.size() >= kPdfMaxCmapText) continue;
        if (!contains(cmap_text, "beginbf") && !contains(cmap_text, "begincid")) continue;
        PdfCodeMap cmap;
        codes_left -= parse_cmap(cmap_text, cmap, std::min(kPdfMaxCmapCodes, codes_left));
        merge_code_map(document, cmap);
    }
    return document;
}

PdfResult scan_document(std::string_view pdf, bool image_mode, const ExecutionControl& control) {
    PdfResult result;
    if (pdf.size() > kPdfMaxInput) return result;
    InflateBudget budget;
    PdfCodeMap map;
    if (!image_mode) map = gather_code_map(pdf, budget);

    size_t current_page = 0;
    size_t pos = 0;
    for (int count = 0; count < kPdfMaxStreams; ++count) {
        control.check();
        size_t keyword = pdf.find(kStream, pos);
        if (keyword == npos) break;
        size_t begin = stream_data_begin(pdf, keyword);
        size_t endstream = pdf.find(kEndstream, begin);
        if (endstream == npos) break;
        pos = endstream + kEndstream.size();
        size_t end = stream_data_end(pdf, begin, endstream);
        if (end <= begin) continue;
        std::string_view data = pdf.substr(begin, end - begin);
        std::string_view dict = image_mode ? image_mode_dictionary(pdf, keyword) : text_mode_dictionary(pdf, keyword);

        if (contains(dict, "/Subtype /Image") || contains(dict, "/Subtype/Image")) {
            PdfImg image = read_image(dict, data, budget);
            image.page = static_cast<int32_t>(std::min<size_t>(current_page, INT32_MAX));
            if (!image.data.empty()) result.images.push_back(std::move(image));
            continue;
        }
        std::string inflated;
        std::string_view decoded = data;
        if (contains(dict, "/FlateDecode")) {
            inflated = budget.inflate(data, kPdfMaxContentStream);
            decoded = inflated;
        }
        if (decoded.size() >= kPdfMaxContentStream || !contains(decoded, "BT")) continue;
        std::string text = extract_text(decoded, map);
        if (!text.empty()) store_page_text(result, current_page, text);
    }

    result.text = tidy_pdf_text(result.text);
    for (PdfPage& page : result.pages) page.text = tidy_pdf_text(page.text);
    return result;
}

}  // namespace

std::string inflate_zlib(std::string_view data, size_t limit) {
    return inflate_bounded(reinterpret_cast<const unsigned char*>(data.data()), data.size(), MAX_WBITS, limit);
}

PdfResult parse_pdf(std::string_view content, const ExecutionControl& control) {
    PdfResult result = scan_document(content, false, control);
    std::optional<PdfResult> document = read_pdf_document(content, control);
    // A document whose pages show nothing, where the scanner finds text, is
    // damaged in a way the reader did not notice: the scanner's text stands.
    if (document && !(document->text.empty() && !result.text.empty())) {
        result.text = std::move(document->text);
        result.pages = std::move(document->pages);
    }
    return result;
}

PdfResult parse_pdf_jpg(std::string_view content, const ExecutionControl& control) {
    return scan_document(content, true, control);
}

}  // namespace lirn
