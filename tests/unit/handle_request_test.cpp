/*
 * Sends request lines through handle_request and checks the answer together with what it left in
 * the daemon's state and in a fake watcher. A line goes through send, which runs the coroutine to
 * its end and decodes an encoded path list; file changes between requests are put straight into
 * the state by the event intake. State, watcher and shutdown signal live in the fixture and carry
 * over from one request to the next, so order matters: the first query of a root registers it and
 * answers WarmingUp, and a later one lists paths. A ConnectionSnapshots plays the part of one
 * client connection, and tests with several clients pass their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "asio/co_spawn.hpp"
#include "asio/detached.hpp"
#include "asio/io_context.hpp"
#include "server/shutdown_signal.hpp"
#include "tracking/watcher_handle.hpp"
#include "fake_watcher.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "tracking/event_intake.hpp"
#include "tracking/forget_roots.hpp"
#include "server/handle_request.hpp"
#include "tracking/resolve_repo_root.hpp"
#include "tracking/watcher_replacement.hpp"

namespace tq {
namespace {

using namespace std::chrono_literals;
using protocol::DaemonResponse;
using testing::UnorderedElementsAre;

// run_request hands this to handle_request as the expected nonce, and request() puts it in each
// line unless told otherwise.
const std::string NONCE(64, 'a');

// A command is either a bare string, such as "Ping", or an object whose one key names the command
// and holds its arguments.
std::string request(const nlohmann::json& command, const std::string& nonce = NONCE) {
    return nlohmann::json{{"nonce", nonce}, {"command", command}}.dump();
}
nlohmann::json query(const std::string& root) { return {{"QueryDirty", {{"repo_root", root}}}}; }
nlohmann::json reset(const std::string& root) { return {{"ResetDirty", {{"repo_root", root}}}}; }
nlohmann::json prune(const std::string& root, const std::vector<std::string>& paths) {
    return {{"PruneClean", {{"repo_root", root}, {"clean_paths", paths}}}};
}

// `since` is the clock text of an earlier Changes answer, or empty for a client that has none yet.
nlohmann::json changes(const std::string& root, const std::string& since) {
    return {{"QueryChanges", {{"repo_root", root}, {"since", since}}}};
}
// The clock, not the connection's earlier answers, then decides which changes the client has seen.
nlohmann::json prune_since(const std::string& root, const std::vector<std::string>& paths, const std::string& clock) {
    return {{"PruneClean", {{"repo_root", root}, {"clean_paths", paths}, {"clock", clock}}}};
}

// Builds an expected answer. decoded() sorts what came back, so list the paths here in sorted
// order, as in dirty({"new", "old"}).
DaemonResponse dirty(std::vector<std::string> paths) { return protocol::DirtyPaths{std::move(paths)}; }

// The answer with an encoded list turned back into its paths, sorted, so
// answers compare by what the client would read.
std::optional<DaemonResponse> decoded(std::optional<DaemonResponse> answer) {
    // An empty answer means the request ended without one; it passes through so that tests can
    // compare with std::nullopt.
    if (!answer) return answer;
    auto* encoded = std::get_if<protocol::EncodedDirtyPaths>(&*answer);
    if (!encoded) return answer;
    auto paths = nlohmann::json::parse(*encoded->list).get<std::vector<std::string>>();
    std::sort(paths.begin(), paths.end());
    return dirty(std::move(paths));
}

// Whether another thread can take the state lock within a few seconds: the
// proof that the caller does not hold it.
bool lock_is_free(DaemonState& state) {
    // The attempt needs a thread of its own, because trying from the calling thread would not show
    // whether that thread is the holder. A lock() that gives no value, as after break_lock, counts
    // as not free.
    auto taken = std::async(std::launch::async, [&] { return state.lock().has_value(); });
    return taken.wait_for(5s) == std::future_status::ready && taken.get();
}

// Runs one request on a context of its own to the end, as a connection's
// worker would; an exception from the request travels on.
CommandAnswer run_request(const std::string& line, DaemonState& state, WatcherHandle& watcher,
                          ShutdownSignal& shutdown, ConnectionSnapshots& snapshots, bool& authenticated) {
    // A context per request lets tests call this from several threads, and from inside a watcher
    // hook, without sharing a queue.
    asio::io_context worker(1);
    std::optional<CommandAnswer> answer;
    std::exception_ptr failure;
    // Nothing runs until run() below, which returns when the coroutine has finished. The
    // references to the line and to these locals therefore stay good for as long as the coroutine
    // uses them.
    asio::co_spawn(worker, handle_request(line, NONCE, state, watcher, shutdown, snapshots, authenticated),
                   [&](std::exception_ptr error, CommandAnswer result) {
                       failure = error;
                       answer = std::move(result);
                   });
    worker.run();
    // Thrown here rather than in the completion handler, so the caller's EXPECT_THROW sees it
    // after the context has wound down.
    if (failure) std::rethrow_exception(failure);
    // Two layers of optional: the outer one is empty if the handler never ran, the inner one if
    // the request completed but has no answer to give.
    EXPECT_TRUE(answer) << "the request never completed";
    return answer ? std::move(*answer) : std::nullopt;
}

// Leaves the state lock broken for good: the guard is destroyed while an exception passes through
// it, and from then on lock() gives no value. The exception itself goes no further than this
// function.
void break_lock(DaemonState& state) {
    try {
        auto guard = state.lock();
        throw std::runtime_error("fails while holding the state lock");
    } catch (const std::runtime_error&) {
    }
}

// Holds one daemon's worth of state for a test: a repository directory on disk, the state, a fake
// watcher behind a real WatcherHandle, and a default connection. Tests steer the fake through
// hooks that run inside a request, at its registration or its sync, which is how they make
// something happen halfway through one.
class HandleRequestTest : public testing::Test {
protected:
    HandleRequestTest() {
        auto fake = std::make_unique<test::FakeWatcher>();
        // Kept before the unique_ptr is moved into the handle, as the tests still need to set
        // hooks and read calls afterwards.
        fake_ = fake.get();
        watcher_ = std::make_unique<WatcherHandle>(std::move(fake));
        repo_ = (dir_.path() / "repo").string();
        std::filesystem::create_directory(repo_);
        // Resolved once the directory exists, and by the same function as the daemon's roots, so
        // that key_ equals the key of the record a request makes.
        key_ = NativePath(resolve_repo_root(repo_));
    }

    std::optional<DaemonResponse> send(const std::string& line, ConnectionSnapshots& snapshots) {
        return decoded(run_request(line, state_, *watcher_, shutdown_, snapshots, authenticated_));
    }
    // Requests sent this way all come from one and the same connection, so a prune here is
    // measured against the answers earlier sends received.
    std::optional<DaemonResponse> send(const std::string& line) { return send(line, snapshots_); }

    static NativePath key_of(const std::string& root) { return NativePath(resolve_repo_root(root)); }

    // Runs `change` on the record of the root (the test's repository's
    // unless named) under the state lock, as the event intake would.
    template <class Change>
    void with_record_of(const NativePath& key, Change change) {
        // `change` runs with the lock held, so it must not call send, record_change or
        // record_count, which take it again. A failed ASSERT leaves this helper alone, not the
        // test that called it.
        auto guard = state_.lock();
        ASSERT_TRUE(guard);
        auto& data = guard->data();
        auto found = data.repos.find(key);
        ASSERT_NE(found, data.repos.end());
        change(data, found->second);
    }
    template <class Change>
    void with_record(Change change) {
        with_record_of(key_, change);
    }

    // An event that touches `path`, numbered and recorded by the event
    // intake.
    void record_change_in(const NativePath& key, const std::string& path) {
        with_record_of(key, [&](StateData& data, RepoState&) {
            // Raised before the paths are recorded, so that the change is newer than every answer
            // and clock given until now. Without it a second write would look like one the client
            // had already seen.
            ++data.event_sequence;
            WatchEvent event;
            // Events carry absolute paths while answers list them relative to the root, so the
            // path is joined to the root's text here and comes back without it.
            event.paths.push_back(join_native_path(key.text(), native_from_utf8(path)));
            record_event_paths(data, event);
        });
    }
    void record_change(const std::string& path) { record_change_in(key_, path); }

    // The watcher's thread ends with an error, as its channel reports it.
    void end_watcher_thread() {
        // Two separate steps: the fake stops working, and the state learns of it. A registration
        // test further down runs them apart to cover the moment in between.
        fake_->end_thread();
        on_watch_event(state_, WatcherStopped{});
    }

    // Puts a new fake watcher in the place of the one whose thread ended, as
    // the daemon does, with `changes` read before it was made.
    void put_new_watcher_in_place(std::optional<std::uint64_t> changes = std::nullopt) {
        auto replacement = std::make_unique<test::FakeWatcher>();
        test::FakeWatcher* fake = replacement.get();
        asio::io_context context(1);
        // The count of watcher changes tells replace_watcher whether a watcher ended after the
        // count was read. Read just now, it matches and the new watcher is used; an older value
        // makes the roots go on waiting.
        asio::co_spawn(context,
                       replace_watcher(state_, *watcher_, std::move(replacement),
                                       changes.value_or(watcher_changes(state_))),
                       asio::detached);
        // Runs the replacement to its end, so the waiting roots are registered by the time this
        // returns.
        context.run();
        // From here on hooks and watched() belong to the new fake, whose list of calls begins with
        // the registrations of the replacement.
        fake_ = fake;
    }


    // The Changes answer to QueryChanges, its paths sorted.
    protocol::Changes changes_since(const std::string& since) {
        auto answer = send(request(changes(repo_, since)));
        if (!answer || !std::holds_alternative<protocol::Changes>(*answer)) {
            // Reported without ending the test: the caller gets an empty Changes, with an empty
            // clock, and carries on.
            ADD_FAILURE() << "QueryChanges was not answered with Changes";
            return {};
        }
        auto& answered = std::get<protocol::Changes>(*answer);
        std::sort(answered.paths.begin(), answered.paths.end());
        return answered;
    }

    // A clock from an answer that could vouch for everything since `since`.
    std::string current_clock(const std::string& since) {
        // Asking takes nothing out of the history, so a test may fetch a clock in the middle and
        // still ask from an earlier one afterwards.
        protocol::Changes answer = changes_since(since);
        EXPECT_FALSE(answer.fresh) << since;
        return answer.clock;
    }

    std::size_t record_count() {
        auto guard = state_.lock();
        // A broken lock also gives 0, so this is meaningful as long as the test has not broken it.
        return guard ? guard->data().repos.size() : 0;
    }

    bool shutdown_raised() {
        bool raised = false;
        // Waiting uses the signal up: after one true answer, the next call gives false unless it
        // was raised again.
        shutdown_.async_wait([&](asio::error_code error) { raised = !error; });
        // poll() runs what is ready and returns without blocking, so a signal that was not raised
        // gives false at once. The restart() after it clears the stopped state poll() leaves when
        // it runs out of work, without which a later poll() would run nothing.
        io_.poll();
        io_.restart();
        return raised;
    }

    test::TempDir dir_;
    std::string repo_;
    NativePath key_{NativeString()};
    // Declared before shutdown_, which is built from its executor and must be destroyed first.
    asio::io_context io_;
    DaemonState state_;
    // Borrowed from watcher_, and pointed at the new fake whenever a test puts one in place.
    test::FakeWatcher* fake_ = nullptr;
    std::unique_ptr<WatcherHandle> watcher_;
    ShutdownSignal shutdown_{io_.get_executor()};
    ConnectionSnapshots snapshots_;
    // Turned on by the first line with the right nonce and not turned off again within a test.
    bool authenticated_ = false;
};

TEST_F(HandleRequestTest, UndecodableLinesAreMalformedWhateverTheNonce) {
    // The last line has both a wrong nonce and an unknown command, and still gets the malformed
    // answer: decoding comes before the nonce check. The one before it has the right nonce but no
    // command, and does not authenticate.
    for (const std::string& line : {std::string(), std::string("   "), std::string("{"), std::string("\"Ping\""),
                                   "{\"nonce\":\"" + NONCE + "\"}", std::string("{\"nonce\":\"bad\",\"command\":\"ping\"}")}) {
        EXPECT_EQ(send(line), DaemonResponse(protocol::Error{"Malformed IPC JSON"})) << line;
    }
    EXPECT_TRUE(fake_->watched().empty());
    EXPECT_FALSE(authenticated_);
}

TEST_F(HandleRequestTest, WrongNonceExecutesNothing) {
    std::string one_byte_off = NONCE;
    one_byte_off[40] = 'b';
    // One wrong byte in the middle, one character short, one too many, and none at all: each gets
    // the same answer, whatever part of the nonce was right.
    for (const std::string& nonce : {one_byte_off, NONCE.substr(1), NONCE + "a", std::string()}) {
        for (const nlohmann::json& command : {nlohmann::json("Shutdown"), query(repo_), nlohmann::json("Ping")}) {
            EXPECT_EQ(send(request(command, nonce)),
                      DaemonResponse(protocol::Error{"Invalid daemon authentication nonce"}));
        }
    }
    // The answers alone would not show that the commands were held back, so their effects are
    // looked for too: Shutdown would raise the signal, and the query would register a watch and
    // leave a record.
    EXPECT_FALSE(shutdown_raised());
    EXPECT_TRUE(fake_->watched().empty());
    EXPECT_EQ(record_count(), 0u);
    EXPECT_FALSE(authenticated_);
}

// The right nonce is what keeps a connection open the longest when room must
// be made, even when the command it carries fails.
TEST_F(HandleRequestTest, RightNonceAuthenticatesWhateverTheCommandAnswers) {
    // Makes the query fail after the nonce was accepted, so the flag can come from the nonce
    // alone.
    fake_->on_watch([](NativeStringView) -> Result<void> { return Error("refused"); });
    ASSERT_TRUE(std::holds_alternative<protocol::Error>(send(request(query(repo_))).value()));
    EXPECT_TRUE(authenticated_);
}

TEST_F(HandleRequestTest, PingCountsRecords) {
    // The second value in Pong is the number of records: 0 at first and 1 after a query has
    // registered a root. Ping itself adds none.
    const std::uint32_t pid = platform::current_process_id();
    EXPECT_EQ(send(request("Ping")), DaemonResponse(protocol::Pong{pid, 0}));
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request("Ping")), DaemonResponse(protocol::Pong{pid, 1}));
}

TEST_F(HandleRequestTest, FirstQueryRegistersThenAnswersWithoutConsuming) {
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    // The watcher is given the resolved root, not the spelling the client sent.
    EXPECT_THAT(fake_->watched(), testing::ElementsAre(key_.text()));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));

    record_change("src/main.c");
    record_change("docs/notes.md");
    record_change("src/main.c");
    // The second round must match the first, since a query leaves the set as it is. src/main.c was
    // recorded twice and is listed once.
    for (int round = 0; round < 2; ++round) {
        auto answer = send(request(query(repo_)));
        ASSERT_TRUE(answer && std::holds_alternative<protocol::DirtyPaths>(*answer));
        EXPECT_THAT(std::get<protocol::DirtyPaths>(*answer).paths, UnorderedElementsAre("src/main.c", "docs/notes.md"));
    }
    EXPECT_EQ(fake_->watched().size(), 1u);
}

TEST_F(HandleRequestTest, SpellingsOfOneDirectoryShareARecord) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    // A trailing slash, a doubled separator and a link resolve to the same directory. A spelling
    // taken for a new root would answer WarmingUp and add a second record.
    std::vector<std::string> spellings = {repo_ + "/", dir_.path().string() + "//repo"};
#ifndef _WIN32
    // The Windows standard library makes no symbolic links.
    std::filesystem::create_directory_symlink(repo_, dir_.path() / "link");
    spellings.push_back((dir_.path() / "link").string());
#endif
    for (const std::string& spelling : spellings) {
        EXPECT_EQ(send(request(query(spelling))), dirty({})) << spelling;
    }
    EXPECT_EQ(record_count(), 1u);
}

TEST_F(HandleRequestTest, FailedRegistrationLeavesNoRecordAndIsRetried) {
    const std::string missing = (dir_.path() / "missing").string();
    fake_->on_watch([](NativeStringView) -> Result<void> {
        return Error("Input watch path is neither a file nor a directory.");
    });
    const DaemonResponse failed =
        protocol::Error{"Failed to watch " + missing + ": Input watch path is neither a file nor a directory."};
    EXPECT_EQ(send(request(query(missing))), failed);
    // With no record left behind, the second query tries the watcher again; a leftover one would
    // let it answer for a root that nothing watches.
    EXPECT_EQ(record_count(), 0u);
    EXPECT_EQ(send(request(query(missing))), failed);
    // The fake lists refused calls as well, so two failed queries count as two.
    EXPECT_EQ(fake_->watched().size(), 2u);
}

TEST_F(HandleRequestTest, FlaggedRecordWarmsUpOnceWithItsSetEmptied) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("lost.txt");
    // This flag alone means that events may have been missed while the watch still stands. The
    // next query therefore warns and empties the set, including lost.txt, but does not register
    // again.
    with_record([](StateData&, RepoState& repo) { repo.needs_rescan = true; });
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    EXPECT_EQ(fake_->watched().size(), 1u);
}

// A WarmingUp that reached no client is undone by flagging its root again,
// whether it answered a first registration or a flagged record; the paths
// recorded since stay until the WarmingUp that is delivered.
TEST_F(HandleRequestTest, UndeliveredWarmingUpLeavesItsRootFlagged) {
    struct Case {
        const char* name;
        // Brings the root to the state in which the undelivered query finds it: unknown, or
        // recorded and flagged.
        std::function<void(const NativePath&)> before;
    };
    for (const Case& c : std::vector<Case>{
             {"FirstRegistration", [](const NativePath&) {}},
             {"FlaggedRecord",
              [&](const NativePath& key) {
                  ASSERT_EQ(send(request(query(native_to_utf8_lossy(key.text())))),
                            DaemonResponse(protocol::WarmingUp{}));
                  record_change_in(key, "lost");
                  with_record_of(key, [](StateData&, RepoState& repo) { repo.needs_rescan = true; });
              }},
         }) {
        const std::string root = (dir_.path() / c.name).string();
        std::filesystem::create_directory(root);
        const NativePath key = key_of(root);
        c.before(key);
        // Plays a connection that closes before its answer gets through. It remembers the roots it
        // was told WarmingUp for, which is what flag_undelivered_warming_up goes by.
        ConnectionSnapshots gone;
        ASSERT_EQ(send(request(query(root)), gone), DaemonResponse(protocol::WarmingUp{})) << c.name;
        flag_undelivered_warming_up(state_, gone);
        record_change_in(key, "after");
        with_record_of(key, [&](StateData&, RepoState& repo) {
            EXPECT_TRUE(repo.needs_rescan) << c.name;
            // One path, not two: "lost" went when the undelivered WarmingUp emptied the set, and
            // "after" was recorded since then. Flagging again must not drop it yet.
            EXPECT_EQ(repo.dirty.size(), 1u) << c.name;
            EXPECT_TRUE(repo.dirty.contains("after")) << c.name;
        });
        EXPECT_EQ(send(request(query(root))), DaemonResponse(protocol::WarmingUp{})) << c.name;
        EXPECT_EQ(send(request(query(root))), dirty({})) << c.name;
        // Each WarmingUp is undone once at most.
        flag_undelivered_warming_up(state_, gone);
        EXPECT_EQ(send(request(query(root))), dirty({})) << c.name;
    }
}

TEST_F(HandleRequestTest, UndeliveredWarmingUpOfARootForgottenSinceMakesNoRecord) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    // An idle bound of 1ns has passed by now, and the lost bound of 1h plays no part for a root
    // whose watch is in place.
    EXPECT_EQ(forget_roots(state_, *watcher_, ForgetBounds{1ns, 1h}).forgotten, 1u);
    // The connection still remembers the WarmingUp, but its root is gone. Flagging must look the
    // record up without adding one, or Ping would count a root that has no watch.
    flag_undelivered_warming_up(state_, snapshots_);
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(HandleRequestTest, UnknownRootsAreAckedWithoutARecord) {
    // Reset and prune act on a record if there is one and never register a root, so a client that
    // cleans up first gets its Ack and changes nothing.
    EXPECT_EQ(send(request(reset(repo_))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(prune(repo_, {"a"}))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(record_count(), 0u);
    EXPECT_TRUE(fake_->watched().empty());
}

TEST_F(HandleRequestTest, ResetDirtyEmptiesAndUnflags) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("a");
    // Reset must clear the flag as well as the paths; with the flag left on, the next query would
    // answer WarmingUp instead of an empty list.
    with_record([](StateData&, RepoState& repo) { repo.needs_rescan = true; });
    EXPECT_EQ(send(request(reset(repo_))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
}

TEST_F(HandleRequestTest, PruneCleanRemovesExactMatchesOnly) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    for (const char* path : {"src", "src/util.h", "a.txt", "B.txt"}) record_change(path);
    // The prune removes what this connection has been shown, so the four paths have to appear in
    // an answer first. Without this query they would count as unseen and stay.
    ASSERT_TRUE(send(request(query(repo_))));
    // Paths are compared as plain text: "src" leaves src/util.h, "b.txt" leaves B.txt, and
    // "a.txt/" and "./a.txt" do not match a.txt. A repeated or unknown path does no harm.
    EXPECT_EQ(send(request(prune(repo_, {"src", "src", "missing", "b.txt", "a.txt/", "./a.txt"}))),
              DaemonResponse(protocol::Ack{}));
    auto answer = send(request(query(repo_)));
    ASSERT_TRUE(answer && std::holds_alternative<protocol::DirtyPaths>(*answer));
    EXPECT_THAT(std::get<protocol::DirtyPaths>(*answer).paths, UnorderedElementsAre("src/util.h", "a.txt", "B.txt"));
}

TEST_F(HandleRequestTest, PruneCleanLeavesAFlaggedRecordFlagged) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("a");
    ASSERT_TRUE(send(request(query(repo_))));
    with_record([](StateData&, RepoState& repo) { repo.needs_rescan = true; });
    // The path goes but the flag stays: a client that found "a" clean knows nothing of the events
    // that were missed, so the warning is still owed.
    EXPECT_EQ(send(request(prune(repo_, {"a"}))), DaemonResponse(protocol::Ack{}));
    with_record([](StateData&, RepoState& repo) { EXPECT_TRUE(repo.dirty.empty()); });
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
}

// A client prunes what it saw as clean; a write after its query must survive.
TEST_F(HandleRequestTest, PruneCleanKeepsPathsChangedAfterTheClientsSnapshot) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("f");
    record_change("g");
    ConnectionSnapshots early;
    ASSERT_TRUE(send(request(query(repo_)), early));
    // If the writes of f and g are events 1 and 2, the answer above set this connection's cut at
    // 2. This second write of f is event 3, beyond the cut, so the prune below takes g and leaves
    // f.
    record_change("f");

    EXPECT_EQ(send(request(prune(repo_, {"f", "g"})), early), DaemonResponse(protocol::Ack{}));
    auto answer = send(request(query(repo_)), early);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, dirty({"f"}));

    // The newer answer above moved this connection's cut past the second write.
    EXPECT_EQ(send(request(prune(repo_, {"f"})), early), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_)), early), dirty({}));
}

TEST_F(HandleRequestTest, PruneCleanFromAConnectionThatNeverQueriedUsesTheRootsLastAnswer) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("seen");
    ConnectionSnapshots querier;
    ASSERT_TRUE(send(request(query(repo_)), querier));
    record_change("unseen");

    // This connection has no answer of its own to measure by, so the cut is that of the root's
    // last answer, the one given to `querier`. "seen" lies before it and "unseen" after.
    ConnectionSnapshots pruner;
    EXPECT_EQ(send(request(prune(repo_, {"seen", "unseen"})), pruner), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_)), querier), dirty({"unseen"}));
}

TEST_F(HandleRequestTest, QueryAndPruneTakeInQueuedChangesWithoutTheStateLock) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    ASSERT_EQ(send(request(query(repo_))), dirty({}));
    std::string pending = "queued.txt";
    bool lock_was_free = true;
    // The hook runs when a request asks the watcher to hand over what it has queued, and plays the
    // event that arrives at that moment. record_change takes the state lock itself, so the request
    // must have let go of it.
    fake_->on_sync([&] {
        lock_was_free = lock_was_free && lock_is_free(state_);
        if (!pending.empty()) record_change(pending);
    });
    EXPECT_EQ(send(request(query(repo_))), dirty({"queued.txt"}));

    // The write that reaches the daemon only during the prune is newer than
    // the answer above, so it stays.
    EXPECT_EQ(send(request(prune(repo_, {"queued.txt"}))), DaemonResponse(protocol::Ack{}));
    // From here the sync brings nothing new, so the last query shows what the prune left.
    pending.clear();
    EXPECT_EQ(send(request(query(repo_))), dirty({"queued.txt"}));
    EXPECT_TRUE(lock_was_free);
}

TEST_F(HandleRequestTest, LostRootIsRegisteredAgainByTheNextQuery) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("before-loss");
    // The state of a root whose watch is gone: needs_rewatch asks for a new registration, and
    // needs_rescan for a WarmingUp because changes were missed meanwhile.
    with_record([](StateData&, RepoState& repo) {
        repo.needs_rewatch = true;
        repo.needs_rescan = true;
    });

    fake_->on_watch([](NativeStringView) -> Result<void> { return Error("No path was found."); });
    EXPECT_EQ(send(request(query(repo_))),
              DaemonResponse(protocol::Error{"Failed to watch " + native_to_utf8_lossy(key_.text()) + ": No path was found."}));
    // Unlike a failed first registration, this one keeps the record, and both flags with it, so
    // that the next query tries again.
    with_record([](StateData&, RepoState& repo) { EXPECT_TRUE(repo.needs_rewatch && repo.needs_rescan); });

    // An empty function takes the hook away, and registrations succeed again.
    fake_->on_watch({});
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    // The first registration, the refused one and the one that brought the watch back.
    EXPECT_EQ(fake_->watched().size(), 3u);
    EXPECT_EQ(record_count(), 1u);
}

TEST_F(HandleRequestTest, RootLostAgainWhileRegisteringStaysFlagged) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    on_watch_event(state_, WatchRootLost{key_.text()});

    // The watch comes back, and is lost again before the answer is made.
    fake_->on_watch([&](NativeStringView) -> Result<void> {
        // Delivered while the query is inside its registration. The success returned next is
        // already out of date, so the request must not clear flags that were set after it began.
        on_watch_event(state_, WatchRootLost{key_.text()});
        return {};
    });
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    with_record([](StateData&, RepoState& repo) { EXPECT_TRUE(repo.needs_rewatch && repo.needs_rescan); });

    fake_->on_watch({});
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    // The first registration, the one lost again at once, and the one that held.
    EXPECT_EQ(fake_->watched().size(), 3u);
}

TEST_F(HandleRequestTest, ForgottenRootIsRegisteredAgainAsANewRoot) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("before");
    const ForgetBounds idle_at_once{1ns, 1h};
    EXPECT_EQ(forget_roots(state_, *watcher_, idle_at_once).forgotten, 1u);
    EXPECT_THAT(fake_->unwatched(), testing::ElementsAre(key_.text()));
    EXPECT_EQ(record_count(), 0u);
    EXPECT_EQ(send(request(nlohmann::json("Ping"))),
              DaemonResponse(protocol::Pong{platform::current_process_id(), 0}));
    // An event still on its way finds no record.
    on_watch_event(state_, WatchEvent{{key_.text() + NativeString(1, '/') + native_from_utf8("late")}, false});

    // Answered as for an unknown root: WarmingUp first, then a list with neither "before" from the
    // old record nor "late" from the stray event.
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    EXPECT_EQ(fake_->watched().size(), 2u);
}

// The removal of a root's watches is queued after a registration already
// under way; the query must register once more, after the removal.
TEST_F(HandleRequestTest, RootForgottenWhileARegistrationIsUnderWayIsRegisteredAgain) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    // Marks the watch as gone, so the next query goes through a registration, where the hook can
    // act.
    on_watch_event(state_, WatchRootLost{key_.text()});
    int registrations = 0;
    fake_->on_watch([&](NativeStringView) -> Result<void> {
        // Forgets the root during the first registration alone. Doing it on each one would take
        // the record away again after the second.
        if (++registrations == 1) {
            // The idle bound of 0h never applies, so it is the lost bound of 0s that takes the
            // root, at once.
            EXPECT_EQ(forget_roots(state_, *watcher_, ForgetBounds{0h, 0s}).forgotten, 1u);
        }
        return {};
    });
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    // The client sees one WarmingUp, although the request registered twice to get there.
    EXPECT_EQ(registrations, 2);
    EXPECT_THAT(fake_->unwatched(), testing::ElementsAre(key_.text()));
    EXPECT_EQ(record_count(), 1u);
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
}

// Answers share one encoded list while the set stays as it is; every kind of
// change to the set shows in the answers after it.
TEST_F(HandleRequestTest, EveryChangeToTheSetShowsInTheAnswersAfterIt) {
    struct Case {
        const char* name;
        std::function<void()> change;
        // What successive queries after the change must answer, in order: WarmingUp once, then the
        // emptied set, where events or the watch were lost.
        std::vector<DaemonResponse> answers;
    };
    const DaemonResponse warming_up = protocol::WarmingUp{};
    const std::vector<Case> cases = {
        {"new path", [&] { record_change("new"); }, {dirty({"new", "old"})}},
        {"pruned", [&] { send(request(prune(repo_, {"old"}))); }, {dirty({})}},
        {"reset", [&] { send(request(reset(repo_))); }, {dirty({})}},
        {"events lost",
         [&] { with_record([](StateData&, RepoState& repo) { repo.needs_rescan = true; }); },
         {warming_up, dirty({})}},
        {"root lost", [&] { on_watch_event(state_, WatchRootLost{key_.text()}); }, {warming_up, dirty({})}},
    };
    ASSERT_EQ(send(request(query(repo_))), warming_up);
    for (const Case& c : cases) {
        // Clears what the case before left, so each one starts from a set that holds just "old".
        send(request(reset(repo_)));
        record_change("old");
        // Asked twice so that the second answer can reuse the list encoded for the first. The
        // change then has to make that list out of date.
        for (int round = 0; round < 2; ++round) ASSERT_EQ(send(request(query(repo_))), dirty({"old"})) << c.name;
        c.change();
        for (const auto& expected : c.answers) EXPECT_EQ(send(request(query(repo_))), expected) << c.name;
    }
}

TEST_F(HandleRequestTest, RegistrationRunsWithoutTheStateLock) {
    bool lock_was_free = false;
    fake_->on_watch([&](NativeStringView) -> Result<void> {
        // Registering may take long, and other connections and the event intake need the state
        // meanwhile.
        lock_was_free = lock_is_free(state_);
        return {};
    });
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_TRUE(lock_was_free);
}

// Another first query for the same root finishes while this one is still
// registering: its record, and what was recorded in it since, stay.
TEST_F(HandleRequestTest, RegistrationThatLosesTheRaceKeepsTheWinnersRecord) {
    for (const bool loser_fails : {false, true}) {
        DaemonState state;
        // Plays the winner: during the registration it writes the record, with one path in it,
        // directly into the state. The request then finds a record it did not make, and must
        // neither replace it nor, when its own registration failed, remove it.
        fake_->on_watch([&](NativeStringView) -> Result<void> {
            auto guard = state.lock();
            guard->data().repos[key_].dirty["after-winner"].last_event = ++guard->data().event_sequence;
            if (loser_fails) return Error("Error sending to internal channel");
            return {};
        });
        // Goes around send, which would use the fixture's state; each round has a state of its
        // own, so that neither finds the other's record.
        const auto answer =
            run_request(request(query(repo_)), state, *watcher_, shutdown_, snapshots_, authenticated_);
        if (loser_fails) {
            EXPECT_TRUE(answer && std::holds_alternative<protocol::Error>(*answer));
        } else {
            EXPECT_EQ(answer, DaemonResponse(protocol::WarmingUp{}));
        }
        auto guard = state.lock();
        ASSERT_EQ(guard->data().repos.size(), 1u);
        EXPECT_EQ(guard->data().repos.begin()->second.dirty.count("after-winner"), 1u);
    }
}

TEST_F(HandleRequestTest, ManyThreadsQueryingANewRootMakeOneRecord) {
    constexpr int THREADS = 8;
    // Sized before the threads start, so each writes to a slot of its own and the vector never
    // moves.
    std::vector<std::optional<DaemonResponse>> answers(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            // Snapshots and the authenticated flag belong to one connection, so each thread has
            // its own. What the threads share is the state and the watcher, which do their own
            // locking.
            ConnectionSnapshots own;
            bool authenticated = false;
            answers[i] = decoded(run_request(request(query(repo_)), state_, *watcher_, shutdown_, own, authenticated));
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        // Which answer a thread gets depends on timing: a query that finds the record already made
        // is given the empty list.
        EXPECT_TRUE(std::holds_alternative<protocol::WarmingUp>(*answer) || *answer == dirty({}));
    }
    EXPECT_EQ(record_count(), 1u);
}

TEST_F(HandleRequestTest, BrokenStateLockEndsStateCommandsAsInternalFault) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    break_lock(state_);
    // Ping still answers, with 0 records although one was made, since the count cannot be read.
    EXPECT_EQ(send(request("Ping")), DaemonResponse(protocol::Pong{platform::current_process_id(), 0}));
    // Commands that need the state end with no answer at all, for known and unknown roots alike.
    // Shutdown and the malformed line below do not need it, and answer as usual.
    EXPECT_EQ(send(request(query(repo_))), std::nullopt);
    EXPECT_EQ(send(request(query(dir_.path().string()))), std::nullopt);
    EXPECT_EQ(send(request(reset(repo_))), std::nullopt);
    EXPECT_EQ(send(request(prune(repo_, {"a"}))), std::nullopt);
    EXPECT_EQ(send(request("Shutdown")), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request("nonsense")), DaemonResponse(protocol::Error{"Malformed IPC JSON"}));
}

TEST_F(HandleRequestTest, BrokenWatcherLockSkipsRegistration) {
    fake_->on_watch([](NativeStringView) -> Result<void> { throw std::runtime_error("registration blew up"); });
    // The exception leaves handle_request while the watcher is in use, which breaks the watcher's
    // lock for the calls after it.
    EXPECT_THROW(send(request(query(repo_))), std::runtime_error);
    EXPECT_EQ(record_count(), 0u);

    // The registration is now skipped: the root gets its record and its WarmingUp, but the fake
    // sees no second call, so watched() stays at 1 below.
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    EXPECT_EQ(fake_->watched().size(), 1u);
}

TEST_F(HandleRequestTest, ShutdownRaisesTheSignalAndIsAcked) {
    EXPECT_EQ(send(request("Shutdown")), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request("Shutdown")), DaemonResponse(protocol::Ack{}));
    // Two Shutdown commands still make one signal. The first wait uses it up, so the second finds
    // nothing.
    EXPECT_TRUE(shutdown_raised());
    EXPECT_FALSE(shutdown_raised());
}

// A watcher whose thread ended

TEST_F(HandleRequestTest, RootsWarmUpUntilANewWatcherRegistersEachAgain) {
    const std::string other = (dir_.path() / "other").string();
    const std::string later = (dir_.path() / "later").string();
    std::filesystem::create_directory(other);
    std::filesystem::create_directory(later);
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    ASSERT_EQ(send(request(query(other))), DaemonResponse(protocol::WarmingUp{}));
    record_change("before");
    ASSERT_EQ(send(request(query(repo_))), dirty({"before"}));
    // A clock from before the failure, used below to show that no later answer vouches for the
    // gap.
    const std::string clock = changes_since("").clock;

    end_watcher_thread();
    // Counted after the thread ended; the queries that follow must add no calls to a watcher that
    // cannot serve them.
    const std::size_t registrations = fake_->watched().size();
    // Nothing can vouch for the roots now, nor register one: a root first
    // asked for now waits with the others, and a client's reset lets none
    // of what is lost meanwhile through.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
        EXPECT_EQ(send(request(query(later))), DaemonResponse(protocol::WarmingUp{}));
        EXPECT_TRUE(changes_since(clock).fresh);
    }
    // Normally a reset unflags a root. Here it must not, or the next query would give an empty
    // list for a root that nothing watches; the WarmingUp after the replacement below shows that
    // the flag held.
    EXPECT_EQ(send(request(reset(repo_))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(fake_->watched().size(), registrations);

    put_new_watcher_in_place();
    // The new fake's list starts empty, so these are the registrations made by the replacement:
    // one for each record, including the root first asked for while no watcher ran.
    EXPECT_THAT(fake_->watched(), UnorderedElementsAre(key_.text(), key_of(other).text(), key_of(later).text()));
    // Each root owes its client one WarmingUp for the span without a watcher, and then lists
    // again.
    for (const auto& root : {repo_, other, later}) {
        EXPECT_EQ(send(request(query(root))), DaemonResponse(protocol::WarmingUp{})) << root;
    }
    record_change("after");
    for (const auto& [root, expected] : {std::pair{repo_, dirty({"after"})}, std::pair{other, dirty({})},
                                         std::pair{later, dirty({})}}) {
        EXPECT_EQ(send(request(query(root))), expected) << root;
    }
    // The old clock stays unusable even though a watcher runs again, because the changes in the
    // gap are unknown. The clock given with the fresh answer counts from the new watch.
    const protocol::Changes since_failure = changes_since(clock);
    EXPECT_TRUE(since_failure.fresh);
    record_change("latest");
    EXPECT_THAT(changes_since(since_failure.clock).paths, testing::ElementsAre("latest"));
    // Three registrations as before: the queries found their roots already watched.
    EXPECT_EQ(fake_->watched().size(), 3u);
}

TEST_F(HandleRequestTest, ReplacementWhoseThreadEndedBeforeItWasInPlaceLeavesTheRootsWaiting) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    end_watcher_thread();
    // Read before the second WatcherStopped, so it no longer matches when the replacement is put
    // in place. That end may concern the replacement itself, so no root may be registered on it.
    const std::uint64_t changes = watcher_changes(state_);
    on_watch_event(state_, WatcherStopped{});

    put_new_watcher_in_place(changes);
    EXPECT_THAT(fake_->watched(), testing::IsEmpty());
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_THAT(fake_->watched(), testing::IsEmpty());

    // Reads the count anew, so this replacement is accepted and the waiting root is registered.
    put_new_watcher_in_place();
    EXPECT_THAT(fake_->watched(), testing::ElementsAre(key_.text()));
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
}

// The registration of a new root, or of one whose watch was lost, meets the
// end of the watcher's thread: its outcome cannot be trusted, and the root
// waits for the next watcher, or registers on it when it is in place.
TEST_F(HandleRequestTest, RegistrationThatMeetsTheEndOfTheWatchersThreadWaitsForTheNext) {
    struct Case {
        const char* name;
        // Whether the end's delivery has marked the roots by the answer; a
        // failure of kind Stopped may tell of the end first.
        bool is_end_delivered;
        bool registration_succeeds;
        bool is_replaced_meanwhile;
    };
    // Gives each of the eight rounds, four cases for two kinds of root, a directory and so a root
    // of its own.
    int number = 0;
    for (const Case& c : {Case{"its registration fails", true, false, false},
                          Case{"it fails before the end is delivered", false, false, false},
                          Case{"it succeeded just before the end", true, true, false},
                          Case{"a new watcher is in place before the answer", true, false, true}}) {
        for (const bool is_lost_root : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (is_lost_root ? ", lost root" : ", new root"));
            const std::string root = (dir_.path() / ("case-" + std::to_string(++number))).string();
            std::filesystem::create_directory(root);
            const NativePath key = key_of(root);
            if (is_lost_root) {
                ASSERT_EQ(send(request(query(root))), DaemonResponse(protocol::WarmingUp{}));
                // A root that is already recorded needs this to go through a registration again; a
                // new one does so by itself.
                on_watch_event(state_, WatchRootLost{key.text()});
            }
            // Set anew in each round, since fake_ may be another watcher by then. The steps keep
            // the order of events: the thread ends, the state hears of it, a new watcher may take
            // over, and last the old registration reports its outcome.
            fake_->on_watch([&](NativeStringView) -> Result<void> {
                fake_->end_thread();
                if (c.is_end_delivered) on_watch_event(state_, WatcherStopped{});
                if (c.is_replaced_meanwhile) put_new_watcher_in_place();
                if (c.registration_succeeds) return {};
                // The kind Stopped tells the end of the watcher's thread from a refusal of the
                // path, so the client gets WarmingUp and not an Error.
                return Error("Error receiving from command channel", ErrorKind::Stopped);
            });
            EXPECT_EQ(send(request(query(root))), DaemonResponse(protocol::WarmingUp{}));
            with_record_of(key, [&](StateData& data, RepoState& repo) {
                // In the second case the state has not heard of the end yet, so the watcher does
                // not count as down, and still the root must be marked for another registration on
                // the word of the failure alone.
                EXPECT_EQ(data.is_watcher_down, c.is_end_delivered && !c.is_replaced_meanwhile);
                EXPECT_EQ(repo.needs_rewatch, !c.is_replaced_meanwhile);
            });
            // Delivers the end that was held back, so that every round goes on from the same
            // point: the state knows, and a new watcher comes.
            if (!c.is_end_delivered) on_watch_event(state_, WatcherStopped{});
            if (!c.is_replaced_meanwhile) put_new_watcher_in_place();
            EXPECT_THAT(fake_->watched(), testing::Contains(key.text()));

            // Once for the lost span, and once more where the query's own
            // registration came after the new watcher's.
            for (int answers = 0; answers < 2 && send(request(query(root))) == DaemonResponse(protocol::WarmingUp{});
                 ++answers) {
            }
            record_change_in(key, "after");
            EXPECT_EQ(send(request(query(root))), dirty({"after"}));
        }
    }
}

// QueryChanges

TEST_F(HandleRequestTest, FirstQueryChangesRegistersAndAnswersFreshFromTheWatch) {
    // A client without a clock gets no paths: the fresh answer tells it to look for itself and to
    // ask from the clock that comes with it.
    protocol::Changes first = changes_since("");
    EXPECT_TRUE(first.fresh);
    EXPECT_TRUE(first.paths.empty());
    EXPECT_THAT(fake_->watched(), testing::ElementsAre(key_.text()));

    // Changes after the clock of the completed watch are the next answer's.
    record_change("a.txt");
    record_change("src/b.c");
    record_change("a.txt");
    // A change inside .git is recorded like the others but left out of the answer below, as is the
    // second mention of a.txt.
    record_change(".git/index");
    protocol::Changes second = changes_since(first.clock);
    EXPECT_FALSE(second.fresh);
    EXPECT_THAT(second.paths, testing::ElementsAre("a.txt", "src/b.c"));
    EXPECT_NE(second.clock, first.clock);

    // With no change in between, the answer repeats the clock it was asked with, marked as not
    // fresh and with no paths.
    EXPECT_EQ(changes_since(second.clock), (protocol::Changes{second.clock, false, {}}));
    EXPECT_EQ(fake_->watched().size(), 1u);
}

// A root only ever asked for its dirty set keeps no history: its first
// QueryChanges answers fresh, and the ones after it from then on.
TEST_F(HandleRequestTest, QueryChangesOfARootQueryDirtyRegisteredStartsItsHistory) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("before");
    protocol::Changes first = changes_since("");
    EXPECT_TRUE(first.fresh);
    record_change("after");
    // "before" was written while no history was kept, which is why the first answer had to be
    // fresh; from its clock on, changes are listed.
    EXPECT_EQ(changes_since(first.clock).paths, std::vector<std::string>{"after"});
    EXPECT_EQ(fake_->watched().size(), 1u);
}

TEST_F(HandleRequestTest, QueryChangesListsEveryPathTouchedAfterItsClockOnly) {
    const std::string start = changes_since("").clock;
    record_change("old");
    const std::string middle = current_clock(start);
    record_change("new");
    record_change("dir/deeper/file");
    // If old is event 1, the clock `middle` stands at 1, and new and dir/deeper/file are 2 and 3.
    // Asking from `start` gives all three, asking from `middle` the last two.
    EXPECT_THAT(changes_since(start).paths, testing::ElementsAre("dir/deeper/file", "new", "old"));
    EXPECT_THAT(changes_since(middle).paths, testing::ElementsAre("dir/deeper/file", "new"));
    // Touched again after the middle clock, an old path is listed again.
    record_change("old");
    EXPECT_THAT(changes_since(middle).paths, testing::ElementsAre("dir/deeper/file", "new", "old"));
}

TEST_F(HandleRequestTest, QueryChangesTakesInQueuedChangesWithoutTheStateLock) {
    const std::string clock = changes_since("").clock;
    bool lock_was_free = true;
    // Runs when the request asks for the queued events. Both the probe and record_change need the
    // state lock, so the request may not hold it while it waits.
    fake_->on_sync([&] {
        lock_was_free = lock_was_free && lock_is_free(state_);
        record_change("queued.txt");
    });
    EXPECT_THAT(changes_since(clock).paths, testing::ElementsAre("queued.txt"));
    EXPECT_TRUE(lock_was_free);
}

// Each case turns a clock the daemon could vouch for into one it cannot; the
// clock of the fresh answer is good again.
TEST_F(HandleRequestTest, QueryChangesAnswersFreshWhenItCannotVouchForTheSpan) {
    struct Case {
        const char* name;
        // Gets a good clock and returns the one to ask with. Some cases change the text; others
        // return it as it is and change the state behind it.
        std::function<std::string(const std::string& clock)> spoil;
    };
    auto unchanged = [](const std::string& clock) { return clock; };
    // Replaces one of a clock's three fields, which are split by colons: the daemon's start, the
    // watch generation and the event number. For example, field 2 of "s:1:7" set to "07" gives
    // "s:1:07".
    auto with_field = [](const std::string& clock, int field, const std::string& text) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t colon; (colon = clock.find(':', start)) != std::string::npos; start = colon + 1)
            fields.push_back(clock.substr(start, colon - start));
        // The last field has no colon after it, so the loop leaves it out.
        fields.push_back(clock.substr(start));
        fields.at(field) = text;
        return fields[0] + ":" + fields[1] + ":" + fields[2];
    };
    // The leading zero stands for the same number, but the daemon does not write it so, and the
    // text is refused. The last three cases leave the clock alone and make the state unable to
    // vouch for it.
    const std::vector<Case> cases = {
        {"empty", [](const std::string&) { return std::string(); }},
        {"malformed", [](const std::string&) { return std::string("yesterday"); }},
        {"trailing text", [](const std::string& clock) { return clock + "x"; }},
        {"leading zero", [&](const std::string& clock) { return with_field(clock, 2, "0" + clock.substr(clock.rfind(':') + 1)); }},
        {"another start", [&](const std::string& clock) { return with_field(clock, 0, "0123456789abcdef"); }},
        {"another watch generation", [&](const std::string& clock) { return with_field(clock, 1, "99"); }},
        {"ahead of every event", [&](const std::string& clock) { return with_field(clock, 2, "999999"); }},
        {"events lost", [&](const std::string& clock) {
             WatchEvent overflow;
             overflow.needs_rescan = true;
             on_watch_event(state_, overflow);
             return clock;
         }},
        {"watcher failure", [&](const std::string& clock) {
             on_watch_event(state_, WatchFailure{});
             return clock;
         }},
        {"root lost and back", [&](const std::string& clock) {
             on_watch_event(state_, WatchRootLost{key_.text()});
             return clock;
         }},
    };
    // Passed on from case to case: each ends with a good clock, which is the start of the next.
    std::string clock = changes_since("").clock;
    for (const Case& c : cases) {
        // Something to list, so that an empty answer below shows the paths being withheld, not
        // that there were none.
        record_change("before");
        // Checks on the way that the clock still works before the case spoils it.
        clock = current_clock(clock);
        protocol::Changes answer = changes_since(c.spoil(clock));
        EXPECT_TRUE(answer.fresh) << c.name;
        EXPECT_TRUE(answer.paths.empty()) << c.name;
        record_change("after");
        protocol::Changes next = changes_since(answer.clock);
        EXPECT_FALSE(next.fresh) << c.name;
        EXPECT_THAT(next.paths, testing::ElementsAre("after")) << c.name;
        clock = next.clock;
    }
    EXPECT_FALSE(changes_since(unchanged(clock)).fresh);
    // Only the lost root was registered again.
    EXPECT_EQ(fake_->watched().size(), 2u);
}

TEST_F(HandleRequestTest, HistoryBeyondItsBoundDropsTheOldestAndRaisesTheFloor) {
    const std::string start = changes_since("").clock;
    // Lowers the bound to two paths. The guard is a temporary, so the lock is free again at the
    // end of the statement.
    state_.lock()->data().history_limit = 2;
    record_change("a");
    const std::string after_a = current_clock(start);
    record_change("b");
    record_change("b");
    // b was written twice but takes one place in the history, so a and b both fit and `start` can
    // still be answered in full.
    EXPECT_THAT(changes_since(start).paths, testing::ElementsAre("a", "b"));
    record_change("c");  // drops a
    EXPECT_TRUE(changes_since(start).fresh);
    // Dropping a raised the floor to a's own event. after_a stands exactly there, so nothing after
    // it is missing, whereas `start` lies below it.
    EXPECT_THAT(changes_since(after_a).paths, testing::ElementsAre("b", "c"));
}

// Two consumers of a root: nothing the dirty-set commands do reaches the
// history, and QueryChanges takes nothing from a QueryDirty client.
TEST_F(HandleRequestTest, HistoryAndDirtySetAreIndependent) {
    // The root QueryChanges registered is new to QueryDirty too.
    const std::string start = changes_since("").clock;
    // QueryDirty warns its first client even though the root is already watched and recorded,
    // because that client has not been told yet.
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("a");
    record_change("b");
    ASSERT_EQ(send(request(query(repo_))), dirty({"a", "b"}));
    EXPECT_EQ(send(request(prune(repo_, {"a"}))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(reset(repo_))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    // Both paths are still listed after a prune and a reset, which changed the dirty set alone.
    EXPECT_THAT(changes_since(start).paths, testing::ElementsAre("a", "b"));

    record_change("c");
    const std::string clock = current_clock(start);
    EXPECT_EQ(send(request(query(repo_))), dirty({"c"}));

    // Lost events: QueryChanges answers fresh and leaves the warning to the
    // QueryDirty client, and its dirty set, as they were.
    on_watch_event(state_, WatchFailure{});
    EXPECT_TRUE(changes_since(clock).fresh);
    with_record([](StateData&, RepoState& repo) { EXPECT_EQ(repo.dirty.count("c"), 1u); });
    // The fresh answer above did not use up this warning: the QueryDirty client still gets its
    // WarmingUp.
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));

    // The same when QueryChanges is the one to register a lost root again.
    on_watch_event(state_, WatchRootLost{key_.text()});
    EXPECT_TRUE(changes_since(clock).fresh);
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    // Two registrations: the first, and the one QueryChanges made for the lost root. The
    // QueryDirty after it had only to warn.
    EXPECT_EQ(fake_->watched().size(), 2u);
}

TEST_F(HandleRequestTest, PruneCleanWithAClockKeepsWhatWasTouchedAfterIt) {
    const std::string start = changes_since("").clock;
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("f");
    record_change("g");
    const std::string seen = current_clock(start);
    // With f and g as events 1 and 2, the clock `seen` stands at 2 and this write is event 3. The
    // answer below moves the connection's own cut to 3, by which f could go; the clock keeps it.
    record_change("f");
    // This connection's later DirtyPaths answer does not count: the clock does.
    ASSERT_EQ(send(request(query(repo_))), dirty({"f", "g"}));
    EXPECT_EQ(send(request(prune_since(repo_, {"f", "g"}, seen))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({"f"}));

    // A clock of another start, or none the daemon wrote, removes nothing.
    for (const std::string& foreign : {"0123456789abcdef" + seen.substr(16), std::string("junk")}) {
        // Still answered with an Ack: a clock the daemon cannot place means that nothing is known
        // to have been seen, so nothing is removed. The first of the two keeps the rest of a good
        // clock and has another start in its first 16 characters.
        EXPECT_EQ(send(request(prune_since(repo_, {"f"}, foreign))), DaemonResponse(protocol::Ack{}));
        EXPECT_EQ(send(request(query(repo_))), dirty({"f"})) << foreign;
    }
    // A clock taken after the second write covers it, so the same prune now removes f.
    EXPECT_EQ(send(request(prune_since(repo_, {"f"}, current_clock(seen)))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
}

// A queries and sees p; p is written again; B queries; A prunes p on a fresh
// connection, not knowing which answer it saw: the second write must stay.
TEST_F(HandleRequestTest, PruneCleanFromAFreshConnectionKeepsAPathWrittenAgainAfterAnAnswer) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("p");
    record_change("once");
    ConnectionSnapshots a;
    ConnectionSnapshots b;
    ASSERT_EQ(send(request(query(repo_)), a), dirty({"once", "p"}));
    record_change("p");
    ASSERT_EQ(send(request(query(repo_)), b), dirty({"once", "p"}));

    // A new connection with no answers of its own, which is what a client has after connecting
    // again.
    ConnectionSnapshots a_again;
    // The root's last answer covers both writes of p, but an earlier answer had listed p before
    // the second one, and that may be the one this client saw. "once" did not change between the
    // two answers, so it can go.
    EXPECT_EQ(send(request(prune(repo_, {"p", "once"})), a_again), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_)), b), dirty({"p"}));
    // B, whose connection saw the second write, may prune it.
    EXPECT_EQ(send(request(prune(repo_, {"p"})), b), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_)), b), dirty({}));
}

}  // namespace
}  // namespace tq
