// The client's side of the protocol: the request lines it writes and the
// response lines it accepts, checked against the daemon's own decoder and
// encoder so the two sides cannot drift apart.
#include <gtest/gtest.h>

#include <string>

#include "protocol/decode.hpp"
#include "protocol/encode.hpp"
#include "request_line.hpp"
#include "response.hpp"

namespace tq::client {
namespace {

// Plain ASCII without quotes or backslashes, so it appears unescaped in the expected lines.
constexpr std::string_view NONCE = "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff";

// name becomes part of the test's name and must be unique and alphanumeric. command is both the
// input and the value that decoding has to give back.
struct RequestCase {
    const char* name;
    protocol::DaemonCommand command;
    std::string command_text;  // what follows "command": in the line
};

// Without this, gtest would describe a failing case by its raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ClientRequestLineTest : public testing::TestWithParam<RequestCase> {};

TEST_P(ClientRequestLineTest, IsCanonicalAndDecodesToTheSameCommand) {
    Result<std::string> line = request_line(NONCE, GetParam().command);
    ASSERT_TRUE(line) << line.error().message();
    // Compares byte for byte, so the line has no optional spaces, the nonce comes first and
    // exactly one newline ends it.
    EXPECT_EQ(*line, "{\"nonce\":\"" + std::string(NONCE) + "\",\"command\":" + GetParam().command_text + "}\n");

    // The decoder is given the line without its newline, hence size() - 1. The view points into
    // line, which outlives the call.
    Result<protocol::IpcEnvelope> decoded = protocol::decode_envelope(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Goes the whole way round: what the daemon's decoder reads must equal the command that the
    // client was given, nonce included.
    EXPECT_EQ(*decoded, (protocol::IpcEnvelope{std::string(NONCE), GetParam().command}));
}

// Backslashes are escaped twice over: the literal "C:\\src\\app" holds single ones, while the raw
// strings show the doubled ones of the JSON text. A PruneClean without a clock leaves the member
// out, but QueryChanges writes an empty since as "", and an empty path list stays as [].
INSTANTIATE_TEST_SUITE_P(
    Commands, ClientRequestLineTest,
    testing::Values(
        RequestCase{"Ping", protocol::Ping{}, R"("Ping")"},
        RequestCase{"Shutdown", protocol::Shutdown{}, R"("Shutdown")"},
        RequestCase{"QueryDirty", protocol::QueryDirty{"C:\\src\\app"}, R"({"QueryDirty":{"repo_root":"C:\\src\\app"}})"},
        RequestCase{"ResetDirty", protocol::ResetDirty{"/home/u/app"}, R"({"ResetDirty":{"repo_root":"/home/u/app"}})"},
        RequestCase{"PruneClean", protocol::PruneClean{"C:\\src\\app", {"src/parser.c", "docs/notes.md"}},
                    R"({"PruneClean":{"repo_root":"C:\\src\\app","clean_paths":["src/parser.c","docs/notes.md"]}})"},
        RequestCase{"PruneCleanNoPaths", protocol::PruneClean{"/r", {}},
                    R"({"PruneClean":{"repo_root":"/r","clean_paths":[]}})"},
        RequestCase{"PruneCleanWithClock", protocol::PruneClean{"/r", {"a"}, "0123456789abcdef:1:2"},
                    R"({"PruneClean":{"repo_root":"/r","clean_paths":["a"],"clock":"0123456789abcdef:1:2"}})"},
        RequestCase{"QueryChanges", protocol::QueryChanges{"/r", "0123456789abcdef:1:2"},
                    R"({"QueryChanges":{"repo_root":"/r","since":"0123456789abcdef:1:2"}})"},
        RequestCase{"QueryChangesWithoutClock", protocol::QueryChanges{"/r", ""},
                    R"({"QueryChanges":{"repo_root":"/r","since":""}})"},
        // Quotes, control bytes and their short escapes; non-ASCII and "/"
        // travel unescaped.
        RequestCase{"Escapes", protocol::QueryDirty{"/a\"b\t\n\x01\x1f/\xc3\xa9"},
                    "{\"QueryDirty\":{\"repo_root\":\"/a\\\"b\\t\\n\\u0001\\u001f/\xc3\xa9\"}}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientRequestLineTest, RefusesTextsThatAreNotUtf8) {
    // Three ways to break UTF-8: 0xff occurs in no sequence, 0xc3 starts a two-byte sequence that
    // never continues, and ed a0 80 encodes the surrogate U+D800, which UTF-8 forbids. The bad
    // path follows a good one, so checking only the first path would not be enough.
    for (const protocol::DaemonCommand& command :
         {protocol::DaemonCommand(protocol::QueryDirty{"/r\xff"}), protocol::DaemonCommand(protocol::ResetDirty{"/r\xc3"}),
          protocol::DaemonCommand(protocol::PruneClean{"/r", {"ok", "bad\xed\xa0\x80"}})}) {
        Result<std::string> line = request_line(NONCE, command);
        ASSERT_FALSE(line);
        EXPECT_NE(line.error().message().find("is not valid UTF-8"), std::string::npos) << line.error().message();
    }
    // The nonce is held to the same rule, even for a command that carries no text of its own.
    EXPECT_FALSE(request_line("\xfe", protocol::Ping{}));
}

// Every response the daemon can write reads back as itself.
TEST(ClientResponseTest, ReadsEveryResponseTheDaemonWrites) {
    // Includes the edges: the largest 32-bit pid, empty path lists, both values of fresh, and
    // paths with a tab, a quote, a backslash and non-ASCII letters that must survive escaping. A
    // new response type needs an entry here.
    const protocol::DaemonResponse responses[] = {
        protocol::Pong{948, 2},
        protocol::Pong{4'294'967'295u, 0},
        protocol::WarmingUp{},
        protocol::DirtyPaths{{"src/parser.c", "d\xc3\xa9j\xc3\xa0/x", "tab\there", "quote\"back\\slash"}},
        protocol::DirtyPaths{},
        protocol::Ack{},
        protocol::Error{"Failed to watch /x: Input watch path is neither a file nor a directory."},
        protocol::Changes{"0123456789abcdef:1:2", false, {"a", "d\xc3\xa9j\xc3\xa0/x"}},
        protocol::Changes{"0123456789abcdef:3:4", true, {}},
    };
    for (const auto& response : responses) {
        // Declared inside the loop, so each response starts with an empty buffer and nothing of
        // the previous line can remain.
        std::string line;
        protocol::encode_response(response, line);
        Result<protocol::DaemonResponse> parsed = parse_response(line);
        ASSERT_TRUE(parsed) << line << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, response) << line;
    }
}

TEST(ClientResponseTest, RejectsWhatTheDaemonNeverWrites) {
    // Most lines are one step away from a valid response: wrong case, a null payload where a bare
    // string belongs, a missing member, a wrong type, a second key or trailing text. 4294967296 is
    // one more than a pid can hold. Unlike the discovery file, a Changes object may not carry an
    // unknown member such as "x".
    for (std::string_view line : {
             "",
             "Ack",
             R"("ack")",
             R"("Ping")",
             R"({"WarmingUp":null})",
             R"({"Pong":{"pid":1}})",
             R"({"Pong":{"pid":-1,"watched_repos":0}})",
             R"({"Pong":{"pid":4294967296,"watched_repos":0}})",
             R"({"Pong":[1,2]})",
             R"({"DirtyPaths":["a",1]})",
             R"({"DirtyPaths":"a"})",
             R"({"Error":5})",
             R"({"Error":"x","Ack":null})",
             R"({"DirtyPaths":[]} trailing)",
             "[1,2]",
             R"({"Changes":{"clock":"c","fresh":false}})",
             R"({"Changes":{"clock":1,"fresh":false,"paths":[]}})",
             R"({"Changes":{"clock":"c","fresh":0,"paths":[]}})",
             R"({"Changes":{"clock":"c","fresh":false,"paths":[],"x":1}})",
         }) {
        Result<protocol::DaemonResponse> parsed = parse_response(line);
        ASSERT_FALSE(parsed) << line;
        // The message quotes the whole refused line. For the empty one it simply ends after the
        // colon and space.
        EXPECT_EQ(parsed.error().message(), "unexpected response from the daemon: " + std::string(line));
    }
}

}  // namespace
}  // namespace tq::client
