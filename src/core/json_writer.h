// The deterministic JSON writer: compact or indented text of a value, and the escapes it uses.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "core/value.h"

namespace lirn {

// Escaped body of a JSON string, without the enclosing quotes.
std::string json_escape_str(const std::string& text);
void json_escape_append(std::string& out, std::string_view text);
// The most bytes one byte of text escapes to (\u00XX).
constexpr size_t kMaxJsonEscapeBytes = 6;
// Writes the escaped body of `text` at `at`, which must have room for kMaxJsonEscapeBytes
// bytes per byte of text, and returns where it ends. For writers that size a whole line first.
char* json_escape_into(char* at, std::string_view text);

// Largest indent the writer honours; larger ones write as this.
constexpr int kMaxJsonIndent = 64;

// Appends the JSON text of `value`. indent <= 0 is compact; depth is the current level.
void json_append(std::string& out, const LirnValue& value, int indent, int depth);
void json_write(const LirnValue& value, std::ostream& out, int indent, int depth);
std::string json_stringify(const LirnValue& value, int indent = 0);

// Number form shared by the JSON and CSV writers: integers without a fraction, else "%g".
void json_append_number(std::string& out, double number);

}  // namespace lirn
