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

namespace tq {
namespace {

using namespace std::chrono_literals;
using protocol::DaemonResponse;
using testing::UnorderedElementsAre;

const std::string NONCE(64, 'a');

std::string request(const nlohmann::json& command, const std::string& nonce = NONCE) {
    return nlohmann::json{{"nonce", nonce}, {"command", command}}.dump();
}
nlohmann::json query(const std::string& root) { return {{"QueryDirty", {{"repo_root", root}}}}; }
nlohmann::json reset(const std::string& root) { return {{"ResetDirty", {{"repo_root", root}}}}; }
nlohmann::json prune(const std::string& root, const std::vector<std::string>& paths) {
    return {{"PruneClean", {{"repo_root", root}, {"clean_paths", paths}}}};
}

DaemonResponse dirty(std::vector<std::string> paths) { return protocol::DirtyPaths{std::move(paths)}; }

// The answer with an encoded list turned back into its paths, sorted, so
// answers compare by what the client would read.
std::optional<DaemonResponse> decoded(std::optional<DaemonResponse> answer) {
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
    auto taken = std::async(std::launch::async, [&] { return state.lock().has_value(); });
    return taken.wait_for(5s) == std::future_status::ready && taken.get();
}

// Runs one request on a context of its own to the end, as a connection's
// worker would; an exception from the request travels on.
CommandAnswer run_request(const std::string& line, DaemonState& state, WatcherHandle& watcher,
                          ShutdownSignal& shutdown, ConnectionSnapshots& snapshots) {
    asio::io_context worker(1);
    std::optional<CommandAnswer> answer;
    std::exception_ptr failure;
    asio::co_spawn(worker, handle_request(line, NONCE, state, watcher, shutdown, snapshots),
                   [&](std::exception_ptr error, CommandAnswer result) {
                       failure = error;
                       answer = std::move(result);
                   });
    worker.run();
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(answer) << "the request never completed";
    return answer ? std::move(*answer) : std::nullopt;
}

void break_lock(DaemonState& state) {
    try {
        auto guard = state.lock();
        throw std::runtime_error("fails while holding the state lock");
    } catch (const std::runtime_error&) {
    }
}

class HandleRequestTest : public testing::Test {
protected:
    HandleRequestTest() {
        auto fake = std::make_unique<test::FakeWatcher>();
        fake_ = fake.get();
        watcher_ = std::make_unique<WatcherHandle>(std::move(fake));
        repo_ = (dir_.path() / "repo").string();
        std::filesystem::create_directory(repo_);
        key_ = NativePath(resolve_repo_root(repo_));
    }

    std::optional<DaemonResponse> send(const std::string& line, ConnectionSnapshots& snapshots) {
        return decoded(run_request(line, state_, *watcher_, shutdown_, snapshots));
    }
    std::optional<DaemonResponse> send(const std::string& line) { return send(line, snapshots_); }

    // Runs `change` on the record of the test's repository under the state
    // lock, as the event intake would.
    template <class Change>
    void with_record(Change change) {
        auto guard = state_.lock();
        ASSERT_TRUE(guard);
        auto& data = guard->data();
        auto found = data.repos.find(key_);
        ASSERT_NE(found, data.repos.end());
        change(data, found->second);
    }

    // An event that touches `path`, numbered as the event intake numbers
    // them, and dropping the encoded list as the intake does.
    void record_change(const std::string& path) {
        with_record([&](StateData& data, RepoState& repo) {
            repo.dirty[path] = ++data.event_sequence;
            repo.encoded_dirty.reset();
        });
    }

    std::size_t record_count() {
        auto guard = state_.lock();
        return guard ? guard->data().repos.size() : 0;
    }

    bool shutdown_raised() {
        bool raised = false;
        shutdown_.async_wait([&](asio::error_code error) { raised = !error; });
        io_.poll();
        io_.restart();
        return raised;
    }

    test::TempDir dir_;
    std::string repo_;
    NativePath key_{NativeString()};
    asio::io_context io_;
    DaemonState state_;
    test::FakeWatcher* fake_ = nullptr;
    std::unique_ptr<WatcherHandle> watcher_;
    ShutdownSignal shutdown_{io_.get_executor()};
    ConnectionSnapshots snapshots_;
};

TEST_F(HandleRequestTest, UndecodableLinesAreMalformedWhateverTheNonce) {
    for (const std::string& line : {std::string(), std::string("   "), std::string("{"), std::string("\"Ping\""),
                                   "{\"nonce\":\"" + NONCE + "\"}", std::string("{\"nonce\":\"bad\",\"command\":\"ping\"}")}) {
        EXPECT_EQ(send(line), DaemonResponse(protocol::Error{"Malformed IPC JSON"})) << line;
    }
    EXPECT_TRUE(fake_->watched().empty());
}

TEST_F(HandleRequestTest, WrongNonceExecutesNothing) {
    std::string one_byte_off = NONCE;
    one_byte_off[40] = 'b';
    for (const std::string& nonce : {one_byte_off, NONCE.substr(1), NONCE + "a", std::string()}) {
        for (const nlohmann::json& command : {nlohmann::json("Shutdown"), query(repo_), nlohmann::json("Ping")}) {
            EXPECT_EQ(send(request(command, nonce)),
                      DaemonResponse(protocol::Error{"Invalid daemon authentication nonce"}));
        }
    }
    EXPECT_FALSE(shutdown_raised());
    EXPECT_TRUE(fake_->watched().empty());
    EXPECT_EQ(record_count(), 0u);
}

TEST_F(HandleRequestTest, PingCountsRecords) {
    const std::uint32_t pid = platform::current_process_id();
    EXPECT_EQ(send(request("Ping")), DaemonResponse(protocol::Pong{pid, 0}));
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request("Ping")), DaemonResponse(protocol::Pong{pid, 1}));
}

TEST_F(HandleRequestTest, FirstQueryRegistersThenAnswersWithoutConsuming) {
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_THAT(fake_->watched(), testing::ElementsAre(key_.text()));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));

    record_change("src/main.c");
    record_change("docs/notes.md");
    record_change("src/main.c");
    for (int round = 0; round < 2; ++round) {
        auto answer = send(request(query(repo_)));
        ASSERT_TRUE(answer && std::holds_alternative<protocol::DirtyPaths>(*answer));
        EXPECT_THAT(std::get<protocol::DirtyPaths>(*answer).paths, UnorderedElementsAre("src/main.c", "docs/notes.md"));
    }
    EXPECT_EQ(fake_->watched().size(), 1u);
}

TEST_F(HandleRequestTest, SpellingsOfOneDirectoryShareARecord) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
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
    EXPECT_EQ(record_count(), 0u);
    EXPECT_EQ(send(request(query(missing))), failed);
    EXPECT_EQ(fake_->watched().size(), 2u);
}

TEST_F(HandleRequestTest, FlaggedRecordWarmsUpOnceWithItsSetEmptied) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("lost.txt");
    with_record([](StateData&, RepoState& repo) { repo.needs_rescan = true; });
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    EXPECT_EQ(fake_->watched().size(), 1u);
}

TEST_F(HandleRequestTest, UnknownRootsAreAckedWithoutARecord) {
    EXPECT_EQ(send(request(reset(repo_))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(prune(repo_, {"a"}))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(record_count(), 0u);
    EXPECT_TRUE(fake_->watched().empty());
}

TEST_F(HandleRequestTest, ResetDirtyEmptiesAndUnflags) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("a");
    with_record([](StateData&, RepoState& repo) { repo.needs_rescan = true; });
    EXPECT_EQ(send(request(reset(repo_))), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
}

TEST_F(HandleRequestTest, PruneCleanRemovesExactMatchesOnly) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    for (const char* path : {"src", "src/util.h", "a.txt", "B.txt"}) record_change(path);
    ASSERT_TRUE(send(request(query(repo_))));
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

    ConnectionSnapshots pruner;
    EXPECT_EQ(send(request(prune(repo_, {"seen", "unseen"})), pruner), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request(query(repo_)), querier), dirty({"unseen"}));
}

TEST_F(HandleRequestTest, QueryAndPruneTakeInQueuedChangesWithoutTheStateLock) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    ASSERT_EQ(send(request(query(repo_))), dirty({}));
    std::string pending = "queued.txt";
    bool lock_was_free = true;
    fake_->on_sync([&] {
        lock_was_free = lock_was_free && lock_is_free(state_);
        if (!pending.empty()) record_change(pending);
    });
    EXPECT_EQ(send(request(query(repo_))), dirty({"queued.txt"}));

    // The write that reaches the daemon only during the prune is newer than
    // the answer above, so it stays.
    EXPECT_EQ(send(request(prune(repo_, {"queued.txt"}))), DaemonResponse(protocol::Ack{}));
    pending.clear();
    EXPECT_EQ(send(request(query(repo_))), dirty({"queued.txt"}));
    EXPECT_TRUE(lock_was_free);
}

TEST_F(HandleRequestTest, LostRootIsRegisteredAgainByTheNextQuery) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("before-loss");
    with_record([](StateData&, RepoState& repo) {
        repo.needs_rewatch = true;
        repo.needs_rescan = true;
    });

    fake_->on_watch([](NativeStringView) -> Result<void> { return Error("No path was found."); });
    EXPECT_EQ(send(request(query(repo_))),
              DaemonResponse(protocol::Error{"Failed to watch " + native_to_utf8_lossy(key_.text()) + ": No path was found."}));
    with_record([](StateData&, RepoState& repo) { EXPECT_TRUE(repo.needs_rewatch && repo.needs_rescan); });

    fake_->on_watch({});
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    EXPECT_EQ(fake_->watched().size(), 3u);
    EXPECT_EQ(record_count(), 1u);
}

TEST_F(HandleRequestTest, RootLostAgainWhileRegisteringStaysFlagged) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    on_watch_event(state_, WatchRootLost{key_.text()});

    // The watch comes back, and is lost again before the answer is made.
    fake_->on_watch([&](NativeStringView) -> Result<void> {
        on_watch_event(state_, WatchRootLost{key_.text()});
        return {};
    });
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    with_record([](StateData&, RepoState& repo) { EXPECT_TRUE(repo.needs_rewatch && repo.needs_rescan); });

    fake_->on_watch({});
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    EXPECT_EQ(fake_->watched().size(), 3u);
}

TEST_F(HandleRequestTest, ForgottenRootIsRegisteredAgainAsANewRoot) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    record_change("before");
    const ForgetBounds idle_at_once{1ns, 1h};
    EXPECT_EQ(forget_roots(state_, *watcher_, idle_at_once), 1u);
    EXPECT_THAT(fake_->unwatched(), testing::ElementsAre(key_.text()));
    EXPECT_EQ(record_count(), 0u);
    EXPECT_EQ(send(request(nlohmann::json("Ping"))),
              DaemonResponse(protocol::Pong{platform::current_process_id(), 0}));
    // An event still on its way finds no record.
    on_watch_event(state_, WatchEvent{{key_.text() + NativeString(1, '/') + native_from_utf8("late")}, false});

    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    EXPECT_EQ(fake_->watched().size(), 2u);
}

// The removal of a root's watches is queued after a registration already
// under way; the query must register once more, after the removal.
TEST_F(HandleRequestTest, RootForgottenWhileARegistrationIsUnderWayIsRegisteredAgain) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    on_watch_event(state_, WatchRootLost{key_.text()});
    int registrations = 0;
    fake_->on_watch([&](NativeStringView) -> Result<void> {
        if (++registrations == 1) {
            EXPECT_EQ(forget_roots(state_, *watcher_, ForgetBounds{0h, 0s}), 1u);
        }
        return {};
    });
    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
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
        send(request(reset(repo_)));
        record_change("old");
        for (int round = 0; round < 2; ++round) ASSERT_EQ(send(request(query(repo_))), dirty({"old"})) << c.name;
        c.change();
        for (const auto& expected : c.answers) EXPECT_EQ(send(request(query(repo_))), expected) << c.name;
    }
}

TEST_F(HandleRequestTest, RegistrationRunsWithoutTheStateLock) {
    bool lock_was_free = false;
    fake_->on_watch([&](NativeStringView) -> Result<void> {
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
        fake_->on_watch([&](NativeStringView) -> Result<void> {
            auto guard = state.lock();
            guard->data().repos[key_].dirty["after-winner"] = ++guard->data().event_sequence;
            if (loser_fails) return Error("Error sending to internal channel");
            return {};
        });
        const auto answer = run_request(request(query(repo_)), state, *watcher_, shutdown_, snapshots_);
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
    std::vector<std::optional<DaemonResponse>> answers(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            ConnectionSnapshots own;
            answers[i] = decoded(run_request(request(query(repo_)), state_, *watcher_, shutdown_, own));
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer);
        EXPECT_TRUE(std::holds_alternative<protocol::WarmingUp>(*answer) || *answer == dirty({}));
    }
    EXPECT_EQ(record_count(), 1u);
}

TEST_F(HandleRequestTest, BrokenStateLockEndsStateCommandsAsInternalFault) {
    ASSERT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    break_lock(state_);
    EXPECT_EQ(send(request("Ping")), DaemonResponse(protocol::Pong{platform::current_process_id(), 0}));
    EXPECT_EQ(send(request(query(repo_))), std::nullopt);
    EXPECT_EQ(send(request(query(dir_.path().string()))), std::nullopt);
    EXPECT_EQ(send(request(reset(repo_))), std::nullopt);
    EXPECT_EQ(send(request(prune(repo_, {"a"}))), std::nullopt);
    EXPECT_EQ(send(request("Shutdown")), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request("nonsense")), DaemonResponse(protocol::Error{"Malformed IPC JSON"}));
}

TEST_F(HandleRequestTest, BrokenWatcherLockSkipsRegistration) {
    fake_->on_watch([](NativeStringView) -> Result<void> { throw std::runtime_error("registration blew up"); });
    EXPECT_THROW(send(request(query(repo_))), std::runtime_error);
    EXPECT_EQ(record_count(), 0u);

    EXPECT_EQ(send(request(query(repo_))), DaemonResponse(protocol::WarmingUp{}));
    EXPECT_EQ(send(request(query(repo_))), dirty({}));
    EXPECT_EQ(fake_->watched().size(), 1u);
}

TEST_F(HandleRequestTest, ShutdownRaisesTheSignalAndIsAcked) {
    EXPECT_EQ(send(request("Shutdown")), DaemonResponse(protocol::Ack{}));
    EXPECT_EQ(send(request("Shutdown")), DaemonResponse(protocol::Ack{}));
    EXPECT_TRUE(shutdown_raised());
    EXPECT_FALSE(shutdown_raised());
}

}  // namespace
}  // namespace tq
