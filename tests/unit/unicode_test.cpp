/*
 * Feeds well-formed and broken UTF-8 and UTF-16 to the conversion functions and checks that valid
 * text passes unchanged while broken parts become U+FFFD. Each encoding has a table of cases that
 * drives its tests. The expected text also decides what the validity functions must answer, so a
 * case carries no separate flag for it.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/unicode.hpp"

namespace tq {
namespace {

// "\xEF\xBF\xBD", U+FFFD in UTF-8.
const std::string R = "\uFFFD";

struct Utf8Case {
    const char* name;
    std::string input;
    std::string lossy;  // equal to input exactly when the input is well-formed
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name on failure, where
// it would otherwise dump the struct's bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8LossyTest : public testing::TestWithParam<Utf8Case> {};

// A truncated but so far valid prefix counts as one error: E2 82 before "x" gives one U+FFFD. In
// ED A0 80, A0 may not follow ED, so each of the three bytes is replaced by itself.
TEST_P(Utf8LossyTest, ReplacesEachMaximalSubpartOnce) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy);
}

TEST_P(Utf8LossyTest, ToUtf16RepairsTheSameWay) {
    const Utf8Case& c = GetParam();
    const std::u16string units = utf8_to_utf16(c.input);
    EXPECT_TRUE(is_valid_utf16(units));
    EXPECT_EQ(utf16_to_utf8_lossy(units), c.lossy);
}

// Hex escapes take as many hex digits as follow, so a literal is split where the next character,
// such as "b", would be read as one. EmbeddedNul passes its length because a plain literal would
// end at the null. In StandardExample, F1 80 80, E1 80 and C2 each give one U+FFFD before "b".
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8LossyTest,
    testing::Values(
        Utf8Case{"Empty", "", ""},
        Utf8Case{"Ascii", "src/main.c", "src/main.c"},
        Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)},
        Utf8Case{"TwoThreeFourBytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Utf8Case{"RangeEdges", "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                 "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // The Unicode Standard's own example of the recommended practice.
        Utf8Case{"StandardExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        Utf8Case{"OverlongTwoByte", "\xC0\xAF", R + R},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", R + R + R},
        Utf8Case{"OverlongFourByte", "\xF0\x80\x80\x80", R + R + R + R},
        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", R + R + R},
        Utf8Case{"EncodedSurrogatePair", "\xED\xA0\xBD\xED\xB8\x80", R + R + R + R + R + R},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", R + R + R + R},
        Utf8Case{"FiveByteForm", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
        Utf8Case{"NeverUsedBytes", "a\xFE\xFF" "b", "a" + R + R + "b"},
        Utf8Case{"LoneContinuations", "\x80\xBF", R + R},
        Utf8Case{"TruncatedThenAscii", "\xE2\x82x", R + "x"},
        Utf8Case{"TruncatedFourByteThenValid", "\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9"},
        Utf8Case{"TruncatedAtEnd", "ab\xF0\x9F\x98", "ab" + R},
        Utf8Case{"LeadAtEnd", "ab\xE2", "ab" + R},
        // Past runs of ASCII long enough to be taken many bytes a step.
        Utf8Case{"LongAsciiThenIllFormed", "0123456789abcdef\x80", "0123456789abcdef" + R},
        Utf8Case{"LongAsciiAroundValid", "01234567\xC3\xA9" "0123456\xE2\x82\xAC" "01234567",
                 "01234567\xC3\xA9" "0123456\xE2\x82\xAC" "01234567"},
        Utf8Case{"IllFormedAcrossAWord", "0123456\xE2\x82" "01234567", "0123456" + R + "01234567"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf16Case {
    const char* name;
    std::u16string input;
    std::string lossy;
};

void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class Utf16LossyTest : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16LossyTest, ReplacesEveryUnpairedSurrogate) {
    const Utf16Case& c = GetParam();
    EXPECT_EQ(utf16_to_utf8_lossy(c.input), c.lossy);
    // Works only while no case has a genuine U+FFFD in its input, as that would look like a
    // repair.
    const bool well_formed = c.lossy.find(R) == std::string::npos;
    EXPECT_EQ(is_valid_utf16(c.input), well_formed);
    // Only well-formed input can be converted back, because a repair loses the unit it replaced:
    // D800 and DC00 between "a" and "b" give the same text.
    if (well_formed) {
        EXPECT_EQ(utf8_to_utf16(c.lossy), c.input);
    }
}

// In HighThenPair the first D800 is followed by another high surrogate, so it is replaced alone,
// and the second still pairs with DC00 to make U+10000, F0 90 80 80 in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Units, Utf16LossyTest,
    testing::Values(Utf16Case{"Empty", u"", ""},
                    Utf16Case{"Bmp", u"C:\\caf\u00E9\u20AC\uFFFF", "C:\\caf\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
                    Utf16Case{"Pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                    Utf16Case{"Extremes", u"\xD800\xDC00\xDBFF\xDFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
                    Utf16Case{"LoneHigh", u"a\xD800" "b", "a" + R + "b"},
                    Utf16Case{"LoneLow", u"a\xDC00" "b", "a" + R + "b"},
                    Utf16Case{"HighAtEnd", u"ab\xD83D", "ab" + R},
                    Utf16Case{"Reversed", u"\xDE00\xD83D", R + R},
                    Utf16Case{"HighThenPair", u"\xD800\xD800\xDC00", R + "\xF0\x90\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq
