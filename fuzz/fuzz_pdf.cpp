// Fuzz target: both PDF engines, and the CMap and content-stream scanners on raw input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    lirn::parse_pdf(content);
    lirn::parse_pdf_jpg(content);
    lirn::PdfCodeMap map;
    lirn::parse_cmap(content, map);
    lirn::extract_text(content, map);
    return 0;
}
