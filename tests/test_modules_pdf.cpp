// PDF read as a document: fonts and their maps, encodings, positions to words and lines, filters, pages, forms, damage, real files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "modules/pdf.h"
#include "modules/pdf_layout.h"
#include "support/compress.h"

namespace lirn {
namespace {

// ---------------------------------------------------------------- builders

std::string ascii85(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 4) {
        size_t n = std::min<size_t>(4, data.size() - i);
        uint32_t value = 0;
        for (size_t k = 0; k < 4; ++k) value = value << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0);
        char group[5];
        for (int k = 4; k >= 0; --k, value /= 85) group[k] = static_cast<char>('!' + value % 85);
        out.append(group, n + 1);
    }
    return out + "~>";
}

std::string ascii_hex(const std::string& data) {
    std::string out;
    char pair[3];
    for (unsigned char c : data) {
        std::snprintf(pair, sizeof pair, "%02X", c);
        out += pair;
    }
    return out + ">";
}

// Literal runs of at most 128 bytes, then the end marker.
std::string run_length(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 128) {
        std::string run = data.substr(i, 128);
        out += static_cast<char>(run.size() - 1);
        out += run;
    }
    return out + '\x80';
}

std::string stream_object(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

struct Page {
    Page(std::string page_content, std::string dict = "",
         std::string page_resources = "<< /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >>")
        : content(std::move(page_content)), content_dict(std::move(dict)), resources(std::move(page_resources)) {}
    std::string content;
    std::string content_dict;  // extra entries of the content stream's dictionary
    std::string resources;     // empty: none of its own
};

// Object 3: a simple font, every code 500 units wide, WinAnsi.
std::string plain_font() {
    std::string widths;
    for (int i = 32; i < 256; ++i) widths += "500 ";
    return "<< /Type /Font /Subtype /Type1 /BaseFont /Plain /FirstChar 32 /LastChar 255 /Widths [" + widths +
           "] /Encoding /WinAnsiEncoding >>";
}

// A well-formed file: catalog 1, page tree 2, the shared objects from 3 on, then
// each page and its content stream.
std::string build_pdf(const std::vector<Page>& pages, const std::vector<std::string>& shared,
                      const std::string& tree_entries = "") {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    objects.insert(objects.end(), shared.begin(), shared.end());
    std::string kids;
    for (const Page& page : pages) {
        size_t number = objects.size() + 1;
        kids += std::to_string(number) + " 0 R ";
        std::string resources = page.resources.empty() ? "" : " /Resources " + page.resources;
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]" + resources + " /Contents " +
                          std::to_string(number + 1) + " 0 R >>");
        objects.push_back(stream_object(page.content_dict, page.content));
    }
    objects[1] = "<< /Type /Pages " + tree_entries + " /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (size_t offset : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

// Type0 font whose ToUnicode map (object `cmap`) gives its two-byte codes their text.
std::string type0_font(int cmap) {
    return "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Subset /Encoding /Identity-H /DescendantFonts [<< "
           "/Type /Font /Subtype /CIDFontType2 /DW 600 /W [1 [500 500] 3 9 400] >>] /ToUnicode " +
           std::to_string(cmap) + " 0 R >>";
}

std::string cmap_stream(const std::string& entries) {
    return stream_object("", "/CIDInit /ProcSet findresource begin begincmap 1 begincodespacerange <0000> <FFFF> "
                             "endcodespacerange " + entries + " endcmap");
}

std::vector<std::string> standard_objects() {
    return {plain_font(), type0_font(6), type0_font(7),
            cmap_stream("2 beginbfchar <0001> <0048> <0002> <0069> endbfchar"),
            cmap_stream("2 beginbfchar <0001> <0079> <0002> <006F> endbfchar")};
}

std::string page_text(const std::string& content) {
    return parse_pdf(build_pdf({{content}}, standard_objects())).text;
}

// ---------------------------------------------------------------- fonts and encodings

TEST(PdfDocumentTest, EachFontUsesItsOwnMap) {
    // Both subset fonts use codes 1 and 2; one whole-document map would decode both alike.
    EXPECT_EQ(page_text("BT /F2 12 Tf 72 700 Td <00010002> Tj ET BT /F3 12 Tf 72 680 Td <00010002> Tj ET"), "Hi\nyo");
    EXPECT_EQ(page_text("BT /F3 12 Tf 72 700 Td <0001> Tj /F2 12 Tf <0002> Tj ET"), "yi");
    // A name that is no font of the page shows nothing; the text after it is kept.
    EXPECT_EQ(page_text("BT /F9 12 Tf (lost) Tj /F1 12 Tf (kept) Tj ET"), "kept");
    // A page that shows nothing through its fonts, where the scanner finds text,
    // is taken as damage the reader missed: the scanner's text stands.
    EXPECT_EQ(page_text("BT (no font yet) Tj ET"), "no font yet");
}

TEST(PdfDocumentTest, EncodingsDifferencesAndEscapes) {
    struct Case {
        const char* font;
        const char* content;
        const char* text;
    };
    const Case cases[] = {
        {"<< /Subtype /Type1 /Encoding /WinAnsiEncoding >>", "(caf\\351 \\050x\\51 \\200) Tj", "caf\xC3\xA9 (x) \xE2\x82\xAC"},
        {"<< /Subtype /Type1 /Encoding /MacRomanEncoding >>", "(\\216t\\216) Tj", "\xC3\xA9t\xC3\xA9"},
        // No encoding: a Type 1 font reads StandardEncoding, a TrueType font WinAnsi.
        {"<< /Subtype /Type1 /BaseFont /Times-Roman >>", "(it\\047s) Tj", "it\xE2\x80\x99s"},
        {"<< /Subtype /TrueType >>", "(it\\047s \\351) Tj", "it's \xC3\xA9"},
        {"<< /Subtype /Type1 /Encoding << /BaseEncoding /WinAnsiEncoding /Differences "
         "[1 /fi /eacute /uni20AC /f_f_i /A.sc /g123 /u1F600 /uniFB02 65 /B] >> >>",
         "<0102030405060708> Tj (AB) Tj", "fi\xC3\xA9\xE2\x82\xAC" "ffiA\xF0\x9F\x98\x80" "flBB"},
        // The font's own ToUnicode map wins over its encoding.
        {"<< /Subtype /Type1 /Encoding /WinAnsiEncoding /ToUnicode 9 0 R >>", "(ab) Tj", "Xb"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> objects = standard_objects();
        objects[0] = c.font;  // replaces /F1
        while (objects.size() < 6) objects.push_back("null");
        objects.push_back(cmap_stream("1 beginbfchar <61> <0058> endbfchar"));
        std::string content = std::string("BT /F1 12 Tf ") + c.content + " ET";
        EXPECT_EQ(parse_pdf(build_pdf({{content}}, objects)).text, c.text) << c.content;
    }
}

// ---------------------------------------------------------------- positions

TEST(PdfDocumentTest, PositionsGiveWordsAndLines) {
    struct Case {
        const char* content;
        const char* text;
    };
    // /F1 is 500 units wide everywhere: at size 10 each character advances 5.
    const Case cases[] = {
        {"[(one) -300 (two)] TJ", "one two"},
        {"[(o) -50 (ne)] TJ", "one"},
        {"(one) Tj 20 0 Td (two) Tj", "one two"},
        {"(one) Tj 15 0 Td (two) Tj", "onetwo"},
        {"(one) Tj 0 -12 Td (two) Tj", "one\ntwo"},
        {"12 TL (one) Tj T* (two) Tj (three) ' ", "one\ntwo\nthree"},
        {"1 0 0 1 100 700 Tm (a) Tj 1 0 0 1 100 670 Tm (b) Tj 1 0 0 1 300 670 Tm (c) Tj", "a\nb c"},
        // Character and word spacing widen the gaps the next glyph is placed after.
        {"3 Tc (ab) Tj", "a b"},
        {"10 Tw (a) Tj ( ) Tj (b) Tj", "a b"},
        {"50 Tz [(a) -400 (b)] TJ", "a b"},
        {"50 Tz [(a) -250 (b)] TJ", "ab"},
        // A word cut at the line's end is joined with the next line down, not with one above.
        {"(hyphen-) Tj 0 -12 Td (ated) Tj", "hyphenated"},
        {"(well-) Tj 0 12 Td (up) Tj", "well-\nup"},
        {"(pre-) Tj 0 -12 Td (\\(x\\)) Tj", "pre-\n(x)"},
        // Rotated text keeps its words: gaps are measured along the baseline.
        {"0 1 -1 0 100 100 Tm [(up) -300 (word)] TJ", "up word"},
        {"0 1 -1 0 100 100 Tm (rot) Tj 0 -12 Td (next) Tj", "rot\nnext"},
        // Superscripts stay on their line.
        {"(x) Tj 3 Ts 7 Tf (2) Tj", "x2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page_text(std::string("BT /F1 10 Tf 72 700 Td ") + c.content + " ET"), c.text) << c.content;
    }
    // The page's transformation scales the gaps with the glyphs.
    EXPECT_EQ(page_text("q 3 0 0 3 0 0 cm BT /F1 4 Tf [(a) -300 (b)] TJ 20 0 Td (c) Tj ET Q"), "a b c");
    EXPECT_EQ(page_text("q 0.1 0 0 0.1 0 0 cm BT /F1 100 Tf (a) Tj 40 0 Td (b) Tj ET Q"), "ab");
    // Operands that are not numbers, inline images and marked-content properties are passed over.
    EXPECT_EQ(page_text("BT /F1 10 Tf /X Td (a) Tj ET BI /W 1 /H 1 ID \x01(Tj) ET\nEI "
                        "/Span << /ActualText (z) /Nested << /K 1 >> >> BDC BT /F1 10 Tf 5 0 Td (b) Tj ET EMC"),
              "ab");
}

// ---------------------------------------------------------------- filters, pages, forms

TEST(PdfDocumentTest, EveryStandardFilterAndThePageTree) {
    std::string shown = "BT /F1 10 Tf 72 700 Td (shown) Tj ET";
    struct Case {
        const char* filter;
        std::string data;
    };
    const Case cases[] = {
        {"/Filter /ASCIIHexDecode", ascii_hex(shown)},
        {"/Filter /ASCII85Decode", ascii85(shown)},
        {"/Filter /RunLengthDecode", run_length(shown)},
        {"/Filter [/ASCII85Decode /FlateDecode]", ascii85(zlib_compress(shown))},
        {"/Filter /FlateDecode /DecodeParms << /Predictor 1 >>", zlib_compress(shown)},
    };
    for (const Case& c : cases) {
        PdfResult result = parse_pdf(build_pdf({{c.data, c.filter}}, standard_objects()));
        EXPECT_EQ(result.text, "shown") << c.filter;
    }

    // Pages are the document's pages, in order, an empty page kept with its number.
    PdfResult three = parse_pdf(build_pdf({{"BT /F1 10 Tf (first) Tj ET"}, {""}, {"BT /F1 10 Tf (third) Tj ET"}},
                                          standard_objects()));
    ASSERT_EQ(three.pages.size(), 3u);
    EXPECT_EQ(three.pages[0].text, "first");
    EXPECT_EQ(three.pages[1].number, 2);
    EXPECT_EQ(three.pages[1].text, "");
    EXPECT_EQ(three.pages[2].number, 3);
    EXPECT_EQ(three.text, "first\nthird");

    // Resources inherited from the page tree.
    Page bare{"BT /F1 10 Tf (inherited) Tj ET", "", ""};
    EXPECT_EQ(parse_pdf(build_pdf({bare}, standard_objects(), "/Resources << /Font << /F1 3 0 R >> >>")).text,
              "inherited");
}

TEST(PdfDocumentTest, FormsDrawTheirTextWithTheirResources) {
    std::vector<std::string> objects = standard_objects();
    // Object 8: a form with its own font and matrix; 9: a form that draws itself.
    objects.push_back(stream_object("/Type /XObject /Subtype /Form /Matrix [1 0 0 1 0 -100] "
                                    "/Resources << /Font << /G 4 0 R >> >>",
                                    "BT /G 12 Tf 72 700 Td <00010002> Tj ET"));
    objects.push_back(stream_object("/Type /XObject /Subtype /Form /Resources << /XObject << /Me 9 0 R >> "
                                    "/Font << /F1 3 0 R >> >>",
                                    "BT /F1 10 Tf (r) Tj ET /Me Do"));
    Page page{"BT /F1 10 Tf 72 700 Td (page) Tj ET /Form Do /Loop Do /Missing Do", "",
              "<< /Font << /F1 3 0 R >> /XObject << /Form 8 0 R /Loop 9 0 R >> >>"};
    std::string text = parse_pdf(build_pdf({page}, objects)).text;
    EXPECT_EQ(text.substr(0, 8), "page\nHi\n");
    // The self-drawing form stops at the depth limit.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'r'), kPdfMaxFormDepth);

    // A form drawing itself ten times at every level would run 10^8 times; the
    // forms drawn on one page are bounded.
    objects.push_back(stream_object("/Type /XObject /Subtype /Form /Resources << /XObject << /M 10 0 R >> "
                                    "/Font << /F1 3 0 R >> >>",
                                    "BT /F1 10 Tf (m) Tj ET /M Do /M Do /M Do /M Do /M Do /M Do /M Do /M Do /M Do /M Do"));
    Page many{"/M Do", "", "<< /XObject << /M 10 0 R >> >>"};
    std::string bounded = parse_pdf(build_pdf({many}, objects)).text;
    EXPECT_GT(std::count(bounded.begin(), bounded.end(), 'm'), 1000);
    EXPECT_LE(std::count(bounded.begin(), bounded.end(), 'm'), 65536);
}

// ---------------------------------------------------------------- damage and bounds

TEST(PdfDocumentTest, DamageAndBounds) {
    std::string good = build_pdf({{"BT /F1 10 Tf 72 700 Td (a) Tj 20 0 Td (b) Tj ET"}}, standard_objects());
    EXPECT_EQ(parse_pdf(good).text, "a b");
    // A broken cross-reference table is rebuilt; a file with no trailer at all
    // keeps the scanner's text (which knows no positions).
    std::string broken = good;
    broken.replace(broken.find("startxref\n") + 10, 3, "999");
    EXPECT_EQ(parse_pdf(broken).text, "a b");
    std::string no_trailer = good.substr(0, good.find("xref\n"));
    EXPECT_EQ(parse_pdf(no_trailer).text, "ab");
    // Every cut of the file gives some prefix of the text and never fails.
    for (size_t cut = 0; cut < good.size(); cut += 37) parse_pdf(good.substr(0, cut));

    // A content stream that decodes past the limit is skipped; the next page is read.
    std::string bomb = zlib_compress(std::string(kPdfMaxContentStream + 1, ' '));
    PdfResult bounded = parse_pdf(build_pdf({{bomb, "/Filter /FlateDecode"}, {"BT /F1 10 Tf (next) Tj ET"}},
                                            standard_objects()));
    ASSERT_EQ(bounded.pages.size(), 2u);
    EXPECT_EQ(bounded.pages[0].text, "");
    EXPECT_EQ(bounded.text, "next");

    // A passed deadline stops the reading.
    ExecutionControl late;
    late.deadline = ExecutionControl::now_ns() - 1;
    EXPECT_THROW(parse_pdf(good, late), ExecutionInterrupted);
}

// ---------------------------------------------------------------- real files

std::string corpus_file(const std::string& name) {
    std::ifstream in(std::string(LIRN_SOURCE_DIR) + "/tests/data/pdf/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(PdfCorpusTest, RealFilesReadLikeThePage) {
    struct Case {
        const char* file;
        size_t pages;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"ghostscript.pdf", 2, {"It is the caf\xC3\x98 of the old town, (and) it serves tea.", "Word gaps come from moves.",
                                "Column one Column two Column three"}},
        {"reportlab_ascii85.pdf", 2, {"The caf\xC3\xA9 serves cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e (with cream) for everyone.",
                                      "Name Count Price", "pears 7 2.25"}},
        {"cairo_fonts.pdf", 2, {"Two fonts share glyph codes here.", "Mono bold text: 42 items, na\xC3\xAFve fa\xC3\xA7" "ade.",
                                "North 1200 4%"}},
        {"libreoffice.pdf", 1, {"HEADER-ONLY-TEXT for every page", "planner 14 done", "FOOTER-ONLY-TEXT closes the page",
                                "It is one of many applications of the runtime, and"}},
        {"pdftex_shared_mime_info.pdf", 0, {"Shared MIME-info Database"}},
        {"pdftex_libtasn1.pdf", 0, {"asn1_der_decoding_element"}},
    };
    for (const Case& c : cases) {
        PdfResult result = parse_pdf(corpus_file(c.file));
        if (c.pages > 0) {
            EXPECT_EQ(result.pages.size(), c.pages) << c.file;
        }
        for (const char* line : c.lines) EXPECT_NE(result.text.find(line), std::string::npos) << c.file << ": " << line;
    }
}

}  // namespace
}  // namespace lirn
