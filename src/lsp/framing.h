// Content-Length framing of protocol messages over a byte stream.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace lirn::lsp {

// A body larger than this is refused (and skipped) rather than buffered.
constexpr size_t kMaxMessageBytes = size_t{64} << 20;
// The header section of one message may not exceed this.
constexpr size_t kMaxHeaderBytes = 8192;

enum class FrameStatus { Message, Invalid, End };

struct Frame {
    FrameStatus status = FrameStatus::End;
    std::string body;   // the message when status is Message
    std::string error;  // why the frame was refused when status is Invalid
};

// Reads the next framed message. An Invalid frame has been consumed whole where its
// length was known, so the stream stays in step; End means the input is exhausted.
Frame read_frame(std::istream& in);

// Writes one message with its header and flushes the stream.
void write_frame(std::ostream& out, const std::string& body);

}  // namespace lirn::lsp
