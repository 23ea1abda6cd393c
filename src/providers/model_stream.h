// Streamed model answers (OpenAI-compatible server-sent events, Ollama JSON lines), read as they arrive.
#pragma once

#include <functional>
#include <string>

#include "core/value.h"

namespace lirn {

// Reads a streamed answer piece by piece, passing each piece of its text on as it comes, and
// assembles the answer in the shape of the service's plain (non-streamed) answer, so that one
// reader of answers serves both ways of asking. Reading never throws: a fault is kept and
// reported by answer(), the same way a plain answer's fault is.
class AnswerStream {
public:
    using TextSink = std::function<void(const std::string& piece)>;
    explicit AnswerStream(TextSink on_text) : on_text_(std::move(on_text)) {}
    virtual ~AnswerStream() = default;

    // The next bytes of the body, cut anywhere.
    void feed(const std::string& bytes);
    // The whole answer as the plain answer would have been; throws, naming `url`, when the
    // stream reported an error, ended early or held something unreadable.
    LirnValue answer(const std::string& url);

protected:
    virtual void take_line(const std::string& line) = 0;
    virtual LirnValue assembled(const std::string& url) = 0;
    void add_text(const std::string& piece);
    // Keeps the first fault only: what follows a broken line is not worth reading.
    void fault(const std::string& what);

    std::string text_;
    bool has_text_ = false;
    std::string error_;  // the service's own error message
    std::string fault_;  // what was wrong with the stream itself

private:
    TextSink on_text_;
    std::string pending_;  // an unfinished line
};

// `data:` lines of /chat/completions with "stream": true: choices[0].delta pieces, a usage
// chunk, then "[DONE]".
class OpenAIStream : public AnswerStream {
public:
    using AnswerStream::AnswerStream;

private:
    void take_line(const std::string& line) override;
    LirnValue assembled(const std::string& url) override;

    std::string refusal_;
    LirnValue tool_calls_;
    LirnValue usage_;
    std::string finish_reason_;
    bool done_ = false;
};

// JSON lines of /api/chat with "stream": true: message.content pieces, the last line with
// "done": true and the counts.
class OllamaStream : public AnswerStream {
public:
    using AnswerStream::AnswerStream;

private:
    void take_line(const std::string& line) override;
    LirnValue assembled(const std::string& url) override;

    LirnValue tool_calls_;
    LirnValue last_;  // the line with "done": true
};

}  // namespace lirn
