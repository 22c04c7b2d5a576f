/*
 * Checks the decoder that turns one line of JSON text into an envelope of nonce and command. Two
 * tables drive it: lines that must decode, each with the exact envelope expected, and lines that
 * must fail with a message that is not empty. Together they fix the edges of the format: which
 * shapes a command may take, where unknown members are allowed, and what counts as whitespace or a
 * valid string. Both tables also nest unknown members very deeply, so decoding must not use a
 * stack frame per level. A separate test checks where a syntax error is reported.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "protocol/decode.hpp"

namespace tq::protocol {
namespace {

// Builds the deeply nested inputs. A count of 0 gives an empty string, and the text behind piece
// must stay valid during the call, since only a view of it is passed.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    // Reserves the full size up front, for example 6 * 100,000 bytes for the opening half of the
    // deep accepted line, so the appends do not reallocate.
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.append(piece);
    return out;
}

// Far deeper than any recursive parser's stack would survive.
constexpr std::size_t DEEP = 100'000;

// Pairs a line with the envelope it must give. A new case has to state the whole envelope, since
// the test compares nonce and command in one go.
struct AcceptCase {
    // Only printed, so unlike the names in a googletest name generator it may hold spaces and
    // punctuation.
    const char* name;
    // Owns its text, because the deep case is put together at start-up from several pieces and has
    // no literal to point to.
    std::string line;
    IpcEnvelope expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AcceptCase. It leaves out the line, which in the deep case is over 800,000 characters long.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

// Fills in the nonce abc, so a row has to spell out only its command. The rows that test the nonce
// itself, with an empty or an escaped one, build their IpcEnvelope directly.
IpcEnvelope envelope(DaemonCommand command) { return IpcEnvelope{"abc", std::move(command)}; }

const AcceptCase ACCEPT_CASES[] = {
    // The lines clients send.
    {"canonical Ping", R"({"nonce":"abc","command":"Ping"})", envelope(Ping{})},
    {"canonical QueryDirty", R"({"nonce":"abc","command":{"QueryDirty":{"repo_root":"C:\\src\\app"}}})",
     envelope(QueryDirty{R"(C:\src\app)"})},
    {"canonical ResetDirty", R"({"nonce":"abc","command":{"ResetDirty":{"repo_root":"C:\\src\\app"}}})",
     envelope(ResetDirty{R"(C:\src\app)"})},
    {"canonical PruneClean",
     R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"C:\\src\\app","clean_paths":["src/parser.c","docs/notes.md"]}}})",
     envelope(PruneClean{R"(C:\src\app)", {"src/parser.c", "docs/notes.md"}})},
    {"canonical Shutdown", R"({"nonce":"abc","command":"Shutdown"})", envelope(Shutdown{})},
    {"canonical QueryChanges", R"({"nonce":"abc","command":{"QueryChanges":{"repo_root":"/r","since":"c:1:2"}}})",
     envelope(QueryChanges{"/r", "c:1:2"})},
    {"QueryChanges fields as array", R"({"nonce":"abc","command":{"QueryChanges":["/r",""]}})",
     envelope(QueryChanges{"/r", ""})},
    {"QueryChanges fields in the other order", R"({"nonce":"abc","command":{"QueryChanges":{"since":"s","repo_root":"/r"}}})",
     envelope(QueryChanges{"/r", "s"})},
    {"PruneClean with a clock", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r","clean_paths":["a"],"clock":"c"}}})",
     envelope(PruneClean{"/r", {"a"}, "c"})},
    {"PruneClean fields as array with a clock", R"({"nonce":"abc","command":{"PruneClean":["/r",["a"],"c"]}})",
     envelope(PruneClean{"/r", {"a"}, "c"})},
    {"clock is an unknown member of QueryDirty", R"({"nonce":"abc","command":{"QueryDirty":{"repo_root":"/r","clock":5}}})",
     envelope(QueryDirty{"/r"})},
    {"since is an unknown member of PruneClean", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r","clean_paths":[],"since":1}}})",
     envelope(PruneClean{"/r", {}})},

    // Envelope forms and members.
    {"members in the other order", R"({"command":"Ping","nonce":"abc"})", envelope(Ping{})},
    {"extra scalar member", R"({"version":2,"nonce":"abc","command":"Ping"})", envelope(Ping{})},
    {"unknown members holding nested objects and arrays",
     R"({"x":{"nonce":"fake","a":[1,{"command":null},[]]},"nonce":"abc","y":[[{}],{"z":[true,false,-1.5e3]}],"command":"Ping","w":"s"})",
     envelope(Ping{})},
    {"array envelope", R"(["abc","Ping"])", envelope(Ping{})},
    {"array envelope with object command", R"(["abc",{"QueryDirty":{"repo_root":"/r"}}])",
     envelope(QueryDirty{"/r"})},
    {"empty nonce", R"({"nonce":"","command":"Ping"})", IpcEnvelope{"", Ping{}}},

    // Each variant in each accepted form.
    {"Ping as object with null", R"({"nonce":"abc","command":{"Ping":null}})", envelope(Ping{})},
    {"Shutdown as object with null", R"({"nonce":"abc","command":{"Shutdown":null}})", envelope(Shutdown{})},
    {"QueryDirty fields as array", R"({"nonce":"abc","command":{"QueryDirty":["C:\\src\\app"]}})",
     envelope(QueryDirty{R"(C:\src\app)"})},
    {"ResetDirty fields as array", R"({"nonce":"abc","command":{"ResetDirty":["/r"]}})", envelope(ResetDirty{"/r"})},
    {"PruneClean fields as array, no paths", R"({"nonce":"abc","command":{"PruneClean":["C:\\src\\app",[]]}})",
     envelope(PruneClean{R"(C:\src\app)", {}})},
    {"PruneClean fields as array, with paths", R"({"nonce":"abc","command":{"PruneClean":["/r",["b","a","b"]]}})",
     envelope(PruneClean{"/r", {"b", "a", "b"}})},
    {"PruneClean fields in the other order", R"({"nonce":"abc","command":{"PruneClean":{"clean_paths":["a"],"repo_root":"/r"}}})",
     envelope(PruneClean{"/r", {"a"}})},
    {"fields record with unknown members",
     R"({"nonce":"abc","command":{"QueryDirty":{"depth":{"x":[1]},"repo_root":"/r","more":[]}}})",
     envelope(QueryDirty{"/r"})},
    {"clean_paths is an unknown member of QueryDirty", R"({"nonce":"abc","command":{"QueryDirty":{"repo_root":"/r","clean_paths":5}}})",
     envelope(QueryDirty{"/r"})},
    {"empty repo_root", R"({"nonce":"abc","command":{"ResetDirty":{"repo_root":""}}})", envelope(ResetDirty{""})},

    // Strings: escapes decoded, names compared after decoding.
    {"escaped member and variant names",
     R"({"non\u0063e":"abc","command":{"Query\u0044irty":{"repo\u005froot":"/r"}}})", envelope(QueryDirty{"/r"})},
    {"escapes in values", R"({"nonce":"a\"b\\c\/d\b\f\n\r\t","command":"Ping"})",
     IpcEnvelope{"a\"b\\c/d\b\f\n\r\t", Ping{}}},
    {"escaped NUL yields a scalar value", R"({"nonce":"abc","command":{"QueryDirty":["a\u0000b"]}})",
     envelope(QueryDirty{std::string("a\0b", 3)})},
    {"paired surrogate escape", R"({"nonce":"abc","command":{"QueryDirty":["\u00e9\ud83d\ude00"]}})",
     envelope(QueryDirty{"\xC3\xA9\xF0\x9F\x98\x80"})},
    {"raw UTF-8 and DEL", "{\"nonce\":\"abc\",\"command\":{\"PruneClean\":[\"/h\xC3\xA9\",[\"\xE6\x97\xA5/\x7F\"]]}}",
     envelope(PruneClean{"/h\xC3\xA9", {"\xE6\x97\xA5/\x7F"}})},

    // Whitespace is space, tab, CR and LF, before and after every token.
    {"whitespace around every token",
     " \t\r\n{ \"nonce\" :\r\n\"abc\" ,\t\"command\" : { \"PruneClean\" : [ \"/r\" , [ \"a\" ] ] } } \t\r\n",
     envelope(PruneClean{"/r", {"a"}})},
    {"trailing spaces and tabs", "[\"abc\",\"Ping\"]  \t\t ", envelope(Ping{})},

    {"deep nesting inside an unknown member",
     R"({"nonce":"abc","x":)" + repeat(R"([{"a":)", DEEP) + "0" + repeat("}]", DEEP) + R"(,"command":"Ping"})",
     envelope(Ping{})},
};

// Needs no set-up of its own; it ties the test body below to the table through its parameter type.
class DecodeAcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(DecodeAcceptTest, DecodesTheEnvelope) {
    auto decoded = decode_envelope(GetParam().line);
    // On failure the decoder's own message is printed, and the test stops before the next line
    // would dereference a missing envelope.
    ASSERT_TRUE(decoded) << decoded.error().message();
    // A nonce picked up from inside an unknown member would fail here: one row nests a nonce of
    // fake, while its expected envelope holds abc.
    EXPECT_EQ(*decoded, GetParam().expected);
}

// Takes the whole table, so a new row becomes a test without further registration.
INSTANTIATE_TEST_SUITE_P(Lines, DecodeAcceptTest, testing::ValuesIn(ACCEPT_CASES));

// Holds no expected message, because the test asks only that a failure is explained and not how.
struct RejectCase {
    const char* name;
    // Keeps its length, which the rows with a NUL byte need: two of them, read as C strings, would
    // end at the NUL and look like a complete, valid envelope.
    std::string line;
};

// Shows which rule was broken in place of the raw line, which may hold control bytes or 100,000
// brackets.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

// Only Ping and Shutdown may be bare strings, and as objects they take null, not {} or []. A
// command object has exactly one member, while the envelope and fields records may carry unknown
// ones. Literals such as "a\x01" "bc" are split because the hex escape would otherwise swallow b
// and c as further digits. NUL bytes are appended as characters, since a conversion from a literal
// would stop at them. In the row closed one short, "command" is read as the next array element,
// and the colon after it is the error.
const RejectCase REJECT_CASES[] = {
    // Empty and blank lines, and the lines of a pretty-printed envelope.
    {"empty line", ""},
    {"spaces only", "   "},
    {"whitespace only", " \t\r\n"},
    {"first line of a pretty-printed envelope", "{"},
    {"middle line of a pretty-printed envelope", R"(  "nonce": "abc",)"},
    {"last line of a pretty-printed envelope", "}"},

    // Neither object nor two-element array.
    {"bare string", R"("Ping")"},
    {"null", "null"},
    {"number", "42"},
    {"empty array", "[]"},
    {"one-element array", R"(["abc"])"},
    {"three-element array", R"(["abc","Ping","Ping"])"},
    {"array envelope with object nonce", R"([{"nonce":"abc"},"Ping"])"},

    // Members missing, repeated or of the wrong type.
    {"empty object", "{}"},
    {"no nonce", R"({"command":"Ping"})"},
    {"no command", R"({"nonce":"abc"})"},
    {"nonce twice", R"({"nonce":"abc","nonce":"abc","command":"Ping"})"},
    {"command twice", R"({"nonce":"abc","command":"Ping","command":"Ping"})"},
    {"member names are case-sensitive", R"({"Nonce":"abc","command":"Ping"})"},
    {"nonce is a number", R"({"nonce":7,"command":"Ping"})"},
    {"nonce is null", R"({"nonce":null,"command":"Ping"})"},
    {"nonce is an array", R"({"nonce":["abc"],"command":"Ping"})"},
    {"nonce is an object", R"({"nonce":{},"command":"Ping"})"},

    // Commands.
    {"lower-case variant", R"({"nonce":"abc","command":"ping"})"},
    {"unknown variant string", R"({"nonce":"abc","command":"Status"})"},
    {"QueryDirty as bare string", R"({"nonce":"abc","command":"QueryDirty"})"},
    {"ResetDirty as bare string", R"({"nonce":"abc","command":"ResetDirty"})"},
    {"PruneClean as bare string", R"({"nonce":"abc","command":"PruneClean"})"},
    {"command is null", R"({"nonce":"abc","command":null})"},
    {"command is a number", R"({"nonce":"abc","command":0})"},
    {"command is an array", R"({"nonce":"abc","command":["Ping"]})"},
    {"empty command object", R"({"nonce":"abc","command":{}})"},
    {"unknown variant member", R"({"nonce":"abc","command":{"Status":null}})"},
    {"lower-case variant member", R"({"nonce":"abc","command":{"querydirty":{"repo_root":"/r"}}})"},
    {"command object with two members", R"({"nonce":"abc","command":{"Ping":null,"Shutdown":null}})"},
    {"command object with a further unknown member", R"({"nonce":"abc","command":{"QueryDirty":["/r"],"x":1}})"},
    {"Ping with an empty object", R"({"nonce":"abc","command":{"Ping":{}}})"},
    {"Ping with an empty array", R"({"nonce":"abc","command":{"Ping":[]}})"},
    {"Ping with false", R"({"nonce":"abc","command":{"Ping":false}})"},
    {"Shutdown with a string", R"({"nonce":"abc","command":{"Shutdown":"now"}})"},
    {"QueryDirty with null", R"({"nonce":"abc","command":{"QueryDirty":null}})"},
    {"QueryDirty with a string", R"({"nonce":"abc","command":{"QueryDirty":"/r"}})"},

    // Fields records.
    {"QueryDirty with an empty object", R"({"nonce":"abc","command":{"QueryDirty":{}}})"},
    {"QueryDirty with an empty array", R"({"nonce":"abc","command":{"QueryDirty":[]}})"},
    {"QueryDirty array with two values", R"({"nonce":"abc","command":{"QueryDirty":["/r","/s"]}})"},
    {"repo_root twice", R"({"nonce":"abc","command":{"ResetDirty":{"repo_root":"/r","repo_root":"/r"}}})"},
    {"repo_root is a number", R"({"nonce":"abc","command":{"QueryDirty":{"repo_root":1}}})"},
    {"repo_root is null", R"({"nonce":"abc","command":{"QueryDirty":[null]}})"},
    {"repo_root is an array", R"({"nonce":"abc","command":{"QueryDirty":{"repo_root":["/r"]}}})"},
    {"repo_root is an object", R"({"nonce":"abc","command":{"QueryDirty":[{}]}})"},
    {"PruneClean without clean_paths", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r"}}})"},
    {"PruneClean without repo_root", R"({"nonce":"abc","command":{"PruneClean":{"clean_paths":[]}}})"},
    {"PruneClean array with one value", R"({"nonce":"abc","command":{"PruneClean":["/r"]}})"},
    {"PruneClean array with an array third", R"({"nonce":"abc","command":{"PruneClean":["/r",[],[]]}})"},
    {"PruneClean array with four values", R"({"nonce":"abc","command":{"PruneClean":["/r",[],"c","d"]}})"},
    {"clock is a number", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r","clean_paths":[],"clock":1}}})"},
    {"clock is null", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r","clean_paths":[],"clock":null}}})"},
    {"clock twice", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r","clean_paths":[],"clock":"a","clock":"a"}}})"},
    {"QueryChanges as bare string", R"({"nonce":"abc","command":"QueryChanges"})"},
    {"QueryChanges without since", R"({"nonce":"abc","command":{"QueryChanges":{"repo_root":"/r"}}})"},
    {"QueryChanges without repo_root", R"({"nonce":"abc","command":{"QueryChanges":{"since":""}}})"},
    {"QueryChanges array with one value", R"({"nonce":"abc","command":{"QueryChanges":["/r"]}})"},
    {"QueryChanges array with three values", R"({"nonce":"abc","command":{"QueryChanges":["/r","","x"]}})"},
    {"since is a number", R"({"nonce":"abc","command":{"QueryChanges":["/r",0]}})"},
    {"since twice", R"({"nonce":"abc","command":{"QueryChanges":{"repo_root":"/r","since":"","since":""}}})"},
    {"PruneClean array in the wrong order", R"({"nonce":"abc","command":{"PruneClean":[[],"/r"]}})"},
    {"clean_paths twice", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r","clean_paths":[],"clean_paths":[]}}})"},
    {"clean_paths holds a number", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r","clean_paths":["a",1]}}})"},
    {"clean_paths holds null", R"({"nonce":"abc","command":{"PruneClean":["/r",[null]]}})"},
    {"clean_paths holds an array", R"({"nonce":"abc","command":{"PruneClean":["/r",[["a"]]]}})"},
    {"clean_paths holds an object", R"({"nonce":"abc","command":{"PruneClean":["/r",[{}]]}})"},
    {"clean_paths is a string", R"({"nonce":"abc","command":{"PruneClean":["/r","a"]}})"},
    {"clean_paths is an object", R"({"nonce":"abc","command":{"PruneClean":{"repo_root":"/r","clean_paths":{}}}})"},

    // Other whitespace, and characters after the envelope.
    {"form feed before the envelope", "\f[\"abc\",\"Ping\"]"},
    {"vertical tab between tokens", "[\"abc\",\v\"Ping\"]"},
    {"no-break space after the envelope", "[\"abc\",\"Ping\"]\xC2\xA0"},
    {"byte-order mark before the envelope", "\xEF\xBB\xBF[\"abc\",\"Ping\"]"},
    {"trailing letter", R"(["abc","Ping"]x)"},
    {"trailing comma", R"(["abc","Ping"],)"},
    {"trailing brace", R"({"nonce":"abc","command":"Ping"}})"},
    {"two envelopes", R"(["abc","Ping"] ["abc","Ping"])"},
    {"NUL byte after the envelope", std::string(R"(["abc","Ping"])") + '\0'},
    {"NUL byte and garbage after the envelope", std::string(R"(["abc","Ping"])") + '\0' + "garbage"},
    {"NUL byte between tokens", std::string(R"(["abc",)") + '\0' + R"("Ping"])"},
    {"trailing comment", R"(["abc","Ping"] // ok)"},
    {"block comment", R"([/**/"abc","Ping"])"},

    // Strings.
    {"raw control character in nonce", "[\"a\x01" "bc\",\"Ping\"]"},
    {"raw tab in repo_root", "[\"abc\",{\"QueryDirty\":[\"a\tb\"]}]"},
    {"raw line feed in a clean path", "[\"abc\",{\"PruneClean\":[\"/r\",[\"a\nb\"]]}]"},
    {"raw control character in a member name", "{\"non\x1f" "ce\":\"abc\",\"command\":\"Ping\"}"},
    {"lone high surrogate", R"(["\ud800","Ping"])"},
    {"lone low surrogate", R"(["\udc00","Ping"])"},
    {"high surrogate followed by a letter escape", R"(["abc",{"QueryDirty":["\ud83d\u0041"]}])"},
    {"two high surrogates", R"(["abc",{"QueryDirty":["\ud83d\ud83d"]}])"},
    {"reversed surrogate pair", R"(["abc",{"PruneClean":["/r",["\ude00\ud83d"]]}])"},
    {"lone surrogate in a variant name", R"(["abc",{"Ping\udfff":null}])"},
    {"unknown escape", R"(["a\x","Ping"])"},
    {"truncated unicode escape", R"(["\u12","Ping"])"},
    {"single-quoted string", R"(['abc',"Ping"])"},

    // Skipped members must still be well-formed.
    {"unknown member with trailing comma", R"({"x":[1,],"nonce":"abc","command":"Ping"})"},
    {"unknown member with leading zero", R"({"x":01,"nonce":"abc","command":"Ping"})"},
    {"unknown member with bad literal", R"({"x":tru,"nonce":"abc","command":"Ping"})"},
    {"unknown member with NaN", R"({"x":NaN,"nonce":"abc","command":"Ping"})"},
    {"unknown member with control character", "{\"x\":\"\x02\",\"nonce\":\"abc\",\"command\":\"Ping\"}"},
    {"unknown member without value", R"({"x":,"nonce":"abc","command":"Ping"})"},
    {"unknown member without colon", R"({"x" 1,"nonce":"abc","command":"Ping"})"},

    // Unfinished text.
    {"unclosed envelope", R"({"nonce":"abc","command":"Ping")"},
    {"unclosed string", R"(["abc","Ping)"},
    {"unclosed deep nesting inside an unknown member", R"({"nonce":"abc","command":"Ping","x":)" + repeat("[", DEEP)},
    {"deep nesting inside an unknown member closed one short",
     R"({"nonce":"abc","x":)" + repeat("[", DEEP) + repeat("]", DEEP - 1) + R"(,"command":"Ping"})"},
};

class DecodeRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(DecodeRejectTest, FailsWithADiagnosis) {
    auto decoded = decode_envelope(GetParam().line);
    // Stops on a line that was wrongly accepted, since error() has a meaning only after a failed
    // decode.
    ASSERT_FALSE(decoded);
    // Guards against a failure that gives no reason; the text is not compared, so messages can be
    // reworded freely.
    EXPECT_FALSE(decoded.error().message().empty());
}

// No name generator is given, so tests are known by their index, as in
// Lines/DecodeRejectTest.FailsWithADiagnosis/0 for the empty line. Inserting a row renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Lines, DecodeRejectTest, testing::ValuesIn(REJECT_CASES));

TEST(DecodeEnvelopeTest, DiagnosisLocatesSyntaxErrors) {
    // Columns count from 1: the bracket is column 1, "abc" with its quotes takes 2 to 6, the comma
    // 7 and the two spaces 8 and 9, so the stray @ is column 10. A count from 0 would give 9 and
    // fail the search.
    auto decoded = decode_envelope(R"(["abc",  @])");
    ASSERT_FALSE(decoded);
    // Searches for a fragment instead of the whole message, so the rest of the wording may change;
    // the full message is printed if the column is not found.
    EXPECT_NE(decoded.error().message().find("column 10"), std::string::npos) << decoded.error().message();
}

}  // namespace
}  // namespace tq::protocol
