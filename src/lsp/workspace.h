// The documents the server knows: those the editor has open, and the files they import.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lsp/analysis.h"

namespace lirn::lsp {

// One document: its latest analysis, the last one that parsed cleanly, and the symbols
// features resolve against (the latest's, completed from the last clean one).
struct Document {
    std::string uri;
    int64_t version = 0;
    std::shared_ptr<const Analysis> current;
    std::shared_ptr<const Analysis> last_good;
    std::vector<Symbol> symbols;

    void update(std::string text, int64_t new_version);
};

// Path of a file: URI, or "" when the URI names no local file.
std::string path_of_uri(const std::string& uri);
std::string uri_of_path(const std::string& path);

class Workspace {
public:
    // Files read from disk for imports are refused past this size.
    static constexpr uintmax_t kMaxImportBytes = uintmax_t{16} << 20;
    // An import chain is followed this many files deep at most.
    static constexpr size_t kMaxImportedDocuments = 64;

    Document& open(const std::string& uri, std::string text, int64_t version);
    Document* find_open(const std::string& uri);
    void close(const std::string& uri);

    // `root` and every document it imports, directly or not, without repeats; `root` first.
    std::vector<const Document*> with_imports(const Document& root);
    // Every open document and everything they import.
    std::vector<const Document*> everything();
    // The document of an import written in `from`, or null when it names no readable file.
    const Document* imported(const Document& from, const Import& import);

private:
    struct DiskFile {
        Document document;
        std::time_t modified = 0;
        uintmax_t size = 0;
    };

    std::string resolve_import(const Document& from, const std::string& target) const;
    const Document* load(const std::string& path);

    std::map<std::string, Document> open_;
    std::map<std::string, DiskFile> disk_;
};

}  // namespace lirn::lsp
