// PDF fonts as the text layer sees them: how codes split, what text and what advance each code has.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "modules/pdf.h"

namespace lirn {

enum class PdfBaseEncoding { Standard, WinAnsi, MacRoman };

// The standard fonts whose widths a file may leave out; Courier's are all 600.
enum class PdfStandardFont { None, Helvetica, HelveticaBold, Times, TimesBold, TimesItalic, TimesBoldItalic, Courier };

// Unicode value of an Adobe glyph list name; 0 when the list lacks it.
uint32_t glyph_list_codepoint(std::string_view name);
// 256 Unicode values (0 for an undefined code).
const uint16_t* base_encoding(PdfBaseEncoding encoding);
// 256 advance widths in thousandths of an em, indexed by WinAnsi code; nullptr for Courier and None.
const uint16_t* standard_font_widths(PdfStandardFont font);

// UTF-8 text of a glyph name: the list, "uniXXXX", "uXXXX", a single character,
// a ".suffix" dropped and "_" ligatures split; empty when nothing is known.
std::string glyph_name_text(std::string_view name);
// The standard font a /BaseFont names (subset tags and common aliases allowed).
PdfStandardFont standard_font_of(std::string_view base_font);

struct PdfFont {
    bool two_byte = false;  // Type0 fonts: codes of two bytes
    PdfCodeMap to_unicode;  // the font's own ToUnicode map
    std::array<std::string, 256> encoding;  // simple fonts: the text of each one-byte code
    std::unordered_map<uint32_t, double> widths;  // code to width in glyph units
    double default_width = 0;
    double scale = 0.001;  // glyph units to text space (Type3 fonts set their own)
    PdfStandardFont standard = PdfStandardFont::None;

    // Text of one code: the ToUnicode map first, then the encoding.
    std::string text(std::string_view code) const;
    // Advance of one code in text space units per unit of font size.
    double advance(uint32_t code) const;
};

// Codes of `bytes` in the font's code length; a trailing odd byte of a
// two-byte font is dropped.
template <typename Visit>
void for_each_code(const PdfFont& font, std::string_view bytes, Visit visit) {
    size_t step = font.two_byte ? 2 : 1;
    for (size_t i = 0; i + step <= bytes.size(); i += step) {
        uint32_t code = static_cast<unsigned char>(bytes[i]);
        if (step == 2) code = (code << 8) | static_cast<unsigned char>(bytes[i + 1]);
        visit(bytes.substr(i, step), code);
    }
}

}  // namespace lirn
