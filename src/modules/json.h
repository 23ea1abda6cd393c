// JSON text: a forgiving reader and the file-type guess of file->read; the writer is core/json_writer.h.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "core/json_writer.h"
#include "core/value.h"

namespace lirn {

// File types by extension (case-insensitive), as `file->read` dispatches on them.
enum FileType : int {
    kFilePlainText = 0,
    kFileCsv = 1,
    kFileJson = 2,
    kFilePdf = 3,
    kFileDocx = 4,
    kFileXlsx = 5,
    kFileImage = 6,
    kFileAudio = 7,
};

// Type number of a path, decided by what follows its last ".".
int detect_file_type(const std::string& path);

// Reads the first JSON value of `text`; never fails. Empty or malformed text gives Null
// or what could be read; whatever follows the first value is ignored.
LirnValue json_parse(const std::string& text);

// The reader behind json_parse. Every operation reads from `pos` and leaves it after
// what it consumed.
class JsonParser {
public:
    // Nesting deeper than this reads as Null, so hostile input cannot exhaust the stack.
    static constexpr int kMaxDepth = 512;

    explicit JsonParser(const std::string& text) : text_(text) {}
    // The parser keeps a reference: a temporary text would dangle.
    explicit JsonParser(std::string&&) = delete;

    LirnValue parse_value();
    LirnValue parse_array();
    LirnValue parse_object();
    LirnValue parse_number();
    std::string parse_string_raw();

    size_t pos = 0;

private:
    void skip_ws();
    bool at_end() const { return pos >= text_.size(); }
    void skip_nested();
    void append_unicode_escape(std::string& out);

    const std::string& text_;
    int depth_ = 0;
};

}  // namespace lirn
