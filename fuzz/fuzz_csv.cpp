// Fuzz target: CSV reading under every delimiter and header choice, and writing the rows back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the delimiter and whether a header line names the columns.
    const char delimiters[4] = {',', ';', '\t', '|'};
    char delimiter = delimiters[data[0] & 3];
    bool header = (data[0] & 4) != 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    lirn::LirnValue rows = lirn::csv_parse(text, delimiter, header);
    lirn::csv_stringify(rows, delimiter);
    return 0;
}
