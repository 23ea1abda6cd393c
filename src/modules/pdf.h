// PDF text and image extraction: the document reader for text, a forgiving stream scanner for images and damaged files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/execution_control.h"
#include "core/log.h"
#include "core/value.h"

namespace lirn {

struct PdfPage {
    int32_t number = 0;  // 1-based
    std::string text;
};

struct PdfImg {
    std::string data;    // an encoded JPEG or PNG file, or raw bytes
    std::string format;  // "jpeg", "png" or "raw"
    int32_t width = 0;
    int32_t height = 0;
    int32_t page = 0;  // 0-based index of the page current when the image was met
};

struct PdfResult {
    std::string text;
    std::vector<PdfPage> pages;
    std::vector<PdfImg> images;
};

// Character code (one or two bytes, normally) to its UTF-8 text.
using PdfCodeMap = std::unordered_map<std::string, std::string>;

// Fixed limits that bound the work on hostile or huge input.
constexpr size_t kPdfMaxInput = 209715200;
constexpr int kPdfMaxToUnicode = 50;
constexpr size_t kPdfDirectCmapReach = 1000;
constexpr size_t kPdfIndirectCmapReach = 4096;
// An object reference ("12 0") longer than this is no reference; it is not searched for.
constexpr size_t kPdfMaxReferenceText = 64;
constexpr size_t kPdfMaxCmapText = 524288;
constexpr int kPdfCmapIterations = 50000;
constexpr uint32_t kPdfMaxRangeCodes = 65536;
constexpr int kPdfMaxArrayIterations = 65536;
constexpr size_t kPdfMaxHexToken = 33;
// Codes one CMap may add (twice the two-byte code space), codes all CMaps of a
// document may add together, and codes the merged map may hold.
constexpr size_t kPdfMaxCmapCodes = 131072;
constexpr size_t kPdfMaxDocumentCodes = 1048576;
constexpr size_t kPdfMaxCodeMapEntries = 1048576;
constexpr int kPdfMaxStreams = 2000;
constexpr size_t kPdfTextDictWindow = 2048;
constexpr size_t kPdfImageDictWindow = 8192;
constexpr size_t kPdfImageDictFallback = 512;
constexpr size_t kPdfMaxContentStream = 10485760;
// Inflated bytes one image may take, and inflated bytes one document may take in all.
constexpr size_t kPdfMaxImageBytes = size_t{64} << 20;
constexpr size_t kPdfInflateBudget = size_t{256} << 20;
constexpr size_t kPdfPageTextThreshold = 100;
constexpr double kPdfKerningGap = -100;

// Extraction engines. Text mode reads the file as a document (pages of the page
// tree, each font's own maps, words and lines from glyph positions) and falls
// back to the scanner's text, with the document's ToUnicode maps, when the file
// cannot be read so; images always come from the scanner. Image mode is the
// scanner alone, without maps, dictionaries found from the object header.
PdfResult parse_pdf(std::string_view content, const ExecutionControl& control = ExecutionControl());
PdfResult parse_pdf_jpg(std::string_view content, const ExecutionControl& control = ExecutionControl());
// Text and pages of the file read as a document; nullopt when it cannot be read so.
std::optional<PdfResult> read_pdf_document(std::string_view content, const ExecutionControl& control);

// The text of parse_pdf, or a fixed message when there is none.
LirnValue read_pdf_file(const std::string& content, const ExecutionControl& control = ExecutionControl());
// Text, pages and Base64 images of the file at `path`; Null when it cannot be opened.
LirnValue parse_pdf_file(const std::string& path, const std::string& mode,
                         const ExecutionControl& control = ExecutionControl());

// Calls pdf->parse and pdf->text; nullopt for a function the module lacks.
std::optional<LirnValue> pdf_module_call(const std::string& function, const std::vector<LirnValue>& args,
                                         const ExecutionControl& control, const LogSink& log);

// Text objects of one decoded content stream.
std::string extract_text(std::string_view stream, const PdfCodeMap& map);
// Entries of one ToUnicode CMap text, added to `map`, at most `max_codes` of
// them; returns how many were added.
size_t parse_cmap(std::string_view text, PdfCodeMap& map, size_t max_codes = kPdfMaxCmapCodes);
void cmap_add(PdfCodeMap& map, std::string_view hex, uint32_t codepoint);
std::string apply_cmap(std::string_view bytes, const PdfCodeMap& map);
std::string dec_lit(std::string_view body);
std::string dec_hex(std::string_view body);
uint32_t hex_to_uint(std::string_view text);
// zlib-wrapped inflation of at most `limit` output bytes; damage ends it silently.
std::string inflate_zlib(std::string_view data, size_t limit);
// Drops carriage returns and control bytes, folds blank lines, trims the ends.
std::string tidy_pdf_text(std::string_view text);

// Image helpers shared by both engines.
std::string encode_png(const unsigned char* samples, uint32_t width, uint32_t height, int channels);
std::string base64_encode(std::string_view bytes);

}  // namespace lirn
