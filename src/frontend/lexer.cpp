// Lexer: source text to tokens, with the model-identifier, raw-block and f-string rules.
#include "frontend/lexer.h"

#include <utility>

namespace lirn {

namespace {

// C-locale classification written out, so bytes above 127 are never letters or digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Letter ranges are compared directly, so the answer does not depend on the process locale; each
// byte of a multi-byte character fails this test and is_digit alike.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
// Adds the three punctuation bytes that occur inside model names. The slash is not among them, so
// org/x stops after org.
bool is_model_char(char c) { return is_ident_char(c) || c == '-' || c == '.' || c == ':'; }

// Works on the numeric ranges of the enum: 5 to 80 is Import to Not, 106 to 119 is TaskGraph to
// Reserved, and Typeof and Error lie outside both and are named singly. A kind added or renumbered
// in the enum must be checked against these bounds, or it prints under the wrong label.
bool is_keyword_kind(TK type) {
    auto v = static_cast<int>(type);
    return (v >= 5 && v <= 80) || (v >= 106 && v <= 119) || type == TK::Typeof || type == TK::Error;
}

}  // namespace

// Keyword kinds are labelled with their text, so And prints as KW(and) even when the source said
// &&. Error falls in the same group and shows the offending byte, as in KW(@).
std::string Token::type_name() const {
    if (is_keyword_kind(type)) return "KW(" + text + ")";
    switch (type) {
        case TK::Number: return "NUMBER";
        case TK::String: return "STRING";
        case TK::Ident: return "IDENT";
        case TK::ModelIdent: return "MODEL_IDENT";
        case TK::RawCode: return "RAW_CODE";
        case TK::LBrace: return "{";
        case TK::RBrace: return "}";
        case TK::LParen: return "(";
        case TK::RParen: return ")";
        case TK::LBracket: return "[";
        case TK::RBracket: return "]";
        case TK::Comma: return ",";
        case TK::Dot: return ".";
        case TK::Colon: return ":";
        case TK::Question: return "?";
        case TK::Underscore: return "_";
        case TK::Assign: return "=";
        case TK::Arrow: return "->";
        case TK::FatArrow: return "=>";
        case TK::Eq: return "==";
        case TK::Ne: return "!=";
        case TK::Lt: return "<";
        case TK::Gt: return ">";
        case TK::Le: return "<=";
        case TK::Ge: return ">=";
        case TK::Plus: return "+";
        case TK::Minus: return "-";
        case TK::Star: return "*";
        case TK::Slash: return "/";
        case TK::Percent: return "%";
        case TK::PipeOp: return ">>";
        case TK::StarStar: return "**";
        case TK::FString: return "FSTRING";
        case TK::AmpAmp: return "&&";
        case TK::PipePipe: return "||";
        case TK::Eof: return "EOF";
        default: return "KW(" + text + ")";
    }
}

// The table is built on the first call and then shared by all lexers. Lookup is exact and
// case-sensitive, on a whole word: max_retries matches because the underscore belongs to
// identifiers, while Agent with a capital stays an ordinary name.
const std::unordered_map<std::string, TK>& Lexer::kw_map() {
    static const std::unordered_map<std::string, TK> map = {
        {"import", TK::Import}, {"agent", TK::Agent}, {"flow", TK::Flow}, {"graph", TK::Graph},
        {"role", TK::Role}, {"embedding", TK::Embedding}, {"task", TK::Task}, {"main", TK::Main},
        {"provider", TK::Provider}, {"model", TK::Model}, {"temperature", TK::Temperature},
        {"session", TK::Session}, {"version", TK::Version}, {"telemetry", TK::Telemetry},
        {"input", TK::Input}, {"output", TK::Output}, {"prompts", TK::Prompts},
        {"memory", TK::Memory}, {"storage", TK::Storage}, {"validation", TK::Validation},
        {"learning", TK::Learning}, {"quantization", TK::Quantization}, {"runtime", TK::Runtime},
        {"semantic", TK::Semantic}, {"persistent", TK::Persistent}, {"shared", TK::Shared},
        {"temporary", TK::Temporary},
        {"confidence", TK::Confidence}, {"format", TK::Format}, {"max_retries", TK::MaxRetries},
        {"on_fail", TK::OnFail}, {"on_success", TK::OnSuccess}, {"retry", TK::Retry},
        {"flag", TK::Flag}, {"skip", TK::Skip}, {"raise", TK::Raise}, {"method", TK::Method},
        {"capture", TK::Capture}, {"threshold", TK::Threshold}, {"compress", TK::Compress},
        {"apply", TK::Apply}, {"rag", TK::Rag}, {"lora", TK::Lora}, {"imprinting", TK::Imprinting},
        {"done", TK::Done}, {"condition", TK::Condition}, {"dim", TK::Dim},
        {"index", TK::Index}, {"persist", TK::Persist}, {"hnsw", TK::Hnsw}, {"flat", TK::Flat},
        {"ivf", TK::Ivf}, {"bits", TK::Bits}, {"if", TK::If}, {"else", TK::Else}, {"for", TK::For},
        {"in", TK::In},
        {"while", TK::While}, {"match", TK::Match}, {"try", TK::Try}, {"catch", TK::Catch},
        {"return", TK::Return}, {"func", TK::Func}, {"python", TK::Python}, {"sql", TK::Sql},
        {"shell", TK::Shell}, {"cpp", TK::Cpp},
        {"true", TK::True}, {"false", TK::False}, {"null", TK::Null}, {"enabled", TK::Enabled},
        {"disabled", TK::Disabled}, {"top_k", TK::TopK}, {"and", TK::And}, {"or", TK::Or},
        {"not", TK::Not},
        {"task_graph", TK::TaskGraph}, {"io", TK::Io}, {"receive", TK::Receive}, {"emit", TK::Emit},
        {"run", TK::Run}, {"grpc", TK::Grpc}, {"socket", TK::Socket}, {"ultrasonic", TK::Ultrasonic},
        {"next_task", TK::NextTask}, {"transport", TK::Transport}, {"endpoint", TK::Endpoint},
        {"parallel", TK::Parallel}, {"spawn", TK::Spawn},
        {"typeof", TK::Typeof},
    };
    return map;
}

// Both strings are taken by value and moved in, so the lexer owns its source and its byte offsets
// stay valid for its whole life.
Lexer::Lexer(std::string source, std::string file) : source_(std::move(source)), file_(std::move(file)) {}

// Past the end this yields a NUL byte, which lets callers look one or two bytes ahead without a
// bounds test. A NUL byte in the source looks the same, so the end itself is tested with at_end().
char Lexer::peek(int offset) const {
    size_t at = pos_ + static_cast<size_t>(offset);
    return at < source_.size() ? source_[at] : '\0';
}

// Consuming a byte means going through here, since line and column are kept nowhere else; moving
// pos_ directly would put later positions out of step. Columns count bytes: a tab is one, a
// two-byte character is two. Call it with input left.
char Lexer::advance() {
    char c = source_[pos_++];
    if (c == '\n') {
        ++line_;
        col_ = 1;
    } else {
        ++col_;
    }
    return c;
}

bool Lexer::at_end() const { return pos_ >= source_.size(); }

// Loops because blanks and comments can alternate over many lines. A comment stops before its
// newline, which the next turn consumes as a blank, so the line counter moves in one place. Block
// comments are handled in read_next instead.
void Lexer::skip_ws_and_comments() {
    while (!at_end()) {
        char c = peek();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            advance();
        } else if (c == '#') {
            while (!at_end() && peek() != '\n') advance();
        } else {
            return;
        }
    }
}

// Stamps the current position, so it is called after the token's bytes are consumed: `count`
// starting in column 1 gets column 6. The linter subtracts the length of the name to get back to
// the start.
Token Lexer::make(TK type, std::string text) const { return Token{type, std::move(text), line_, col_}; }

// Only the first errors are ever shown; the cap keeps a file of garbage from costing
// memory per bad byte.
void Lexer::push_error(const std::string& message) {
    // The position is where the lexer stands now, so an unterminated string is reported at the end
    // of the input, not at its opening quote.
    if (errors.size() < kMaxErrors) errors.push_back(LexError{message, line_, col_});
}

// Each turn appends one token from read_next. After an interop keyword the same turn also takes
// the optional parameter list and the raw body, because that body must not be lexed as ordinary
// tokens.
std::vector<Token> Lexer::tokenize() {
    std::vector<Token> tokens;
    for (;;) {
        // Runs before the end test, so a name waiting at the very end of the input is not lost:
        // `model llama3.2` gives Model, then ModelIdent, then Eof.
        if (has_pending_) {
            tokens.push_back(std::move(pending_));
            has_pending_ = false;
        }
        skip_ws_and_comments();
        if (at_end()) {
            tokens.push_back(make(TK::Eof, ""));
            return tokens;
        }
        tokens.push_back(read_next());
        // The kind is copied out because the later push_back calls may move the vector's storage.
        TK kind = tokens.back().type;
        if (kind != TK::Python && kind != TK::Sql && kind != TK::Shell && kind != TK::Cpp) continue;

        skip_ws_and_comments();
        // Python alone takes an input list between keyword and brace, as in `python [a, b] { ...
        // }`.
        if (kind == TK::Python && peek() == '[') {
            read_python_params(tokens);
            skip_ws_and_comments();
        }
        // Without a brace the interop keyword is an ordinary token, and the next turn lexes
        // whatever follows it.
        if (peek() != '{') continue;
        // The opening brace is consumed here, which is why read_raw_block starts at depth 1.
        advance();
        tokens.push_back(make(TK::LBrace, "{"));
        tokens.push_back(read_raw_block(kind));
        // Also after an unterminated block, so the parser does not repeat the lexer's complaint.
        tokens.push_back(make(TK::RBrace, "}"));
    }
}

// The bracketed input list of a Python block holds ordinary tokens.
void Lexer::read_python_params(std::vector<Token>& out) {
    // The caller has seen the opening bracket, so the first token raises the depth to 1 and the
    // loop ends at its match. For `[a[0]]` the depth runs 1, 2, 1, 0.
    int depth = 0;
    do {
        skip_ws_and_comments();
        // Must come before read_next, which expects a byte to be there. The tokens gathered so far
        // stay in the output.
        if (at_end()) {
            push_error("unterminated Python parameter list");
            return;
        }
        Token token = read_next();
        if (token.type == TK::LBracket) ++depth;
        if (token.type == TK::RBracket) --depth;
        out.push_back(std::move(token));
        // A `model` or `provider` keyword inside the list may leave a name waiting. It is appended
        // here, since the raw block is read before tokenize looks at the slot again and the name
        // would land behind it.
        if (has_pending_) {
            out.push_back(std::move(pending_));
            has_pending_ = false;
        }
    } while (depth > 0);
}

// Expects input left and blanks already skipped. The first byte picks the reader; the loop repeats
// only after a block comment, when a new first byte has to be examined.
Token Lexer::read_next() {
    for (;;) {
        char c = peek();
        if (is_digit(c)) return read_number();
        // Three quotes in a row open a triple string; two followed by anything else are an empty
        // ordinary string.
        if (c == '"') return (peek(1) == '"' && peek(2) == '"') ? read_triple_string() : read_string();
        if (c == '\'') return read_single_quoted();
        if (is_alpha(c) || c == '_') return read_ident_or_kw();

        char next = peek(1);
        // Tested before the operators, otherwise the opening of a comment would come out as Slash
        // and Star.
        if (c == '/' && next == '*') {
            skip_block_comment();
            skip_ws_and_comments();
            if (at_end()) return make(TK::Eof, "");
            continue;
        }
        // Two-byte operators first.
        struct Pair {
            char first, second;
            TK type;
            const char* text;
        };
        // The word operators and their symbol forms share one token: `&&` gives And with the text
        // "and", `||` gives Or with "or", so the parser handles a single spelling.
        static const Pair pairs[] = {
            {'!', '=', TK::Ne, "!="},     {'&', '&', TK::And, "and"},  {'|', '|', TK::Or, "or"},
            {'*', '*', TK::StarStar, "**"}, {'-', '>', TK::Arrow, "->"}, {'<', '=', TK::Le, "<="},
            {'=', '=', TK::Eq, "=="},     {'=', '>', TK::FatArrow, "=>"}, {'>', '=', TK::Ge, ">="},
            {'>', '>', TK::PipeOp, ">>"},
        };
        // Two bytes are matched before one, or `>=` would split into Gt and Assign. No longer
        // match is tried: `>>=` becomes PipeOp followed by Assign.
        for (const Pair& p : pairs) {
            if (c == p.first && next == p.second) {
                advance();
                advance();
                return make(p.type, p.text);
            }
        }
        // Error doubles as the mark for no match; no case below assigns it.
        TK single = TK::Error;
        switch (c) {
            case '%': single = TK::Percent; break;
            case '(': single = TK::LParen; break;
            case ')': single = TK::RParen; break;
            case '*': single = TK::Star; break;
            case '+': single = TK::Plus; break;
            case ',': single = TK::Comma; break;
            case '-': single = TK::Minus; break;
            case '.': single = TK::Dot; break;
            case '/': single = TK::Slash; break;
            case ':': single = TK::Colon; break;
            case '<': single = TK::Lt; break;
            case '=': single = TK::Assign; break;
            case '>': single = TK::Gt; break;
            case '?': single = TK::Question; break;
            case '[': single = TK::LBracket; break;
            case ']': single = TK::RBracket; break;
            case '{': single = TK::LBrace; break;
            case '}': single = TK::RBrace; break;
            default: break;
        }
        if (single != TK::Error) {
            advance();
            return make(single, std::string(1, c));
        }
        // A byte that starts no token: report it where it stands, then step over it.
        if (c == '!' || c == '&' || c == '|') {
            // These three bytes have a meaning only as part of a pair, so a lone one is named as
            // an operator byte out of place.
            push_error(std::string("unexpected '") + c + "'");
        } else {
            push_error(std::string("unexpected char '") + c + "'");
        }
        // The error is recorded before this step, so it carries the byte's own column. Stepping
        // over it guarantees progress; a multi-byte character outside a string or comment gives
        // one error for each of its bytes.
        advance();
        return make(TK::Error, std::string(1, c));
    }
}

// Block comments do not nest; an unterminated one runs quietly to the end.
void Lexer::skip_block_comment() {
    advance();
    advance();
    while (!at_end()) {
        if (peek() == '*' && peek(1) == '/') {
            advance();
            advance();
            return;
        }
        advance();
    }
}

// Reads digits with an optional fraction. There is no sign or exponent: `-3` is Minus and Number,
// and `1e5` is the number 1 followed by the identifier e5.
Token Lexer::read_number() {
    size_t start = pos_;
    while (is_digit(peek())) advance();
    // The dot belongs to the number only when a digit follows, so `1.5` is one token while `1.x`
    // leaves the dot as a separate token.
    if (peek() == '.' && is_digit(peek(1))) {
        advance();
        while (is_digit(peek())) advance();
    }
    return make(TK::Number, source_.substr(start, pos_ - start));
}

Token Lexer::read_string() { return read_quoted('"', true); }

// Like read_string, but `\'` is the escaped quote and a missing close is not an error.
Token Lexer::read_single_quoted() { return read_quoted('\'', false); }

// The body of a quoted string up to `quote`: \n, \t, the quote and \\ are
// decoded, any other escape keeps its backslash.
Token Lexer::read_quoted(char quote, bool unterminated_is_error) {
    advance();
    std::string text;
    for (;;) {
        // Reaching the end keeps the text read so far and still returns a String token. Newlines
        // are not special, so a string may span lines.
        if (at_end()) {
            if (unterminated_is_error) push_error("unterminated string");
            break;
        }
        char c = advance();
        if (c == quote) break;
        // A backslash that is the last byte of the input has nothing to escape and is kept as it
        // is.
        if (c != '\\' || at_end()) {
            text += c;
            continue;
        }
        // Only the quote that opened the string loses its backslash: `\'` inside double quotes
        // keeps both bytes, as does `\q`.
        char e = advance();
        if (e == 'n') {
            text += '\n';
        } else if (e == 't') {
            text += '\t';
        } else if (e == quote || e == '\\') {
            text += e;
        } else {
            text += '\\';
            text += e;
        }
    }
    return make(TK::String, std::move(text));
}

// The body is cut out of the source as it stands, so backslashes and single quotes inside it are
// plain text.
Token Lexer::read_triple_string() {
    advance();
    advance();
    advance();
    size_t start = pos_;
    for (;;) {
        if (at_end()) {
            push_error("unterminated triple string");
            // The unterminated form returns everything to the end, without the trimming of
            // newlines done below.
            return make(TK::String, source_.substr(start));
        }
        // The first run of three quotes closes the string, so a body cannot end in a quote: of
        // four closing quotes the last is left for the next token.
        if (peek() == '"' && peek(1) == '"' && peek(2) == '"') break;
        advance();
    }
    std::string text = source_.substr(start, pos_ - start);
    advance();
    advance();
    advance();
    // One newline is removed at each end, so text may start and end on lines of its own: "\n\nx\n"
    // becomes "\nx". The second emptiness test is needed because a body of one newline is already
    // empty after the first.
    if (!text.empty() && text.front() == '\n') text.erase(0, 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return make(TK::String, std::move(text));
}

// The caller has ruled out a leading digit, so every identifier byte from here on belongs to the
// word.
Token Lexer::read_ident_or_kw() {
    size_t start = pos_;
    while (is_ident_char(peek())) advance();
    std::string word = source_.substr(start, pos_ - start);
    if (word == "_") return make(TK::Underscore, "_");

    // The quote must touch the f: with a space between them the result is an identifier and a
    // string. A word that merely ends in f is not a prefix.
    if (word == "f" && (peek() == '"' || peek() == '\'')) {
        Token string;
        if (peek() == '\'') {
            string = read_single_quoted();
        } else if (peek(1) == '"' && peek(2) == '"') {
            string = read_triple_string();
        } else {
            string = read_string();
        }
        // Content is decoded by the same rules as a plain string. The braces stay in the text, and
        // the holes are parsed later by whoever reads the token.
        string.type = TK::FString;
        return string;
    }

    const auto& keywords = kw_map();
    auto it = keywords.find(word);
    if (it == keywords.end()) return make(TK::Ident, std::move(word));
    Token token = make(it->second, std::move(word));
    // The keyword token is already built, so its position is not disturbed by reading the name. In
    // `model = "x"` the next byte is no name, and the pending slot stays empty.
    if (token.type == TK::Provider || token.type == TK::Model) read_model_ident();
    return token;
}

// After `provider` or `model`, an unquoted name such as llama3.2 or org/x:7b-q4 (without
// the slash) is one token; it waits in the pending slot until the keyword is appended.
void Lexer::read_model_ident() {
    while (peek() == ' ' || peek() == '\t') advance();
    // A newline is not skipped above, so the name has to stand on the keyword's line. It must
    // start with an identifier byte, which leaves `model: x` and a quoted name to the ordinary
    // rules. Keywords are not looked up: the word after `model` becomes a ModelIdent whatever it
    // is.
    if (at_end() || !is_ident_char(peek())) return;
    size_t start = pos_;
    while (is_model_char(peek())) advance();
    // There is one slot, so both callers of read_next empty it before they read another token.
    pending_ = make(TK::ModelIdent, source_.substr(start, pos_ - start));
    has_pending_ = true;
}

void Lexer::copy_to_line_end(std::string& out) {
    while (!at_end() && peek() != '\n') out += advance();
}

// Copies a quoted region starting at its opening quote, up to and including the close.
void Lexer::copy_quoted(std::string& out, char quote, bool backslash_escapes, bool doubled_quotes) {
    // The first byte is copied without comparing it to `quote`, which is what lets a region open
    // with one byte and close with another.
    out += advance();
    // Running out of input simply returns; read_raw_block then finds the end and reports the block
    // once.
    while (!at_end()) {
        char c = advance();
        out += c;
        // The byte after a backslash is copied unseen, so an escaped quote does not close the
        // region.
        if (backslash_escapes && c == '\\') {
            if (!at_end()) out += advance();
        } else if (c == quote) {
            // In SQL a doubled quote stands for itself: in 'it''s' the quote after it is followed
            // by another, so both are copied and the region goes on.
            if (doubled_quotes && peek() == quote) {
                out += advance();
                continue;
            }
            return;
        }
    }
}

// Copies one string or comment of the block's language if one starts here.
// Returns false when the current byte opens no such region.
bool Lexer::copy_raw_region(std::string& out, TK kind) {
    // Regions are copied whole so that a brace inside a string or comment does not count towards
    // the end of the block. A true result means at least one byte was consumed.
    char c = peek();
    if (kind == TK::Python || kind == TK::Shell) {
        if (c == '#') {
            copy_to_line_end(out);
            return true;
        }
        // Must precede the single-quote case, which would take the first two quotes as an empty
        // string and the third as a new opening.
        if (kind == TK::Python && (c == '\'' || c == '"') && peek(1) == c && peek(2) == c) {
            out += advance();
            out += advance();
            out += advance();
            while (!at_end()) {
                // The close is tested before each byte, and a backslash carries the next byte with
                // it, so an escaped quote cannot begin the closing run.
                if (peek() == c && peek(1) == c && peek(2) == c) {
                    out += advance();
                    out += advance();
                    out += advance();
                    return true;
                }
                char b = advance();
                out += b;
                if (b == '\\' && !at_end()) out += advance();
            }
            return true;
        }
        if (c == '\'' || c == '"' || (kind == TK::Shell && c == '`')) {
            copy_quoted(out, c, true, false);
            return true;
        }
        return false;
    }
    // SQL regions end by doubling rules, not backslashes: 'a\' is complete at its second quote.
    if (kind == TK::Sql) {
        if (c == '-' && peek(1) == '-') {
            copy_to_line_end(out);
            return true;
        }
        if (c == '/' && peek(1) == '*') {
            out += advance();
            out += advance();
            while (!at_end()) {
                if (peek() == '*' && peek(1) == '/') {
                    out += advance();
                    out += advance();
                    return true;
                }
                out += advance();
            }
            return true;
        }
        if (c == '\'' || c == '"' || c == '`') {
            copy_quoted(out, c, false, true);
            return true;
        }
        if (c == '[') {
            // A bracketed name opens with [ and ends at the first ], without escapes or doubling.
            copy_quoted(out, ']', false, false);
            return true;
        }
    }
    return false;
}

// Called just after the opening brace; the closing brace is consumed, not copied.
Token Lexer::read_raw_block(TK kind) {
    // Built before the body is read, so this token's position is just after the opening brace,
    // unlike tokens made after their text.
    Token token = make(TK::RawCode, "");
    std::string& code = token.text;
    int depth = 1;
    for (;;) {
        if (at_end()) {
            push_error("unterminated interop block");
            return token;
        }
        // Regions come first; the brace counting below sees only bytes outside them.
        if (copy_raw_region(code, kind)) continue;
        char c = peek();
        // Inner braces are copied and just move the depth: for `{ a {b} }` it goes 1, 2, 1 and
        // reaches 0 at the last brace, which ends the block.
        if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            advance();
            return token;
        }
        code += advance();
    }
}

}  // namespace lirn
