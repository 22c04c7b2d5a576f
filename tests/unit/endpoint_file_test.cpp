// Uses POSIX paths and environment; the Windows daemon's discovery file is checked end to end.
#ifndef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "discovery/endpoint_file.hpp"
#include "file_text.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"

namespace tq {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Both nonces are 64 characters long and differ in every character, so a test that swaps one for
// the other changes the value and not the length.
const std::string NONCE(64, 'a');
const std::string OTHER_NONCE(64, 'b');

// fs::status also reports the file type, which is kept apart from the permissions. The mask keeps
// all mode bits, so a stray set-id or sticky bit would also make the comparisons below fail.
fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(SerializeEndpoint, WritesTheExactBytes) {
    // The expected text pins the whole layout: two-space indent, the order addr, nonce, pid, a
    // bare number for the pid, and no line break at the end.
    EXPECT_EQ(serialize_endpoint({"127.0.0.1:49731", NONCE, 4242}),
              "{\n  \"addr\": \"127.0.0.1:49731\",\n  \"nonce\": \"" + NONCE + "\",\n  \"pid\": 4242\n}");
    // 4294967295 is the largest 32-bit unsigned value; a pid passed through a signed 32-bit
    // integer would come out as -1. The brackets around the IPv6 address must survive as well.
    EXPECT_EQ(serialize_endpoint({"[::1]:49731", NONCE, 4294967295u}),
              "{\n  \"addr\": \"[::1]:49731\",\n  \"nonce\": \"" + NONCE + "\",\n  \"pid\": 4294967295\n}");
}

// Each case runs with HOME pointing at a temporary profile folder and the
// current directory at another temporary directory.
struct StateDirCase {
    const char* name;
    // No value means the variable is removed from the environment, which is a different case from
    // one set to an empty string.
    std::optional<std::string> tq_home;
    // Relative to the profile folder ("~/") or the current directory ("./"),
    // or absolute.
    std::string expected;
};

void PrintTo(const StateDirCase& c, std::ostream* os) { *os << c.name; }

class StateDirRules : public testing::TestWithParam<StateDirCase> {
protected:
    test::TempDir profile_;
    test::TempDir cwd_;
    test::ScopedEnvironment environment_;
};

TEST_P(StateDirRules, PicksTheDirectoryAndWritesTheFileThere) {
    environment_.set("HOME", profile_.path().string());
    if (GetParam().tq_home) {
        environment_.set("TQ_HOME", *GetParam().tq_home);
    } else {
        environment_.unset("TQ_HOME");
    }
    // The working directory belongs to the whole process. The relative cases need it moved before
    // write_endpoint runs, because the returned path is resolved against it.
    fs::path previous = fs::current_path();
    fs::current_path(cwd_.path());

    std::string expected = GetParam().expected;
    // Dropping just the tilde keeps the slash, so with a profile folder of /tmp/p the text "~/.tq"
    // becomes "/tmp/p/.tq".
    if (expected.starts_with("~/")) expected = profile_.path().string() + expected.substr(1);
    // A relative TQ_HOME comes back as it was set: "state" stays "state" and is not joined with
    // the working directory.
    EXPECT_EQ(state_dir(), expected);
    EXPECT_EQ(endpoint_path(), expected + "/daemon-endpoint.json");

    ASSERT_TRUE(write_endpoint({"127.0.0.1:1", NONCE, 1}));
    // This is where the file must land on disk. " /padded " is relative, so it means a directory
    // named by one space inside cwd_, holding one named "padded ".
    fs::path written = fs::path(expected).is_absolute() ? fs::path(expected) : cwd_.path() / expected;
    EXPECT_EQ(read_text(written / "daemon-endpoint.json"), serialize_endpoint({"127.0.0.1:1", NONCE, 1}));
    fs::current_path(previous);
}

// A value made up of white space alone counts as unset, including the non-ASCII spaces U+3000,
// U+00A0 and U+2028, and so does text that is not valid UTF-8 (the \xff byte). One visible
// character is enough for the value to be taken whole, surrounding white space included.
INSTANTIATE_TEST_SUITE_P(
    TqHome, StateDirRules,
    testing::Values(StateDirCase{"Unset", std::nullopt, "~/.tq"}, StateDirCase{"Empty", "", "~/.tq"},
                    StateDirCase{"SpacesAndTabs", " \t  ", "~/.tq"},
                    StateDirCase{"UnicodeWhiteSpace", "\u3000\u00a0\u2028 ", "~/.tq"},
                    StateDirCase{"NotValidText", "/state\xff", "~/.tq"},
                    StateDirCase{"VisibleBetweenWhiteSpace", "\u3000x\u3000", "\u3000x\u3000"},
                    StateDirCase{"Relative", "state", "state"},
                    StateDirCase{"RelativeNested", "a/b/c", "a/b/c"},
                    // Kept untrimmed: the leading space makes it relative.
                    StateDirCase{"PaddedWithSpaces", " /padded ", " /padded "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateDir, WithoutHomeFallsBackToThePasswordDatabase) {
    test::ScopedEnvironment environment;
    environment.unset("TQ_HOME");
    environment.unset("HOME");
    NativeString dir = state_dir();
    // The home directory depends on the account running the test, so just the shape is checked: an
    // absolute path ending in the default folder name.
    EXPECT_TRUE(dir.starts_with("/")) << dir;
    EXPECT_TRUE(dir.ends_with("/.tq")) << dir;
}

class EndpointFileTest : public testing::Test {
protected:
    void SetUp() override { environment_.set("TQ_HOME", state_.string()); }

    test::TempDir temp_;
    // Neither "home" nor "state" exists when a test begins, so write_endpoint has two levels to
    // create. These members are built from one another and must stay declared in this order.
    fs::path state_ = temp_.path() / "home" / "state";
    fs::path file_ = state_ / "daemon-endpoint.json";
    test::ScopedEnvironment environment_;
};

TEST_F(EndpointFileTest, AbsoluteTqHomeIsUsedAsSet) {
    EXPECT_EQ(state_dir(), state_.string());
    EXPECT_EQ(endpoint_path(), file_.string());
}

TEST_F(EndpointFileTest, CreatesAPrivateDirectoryAndAPrivateFile) {
    ASSERT_TRUE(write_endpoint({"127.0.0.1:1", NONCE, 7}));
    // The parent directory made on the way must be as private as the state directory itself, mode
    // 0700, not just the last level.
    EXPECT_EQ(permissions_of(temp_.path() / "home"), fs::perms::owner_all);
    EXPECT_EQ(permissions_of(state_), fs::perms::owner_all);
    EXPECT_EQ(permissions_of(file_), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EndpointFileTest, ReplacesAStaleFileAndLeavesNoTemporaryFile) {
    fs::create_directories(state_);
    write_text(file_, "{\"addr\": \"127.0.0.1:9\", \"nonce\": \"old\", \"pid\": 1}\n");
    // Starting from mode 0777 shows that the result does not inherit the permissions of the file
    // it replaces; it must end at 0600.
    fs::permissions(file_, fs::perms::all);

    ASSERT_TRUE(write_endpoint({"[::1]:5", NONCE, 8}));
    EXPECT_EQ(read_text(file_), serialize_endpoint({"[::1]:5", NONCE, 8}));
    EXPECT_EQ(permissions_of(file_), fs::perms::owner_read | fs::perms::owner_write);
    // One entry means the endpoint file alone; a temporary file left beside it would make the
    // count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(state_), fs::directory_iterator()), 1);
}

TEST_F(EndpointFileTest, StateDirectoryThatIsAFileFailsWithTheSystemError) {
    fs::create_directories(state_.parent_path());
    write_text(state_, "not a directory");

    auto written = write_endpoint({"127.0.0.1:1", NONCE, 1});
    ASSERT_FALSE(written);
    // Creating a directory over a regular file gives EEXIST, 17. The system error is the message
    // itself, with no wrapping context, hence the empty cause list.
    EXPECT_EQ(written.error().message(), "File exists (os error 17)");
    EXPECT_TRUE(written.error().causes().empty());
    EXPECT_EQ(read_text(state_), "not a directory");
}

TEST_F(EndpointFileTest, MissingAncestorThatIsAFileFailsWithTheSystemError) {
    write_text(temp_.path() / "home", "");
    auto written = write_endpoint({"127.0.0.1:1", NONCE, 1});
    ASSERT_FALSE(written);
    // Here the obstacle is one level higher: "home" is a file, so making "home/state" below it
    // gives ENOTDIR, 20.
    EXPECT_EQ(written.error().message(), "Not a directory (os error 20)");
}

struct RemoveCase {
    const char* name;
    std::optional<std::string> content;  // nothing: no file at all
    bool is_removed;
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes in through WithParamInterface because TestWithParam would add a second
// testing::Test base next to the one from EndpointFileTest.
class RemoveEndpoint : public EndpointFileTest, public testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveEndpoint, DeletesOnlyTheFileThatHoldsItsOwnNonce) {
    fs::create_directories(state_);
    if (GetParam().content) write_text(file_, *GetParam().content);
    remove_endpoint(NONCE);
    // The file should remain when there was one and its case is not a removal. For "Missing" the
    // left operand is empty, so the expected value is false.
    EXPECT_EQ(fs::exists(file_), GetParam().content && !GetParam().is_removed);
}

// "PrefixOfOwn" holds 63 of the 64 characters, so a prefix match must not count. "Unreadable"
// contains the full nonce in JSON that breaks off, so finding the text in the file is not enough:
// the file has to parse.
INSTANTIATE_TEST_SUITE_P(
    Contents, RemoveEndpoint,
    testing::Values(RemoveCase{"Own", serialize_endpoint({"127.0.0.1:1", NONCE, 1}), true},
                    RemoveCase{"Another", serialize_endpoint({"127.0.0.1:1", OTHER_NONCE, 1}), false},
                    RemoveCase{"PrefixOfOwn", serialize_endpoint({"127.0.0.1:1", NONCE.substr(1), 1}), false},
                    RemoveCase{"Unreadable", "{\"nonce\": \"" + NONCE, false},
                    RemoveCase{"NonceNotAString", "{\"nonce\": 5}", false},
                    RemoveCase{"Missing", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq

#endif
