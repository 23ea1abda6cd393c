// The pdf module's calls and the file entry points: PDF files to values, images as PNG and Base64.
#include <zlib.h>

#include <fstream>

#include "modules/pdf.h"

namespace lirn {

namespace {

// Turns PDF bytes into script values and raw samples into PNG or Base64 text. A call enters
// through pdf_module_call, which picks the function by name, has the file loaded into memory and
// passes the bytes to the parser. The parser's result then becomes either a plain string or a
// dictionary with text, page count, pages and images. Files that cannot be opened give null, while
// readable files without text give a placeholder text instead. The PNG writer and the Base64
// encoder keep no state.
constexpr const char* kNoTextMessage = "[PDF: no extractable text \xE2\x80\x94 may be scanned or encrypted]";
// Stands in the "text" entry of the dictionary from parse_pdf_file; the longer message above is
// what read_pdf_file returns.
constexpr const char* kNoTextMarker = "[no extractable text]";

// Most significant byte first, as PNG stores its integers: 640 is 0x280 and gives the bytes 00 00
// 02 80. Each cast keeps just the low eight bits of the shifted value.
void append_u32_be(std::string& out, uint32_t value) {
    out += static_cast<char>(value >> 24);
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

// A chunk is length, type, payload and checksum. The length counts the payload alone, but the
// checksum also covers the four type bytes, so it starts at `start`, behind the length. `type`
// must have at least four characters.
void append_png_chunk(std::string& out, const char* type, std::string_view payload) {
    append_u32_be(out, static_cast<uint32_t>(payload.size()));
    size_t start = out.size();
    out.append(type, 4);
    out.append(payload);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(4));
    // zlib treats a null buffer as a request for the initial value, so skip empty payloads.
    if (!payload.empty()) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
    append_u32_be(out, static_cast<uint32_t>(crc));
}

// Whole file, or nothing when it is larger than any PDF the engines accept
// (they would give an empty result anyway); false when it cannot be opened.
bool read_pdf_bytes(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.clear();
    char chunk[65536];
    // The last block is normally short, which makes read() fail although bytes arrived; gcount()
    // keeps that tail from being lost.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.append(chunk, static_cast<size_t>(in.gcount()));
        // Checked after each block, so memory use passes the limit by at most one block. The
        // result is still true, and callers go on with empty content.
        if (content.size() > kPdfMaxInput) {
            content.clear();
            break;
        }
    }
    return true;
}

LirnValue page_value(const PdfPage& page) {
    LirnValue dict = LirnValue::make_dict();
    dict.mut_entries()["number"] = LirnValue::make_number(page.number);
    dict.mut_entries()["text"] = LirnValue::make_string(page.text);
    return dict;
}

LirnValue image_value(const PdfImg& image, size_t index) {
    LirnValue dict = LirnValue::make_dict();
    dict.mut_entries()["index"] = LirnValue::make_number(static_cast<double>(index));
    dict.mut_entries()["format"] = LirnValue::make_string(image.format);
    dict.mut_entries()["width"] = LirnValue::make_number(image.width);
    dict.mut_entries()["height"] = LirnValue::make_number(image.height);
    // Image pages are counted from zero inside and from one in the value, so page 0 is reported as
    // 1.
    dict.mut_entries()["page"] = LirnValue::make_number(static_cast<double>(image.page) + 1);
    dict.mut_entries()["data"] = LirnValue::make_string(base64_encode(image.data));
    return dict;
}

}  // namespace

// `samples` must hold height rows of width * channels bytes without padding between them. An empty
// string means that compression failed.
std::string encode_png(const unsigned char* samples, uint32_t width, uint32_t height, int channels) {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Widened before multiplying so that a large width cannot wrap in 32 bits. A 2 x 2 RGB image
    // has 6 bytes a row and 14 bytes in `rows`, filter bytes included.
    size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    // Each row is stored with filter type 0 (none) in front of its samples.
    std::string rows;
    rows.reserve((row_bytes + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        rows += '\0';
        rows.append(reinterpret_cast<const char*>(samples) + static_cast<size_t>(y) * row_bytes, row_bytes);
    }
    // compressBound gives the worst case; compress2 then overwrites packed_size with the real
    // length, and the resize below cuts off the unused tail.
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                  static_cast<uLong>(rows.size()), Z_BEST_SPEED) != Z_OK) {
        return {};
    }
    packed.resize(packed_size);

    std::string header;
    append_u32_be(header, width);
    append_u32_be(header, height);
    header += static_cast<char>(8);  // bits per sample
    // Colour type: 0 is grey, 2 is RGB, 6 is RGBA. Every count other than 1 and 3 is labelled
    // RGBA, so callers must pass 1, 3 or 4.
    header += static_cast<char>(channels == 1 ? 0 : channels == 3 ? 2 : 6);
    header.append(3, '\0');  // deflate, adaptive filtering, no interlace

    std::string png(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
    append_png_chunk(png, "IHDR", header);
    append_png_chunk(png, "IDAT", packed);
    append_png_chunk(png, "IEND", {});
    return png;
}

// Three bytes become four characters of six bits each: "Man" is 0x4D616E, split into 19, 22, 5 and
// 46, which gives "TWFu".
std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left over and are padded to a full group: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Takes the bytes of the file, not its path.
LirnValue read_pdf_file(const std::string& content, const ExecutionControl& control) {
    PdfResult result = parse_pdf(content, control);
    return LirnValue::make_string(result.text.empty() ? std::string(kNoTextMessage) : std::move(result.text));
}

LirnValue parse_pdf_file(const std::string& path, const std::string& mode, const ExecutionControl& control) {
    std::string content;
    if (!read_pdf_bytes(path, content)) return LirnValue::null();
    PdfResult result = mode == "i" ? parse_pdf_jpg(content, control) : parse_pdf(content, control);

    LirnValue out = LirnValue::make_dict();
    size_t page_count = result.pages.size();
    // Text without page records still counts as one page; "pages_content" stays an empty list in
    // that case.
    if (page_count == 0 && !result.text.empty()) page_count = 1;
    out.mut_entries()["text"] = LirnValue::make_string(result.text.empty() ? std::string(kNoTextMarker) : result.text);
    out.mut_entries()["pages"] = LirnValue::make_number(static_cast<double>(page_count));
    LirnValue pages = LirnValue::make_list();
    for (const PdfPage& page : result.pages) pages.mut_items().push_back(page_value(page));
    out.mut_entries()["pages_content"] = std::move(pages);
    LirnValue images = LirnValue::make_list();
    for (size_t i = 0; i < result.images.size(); ++i) images.mut_items().push_back(image_value(result.images[i], i));
    out.mut_entries()["images"] = std::move(images);
    return out;
}

// nullopt says that the function name is unknown here, whereas a null value says that a known
// function had no argument or could not open its file.
std::optional<LirnValue> pdf_module_call(const std::string& function, const std::vector<LirnValue>& args,
                                         const ExecutionControl& control, const LogSink& log) {
    if (function == "parse") {
        if (args.empty()) return LirnValue::null();
        std::string path = to_string(args[0]);
        std::string mode = args.size() > 1 ? to_string(args[1]) : "t";
        if (log) log(LirnLogLevel::Info, "pdf->parse: " + path + " [" + mode + "]");
        return parse_pdf_file(path, mode, control);
    }
    if (function == "text") {
        if (args.empty()) return LirnValue::null();
        std::string content;
        if (!read_pdf_bytes(to_string(args[0]), content)) return LirnValue::null();
        return read_pdf_file(content, control);
    }
    return std::nullopt;
}

}  // namespace lirn
