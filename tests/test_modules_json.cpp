// JSON and CSV text: the forgiving reader, the sorted writer, CSV typing and the file-type guess.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "modules/csv.h"
#include "modules/json.h"

namespace lirn {
namespace {

// Pins down how JSON and CSV text becomes LirnValue trees and is written back, and how a path's
// extension selects a file type. Many reading tests go out and back: the input is parsed, the
// value is written again in compact form and that text is compared, so a failure can lie in the
// reader or in the writer. JsonParser is driven directly where the position it stops at matters.
// Tables hold the bulk of the edge inputs, while small helpers build values or fix the output
// form. The tests share no mutable state, so they can run in any order.
LirnValue num(double n) { return LirnValue::make_number(n); }
LirnValue str(const std::string& s) { return LirnValue::make_string(s); }

// ---- Reading ----

TEST(JsonRead, ForgivingReaderTable) {
    struct Case {
        const char* text;
        const char* compact;  // what the read value writes back as
    };
    // Damaged input still yields a value: a missing colon is tolerated, but a missing comma ends
    // the list, so "[1 2]" keeps just the 1. An unclosed "[" gains a null element because a value
    // is read before the end is noticed, whereas an unclosed "{" stays empty. A repeated key keeps
    // its last value.
    const Case cases[] = {
        {"", "null"},
        {"[1, 2] and then other words", "[1,2]"},
        {"nope", "null"},
        {"{\"a\": 1, }", "{\"a\":1}"},
        {"{\"a\" 1}", "{\"a\":1}"},
        {"tru", "true"},
        {"  \t\r\n false", "false"},
        {"[true, false, null]", "[true,false,null]"},
        {"{\"k\": 1, \"k\": 2}", "{\"k\":2}"},
        {"[1, 2", "[1,2]"},
        {"[1 2]", "[1]"},
        {"{\"a\": [1, {\"b\": \"c\"}]}", "{\"a\":[1,{\"b\":\"c\"}]}"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"{", "{}"},
        {"[", "[null]"},
        {"\"unterminated", "\"unterminated\""},
        {"{\"a\": x}", "{\"a\":null}"},
    };
    for (const Case& c : cases) {
        // A failed read and a real null both write back as "null", so this table cannot tell the
        // two apart.
        EXPECT_EQ(json_stringify(json_parse(c.text), 0), c.compact) << "input: " << c.text;
    }
}

TEST(JsonRead, Numbers) {
    // The literal has more digits than a double can hold, so the nearest double is the expected
    // result.
    EXPECT_DOUBLE_EQ(json_parse("12345678901234567890").number(), 12345678901234567890.0);
    // Overflow gives null rather than an infinity, so a number that was read from JSON text is
    // finite here.
    EXPECT_TRUE(json_parse("1e999").is_null());
    EXPECT_TRUE(json_parse("-1e999").is_null());
    EXPECT_DOUBLE_EQ(json_parse("-2.5e3").number(), -2500);
    EXPECT_TRUE(json_parse("-").is_null());
    // The whole run of number bytes is consumed even when only a prefix converts.
    const std::string dotted = "1.2.3]";
    JsonParser parser(dotted);
    EXPECT_DOUBLE_EQ(parser.parse_number().number(), 1.2);
    // "1.2.3" is five bytes, so the position rests on the closing bracket at index 5. Stopping
    // after "1.2" would leave ".3" in the way of whoever reads the bracket next.
    EXPECT_EQ(parser.pos, 5u);
    // A hexadecimal form is not a JSON number: only the 0 is read.
    EXPECT_DOUBLE_EQ(json_parse("0x1A").number(), 0);
    // Underflow reads as the nearest double rather than failing.
    EXPECT_TRUE(json_parse("1e-400").is_number());
}

TEST(JsonRead, StringEscapes) {
    struct Case {
        const char* text;
        std::string expected;
    };
    // The surrogate pair works out as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is four
    // bytes in UTF-8. Unpaired halves become U+FFFD, the bytes EF BF BD. The literal before "A" is
    // split in two because A is a hex digit and would otherwise be taken into the \xBD escape.
    const Case cases[] = {
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041")", "A"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair: one code point
        {R"("\ud83dx")", "\xEF\xBF\xBDx"},          // lone high surrogate
        {R"("\ude00")", "\xEF\xBF\xBD"},            // lone low surrogate
        {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},  // high surrogate followed by a non-surrogate
        {R"("\u41")", "A"},                        // fewer than four digits
        {R"("\uZZ")", "ZZ"},                       // no digits: nothing stored
        {"\"raw \xC3\xA9\"", "raw \xC3\xA9"},
        {R"("\q")", "q"},
        {"\"end\\", "end\\"},
    };
    for (const Case& c : cases) {
        LirnValue value = json_parse(c.text);
        // The type is asserted first so that s() is not called on a value of another kind.
        ASSERT_TRUE(value.is_string()) << c.text;
        EXPECT_EQ(value.s(), c.expected) << c.text;
    }
    // Kept out of the table because a std::string built from a plain literal ends at the first
    // NUL. The explicit length 3 keeps the byte in the expected text.
    std::string with_nul = json_parse(R"("a\u0000b")").s();
    EXPECT_EQ(with_nul, std::string("a\0b", 3));
}

// The returned text is the same as for an empty string, so the unmoved position is what shows that
// nothing was consumed.
TEST(JsonRead, ParseStringRawLeavesNonStringsAlone) {
    const std::string text = "abc";
    JsonParser parser(text);
    EXPECT_EQ(parser.parse_string_raw(), "");
    EXPECT_EQ(parser.pos, 0u);
}

TEST(JsonRead, HostileNestingIsBoundedAndSkipped) {
    const int deep = 200000;
    std::string arrays = std::string(deep, '[') + std::string(deep, ']');
    LirnValue value = json_parse(arrays);
    int levels = 0;
    const LirnValue* level = &value;
    // Follows the first element downwards in a loop, so the measuring itself uses no stack however
    // deep the value is. It stops at the null that stands in for the first value beyond the depth
    // limit.
    while (level->is_list() && !level->items().empty()) {
        ++levels;
        level = &level->items()[0];
    }
    EXPECT_EQ(levels, JsonParser::kMaxDepth);
    EXPECT_TRUE(level->is_null());

    // What follows a too-deep value is still read.
    std::string text = "[" + std::string(600, '[') + "\"]}\"" + std::string(600, ']') + ", 7]";
    // The quoted "]}" lies inside the part that is skipped. If the skipper counted brackets within
    // strings, it would close one level early, the outer list would end before ", 7", and the size
    // check would fail.
    LirnValue list = json_parse(text);
    ASSERT_TRUE(list.is_list());
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_DOUBLE_EQ(list.items()[1].number(), 7);

    // Unclosed hostile input ends without a crash.
    EXPECT_TRUE(json_parse(std::string(deep, '[')).is_list());
    EXPECT_TRUE(json_parse("[" + std::string(deep, '{') ).is_list());
}

// ---- Writing ----

TEST(JsonWrite, ScalarsAndEscapes) {
    EXPECT_EQ(json_stringify(num(3.0)), "3");
    // Fractions are written with six significant digits, so the sum 0.30000000000000004 becomes
    // 0.3, and 0.1234567 below is rounded to 0.123457.
    EXPECT_EQ(json_stringify(num(0.1 + 0.2)), "0.3");
    EXPECT_EQ(json_stringify(num(-0.0)), "0");
    EXPECT_EQ(json_stringify(num(0.1234567)), "0.123457");
    EXPECT_EQ(json_stringify(num(1e20)), "1e+20");
    // The literal is 2^53 + 1 in magnitude, which no double can hold. It is already
    // 9007199254740992 before the writer sees it, and a whole number of this size is written with
    // all its digits.
    EXPECT_EQ(json_stringify(num(-9007199254740993.0)), "-9007199254740992");
    EXPECT_EQ(json_stringify(num(1e300)), "1e+300");
    EXPECT_EQ(json_stringify(num(std::numeric_limits<double>::infinity())), "inf");
    EXPECT_EQ(json_stringify(num(-std::numeric_limits<double>::infinity())), "-inf");
    EXPECT_EQ(json_stringify(num(std::nan(""))), "nan");
    EXPECT_EQ(json_stringify(LirnValue()), "null");
    EXPECT_EQ(json_stringify(LirnValue::make_bool(true)), "true");
    // Bytes have no JSON form, so they are written as null.
    EXPECT_EQ(json_stringify(LirnValue::make_bytes({1, 2})), "null");
    EXPECT_EQ(json_stringify(str("a\tb\"c")), "\"a\\tb\\\"c\"");
    EXPECT_EQ(json_escape_str(std::string("\x0b\x01/\\\x7f\xC3\xA9\b\f\n\r", 11)),
              std::string("\\u000b\\u0001/\\\\\x7f\xC3\xA9\\b\\f\\n\\r"));
}

// Text is scanned eight bytes at a time: a byte to escape is found at every place in a block,
// next to the bytes that must pass (space, DEL, UTF-8), and in a tail shorter than a block.
// The escaper that writes into room sized for the worst case, as trace lines use it.
std::string escaped_into(const std::string& text) {
    std::string room(text.size() * kMaxJsonEscapeBytes, '#');
    // The returned count alone sets the length. A count that is too large would bring '#' filler
    // into the comparison, and one that is too small would cut the text.
    return std::string(room.data(), json_escape_into(room.data(), text));
}

TEST(JsonWrite, EscapesAreFoundAtEveryOffset) {
    const std::vector<std::pair<char, std::string>> escapes = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
    // The filler is 27 bytes: three blocks of eight and a tail of three. It includes '!' and '#',
    // the neighbours of the double quote in ASCII, and the space, which comes right after the last
    // control character 0x1f.
    const std::string filler = std::string("a \x7f\xC3\xA9~!#") + "0123456789abcdefxyz";
    for (const auto& [raw, escaped] : escapes) {
        for (size_t at = 0; at < filler.size(); ++at) {
            std::string text = filler;
            text[at] = raw;
            // Every length that keeps the byte, so it is met in whole blocks and in every tail.
            for (size_t length = at + 1; length <= filler.size(); ++length) {
                // With at = 2 and length = 5, this is two filler bytes, the escape, then two more
                // filler bytes.
                std::string expected = filler.substr(0, at) + escaped + filler.substr(at + 1, length - at - 1);
                EXPECT_EQ(json_escape_str(text.substr(0, length)), expected) << "byte " << int(raw) << " at " << at;
                EXPECT_EQ(escaped_into(text.substr(0, length)), expected) << "byte " << int(raw) << " at " << at;
            }
        }
    }
    for (size_t length = 0; length <= filler.size(); ++length) {
        EXPECT_EQ(json_escape_str(filler.substr(0, length)), filler.substr(0, length));
        EXPECT_EQ(escaped_into(filler.substr(0, length)), filler.substr(0, length));
    }
    const std::string all_escapes(9, '\x01');
    EXPECT_EQ(escaped_into(all_escapes).size(), all_escapes.size() * kMaxJsonEscapeBytes);
}

LirnValue sample_dict() {
    LirnValue dict = LirnValue::make_dict();
    // "b" is put in before "a" so that sorted output cannot be mistaken for insertion order.
    dict.mut_entries()["b"] = LirnValue::make_list({num(1), num(2.5)});
    dict.mut_entries()["a"] = str("x");
    return dict;
}

TEST(JsonWrite, SortedKeysCompactAndIndented) {
    EXPECT_EQ(json_stringify(sample_dict(), 0), "{\"a\":\"x\",\"b\":[1,2.5]}");
    EXPECT_EQ(json_stringify(sample_dict(), 2), "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2.5\n  ]\n}");
    // A negative indent means the same as 0, the compact form.
    EXPECT_EQ(json_stringify(sample_dict(), -3), json_stringify(sample_dict(), 0));

    LirnValue many = LirnValue::make_dict();
    // Keys sort by unsigned byte value: B (0x42), _ (0x5F), a (0x61), z (0x7A), then 0xC3.
    // Comparing signed chars would put the accented key first. "a" precedes "alpha" because a
    // prefix sorts before the longer key.
    for (const char* key : {"zeta", "alpha", "Beta", "\xC3\xA9", "_", "a"}) many.mut_entries()[key] = num(1);
    EXPECT_EQ(json_stringify(many), "{\"Beta\":1,\"_\":1,\"a\":1,\"alpha\":1,\"zeta\":1,\"\xC3\xA9\":1}");

    // Empty containers stay on one line even when an indent is asked for.
    EXPECT_EQ(json_stringify(LirnValue::make_list(), 2), "[]");
    EXPECT_EQ(json_stringify(LirnValue::make_dict(), 2), "{}");

    std::ostringstream stream;
    json_write(sample_dict(), stream, 0, 0);
    EXPECT_EQ(stream.str(), json_stringify(sample_dict()));
}

TEST(JsonWrite, HugeIndentIsCapped) {
    LirnValue list = LirnValue::make_list({num(1)});
    // Without the cap, one level of nesting would ask for about two billion spaces.
    std::string text = json_stringify(list, std::numeric_limits<int>::max());
    EXPECT_EQ(text, "[\n" + std::string(kMaxJsonIndent, ' ') + "1\n]");
}

TEST(JsonWrite, RoundTripThroughReader) {
    LirnValue value = sample_dict();
    value.mut_entries()["nested"] = LirnValue::make_dict({{"q", str("line\nbreak \"quoted\" \x01")}});
    value.mut_entries()["flag"] = LirnValue::make_bool(false);
    value.mut_entries()["none"] = LirnValue();
    for (int indent : {0, 4}) {
        std::string text = json_stringify(value, indent);
        // The comparison is between compact texts, so the layout of the parsed text does not
        // matter. The nested string has a newline, quotes and a control byte, which must survive
        // both escaping and unescaping.
        EXPECT_EQ(json_stringify(json_parse(text)), json_stringify(value)) << text;
    }
}

// ---- CSV ----

std::string compact(const LirnValue& value) { return json_stringify(value, 0); }

TEST(CsvRead, HeadersAndTyping) {
    EXPECT_EQ(compact(csv_parse("a,b\n1,x\n", ',', true)), "[{\"a\":1,\"b\":\"x\"}]");
    // Without a header the first line is data too, and columns are named from col0 upwards.
    EXPECT_EQ(compact(csv_parse("a,b\n1,x\n", ',', false)),
              "[{\"col0\":\"a\",\"col1\":\"b\"},{\"col0\":1,\"col1\":\"x\"}]");
    EXPECT_EQ(compact(csv_parse("", ',', true)), "[]");
    // CRLF endings, blank lines skipped, a short line has fewer keys, a long one gets colN.
    EXPECT_EQ(compact(csv_parse("a,b\r\n\r\n1\r\n1,2,3\n", ',', true)),
              "[{\"a\":1},{\"a\":1,\"b\":2,\"col2\":3}]");
    // Repeated column names keep the later field.
    EXPECT_EQ(compact(csv_parse("k,k\n1,2\n", ',', true)), "[{\"k\":2}]");
    EXPECT_EQ(compact(csv_parse("a\tb\n1\t2", '\t', true)), "[{\"a\":1,\"b\":2}]");
    // A trailing delimiter makes an empty last field.
    EXPECT_EQ(compact(csv_parse("a,b\n1,\n", ',', true)), "[{\"a\":1,\"b\":\"\"}]");
}

TEST(CsvRead, FieldTypingTable) {
    struct Case {
        std::string field;
        const char* compact;
    };
    // CSV typing differs from the JSON reader: 0x1A is 26 here, but just 0 there. A leading blank
    // is allowed before a number and a trailing one is not. An overflowing number stays text
    // instead of becoming null.
    const Case cases[] = {
        {"TRUE", "true"},      {"true", "true"},        {"True", "\"True\""},  {"FALSE", "false"},
        {"false", "false"},    {"007", "7"},            {"", "\"\""},          {"0x1A", "26"},
        {"inf", "inf"},        {"1e999", "\"1e999\""},  {"nan", "\"nan\""},    {"1 ", "\"1 \""},
        {" 1", "1"},           {"-2.5", "-2.5"},        {"abc", "\"abc\""},    {" ", "\" \""},
    };
    for (const Case& c : cases) {
        // The field is quoted so that the empty case still makes a row, since a blank line would
        // be skipped. It also shows that quoted fields are typed like bare ones.
        LirnValue rows = csv_parse("v\n\"" + c.field + "\"", ',', true);
        ASSERT_EQ(rows.items().size(), 1u) << c.field;
        const LirnValue* cell = rows.items()[0].find("v");
        ASSERT_NE(cell, nullptr) << c.field;
        EXPECT_EQ(compact(*cell), c.compact) << "field: [" << c.field << "]";
    }
}

TEST(CsvRead, Quoting) {
    EXPECT_EQ(compact(csv_parse("a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", ',', true)),
              "[{\"a\":\"x,y\",\"b\":\"say \\\"hi\\\"\"}]");
    // A quote may open mid-field, and quoting does not continue across lines.
    EXPECT_EQ(compact(csv_parse("a\nab\"c,d\"e\n", ',', true)), "[{\"a\":\"abc,de\"}]");
    // The first line ends inside its quote and gives "one". On the next line the quote after "two"
    // opens a new quoted stretch, so the comma belongs to the field and the result is "two,3".
    EXPECT_EQ(compact(csv_parse("a,b\n\"one\ntwo\",3\n", ',', true)), "[{\"a\":\"one\"},{\"a\":\"two,3\"}]");
}

TEST(CsvWrite, DictRowsAndListRows) {
    LirnValue row = LirnValue::make_dict();
    row.mut_entries()["b"] = num(1);
    row.mut_entries()["a"] = str("x,y");
    EXPECT_EQ(csv_stringify(LirnValue::make_list({row}), ','), "a,b\n\"x,y\",1\n");
    // Rows that are lists get no header, and their fields are joined without quoting.
    EXPECT_EQ(csv_stringify(LirnValue::make_list({LirnValue::make_list({str("x,y"), num(1)})}), ','), "x,y,1\n");

    LirnValue second = LirnValue::make_dict();
    second.mut_entries()["a"] = str("say \"hi\"\nnow");
    second.mut_entries()["b"] = num(0.5);
    second.mut_entries()["c"] = num(9);  // not a column of the first row: not written
    LirnValue third = LirnValue::make_dict();
    third.mut_entries()["a"] = LirnValue::make_bool(true);
    third.mut_entries()["b"] = LirnValue::make_list();
    // The first row fixes the columns, in sorted key order. An empty list becomes an empty field,
    // and the number 4, which is not a dict, still gives a line with both fields empty.
    EXPECT_EQ(csv_stringify(LirnValue::make_list({row, second, third, num(4)}), ','),
              "a,b\n\"x,y\",1\n\"say \"\"hi\"\"\nnow\",0.5\ntrue,\n,\n");

    EXPECT_EQ(csv_stringify(LirnValue::make_list(), ','), "");
    EXPECT_EQ(csv_stringify(str("a,b"), ','), "");
    LirnValue lists = LirnValue::make_list(
        {LirnValue::make_list({num(1.5), LirnValue::make_bool(true), str("a;b")}), str("skipped"), LirnValue::make_list()});
    // The boolean leaves an empty field here, although a dict row writes "true". The string among
    // the rows adds no line, while the empty list adds a blank one.
    EXPECT_EQ(csv_stringify(lists, ';'), "1.5;;a;b\n\n");
}

TEST(CsvRoundTrip, WrittenRowsReadBack) {
    LirnValue row = LirnValue::make_dict();
    // The values are chosen to keep their types through CSV. Text that looks like a number, such
    // as "007", would come back as 7.
    row.mut_entries()["name"] = str("Smith, \"J\"");
    row.mut_entries()["n"] = num(42);
    row.mut_entries()["ok"] = LirnValue::make_bool(false);
    LirnValue rows = LirnValue::make_list({row, row});
    EXPECT_EQ(compact(csv_parse(csv_stringify(rows, ','), ',', true)), compact(rows));
}

// ---- File types ----

TEST(FileType, ByExtension) {
    struct Case {
        const char* path;
        int type;
    };
    // Case is ignored and just the last extension counts, so "archive.tar.gz" is judged by "gz". A
    // dot in a directory name is not an extension, and an unknown or absent one means plain text.
    const Case cases[] = {
        {"report.PDF", kFilePdf},       {"README", kFilePlainText},     {"archive.tar.gz", kFilePlainText},
        {"log.jsonl", kFileJson},       {"data.json", kFileJson},       {"t.tsv", kFileCsv},
        {"t.CSV", kFileCsv},            {"a.doc", kFileDocx},           {"a.docx", kFileDocx},
        {"s.xls", kFileXlsx},           {"s.XLSX", kFileXlsx},          {"p.jpeg", kFileImage},
        {"p.webp", kFileImage},         {"p.GIF", kFileImage},          {"s.flac", kFileAudio},
        {"s.m4a", kFileAudio},          {"dir.v2/notes", kFilePlainText}, {"dir.csv/notes", kFilePlainText},
        {"trailing.", kFilePlainText},  {"", kFilePlainText},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_file_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace lirn
