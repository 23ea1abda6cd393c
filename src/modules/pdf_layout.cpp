// Content streams as the text layer reads them: tokens, the graphics and text state, glyph positions to words and lines.
#include "modules/pdf_layout.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/text_codes.h"

namespace lirn {

namespace {

// A gap wider than this many font sizes between two glyphs on a line is a word break.
constexpr double kWordGap = 0.15;
// A move back along the line by more than this many font sizes also separates words.
constexpr double kBackGap = 0.5;
// A move across the line by more than this many font sizes starts a new line.
constexpr double kLineGap = 0.5;
// The next line of a paragraph lies at most this many font sizes further down.
constexpr double kNextLineGap = 2.5;
// Operands kept before an operator; more are no valid content and are dropped.
constexpr size_t kMaxOperands = 64;
// Members past this count are still read, so the lexer ends up behind the closing "]", but they
// are not stored.
constexpr size_t kMaxArrayItems = 65536;
constexpr size_t kMaxStateDepth = 256;
// Tokens read between two checks of the control, over all content of a page.
constexpr uint64_t kTokensPerCheck = 4096;
// Forms drawn, and content bytes run, for one page: forms that draw each other
// many times over would otherwise multiply the work at every level.
constexpr size_t kMaxFormsPerPage = 65536;
// 16 MiB, or 16,777,216 bytes. The page's own content counts towards it but is never refused; only
// forms are.
constexpr size_t kMaxPageWork = size_t{16} << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
// strchr also finds the terminating zero of its list, so a zero byte has to be ruled out
// separately; it counts as white space.
bool is_delimiter(char c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != '\0'; }

// PDF numbers: an optional sign, digits and at most one full stop; anything else reads as 0.
double parse_number(std::string_view text) {
    // `scale` doubles as the flag for a full stop seen: 0 before it, then 1, 10, 100. "-12.5"
    // builds 12, then adds 5 / 10 and returns -12.5. A second full stop or an inner sign, as in
    // "1.2.3" or "1-2", falls through to the 0.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    double value = 0, scale = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.' && scale == 0) {
            scale = 1;
        } else if (c >= '0' && c <= '9') {
            if (scale == 0) {
                value = value * 10 + (c - '0');
            } else {
                scale *= 10;
                value += (c - '0') / scale;
            }
        } else {
            return 0;
        }
    }
    // A very long run of digits overflows to infinity, which would spread through every matrix it
    // is multiplied into.
    if (!std::isfinite(value)) return 0;
    return negative ? -value : value;
}

// One operand of any type. Dictionaries, booleans, null and stray delimiters become Other, so they
// still hold their place among the operands that handlers count from the back.
struct Operand {
    enum class Kind { Number, Name, String, Array, Other } kind = Kind::Other;
    double number = 0;
    std::string text;            // name without "/", or the string's bytes
    std::vector<Operand> items;  // array members: numbers and strings
};

// Splits a content stream into operands and operators.
class ContentLexer {
public:
    // Keeps only a view: the content must outlive the lexer and the operator names it hands out.
    explicit ContentLexer(std::string_view s) : s_(s) {}

    bool at_end() {
        skip_space_and_comments();
        return pos_ >= s_.size();
    }

    // Reads one operand into `out`, or an operator into `op` (then returns false).
    bool next(Operand& out, std::string_view& op) {
        // Reads without a bounds check, so at_end() must have just returned false; that call also
        // moves past white space and comments.
        char c = s_[pos_];
        if (c == '/') {
            ++pos_;
            out = {Operand::Kind::Name, 0, std::string(regular_run()), {}};
        } else if (c == '(') {
            ++pos_;
            out = {Operand::Kind::String, 0, literal(), {}};
        } else if (c == '<' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
            // Tested ahead of the single "<", or a dictionary would be read as a hex string.
            pos_ += 2;
            skip_dictionary();
            out = {};
        } else if (c == '<') {
            ++pos_;
            out = {Operand::Kind::String, 0, hex(), {}};
        } else if (c == '[') {
            ++pos_;
            out = array();
        } else if (is_delimiter(c)) {
            ++pos_;  // a stray ")", ">", "]", "{" or "}"
            out = {};
        } else {
            // Quote marks and "*" are regular characters here, so the operators ', " and T* arrive
            // as ordinary words.
            std::string_view word = regular_run();
            if (is_numeric(word)) {
                out = {Operand::Kind::Number, parse_number(word), {}, {}};
            } else if (word == "true" || word == "false" || word == "null") {
                out = {};
            } else {
                op = word;
                return false;
            }
        }
        return true;
    }

    // Behind "BI": skips the image's dictionary, "ID", its data and "EI".
    void skip_inline_image() {
        // The image data is binary and must not reach the tokenizer, where stray bytes could pass
        // for strings or operators. Without a matching "ID" or "EI" the rest of the content is
        // skipped.
        size_t id = find_word("ID", pos_);
        if (id == std::string_view::npos) {
            pos_ = s_.size();
            return;
        }
        size_t ei = find_word("EI", id + 2);
        pos_ = ei == std::string_view::npos ? s_.size() : ei + 2;
    }

private:
    void skip_space_and_comments() {
        while (pos_ < s_.size()) {
            if (is_space(s_[pos_])) {
                ++pos_;
            } else if (s_[pos_] == '%') {
                while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
            } else {
                break;
            }
        }
    }

    std::string_view regular_run() {
        size_t start = pos_;
        while (pos_ < s_.size() && !is_space(s_[pos_]) && !is_delimiter(s_[pos_])) ++pos_;
        // Takes one byte even if it is not a regular one, so the position moves on. A "/" is left
        // alone because it starts the next name: "//F1" gives an empty name and then "F1".
        if (pos_ == start && pos_ < s_.size() && s_[pos_] != '/') ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // Looks at the characters only: "+-" or "1-2" passes as a number and parse_number then makes
    // it 0, so neither is taken for an operator.
    static bool is_numeric(std::string_view word) {
        if (word.empty()) return false;
        for (char c : word) {
            if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-')) return false;
        }
        return true;
    }

    // Starts behind the opening "(" and ends behind its partner. Balanced inner parentheses belong
    // to the string, so "a(b)c)" yields "a(b)c"; an unclosed string runs to the end of the
    // content.
    std::string literal() {
        size_t start = pos_;
        int depth = 1;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '\\') {
                // The escaped byte is jumped over with its backslash, so "\)" does not close the
                // string. The escapes stay in the bytes given to dec_lit.
                pos_ += 2;
                continue;
            }
            if (c == '(') ++depth;
            if (c == ')' && --depth == 0) break;
            ++pos_;
        }
        // A backslash as the last byte pushes the position one past the end.
        pos_ = std::min(pos_, s_.size());
        std::string body = dec_lit(s_.substr(start, pos_ - start));
        if (pos_ < s_.size()) ++pos_;
        return body;
    }

    // Starts behind "<"; without a closing ">" the rest of the content is taken as digits.
    std::string hex() {
        size_t close = s_.find('>', pos_);
        size_t end = close == std::string_view::npos ? s_.size() : close;
        std::string body = dec_hex(s_.substr(pos_, end - pos_));
        pos_ = close == std::string_view::npos ? s_.size() : close + 1;
        return body;
    }

    // Dictionaries (marked-content properties) carry no text: skipped, nesting counted.
    void skip_dictionary() {
        int depth = 1;
        while (pos_ < s_.size() && depth > 0) {
            char c = s_[pos_];
            if (c == '(') {
                ++pos_;
                // Read as a string and thrown away, so that ">>" or "<<" inside it does not change
                // the nesting count.
                literal();
            } else if (c == '<' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
                pos_ += 2;
                ++depth;
            } else if (c == '>' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
                pos_ += 2;
                --depth;
            } else {
                ++pos_;
            }
        }
    }

    // Numbers and strings of an array; nested arrays and other members are passed over.
    Operand array() {
        // Nested brackets are counted here and never reach next(), so deep nesting costs no call
        // stack. In "[1 [2] 3]" the 2 is read at depth 2 and dropped, leaving 1 and 3.
        Operand out{Operand::Kind::Array, 0, {}, {}};
        int depth = 1;
        while (!at_end() && depth > 0) {
            char c = s_[pos_];
            if (c == ']') {
                ++pos_;
                --depth;
            } else if (c == '[') {
                ++pos_;
                ++depth;
            } else {
                Operand item;
                std::string_view op;
                if (!next(item, op)) continue;  // a keyword inside an array means nothing here
                bool kept = item.kind == Operand::Kind::Number || item.kind == Operand::Kind::String;
                if (depth == 1 && kept && out.items.size() < kMaxArrayItems) out.items.push_back(std::move(item));
            }
        }
        return out;
    }

    // `word` standing alone (white space or the ends around it), from `from` on.
    size_t find_word(std::string_view word, size_t from) const {
        // Requiring white space or an end on both sides keeps "ID" from matching inside "WIDTH"; a
        // failed match resumes one byte later.
        for (size_t at = s_.find(word, from); at != std::string_view::npos; at = s_.find(word, at + 1)) {
            bool before = at == 0 || is_space(s_[at - 1]);
            bool after = at + word.size() >= s_.size() || is_space(s_[at + word.size()]);
            if (before && after) return at;
        }
        return std::string_view::npos;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// Applies `m` first and `n` second, with points as row vectors; the order matters. A move by (5,
// 0) followed by scaling by 2 and a move by (10, 10) gives the offset 5 * 2 + 10 = 20 across and
// 10 up.
PdfMatrix multiply(const PdfMatrix& m, const PdfMatrix& n) {
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
}

constexpr PdfMatrix kIdentity{1, 0, 0, 1, 0, 0};

struct Point {
    double x = 0, y = 0;
};

// One glyph as placed on the page.
struct Glyph {
    Point origin, end;
    double size = 0;  // the font size in page units
    std::string text;
};

// Empty text is not blank: a glyph whose text is unknown must not produce a space. A no-break
// space counts as blank only when it is the whole text.
bool is_blank_text(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_space(c)) return text == "\xC2\xA0";
    }
    return true;
}

// Turns placed glyphs into text: word and line breaks from the gaps between them.
class TextCollector {
public:
    void add(const Glyph& glyph) {
        // Runs before the glyph's own text is written, because the break belongs in front of it.
        if (has_last_) separate(glyph);
        if (is_blank_text(glyph.text)) {
            space();
        } else if (!glyph.text.empty()) {
            // While the flag is set, the output ends in "-" and a line feed; these two bytes go,
            // so "exam-" and "ple" on the next line become "example". Blank or unknown glyphs in
            // between leave both the flag and that ending as they are.
            if (hyphen_pending_ && continues_word(glyph.text)) out_.resize(out_.size() - 2);
            hyphen_pending_ = false;
            append_letters(glyph.text);
        }
        // Glyphs without text update the position too; otherwise their width would look like a gap
        // to the next glyph.
        last_end_ = glyph.end;
        last_size_ = glyph.size;
        has_last_ = true;
    }

    // Moves the text out, so it is meant as the last call on a collector.
    std::string take() { return std::move(out_); }

private:
    void separate(const Glyph& glyph) {
        double dx = glyph.origin.x - last_end_.x, dy = glyph.origin.y - last_end_.y;
        double ux = glyph.end.x - glyph.origin.x, uy = glyph.end.y - glyph.origin.y;
        double length = std::hypot(ux, uy);
        if (!(length > 0)) {
            // No advance to learn the direction from: take the page's horizontal.
            ux = 1;
            uy = 0;
        } else {
            ux /= length;
            uy /= length;
        }
        // Splits the move from the last glyph's end into a part along the writing direction and a
        // part at right angles to it, which also works for rotated text. For horizontal text of
        // size 12 going from (100, 700) to (72, 688), `along` is -28 and `across` is -12: more
        // than 6, so a new line, and less than 30, so a possible continuation.
        double along = dx * ux + dy * uy, across = dy * ux - dx * uy;
        double size = std::max(glyph.size, last_size_);
        // Without a size there is no measure for the gaps, so no break is made.
        if (!(size > 0)) return;
        if (std::fabs(across) > kLineGap * size) {
            line_break();
            // A word cut at the end of a line is joined again when the text goes on
            // with the next line down.
            hyphen_pending_ = across < 0 && -across < kNextLineGap * size && ends_with_cut_word();
        } else if (along > kWordGap * glyph.size || along < -kBackGap * size) {
            // At size 12 this means a gap of more than 1.8 forwards or more than 6 backwards.
            space();
        }
    }

    void space() {
        // Never writes a space at the start, after another space or at the start of a line, so
        // callers may ask for one repeatedly.
        if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
    }

    void line_break() {
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        // Trailing spaces are gone by now, and a second break in a row adds nothing, so the output
        // has no empty lines.
        if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    }

    // Ligature characters (U+FB00 to U+FB06) are written as their letters, the
    // form readers and models expect.
    void append_letters(std::string_view text) {
        // Indexed by the third UTF-8 byte less 0x80: EF AC 81 gives entry 1, "fi". The last two
        // characters both read as "st".
        static constexpr std::string_view kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
        for (size_t i = 0; i < text.size(); ++i) {
            // 0 when fewer than three bytes are left, which fails the range test below.
            unsigned char next = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
            if (text.substr(i, 2) == "\xEF\xAC" && next >= 0x80 && next <= 0x86) {
                out_ += kLigatures[next - 0x80];
                i += 2;
            } else {
                out_ += text[i];
            }
        }
    }

    // Bytes from 0x80 up are parts of non-ASCII characters and count as letters, so accented words
    // are joined as well.
    static bool is_word_byte(char c) {
        unsigned char b = static_cast<unsigned char>(c);
        return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b >= 0x80;
    }

    // Expects line_break() to have run, since it looks for the line feed. The byte before the
    // hyphen must belong to a word, so a lone dash at the end of a line stays.
    bool ends_with_cut_word() const {
        size_t n = out_.size();
        return n >= 3 && out_[n - 1] == '\n' && out_[n - 2] == '-' && is_word_byte(out_[n - 3]);
    }

    // Needs non-empty text, which add() checks first.
    static bool continues_word(std::string_view text) { return is_word_byte(text[0]); }

    std::string out_;
    bool hyphen_pending_ = false;
    Point last_end_;
    double last_size_ = 0;
    bool has_last_ = false;
};

// What q and Q save and restore as a whole. The text and line matrices are kept outside it, so
// those operators leave them alone.
struct GraphicsState {
    PdfMatrix ctm = kIdentity;
    const PdfFont* font = nullptr;
    double font_size = 0;
    double char_spacing = 0;
    double word_spacing = 0;
    double horizontal_scale = 1;
    double leading = 0;
    double rise = 0;
};

class ContentRunner;
using OperatorHandler = void (ContentRunner::*)(const std::vector<Operand>&);

struct OperatorEntry {
    std::string_view name;
    OperatorHandler handler;
};

// Runs content streams (a page's and the forms it calls) into one collector.
class ContentRunner {
public:
    ContentRunner(TextCollector& collector, const ExecutionControl& control) : out_(collector), control_(control) {}

    // Called again by draw_form for each nested form. The resources are put back here at the end,
    // while draw_form restores the depth and the graphics state.
    void run(std::string_view content, PdfResourceScope& resources, int depth) {
        PdfResourceScope* outer = resources_;
        resources_ = &resources;
        depth_ = depth;
        ContentLexer lexer(content);
        std::vector<Operand> operands;
        // Counted before the content runs, so forms drawn from it already see a smaller allowance.
        work_ += content.size();
        while (!lexer.at_end()) {
            if (++tokens_ % kTokensPerCheck == 0) control_.check();
            Operand operand;
            std::string_view op;
            if (lexer.next(operand, op)) {
                // The 65th operand clears the 64 before it and starts the list anew; handlers read
                // from the back, so the latest operands are the ones that matter.
                if (operands.size() >= kMaxOperands) operands.clear();
                operands.push_back(std::move(operand));
                continue;
            }
            if (op == "BI") {
                lexer.skip_inline_image();
            } else if (const OperatorEntry* entry = find_operator(op)) {
                (this->*entry->handler)(operands);
            }
            // Unknown operators also use up their operands; left behind, these would mix with
            // those of the next operator.
            operands.clear();
        }
        resources_ = outer;
    }

    static const OperatorEntry* find_operator(std::string_view name);

    void save(const std::vector<Operand>&) {
        if (saved_.size() < kMaxStateDepth) saved_.push_back(state_);
    }
    void restore(const std::vector<Operand>&) {
        // Stops at the states saved by the current content, so an extra Q in a form cannot pop a
        // state of its caller.
        if (saved_.size() <= base_depth_) return;
        state_ = saved_.back();
        saved_.pop_back();
    }
    void concat(const std::vector<Operand>& ops) {
        PdfMatrix m;
        // The new matrix comes first: it maps into the coordinates that were in force before.
        if (numbers(ops, m.data(), 6)) state_.ctm = multiply(m, state_.ctm);
    }
    void begin_text(const std::vector<Operand>&) { text_matrix_ = line_matrix_ = kIdentity; }
    void set_char_spacing(const std::vector<Operand>& ops) { number(ops, state_.char_spacing); }
    void set_word_spacing(const std::vector<Operand>& ops) { number(ops, state_.word_spacing); }
    void set_leading(const std::vector<Operand>& ops) { number(ops, state_.leading); }
    void set_rise(const std::vector<Operand>& ops) { number(ops, state_.rise); }
    void set_horizontal_scale(const std::vector<Operand>& ops) {
        double percent = 100;
        if (number(ops, percent)) state_.horizontal_scale = percent / 100;
    }
    void set_font(const std::vector<Operand>& ops) {
        if (ops.size() < 2 || ops[ops.size() - 2].kind != Operand::Kind::Name) return;
        // A null font is stored as it is, and show_bytes then skips the strings until another font
        // is set.
        state_.font = resources_->font(ops[ops.size() - 2].text);
        number(ops, state_.font_size);
    }
    void move_line(const std::vector<Operand>& ops) {
        double d[2];
        if (numbers(ops, d, 2)) move_to_line(d[0], d[1]);
    }
    void move_line_leading(const std::vector<Operand>& ops) {
        double d[2];
        if (!numbers(ops, d, 2)) return;
        // "0 -14 TD" sets the leading to 14, so a later T* moves down by the same 14.
        state_.leading = -d[1];
        move_to_line(d[0], d[1]);
    }
    void set_text_matrix(const std::vector<Operand>& ops) {
        PdfMatrix m;
        if (numbers(ops, m.data(), 6)) text_matrix_ = line_matrix_ = m;
    }
    void next_line(const std::vector<Operand>&) { move_to_line(0, -state_.leading); }
    void show(const std::vector<Operand>& ops) {
        if (!ops.empty() && ops.back().kind == Operand::Kind::String) show_bytes(ops.back().text);
    }
    void next_line_show(const std::vector<Operand>& ops) {
        next_line(ops);
        show(ops);
    }
    void spaced_next_line_show(const std::vector<Operand>& ops) {
        if (ops.size() >= 3) {
            // Both spacings stay in force after this string. With fewer than three operands they
            // are left unchanged and the string is still shown.
            state_.word_spacing = ops[ops.size() - 3].number;
            state_.char_spacing = ops[ops.size() - 2].number;
        }
        next_line_show(ops);
    }
    void show_array(const std::vector<Operand>& ops) {
        if (ops.empty() || ops.back().kind != Operand::Kind::Array) return;
        for (const Operand& item : ops.back().items) {
            if (item.kind == Operand::Kind::String) {
                show_bytes(item.text);
            } else {
                // Positive numbers move back, negative ones forwards: -250 at size 10 and normal
                // scale moves 2.5 ahead. That is more than the word gap of 1.5, so the collector
                // writes a space; many files separate words this way.
                advance(-item.number / 1000 * state_.font_size * state_.horizontal_scale);
            }
        }
    }
    void draw_form(const std::vector<Operand>& ops) {
        if (ops.empty() || ops.back().kind != Operand::Kind::Name || depth_ >= kPdfMaxFormDepth) return;
        if (forms_ >= kMaxFormsPerPage || work_ >= kMaxPageWork) return;
        ++forms_;
        std::unique_ptr<PdfForm> form = resources_->form(ops.back().text);
        // The check above ensures that work_ is below the limit, so this subtraction cannot wrap
        // around.
        if (!form || !form->resources || form->content.size() > kMaxPageWork - work_) return;
        GraphicsState outer = state_;
        PdfMatrix text = text_matrix_, line = line_matrix_;
        size_t outer_base = base_depth_;
        int outer_depth = depth_;
        // Form coordinates pass through the form's own matrix first, then through the caller's.
        state_.ctm = multiply(form->matrix, state_.ctm);
        base_depth_ = saved_.size();
        run(form->content, *form->resources, depth_ + 1);
        // Drops states the form saved but did not restore. Together with resetting state_ below,
        // this leaves no font pointer from the form's resources behind when the form is destroyed.
        saved_.resize(base_depth_);
        base_depth_ = outer_base;
        depth_ = outer_depth;
        state_ = outer;
        // A BT or Tm inside the form overwrites both matrices, and the caller may still be in the
        // middle of its text.
        text_matrix_ = text;
        line_matrix_ = line;
    }

private:
    // Takes the last operand; if it is missing or no number, `out` keeps its value, so a malformed
    // operator leaves the setting as it was.
    static bool number(const std::vector<Operand>& ops, double& out) {
        if (ops.empty() || ops.back().kind != Operand::Kind::Number) return false;
        out = ops.back().number;
        return true;
    }
    // The last `count` operands, all numbers.
    static bool numbers(const std::vector<Operand>& ops, double* out, size_t count) {
        // Extra operands in front are ignored. A failure may leave `out` partly written, so
        // callers use it only on success.
        if (ops.size() < count) return false;
        for (size_t i = 0; i < count; ++i) {
            const Operand& op = ops[ops.size() - count + i];
            if (op.kind != Operand::Kind::Number) return false;
            out[i] = op.number;
        }
        return true;
    }

    void move_to_line(double tx, double ty) {
        // Moves from the start of the current line, not from where the last glyph ended, and the
        // offset is in the line's own scaled or rotated coordinates.
        line_matrix_ = multiply({1, 0, 0, 1, tx, ty}, line_matrix_);
        text_matrix_ = line_matrix_;
    }

    // Only the text matrix moves on; the line matrix still marks the line start for the next Td or
    // T*.
    void advance(double tx) { text_matrix_ = multiply({1, 0, 0, 1, tx, 0}, text_matrix_); }

    void show_bytes(std::string_view bytes) {
        if (state_.font == nullptr) return;
        const PdfFont& font = *state_.font;
        double size = state_.font_size, scale = state_.horizontal_scale;
        for_each_code(font, bytes, [&](std::string_view code, uint32_t value) {
            // Takes one em to the font size, with horizontal scaling on x only and the rise as a
            // vertical offset.
            const PdfMatrix glyph_space{size * scale, 0, 0, size, 0, state_.rise};
            PdfMatrix render = multiply(multiply(glyph_space, text_matrix_), state_.ctm);
            double width = font.advance(value) * size;
            // Word spacing applies to the one-byte code 32 alone; a two-byte 0x0020 gets none.
            double spacing = state_.char_spacing + (code.size() == 1 && value == 32 ? state_.word_spacing : 0);
            Glyph glyph;
            glyph.origin = {render[4], render[5]};
            // Length of the transformed vertical unit, so scaling in the matrices counts: font
            // size 1 under a text matrix scaled by 12 gives 12.
            glyph.size = std::hypot(render[2], render[3]);
            // The glyph ends after its own width; the spacing belongs to the gap behind it.
            advance(width * scale);
            PdfMatrix after = multiply(multiply(glyph_space, text_matrix_), state_.ctm);
            glyph.end = {after[4], after[5]};
            // With size 10, a glyph advance of 0.5 and character spacing of 1, the glyph ends at 5
            // and the next starts at 6. The gap of 1 is below the 1.5 of a word break, so lightly
            // spaced letters stay together.
            advance(spacing * scale);
            glyph.text = font.text(code);
            out_.add(glyph);
        });
    }

    TextCollector& out_;
    const ExecutionControl& control_;
    PdfResourceScope* resources_ = nullptr;
    GraphicsState state_;
    std::vector<GraphicsState> saved_;
    size_t base_depth_ = 0;  // saved states below this belong to an enclosing content
    int depth_ = 0;
    // This and the two counters below run on through nested forms and are never reset, so the
    // limits hold for the page as a whole.
    uint64_t tokens_ = 0;
    size_t forms_ = 0;
    size_t work_ = 0;
    PdfMatrix text_matrix_ = kIdentity, line_matrix_ = kIdentity;
};

// The operators that affect where text lands or what it says; others are skipped by run(). BI is
// handled there directly because it needs the lexer.
constexpr OperatorEntry kOperators[] = {
    {"q", &ContentRunner::save},
    {"Q", &ContentRunner::restore},
    {"cm", &ContentRunner::concat},
    {"BT", &ContentRunner::begin_text},
    {"Tc", &ContentRunner::set_char_spacing},
    {"Tw", &ContentRunner::set_word_spacing},
    {"Tz", &ContentRunner::set_horizontal_scale},
    {"TL", &ContentRunner::set_leading},
    {"Ts", &ContentRunner::set_rise},
    {"Tf", &ContentRunner::set_font},
    {"Td", &ContentRunner::move_line},
    {"TD", &ContentRunner::move_line_leading},
    {"Tm", &ContentRunner::set_text_matrix},
    {"T*", &ContentRunner::next_line},
    {"Tj", &ContentRunner::show},
    {"'", &ContentRunner::next_line_show},
    {"\"", &ContentRunner::spaced_next_line_show},
    {"TJ", &ContentRunner::show_array},
    {"Do", &ContentRunner::draw_form},
};

// Compares names exactly, case included, since Td and TD differ; nullptr makes run() ignore the
// operator.
const OperatorEntry* ContentRunner::find_operator(std::string_view name) {
    for (const OperatorEntry& entry : kOperators) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace

std::string layout_page_text(std::string_view content, PdfResourceScope& resources, const ExecutionControl& control) {
    // Each call has its own collector and runner, so no text, state or work count carries over
    // from one page to the next.
    TextCollector collector;
    ContentRunner runner(collector, control);
    runner.run(content, resources, 0);
    return collector.take();
}

}  // namespace lirn
