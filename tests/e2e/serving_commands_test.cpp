/*
 * Runs a real daemon and checks what each command answers and what it leaves behind. Each test
 * gets its own daemon and an empty directory, so the count of watched roots starts at zero. The
 * first query of a root registers it and answers that it is warming up, and a later one gets its
 * dirty list. The tests use that first answer and the count in the Ping reply to tell whether a
 * record exists.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon_process.hpp"
#include "line_client.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;

class ServingCommandsTest : public testing::Test {
protected:
    // repo_ is built from work_, so work_ must stay declared first. The directory itself appears
    // only in this body, after the daemon is constructed, which does no harm because no root is
    // watched before its first query.
    ServingCommandsTest() : repo_((work_.path() / "repo").string()) { fs::create_directory(repo_); }

    LineClient connect() { return LineClient(daemon_.host(), daemon_.port()); }
    std::string ping() { return ping_request(daemon_.nonce()); }
    std::string query(const std::string& root) { return query_request(daemon_.nonce(), root); }
    Reply pong(std::uint64_t watched_repos) { return Reply::line(pong_line(daemon_.pid(), watched_repos)); }

    TempDir work_;
    std::string repo_;
    DaemonProcess daemon_;
};

const Reply WARMING_UP = Reply::line(WARMING_UP_LINE);
const Reply ACK = Reply::line(ACK_LINE);
const Reply NOTHING_DIRTY = Reply::line(dirty_line({}));

TEST_F(ServingCommandsTest, FirstQueryWarmsUpAndCountsTheRoot) {
    LineClient client = connect();
    EXPECT_EQ(client.request(ping()), pong(0));
    EXPECT_EQ(client.request(query(repo_)), WARMING_UP);
    EXPECT_EQ(client.request(ping()), pong(1));
    EXPECT_EQ(client.request(query(repo_)), NOTHING_DIRTY);
    // Another connection sees the same record.
    EXPECT_EQ(connect().request(query(repo_)), NOTHING_DIRTY);
}

TEST_F(ServingCommandsTest, SpellingsOfOneDirectoryShareARecord) {
    fs::create_directory_symlink(repo_, work_.path() / "link");
    LineClient client = connect();
    ASSERT_EQ(client.request(query(repo_)), WARMING_UP);
    // A spelling with a record of its own would answer that it is warming up, and would raise the
    // count checked below above 1.
    for (const std::string& spelling :
         {repo_ + "/", work_.path().string() + "//repo", (work_.path() / "link").string(), repo_ + "/."}) {
        EXPECT_EQ(client.request(query(spelling)), NOTHING_DIRTY) << spelling;
    }
    EXPECT_EQ(client.request(ping()), pong(1));
}

TEST_F(ServingCommandsTest, MissingRootIsAnErrorWithoutARecordAndIsTriedAgain) {
    const std::string missing = (work_.path() / "missing").string();
    const Reply failed =
        Reply::line(error_line("Failed to watch " + missing + ": Input watch path is neither a file nor a directory."));
    LineClient client = connect();
    EXPECT_EQ(client.request(query(missing)), failed);
    EXPECT_EQ(client.request(ping()), pong(0));
    // The failure is not remembered: the path is looked at again, which is what lets the query
    // after create_directory succeed.
    EXPECT_EQ(client.request(query(missing)), failed);

    fs::create_directory(missing);
    EXPECT_EQ(client.request(query(missing)), WARMING_UP);
    EXPECT_EQ(client.request(ping()), pong(1));
}

TEST_F(ServingCommandsTest, FileAsRootIsWatched) {
    const std::string file = (work_.path() / "file.txt").string();
    std::ofstream(file) << "x";
    LineClient client = connect();
    EXPECT_EQ(client.request(query(file)), WARMING_UP);
    EXPECT_EQ(client.request(query(file)), NOTHING_DIRTY);
}

TEST_F(ServingCommandsTest, ResetAndPruneOnUnknownRootsCreateNothing) {
    LineClient client = connect();
    EXPECT_EQ(client.request(reset_request(daemon_.nonce(), repo_)), ACK);
    EXPECT_EQ(client.request(prune_request(daemon_.nonce(), repo_, {"a", "b/c"})), ACK);
    EXPECT_EQ(client.request(ping()), pong(0));
    // Nothing was watched either: the first query still registers.
    EXPECT_EQ(client.request(query(repo_)), WARMING_UP);
}

TEST_F(ServingCommandsTest, ResetAndPruneOnAKnownRootAreAcked) {
    LineClient client = connect();
    ASSERT_EQ(client.request(query(repo_)), WARMING_UP);
    // The path was never reported dirty, yet pruning it is acked. The record outlives both
    // commands, since the last query does not warm up again.
    EXPECT_EQ(client.request(prune_request(daemon_.nonce(), repo_, {"a"})), ACK);
    EXPECT_EQ(client.request(reset_request(daemon_.nonce(), repo_)), ACK);
    EXPECT_EQ(client.request(query(repo_)), NOTHING_DIRTY);
}

TEST_F(ServingCommandsTest, WrongNoncesExecuteNothing) {
    std::string one_byte_off = daemon_.nonce();
    // Swapping the last digit keeps the length right, so only comparing the contents can catch it:
    // a nonce ending in 0 now ends in 1, and one with another ending now ends in 0. The list below
    // adds one digit too few, one too many and none at all.
    one_byte_off.back() = one_byte_off.back() == '0' ? '1' : '0';
    const Reply refused = Reply::line(error_line("Invalid daemon authentication nonce"));
    LineClient client = connect();
    for (const std::string& nonce : {one_byte_off, daemon_.nonce().substr(0, 63), daemon_.nonce() + "0", std::string()}) {
        EXPECT_EQ(client.request(query_request(nonce, repo_)), refused);
        EXPECT_EQ(client.request(shutdown_request(nonce)), refused);
        EXPECT_EQ(client.request(ping_request(nonce)), refused);
    }
    EXPECT_EQ(client.request(ping()), pong(0));
    // The answered ping is not enough, as a daemon about to stop could still send it. False means
    // it was still running after 200 ms.
    EXPECT_FALSE(daemon_.wait_for_exit(std::chrono::milliseconds(200)));
}

TEST_F(ServingCommandsTest, UndecodableLinesAreMalformedWhateverTheNonce) {
    const Reply malformed = Reply::line(error_line("Malformed IPC JSON"));
    LineClient client = connect();
    // The line with the nonce "wrong" has two faults and still gets the malformed error, so a line
    // is decoded before its nonce is checked.
    for (const std::string& line :
         {std::string("{}"), std::string("\"Ping\""), request_line(daemon_.nonce(), "\"ping\""),
          request_line("wrong", "\"QueryDirty\""), request_line(daemon_.nonce(), "{\"Ping\":{}}"),
          ping() + " x", std::string("[\"") + daemon_.nonce() + "\"]"}) {
        EXPECT_EQ(client.request(line), malformed) << line;
    }
    EXPECT_EQ(client.request(ping()), pong(0));
}

TEST_F(ServingCommandsTest, ShutdownIsAckedAndTheDaemonExitsCleanly) {
    LineClient idle = connect();
    LineClient client = connect();
    ASSERT_EQ(client.request(query(repo_)), WARMING_UP);
    EXPECT_EQ(client.request(shutdown_request(daemon_.nonce())), ACK);

    // The idle client does not keep the daemon alive.
    EXPECT_EQ(daemon_.wait_for_exit(), ExitStatus::with_code(0));
    // Checked only after the exit, when the file must be gone and no more output can come.
    EXPECT_FALSE(fs::exists(daemon_.endpoint_file()));
    EXPECT_EQ(idle.read_line().kind, Reply::Kind::Closed);
    EXPECT_EQ(daemon_.stdout_text(), "");
    EXPECT_EQ(daemon_.stderr_text(), "");
}

TEST_F(ServingCommandsTest, TwoShutdownsEndTheDaemonOnce) {
    LineClient client = connect();
    const std::string shutdown = shutdown_request(daemon_.nonce());
    // One send carries both lines, so the second may already have arrived when the first takes
    // effect.
    ASSERT_TRUE(client.send(shutdown + "\n" + shutdown + "\n"));
    EXPECT_EQ(client.read_line(), ACK);
    // The second is answered if the daemon reads it before it stops.
    const Reply second = client.read_line();
    EXPECT_TRUE(second == ACK || second.kind == Reply::Kind::Closed) << testing::PrintToString(second);
    EXPECT_EQ(daemon_.wait_for_exit(), ExitStatus::with_code(0));
    EXPECT_EQ(daemon_.stderr_text(), "");
}

}  // namespace
}  // namespace tq::test
