// Lexer: turns Lirn source text into tokens, recording errors instead of stopping.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace lirn {

// Token kinds. The numbers are part of the language's tooling surface (comparison
// operators map to operator codes by subtracting 89), so they are spelled out.
enum class TK : uint8_t {
    Number = 0,
    String = 1,
    Ident = 2,
    ModelIdent = 3,
    RawCode = 4,
    Import = 5, Agent = 6, Flow = 7, Graph = 8, Role = 9, Embedding = 10, Task = 11, Main = 12,
    Provider = 13, Model = 14, Temperature = 15, Session = 16, Version = 17, Telemetry = 18,
    Input = 19, Output = 20, Prompts = 21,
    Memory = 22, Storage = 23, Validation = 24, Learning = 25, Quantization = 26, Runtime = 27,
    Semantic = 28, Persistent = 29, Shared = 30, Temporary = 31,
    Confidence = 32, Format = 33, MaxRetries = 34, OnFail = 35, OnSuccess = 36, Retry = 37,
    Flag = 38, Skip = 39, Raise = 40, Method = 41,
    Capture = 42, Threshold = 43, Compress = 44, Apply = 45, Rag = 46, Lora = 47, Imprinting = 48,
    Done = 49, Condition = 50, Dim = 51,
    Index = 52, Persist = 53, Hnsw = 54, Flat = 55, Ivf = 56, Bits = 57, If = 58, Else = 59,
    For = 60, In = 61,
    While = 62, Match = 63, Try = 64, Catch = 65, Return = 66, Func = 67, Python = 68, Sql = 69,
    Shell = 70, Cpp = 71,
    True = 72, False = 73, Null = 74, Enabled = 75, Disabled = 76, TopK = 77, And = 78, Or = 79,
    Not = 80,
    LBrace = 81,
    RBrace = 82,
    LParen = 83,
    RParen = 84,
    LBracket = 85,
    RBracket = 86,
    Comma = 87,
    Dot = 88,
    Colon = 89,
    Question = 90,
    Underscore = 91,
    Assign = 92,
    Arrow = 93,     // ->
    FatArrow = 94,  // =>
    Eq = 95,
    Ne = 96,
    Lt = 97,
    Gt = 98,
    Le = 99,
    Ge = 100,
    Plus = 101,
    Minus = 102,
    Star = 103,
    Slash = 104,
    Percent = 105,
    TaskGraph = 106, Io = 107, Receive = 108, Emit = 109, Run = 110, Grpc = 111, Socket = 112,
    Ultrasonic = 113, NextTask = 114, Transport = 115, Endpoint = 116, Parallel = 117, Spawn = 118,
    Reserved = 119,  // has no lexeme and is never produced
    PipeOp = 120,    // >>
    StarStar = 121,
    FString = 122,
    Typeof = 123,
    AmpAmp = 124,    // never produced: && lexes as And
    PipePipe = 125,  // never produced: || lexes as Or
    Eof = 126,
    Error = 127,
};

struct Token {
    TK type = TK::Eof;
    std::string text;  // the lexeme, or the decoded content of strings, f-strings and raw blocks
    int32_t line = 1;  // position just after the token's last character
    int32_t col = 1;

    std::string type_name() const;
};

struct LexError {
    std::string message;
    int32_t line = 0;
    int32_t col = 0;
};

class Lexer {
public:
    static constexpr size_t kMaxErrors = 1000;

    Lexer(std::string source, std::string file);

    // Every token, always ending with an end-of-input token.
    std::vector<Token> tokenize();

    static const std::unordered_map<std::string, TK>& kw_map();
    const std::string& file() const { return file_; }

    std::vector<LexError> errors;

private:
    char peek(int offset = 0) const;
    char advance();
    bool at_end() const;
    void skip_ws_and_comments();
    Token make(TK type, std::string text) const;
    Token read_number();
    Token read_string();
    Token read_single_quoted();
    Token read_quoted(char quote, bool unterminated_is_error);
    Token read_triple_string();
    Token read_ident_or_kw();
    Token read_raw_block(TK kind);
    Token read_next();
    void read_model_ident();
    void read_python_params(std::vector<Token>& out);
    void copy_quoted(std::string& out, char quote, bool backslash_escapes, bool doubled_quotes);
    void copy_to_line_end(std::string& out);
    bool copy_raw_region(std::string& out, TK kind);
    void skip_block_comment();
    void push_error(const std::string& message);

    std::string source_;
    std::string file_;
    size_t pos_ = 0;
    int32_t line_ = 1;
    int32_t col_ = 1;
    Token pending_;
    bool has_pending_ = false;
};

}  // namespace lirn
