// Documents: ZIP members, DOCX text, XLSX rows, PDF text, pages and images, hostile inputs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/office.h"
#include "modules/pdf.h"
#include "modules/zip.h"
#include "support/compress.h"

namespace lirn {
namespace {

// ---------------------------------------------------------------- builders

std::string raw_deflate(const std::string& data) {
    // A zeroed z_stream leaves the allocator hooks null, which makes zlib use its own. Negative
    // window bits ask for bare deflate data with no zlib header or checksum, the form a ZIP member
    // of method 8 holds.
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // deflateBound depends on the parameters given to deflateInit2, so it is called after it. With
    // that much room, one deflate call with Z_FINISH ends the stream and no output loop is needed.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // The buffer was sized for the worst case, so it is cut to the bytes really written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Little-endian, as ZIP fields require. Only the low 16 bits are kept, so 0x12345 would be written
// as 45 23.
void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// The low half goes first, which keeps the whole value little-endian: 0x04034b50 comes out as 50
// 4b 03 04, the "PK" local header mark.
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The constructor lets tests write members as brace lists: two values give a deflated member with
// a true size, a fourth value makes the archive lie about it.
struct ZipMember {
    ZipMember(std::string name_, std::string content_, bool deflate_ = true,
              std::optional<uint32_t> declared_size_ = std::nullopt)
        : name(std::move(name_)), content(std::move(content_)), deflate(deflate_), declared_size(declared_size_) {}
    std::string name;
    std::string content;
    bool deflate;
    // When set, the size the directory claims instead of the real one.
    std::optional<uint32_t> declared_size;
};

// A minimal archive writer: local headers, central directory, end record.
std::string make_zip(const std::vector<ZipMember>& members, const std::string& comment = "") {
    // Local entries go straight to the output while their directory records collect aside, because
    // the directory must follow the last member.
    std::string out, directory;
    for (const ZipMember& m : members) {
        std::string data = m.deflate ? raw_deflate(m.content) : m.content;
        // Only the uncompressed size can be false, and it is false in both headers alike. The
        // compressed size written below is the real one, so the member's data can still be
        // located.
        uint32_t size = m.declared_size.value_or(static_cast<uint32_t>(m.content.size()));
        // Taken before the local header is appended: the directory must point at the header, not
        // at the data.
        uint32_t offset = static_cast<uint32_t>(out.size());
        // The fixed part of this header is 30 bytes, followed by the name and the data.
        // DamagedArchivesGiveWhatIsThere counts on that layout when it cuts an archive by hand.
        put32(out, 0x04034b50);
        put16(out, 20); put16(out, 0); put16(out, m.deflate ? 8 : 0);
        // Time, date and CRC are all zero. The tests expect content back from these archives, so
        // they need a reader that does not reject a member over its CRC.
        put16(out, 0); put16(out, 0); put32(out, 0);
        put32(out, static_cast<uint32_t>(data.size())); put32(out, size);
        put16(out, static_cast<uint32_t>(m.name.size())); put16(out, 0);
        out += m.name;
        out += data;

        // The directory record repeats the local header's facts and ends with the offset. Its
        // fixed part is 46 bytes, and the method and sizes have to stay in step with the local
        // header above.
        put32(directory, 0x02014b50);
        put16(directory, 20); put16(directory, 20); put16(directory, 0); put16(directory, m.deflate ? 8 : 0);
        put16(directory, 0); put16(directory, 0); put32(directory, 0);
        put32(directory, static_cast<uint32_t>(data.size())); put32(directory, size);
        put16(directory, static_cast<uint32_t>(m.name.size())); put16(directory, 0); put16(directory, 0);
        put16(directory, 0); put16(directory, 0); put32(directory, 0); put32(directory, offset);
        directory += m.name;
    }
    // Must be read before the directory is appended, since it is the position where the directory
    // starts.
    uint32_t directory_offset = static_cast<uint32_t>(out.size());
    out += directory;
    // The end record is 22 bytes plus the comment. A comment moves it away from the last 22 bytes,
    // so a reader has to search backwards for it.
    put32(out, 0x06054b50);
    put16(out, 0); put16(out, 0);
    put16(out, static_cast<uint32_t>(members.size())); put16(out, static_cast<uint32_t>(members.size()));
    put32(out, static_cast<uint32_t>(directory.size())); put32(out, directory_offset);
    put16(out, static_cast<uint32_t>(comment.size()));
    out += comment;
    return out;
}

// The length is passed along with the pointer because archive bytes contain NULs.
std::string zip_member(const std::string& archive, const char* name) {
    return zip_read_file(archive.data(), archive.size(), name);
}

// The body is inserted as it is, so callers can pass broken markup as well as whole paragraphs.
std::string docx(const std::string& body, bool deflate = true) {
    return make_zip({{"word/document.xml",
                      "<?xml version=\"1.0\"?><w:document xmlns:w=\"x\"><w:body>" + body + "</w:body></w:document>",
                      deflate}});
}

std::string para(const std::vector<std::string>& runs) {
    // The properties element starts with the same letters as the paragraph itself, "<w:p", so a
    // reader that matches tag names by prefix would take it for a second paragraph.
    std::string out = "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>";
    // Run text is not escaped, which lets tests put entities such as &amp;lt; in it and check the
    // decoding.
    for (const std::string& r : runs) out += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + r + "</w:t></w:r>";
    return out + "</w:p>";
}

std::string xlsx(const std::string& rows, const std::string& shared = "") {
    std::vector<ZipMember> members = {
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}};
    // With no shared strings the part is left out of the archive altogether. The count attribute
    // stays 9 whatever the table holds, so a reader that relied on it would go wrong here.
    if (!shared.empty()) members.push_back({"xl/sharedStrings.xml", "<sst count=\"9\">" + shared + "</sst>"});
    return make_zip(members);
}

// The dictionary text is written word for word, with its own angle brackets, and nothing is
// computed from the data. A test must name the filter that matches how it packed the bytes.
struct PdfStream {
    std::string dict;
    std::string data;
};

// Objects "N 0 obj <dict> stream ... endstream" one after another.
std::string make_pdf(const std::vector<PdfStream>& streams, const std::string& prefix = "") {
    // Objects are numbered from 1 in the order given, so "2 0 R" in a dictionary means the second
    // stream of the list. No cross-reference table is written; objects can be found only by
    // scanning the text.
    std::string out = "%PDF-1.4\n" + prefix;
    int number = 1;
    for (const PdfStream& s : streams) {
        // The line breaks around the data belong to the keywords, not to the data.
        out += std::to_string(number++) + " 0 obj\n" + s.dict + "\nstream\n" + s.data + "\nendstream\nendobj\n";
    }
    return out + "trailer\n%%EOF\n";
}

// The declared length of 1 is false for nearly every content passed in. Tests that still get the
// full text show that the parser goes by "endstream" and not by /Length.
std::string content_pdf(const std::string& content) { return make_pdf({{"<< /Length 1 >>", content}}); }

std::string pdf_text(const std::string& pdf) { return parse_pdf(pdf).text; }

// The 1 GiB ceiling is far above anything the PNG checks inflate, so it does not cut their rows.
std::string inflate_all(const std::string& data) { return inflate_zlib(data, size_t{1} << 30); }

// PNG pieces for checking the re-encoded images: colour type and the samples.
struct PngInfo {
    uint32_t width = 0, height = 0;
    // Stays -1 when no IHDR chunk was read, a value no PNG colour type has.
    int color_type = -1;
    std::string samples;
};

// PNG numbers have the high byte first: 00 00 00 0D is 13. Each byte goes through unsigned char,
// because a signed char such as 0x89 would widen to a negative number and fill the upper bits with
// ones.
uint32_t be32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

PngInfo read_png(const std::string& png) {
    PngInfo info;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::string idat;
    // A chunk is 4 bytes of length, 4 of type, the payload and 4 of CRC, so the next one starts 12
    // + length further on. An IHDR of 13 bytes at position 8 puts the next chunk at 33.
    for (size_t pos = 8; pos + 12 <= png.size();) {
        uint32_t length = be32(png, pos);
        std::string type = png.substr(pos + 4, 4);
        std::string payload = png.substr(pos + 8, length);
        // The CRC covers the type and the payload but not the length field, hence the start at pos
        // + 4 and the extra 4 bytes.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + pos + 4), length + 4);
        EXPECT_EQ(crc, be32(png, pos + 8 + length)) << type;
        if (type == "IHDR") {
            info.width = be32(payload, 0);
            info.height = be32(payload, 4);
            // Width and height take bytes 0 to 7 and the bit depth byte 8, which puts the colour
            // type at 9.
            info.color_type = payload[9];
        } else if (type == "IDAT") {
            // One zlib stream may be split over several IDAT chunks, so the pieces are joined
            // before inflating.
            idat += payload;
        }
        pos += 12 + length;
    }
    std::string rows = inflate_all(idat);
    // Grey has one sample per pixel and RGB three; any other type is counted as four, which suits
    // RGBA. The stride below takes each sample to be one byte.
    int channels = info.color_type == 0 ? 1 : info.color_type == 2 ? 3 : 4;
    size_t stride = info.width * channels;
    // Each row is one filter byte and then its samples: an RGB picture 4 wide has a stride of 12
    // and rows of 13 bytes. Filter 0 means the samples are stored unchanged, so they can be
    // compared directly with the input.
    for (size_t y = 0; y < info.height; ++y) {
        EXPECT_EQ(rows[y * (stride + 1)], '\0');
        info.samples += rows.substr(y * (stride + 1) + 1, stride);
    }
    return info;
}

class TempDir {
public:
    TempDir() {
        // The process id keeps test programs that run at the same time apart. Two objects alive in
        // one process would share the directory, and the first to go would delete it, so a test
        // should hold just one.
        path_ = std::filesystem::temp_directory_path() / ("lirn_docs_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string write(const std::string& name, const std::string& content) const {
        std::string file = (path_ / name).string();
        // Binary mode keeps line ends as they are on every platform. The temporary stream closes
        // at the end of the statement, so the file is complete before its path is returned.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    // Gives a path without creating the file, which is how the tests name a missing one.
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

using LogLines = std::vector<std::pair<LirnLogLevel, std::string>>;
LogSink capture(LogLines& lines) {
    // The sink holds a reference, so the vector must outlive every call that may log.
    return [&lines](LirnLogLevel level, const std::string& text) { lines.emplace_back(level, text); };
}

// ---------------------------------------------------------------- ZIP

TEST(ZipReaderTest, StoredAndDeflatedMembersByExactName) {
    std::string text = "hello, hello, hello, members";
    // One archive covers both storage methods, a name with a directory in it and a trailing
    // comment that shifts the end record.
    std::string archive = make_zip({{"a.txt", text, false}, {"dir/b.xml", text + "!", true}}, "a comment");
    EXPECT_EQ(zip_member(archive, "a.txt"), text);
    EXPECT_EQ(zip_member(archive, "dir/b.xml"), text + "!");
    // Names must match in full and in case: neither a different case nor a name short of its last
    // letter finds the member.
    EXPECT_EQ(zip_member(archive, "A.txt"), "");
    EXPECT_EQ(zip_member(archive, "dir/b.xm"), "");
    EXPECT_EQ(zip_member("plain text, not an archive", "a.txt"), "");
    EXPECT_EQ(zip_member("", "a.txt"), "");
}

TEST(ZipReaderTest, DeclaredSizesNeverOutgrowTheData) {
    std::string big(100000, 'x');
    // A member claiming 4 GiB inflates only what its data holds.
    std::string claims_4gib = make_zip({{"m", big, true, 0xFFFFFFFFu}});
    // The claim serves neither as the size of the result nor as a reason to refuse the member: all
    // 100,000 bytes come back.
    EXPECT_EQ(zip_member(claims_4gib, "m"), big);
    // A member claiming less than it holds stops at the claim.
    EXPECT_EQ(zip_member(make_zip({{"m", big, true, 10}}), "m"), std::string(10, 'x'));
    // The limit holds for stored members too: 11 bytes of data with a claim of 6 give the first 6.
    EXPECT_EQ(zip_member(make_zip({{"m", "stored data", false, 6}}), "m"), "stored");
}

TEST(ZipReaderTest, DamagedArchivesGiveWhatIsThere) {
    std::string text(5000, 'q');
    // A changing letter at every seventh place keeps the text from packing into a handful of
    // bytes, so cuts and flips have real deflate data to hit.
    for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    std::string archive = make_zip({{"m", text, true}});
    // Every truncation and every single-byte change must stay within the archive.
    for (size_t cut = 0; cut < archive.size(); cut += 13) {
        std::string part = archive.substr(0, cut);
        std::string got = zip_member(part, "m");
        EXPECT_LE(got.size(), text.size());
    }
    for (size_t i = 0; i < archive.size(); i += 3) {
        std::string changed = archive;
        // XOR with 0xFF flips all eight bits, so the byte is sure to differ. The positions run
        // through headers, sizes and offsets as well as packed data.
        changed[i] = static_cast<char>(changed[i] ^ 0xFF);
        EXPECT_LE(zip_member(changed, "m").size(), text.size());
    }
    // Compressed data cut short inflates to a prefix of the member.
    std::string deflated = raw_deflate(text);
    // Keeps the 30-byte header, the one-byte name "m" and the first half of the packed data. The
    // next line joins the directory and end record straight on, so the directory now sits earlier
    // than the recorded offset says.
    std::string local = archive.substr(0, 30 + 1 + deflated.size() / 2);
    std::string prefix = zip_member(local + archive.substr(30 + 1 + deflated.size()), "m");
    // An empty result passes as well: the rule is only that no byte differs from the real member.
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0);
}

// ---------------------------------------------------------------- DOCX

TEST(DocxReaderTest, RunsParagraphsAndTables) {
    // Runs of one paragraph join with nothing between them, and paragraphs are parted by a single
    // line break with none at the end.
    EXPECT_EQ(read_docx_file(docx(para({"Hello"}) + para({"Wor", "ld"}))).s(), "Hello\nWorld");
    // Cells get no separator of their own. Each holds a paragraph, so the table reads row by row
    // with one cell to a line.
    std::string table = "<w:tbl><w:tblPr/><w:tr><w:tc>" + para({"A1"}) + "</w:tc><w:tc>" + para({"B1"}) +
                        "</w:tc></w:tr><w:tr><w:tc>" + para({"A2"}) + "</w:tc></w:tr></w:tbl>";
    EXPECT_EQ(read_docx_file(docx(para({"Before"}) + table + para({"After"}))).s(), "Before\nA1\nB1\nA2\nAfter");
    // Tabs and empty text elements are no runs and add nothing.
    EXPECT_EQ(read_docx_file(docx("<w:p><w:r><w:t>a</w:t><w:tab/><w:t/><w:t>b</w:t></w:r></w:p>")).s(), "ab");
    // Empty paragraphs do not make blank lines.
    EXPECT_EQ(read_docx_file(docx(para({"x"}) + "<w:p/><w:p></w:p>" + para({"y"}))).s(), "x\ny");
}

TEST(DocxReaderTest, EntitiesAndStoredMembers) {
    // The last item guards against decoding twice: &amp;lt; must become &lt; and not go on to "<".
    EXPECT_EQ(read_docx_file(docx(para({"&lt;a&gt; &amp; &quot;b&quot; &apos;c&apos; &#65; &amp;lt;"}))).s(),
              "<a> & \"b\" 'c' A &lt;");
    // Character references in decimal and hex; ones that name no character stay as written.
    EXPECT_EQ(read_docx_file(docx(para({"caf&#233; &#x20AC;&#X1F600; &#0; &#xD800; &#12a; &#; &#1234567;"}))).s(),
              "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80 &#0; &#xD800; &#12a; &#; &#1234567;");
    std::string body = para({"Stored"}) + para({"member"});
    EXPECT_EQ(read_docx_file(docx(body, false)).s(), read_docx_file(docx(body, true)).s());
    // Fixes the text itself, since the comparison above would also pass if both storage methods
    // gave the same wrong result.
    EXPECT_EQ(read_docx_file(docx(body, false)).s(), "Stored\nmember");
}

TEST(DocxReaderTest, MissingPartsAndBrokenMarkup) {
    // The kind is checked because an unreadable document gives an empty string and not null.
    EXPECT_EQ(read_docx_file("not a zip").kind(), LirnValue::Kind::String);
    EXPECT_EQ(read_docx_file("not a zip").s(), "");
    // Only word/document.xml is read; another part holding text is not used in its place.
    EXPECT_EQ(read_docx_file(make_zip({{"word/other.xml", "<w:t>x</w:t>"}})).s(), "");
    // An unclosed run is dropped, later closed ones still count.
    EXPECT_EQ(read_docx_file(docx("<w:p><w:t>a</w:t><w:t>b")).s(), "a");
    // A tag cut off before its closing bracket must not make the scan run past the end.
    EXPECT_EQ(read_docx_file(docx("<w:p><w:t")).s(), "");
}

// ---------------------------------------------------------------- XLSX

LirnValue row(std::vector<std::pair<std::string, LirnValue>> cells) {
    LirnValue dict = LirnValue::make_dict();
    // The cells are taken by value so that each can be moved into the dictionary. A repeated key
    // would keep its last value.
    for (auto& [k, v] : cells) dict.mut_entries()[k] = std::move(v);
    return dict;
}

void expect_rows(const LirnValue& got, const std::vector<LirnValue>& expected) {
    // The ASSERT macros return from this helper only, so the calling test goes on after a failure.
    ASSERT_TRUE(got.is_list());
    ASSERT_EQ(got.items().size(), expected.size()) << to_string(got);
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(got.items()[i].is_dict());
        // The loop below looks up expected keys only; comparing the counts first is what catches
        // an extra column.
        EXPECT_EQ(got.items()[i].entries().size(), expected[i].entries().size()) << to_string(got.items()[i]);
        for (const auto& [key, value] : expected[i].entries()) {
            const LirnValue* cell = got.items()[i].find(key);
            ASSERT_NE(cell, nullptr) << key;
            // Kinds are compared besides the text, so a number and a string that print alike do
            // not pass for each other.
            EXPECT_EQ(cell->kind(), value.kind()) << key;
            EXPECT_EQ(to_string(*cell), to_string(value)) << key;
        }
    }
}

TEST(XlsxReaderTest, HeaderSharedStringsAndNumbers) {
    // Index 2 is rich text in two runs, which must join to "Ann". A reader that counted text
    // elements instead of si entries would shift index 3.
    std::string shared = "<si><t>name</t></si><si><t>age</t></si><si><r><t>A</t></r><r><t xml:space=\"preserve\">nn</t></r></si>"
                         "<si><t>x &amp; y</t></si>";
    // Row 1 supplies the keys through indexes 0 and 1. B2 has no type, so 42 is a number; B3 asks
    // for shared string 77 in a table of four and yields the number 77.
    std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                       "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\"><v>42</v></c></row>"
                       "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>3</v></c><c r=\"B3\" t=\"s\"><v>77</v></c></row>";
    expect_rows(read_xlsx_file(xlsx(rows, shared)),
                {row({{"name", LirnValue::make_string("Ann")}, {"age", LirnValue::make_number(42)}}),
                 // Entities decoded; an index beyond the table is its own number text.
                 row({{"name", LirnValue::make_string("x & y")}, {"age", LirnValue::make_number(77)}})});
}

TEST(XlsxReaderTest, CellShapes) {
    std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is></c></row>"
        // Extra cell, empty cell, self-closing cell that must not swallow its neighbour.
        "<row r=\"2\"><c r=\"A2\"><v>1.5</v></c><c r=\"B2\"></c><c r=\"C2\"><v>x</v></c></row>"
        "<row r=\"3\"><c r=\"A3\"/><c r=\"B3\"><v>7</v></c></row>"
        "<row r=\"4\"/>"
        "<row r=\"5\"></row>"
        "<row r=\"6\"><c r=\"A6\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> padded </t></is></c>"
        "<c r=\"B6\"><v>0x1A</v></c><c r=\"C6\" t=\"inlineStr\"><is><t>caf&#233; &amp; co</t></is></c></row>";
    // Column C has no header and is named by its zero-based position, "col2". An empty cell is an
    // empty string rather than a missing key, and rows 4 and 5 have no cells and give no record.
    // Untyped values become numbers when they read as one, so 0x1A is 26 while x stays text.
    expect_rows(read_xlsx(xlsx(rows)),
                {row({{"a", LirnValue::make_number(1.5)}, {"b", LirnValue::make_string("")},
                      {"col2", LirnValue::make_string("x")}}),
                 row({{"a", LirnValue::make_string("")}, {"b", LirnValue::make_number(7)}}),
                 row({{"a", LirnValue::make_string(" padded ")}, {"b", LirnValue::make_number(26)},
                      {"col2", LirnValue::make_string("caf\xC3\xA9 & co")}})});
    // A self-closing first row gives no names: every cell is "col" + position.
    expect_rows(read_xlsx(xlsx("<row r=\"1\"/><row r=\"2\"><c><v>1</v></c></row>")), {});
    // Only the r attribute sets this case apart from the one before it, and it decides whether the
    // cell is read at all.
    expect_rows(read_xlsx(xlsx("<row r=\"1\"/><row r=\"2\"><c r=\"A2\"><v>1</v></c></row>")),
                {row({{"col0", LirnValue::make_number(1)}})});
}

TEST(XlsxReaderTest, BadSharedIndexIsAnError) {
    // An index beyond the table falls back to its number, but "abc" is no number and has no such
    // fallback, so the read must fail.
    std::string rows = "<row r=\"1\"><c r=\"A1\"><v>h</v></c></row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>abc</v></c></row>";
    try {
        read_xlsx(xlsx(rows, "<si><t>s</t></si>"));
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        // Searches within the message, so text put around it by a caller does not matter.
        EXPECT_NE(std::string(e.what()).find("shared string index is not a number: 'abc'"), std::string::npos);
    }
}

TEST(XlsxReaderTest, NotAWorkbook) {
    // Starting with the letters "PK" is not enough; without a readable archive the result is an
    // empty list and not null.
    EXPECT_TRUE(read_xlsx_file("PK but not really").is_list());
    EXPECT_TRUE(read_xlsx_file("PK but not really").items().empty());
    // A sound archive that lacks the worksheet part has no rows, even though its shared strings
    // are there.
    EXPECT_TRUE(read_xlsx(make_zip({{"xl/sharedStrings.xml", "<si><t>a</t></si>"}})).items().empty());
    // Unclosed elements end the scan without error.
    expect_rows(read_xlsx(xlsx("<row r=\"1\"><c r=\"A1\"><v>h</v></c></row><row r=\"2\"><c r=\"A2\"><v>5</v>")),
                {row({{"h", LirnValue::make_number(5)}})});
}

TEST(XlsxReaderTest, CopiesOfSharedStringsAreHeldToTheOutputBudget) {
    // One 2 MiB shared string compresses to a few KiB; every cell that names it is a copy.
    const std::string shared = "<si><t>" + std::string(size_t{2} << 20, 'x') + "</t></si>";
    // Every data row bears the number 2, yet each one counts as its own row: the reader goes by
    // the elements and not by their r value.
    auto workbook = [&](int cells) {
        std::string rows = "<row r=\"1\"><c r=\"A1\"><v>h</v></c></row>";
        for (int i = 0; i < cells; ++i) rows += "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c></row>";
        return make_zip({{"xl/worksheets/sheet1.xml", "<sheetData>" + rows + "</sheetData>", true},
                         {"xl/sharedStrings.xml", "<sst>" + shared + "</sst>", true}});
    };
    // 200 cells of 2 MiB each would come to 400 MiB, well over the budget of 256.
    const std::string amplifying = workbook(200);
    // Shows that the input is small, so the error below can only come from the size of the output.
    EXPECT_LT(amplifying.size(), size_t{64} << 10);
    try {
        read_xlsx_file(amplifying);
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "XlsxError: worksheet too large: its values exceed 256 MiB");
    }
    // Four copies make 8 MiB, far inside the budget, so the same workbook shape reads normally.
    const std::string within = workbook(4);
    LirnValue rows = read_xlsx_file(within);
    ASSERT_EQ(rows.items().size(), 4u);
    ASSERT_NE(rows.items()[3].find("h"), nullptr);
    // The last copy has its full length, which shows that values inside the budget are not
    // shortened.
    EXPECT_EQ(rows.items()[3].find("h")->s().size(), size_t{2} << 20);

    // The deadline is checked while cells are read.
    ExecutionControl expired;
    // A deadline of the present moment has passed by the time the reader looks at it. The same
    // workbook was read without error above, so the exception comes from the deadline alone.
    expired.deadline = ExecutionControl::now_ns();
    EXPECT_THROW(read_xlsx_file(within, expired), ExecutionInterrupted);
}

// ---------------------------------------------------------------- PDF text

TEST(PdfTextTest, ContentStreamOperators) {
    struct Case {
        // Both fields are C strings, so no case can contain a NUL byte; escapes inside the content
        // stand in where special bytes are needed.
        const char* content;
        const char* text;
    };
    // In a TJ array a number strictly below -100 becomes a space: -250 and -100.5 do, -50 and -100
    // do not, nor does a positive number. "+-300" is no valid number and adds nothing, and -500
    // inside a comment is skipped.
    const Case cases[] = {
        {"BT /F1 12 Tf 72 700 Td (Hello) Tj ET", "Hello"},
        {"BT [(He) -250 (llo)] TJ ET", "He llo"},
        {"BT [(He) -50 (llo)] TJ ET", "Hello"},
        {"BT [(He) -100 (l) -100.5 (lo) +-300 (!)] TJ ET", "Hel lo!"},
        {"BT [(A) %comment -500\n (B) 120 (C)] TJ ET", "ABC"},
        {"BT (a) ' (b) Tj ET", "a\nb"},
        {"BT 1 2 (q) \" ET", "q"},
        {"BT <48656C6C6F> Tj ET", "Hello"},
        {"BT <48 65 6c\n6C 6F>Tj ET", "Hello"},
        {"BT [<4865> 10 <6C6C6F>] TJ ET", "Hello"},
        // Octal escapes are bytes; without any map only printable ASCII survives.
        {"BT (\\050a\\51\\53caf\\351) Tj ET", "(a)+caf"},
        {"BT (a\\(b\\)c (nested) \\\\) Tj ET", "a(b)c (nested) \\"},
        {"(outside) Tj BT (in) Tj ET (after) Tj", "in"},
        {"BT (dropped) Td (kept) Tj ET", "kept"},
        {"BT <</Dict 1>> (x) Tj ET", "x"},
        {"BT (\x80\xff\x01ok) Tj ET", "ok"},
        {"BT (one) Tj ET BT (two) Tj ET", "one\ntwo"},
        {"BT (open", ""},
    };
    // The other cases pin down that the ' operator breaks the line after its string, that an
    // operator which shows no text discards the string before it, that text outside BT and ET is
    // ignored, that separate text blocks are joined by a line break, and that an unclosed string
    // gives nothing.
    for (const Case& c : cases) EXPECT_EQ(pdf_text(content_pdf(c.content)), c.text) << c.content;
}

TEST(PdfTextTest, StringBodiesAndValues) {
    // An odd last digit is padded with a zero, so "414" is the bytes 41 and 40.
    EXPECT_EQ(dec_hex("414"), std::string("\x41\x40"));
    // White space is skipped, but a letter that is no hex digit counts as zero: the pairs are 41,
    // 4z and Z with padding, giving 41, 40 and 00. The length is spelled out because the last byte
    // is a NUL.
    EXPECT_EQ(dec_hex("4 1\n4zZ"), std::string("\x41\x40\x00", 3));
    // The input ends in a single backslash with nothing after it, and that one is kept.
    EXPECT_EQ(dec_lit("a\\nb\\rc\\td\\(\\)\\\\\\b\\f\\053\\"), "a\nb\rc\td()\\\b\f+\\");
    // One to three octal digits, the byte kept modulo 256; unknown escapes drop the
    // backslash; a backslash before an end of line joins the lines.
    EXPECT_EQ(dec_lit("\\0\\1234\\777\\q"), std::string("\0S4\xFFq", 5));
    EXPECT_EQ(dec_lit("a\\\nb\\\r\nc\\\rd"), "abcd");
    EXPECT_EQ(hex_to_uint("00fF"), 0xFFu);
    // As in dec_hex, a character that is no hex digit takes the place of a zero.
    EXPECT_EQ(hex_to_uint("1x"), 0x10u);
    // Nine digits do not fit in 32 bits; the leading 1 is shifted out and the last eight remain.
    EXPECT_EQ(hex_to_uint("123456789"), 0x23456789u);
    EXPECT_EQ(tidy_pdf_text("\r\n\r\n  x  \n"), "x");
    EXPECT_EQ(tidy_pdf_text("a\n\n\nb"), "a\nb");
    // Carriage returns and control characters go, but tabs and bytes from 0x80 up stay, since
    // those may be part of UTF-8 text.
    EXPECT_EQ(tidy_pdf_text("a\r\n\x01\tb\x80"), "a\n\tb\x80");
    EXPECT_EQ(tidy_pdf_text(" \n\t\r\n "), "");
}

TEST(PdfTextTest, CodeMapEntries) {
    // Keys are the raw bytes of a character code and values are UTF-8 text.
    PdfCodeMap map;
    parse_cmap("begincmap 2 beginbfchar\n<0001> <0041>\n<0102><00E9> <03> <20AC>\nendbfchar\n"
               "1 beginbfrange <20> <22> <0061> endbfrange\n"
               "1 beginbfrange <0300> <0302> [<0058> <0059> <005A> <005B>] endbfrange\n"
               "1 beginbfrange <0400> <0401> <D835DC00> endbfrange endcmap",
               map);
    // The length is given because the key starts with a NUL and a plain literal would end there.
    EXPECT_EQ(map[std::string("\x00\x01", 2)], "A");
    // A two-byte code with a zero high byte is also entered under its low byte alone, so 0001
    // answers to a single 01 as well.
    EXPECT_EQ(map["\x01"], "A");
    EXPECT_EQ(map["\x01\x02"], "\xC3\xA9");
    EXPECT_EQ(map["\x03"], "\xE2\x82\xAC");
    // A range counts its target upwards: 20, 21 and 22 map to 61, 62 and 63.
    EXPECT_EQ(map[" "], "a");
    EXPECT_EQ(map["!"], "b");
    EXPECT_EQ(map["\""], "c");
    EXPECT_EQ(map[std::string("\x03\x00", 2)], "X");
    // The range covers three codes, and the array's fourth element goes to 0303.
    EXPECT_EQ(map["\x03\x03"], "[");  // arrays run past the range's end
    // D835 DC00 combines to U+1D400. The next code advances the low surrogate to DC01, which gives
    // U+1D401.
    EXPECT_EQ(map[std::string("\x04\x00", 2)], "\xF0\x9D\x90\x80");  // a surrogate pair is one character
    EXPECT_EQ(map["\x04\x01"], "\xF0\x9D\x90\x81");

    // The pair 00 01 gives "A" and the space gives "a". 05 and 80 have no entry and are dropped,
    // while z has none either but is printable ASCII and stays as it is.
    EXPECT_EQ(apply_cmap(std::string("\x00\x01 \x05z\x80", 6), map), "Aaz");
    // Both 01 and 01 02 are in the map; the two-byte code is tried first, otherwise this would
    // begin with "A".
    EXPECT_EQ(apply_cmap("\x01\x02", map), "\xC3\xA9");
    EXPECT_EQ(apply_cmap("\x01\x02", {}), "");
}

std::string tounicode_pdf(const std::string& cmap, const std::string& content, bool flate_cmap) {
    // The order of the three streams matters: the font refers to object 2, which must be the map,
    // and the content that uses it comes last.
    std::string cmap_data = flate_cmap ? zlib_compress(cmap) : cmap;
    return make_pdf({{"<< /Type /Font /ToUnicode 2 0 R >>", "x"},
                     {flate_cmap ? "<< /Filter /FlateDecode >>" : "<< >>", cmap_data},
                     {"<< /Length 9 >>", content}});
}

TEST(PdfTextTest, ToUnicodeMapsShapeTheText) {
    std::string cmap = "/CIDInit begincmap 1 beginbfchar <0001> <0048> endbfchar "
                       "1 beginbfrange <0002> <0003> <0069> endbfrange endcmap";
    // The codes 1, 2 and 3 give H from the single entry and i, j from the range starting at 0069.
    // The byte 80 has no entry and vanishes.
    std::string content = "BT <000100020003> Tj (\x80) Tj ET";
    EXPECT_EQ(pdf_text(tounicode_pdf(cmap, content, false)), "Hij");
    EXPECT_EQ(pdf_text(tounicode_pdf(cmap, content, true)), "Hij");
    // Image mode never applies a map.
    EXPECT_EQ(parse_pdf_jpg(tounicode_pdf(cmap, content, true)).text, "");
    // The object is found by its text, also at the end of a longer number.
    std::string decoy = "112 0 obj\n<< >>\nstream\nbeginbfchar <01> <0058> endbfchar\nendstream\nendobj\n";
    // The two streams listed here are objects 1 and 2, so "12 0 obj" occurs only as the tail of
    // the decoy's "112 0 obj".
    std::string pdf = make_pdf({{"<< /ToUnicode 12 0 R >>", "x"}, {"<< >>", "BT <01> Tj ET"}}, decoy);
    EXPECT_EQ(pdf_text(pdf), "X");
    // A direct CMap follows "/ToUnicode" within reach; a later map wins on equal codes.
    std::string direct = make_pdf({{"<< /ToUnicode >>", "beginbfchar <01> <0041> <02> <0042> endbfchar"},
                                   {"<< /ToUnicode >>", "beginbfchar <02> <0043> endbfchar"},
                                   {"<< >>", "BT <0102> Tj ET"}});
    // 01 comes from the first map only. 02 is B in the first and C in the second, and the second
    // is read later.
    EXPECT_EQ(pdf_text(direct), "AC");
    // A map named again after another one wins again.
    std::string again = make_pdf({{"<< /ToUnicode 4 0 R >>", "x"},
                                  {"<< /ToUnicode 5 0 R >>", "x"},
                                  {"<< /ToUnicode 4 0 R >>", "x"},
                                  {"<< >>", "beginbfchar <01> <0041> endbfchar"},
                                  {"<< >>", "beginbfchar <01> <0042> <02> <0043> endbfchar"},
                                  {"<< >>", "BT <0102> Tj ET"}});
    // The maps apply in the order 4, 5, 4. Object 5 turns 01 into B and the second use of 4 turns
    // it back into A, while C for 02 remains. Applying each object only once would give "BC".
    EXPECT_EQ(pdf_text(again), "AC");
    // A reference to an object that does not exist adds nothing.
    EXPECT_EQ(pdf_text(make_pdf({{"<< /ToUnicode 99 0 R >>", "x"}, {"<< >>", "BT (plain) Tj ET"}})), "plain");
}

TEST(PdfTextTest, FlateStreamsAndPages) {
    std::string flate = make_pdf({{"<< /Filter /FlateDecode >>", zlib_compress("BT (Deflated text) Tj ET")}});
    EXPECT_EQ(pdf_text(flate), "Deflated text");

    // The lengths lie on both sides of the page rule: a text of 150 characters makes a page of its
    // own, while one of 80 takes the next text in with it.
    std::string long_text(150, 'a'), short_text(10, 'b'), medium(80, 'c');
    PdfResult two = parse_pdf(make_pdf({{"<< >>", "BT (" + long_text + ") Tj ET"}, {"<< >>", "BT (" + short_text + ") Tj ET"}}));
    ASSERT_EQ(two.pages.size(), 2u);
    EXPECT_EQ(two.pages[0].number, 1);
    EXPECT_EQ(two.pages[0].text, long_text);
    EXPECT_EQ(two.pages[1].number, 2);
    EXPECT_EQ(two.pages[1].text, short_text);
    // The whole text joins the pages with one line break.
    EXPECT_EQ(two.text, long_text + "\n" + short_text);

    PdfResult one = parse_pdf(make_pdf({{"<< >>", "BT (" + medium + ") Tj ET"}, {"<< >>", "BT (" + short_text + ") Tj ET"}}));
    ASSERT_EQ(one.pages.size(), 1u);
    EXPECT_EQ(one.pages[0].text, medium + "\n" + short_text);

    PdfResult none = parse_pdf(make_pdf({{"<< >>", "no text objects here"}}));
    // Without text there is no page at all, rather than one empty page.
    EXPECT_TRUE(none.text.empty());
    EXPECT_TRUE(none.pages.empty());
}

// ---------------------------------------------------------------- PDF images

TEST(PdfImageTest, JpegStreamsAreTrimmed) {
    std::string jpeg = std::string("\xFF\xD8\xFF\xE0 body \xFF\xD9", 12);
    // Junk on both sides has to be cut away. The lone FF at the very end is no end marker, because
    // nothing follows it.
    std::string data = "junk" + jpeg + "tail\xFF";
    PdfResult result = parse_pdf(make_pdf({{"<< /Subtype /Image /Width 3 /Height 2 /Filter /DCTDecode >>", data}}));
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(result.images[0].format, "jpeg");
    // The image runs from FF D8 up to and including FF D9.
    EXPECT_EQ(result.images[0].data, jpeg);
    EXPECT_EQ(result.images[0].width, 3);
    EXPECT_EQ(result.images[0].height, 2);

    // Flate around DCT is undone first; without an end marker the data runs to the end.
    std::string open_jpeg = std::string("\xFF\xD8 no end", 9);
    // Also covers a dictionary with no space between /Subtype and /Image and a filter given as an
    // array, applied from left to right.
    result = parse_pdf(make_pdf({{"<< /Subtype/Image /Filter [/FlateDecode /DCTDecode] >>", zlib_compress("xx" + open_jpeg)}}));
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(result.images[0].data, open_jpeg);
    // Inflated samples that are a JPEG file stay one.
    result = parse_pdf(make_pdf({{"<< /Subtype /Image /Filter /FlateDecode >>", zlib_compress(jpeg)}}));
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(result.images[0].format, "jpeg");
    EXPECT_EQ(result.images[0].data, jpeg);
}

TEST(PdfImageTest, FlateSamplesBecomePng) {
    // No case states a colour space, so the sample count alone picks the colour type for the 4 by
    // 2 picture: 24 bytes are 3 per pixel and RGB (2), 8 are 1 and grey (0), 32 are 4 and RGBA
    // (6).
    struct Case {
        size_t bytes;
        int color_type;
    };
    for (const Case c : {Case{24, 2}, Case{8, 0}, Case{32, 6}}) {
        std::string samples;
        // The largest value is 31 * 7 = 217, so no two samples are equal and a swapped or shifted
        // byte would show.
        for (size_t i = 0; i < c.bytes; ++i) samples += static_cast<char>(i * 7);
        PdfResult result = parse_pdf(make_pdf({{"<< /Subtype /Image /Width 4 /Height 2 /Filter /FlateDecode >>", zlib_compress(samples)}}));
        ASSERT_EQ(result.images.size(), 1u);
        EXPECT_EQ(result.images[0].format, "png");
        PngInfo png = read_png(result.images[0].data);
        EXPECT_EQ(png.width, 4u);
        EXPECT_EQ(png.height, 2u);
        EXPECT_EQ(png.color_type, c.color_type);
        EXPECT_EQ(png.samples, samples);
    }
    // Too few samples for the picture, no dimensions, or no filter: raw bytes.
    std::string few = zlib_compress("12345");
    for (const char* dict : {"<< /Subtype /Image /Width 4 /Height 2 /Filter /FlateDecode >>",
                             "<< /Subtype /Image /Width 2147483647 /Height 2147483647 /Filter /FlateDecode >>",
                             "<< /Subtype /Image /Width 99999999999 /Height 2 /Filter /FlateDecode >>"}) {
        PdfResult result = parse_pdf(make_pdf({{dict, few}}));
        ASSERT_EQ(result.images.size(), 1u) << dict;
        EXPECT_EQ(result.images[0].format, "raw");
        EXPECT_EQ(result.images[0].data, "12345");
    }
    // Three bytes would fit one RGB pixel exactly, but without a Flate filter the data is not
    // turned into a PNG.
    PdfResult raw = parse_pdf(make_pdf({{"<< /Subtype /Image /Width 1 /Height 1 >>", "RGB"}}));
    ASSERT_EQ(raw.images.size(), 1u);
    EXPECT_EQ(raw.images[0].format, "raw");
    EXPECT_EQ(raw.images[0].data, "RGB");
}

TEST(PdfImageTest, ImagesRecordTheCurrentPage) {
    std::string text(120, 't');
    PdfResult result = parse_pdf(make_pdf({{"<< /Subtype /Image >>", "first"},
                                           {"<< >>", "BT (" + text + ") Tj ET"},
                                           {"<< >>", "BT (more) Tj ET"},
                                           {"<< /Subtype /Image >>", "second"}}));
    ASSERT_EQ(result.images.size(), 2u);
    // Page 0 marks an image that comes before any text.
    EXPECT_EQ(result.images[0].page, 0);
    EXPECT_EQ(result.images[1].page, 1);
    // Image mode takes the dictionary from the object header, even when nested.
    PdfResult image_mode = parse_pdf_jpg(make_pdf({{"<< /Subtype /Image /DecodeParms << /K 1 >> /Width 5 >>", "abc"}}));
    // /Width stands after the nested dictionary, so reading 5 proves that the outer dictionary was
    // taken whole and not cut at the first closing brackets.
    ASSERT_EQ(image_mode.images.size(), 1u);
    EXPECT_EQ(image_mode.images[0].width, 5);
    // Text mode sees only the inner dictionary there and reads no image.
    EXPECT_TRUE(parse_pdf(make_pdf({{"<< /Subtype /Image /Width 5 /DecodeParms << /K 1 >> >>", "abc"}})).images.empty());
}

// ---------------------------------------------------------------- entry points

TEST(PdfFilesTest, ParseAndTextCalls) {
    // Declared first so that the directory outlives every file access in the test.
    TempDir dir;
    std::string jpeg = std::string("\xFF\xD8 a \xFF\xD9", 7);
    std::string pdf = make_pdf({{"<< >>", "BT (Page text) Tj ET"}, {"<< /Subtype /Image /Filter /DCTDecode /Width 7 >>", jpeg}});
    std::string path = dir.write("doc.pdf", pdf);
    LogLines logs;
    // The call returns an optional, and dereferencing it is right only for function names the
    // module knows; the last check of this test has one it does not.
    LirnValue parsed = *pdf_module_call("parse", {LirnValue::make_string(path)}, ExecutionControl(), capture(logs));
    ASSERT_TRUE(parsed.is_dict());
    EXPECT_EQ(parsed.find("text")->s(), "Page text");
    // "pages" is a count, while the texts themselves are in "pages_content".
    EXPECT_EQ(parsed.find("pages")->number(), 1);
    ASSERT_EQ(parsed.find("pages_content")->items().size(), 1u);
    EXPECT_EQ(parsed.find("pages_content")->items()[0].find("number")->number(), 1);
    EXPECT_EQ(parsed.find("pages_content")->items()[0].find("text")->s(), "Page text");
    const LirnValue& image = parsed.find("images")->items().at(0);
    EXPECT_EQ(image.find("index")->number(), 0);
    EXPECT_EQ(image.find("format")->s(), "jpeg");
    EXPECT_EQ(image.find("width")->number(), 7);
    // A dimension the dictionary lacks is reported as 0.
    EXPECT_EQ(image.find("height")->number(), 0);
    // The nine characters of text before the image are enough to place it on page 1.
    EXPECT_EQ(image.find("page")->number(), 1);
    // Base64 of the trimmed image: FF D8 20 gives /9gg, 61 20 FF gives YSD/, and the single D9
    // left over gives 2Q==.
    EXPECT_EQ(image.find("data")->s(), "/9ggYSD/2Q==");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].first, LirnLogLevel::Info);
    // With no second argument the mode is "t", and the log line shows the mode that was used.
    EXPECT_EQ(logs[0].second, "pdf->parse: " + path + " [t]");

    pdf_module_call("parse", {LirnValue::make_string(path), LirnValue::make_string("i")}, ExecutionControl(), capture(logs));
    // The same vector collects both calls, so the newest line is the last.
    EXPECT_EQ(logs.back().second, "pdf->parse: " + path + " [i]");
    EXPECT_EQ(pdf_module_call("text", {LirnValue::make_string(path)}, ExecutionControl(), {})->s(), "Page text");

    std::string empty = dir.write("empty.pdf", make_pdf({{"<< /Subtype /Image >>", "raw"}}));
    LirnValue no_text = parse_pdf_file(empty, "t");
    // A readable file without text gives a placeholder and zero pages, and its images are still
    // listed. The "text" call below has its own wording for the same state.
    EXPECT_EQ(no_text.find("text")->s(), "[no extractable text]");
    EXPECT_EQ(no_text.find("pages")->number(), 0);
    EXPECT_EQ(no_text.find("images")->items().size(), 1u);
    EXPECT_EQ(pdf_module_call("text", {LirnValue::make_string(empty)}, ExecutionControl(), {})->s(),
              "[PDF: no extractable text \xE2\x80\x94 may be scanned or encrypted]");

    // A file that cannot be read gives null, which callers can tell apart from the placeholder for
    // a file without text.
    EXPECT_TRUE(parse_pdf_file(dir.path("missing.pdf"), "t").is_null());
    EXPECT_TRUE(pdf_module_call("text", {LirnValue::make_string(dir.path("missing.pdf"))}, ExecutionControl(), {})->is_null());
    EXPECT_TRUE(pdf_module_call("parse", {}, ExecutionControl(), {})->is_null());
    EXPECT_TRUE(pdf_module_call("text", {}, ExecutionControl(), {})->is_null());
    // An unknown function name gives an empty optional, unlike missing arguments, which give a
    // null value.
    EXPECT_FALSE(pdf_module_call("render", {LirnValue::make_string(path)}, ExecutionControl(), {}).has_value());
}

// ---------------------------------------------------------------- hostile input

TEST(PdfHostileTest, LimitsOfStreamsAndInput) {
    // The first 2,000 keywords are examined, empty streams included.
    std::string many = "%PDF\n";
    // 2,001 empty streams make the one with text number 2,002, past the limit.
    for (int i = 0; i < 2001; ++i) many += "stream\nendstream\n";
    EXPECT_EQ(pdf_text(many + "<< >>stream\nBT (late) Tj ET\nendstream\n"), "");
    std::string fewer = "%PDF\n";
    // One fewer than the limit makes the late stream number 2,000, the last one still examined, so
    // the two halves fix the limit from both sides.
    for (int i = 0; i < 1999; ++i) fewer += "stream\nendstream\n";
    EXPECT_EQ(pdf_text(fewer + "<< >>stream\nBT (late) Tj ET\nendstream\n"), "late");

    // Truncated: a stream without "endstream" ends the scan; cut Flate data gives its prefix.
    EXPECT_EQ(pdf_text("<< >>stream\nBT (x) Tj ET"), "");
    // The padding makes the loss harmless: the 8 bytes cut off are the 4-byte zlib checksum and a
    // little of the packed spaces, so the text before them survives.
    std::string deflated = zlib_compress("BT (truncated but readable) Tj ET " + std::string(4000, ' '));
    EXPECT_EQ(pdf_text(make_pdf({{"<< /Filter /FlateDecode >>", deflated.substr(0, deflated.size() - 8)}})),
              "truncated but readable");

    std::string huge(kPdfMaxInput + 1, ' ');
    std::string small = "<< >>stream\nBT (big) Tj ET\nendstream\n";
    // Replacing characters one for one keeps the size at one byte over the limit. The readable
    // stream at the very start shows that such a file is refused as a whole and not read up to the
    // limit.
    huge.replace(0, small.size(), small);
    PdfResult too_big = parse_pdf(huge);
    EXPECT_TRUE(too_big.text.empty());
    EXPECT_TRUE(too_big.pages.empty());
    EXPECT_TRUE(too_big.images.empty());
}

TEST(PdfHostileTest, FlateBombsStayBounded) {
    // One byte more than a content stream may hold, though highly repetitive and so tiny when
    // compressed.
    std::string bomb = zlib_compress(std::string(kPdfMaxContentStream + 1, 'B'));
    // A content stream that inflates past the limit is skipped.
    EXPECT_EQ(pdf_text(make_pdf({{"<< /Filter /FlateDecode >>", bomb}, {"<< >>", "BT (after) Tj ET"}})), "after");
    // Many bombs share one allowance for the document.
    std::vector<PdfStream> streams(400, PdfStream{"<< /Filter /FlateDecode >>", bomb});
    // The image comes after 400 such streams, so it has to draw on what they left of the shared
    // allowance.
    streams.push_back({"<< /Subtype /Image /Width 4000 /Height 4000 /Filter /FlateDecode >>", bomb});
    EXPECT_EQ(pdf_text(make_pdf(streams)), "");
    // Called directly, the limit cuts the output at exactly that size instead of failing.
    EXPECT_EQ(inflate_zlib(bomb, 1000).size(), 1000u);
    EXPECT_EQ(inflate_zlib("", 1000), "");
    EXPECT_EQ(inflate_zlib("not zlib at all", 1000), "");
}

TEST(PdfHostileTest, CmapRangesStayBounded) {
    PdfCodeMap map;
    parse_cmap("beginbfrange <0000> <FFFF> <0041> endbfrange", map);
    // 65,536 two-byte codes, plus the 256 with a zero high byte entered again under their low byte
    // alone.
    EXPECT_EQ(map.size(), 65536u + 256u);
    EXPECT_EQ(map[std::string("\x00\x02", 2)], "C");
    EXPECT_EQ(map["\x02"], "C");
    // Thousands of full ranges with distinct wide codes add a bounded number of entries.
    std::string wide = "beginbfrange\n";
    // Each of the 4,999 lines names 65,536 four-byte codes with a different high half, so together
    // they ask for more than 327 million entries. A line is 29 characters, well within the buffer.
    for (int i = 1; i < 5000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "<%04X0000> <%04XFFFF> <0041>\n", i, i);
        wide += line;
    }
    PdfCodeMap bounded;
    parse_cmap(wide + "endbfrange", bounded);
    // The cap applies to the map as a whole, not to each range.
    EXPECT_LE(bounded.size(), kPdfMaxCmapCodes);
    // Ranges whose end lies below their start, and cut tokens, add nothing odd.
    PdfCodeMap odd;
    parse_cmap("beginbfrange <0005> <0001> <0041> <" + std::string(100, '1') + "> <02> <0042> endbfrange", odd);
    // The exact result is left open; what matters is that a reversed range does not wrap round and
    // fill the map with thousands of codes.
    EXPECT_LE(odd.size(), 3u);
    // The same ranges as ToUnicode streams of a document.
    std::string doc = "%PDF\n";
    for (int i = 0; i < 60; ++i) doc += "<< /ToUnicode >>stream\n" + wide + "endbfrange\nendstream\n";
    // The sixty maps cover only four-byte codes, so the x passes through unchanged as printable
    // ASCII.
    EXPECT_EQ(pdf_text(doc + "<< >>stream\nBT (x) Tj ET\nendstream\n"), "x");
}

TEST(PdfHostileTest, ReferencesToMissingObjectsAreFoundInOnePass) {
    // Fifty references that no object header matches, in a file of many headers.
    std::string pdf = "%PDF\n";
    // The numbers run from 90 to 949 and the only header in the file is for object 1, so every
    // search has to reach the end in vain.
    for (int i = 0; i < 50; ++i) pdf += "<< /ToUnicode 9" + std::to_string(i) + " 0 R >>\n";
    std::string headers;
    // The headers alone are 1.6 MB. One search per reference would read that fifty times over,
    // which a single pass avoids.
    for (int i = 0; i < 200000; ++i) headers += "1 0 obj ";
    pdf += headers + "<< >>stream\nBT (end) Tj ET\nendstream\n";
    EXPECT_EQ(pdf_text(pdf), "end");
    // A reference without its "R" nearby is no reference.
    EXPECT_EQ(pdf_text("<< /ToUnicode 1" + std::string(200, '0') + " >>stream\nBT (y) Tj ET\nendstream\n"), "y");
}

}  // namespace
}  // namespace lirn
