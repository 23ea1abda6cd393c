// Fuzz target: ZIP member reading and the DOCX and XLSX scanners over arbitrary archives.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "modules/office.h"
#include "modules/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    lirn::zip_read_file(content.data(), content.size(), "word/document.xml");
    lirn::read_docx_file(content);
    try {
        lirn::read_xlsx(content);
    } catch (const std::runtime_error&) {
        // A shared-string cell without an index number is a reported error, not a fault.
    }
    return 0;
}
