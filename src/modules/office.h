// DOCX and XLSX readers: text of the main document and rows of the first worksheet.
#pragma once

#include <string>

#include "core/execution_control.h"
#include "core/value.h"

namespace lirn {

// Plain text of word/document.xml: runs joined, paragraphs on their own lines.
// A file that is not a ZIP archive, or has no document, gives the empty String.
LirnValue read_docx_file(const std::string& content);

// Rows of xl/worksheets/sheet1.xml as a List of Dicts keyed by the header row.
// Throws std::runtime_error when a shared-string cell holds no index number or when the
// rows would take more than 256 MiB; `control` is checked as the cells are read.
LirnValue read_xlsx(const std::string& content, const ExecutionControl& control = {});
LirnValue read_xlsx_file(const std::string& content, const ExecutionControl& control = {});

}  // namespace lirn
