// Glyph names to text, standard-font recognition, and the code-to-text and code-to-width rules of a font.
#include "modules/pdf_fonts.h"

#include "core/text_codes.h"

namespace lirn {

namespace {

// Fallback advance, in thousandths of an em, when a font gives no width at all.
constexpr double kUnknownWidth = 500;
constexpr double kCourierWidth = 600;

// A run of hex digits as one value; false when a character is no hex digit.
bool hex_value(std::string_view digits, uint32_t& value) {
    if (digits.empty() || digits.size() > 6) return false;
    value = 0;
    for (char c : digits) {
        int digit = hex_digit_value(c);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

bool is_scalar(uint32_t value) { return value < 0x110000 && (value < 0xD800 || value > 0xDFFF); }

// Text of one ligature-free component name ("a", "uni00E9", "u1F600", "eacute").
std::string component_text(std::string_view name) {
    std::string out;
    if (uint32_t codepoint = glyph_list_codepoint(name)) {
        append_utf8(out, codepoint);
        return out;
    }
    uint32_t value = 0;
    if (name.starts_with("uni") && name.size() >= 7 && (name.size() - 3) % 4 == 0) {
        for (size_t i = 3; i < name.size(); i += 4) {
            if (!hex_value(name.substr(i, 4), value) || !is_scalar(value)) return {};
            append_utf8(out, value);
        }
        return out;
    }
    if (name.starts_with("u") && name.size() >= 5 && name.size() <= 7 && hex_value(name.substr(1), value) &&
        is_scalar(value)) {
        append_utf8(out, value);
    }
    return out;
}

struct StandardName {
    std::string_view prefix;
    PdfStandardFont font;
};

// Longest names first, so "Helvetica-Bold" is not taken for "Helvetica".
constexpr StandardName kStandardNames[] = {
    {"Helvetica-BoldOblique", PdfStandardFont::HelveticaBold}, {"Helvetica-Bold", PdfStandardFont::HelveticaBold},
    {"Helvetica", PdfStandardFont::Helvetica},                 {"Arial-BoldMT", PdfStandardFont::HelveticaBold},
    {"Arial-BoldItalicMT", PdfStandardFont::HelveticaBold},     {"Arial", PdfStandardFont::Helvetica},
    {"Times-BoldItalic", PdfStandardFont::TimesBoldItalic},     {"Times-Bold", PdfStandardFont::TimesBold},
    {"Times-Italic", PdfStandardFont::TimesItalic},             {"Times", PdfStandardFont::Times},
    {"TimesNewRoman", PdfStandardFont::Times},                  {"Courier", PdfStandardFont::Courier},
};

}  // namespace

std::string glyph_name_text(std::string_view name) {
    size_t dot = name.find('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    if (name.size() == 1) return std::string(name);
    if (name.find('_') == std::string_view::npos) return component_text(name);
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('_', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        out += part.size() == 1 ? std::string(part) : component_text(part);
        start = end + 1;
    }
    return out;
}

PdfStandardFont standard_font_of(std::string_view base_font) {
    // A subset font carries a six-letter tag and "+" in front of its name.
    if (base_font.size() > 7 && base_font[6] == '+') base_font.remove_prefix(7);
    for (const StandardName& entry : kStandardNames) {
        if (base_font.starts_with(entry.prefix)) return entry.font;
    }
    return PdfStandardFont::None;
}

std::string PdfFont::text(std::string_view code) const {
    if (!to_unicode.empty()) {
        auto found = to_unicode.find(std::string(code));
        if (found != to_unicode.end()) return found->second;
    }
    if (two_byte || code.size() != 1) return {};
    return encoding[static_cast<unsigned char>(code[0])];
}

double PdfFont::advance(uint32_t code) const {
    auto found = widths.find(code);
    if (found != widths.end()) return found->second * scale;
    if (default_width > 0) return default_width * scale;
    if (standard == PdfStandardFont::Courier) return kCourierWidth * 0.001;
    if (const uint16_t* table = standard_font_widths(standard); table != nullptr && code < 256 && table[code] > 0) {
        return table[code] * 0.001;
    }
    return (two_byte ? 1000 : kUnknownWidth) * 0.001;
}

}  // namespace lirn
