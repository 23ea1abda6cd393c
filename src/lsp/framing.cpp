// Content-Length framing of protocol messages over a byte stream.
#include "lsp/framing.h"

#include <charconv>

namespace lirn::lsp {

namespace {

// Splits a byte stream into messages whose header section gives the body's length in bytes, and
// writes messages in the same form. read_frame takes header lines up to a blank one, then reads
// exactly the announced number of bytes as the body. One budget spans the whole header section, so
// it is handed by reference from line to line. The header name here must stay in lower case,
// because starts_with_nocase lowers only the text it is compared with.
constexpr std::string_view kLengthHeader = "content-length:";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Reads one header line without its CR LF; false at end of input or past the header budget.
bool read_header_line(std::istream& in, std::string& line, size_t& budget) {
    line.clear();
    for (;;) {
        int c = in.get();
        if (c == std::char_traits<char>::eof()) return false;
        if (budget == 0) return false;
        --budget;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line += static_cast<char>(c);
    }
}

// Parses the value of a Content-Length header; -1 when it is no plain decimal number.
long long parse_length(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    long long length = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The number must fill the whole value: "42" gives 42, while "42x", an empty value, "-3" and a
    // number too large for long long all give -1.
    if (error != std::errc() || end != value.data() + value.size() || length < 0) return -1;
    return length;
}

void skip_bytes(std::istream& in, long long count) {
    char buffer[65536];
    // Skipping 150000 bytes takes chunks of 65536, 65536 and 18928. The loop ends early when the
    // input does.
    while (count > 0 && in) {
        std::streamsize chunk = static_cast<std::streamsize>(std::min<long long>(count, sizeof buffer));
        in.read(buffer, chunk);
        count -= in.gcount();
        if (in.gcount() == 0) break;
    }
}

}  // namespace

Frame read_frame(std::istream& in) {
    Frame frame;
    long long length = -1;
    bool length_malformed = false;
    size_t budget = kMaxHeaderBytes;
    std::string line;
    bool any_header = false;
    for (;;) {
        if (!read_header_line(in, line, budget)) {
            if (budget == 0) {
                frame.status = FrameStatus::Invalid;
                frame.error = "message header exceeds " + std::to_string(kMaxHeaderBytes) + " bytes";
                // Nothing after an endless header can be trusted to be in step.
                in.setstate(std::ios::eofbit);
                return frame;
            }
            frame.status = FrameStatus::End;
            return frame;
        }
        if (line.empty()) {
            if (any_header) break;
            continue;  // stray blank lines between messages
        }
        any_header = true;
        if (starts_with_nocase(line, kLengthHeader)) {
            // A repeated length header replaces the earlier one, even when the later one is
            // malformed. Other headers are passed over.
            length = parse_length(std::string_view(line).substr(kLengthHeader.size()));
            length_malformed = length < 0;
        }
    }
    // Without a length the end of the body is unknown, so only the header section has been
    // consumed here.
    if (length < 0) {
        frame.status = FrameStatus::Invalid;
        frame.error = length_malformed ? "malformed Content-Length header" : "message without a Content-Length header";
        return frame;
    }
    // The length is not negative here, so the cast keeps its value. A body of exactly
    // kMaxMessageBytes is still accepted.
    if (static_cast<unsigned long long>(length) > kMaxMessageBytes) {
        skip_bytes(in, length);
        frame.status = FrameStatus::Invalid;
        frame.error = "message of " + std::to_string(length) + " bytes exceeds the limit of " +
                      std::to_string(kMaxMessageBytes >> 20) + " MiB";
        return frame;
    }
    frame.body.resize(static_cast<size_t>(length));
    in.read(frame.body.data(), length);
    // A short read means the input ended inside the body, so the partial text is dropped.
    if (in.gcount() != length) {
        frame.status = FrameStatus::End;
        frame.body.clear();
        return frame;
    }
    frame.status = FrameStatus::Message;
    return frame;
}

void write_frame(std::ostream& out, const std::string& body) {
    // The size counts bytes, not characters, as read_frame expects: "{}" is announced as 2 and "é"
    // in UTF-8 also as 2.
    out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
    out.flush();
}

}  // namespace lirn::lsp
