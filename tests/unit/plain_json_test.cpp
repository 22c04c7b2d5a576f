/*
 * Checks read_plain_json against nlohmann-json's strict SAX parser by giving both the same text
 * and the same kind of recording handler, SaxEvents. Where the reader accepts a text, its events
 * must equal the parser's, in content and order. Where a text lies outside what it reads, valid
 * JSON or not, it must answer NotPlain. A last test makes the handler refuse one event after
 * another and compares how far both got. The two tables drive the parameterised tests, one
 * instance for each row.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/plain_json.hpp"
#include "sax_events.hpp"

namespace tq::protocol {
namespace {

using test::SaxEvents;

struct TextCase {
    const char* name;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// nested(2) gives "[[]]"; a depth of 0 would give an empty text, which is not JSON.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A one-string array whose string holds `byte` after `before` ASCII letters
// and three more after it: a string long enough that its bytes are checked
// many at a time, the odd one in neither the first nor the last of them.
std::string long_string_holding(std::string_view byte, std::size_t before) {
    // With "\x7F" and 37 the string holds 37 + 1 + 3 = 41 bytes, and the text with its brackets
    // and quotes 45.
    return "[\"" + std::string(before, 'a') + std::string(byte) + "bcd\"]";
}

// What nlohmann-json's strict SAX parser makes of the text, as the decoder
// calls it.
struct ParserVerdict {
    // False both for a syntax error and for a refusing handler; events.parse_failed tells the two
    // apart.
    bool accepted;
    SaxEvents events;
};

// The default is read from a fresh SaxEvents, so a call without refuse_at behaves like a handler
// nobody has set up.
ParserVerdict parse_fully(const std::string& text, std::size_t refuse_at = SaxEvents().refuse_at) {
    ParserVerdict verdict{false, {}};
    verdict.events.refuse_at = refuse_at;
    // The last argument asks for strict parsing: characters after the first value make the parse
    // fail instead of being left unread.
    verdict.accepted = nlohmann::json::sax_parse(text, &verdict.events, nlohmann::json::input_format_t::json, true);
    return verdict;
}

// Strings are the only scalar values in these rows. The depth limit is inclusive:
// PLAIN_JSON_MAX_DEPTH nested arrays are accepted here, and one more is a row of NOT_PLAIN_CASES.
const TextCase PLAIN_CASES[] = {
    {"a request line", R"({"nonce":"abc","command":{"QueryDirty":{"repo_root":"/home/u/src"}}})"},
    {"an array envelope", R"(["abc",{"PruneClean":["/r",["a","b"]]}])"},
    {"a bare string", R"("Ping")"},
    {"empty containers, nested", R"({"a":{},"b":[[],{}],"c":[{"d":[]}]})"},
    {"empty strings and names", R"({"":"","x":[""]})"},
    {"whitespace around every token", " \t\r\n{ \"a\" :\r\n\"b\" ,\t\"c\" : [ \"d\" , { } ] } \t\r\n"},
    {"UTF-8 of every length and DEL", "[\"h\xC3\xA9\",\"\xE6\x97\xA5\",\"\xF0\x9F\x98\x80\",\"\x7F\"]"},
    {"as deep as the reader goes", nested(PLAIN_JSON_MAX_DEPTH)},
    {"a long string with UTF-8 inside", long_string_holding("\xE6\x97\xA5", 45)},
    {"a long string with DEL inside", long_string_holding("\x7F", 37)},
};

class PlainJsonTest : public testing::TestWithParam<TextCase> {};

TEST_P(PlainJsonTest, GivesTheParsersEvents) {
    SaxEvents plain;
    ASSERT_EQ(read_plain_json(GetParam().text, plain), PlainRead::Accepted);
    const ParserVerdict full = parse_fully(GetParam().text);
    // Guards the table itself: a row the full parser rejects has no events worth comparing with.
    ASSERT_TRUE(full.accepted);
    EXPECT_EQ(plain.events, full.events.events);
}

INSTANTIATE_TEST_SUITE_P(Texts, PlainJsonTest, testing::ValuesIn(PLAIN_CASES));

// Valid JSON the reader does not read, and texts that are not JSON at all:
// the full parser decides both.
const TextCase NOT_PLAIN_CASES[] = {
    {"an escaped quote", R"(["a\"b"])"},
    {"a unicode escape", R"(["\u0041"])"},
    {"an escape in a member name", R"({"a\/b":""})"},
    {"a number", R"({"a":1})"},
    {"true", R"(["a",true])"},
    {"null", R"({"Ping":null})"},
    {"a raw control character", "[\"a\x01\"]"},
    {"a raw tab in a string", "[\"a\tb\"]"},
    {"a raw control character inside a long string", long_string_holding("\x1F", 37)},
    {"an escape inside a long string", long_string_holding("\\\\", 50)},
    {"a lone continuation byte inside a long string", long_string_holding("\x80", 41)},
    {"an overlong encoding", "[\"\xC0\x80\"]"},
    {"an encoded surrogate", "[\"\xED\xA0\x80\"]"},
    {"a truncated sequence", "[\"\xE6\x97\"]"},
    {"a lone continuation byte", "[\"\x80\"]"},
    {"a code point above U+10FFFF", "[\"\xF4\x90\x80\x80\"]"},
    {"a trailing comma in an array", R"(["a",])"},
    {"a trailing comma in an object", R"({"a":"b",})"},
    {"no colon", R"({"a" "b"})"},
    {"no comma", R"(["a" "b"])"},
    {"a member without a value", R"({"a":})"},
    {"a name that is not a string", R"({["a"]:"b"})"},
    {"an object closed as an array", R"({"a":"b"])"},
    {"an array closed as an object", R"(["a"})"},
    {"an unclosed object", R"({"a":"b")"},
    {"an unclosed string", R"(["a)"},
    {"characters after the value", R"(["a"]x)"},
    {"two values", R"(["a"] ["b"])"},
    {"a form feed", "\f[\"a\"]"},
    {"a vertical tab", "[\"a\",\v\"b\"]"},
    {"a no-break space after the value", "[\"a\"]\xC2\xA0"},
    {"empty text", ""},
    {"whitespace only", " \t\r\n"},
    {"deeper than the reader goes", nested(PLAIN_JSON_MAX_DEPTH + 1)},
};

// A fixture class of its own, because a TEST_P runs over every table instantiated for its suite;
// sharing PlainJsonTest would send the plain texts through this test too.
class NotPlainJsonTest : public testing::TestWithParam<TextCase> {};

TEST_P(NotPlainJsonTest, IsLeftToTheParser) {
    SaxEvents plain;
    // Only the verdict counts. Events recorded before the reader gave up are not looked at.
    EXPECT_EQ(read_plain_json(GetParam().text, plain), PlainRead::NotPlain);
}

INSTANTIATE_TEST_SUITE_P(Texts, NotPlainJsonTest, testing::ValuesIn(NOT_PLAIN_CASES));

// A handler that refuses an event stops both readers at the same place.
TEST(PlainJsonRefusalTest, StopsWhereTheParserStops) {
    // The parser raises 15 events for this text, with starts and ends of objects and arrays, names
    // and strings among them, so a refusal is tried at every kind.
    const std::string text = R"({"nonce":"abc","command":{"PruneClean":["/r",[],{}]}})";
    // A pass without refusal gives the loop its bound; an index at or past it would refuse
    // nothing.
    const std::size_t events = parse_fully(text).events.events.size();
    for (std::size_t refuse_at = 0; refuse_at < events; ++refuse_at) {
        SaxEvents plain;
        plain.refuse_at = refuse_at;
        EXPECT_EQ(read_plain_json(text, plain), PlainRead::Refused) << "refusing event " << refuse_at;
        const ParserVerdict full = parse_fully(text, refuse_at);
        EXPECT_FALSE(full.accepted);
        // The parser reports a syntax error to its handler, so an unset parse_failed shows that
        // the refusal alone ended the parse.
        EXPECT_FALSE(full.events.parse_failed);
        EXPECT_EQ(plain.events, full.events.events) << "refusing event " << refuse_at;
    }
}

}  // namespace
}  // namespace tq::protocol
