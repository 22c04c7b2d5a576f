/*
 * Checks the JSON text that responses are encoded to. A table compares whole lines; further tests
 * compare a list encoded ahead of time with the same paths encoded directly, check that output is
 * appended, and try escapes at varying positions and in long texts. The encoder writes into a
 * buffer owned by the caller and adds no line end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/encode.hpp"

namespace tq::protocol {
namespace {

// Starts from an empty buffer, because encode_response() appends and would otherwise leave earlier
// text in front.
std::string encoded(const DaemonResponse& response) {
    std::string out;
    encode_response(response, out);
    return out;
}

struct EncodeCase {
    const char* name;
    DaemonResponse response;
    const char* expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// The maxima are 2^32 - 1 for pid and 2^64 - 1 for watched_repos. The second must be written as an
// exact integer: a double has 53 bits of precision and would round it.
const EncodeCase ENCODE_CASES[] = {
    // The complete response lines, terminator aside.
    {"Pong", Pong{948, 2}, R"({"Pong":{"pid":948,"watched_repos":2}})"},
    {"WarmingUp", WarmingUp{}, R"("WarmingUp")"},
    {"DirtyPaths", DirtyPaths{{"src/parser.c", "docs/notes.md"}}, R"({"DirtyPaths":["src/parser.c","docs/notes.md"]})"},
    {"DirtyPaths empty", DirtyPaths{}, R"({"DirtyPaths":[]})"},
    {"Ack", Ack{}, R"("Ack")"},
    {"Error", Error{"Malformed IPC JSON"}, R"({"Error":"Malformed IPC JSON"})"},
    {"Changes", Changes{"0a:1:7", false, {"a.txt", "d/b"}}, R"({"Changes":{"clock":"0a:1:7","fresh":false,"paths":["a.txt","d/b"]}})"},
    {"Changes fresh", Changes{"0a:2:9", true, {}}, R"({"Changes":{"clock":"0a:2:9","fresh":true,"paths":[]}})"},

    {"Pong zeros", Pong{0, 0}, R"({"Pong":{"pid":0,"watched_repos":0}})"},
    {"Pong maxima",
     Pong{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max()},
     R"({"Pong":{"pid":4294967295,"watched_repos":18446744073709551615}})"},

    // Escaping.
    {"quote, backslash and tab", Error{"say \"C:\\x\"\tnow"}, R"({"Error":"say \"C:\\x\"\tnow"})"},
    {"short escapes", Error{"\b\f\n\r"}, R"({"Error":"\b\f\n\r"})"},
    {"other control bytes in lower-case hex", DirtyPaths{{"a\x01" "b", "\x1B[0m", std::string("\0", 1), "\x0B\x1F"}},
     R"({"DirtyPaths":["a\u0001b","\u001b[0m","\u0000","\u000b\u001f"]})"},
    {"slash, DEL and UTF-8 unchanged", DirtyPaths{{"d\xC3\xA9j\xC3\xA0/\x7F", "\xE6\x97\xA5\xF0\x9F\x98\x80"}},
     "{\"DirtyPaths\":[\"d\xC3\xA9j\xC3\xA0/\x7F\",\"\xE6\x97\xA5\xF0\x9F\x98\x80\"]}"},
    {"escape at both ends", Error{"\"middle\\"}, R"({"Error":"\"middle\\"})"},
    {"empty text", Error{""}, R"({"Error":""})"},
};

class EncodeResponseTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeResponseTest, WritesTheExactLine) { EXPECT_EQ(encoded(GetParam().response), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Responses, EncodeResponseTest, testing::ValuesIn(ENCODE_CASES));

// The daemon's answers carry a list encoded ahead of time; on the wire they
// must be byte for byte what the same paths give as DirtyPaths.
TEST(EncodeResponseTest, ListEncodedAheadReadsAsDirtyPathsWithTheSamePaths) {
    const std::vector<std::vector<std::string>> path_sets = {
        {},
        {"src/parser.c"},
        {"a\x01" "b", "say \"hi\"", "back\\slash", "d\xC3\xA9j\xC3\xA0/\x7F", std::string("\0", 1)},
    };
    for (const auto& paths : path_sets) {
        auto list = std::make_shared<std::string>();
        append_path_list(paths, *list);
        // Both sides go through encode_response(), so this shows only that the two agree; the
        // table above pins the DirtyPaths form itself.
        EXPECT_EQ(encoded(EncodedDirtyPaths{list}), encoded(DirtyPaths{paths})) << *list;
    }
}

TEST(EncodeResponseTest, AppendsToTheBuffer) {
    std::string out = "{\"DirtyPaths\":[]}\n";
    encode_response(Ack{}, out);
    EXPECT_EQ(out, "{\"DirtyPaths\":[]}\n\"Ack\"");
}

// The encoder scans eight bytes at a time and the tail byte by byte, so every
// byte is tried at every offset of a text longer than two words.
TEST(EncodeResponseTest, EveryAsciiByteAtEveryOffsetReadsBackUnchanged) {
    // Two words of eight bytes plus a tail of three: offsets 0 to 15 fall in the words and 16 to
    // 18 in the tail.
    constexpr std::size_t LENGTH = 19;
    // Ends below 0x80 because a lone byte from there up is not valid UTF-8, and the parser would
    // reject the line.
    for (int byte = 0; byte < 0x80; ++byte) {
        for (std::size_t offset = 0; offset < LENGTH; ++offset) {
            std::string text(LENGTH, 'a');
            text[offset] = static_cast<char>(byte);
            auto line = encoded(Error{text});

            // With exceptions off, a parse error gives a discarded value, so the assertion can
            // name the byte and offset.
            auto document = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
            ASSERT_FALSE(document.is_discarded()) << "byte " << byte << " at " << offset << ": " << line;
            ASSERT_EQ(document.at("Error").get<std::string>(), text) << "byte " << byte << " at " << offset;
        }
    }
}

TEST(EncodeResponseTest, LongTextsKeepEveryEscape) {
    std::string text;
    std::string expected = R"({"Error":")";
    for (int i = 0; i < 50; ++i) {
        text += "\xC3\xA9t\xC3\xA9 /\x7F\"";
        expected += "\xC3\xA9t\xC3\xA9 /\x7F\\\"";
        // The run of 0 to 8 letters shifts the escape byte against the eight-byte words from round
        // to round. Of the text added per round, only the quote, from 1 to 2 bytes, and \x1B, from
        // 1 to 6, grow when encoded.
        text += std::string(i % 9, 'z') + "\x1B";
        expected += std::string(i % 9, 'z') + "\\u001b";
    }
    expected += "\"}";
    EXPECT_EQ(encoded(Error{text}), expected);
}

}  // namespace
}  // namespace tq::protocol
