// Document readers: DOCX text, XLSX rows, and the file->read entry for PDF, DOCX and XLSX.
#pragma once

#include <string>

#include "runtime/log.h"
#include "runtime/value.h"

namespace lirn {

// Plain text of word/document.xml: runs joined, paragraphs on their own lines.
// A file that is not a ZIP archive, or has no document, gives the empty String.
LirnValue read_docx_file(const std::string& content);

// Rows of xl/worksheets/sheet1.xml as a List of Dicts keyed by the header row.
// Throws std::runtime_error when a shared-string cell holds no index number.
LirnValue read_xlsx(const std::string& content);
LirnValue read_xlsx_file(const std::string& content);

// File types of documents, as detect_file_type numbers them.
constexpr int kFileTypePdf = 3;
constexpr int kFileTypeDocx = 4;
constexpr int kFileTypeXlsx = 5;

// file->read of a PDF, DOCX or XLSX file whose bytes are `content`: logs
// "file->read: PATH [PDF]" (or DOCX, XLSX) at info, then extracts the value.
// Null for any other type.
LirnValue read_document_file(const std::string& path, const std::string& content, int type, const LogSink& log);

}  // namespace lirn
