// CSV text: reading rows into dictionaries with typed fields, and writing lists back out.
#pragma once

#include <string>

#include "core/value.h"

namespace lirn {

// A List with one Dict per data line. With `header` the first non-empty line names the
// columns; without it the columns are "col0", "col1", ... and that line is data.
LirnValue csv_parse(const std::string& text, char delimiter, bool header);

// CSV text of a List of Dicts (header line of the first Dict's sorted keys) or of a
// List of Lists. Anything else gives the empty text.
std::string csv_stringify(const LirnValue& value, char delimiter);

}  // namespace lirn
