#ifdef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/watcher.hpp"
#include "platform/windows/watcher_win32.hpp"
#include "temp_dir.hpp"
#include "watcher_waits.hpp"
#include "wine.hpp"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::IsSupersetOf;

void write_file(const fs::path& path, const std::string& text = "x") {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

std::string utf8(NativeStringView text) { return native_to_utf8_lossy(text); }

// Collects what the watcher delivers. Outlives the watcher in every test.
class Deliveries {
public:
    WatchCallback callback() {
        return [this](WatchDelivery delivery) {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(delivery));
        };
    }

    // Reported paths below `root`, relative to it, with "/" between names.
    std::set<std::string> below(const NativeString& root) {
        std::string prefix = utf8(root) + "\\";
        std::set<std::string> paths;
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            const auto* event = std::get_if<WatchEvent>(&item);
            if (event == nullptr) continue;
            for (const auto& path : event->paths) {
                std::string text = utf8(path);
                if (!text.starts_with(prefix)) continue;
                text.erase(0, prefix.size());
                for (char& c : text) {
                    if (c == '\\') c = '/';
                }
                paths.insert(text);
            }
        }
        return paths;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

    bool has_rescan() {
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            if (const auto* event = std::get_if<WatchEvent>(&item); event && event->needs_rescan) return true;
        }
        return false;
    }

    // The paths of each failure delivered, in order.
    std::vector<std::vector<std::string>> failures() {
        std::vector<std::vector<std::string>> all;
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            const auto* failure = std::get_if<WatchFailure>(&item);
            if (failure == nullptr) continue;
            auto& paths = all.emplace_back();
            for (const auto& path : failure->error.paths) paths.push_back(utf8(path));
        }
        return all;
    }

    std::vector<std::string> lost_roots() {
        std::vector<std::string> roots;
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            if (const auto* lost = std::get_if<WatchRootLost>(&item)) roots.push_back(utf8(lost->root));
        }
        return roots;
    }

private:
    std::mutex mutex_;
    std::vector<WatchDelivery> items_;
};

// A watched tree: the root is registered by its final path, as the daemon does.
class Win32WatcherTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "repo" / "src" / "deep");
        root_path = dir.path() / "repo";
        root = *platform::final_path(root_path.u16string());
    }

    std::unique_ptr<Watcher> start(WatcherOptions options = {}, platform::Win32WatcherSeams seams = {}) {
        auto watcher = platform::create_win32_watcher(deliveries.callback(), options, std::move(seams));
        EXPECT_TRUE(watcher) << watcher.error().message();
        auto watched = test::watch_and_wait(**watcher, root);
        EXPECT_TRUE(watched) << watched.error().message();
        return std::move(*watcher);
    }

    NativeString final_path(const fs::path& path) { return *platform::final_path(path.u16string()); }

    test::TempDir dir;
    fs::path root_path;
    NativeString root;
    Deliveries deliveries;
};

// Every check below follows a sync and never polls: a sync must have handed
// over every change completed before it.
TEST_F(Win32WatcherTest, ASyncDeliversEveryChangeMadeBeforeIt) {
    auto watcher = start();
    write_file(root_path / "top.txt");
    write_file(root_path / "src" / "deep" / "main.c");
    // A record with a one-character name is shorter than the declared structure.
    write_file(root_path / "a");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), IsSupersetOf({"top.txt", "src/deep/main.c", "a"}));

    fs::remove(root_path / "top.txt");
    write_file(root_path / "src" / "deep" / "main.c", "more");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), IsSupersetOf({"top.txt", "src/deep/main.c"}));
}

// A nested root's cookies show in the outer root's records too.
TEST_F(Win32WatcherTest, SyncCookiesAreNeitherReportedNorLeftBehind) {
    auto watcher = start();
    NativeString inner = *platform::final_path((root_path / "src").u16string());
    ASSERT_TRUE(test::watch_and_wait(*watcher, inner));
    for (int i = 0; i < 3; ++i) test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), testing::IsEmpty());
    EXPECT_THAT(deliveries.below(inner), testing::IsEmpty());
    for (const auto& entry : fs::recursive_directory_iterator(root_path)) {
        EXPECT_EQ(entry.path().filename().string().find("sync-cookie"), std::string::npos) << entry.path();
    }
}

TEST_F(Win32WatcherTest, ANewDirectoryBringsEverythingMadeInItAtOnce) {
    auto watcher = start();
    fs::create_directories(root_path / "new" / "inner");
    write_file(root_path / "new" / "a.txt");
    write_file(root_path / "new" / "inner" / "b.txt");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), IsSupersetOf({"new", "new/a.txt", "new/inner", "new/inner/b.txt"}));

    // And the new directory is watched from then on.
    write_file(root_path / "new" / "inner" / "later.txt");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), Contains("new/inner/later.txt"));
}

TEST_F(Win32WatcherTest, ARenameReportsBothNames) {
    write_file(root_path / "src" / "old.txt");
    auto watcher = start();
    fs::rename(root_path / "src" / "old.txt", root_path / "src" / "new.txt");
    fs::rename(root_path / "src" / "deep", root_path / "moved");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), IsSupersetOf({"src/old.txt", "src/new.txt", "src/deep", "moved"}));
}

TEST_F(Win32WatcherTest, EventsInsideARenamedDirectoryCarryTheNewName) {
    TQ_SKIP_UNDER_WINE("Wine keeps reporting the old name inside a renamed directory");
    auto watcher = start();
    fs::rename(root_path / "src", root_path / "source");
    test::sync_and_wait(*watcher, root);
    write_file(root_path / "source" / "deep" / "x.c");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), Contains("source/deep/x.c"));
}

TEST_F(Win32WatcherTest, ASmallReadBufferOverflowsIntoARescan) {
    auto watcher = start(WatcherOptions{1});
    for (int i = 0; i < 300; ++i) write_file(root_path / ("file-with-a-long-name-" + std::to_string(i) + ".txt"));
    test::sync_and_wait(*watcher, root);
    EXPECT_TRUE(deliveries.has_rescan());
}

struct LossCase {
    const char* name;
    void (*lose)(const fs::path& root);
    // Wine keeps a directory that a Wine process deleted while a handle to it
    // is open, and reports no pending deletion either.
    bool is_shown_by_wine;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class Win32WatcherLossTest : public Win32WatcherTest, public testing::WithParamInterface<LossCase> {};

TEST_P(Win32WatcherLossTest, ALostRootIsReportedAndCanBeWatchedAgain) {
    if (!GetParam().is_shown_by_wine) TQ_SKIP_UNDER_WINE("Wine keeps a deleted directory while it is open");
    auto watcher = start();
    GetParam().lose(root_path);
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.lost_roots(), testing::ElementsAre(utf8(root)));

    fs::create_directories(root_path);
    auto again = test::watch_and_wait(*watcher, root);
    ASSERT_TRUE(again) << again.error().message();
    write_file(root_path / "back.txt");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), Contains("back.txt"));
    EXPECT_EQ(deliveries.lost_roots().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Win32WatcherLossTest,
    testing::Values(LossCase{"Deleted", [](const fs::path& root) { fs::remove_all(root); }, false},
                    LossCase{"MovedAway", [](const fs::path& root) { fs::rename(root, root.parent_path() / "gone"); },
                             true}));

// A root that refuses the sync's cookie (read-only, or its ACL forbids us)
// has nothing whose record proves the changes before it are in: each sync
// names that root alone as one it cannot vouch for, until the cookie is
// taken again.
TEST_F(Win32WatcherTest, ARootThatRefusesTheCookieIsNamedAtEverySyncUntilItTakesItAgain) {
    fs::create_directories(dir.path() / "other");
    NativeString other = final_path(dir.path() / "other");
    std::atomic<bool> is_refusing{true};
    platform::Win32WatcherSeams seams;
    seams.cookie_error = [&](NativeStringView at) {
        return is_refusing && at == root ? DWORD{ERROR_ACCESS_DENIED} : DWORD{ERROR_SUCCESS};
    };
    auto watcher = start({}, seams);
    ASSERT_TRUE(test::watch_and_wait(*watcher, other));

    for (int i = 0; i < 100; ++i) write_file(root_path / ("change-" + std::to_string(i) + ".txt"));
    test::sync_and_wait(*watcher, root);
    test::sync_and_wait(*watcher, root);
    using Paths = std::vector<std::string>;
    EXPECT_THAT(deliveries.failures(), testing::ElementsAre(Paths{utf8(root)}, Paths{utf8(root)}));

    is_refusing = false;
    write_file(root_path / "after.txt");
    test::sync_and_wait(*watcher, root);
    EXPECT_EQ(deliveries.failures().size(), 2u);
    EXPECT_THAT(deliveries.below(root), Contains("after.txt"));
}

// A sync asked for while its root's cookie is on its way needs a cookie of
// its own once that one comes, or it waits for some unrelated change to wake
// the watcher. The seam asks for it on the watcher's thread just before the
// first cookie is made, so that its wake-up always comes before that
// cookie's record.
TEST_F(Win32WatcherTest, ASyncAskedForWhileACookieIsOnItsWayIsAnswered) {
    std::atomic<Watcher*> watching{nullptr};
    auto second = std::make_shared<std::promise<void>>();
    platform::Win32WatcherSeams seams;
    seams.cookie_error = [&](NativeStringView) {
        if (Watcher* watcher = watching.exchange(nullptr)) watcher->sync(root, [second] { second->set_value(); });
        return DWORD{ERROR_SUCCESS};
    };
    auto watcher = start({}, seams);
    watching = watcher.get();
    test::sync_and_wait(*watcher, root);
    ASSERT_EQ(watching.load(), nullptr) << "no cookie was made";
    auto answered = second->get_future();
    if (answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
    ADD_FAILURE() << "the sync asked for while the cookie was on its way was still waiting after 30 s";
    // A change may wake such a sync; the watcher's end answers it anyway.
    for (int i = 0; i < 20 && answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
        write_file(root_path / ("wake-" + std::to_string(i)));
    }
}

// Syncs asked for from several threads at once are each answered, whichever
// cookie is on its way when they come.
TEST_F(Win32WatcherTest, EverySyncAskedForFromSeveralThreadsIsAnswered) {
    auto watcher = start();
    constexpr int THREADS = 4;
    constexpr int SYNCS_EACH = 25;
    std::vector<std::future<void>> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < SYNCS_EACH; ++i) test::sync_and_wait(*watcher, root);
        }));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto& thread : threads) {
        if (thread.wait_until(deadline) == std::future_status::ready) continue;
        ADD_FAILURE() << "a sync was still waiting after 30 s";
        // A change may wake such a sync; the watcher's end answers it anyway.
        for (int i = 0; i < 20 && thread.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
            write_file(root_path / ("wake-" + std::to_string(i)));
        }
        watcher->stop();
    }
}

// A sync asked for without waiting for it.
std::future<void> sync_later(Watcher& watcher, NativeStringView root) {
    auto completed = std::make_shared<std::promise<void>>();
    auto done = completed->get_future();
    watcher.sync(root, [completed] { completed->set_value(); });
    return done;
}

bool is_answered(std::future<void>& sync) { return sync.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// Each root is vouched for by its own cookie: one whose cookie's record never
// comes holds up its own syncs and those of the roots it is nested in (under
// Wine, an outer root's handle may not report inside a nested root's
// directory), never another root's.
TEST_F(Win32WatcherTest, ASyncWaitsOnlyForTheCookiesOfItsOwnTree) {
    fs::create_directories(dir.path() / "other");
    NativeString other = final_path(dir.path() / "other");
    NativeString inner = final_path(root_path / "src");
    platform::Win32WatcherSeams seams;
    seams.drops_cookie_record = [&](NativeStringView at) { return at == inner; };
    auto watcher = start({}, seams);
    ASSERT_TRUE(test::watch_and_wait(*watcher, inner));
    ASSERT_TRUE(test::watch_and_wait(*watcher, other));

    auto outer_synced = sync_later(*watcher, root);
    auto inner_synced = sync_later(*watcher, inner);
    write_file(dir.path() / "other" / "x");
    test::sync_and_wait(*watcher, other);
    EXPECT_THAT(deliveries.below(other), Contains("x"));
    EXPECT_FALSE(is_answered(outer_synced));
    EXPECT_FALSE(is_answered(inner_synced));
    EXPECT_THAT(deliveries.failures(), testing::IsEmpty());
    // Stopping answers them.
    watcher.reset();
    EXPECT_TRUE(is_answered(outer_synced));
    EXPECT_TRUE(is_answered(inner_synced));
}

// The thread lists a registered tree a slice at a time: another root's sync
// asked for during the walk is answered before the registration, which waits
// for its tree to be listed. The seam asks for that sync from inside the
// walk, and makes each listing of the large tree slow enough that a
// registration listed at once would end first.
TEST_F(Win32WatcherTest, AnotherRootsSyncIsAnsweredDuringARegistrationsWalk) {
    const fs::path large_path = dir.path() / "large";
    for (int t = 0; t < 20; ++t) {
        for (int s = 0; s < 15; ++s) fs::create_directories(large_path / ("t" + std::to_string(t)) / ("s" + std::to_string(s)));
    }
    NativeString large = final_path(large_path);
    std::atomic<Watcher*> watching{nullptr};
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard lock(order_mutex);
        order.push_back(what);
    };
    platform::Win32WatcherSeams seams;
    seams.listing_error = [&](NativeStringView directory) {
        if (!directory.starts_with(large)) return DWORD{ERROR_SUCCESS};
        if (Watcher* watcher = watching.exchange(nullptr)) watcher->sync(root, [&] { note("sync of the small root"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return DWORD{ERROR_SUCCESS};
    };
    auto watcher = start({}, seams);
    watching = watcher.get();
    auto registered = std::make_shared<std::promise<void>>();
    watcher->watch(large, [&, registered](Result<void> result) {
        EXPECT_TRUE(result) << result.error().message();
        note("registration of the large root");
        registered->set_value();
    });
    registered->get_future().wait();
    test::sync_and_wait(*watcher, root);
    std::lock_guard lock(order_mutex);
    EXPECT_THAT(order, testing::ElementsAre("sync of the small root", "registration of the large root"));
}

struct ListingCase {
    const char* name;
    DWORD error;
    // Whether the error may pass, so that the directory is listed again at
    // each sync; otherwise (gone, unreadable) it is skipped.
    bool is_retried;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class Win32WatcherListingTest : public Win32WatcherTest, public testing::WithParamInterface<ListingCase> {};

// What is in a new directory comes only from listing it (Wine reports
// nothing for files made in it at once): until a listing succeeds, the
// directory's roots must be told they cannot be vouched for, and no other.
TEST_P(Win32WatcherListingTest, ADirectoryThatCannotBeListedIsNamedAtEverySyncUntilItIs) {
    fs::create_directories(dir.path() / "other");
    NativeString other = final_path(dir.path() / "other");
    NativeString failing = root + u"\\new";
    std::atomic<bool> is_failing{true};
    platform::Win32WatcherSeams seams;
    seams.listing_error = [&](NativeStringView directory) {
        return is_failing && directory == failing ? GetParam().error : DWORD{ERROR_SUCCESS};
    };
    auto watcher = start({}, seams);
    ASSERT_TRUE(test::watch_and_wait(*watcher, other));

    fs::create_directories(root_path / "new");
    write_file(root_path / "new" / "a.txt");
    test::sync_and_wait(*watcher, root);
    test::sync_and_wait(*watcher, root);
    using Paths = std::vector<std::string>;
    if (!GetParam().is_retried) {
        EXPECT_THAT(deliveries.failures(), testing::IsEmpty());
        return;
    }
    // Named when it failed, then at each sync.
    EXPECT_THAT(deliveries.failures(), testing::Each(Paths{utf8(failing)}));
    EXPECT_GE(deliveries.failures().size(), 2u);

    is_failing = false;
    test::sync_and_wait(*watcher, root);
    std::size_t failures = deliveries.failures().size();
    test::sync_and_wait(*watcher, root);
    EXPECT_EQ(deliveries.failures().size(), failures);
    EXPECT_THAT(deliveries.below(root), IsSupersetOf({"new", "new/a.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Errors, Win32WatcherListingTest,
                         testing::Values(ListingCase{"OutOfMemory", ERROR_NOT_ENOUGH_MEMORY, true},
                                         ListingCase{"OutOfResources", ERROR_NO_SYSTEM_RESOURCES, true},
                                         ListingCase{"SharingViolation", ERROR_SHARING_VIOLATION, true},
                                         ListingCase{"Unreadable", ERROR_ACCESS_DENIED, false},
                                         ListingCase{"Gone", ERROR_PATH_NOT_FOUND, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under Wine a directory that existed before the watch is watched only once
// it has been listed: one that fails at registration is listed again at the
// next sync, and its changes come from then on.
TEST_F(Win32WatcherTest, ADirectoryThatFailsToListAtRegistrationIsListedAtTheNextSync) {
    NativeString failing = root + u"\\src\\deep";
    std::atomic<bool> is_failing{true};
    platform::Win32WatcherSeams seams;
    seams.listing_error = [&](NativeStringView directory) {
        return is_failing && directory == failing ? DWORD{ERROR_NOT_ENOUGH_MEMORY} : DWORD{ERROR_SUCCESS};
    };
    auto watcher = start({}, seams);
    EXPECT_THAT(deliveries.failures(), testing::ElementsAre(std::vector<std::string>{utf8(failing)}));

    is_failing = false;
    test::sync_and_wait(*watcher, root);
    write_file(root_path / "src" / "deep" / "later.c");
    test::sync_and_wait(*watcher, root);
    EXPECT_EQ(deliveries.failures().size(), 1u);
    EXPECT_THAT(deliveries.below(root), Contains("src/deep/later.c"));
}

// An exception that ends the watcher's thread cancels its reads and waits for
// them: syncs are answered with a failure from then on, and the watcher can
// still be destroyed.
TEST_F(Win32WatcherTest, AnExceptionEndingTheThreadLeavesSyncsAnsweredAndTheWatcherDestroyable) {
    std::atomic<bool> is_throwing{false};
    platform::Win32WatcherSeams seams;
    seams.listing_error = [&](NativeStringView) -> DWORD {
        if (is_throwing) throw std::runtime_error("planted");
        return ERROR_SUCCESS;
    };
    auto watcher = start({}, seams);
    is_throwing = true;
    fs::create_directories(root_path / "new");
    test::sync_and_wait(*watcher, root);
    // Until the thread has ended, each sync may still be answered by a round.
    for (int i = 0; i < 50 && deliveries.failures().empty(); ++i) test::sync_and_wait(*watcher, root);
    ASSERT_FALSE(deliveries.failures().empty());
    watcher.reset();
}

// A change followed, in the same buffer of records, by a rename of one of its
// ancestors belongs to the name the ancestor had when the change was made.
struct AncestorRenameCase {
    const char* name;
    // Before the watcher is synced and its deliveries cleared.
    void (*prepare)(const fs::path& root);
    void (*change)(const fs::path& root);
    std::vector<std::string> expected;
    // The directories `change` makes.
    std::vector<std::string> made;
    // Wine reports a change inside a directory renamed before it under the
    // directory's old name.
    bool is_shown_by_wine;
};

void PrintTo(const AncestorRenameCase& c, std::ostream* os) { *os << c.name; }

class Win32WatcherAncestorRenameTest : public Win32WatcherTest,
                                       public testing::WithParamInterface<AncestorRenameCase> {
protected:
    // Whether a file made in each of `directories` and removed again is
    // reported under its name. Wine's server finds the directories it
    // watches by inode number, and when a watching handle closes it keeps
    // the entries of the subdirectories two levels below, even once they
    // are deleted. A directory made later, by any process of the same server
    // (the tests run side by side), that gets one of those inode numbers is
    // taken for the old one: Wine adds no watch for it and reports nothing
    // done in it, or reports it under the old one's parent.
    bool are_reported(Watcher& watcher, const std::vector<fs::path>& directories) {
        for (const auto& directory : directories) write_file(directory / "probe");
        test::sync_and_wait(watcher, root);
        std::set<std::string> reported = deliveries.below(root);
        bool are_all = std::all_of(directories.begin(), directories.end(), [&](const fs::path& directory) {
            std::string relative = (directory.lexically_relative(root_path) / "probe").generic_string();
            return reported.contains(relative);
        });
        for (const auto& directory : directories) fs::remove(directory / "probe");
        test::sync_and_wait(watcher, root);
        return are_all;
    }
};

TEST_P(Win32WatcherAncestorRenameTest, AChangeKeepsTheNameItWasMadeUnder) {
    if (!GetParam().is_shown_by_wine) TQ_SKIP_UNDER_WINE("Wine names changes inside a renamed directory by its old name");
    auto watcher = start();
    // Under Wine, a trial in a directory Wine does not watch shows nothing:
    // its directories are probed before and after the change.
    bool is_probed = test::running_under_wine();
    int shown = 0;
    // A race of the records with the handling: a few trials, each in a
    // fresh directory of the root.
    for (int trial = 0; trial < 10; ++trial) {
        fs::path trial_root = root_path / ("trial-" + std::to_string(trial));
        fs::create_directories(trial_root);
        GetParam().prepare(trial_root);
        test::sync_and_wait(*watcher, root);
        std::vector<fs::path> prepared{trial_root};
        for (const auto& entry : fs::recursive_directory_iterator(trial_root)) {
            if (entry.is_directory()) prepared.push_back(entry.path());
        }
        if (is_probed && !are_reported(*watcher, prepared)) continue;
        deliveries.clear();
        GetParam().change(trial_root);
        test::sync_and_wait(*watcher, root);
        // A rescan or a failure says the changes cannot be vouched for: honest.
        if (deliveries.has_rescan() || !deliveries.failures().empty()) continue;
        std::vector<fs::path> made;
        for (const auto& name : GetParam().made) made.push_back(trial_root / name);
        if (is_probed && !are_reported(*watcher, made)) continue;
        ++shown;
        std::set<std::string> trial_paths;
        std::string prefix = "trial-" + std::to_string(trial) + "/";
        for (const auto& path : deliveries.below(root)) {
            if (path.starts_with(prefix)) trial_paths.insert(path.substr(prefix.size()));
        }
        ASSERT_THAT(trial_paths, IsSupersetOf(GetParam().expected)) << "trial " << trial;
    }
    if (shown == 0) GTEST_SKIP() << "Wine watched the directories of no trial";
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Win32WatcherAncestorRenameTest,
    testing::Values(
        AncestorRenameCase{"DeleteThenMoveIntoANewDirectory",
                           [](const fs::path& r) {
                               fs::create_directories(r / "P");
                               write_file(r / "P" / "f");
                           },
                           [](const fs::path& r) {
                               fs::create_directories(r / "N");
                               fs::remove(r / "P" / "f");
                               fs::rename(r / "P", r / "N" / "P");
                           },
                           {"P/f", "P", "N", "N/P"},
                           {"N"},
                           true},
        AncestorRenameCase{"DeepRenameThenMoveIntoANewDirectory",
                           [](const fs::path& r) {
                               fs::create_directories(r / "P" / "S");
                               write_file(r / "P" / "S" / "f");
                           },
                           [](const fs::path& r) {
                               fs::create_directories(r / "N");
                               fs::rename(r / "P" / "S" / "f", r / "P" / "S" / "h");
                               fs::rename(r / "P", r / "N" / "P");
                           },
                           {"P/S/f", "P/S/h", "P", "N", "N/P"},
                           {"N"},
                           true},
        AncestorRenameCase{"MoveIntoANewDirectoryThenDelete",
                           [](const fs::path& r) {
                               fs::create_directories(r / "B");
                               write_file(r / "B" / "f");
                           },
                           [](const fs::path& r) {
                               fs::create_directories(r / "F");
                               fs::rename(r / "B", r / "F" / "B");
                               fs::remove(r / "F" / "B" / "f");
                           },
                           {"B", "F", "F/B", "F/B/f"},
                           {"F"},
                           false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32WatcherTest, AFileRootIsWatchedUntilItGoes) {
    write_file(root_path / "single.txt");
    NativeString file_root = *platform::final_path((root_path / "single.txt").u16string());
    auto watcher = create_watcher(deliveries.callback());
    ASSERT_TRUE(watcher);
    auto watched = test::watch_and_wait(**watcher, file_root);
    ASSERT_TRUE(watched) << watched.error().message();
    test::sync_and_wait(**watcher, file_root);
    EXPECT_TRUE(deliveries.lost_roots().empty());

    fs::remove(root_path / "single.txt");
    test::sync_and_wait(**watcher, file_root);
    EXPECT_THAT(deliveries.lost_roots(), testing::ElementsAre(utf8(file_root)));
}

TEST_F(Win32WatcherTest, WhatIsNeitherFileNorDirectoryIsRefused) {
    auto watcher = create_watcher(deliveries.callback());
    ASSERT_TRUE(watcher);
    auto watched = test::watch_and_wait(**watcher, root + u"\\missing");
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().message(), "Input watch path is neither a file nor a directory.");
}

TEST_F(Win32WatcherTest, AnUnwatchedRootReportsNothingUntilWatchedAgain) {
    auto watcher = start();
    NativeString inner = *platform::final_path((root_path / "src").u16string());
    ASSERT_TRUE(test::watch_and_wait(*watcher, inner));
    watcher->unwatch(root);
    // A registration asked for after the removal is carried out after it.
    ASSERT_TRUE(test::watch_and_wait(*watcher, inner));
    write_file(root_path / "src" / "deep" / "main.c");
    write_file(root_path / "top.txt");
    test::sync_and_wait(*watcher, inner);
    // The inner root's paths begin with the outer root's too; only the
    // outer root could report a file above the inner one.
    EXPECT_THAT(deliveries.below(root), testing::Not(Contains("top.txt")));
    EXPECT_THAT(deliveries.below(inner), Contains("deep/main.c"));

    ASSERT_TRUE(test::watch_and_wait(*watcher, root));
    write_file(root_path / "again.txt");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), Contains("again.txt"));
    EXPECT_THAT(deliveries.lost_roots(), testing::IsEmpty());
}

TEST_F(Win32WatcherTest, WatchingARootAgainSucceedsAndKeepsOneReport) {
    auto watcher = start();
    ASSERT_TRUE(test::watch_and_wait(*watcher, root));
    write_file(root_path / "once.txt");
    test::sync_and_wait(*watcher, root);
    EXPECT_THAT(deliveries.below(root), Contains("once.txt"));
    EXPECT_TRUE(deliveries.lost_roots().empty());
}

}  // namespace
}  // namespace tq

#endif
