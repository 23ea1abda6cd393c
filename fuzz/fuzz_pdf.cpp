// Fuzz target: both PDF engines (the document reader and the scanner), and the CMap, content-stream and layout readers on raw input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modules/pdf.h"
#include "modules/pdf_layout.h"

namespace {

// Every font name gives one two-byte font with a small map; every form name a
// small form that draws two forms again, so nesting and its bounds are reached.
class FuzzScope : public lirn::PdfResourceScope {
public:
    FuzzScope() {
        font_.two_byte = true;
        lirn::parse_cmap("beginbfchar <0001> <0041> endbfchar", font_.to_unicode);
    }
    const lirn::PdfFont* font(std::string_view) override { return &font_; }
    std::unique_ptr<lirn::PdfForm> form(std::string_view) override {
        auto form = std::make_unique<lirn::PdfForm>();
        form->content = "q 1 0 0 1 0 -12 cm BT /F 9 Tf <0001> Tj ET /A Do /B Do Q";
        form->resources = std::make_unique<FuzzScope>();
        return form;
    }

private:
    lirn::PdfFont font_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    lirn::parse_pdf(content);
    lirn::parse_pdf_jpg(content);
    lirn::PdfCodeMap map;
    lirn::parse_cmap(content, map);
    lirn::extract_text(content, map);
    FuzzScope scope;
    lirn::layout_page_text(content, scope, lirn::ExecutionControl());
    return 0;
}
