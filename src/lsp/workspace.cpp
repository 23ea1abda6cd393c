// The documents the server knows: those the editor has open, and the files they import.
#include "lsp/workspace.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace lirn::lsp {

namespace fs = std::filesystem;

namespace {

// Keeps analysed documents in two maps, one for those open in the editor, keyed by URI, and one
// caching files read from disk, keyed by path. An import is resolved to a path and loaded, the
// open copy winning over the disk so that unsaved edits count. The traversals build on that and
// return pointers into the maps. Map nodes don't move on insertion, so these pointers survive
// later loads, but closing a document invalidates pointers to it.
constexpr std::string_view kFileScheme = "file://";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

// The URI must be set beforehand, because the analysis receives the path derived from it. When the
// new text isn't clean, last_good keeps the earlier analysis, and is null if no version was ever
// clean.
void Document::update(std::string text, int64_t new_version) {
    version = new_version;
    current = analyze(std::move(text), path_of_uri(uri));
    if (current->clean) last_good = current;
    symbols = merge_symbols(*current, last_good.get());
}

std::string path_of_uri(const std::string& uri) {
    if (uri.compare(0, kFileScheme.size(), kFileScheme) != 0) return "";
    std::string rest = uri.substr(kFileScheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return "";
    std::string path;
    for (size_t i = slash; i < rest.size(); ++i) {
        // Only a percent sign with two hex digits is decoded, so "%20" becomes a space, while
        // "%zz" or a cut "%2" is copied as it stands.
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            char c = static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            // A NUL would cut the path short once it is passed on as a C string, so the whole URI
            // is rejected.
            if (c == '\0') return "";
            path += c;
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}

std::string uri_of_path(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri(kFileScheme);
    // The unsigned type matters: a byte above 127 taken as negative would give a bad index into
    // kHex. A space becomes "%20"; slashes stay.
    for (unsigned char c : path) {
        if (unreserved(c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

Document& Workspace::open(const std::string& uri, std::string text, int64_t version) {
    Document& document = open_[uri];
    document.uri = uri;
    document.update(std::move(text), version);
    return document;
}

Document* Workspace::find_open(const std::string& uri) {
    auto it = open_.find(uri);
    return it == open_.end() ? nullptr : &it->second;
}

void Workspace::close(const std::string& uri) { open_.erase(uri); }

// Relative paths count from the importing file's folder, as the interpreter resolves them.
std::string Workspace::resolve_import(const Document& from, const std::string& target) const {
    fs::path path(target);
    if (path.is_relative()) {
        std::string base = path_of_uri(from.uri);
        if (base.empty()) return "";
        path = fs::path(base).parent_path() / path;
    }
    // Normalising gives one spelling per path, which the cache key and the duplicate check by URI
    // rely on: "../c/y" imported from "/a/b/x" becomes "/a/c/y". It works on the text alone and
    // doesn't follow symbolic links.
    return path.lexically_normal().string();
}

const Document* Workspace::load(const std::string& path) {
    if (const Document* open = find_open(uri_of_path(path))) return open;
    struct stat info;
    // Checked before opening, so that a folder, pipe or device is never read.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    if (static_cast<uintmax_t>(info.st_size) > kMaxImportBytes) return nullptr;
    auto it = disk_.find(path);
    // Same modification time and size count as unchanged and spare a new analysis; otherwise the
    // entry is updated in place below, keeping its address.
    if (it != disk_.end() && it->second.modified == info.st_mtime &&
        it->second.size == static_cast<uintmax_t>(info.st_size)) {
        return &it->second.document;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return nullptr;
    std::ostringstream content;
    content << file.rdbuf();
    DiskFile& entry = disk_[path];
    entry.modified = info.st_mtime;
    entry.size = static_cast<uintmax_t>(info.st_size);
    entry.document.uri = uri_of_path(path);
    entry.document.update(content.str(), 0);
    return &entry.document;
}

const Document* Workspace::imported(const Document& from, const Import& import) {
    if (!import.is_file) return nullptr;
    std::string path = resolve_import(from, import.target);
    return path.empty() ? nullptr : load(path);
}

std::vector<const Document*> Workspace::with_imports(const Document& root) {
    std::vector<const Document*> found{&root};
    std::set<std::string> seen{root.uri};
    // Breadth-first walk in which the result doubles as the queue. The limit counts documents,
    // root included, not levels. Import cycles end because a URI already seen isn't queued again.
    for (size_t next = 0; next < found.size() && found.size() < kMaxImportedDocuments; ++next) {
        const Document* document = found[next];
        for (const Import& import : document->current->imports) {
            const Document* target = imported(*document, import);
            if (target && seen.insert(target->uri).second) found.push_back(target);
            if (found.size() >= kMaxImportedDocuments) break;
        }
    }
    return found;
}

std::vector<const Document*> Workspace::everything() {
    std::vector<const Document*> found;
    std::set<std::string> seen;
    for (auto& [uri, document] : open_) {
        // Each open document is walked with its own limit, so the combined list can exceed
        // kMaxImportedDocuments. Imports shared between documents are listed once.
        for (const Document* d : with_imports(document)) {
            if (seen.insert(d->uri).second) found.push_back(d);
        }
    }
    return found;
}

}  // namespace lirn::lsp
