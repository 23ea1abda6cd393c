// The text layer of the PDF reader: content streams run with their text state, glyphs placed, spaces and line breaks from the positions.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "modules/pdf_fonts.h"
#include "core/execution_control.h"

namespace lirn {

// A 2-D affine matrix [a b c d e f] in PDF's row-vector convention.
using PdfMatrix = std::array<double, 6>;

struct PdfForm;

// The names a content stream may use: its fonts and its form XObjects.
class PdfResourceScope {
public:
    virtual ~PdfResourceScope() = default;
    // nullptr when the name is no font of these resources.
    virtual const PdfFont* font(std::string_view name) = 0;
    // nullptr when the name is no form, or the document's work allowance is spent.
    virtual std::unique_ptr<PdfForm> form(std::string_view name) = 0;
};

struct PdfForm {
    std::string content;
    PdfMatrix matrix{1, 0, 0, 1, 0, 0};
    std::unique_ptr<PdfResourceScope> resources;
};

// Forms inside forms are followed this deep.
constexpr int kPdfMaxFormDepth = 8;

// Text of one page's content in reading order of the stream: glyphs whose gap
// is wider than a fraction of the font size get a space between them, and a
// move off the line starts a new line. Checks `control` as it goes.
std::string layout_page_text(std::string_view content, PdfResourceScope& resources, const ExecutionControl& control);

}  // namespace lirn
