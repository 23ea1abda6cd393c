// The PDF read as a document through qpdf: the page tree, each page's content and resources, fonts and their maps.
// qpdf 11 headers ask which PointerHolder transition level the code is written for.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cmath>
#include <map>
#include <unordered_map>
#include <stdexcept>

#include "modules/pdf.h"
#include "modules/pdf_layout.h"
#include "core/text_codes.h"

namespace lirn {

namespace {

constexpr size_t kMaxPages = 100000;
// Largest file whose damaged cross-reference table is rebuilt: the rebuild reads
// every object, at about 4 bytes of memory per input byte and 0.2 s per MiB.
constexpr size_t kMaxRepairedInput = size_t{16} << 20;
constexpr int kMaxContentParts = 10000;
// Distinct fonts read per document; a font beyond them shows no text.
constexpr size_t kMaxFonts = 4096;
// Entries read from one /Widths, /W or /Differences array.
constexpr int kMaxArrayEntries = 65536;
// Bytes of an embedded font program read for its built-in encoding.
constexpr size_t kMaxFontHeader = 65536;

// Collects decoded stream data, refusing more than the stream's cap or the
// document's remaining allowance; refusing ends qpdf's decoding of the stream.
class BoundedSink : public Pipeline {
public:
    BoundedSink(size_t cap, size_t& allowance) : Pipeline("bounded", nullptr), cap_(cap), allowance_(allowance) {}

    void write(unsigned char const* data, size_t len) override {
        size_t room = std::min(cap_ - data_.size(), allowance_);
        if (len > room) {
            // The part that fits is kept for callers that want a prefix.
            data_.append(reinterpret_cast<const char*>(data), room);
            allowance_ -= room;
            overflow_ = true;
            throw std::length_error("decoded stream over its limit");
        }
        data_.append(reinterpret_cast<const char*>(data), len);
        allowance_ -= len;
    }
    void finish() override {}

    bool overflow() const { return overflow_; }
    std::string take() { return std::move(data_); }

private:
    std::string data_;
    size_t cap_;
    size_t& allowance_;
    bool overflow_ = false;
};

std::string name_of(QPDFObjectHandle object) { return object.isName() ? object.getName() : std::string(); }

double number_of(QPDFObjectHandle object, double fallback) {
    double value = fallback;
    if (!object.isNumber() || !object.getValueAsNumber(value) || !std::isfinite(value)) return fallback;
    return value;
}

QPDFObjectHandle key_of(QPDFObjectHandle dict, const std::string& key) {
    return dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
}

PdfBaseEncoding base_encoding_named(const std::string& name, PdfBaseEncoding fallback) {
    if (name == "/WinAnsiEncoding") return PdfBaseEncoding::WinAnsi;
    if (name == "/MacRomanEncoding") return PdfBaseEncoding::MacRoman;
    if (name == "/StandardEncoding") return PdfBaseEncoding::Standard;
    return fallback;
}

// The state of one document read: decoding allowance, code allowance, fonts read.
class DocumentReader {
public:
    explicit DocumentReader(const ExecutionControl& control) : control_(control) {}

    const ExecutionControl& control() const { return control_; }

    // Decoded data of a stream; nullopt when it is over `cap` or the allowance.
    // Data that fails to decode part-way gives what decoded before the damage.
    std::optional<std::string> decode(QPDFObjectHandle stream, size_t cap, bool prefix = false) {
        if (!stream.isStream()) return std::nullopt;
        BoundedSink sink(cap, allowance_);
        bool filtered = false;
        try {
            stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
        } catch (const std::exception&) {
            // Damaged data: what decoded so far is kept, as for the scanner's inflation.
        }
        if (sink.overflow() && !prefix) return std::nullopt;
        // A filter qpdf cannot undo leaves encoded bytes, which are no text.
        if (!filtered && !key_of(stream.getDict(), "/Filter").isNull()) return std::nullopt;
        return sink.take();
    }

    const PdfFont* font(QPDFObjectHandle dict) {
        if (!dict.isDictionary()) return nullptr;
        QPDFObjGen id = dict.getObjGen();
        if (dict.isIndirect()) {
            auto known = fonts_.find(id);
            if (known != fonts_.end()) return known->second.get();
        }
        if (fonts_.size() + direct_fonts_.size() >= kMaxFonts) return nullptr;
        auto font = std::make_unique<PdfFont>(read_font(dict));
        const PdfFont* out = font.get();
        if (dict.isIndirect()) {
            fonts_.emplace(id, std::move(font));
        } else {
            direct_fonts_.push_back(std::move(font));
        }
        return out;
    }

private:
    PdfFont read_font(QPDFObjectHandle dict) {
        PdfFont font;
        std::string subtype = name_of(key_of(dict, "/Subtype"));
        std::string base_font = name_of(key_of(dict, "/BaseFont"));
        if (!base_font.empty()) font.standard = standard_font_of(std::string_view(base_font).substr(1));
        if (subtype == "/Type0") {
            font.two_byte = true;
            read_cid_widths(key_of(dict, "/DescendantFonts"), font);
        } else {
            read_simple_widths(dict, font);
            read_encoding(dict, subtype, font);
        }
        read_to_unicode(key_of(dict, "/ToUnicode"), font);
        return font;
    }

    void read_simple_widths(QPDFObjectHandle dict, PdfFont& font) {
        if (name_of(key_of(dict, "/Subtype")) == "/Type3") {
            QPDFObjectHandle matrix = key_of(dict, "/FontMatrix");
            if (matrix.isArray() && matrix.getArrayNItems() >= 1) font.scale = number_of(matrix.getArrayItem(0), 0.001);
        }
        font.default_width = number_of(key_of(key_of(dict, "/FontDescriptor"), "/MissingWidth"), 0);
        QPDFObjectHandle widths = key_of(dict, "/Widths");
        if (!widths.isArray()) return;
        double first = number_of(key_of(dict, "/FirstChar"), 0);
        int count = std::min(widths.getArrayNItems(), 256);
        for (int i = 0; i < count; ++i) {
            double code = first + i;
            if (code < 0 || code > 255) break;
            font.widths[static_cast<uint32_t>(code)] = number_of(widths.getArrayItem(i), 0);
        }
    }

    // /W entries "c [w1 w2 ...]" and "c_first c_last w" of the descendant CID font.
    void read_cid_widths(QPDFObjectHandle descendants, PdfFont& font) {
        if (!descendants.isArray() || descendants.getArrayNItems() < 1) return;
        QPDFObjectHandle cid_font = descendants.getArrayItem(0);
        font.default_width = number_of(key_of(cid_font, "/DW"), 1000);
        QPDFObjectHandle w = key_of(cid_font, "/W");
        if (!w.isArray()) return;
        int items = std::min(w.getArrayNItems(), kMaxArrayEntries);
        size_t entries = 0;
        for (int i = 0; i + 1 < items && entries < kMaxArrayEntries;) {
            double first = number_of(w.getArrayItem(i), -1);
            QPDFObjectHandle next = w.getArrayItem(i + 1);
            if (first < 0 || first > 0xFFFF) break;
            if (next.isArray()) {
                int n = std::min(next.getArrayNItems(), kMaxArrayEntries);
                for (int k = 0; k < n && first + k <= 0xFFFF && entries < kMaxArrayEntries; ++k, ++entries) {
                    font.widths[static_cast<uint32_t>(first + k)] = number_of(next.getArrayItem(k), 0);
                }
                i += 2;
                continue;
            }
            if (i + 2 >= items) break;
            double last = std::min(number_of(next, -1), 65535.0);
            double width = number_of(w.getArrayItem(i + 2), 0);
            for (double c = first; c <= last && entries < kMaxArrayEntries; ++c, ++entries) {
                font.widths[static_cast<uint32_t>(c)] = width;
            }
            i += 3;
        }
    }

    void read_encoding(QPDFObjectHandle dict, const std::string& subtype, PdfFont& font) {
        PdfBaseEncoding fallback = subtype == "/TrueType" ? PdfBaseEncoding::WinAnsi : PdfBaseEncoding::Standard;
        QPDFObjectHandle encoding = key_of(dict, "/Encoding");
        std::string base_name = name_of(encoding.isDictionary() ? encoding.getKey("/BaseEncoding") : encoding);
        if (!base_name.empty() || !read_builtin_encoding(dict, font)) {
            const uint16_t* table = base_encoding(base_encoding_named(base_name, fallback));
            for (int code = 0; code < 256; ++code) {
                if (table[code] != 0) append_utf8(font.encoding[code], table[code]);
            }
        }
        QPDFObjectHandle differences = key_of(encoding, "/Differences");
        if (!differences.isArray()) return;
        int items = std::min(differences.getArrayNItems(), kMaxArrayEntries);
        double code = 0;
        for (int i = 0; i < items; ++i) {
            QPDFObjectHandle item = differences.getArrayItem(i);
            if (item.isNumber()) {
                code = number_of(item, 256);
            } else if (item.isName()) {
                if (code >= 0 && code <= 255) {
                    font.encoding[static_cast<size_t>(code)] = glyph_name_text(std::string_view(item.getName()).substr(1));
                }
                ++code;
            }
        }
    }

    // The encoding built into an embedded Type 1 program ("dup 58 /period put"
    // in its clear-text part); false when there is none to read.
    bool read_builtin_encoding(QPDFObjectHandle dict, PdfFont& font) {
        QPDFObjectHandle program = key_of(key_of(dict, "/FontDescriptor"), "/FontFile");
        std::optional<std::string> data = decode(program, kMaxFontHeader, true);
        if (!data) return false;
        std::string_view text(*data);
        size_t start = text.find("/Encoding");
        if (start == std::string_view::npos) return false;
        text = text.substr(start, text.find("eexec", start) - start);
        if (text.substr(0, 40).find("StandardEncoding") != std::string_view::npos) return false;
        bool any = false;
        for (size_t at = text.find("dup "); at != std::string_view::npos; at = text.find("dup ", at + 4)) {
            size_t number = at + 4, slash = text.find('/', number);
            if (slash == std::string_view::npos || slash - number > 4) continue;
            int code = 0;
            bool digits = text[number] >= '0' && text[number] <= '9';
            for (size_t i = number; digits && i < slash && text[i] != ' '; ++i) {
                digits = text[i] >= '0' && text[i] <= '9';
                code = std::min(code * 10 + (text[i] - '0'), 256);
            }
            size_t end = text.find_first_of(" \t\r\n/", slash + 1);
            if (!digits || code > 255 || end == std::string_view::npos) continue;
            font.encoding[code] = glyph_name_text(text.substr(slash + 1, end - slash - 1));
            any = true;
        }
        return any;
    }

    void read_to_unicode(QPDFObjectHandle stream, PdfFont& font) {
        if (!stream.isStream() || codes_left_ == 0) return;
        std::optional<std::string> text = decode(stream, kPdfMaxCmapText);
        if (!text || text->empty()) return;
        if (text->find("beginbf") == std::string::npos && text->find("begincid") == std::string::npos) return;
        codes_left_ -= parse_cmap(*text, font.to_unicode, std::min(kPdfMaxCmapCodes, codes_left_));
    }

    const ExecutionControl& control_;
    size_t allowance_ = kPdfInflateBudget;
    size_t codes_left_ = kPdfMaxDocumentCodes;
    std::map<QPDFObjGen, std::unique_ptr<PdfFont>> fonts_;
    std::vector<std::unique_ptr<PdfFont>> direct_fonts_;
};

// The fonts and forms one resource dictionary names.
class ResourceScope : public PdfResourceScope {
public:
    ResourceScope(DocumentReader& reader, QPDFObjectHandle resources) : reader_(reader), resources_(resources) {}

    const PdfFont* font(std::string_view name) override {
        std::string key(name);
        auto known = fonts_.find(key);
        if (known != fonts_.end()) return known->second;
        const PdfFont* font = reader_.font(key_of(key_of(resources_, "/Font"), "/" + key));
        // Every answer is kept, a missing font too: a name met again costs no lookup.
        if (fonts_.size() < kMaxFonts) fonts_.emplace(std::move(key), font);
        return font;
    }

    std::unique_ptr<PdfForm> form(std::string_view name) override {
        QPDFObjectHandle xobject = key_of(key_of(resources_, "/XObject"), "/" + std::string(name));
        if (!xobject.isStream()) return nullptr;
        QPDFObjectHandle dict = xobject.getDict();
        if (name_of(dict.getKey("/Subtype")) != "/Form") return nullptr;
        std::optional<std::string> content = reader_.decode(xobject, kPdfMaxContentStream);
        if (!content) return nullptr;
        auto form = std::make_unique<PdfForm>();
        form->content = std::move(*content);
        QPDFObjectHandle matrix = dict.getKey("/Matrix");
        if (matrix.isArray() && matrix.getArrayNItems() == 6) {
            for (int i = 0; i < 6; ++i) form->matrix[i] = number_of(matrix.getArrayItem(i), form->matrix[i]);
        }
        // A form without resources of its own uses those of the content that draws it.
        QPDFObjectHandle own = dict.getKey("/Resources");
        form->resources = std::make_unique<ResourceScope>(reader_, own.isDictionary() ? own : resources_);
        return form;
    }

private:
    DocumentReader& reader_;
    QPDFObjectHandle resources_;
    std::unordered_map<std::string, const PdfFont*> fonts_;
};

// The page's content streams decoded and joined; parts over their limit are left out.
std::string page_content(DocumentReader& reader, QPDFObjectHandle page) {
    QPDFObjectHandle contents = key_of(page, "/Contents");
    std::vector<QPDFObjectHandle> parts;
    if (contents.isArray()) {
        int count = std::min(contents.getArrayNItems(), kMaxContentParts);
        for (int i = 0; i < count; ++i) parts.push_back(contents.getArrayItem(i));
    } else {
        parts.push_back(contents);
    }
    std::string out;
    for (QPDFObjectHandle& part : parts) {
        reader.control().check();
        std::optional<std::string> data = reader.decode(part, kPdfMaxContentStream);
        if (!data) continue;
        out += *data;
        out += '\n';
    }
    return out;
}

PdfResult read_pages(QPDF& pdf, const ExecutionControl& control) {
    DocumentReader reader(control);
    PdfResult result;
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    size_t count = std::min(pages.size(), kMaxPages);
    for (size_t i = 0; i < count; ++i) {
        control.check();
        QPDFObjectHandle resources = pages[i].getAttribute("/Resources", false);
        ResourceScope scope(reader, resources);
        std::string text = tidy_pdf_text(layout_page_text(page_content(reader, pages[i].getObjectHandle()), scope, control));
        if (!text.empty()) {
            if (!result.text.empty()) result.text += '\n';
            result.text += text;
        }
        result.pages.push_back({static_cast<int32_t>(i + 1), std::move(text)});
    }
    return result;
}

std::optional<PdfResult> read_with_qpdf(std::string_view content, const ExecutionControl& control, bool repair) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.setAttemptRecovery(repair);
        pdf.processMemoryFile("document", content.data(), content.size());
        return read_pages(pdf, control);
    } catch (const ExecutionInterrupted&) {
        throw;
    } catch (const std::exception&) {
        // Not readable as a document this way.
        return std::nullopt;
    }
}

}  // namespace

std::optional<PdfResult> read_pdf_document(std::string_view content, const ExecutionControl& control) {
    if (content.size() > kPdfMaxInput) return std::nullopt;
    if (std::optional<PdfResult> result = read_with_qpdf(content, control, false)) return result;
    // Rebuilding a lost cross-reference table reads every object of the file,
    // so only files up to a bounded size are repaired; larger ones go to the scanner.
    if (content.size() > kMaxRepairedInput) return std::nullopt;
    return read_with_qpdf(content, control, true);
}

}  // namespace lirn
