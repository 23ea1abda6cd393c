// DOCX and XLSX readers: forward string scans over the XML parts of the ZIP package.
#include "modules/office.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/text_codes.h"
#include "modules/zip.h"

namespace lirn {

namespace {

constexpr size_t npos = std::string_view::npos;

// What one XLSX read may build. A few KiB of compressed XML can reference one huge shared
// string from every cell, or hold millions of empty cells, so every copy is charged close
// to what it takes in memory: its text plus the string, or the dictionary entry (value,
// key and links), that holds it.
constexpr size_t kXlsxMaxOutputBytes = size_t{256} << 20;
constexpr size_t kStringCost = sizeof(std::string);
constexpr size_t kEntryCost = sizeof(LirnValue) + sizeof(std::string) + 2 * sizeof(void*);

class XlsxBudget {
public:
    explicit XlsxBudget(const ExecutionControl& control) : control_(control) {}

    // Also checks the deadline, since a sheet may hold millions of cells.
    void charge(size_t bytes) {
        used_ += bytes;
        if (used_ > kXlsxMaxOutputBytes) {
            throw std::runtime_error("XlsxError: worksheet too large: its values exceed " +
                                     std::to_string(kXlsxMaxOutputBytes >> 20) + " MiB");
        }
        control_.check();
    }

private:
    const ExecutionControl& control_;
    size_t used_ = 0;
};

std::string read_member(const std::string& content, const char* name) {
    return zip_read_file(content.data(), content.size(), name);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// First `needle` lying wholly inside text[from, to); npos if none. Bounding every
// search by the enclosing element keeps the scanners linear on files that lack
// closing tags.
size_t find_in(std::string_view text, std::string_view needle, size_t from, size_t to) {
    if (to > text.size()) to = text.size();
    if (from >= to) return npos;
    return text.substr(0, to).find(needle, from);
}

// First element named exactly `tag` (the tag text followed by '>', '/' or white
// space) inside text[from, to), so that "<w:t" does not match "<w:tab".
size_t find_element(std::string_view text, std::string_view tag, size_t from, size_t to) {
    while (true) {
        size_t pos = find_in(text, tag, from, to);
        if (pos == npos) return npos;
        size_t next = pos + tag.size();
        if (next < text.size() && (text[next] == '>' || text[next] == '/' || is_xml_space(text[next]))) return pos;
        from = pos + 1;
    }
}

// "<t>" or "<t" followed by a blank (a text element with attributes) inside text[from, to).
size_t find_text_tag(std::string_view text, size_t from, size_t to) {
    while (true) {
        size_t pos = find_in(text, "<t", from, to);
        if (pos == npos) return npos;
        if (pos + 2 < text.size() && (text[pos + 2] == '>' || text[pos + 2] == ' ')) return pos;
        from = pos + 2;
    }
}

// Content of the text element at `tag` up to the next "</t>" before `to`; sets
// `after` behind what was read. A self-closing element has no content.
std::string_view text_element_content(std::string_view text, size_t tag, size_t to, size_t& after) {
    size_t close_angle = find_in(text, ">", tag, to);
    if (close_angle == npos) {
        after = to;
        return {};
    }
    after = close_angle + 1;
    if (text[close_angle - 1] == '/') return {};
    size_t close = find_in(text, "</t>", close_angle + 1, to);
    if (close == npos) {
        after = to;
        return {};
    }
    after = close + 4;
    return text.substr(close_angle + 1, close - close_angle - 1);
}

// A numeric character reference "&#233;" or "&#xE9;" at the start of `text`: its
// length, with the character appended to `out`; 0 when it is none or no character.
size_t decode_character_reference(std::string_view text, std::string& out) {
    bool hex = text.starts_with("&#x") || text.starts_with("&#X");
    size_t digits_at = hex ? 3 : 2;
    size_t semicolon = text.find(';', digits_at);
    if (!text.starts_with("&#") || semicolon == npos || semicolon == digits_at || semicolon - digits_at > 6) return 0;
    uint32_t value = 0;
    for (size_t i = digits_at; i < semicolon; ++i) {
        int digit = hex ? hex_digit_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0) return 0;
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    append_utf8(out, value);
    return semicolon + 1;
}

std::string decode_entities(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (text.compare(i, entity.size(), entity) == 0) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced && text[i] == '&') {
            size_t length = decode_character_reference(text.substr(i), out);
            i += length;
            replaced = length > 0;
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::vector<std::string> read_shared_strings(std::string_view xml, XlsxBudget& budget) {
    std::vector<std::string> strings;
    size_t pos = 0;
    while (true) {
        size_t item = xml.find("<si>", pos);
        if (item == npos) break;
        size_t close = xml.find("</si>", item + 4);
        size_t item_end = close == npos ? xml.size() : close;
        std::string value;
        size_t cursor = item + 4;
        while (true) {
            size_t tag = find_text_tag(xml, cursor, item_end);
            if (tag == npos) break;
            value += decode_entities(text_element_content(xml, tag, item_end, cursor));
        }
        budget.charge(value.size() + kStringCost);
        strings.push_back(std::move(value));
        if (close == npos) break;
        pos = close + 5;
    }
    return strings;
}

bool parse_shared_index(std::string_view text, size_t& index) {
    size_t start = 0, end = text.size();
    while (start < end && is_xml_space(text[start])) ++start;
    while (end > start && is_xml_space(text[end - 1])) --end;
    if (start == end) return false;
    index = 0;
    for (size_t i = start; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        size_t digit = static_cast<size_t>(text[i] - '0');
        // Indexes too large to hold are beyond every table; keep them out of range.
        index = index > (SIZE_MAX - digit) / 10 ? SIZE_MAX : index * 10 + digit;
    }
    return true;
}

// Text of one cell element (its whole span, attributes included), as a view into the
// sheet or into the shared strings.
// A cell's text as it stands in the file; shared strings are decoded when they are read.
struct CellText {
    std::string_view text;
    bool decoded;
};

CellText cell_view(std::string_view cell, const std::vector<std::string>& shared) {
    std::string_view value;
    size_t open = cell.find("<v>");
    if (open != npos) {
        size_t close = cell.find("</v>", open + 3);
        if (close != npos) value = cell.substr(open + 3, close - open - 3);
    }
    if (value.empty()) {
        size_t inline_string = cell.find("<is>");
        if (inline_string != npos) {
            size_t tag = find_text_tag(cell, inline_string + 4, cell.size());
            size_t after = 0;
            if (tag != npos) value = text_element_content(cell, tag, cell.size(), after);
        }
    }
    if (!value.empty() && cell.find("t=\"s\"") != npos) {
        size_t index = 0;
        if (!parse_shared_index(value, index)) {
            throw std::runtime_error("XlsxError: shared string index is not a number: '" + std::string(value) + "'");
        }
        if (index < shared.size()) return {shared[index], true};
    }
    return {value, false};
}

// Cells of the row content text[from, to), in document order.
std::vector<std::string> read_cells(std::string_view sheet, size_t from, size_t to,
                                    const std::vector<std::string>& shared, XlsxBudget& budget) {
    std::vector<std::string> cells;
    size_t pos = from;
    while (true) {
        size_t cell = find_in(sheet, "<c ", pos, to);
        if (cell == npos) break;
        size_t close_angle = find_in(sheet, ">", cell + 3, to);
        if (close_angle == npos) break;
        if (sheet[close_angle - 1] == '/') {
            budget.charge(kStringCost);
            cells.emplace_back();
            pos = close_angle + 1;
            continue;
        }
        size_t close = find_in(sheet, "</c>", close_angle + 1, to);
        size_t cell_end = close == npos ? to : close;
        // Decoding only ever shortens text, so the charge made before it bounds the result.
        CellText text = cell_view(sheet.substr(cell, cell_end - cell), shared);
        budget.charge(text.text.size() + kStringCost);
        cells.push_back(text.decoded ? std::string(text.text) : decode_entities(text.text));
        if (close == npos) break;
        pos = close + 4;
    }
    return cells;
}

LirnValue typed_cell(std::string&& text) {
    if (!text.empty()) {
        char* end = nullptr;
        double number = std::strtod(text.c_str(), &end);
        if (end == text.c_str() + text.size()) return LirnValue::make_number(number);
    }
    return LirnValue::make_string(std::move(text));
}

// Each cell's text moves into its entry; the entry and its copy of the column name are charged here.
LirnValue row_dict(std::vector<std::string>&& cells, const std::vector<std::string>& names, XlsxBudget& budget) {
    LirnValue row = LirnValue::make_dict();
    for (size_t i = 0; i < cells.size(); ++i) {
        std::string key = i < names.size() ? names[i] : "col" + std::to_string(i);
        budget.charge(key.size() + kEntryCost);
        row.mut_entries()[std::move(key)] = typed_cell(std::move(cells[i]));
    }
    return row;
}

}  // namespace

LirnValue read_docx_file(const std::string& content) {
    std::string xml = read_member(content, "word/document.xml");
    std::string out;
    size_t pos = 0;
    // Where the previous run ended: a paragraph tag after it starts a new line.
    size_t previous_end = 0;
    bool no_more_closes = false;
    while (true) {
        size_t run = find_element(xml, "<w:t", pos, xml.size());
        if (run == npos) break;
        if (find_element(xml, "<w:p", previous_end, run) != npos && !out.empty() && out.back() != '\n') {
            out += '\n';
        }
        size_t close_angle = xml.find('>', run + 4);
        if (close_angle == npos) break;
        pos = previous_end = close_angle + 1;
        if (xml[close_angle - 1] == '/' || no_more_closes) continue;
        size_t close = xml.find("</w:t>", close_angle + 1);
        if (close == npos) {
            // Once one search fails, every later one would too.
            no_more_closes = true;
            continue;
        }
        out += decode_entities(std::string_view(xml).substr(close_angle + 1, close - close_angle - 1));
        pos = previous_end = close + 6;
    }
    return LirnValue::make_string(std::move(out));
}

LirnValue read_xlsx(const std::string& content, const ExecutionControl& control) {
    XlsxBudget budget(control);
    std::vector<std::string> shared = read_shared_strings(read_member(content, "xl/sharedStrings.xml"), budget);
    std::string sheet = read_member(content, "xl/worksheets/sheet1.xml");
    LirnValue rows = LirnValue::make_list();
    if (sheet.empty()) return rows;

    std::vector<std::string> names;
    bool header_seen = false;
    size_t pos = 0;
    while (true) {
        size_t row = sheet.find("<row ", pos);
        if (row == npos) break;
        size_t close_angle = sheet.find('>', row + 5);
        if (close_angle == npos) break;
        std::vector<std::string> cells;
        if (sheet[close_angle - 1] == '/') {
            pos = close_angle + 1;
        } else {
            size_t close = sheet.find("</row>", close_angle + 1);
            size_t row_end = close == npos ? sheet.size() : close;
            cells = read_cells(sheet, close_angle + 1, row_end, shared, budget);
            pos = close == npos ? sheet.size() : close + 6;
        }
        if (!header_seen) {
            names = std::move(cells);
            header_seen = true;
        } else if (!cells.empty()) {
            rows.mut_items().push_back(row_dict(std::move(cells), names, budget));
        }
    }
    return rows;
}

LirnValue read_xlsx_file(const std::string& content, const ExecutionControl& control) {
    return read_xlsx(content, control);
}

}  // namespace lirn
