// CSV text: reading rows into dictionaries with typed fields, and writing lists back out.
#include "modules/csv.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "modules/json.h"

namespace lirn {

namespace {

// Quotes do not carry across lines: every line is a record of its own.
std::vector<std::string> split_fields(const std::string& line, char delimiter) {
    std::vector<std::string> fields;
    std::string field;
    bool in_quotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_quotes) {
            if (c == '"') {
                // Inside quotes, two quotes in a row stand for one, and the second is skipped; a
                // single one ends the quoted part. So "a""b" is read as a"b.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            // A quote may open anywhere in a field, not just at its start: ab"c,d"e is the single
            // field abc,de.
            in_quotes = true;
        } else if (c == delimiter) {
            fields.push_back(std::move(field));
            // A moved-from string has no specified content, so it is cleared before the next field
            // is collected.
            field.clear();
        } else if (c != '\r') {
            field += c;
        }
    }
    // The last field has no delimiter after it and is added here. A line that ends with the
    // delimiter therefore gets an empty last field: "a," has two fields.
    fields.push_back(std::move(field));
    return fields;
}

std::string column_key(size_t index) { return "col" + std::to_string(index); }

// Turns a field into a number, a bool or a string. Only text that strtod reads to its very end
// counts as a number, so "12" is one and "12abc" stays a string.
LirnValue typed_field(const std::string& text) {
    if (text.empty()) return LirnValue::make_string("");
    const char* start = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so an old value has to
    // be cleared first.
    errno = 0;
    double number = std::strtod(start, &end);
    bool complete = end != start && end == start + text.size();
    // ERANGE may also report a value too close to zero, which is kept as a number. Only an
    // infinite result counts as overflow, so "1e999" stays a string.
    bool overflow = errno == ERANGE && std::isinf(number);
    if (complete && !overflow && !std::isnan(number)) return LirnValue::make_number(number);
    if (text == "true" || text == "TRUE") return LirnValue::make_bool(true);
    if (text == "false" || text == "FALSE") return LirnValue::make_bool(false);
    return LirnValue::make_string(text);
}

// Pairs fields with column names by position. With two columns, a third field gets the key "col2";
// a short line simply lacks the last keys. When a column name repeats, the later field wins.
LirnValue make_row(std::vector<std::string>& fields, const std::vector<std::string>& columns) {
    LirnValue row = LirnValue::make_dict();
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string key = i < columns.size() ? columns[i] : column_key(i);
        row.mut_entries().insert_or_assign(std::move(key), typed_field(fields[i]));
    }
    return row;
}

// A value that is neither a number nor a bool adds nothing, which leaves its cell empty.
void append_csv_scalar(std::string& out, const LirnValue& value) {
    if (value.is_number()) {
        json_append_number(out, value.number());
    } else if (value.is_bool()) {
        out += value.b() ? "true" : "false";
    }
}

void append_quoted_if_needed(std::string& out, const std::string& text, char delimiter) {
    // The delimiter, a line break or a quote would be read as structure, so text holding one of
    // them is wrapped in quotes and its own quotes are doubled: a"b becomes "a""b".
    bool needs_quotes = text.find_first_of(std::string{delimiter, '\n', '"'}) != std::string::npos;
    if (!needs_quotes) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The first row alone sets the columns, so a key that appears only in later rows is not written.
// The list must not be empty and must start with a dictionary; csv_stringify checks both. Sorting
// makes the column order independent of the dictionary's order.
std::string stringify_dict_rows(const LirnValue& list, char delimiter) {
    std::vector<std::string> columns;
    for (const auto& entry : list.items().front().entries()) columns.push_back(entry.first);
    std::sort(columns.begin(), columns.end());

    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += delimiter;
        out += columns[i];
    }
    out += '\n';
    for (const LirnValue& item : list.items()) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out += delimiter;
            const LirnValue* cell = item.find(columns[i]);
            // The delimiter is already written at this point, so a missing key gives an empty cell
            // and the later cells stay in their columns.
            if (cell == nullptr) continue;
            if (cell->is_string()) {
                append_quoted_if_needed(out, cell->s(), delimiter);
            } else {
                append_csv_scalar(out, *cell);
            }
        }
        out += '\n';
    }
    return out;
}

std::string stringify_list_rows(const LirnValue& list, char delimiter) {
    std::string out;
    for (const LirnValue& item : list.items()) {
        // Items that are not lists produce no line at all, not even an empty one.
        if (!item.is_list()) continue;
        for (size_t i = 0; i < item.items().size(); ++i) {
            if (i > 0) out += delimiter;
            const LirnValue& cell = item.items()[i];
            if (cell.is_string()) {
                out += cell.s();
            } else if (cell.is_number()) {
                json_append_number(out, cell.number());
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace

// Cuts the text into lines, splits each one and builds a dictionary per line. Empty lines are
// passed over, so the header is the first line that is not empty.
LirnValue csv_parse(const std::string& text, char delimiter, bool header) {
    LirnValue rows = LirnValue::make_list();
    std::vector<std::string> columns;
    bool first_line = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        size_t stop = newline == std::string::npos ? text.size() : newline;
        std::string line = text.substr(start, stop - start);
        // Without a final line break, stop is the text size and start ends up past it, which ends
        // the loop.
        start = stop + 1;
        // Removes the carriage return of a CRLF line end, so that a line holding nothing else
        // counts as empty.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;

        std::vector<std::string> fields = split_fields(line, delimiter);
        if (first_line) {
            first_line = false;
            if (header) {
                // Header names are kept as text and not typed, so a column called "1" has the key
                // "1".
                columns = std::move(fields);
                continue;
            }
            // Without a header, the first line sets names such as col0 and col1 and is then stored
            // as a row itself.
            for (size_t i = 0; i < fields.size(); ++i) columns.push_back(column_key(i));
        }
        rows.mut_items().push_back(make_row(fields, columns));
    }
    return rows;
}

std::string csv_stringify(const LirnValue& value, char delimiter) {
    if (!value.is_list() || value.items().empty()) return "";
    // The first item decides the form for the whole list: a dictionary there means a header line
    // and named columns, anything else means plain rows without a header.
    if (value.items().front().is_dict()) return stringify_dict_rows(value, delimiter);
    return stringify_list_rows(value, delimiter);
}

}  // namespace lirn
