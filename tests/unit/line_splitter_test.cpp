/*
 * Checks how LineSplitter cuts a byte stream into lines, handles invalid UTF-8 and stops at its
 * byte budget. Each table case becomes a list of strings through outcomes(), which feeds chunks,
 * drains the splitter after each one and records what came out. The same expected list must result
 * whether the bytes arrive whole, singly or in random pieces. Two further tests drive the splitter
 * directly, to look at the remaining budget and at a line built up over many feeds.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/line_splitter.hpp"

namespace tq::protocol {
namespace {

// Larger than any input used here, the longest being 100,001 bytes, so cases with this budget
// never reach it.
constexpr std::size_t UNLIMITED = 1'048'576;

// Feeds `chunks` one after another, taking every line each one completes,
// then ends the stream (when asked) and takes the rest. Records lines as
// "line:<text>" and the final status as "end", "need" or "invalid".
std::vector<std::string> outcomes(const std::vector<std::string>& chunks, std::size_t budget,
                                  bool end_of_stream) {
    LineSplitter splitter(budget);
    std::vector<std::string> seen;
    // Returns true when the splitter wants more bytes, and false once a final status has been
    // recorded, after which outcomes() must stop.
    auto drain = [&]() -> bool {
        for (;;) {
            const LineSplitter::Next next = splitter.next();
            switch (next.status) {
                case LineSplitter::Status::Line: seen.push_back("line:" + std::string(next.line)); break;
                case LineSplitter::Status::NeedBytes: return true;
                case LineSplitter::Status::EndOfStream: seen.push_back("end"); return false;
                case LineSplitter::Status::InvalidUtf8: seen.push_back("invalid"); return false;
            }
        }
    };
    for (const std::string& chunk : chunks) {
        splitter.feed(chunk);
        // A final status can come before the chunks run out. With "abc\nxyz\n" fed byte by byte
        // and a budget of 5, the result is complete after "x" and the last three bytes are not
        // fed.
        if (!drain()) return seen;
    }
    if (end_of_stream) splitter.mark_end_of_stream();
    // Without an end of stream this asks an already drained splitter again, so it must repeat
    // NeedBytes; "need" is then recorded once, not once per chunk.
    if (drain()) seen.push_back("need");
    return seen;
}

std::vector<std::string> byte_by_byte(const std::string& bytes) {
    std::vector<std::string> chunks;
    // Empty input yields no chunks, so NothingAtAll is also tried with no feed() call at all.
    for (char c : bytes) chunks.emplace_back(1, c);
    return chunks;
}

std::vector<std::string> random_chunks(const std::string& bytes, std::mt19937& random) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < bytes.size();) {
        // The size may pass the end of the input: substr() shortens the last chunk, and the
        // overshooting position ends the loop.
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 5)(random);
        chunks.push_back(bytes.substr(at, size));
        at += size;
    }
    return chunks;
}

struct SplitCase {
    const char* name;
    std::string bytes;
    bool end_of_stream;
    std::size_t budget;
    std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SplitCase.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class LineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, OneChunk) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(outcomes({c.bytes}, c.budget, c.end_of_stream), c.expected);
}

TEST_P(LineSplitterTest, AnyChunkingGivesTheSameLines) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(outcomes(byte_by_byte(c.bytes), c.budget, c.end_of_stream), c.expected);
    // The fixed seed makes failures repeatable, while sharing one generator across rounds varies
    // the splits.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(outcomes(random_chunks(c.bytes, random), c.budget, c.end_of_stream), c.expected);
    }
}

// A spent budget acts as end of stream even though end_of_stream is false. In
// BudgetCutsUtf8Sequence, 5 bytes cover "abc\n" and only the first half of a two-byte character,
// hence "invalid". Case names become test name suffixes, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Framing, LineSplitterTest,
    testing::Values(
        SplitCase{"TwoLines", "a\nbc\n", true, UNLIMITED, {"line:a", "line:bc", "end"}},
        SplitCase{"CrLfLikeLf", "a\r\nb\n", true, UNLIMITED, {"line:a", "line:b", "end"}},
        SplitCase{"OnlyOneCrRemoved", "a\r\r\n", true, UNLIMITED, {"line:a\r", "end"}},
        SplitCase{"InnerCrKept", "a\rb\n", true, UNLIMITED, {"line:a\rb", "end"}},
        SplitCase{"EmptyLinesAreLines", "\n\r\n", true, UNLIMITED, {"line:", "line:", "end"}},
        SplitCase{"LastLineWithoutLf", "a\nlast", true, UNLIMITED, {"line:a", "line:last", "end"}},
        SplitCase{"LastLineKeepsItsCr", "last\r", true, UNLIMITED, {"line:last\r", "end"}},
        SplitCase{"NothingAtAll", "", true, UNLIMITED, {"end"}},
        SplitCase{"PartialLineWaits", "a\npart", false, UNLIMITED, {"line:a", "need"}},
        SplitCase{"MultiByteText", "h\xc3\xa9llo \xf0\x9f\x98\x80\n", true, UNLIMITED,
                  {"line:h\xc3\xa9llo \xf0\x9f\x98\x80", "end"}},
        SplitCase{"InvalidUtf8EndsAfterEarlierLines", "ok\n\xff\nnever\n", true, UNLIMITED,
                  {"line:ok", "invalid"}},
        SplitCase{"InvalidUtf8InLastLine", "ok\n\xc3", true, UNLIMITED, {"line:ok", "invalid"}},
        SplitCase{"EncodedSurrogateIsInvalid", "\xed\xa0\x80\n", true, UNLIMITED, {"invalid"}},
        SplitCase{"BudgetEndsAfterLf", "abc\nxyz\n", false, 4, {"line:abc", "end"}},
        SplitCase{"BudgetEndsInsideLine", "abc\nxyz\n", false, 5, {"line:abc", "line:x", "end"}},
        SplitCase{"BudgetCutsUtf8Sequence", "abc\n\xc3\xa9\n", false, 5, {"line:abc", "invalid"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSplitterBudgetTest, CountsEveryByteFedAndIgnoresTheExcess) {
    LineSplitter splitter(10);
    splitter.feed("abc");
    EXPECT_EQ(splitter.remaining_budget(), 7u);
    // Thirteen bytes meet a budget of 7: "defghij" is kept and "klmnop" dropped.
    splitter.feed("defghijklmnop");
    EXPECT_EQ(splitter.remaining_budget(), 0u);
    const LineSplitter::Next last = splitter.next();
    ASSERT_EQ(last.status, LineSplitter::Status::Line);
    EXPECT_EQ(last.line, "abcdefghij");
    EXPECT_EQ(splitter.next().status, LineSplitter::Status::EndOfStream);
}

TEST(LineSplitterBudgetTest, LongLineAcrossManyFeeds) {
    LineSplitter splitter(UNLIMITED);
    const std::string long_line(100'000, 'x');
    // Makes 13 feeds, the last of 1,696 bytes, none of which completes a line.
    for (std::size_t at = 0; at < long_line.size(); at += 8192) {
        splitter.feed(std::string_view(long_line).substr(at, 8192));
        EXPECT_EQ(splitter.next().status, LineSplitter::Status::NeedBytes);
    }
    splitter.feed("\n");
    const LineSplitter::Next line = splitter.next();
    ASSERT_EQ(line.status, LineSplitter::Status::Line);
    EXPECT_EQ(line.line, long_line);
}

}  // namespace
}  // namespace tq::protocol
