#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_text.hpp"
#include "inotify_limits.hpp"
#include "platform/linux/inotify_watcher.hpp"
#include "platform/watcher.hpp"
#include "temp_dir.hpp"
#include "watcher_waits.hpp"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::IsSupersetOf;
using testing::UnorderedElementsAreArray;
using test::append_text;

// Writes to one file often enough to overflow the kernel's inotify queue,
// each write adding two events, however long the queue is.
void flood(const fs::path& file) {
    // The write count follows the kernel's limit instead of being fixed. With a limit of 16,384,
    // the loop makes 16,384 writes, which at two events each is twice what the queue holds. The
    // assertion ends only this function, not the test that called it.
    int queue = test::max_queued_events();
    ASSERT_GT(queue, 0) << "cannot read the kernel's inotify queue length";
    for (int i = 0; i < queue; ++i) append_text(file);
}

// Every inotify watch this process holds, read from the kernel's account of
// its descriptors.
int count_inotify_watches() {
    // The kernel prints one line starting with "inotify wd:" for each watch of an inotify
    // descriptor, so counting those lines counts watches. The count covers the whole process: a
    // second live watcher would be included, which is why exact counts need the earlier watcher
    // destroyed first. A descriptor that closes during the scan gives a stream that cannot be read
    // and adds nothing.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("inotify wd:", 0) == 0) ++count;
        }
    }
    return count;
}

// Polls `condition` for a minute at most.
bool wait_until(const std::function<bool()>& condition) {
    // The condition is tested before the deadline on each round, so one that already holds returns
    // true at once. Running out of time gives false, and the caller decides what that means.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Collects what the watcher delivers. Outlives the watcher in every test.
class Deliveries {
public:
    // The hold runs before the mutex is taken. A hold that blocks therefore stops the watcher's
    // thread but not the test's thread, which can still read what was stored earlier. The delivery
    // being held is not yet among the items. The callback keeps a plain pointer to this object.
    WatchCallback callback() {
        return [this](WatchDelivery delivery) {
            if (hold_) hold_(delivery);
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(delivery));
        };
    }

    // Runs before each delivery is stored, on the watcher's thread.
    void set_hold(std::function<void(const WatchDelivery&)> hold) { hold_ = std::move(hold); }

    // Reported paths below `root`, relative to it.
    std::set<std::string> below(const fs::path& root) {
        // The separator in the prefix keeps siblings apart: for root /r/a, the path /r/a/f gives
        // "f", while /r/ab/f and /r/a itself give nothing. Repeats collapse in the set, and its
        // sorted order is what the racing rename test relies on.
        std::string prefix = root.native() + "/";
        std::set<std::string> paths;
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            if (const auto* event = std::get_if<WatchEvent>(&item)) {
                for (const auto& path : event->paths) {
                    if (path.rfind(prefix, 0) == 0) paths.insert(path.substr(prefix.size()));
                }
            }
        }
        return paths;
    }

    // Unlike below(), this keeps repeats, arrival order and paths outside every root. Tests use it
    // to prove that nothing at all was delivered, or to count how much was.
    std::vector<NativeString> all_paths() {
        std::vector<NativeString> paths;
        std::lock_guard lock(mutex_);
        for (const auto& item : items_) {
            if (const auto* event = std::get_if<WatchEvent>(&item)) {
                paths.insert(paths.end(), event->paths.begin(), event->paths.end());
            }
        }
        return paths;
    }

    // The flag is added as 0 or 1, so the result is the number of events that asked for a rescan,
    // not the number of paths they carried.
    int rescans() {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& item : items_) {
            if (const auto* event = std::get_if<WatchEvent>(&item)) count += event->needs_rescan;
        }
        return count;
    }

    // Returns copies made under the lock, so a test can compare an earlier result with a later one
    // while the watcher goes on delivering.
    std::vector<WatchFailure> failures() {
        std::lock_guard lock(mutex_);
        std::vector<WatchFailure> found;
        for (const auto& item : items_) {
            if (const auto* failure = std::get_if<WatchFailure>(&item)) found.push_back(*failure);
        }
        return found;
    }

    // Repeats are kept on purpose: a root reported lost twice appears twice, and an exact match in
    // a test then fails.
    std::vector<NativeString> lost_roots() {
        std::lock_guard lock(mutex_);
        std::vector<NativeString> roots;
        for (const auto& item : items_) {
            if (const auto* lost = std::get_if<WatchRootLost>(&item)) roots.push_back(lost->root);
        }
        return roots;
    }

    // Drops only what is stored at this moment. A delivery still on its way arrives afterwards, so
    // tests sync before they clear.
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    // Not guarded by the mutex, since the callback reads it before locking. It has to be set while
    // nothing is being delivered, as the tests do before their first registration or right after a
    // sync.
    std::function<void(const WatchDelivery&)> hold_;
    std::mutex mutex_;
    std::vector<WatchDelivery> items_;
};

// Gives each test a running watcher whose deliveries land in got_. The root directory is only
// named here, not created, so a test can build its tree first and decide what exists when the root
// is registered.
class InotifyWatcherTest : public testing::Test {
protected:
    void SetUp() override { start(); }

    // The old watcher is destroyed before the new one is made, so its watches are gone from the
    // process-wide count when a test restarts in a loop. Deliveries already collected stay in
    // got_. Passing `calls` selects the Linux factory that accepts replaced system calls;
    // otherwise the general factory is used.
    void start(WatcherOptions options = {}, std::shared_ptr<platform::WalkSystemCalls> calls = nullptr) {
        watcher_.reset();
        auto created = calls ? platform::create_inotify_watcher(got_.callback(), options, std::move(calls))
                             : create_watcher(got_.callback(), options);
        ASSERT_TRUE(created) << created.error().message();
        watcher_ = std::move(*created);
    }

    // Blocks until the registration has succeeded or failed. The assertion returns from this
    // helper only, so a caller goes on after a failure, though the test is marked as failed.
    void watch(const fs::path& root) {
        auto result = test::watch_and_wait(*watcher_, root.native());
        ASSERT_TRUE(result) << result.error().message();
    }

    // Registers `root` and forgets what the registration itself caused.
    void watch_fresh(const fs::path& root) {
        // The order matters: the sync first brings in events left from building the tree, and only
        // then can clearing remove them. Clearing before the sync would let them show up as if the
        // test's own change had caused them.
        watch(root);
        sync(root);
        got_.clear();
    }

    // Waits until what was queued for each of `roots` has been delivered.
    void sync(std::initializer_list<fs::path> roots) {
        for (const fs::path& root : roots) test::sync_and_wait(*watcher_, root.native());
    }
    void sync(const fs::path& root) { sync({root}); }

    std::set<std::string> reported_after_sync(const fs::path& root) {
        sync(root);
        return got_.below(root);
    }

    // The order of these members is needed. The root's path is built from temp_, and members are
    // destroyed in reverse, so the watcher goes first, while got_, which its callback writes to,
    // and the directory still exist.
    test::TempDir temp_;
    fs::path root_ = temp_.path() / "root";
    Deliveries got_;
    std::unique_ptr<Watcher> watcher_;
};

// ---- changes to files

struct FileChangeCase {
    const char* name;
    const char* file;  // relative to the root, created before the watch
    // Gets the full path of the file already created, and makes the one change under test once the
    // root is watched and earlier reports are dropped.
    std::function<void(const fs::path& file)> change;
    std::vector<std::string> expected;  // relative to the root
};

void PrintTo(const FileChangeCase& c, std::ostream* os) { *os << c.name; }

class FileChangeTest : public InotifyWatcherTest, public testing::WithParamInterface<FileChangeCase> {};

TEST_P(FileChangeTest, IsReportedUnderItsPathBelowTheRoot) {
    const auto& c = GetParam();
    // The file and its parents exist before registration, so the changed path can be reported only
    // because of the change. The comparison accepts extra paths, because one operation can cause
    // several events, such as the one for a parent directory.
    fs::path file = root_ / c.file;
    fs::create_directories(file.parent_path());
    append_text(file);
    watch_fresh(root_);
    c.change(file);
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf(c.expected));
}

const auto rename_to_sibling = [](const fs::path& file) { fs::rename(file, file.parent_path() / "renamed"); };

INSTANTIATE_TEST_SUITE_P(
    Changes, FileChangeTest,
    testing::Values(
        FileChangeCase{"created", "f", [](const fs::path& f) { append_text(f.parent_path() / "new"); }, {"new"}},
        FileChangeCase{"modified", "f", [](const fs::path& f) { append_text(f, "more"); }, {"f"}},
        FileChangeCase{"chmod", "f",
                       [](const fs::path& f) { fs::permissions(f, fs::perms::owner_read); }, {"f"}},
        FileChangeCase{"deleted", "f", [](const fs::path& f) { fs::remove(f); }, {"f"}},
        FileChangeCase{"renamed", "f", rename_to_sibling, {"f", "renamed"}},
        FileChangeCase{"created_deep", "a/b/c/f",
                       [](const fs::path& f) { append_text(f.parent_path() / "new"); }, {"a/b/c/new"}},
        FileChangeCase{"modified_deep", "a/b/c/f", [](const fs::path& f) { append_text(f, "more"); }, {"a/b/c/f"}},
        FileChangeCase{"chmod_deep", "a/b/c/f",
                       [](const fs::path& f) { fs::permissions(f, fs::perms::owner_read); }, {"a/b/c/f"}},
        FileChangeCase{"deleted_deep", "a/b/c/f", [](const fs::path& f) { fs::remove(f); }, {"a/b/c/f"}},
        FileChangeCase{"renamed_deep", "a/b/c/f", rename_to_sibling, {"a/b/c/f", "a/b/c/renamed"}},
        FileChangeCase{"renamed_across_directories", "a/f",
                       [](const fs::path& f) {
                           // From root/a/f, two steps up give the root, so the target is root/b/g.
                           // The directory b is new and the file arrives at once, perhaps before b
                           // has a watch, so "b/g" may have to come from listing b instead of from
                           // an event.
                           fs::create_directories(f.parent_path().parent_path() / "b");
                           fs::rename(f, f.parent_path().parent_path() / "b" / "g");
                       },
                       {"a/f", "b", "b/g"}}));

TEST_F(InotifyWatcherTest, RegistrationReportsNothingAndPathsBeginWithTheRootAsGiven) {
    fs::create_directories(root_ / "sub");
    append_text(root_ / "sub" / "f");
    // A root spelled with a trailing separator keeps that spelling.
    std::string spelled = root_.native() + "/";
    // The expected text is the given root followed directly by "sub/f". A watcher that always put
    // in its own separator would report "root//sub/f" and fail.
    ASSERT_TRUE(test::watch_and_wait(*watcher_, spelled));
    sync(root_);
    EXPECT_THAT(got_.all_paths(), IsEmpty());
    append_text(root_ / "sub" / "f");
    sync(root_);
    EXPECT_THAT(got_.all_paths(), Contains(spelled + "sub/f"));
}

// ---- directories that appear

TEST_F(InotifyWatcherTest, DirectoriesCreatedInABurstAreReportedToTheBottom) {
    fs::create_directories(root_);
    watch_fresh(root_);
    // Repeated, because the files often land before the new watches exist.
    for (int i = 0; i < 50; ++i) {
        fs::path top = root_ / ("t" + std::to_string(i));
        // An inotify watch covers one directory, not what lies below it. Here b, c and f can all
        // exist before t0 has its watch, in which case no event names them and only a walk down
        // from t0 finds them.
        fs::create_directories(top / "b" / "c");
        append_text(top / "b" / "c" / "f");
    }
    auto reported = reported_after_sync(root_);
    for (int i = 0; i < 50; ++i) {
        std::string top = "t" + std::to_string(i);
        EXPECT_THAT(reported, IsSupersetOf({top, top + "/b", top + "/b/c", top + "/b/c/f"})) << top;
    }
    // And the new directories are watched from now on.
    got_.clear();
    append_text(root_ / "t7" / "b" / "c" / "later");
    EXPECT_THAT(reported_after_sync(root_), Contains("t7/b/c/later"));
}

TEST_F(InotifyWatcherTest, FilesWrittenAtOnceIntoANewDirectoryAreAllReported) {
    fs::create_directories(root_);
    watch_fresh(root_);
    fs::create_directory(root_ / "d");
    std::vector<std::string> expected{"d"};
    for (int i = 0; i < 200; ++i) {
        // Files written before d has its watch can be found only by listing d, and later ones only
        // by events. The watch must be added before the listing for the two to leave no gap. A
        // file seen both ways is harmless, since the set keeps one copy.
        append_text(root_ / "d" / std::to_string(i));
        expected.push_back("d/" + std::to_string(i));
    }
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf(expected));
}

TEST_F(InotifyWatcherTest, TreeMovedInFromOutsideIsReportedAndWatched) {
    fs::create_directories(root_);
    fs::path outside = temp_.path() / "outside";
    fs::create_directories(outside / "a" / "b");
    append_text(outside / "a" / "b" / "f");
    watch_fresh(root_);
    // A rename gives one event for the directory that moves, and none for what it contains. "a/b"
    // and "a/b/f" can therefore come only from a walk of the arrived tree.
    fs::rename(outside / "a", root_ / "a");
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf({"a", "a/b", "a/b/f"}));
    got_.clear();
    append_text(root_ / "a" / "b" / "g");
    // An exact match: the new file must be named once watched, and nothing left from the move may
    // still come in after the sync.
    EXPECT_THAT(reported_after_sync(root_), ElementsAre("a/b/g"));
}

// ---- renames and removals of directories

class DirectoryRenameTest : public InotifyWatcherTest, public testing::WithParamInterface<std::size_t> {};

// The moved-from and moved-to records of one rename may arrive in two reads;
// the smallest buffer makes that happen often.
TEST_P(DirectoryRenameTest, RenamedDirectoryReportsBothNamesAndLaterChangesUnderTheNewOne) {
    start(WatcherOptions{GetParam()});
    for (int i = 0; i < 20; ++i) fs::create_directories(root_ / ("old" + std::to_string(i)) / "deep");
    watch_fresh(root_);
    for (int i = 0; i < 20; ++i) {
        fs::rename(root_ / ("old" + std::to_string(i)), root_ / ("new" + std::to_string(i)));
    }
    auto reported = reported_after_sync(root_);
    for (int i = 0; i < 20; ++i) {
        auto n = std::to_string(i);
        EXPECT_THAT(reported, IsSupersetOf({"old" + n, "new" + n, "new" + n + "/deep"}));
    }
    got_.clear();
    for (int i = 0; i < 20; ++i) append_text(root_ / ("new" + std::to_string(i)) / "deep" / "f");
    reported = reported_after_sync(root_);
    for (int i = 0; i < 20; ++i) EXPECT_THAT(reported, Contains("new" + std::to_string(i) + "/deep/f"));
    // rfind with position 0 tests only the start of the path, so it gives 0 for "old3/deep/f" and
    // npos for "new3/deep/f". A path starting with "old" here would mean a watch had kept its
    // former name.
    for (const auto& path : reported) EXPECT_EQ(path.rfind("old", 0), std::string::npos) << path;
}

INSTANTIATE_TEST_SUITE_P(ReadBuffers, DirectoryRenameTest, testing::Values(std::size_t{0}, std::size_t{1}));

// One directory renamed twice, onto an empty directory, into another root,
// out of every root and back; each step writes below it under its new name.
TEST_F(InotifyWatcherTest, TravellingDirectoryIsReportedWhereverItIs) {
    fs::path a = root_;
    fs::path b = temp_.path() / "other-root";
    fs::path outside = temp_.path() / "outside";
    fs::create_directories(a / "x" / "y");
    fs::create_directories(a / "empty");
    fs::create_directories(b);
    watch(a);
    watch_fresh(b);
    struct Step {
        fs::path from, to;
        std::vector<std::string> in_a, in_b;  // among what is reported
        bool is_all = false;                  // and nothing else is
    };
    // Each step starts where the one before ended, so the order cannot change. Renaming onto the
    // empty directory replaces it: that directory's own watch has to go, and the travelling
    // directory takes over its name. Coming back from outside needs new watches, since those were
    // dropped on leaving.
    std::vector<Step> steps = {
        {a / "x", a / "x2", {"x", "x2", "x2/y", "x2/y/f"}, {}},
        {a / "x2", a / "x3", {"x2", "x3", "x3/y", "x3/y/f"}, {}},
        {a / "x3", a / "empty", {"x3", "empty", "empty/y", "empty/y/f"}, {}},
        {a / "empty", b / "moved", {"empty"}, {"moved", "moved/y", "moved/y/f"}},
        {b / "moved", outside, {}, {"moved"}, true},
        {outside, a / "back", {"back", "back/y", "back/y/f"}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.to.filename().string());
        got_.clear();
        // The write follows the rename at once, so the watcher may not have handled the move yet
        // when y/f changes. Both roots are synced because one step can concern either or both.
        fs::rename(step.from, step.to);
        append_text(step.to / "y" / "f");
        sync({a, b});
        if (step.is_all) {
            EXPECT_THAT(got_.below(a), UnorderedElementsAreArray(step.in_a));
            EXPECT_THAT(got_.below(b), UnorderedElementsAreArray(step.in_b));
        } else {
            EXPECT_THAT(got_.below(a), IsSupersetOf(step.in_a));
            EXPECT_THAT(got_.below(b), IsSupersetOf(step.in_b));
        }
    }
    // a, b, back and back/y.
    EXPECT_EQ(count_inotify_watches(), 4);
    EXPECT_THAT(got_.lost_roots(), IsEmpty());
}

// A change followed at once by a move of its directory into a directory just
// made: the walk of the new directory may run before or after the change's
// event is read, and the change must be named with the place it happened at
// either way. Each trial has fresh names, and removes its tree after.
struct RacingRenameCase {
    const char* name;
    std::vector<std::string> before;  // files made and synced before the trial
    std::function<void(const fs::path& root)> change;
    // Keep this list in byte order, as "N", "N/P", "P", "P/f" are. It is passed to std::includes,
    // which requires sorted input and would otherwise give a meaningless answer.
    std::vector<std::string> expected;
    std::vector<std::string> never;  // paths that never existed
};

void PrintTo(const RacingRenameCase& c, std::ostream* os) { *os << c.name; }

class RacingRenameTest : public InotifyWatcherTest, public testing::WithParamInterface<RacingRenameCase> {};

TEST_P(RacingRenameTest, ChangesAreNamedWhereTheyHappened) {
    constexpr int TRIALS = 1000;
    fs::create_directories(root_);
    watch_fresh(root_);
    int missed = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        fs::path trial_root = root_ / std::to_string(trial);
        for (const auto& file : GetParam().before) {
            fs::create_directories((trial_root / file).parent_path());
            append_text(trial_root / file);
        }
        // Reports about the files just made, and about the previous trial's removal, are delivered
        // here and then cleared, so that only the paths of this trial's change are judged.
        sync(root_);
        got_.clear();
        GetParam().change(trial_root);
        sync(root_);
        auto reported = got_.below(trial_root);
        // Despite its name, the flag allows extra paths: it needs every expected path to be
        // present and each path in `never` to be absent. Both ranges are sorted here, one as a set
        // and the other by how the cases are written.
        bool is_exact = std::includes(reported.begin(), reported.end(), GetParam().expected.begin(),
                                      GetParam().expected.end());
        for (const auto& path : GetParam().never) is_exact = is_exact && reported.count(path) == 0;
        // Every miss is counted, but only the first three are printed, so a common failure does
        // not bury the output under a thousand reports.
        if (!is_exact && ++missed <= 3) {
            ADD_FAILURE() << "trial " << trial << " reported " << testing::PrintToString(reported);
        }
        fs::remove_all(trial_root);
    }
    EXPECT_EQ(missed, 0) << "of " << TRIALS;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RacingRenameTest,
    testing::Values(
        RacingRenameCase{"DeleteThenMoveIntoNew",
                         {"P/f"},
                         [](const fs::path& r) {
                             fs::create_directory(r / "N");
                             fs::remove(r / "P/f");
                             fs::rename(r / "P", r / "N/P");
                         },
                         {"N", "N/P", "P", "P/f"},
                         {"N/P/f"}},
        RacingRenameCase{"DeleteDeeperThenMoveIntoNew",
                         {"P/S/f"},
                         [](const fs::path& r) {
                             fs::create_directory(r / "N");
                             fs::remove(r / "P/S/f");
                             fs::rename(r / "P", r / "N/P");
                         },
                         {"N", "N/P", "P", "P/S/f"},
                         {"N/P/S/f"}},
        RacingRenameCase{"ChmodThenMoveIntoNew",
                         {"P/f"},
                         [](const fs::path& r) {
                             // The file survives the move here, so a walk of N/P may rightly list
                             // it as "N/P/f". That is why this case forbids no path, unlike the
                             // two that delete the file first.
                             fs::create_directory(r / "N");
                             fs::permissions(r / "P/f", fs::perms::owner_read);
                             fs::rename(r / "P", r / "N/P");
                         },
                         {"N", "N/P", "P", "P/f"},
                         {}},
        RacingRenameCase{"RenameThenMoveIntoNew",
                         {"P/f"},
                         [](const fs::path& r) {
                             // The file is already called h when P moves, so "N/P/h" may be
                             // reported but "N/P/f" never existed. Both names under the old place
                             // are required, since the rename happened there.
                             fs::create_directory(r / "N");
                             fs::rename(r / "P/f", r / "P/h");
                             fs::rename(r / "P", r / "N/P");
                         },
                         {"N", "N/P", "P", "P/f", "P/h"},
                         {"N/P/f"}},
        RacingRenameCase{"MoveIntoNewThenDelete",
                         {"B/f"},
                         [](const fs::path& r) {
                             // The opposite order to the cases above: the deletion follows the
                             // move, so it must carry the new place, "F/B/f".
                             fs::create_directory(r / "F");
                             fs::rename(r / "B", r / "F/B");
                             fs::remove(r / "F/B/f");
                         },
                         {"B", "F", "F/B", "F/B/f"},
                         {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether an open_at() opens `target`: by its path, or by its name relative
// to its parent's descriptor, as a walk that holds the parent open does.
bool names_target(const fs::path& target, int dir_fd, const char* path) {
    if (path == target) return true;
    struct stat parent, opened;
    return dir_fd != AT_FDCWD && path == target.filename() && ::stat(target.parent_path().c_str(), &parent) == 0 &&
           ::fstat(dir_fd, &opened) == 0 && parent.st_dev == opened.st_dev && parent.st_ino == opened.st_ino;
}

// The kernel's calls, but each hook runs once, on the watcher's thread, when
// a walk next opens its target: before the open, or between the open and
// the watch.
class CallsWithHooks final : public platform::WalkSystemCalls {
public:
    enum class When { BeforeOpen, BeforeWatch };

    CallsWithHooks() = default;
    CallsWithHooks(fs::path target, std::function<void()> action) { hook(std::move(target), std::move(action)); }

    void hook(fs::path target, std::function<void()> action, When when = When::BeforeOpen) {
        std::lock_guard lock(mutex_);
        hooks_.push_back({std::move(target), std::move(action), when, -1});
    }

    int open_at(int dir_fd, const char* path, int flags) override {
        auto opens = [&](const Hook& hook) { return hook.opened < 0 && names_target(hook.target, dir_fd, path); };
        if (auto action = take([&](const Hook& hook) { return opens(hook) && hook.when == When::BeforeOpen; })) {
            action();
        }
        int fd = WalkSystemCalls::open_at(dir_fd, path, flags);
        std::lock_guard lock(mutex_);
        for (auto& hook : hooks_) {
            if (opens(hook) && hook.when == When::BeforeWatch) hook.opened = fd;
        }
        return fd;
    }

    int add_watch(int inotify_fd, int dir_fd, std::uint32_t mask) override {
        if (auto action = take([&](const Hook& hook) { return hook.opened == dir_fd; })) action();
        return WalkSystemCalls::add_watch(inotify_fd, dir_fd, mask);
    }

private:
    struct Hook {
        fs::path target;
        std::function<void()> action;
        When when;
        int opened;  // the descriptor a walk opened the target with, for a hook before its watch
    };

    std::function<void()> take(const std::function<bool(const Hook&)>& wanted) {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(hooks_.begin(), hooks_.end(), wanted);
        if (found == hooks_.end()) return nullptr;
        std::function<void()> action = std::move(found->action);
        hooks_.erase(found);
        return action;
    }

    std::mutex mutex_;
    std::vector<Hook> hooks_;
};

// The order the trials above meet now and then, made certain: the walk of
// the new directory runs after the change and the move, before their events
// are read.
TEST_F(InotifyWatcherTest, ChangeBeforeAMoveIntoADirectoryWalkedFirstKeepsItsOldName) {
    fs::create_directories(root_ / "P");
    append_text(root_ / "P" / "f");
    start({}, std::make_shared<CallsWithHooks>(root_ / "N", [&] {
        fs::remove(root_ / "P" / "f");
        fs::rename(root_ / "P", root_ / "N" / "P");
    }));
    watch_fresh(root_);
    fs::create_directory(root_ / "N");
    // The hook's changes are made after the first sync asked: the second
    // waits for them.
    sync(root_);
    auto reported = reported_after_sync(root_);
    EXPECT_THAT(reported, IsSupersetOf({"N", "N/P", "P", "P/f"}));
    EXPECT_THAT(reported, testing::Not(Contains("N/P/f")));
    got_.clear();
    append_text(root_ / "N" / "P" / "g");
    EXPECT_THAT(reported_after_sync(root_), ElementsAre("N/P/g"));
}

// A directory moved into one just made, on into a watched one, changed
// there, and that one moved into the new directory too, all before the new
// directory is listed: the change keeps the name it was made under, though
// the walk of the directory it moved on to finds it only at its last place.
TEST_F(InotifyWatcherTest, ChangeInADirectoryMovedOnThroughANewOneKeepsItsName) {
    fs::create_directories(root_ / "P" / "B");
    fs::create_directories(root_ / "G");
    append_text(root_ / "P" / "B" / "e");
    start({}, std::make_shared<CallsWithHooks>((root_ / "N").native(), [&] {
        fs::rename(root_ / "P" / "B", root_ / "N" / "B");
        fs::rename(root_ / "N" / "B", root_ / "G" / "C");
        append_text(root_ / "G" / "C" / "e");
        fs::rename(root_ / "G", root_ / "N" / "G");
    }));
    watch_fresh(root_);
    fs::create_directory(root_ / "N");
    // The hook's changes are made after the first sync asked: the second
    // waits for them.
    sync(root_);
    auto reported = reported_after_sync(root_);
    EXPECT_THAT(reported, IsSupersetOf({"P/B", "G/C", "G/C/e", "G", "N/G", "N/G/C"}));
    EXPECT_EQ(got_.rescans(), 0);
    got_.clear();
    append_text(root_ / "N" / "G" / "C" / "f");
    EXPECT_THAT(reported_after_sync(root_), ElementsAre("N/G/C/f"));
}

// A nested root's registration walks a directory made while it walks,
// before the event of its making is read, and watches and lists it without
// reporting it; files made in it before its watch come with no event. The
// walk that event asks for is queued after the registration's, and lists it
// again for the outer root.
TEST_F(InotifyWatcherTest, DirectoryMadeWhileANestedRootRegistersIsListedForTheOuterRoot) {
    const fs::path made = root_ / "sub" / "P" / "D";
    fs::create_directories(made.parent_path());
    auto calls = std::make_shared<CallsWithHooks>();
    start({}, calls);
    watch_fresh(root_);
    // Before the registration lists P, and before it watches D.
    calls->hook(made.parent_path(), [&] {
        fs::create_directory(made);
        append_text(made / "f");
    });
    calls->hook(made, [&] { append_text(made / "g"); });
    watch(root_ / "sub");
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf({"sub/P/D", "sub/P/D/f", "sub/P/D/g"}));
}

// A directory moved after a walk opened it and before it watched it gets no
// IN_MOVE_SELF, and the tree cannot tell where it went: the walk leaves it
// to the walk of the directory it went to, not watched yet at the move,
// which reports it and what it holds under the new name.
TEST_F(InotifyWatcherTest, DirectoryMovedBetweenItsOpeningAndItsWatchIsNamedWhereItWent) {
    fs::create_directories(root_ / "B");
    auto calls = std::make_shared<CallsWithHooks>();
    start({}, calls);
    watch_fresh(root_);
    calls->hook(
        root_ / "B" / "X",
        [&] {
            fs::create_directory(root_ / "N");
            fs::rename(root_ / "B" / "X", root_ / "N" / "f");
        },
        CallsWithHooks::When::BeforeWatch);
    // Made outside, so that the walk finds it whole.
    fs::create_directories(temp_.path() / "X" / "e" / "d");
    fs::rename(temp_.path() / "X", root_ / "B" / "X");
    // The hook's changes are made after the first sync asked: the second
    // waits for them.
    sync(root_);
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf({"B/X", "N", "N/f", "N/f/e", "N/f/e/d"}));
    got_.clear();
    append_text(root_ / "N" / "f" / "e" / "g");
    EXPECT_THAT(reported_after_sync(root_), ElementsAre("N/f/e/g"));
}

// mkdir X; mv P/B X/d, read before X is walked; then, before the walk opens
// X, mv X N/f; rm N/f/d/h. The walk finds no X, but the events of X's move
// are still queued: B's watch must stay for the walk of N/f to find, and
// the deletion inside it is named there.
TEST_F(InotifyWatcherTest, DirectoryMovedOutInsideANewOneThatMovesOnIsNamedWhereItWent) {
    fs::create_directories(root_ / "P" / "B");
    fs::create_directories(root_ / "N");
    append_text(root_ / "P" / "B" / "h");
    auto calls = std::make_shared<CallsWithHooks>();
    start({}, calls);
    watch_fresh(root_);
    calls->hook(root_ / "Y", [&] {
        fs::create_directory(root_ / "X");
        fs::rename(root_ / "P" / "B", root_ / "X" / "d");
    });
    calls->hook(root_ / "X", [&] {
        fs::rename(root_ / "X", root_ / "N" / "f");
        fs::remove(root_ / "N" / "f" / "d" / "h");
    });
    fs::create_directory(root_ / "Y");
    // Each hook's changes are made after the sync before asked.
    sync(root_);
    sync(root_);
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf({"X", "N/f", "N/f/d", "N/f/d/h"}));
    got_.clear();
    append_text(root_ / "N" / "f" / "d" / "g");
    EXPECT_THAT(reported_after_sync(root_), ElementsAre("N/f/d/g"));
}

// mv D/F u/F; mv u/G h; mv u/F h/g/c, with u and G not watched, all read
// before h is walked: G's moved-to has no move-self of its own, and the one
// that follows is F's, which the walk of h finds below it.
TEST_F(InotifyWatcherTest, MoveSelfAfterAMovedToOfAnUnwatchedDirectoryMayBeOfAnotherMove) {
    fs::create_directories(root_ / "D" / "F" / "e");
    append_text(root_ / "D" / "F" / "e" / "x");
    const fs::path outside = temp_.path() / "outside";
    fs::create_directories(outside / "G" / "g");
    auto calls = std::make_shared<CallsWithHooks>();
    start({}, calls);
    watch_fresh(root_);
    calls->hook(root_ / "Y", [&] {
        fs::rename(root_ / "D" / "F", outside / "F");
        fs::rename(outside / "G", root_ / "h");
        fs::rename(outside / "F", root_ / "h" / "g" / "c");
    });
    fs::create_directory(root_ / "Y");
    // The hook's changes are made after the first sync asked.
    sync(root_);
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf({"D/F", "h", "h/g", "h/g/c", "h/g/c/e", "h/g/c/e/x"}));
    got_.clear();
    append_text(root_ / "h" / "g" / "c" / "e" / "y");
    EXPECT_THAT(reported_after_sync(root_), ElementsAre("h/g/c/e/y"));
}

TEST_F(InotifyWatcherTest, DirectoryMovedOutStopsBeingWatched) {
    fs::create_directories(root_ / "d" / "e");
    fs::path outside = temp_.path() / "outside";
    watch_fresh(root_);
    int watches = count_inotify_watches();
    fs::rename(root_ / "d", outside);
    EXPECT_THAT(reported_after_sync(root_), Contains("d"));
    got_.clear();
    append_text(outside / "e" / "f");
    sync(root_);
    EXPECT_THAT(got_.all_paths(), IsEmpty());
    // Dropped once the thread has read the queue to its end, which may come
    // just after it answered the sync.
    EXPECT_TRUE(wait_until([&] { return count_inotify_watches() == watches - 2; }))
        << count_inotify_watches() << " watches";
}

TEST_F(InotifyWatcherTest, DeletedTreeIsReportedAndItsWatchesGo) {
    fs::create_directories(root_ / "d" / "e");
    append_text(root_ / "d" / "e" / "f");
    watch_fresh(root_);
    fs::remove_all(root_ / "d");
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf({"d", "d/e", "d/e/f"}));
    // Only the root's watch remains. No root is lost, because neither of the deleted directories
    // was registered as one.
    EXPECT_EQ(count_inotify_watches(), 1);
    EXPECT_THAT(got_.lost_roots(), IsEmpty());
}

TEST_F(InotifyWatcherTest, SymbolicLinksAreReportedButNotFollowed) {
    fs::path outside = temp_.path() / "outside";
    fs::create_directories(outside / "inner");
    fs::create_directories(root_);
    fs::create_directory_symlink(outside, root_ / "early-link");
    watch_fresh(root_);
    // One link exists before registration and is met by the walk; the other appears later and is
    // met through an event. Following either would raise the count above the root's single watch.
    EXPECT_EQ(count_inotify_watches(), 1);
    fs::create_directory_symlink(outside, root_ / "late-link");
    EXPECT_THAT(reported_after_sync(root_), Contains("late-link"));
    EXPECT_EQ(count_inotify_watches(), 1);
    got_.clear();
    append_text(outside / "f");
    append_text(outside / "inner" / "f");
    sync(root_);
    EXPECT_THAT(got_.all_paths(), IsEmpty());
}

// ---- roots

TEST_F(InotifyWatcherTest, NestedRootsShareWatchesAndEachSpellingGetsThePath) {
    // There are three directories, root, sub and deep, and so three watches, although three roots
    // are registered. The link given as a root leads to the same directory as sub, and inotify
    // keeps one watch for each directory in an instance. Both registration orders are tried, as
    // the inner roots may come before or after the tree around them.
    fs::create_directories(root_ / "sub" / "deep");
    fs::path link = temp_.path() / "link-to-sub";
    fs::create_directory_symlink(root_ / "sub", link);
    for (bool outer_first : {true, false}) {
        SCOPED_TRACE(outer_first ? "outer first" : "inner first");
        start();
        if (outer_first) watch(root_);
        watch(root_ / "sub");
        watch(link);
        if (!outer_first) watch(root_);
        EXPECT_EQ(count_inotify_watches(), 3);
        sync({root_, link});
        got_.clear();
        append_text(root_ / "sub" / "deep" / "f");
        sync({root_, link});
        EXPECT_THAT(got_.below(root_), Contains("sub/deep/f"));
        EXPECT_THAT(got_.below(root_ / "sub"), Contains("deep/f"));
        EXPECT_THAT(got_.below(link), Contains("deep/f"));
    }
}

// Dropping one of two nested roots leaves the other watching all it covers,
// under its own spelling only, and no watch for what nothing covers.
TEST_F(InotifyWatcherTest, UnwatchingANestedRootKeepsWhatTheOtherNeeds) {
    fs::create_directories(root_ / "sub" / "deep");
    fs::create_directories(root_ / "other");
    const fs::path inner = root_ / "sub";
    for (bool drop_outer : {true, false}) {
        SCOPED_TRACE(drop_outer ? "outer dropped" : "inner dropped");
        start();
        watch(root_);
        watch(inner);
        const fs::path kept = drop_outer ? inner : root_;
        watcher_->unwatch((drop_outer ? root_ : inner).native());
        // A sync does not wait for the removal; a registration asked for
        // after it is carried out after it.
        watch(kept);
        // All four directories, root, sub, deep and other, are needed while the outer root stays.
        // With the outer one dropped, only sub and deep are covered by anything, so the watches of
        // root and other must go.
        EXPECT_EQ(count_inotify_watches(), drop_outer ? 2 : 4);
        got_.clear();
        append_text(root_ / "sub" / "deep" / "f");
        append_text(root_ / "other" / "g");
        sync(kept);
        for (const auto& path : got_.all_paths()) {
            EXPECT_TRUE(path.rfind(kept.native() + "/", 0) == 0) << path;
        }
        EXPECT_THAT(got_.below(kept), Contains(drop_outer ? "deep/f" : "sub/deep/f"));
        if (!drop_outer) {
            EXPECT_THAT(got_.below(kept), Contains("other/g"));
        }
    }
}

TEST_F(InotifyWatcherTest, UnwatchedRootReportsNothingUntilRegisteredAgain) {
    fs::create_directories(root_ / "d");
    watch_fresh(root_);
    watcher_->unwatch(root_.native());
    // Unknown roots and texts are ignored.
    watcher_->unwatch(root_.native());
    watcher_->unwatch((temp_.path() / "never").native());
    // Carried out after unwatch() returned, with no sync to wait for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_inotify_watches() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(count_inotify_watches(), 0);
    // The directory still exists and is changed, but no longer belongs to a root. Giving up a root
    // by request must also not be reported as losing it.
    append_text(root_ / "d" / "unseen");
    sync(root_);
    EXPECT_THAT(got_.all_paths(), IsEmpty());
    EXPECT_THAT(got_.lost_roots(), IsEmpty());

    watch(root_);
    append_text(root_ / "d" / "f");
    EXPECT_THAT(reported_after_sync(root_), Contains("d/f"));
}

TEST_F(InotifyWatcherTest, RegisteringAgainSucceedsWithoutNewWatches) {
    fs::create_directories(root_ / "a" / "b");
    watch(root_);
    // The count is taken after the first registration, so the second must find and reuse the same
    // watches for root, a and b.
    int watches = count_inotify_watches();
    watch(root_);
    EXPECT_EQ(count_inotify_watches(), watches);
    append_text(root_ / "a" / "b" / "f");
    EXPECT_THAT(reported_after_sync(root_), Contains("a/b/f"));
}

TEST_F(InotifyWatcherTest, FileRootIsWatchedAsAFile) {
    fs::create_directories(root_);
    fs::path file = root_ / "single";
    append_text(file);
    watch_fresh(file);
    append_text(file, "more");
    // Compares full paths, because below() leaves out the root itself. The loop also passes when
    // nothing was delivered, so what it checks is that no other path appears, such as that of the
    // file's parent.
    sync(file);
    // Its only path is the root itself, which no record keeps.
    for (const auto& path : got_.all_paths()) EXPECT_EQ(path, file.native());
    fs::remove(file);
    sync(file);
    EXPECT_THAT(got_.lost_roots(), ElementsAre(file.native()));
}

struct RootLossCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> lose;
};

void PrintTo(const RootLossCase& c, std::ostream* os) { *os << c.name; }

class RootLossTest : public InotifyWatcherTest, public testing::WithParamInterface<RootLossCase> {};

TEST_P(RootLossTest, IsReportedOnceAndTheRootCanBeRegisteredAgain) {
    fs::create_directories(root_ / "d");
    fs::path elsewhere = temp_.path() / "elsewhere";
    watch_fresh(root_);
    GetParam().lose(root_, elsewhere);
    sync(root_);
    // Deleting or moving a root can cause several events, yet the exact match allows a single
    // report. In the renamed case the directories live on elsewhere, so their watches have to be
    // removed by the watcher and do not simply vanish with them.
    EXPECT_THAT(got_.lost_roots(), ElementsAre(root_.native()));
    EXPECT_EQ(count_inotify_watches(), 0);

    // The same path exists again, but it is a different directory. Nothing below it may be
    // reported until the root is registered once more.
    fs::create_directories(root_ / "d");
    got_.clear();
    append_text(root_ / "d" / "before-registration");
    sync(root_);
    EXPECT_THAT(got_.all_paths(), IsEmpty());
    watch(root_);
    append_text(root_ / "d" / "f");
    EXPECT_THAT(reported_after_sync(root_), Contains("d/f"));
    EXPECT_THAT(got_.lost_roots(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Losses, RootLossTest,
    testing::Values(RootLossCase{"deleted", [](const fs::path& root, const fs::path&) { fs::remove_all(root); }},
                    RootLossCase{"renamed_away", [](const fs::path& root, const fs::path& elsewhere) {
                                     fs::rename(root, elsewhere);
                                 }}));

TEST_F(InotifyWatcherTest, NestedRootRenamedInsideTheOuterRootIsLostWhileTheOuterKeepsWatching) {
    fs::create_directories(root_ / "a" / "inner" / "deep");
    watch(root_);
    watch(root_ / "a" / "inner");
    sync(root_);
    got_.clear();
    fs::rename(root_ / "a", root_ / "b");
    sync(root_);
    // The inner root was registered under a path that no longer leads to it, so it is lost. Its
    // directory is still inside the outer root, so the watch itself must stay and be named through
    // "b/inner" from now on.
    EXPECT_THAT(got_.lost_roots(), ElementsAre((root_ / "a" / "inner").native()));
    got_.clear();
    append_text(root_ / "b" / "inner" / "deep" / "f");
    sync(root_);
    EXPECT_THAT(got_.below(root_), Contains("b/inner/deep/f"));
    EXPECT_THAT(got_.below(root_ / "a" / "inner"), IsEmpty());
}

struct RegistrationErrorCase {
    const char* name;
    std::function<fs::path(const fs::path& temp)> make;
    const char* expected;
};

void PrintTo(const RegistrationErrorCase& c, std::ostream* os) { *os << c.name; }

class RegistrationErrorTest : public InotifyWatcherTest, public testing::WithParamInterface<RegistrationErrorCase> {};

TEST_P(RegistrationErrorTest, FailsWithTheTextAndLeavesNoWatch) {
    // The helper watch() is avoided because it asserts success. The count afterwards shows that a
    // failed registration leaves nothing behind.
    auto result = test::watch_and_wait(*watcher_, GetParam().make(temp_.path()).native());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), GetParam().expected);
    EXPECT_EQ(count_inotify_watches(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RegistrationErrorTest,
    testing::Values(
        RegistrationErrorCase{"missing", [](const fs::path& t) { return t / "missing"; },
                              "Input watch path is neither a file nor a directory."},
        RegistrationErrorCase{"empty", [](const fs::path&) { return fs::path(); },
                              "Input watch path is neither a file nor a directory."},
        RegistrationErrorCase{"below_a_file",
                              [](const fs::path& t) {
                                  append_text(t / "file");
                                  return t / "file" / "x";
                              },
                              "Input watch path is neither a file nor a directory."},
        RegistrationErrorCase{"device", [](const fs::path&) { return fs::path("/dev/null"); },
                              "Input watch path is neither a file nor a directory."}));

// ---- the watch limit, in a user namespace of the test's own

TEST(InotifyWatchLimitTest, RegistrationBeyondTheLimitFailsAndUndoesItsWatches) {
    test::TempDir temp;
    // The tree has four directories, big, a, b and c, so the limit of three is hit part way
    // through the walk. The three watches already added must then be removed again. The body hands
    // back a text naming the first problem, and the test outside compares it.
    std::string outcome = test::run_with_watch_limit(3, [&]() -> std::string {
        fs::create_directories(temp.path() / "big" / "a" / "b" / "c");
        Deliveries got;
        auto watcher = create_watcher(got.callback());
        if (!watcher) return "create: " + watcher.error().message();
        auto result = test::watch_and_wait(**watcher, (temp.path() / "big").native());
        if (result) return "registration succeeded beyond the limit";
        if (result.error().message() != "OS file watch limit reached.") return "text: " + result.error().message();
        if (int left = count_inotify_watches(); left != 0) return std::to_string(left) + " watches left behind";
        return "";
    });
    EXPECT_EQ(outcome, "");
}

TEST(InotifyWatchLimitTest, DirectoryBeyondTheLimitFlagsEveryRootUntilItIsWatched) {
    test::TempDir temp;
    std::string outcome = test::run_with_watch_limit(3, [&]() -> std::string {
        fs::path root = temp.path() / "root";
        fs::create_directories(root / "a");
        Deliveries got;
        auto watcher = create_watcher(got.callback());
        if (!watcher) return "create: " + watcher.error().message();
        if (!test::watch_and_wait(**watcher, root.native())) return "registration failed";
        // Root and a already use two of the three watches. One of the new directories takes the
        // third, and the other finds none left.
        fs::create_directories(root / "b" / "c");
        test::sync_and_wait(**watcher, root.native());
        auto failures = got.failures();
        if (failures.empty()) return "no failure after the limit";
        for (const auto& failure : failures) {
            if (failure.error.kind != WatchErrorKind::MaxFilesWatch) return "kind " + watch_error_debug(failure.error);
        }
        // Every query that waits for the watcher hears of it again...
        test::sync_and_wait(**watcher, root.native());
        // Nothing has been cleared since the first list was copied, so the total must have grown.
        // Equal sizes would mean the next sync passed without mentioning the directory that is
        // still unwatched.
        if (got.failures().size() <= failures.size()) return "the next sync was not flagged";
        // ...until room is made and the directory gets its watch.
        fs::remove_all(root / "a");
        // Removing a frees one watch, which makes exactly three for root, b and c. This sync lets
        // the missing directory be tried again; clearing afterwards means that only failures after
        // it got its watch would count.
        test::sync_and_wait(**watcher, root.native());
        got.clear();
        append_text(root / "b" / "c" / "f");
        test::sync_and_wait(**watcher, root.native());
        if (!got.failures().empty()) return "still failing once there was room";
        if (got.below(root).count("b/c/f") == 0) return "b/c/f not reported";
        return "";
    });
    EXPECT_EQ(outcome, "");
}

// No single system call takes a path of 4,096 bytes or more.
TEST_F(InotifyWatcherTest, DirectoryDeeperThanOnePathCanSpellIsWatched) {
    // 22 names of 200 characters with 21 separators make 4,421 characters, which is beyond the
    // limit even before the root's own path is added.
    constexpr int LEVELS = 22;
    fs::create_directories(root_);
    watch_fresh(root_);
    std::string name(200, 'd');
    // Element n is the open directory n levels down, with the root at 0. Each level is made and
    // opened relative to the one above, because its full path would be too long for a system call.
    std::vector<int> levels{::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::string relative;
    for (int level = 0; level < LEVELS; ++level) {
        ASSERT_EQ(::mkdirat(levels.back(), name.c_str(), 0700), 0) << std::strerror(errno);
        levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(levels.back(), 0);
        relative += (relative.empty() ? "" : "/") + name;
    }
    // Checks the setup itself: with fewer levels or a shorter name the path would fit in one call,
    // and the test would pass without trying what it is for.
    ASSERT_GE(root_.native().size() + relative.size(), std::size_t{PATH_MAX});
    EXPECT_THAT(reported_after_sync(root_), Contains(relative));
    got_.clear();
    ::close(::openat(levels.back(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_THAT(reported_after_sync(root_), Contains(relative + "/f"));
    // The temporary directory's removal takes whole paths.
    ::unlinkat(levels.back(), "f", 0);
    // Goes from the bottom up, because a directory can be removed only when empty. Level 22 is
    // removed through the descriptor of level 21, and so on up to level 1, which is removed
    // through the root's.
    for (int level = LEVELS; level > 0; --level) {
        ::close(levels[level]);
        ::unlinkat(levels[level - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(levels[0]);
}

// ---- how a walk opens and watches

// Descriptors the process holds open on something inside `tree`. Only
// those: the process's others come and go with no walk to blame, as the
// pipe through which the undefined-behaviour sanitizer probes a vtable it
// has not seen, on whichever thread makes the call.
int count_open_descriptors_in(const fs::path& tree) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code gone;
        fs::path target = fs::read_symlink(entry.path(), gone);
        auto [tree_end, target_end] = std::mismatch(tree.begin(), tree.end(), target.begin(), target.end());
        if (!gone && tree_end == tree.end()) ++count;
    }
    return count;
}

// The kernel's calls, counting the descriptors the process holds in `tree`
// at each open; optionally refusing the thread a working directory of its
// own, as a sandbox may.
class ObservedCalls final : public platform::WalkSystemCalls {
public:
    explicit ObservedCalls(fs::path tree, bool may_unshare = true)
        : tree_(std::move(tree)), may_unshare_(may_unshare) {}

    int unshare_working_directory() override {
        if (may_unshare_) return WalkSystemCalls::unshare_working_directory();
        errno = EPERM;
        return -1;
    }
    int open_at(int dir_fd, const char* path, int flags) override {
        int open = count_open_descriptors_in(tree_);
        std::lock_guard lock(mutex_);
        thread_ = ::gettid();
        most_open_ = std::max(most_open_, open);
        return WalkSystemCalls::open_at(dir_fd, path, flags);
    }

    // The most descriptors held in the tree at an open.
    int most_held() {
        std::lock_guard lock(mutex_);
        return most_open_;
    }

    // The working directory of the thread that walks.
    fs::path walker_directory() {
        std::lock_guard lock(mutex_);
        return fs::read_symlink("/proc/self/task/" + std::to_string(thread_) + "/cwd");
    }

private:
    fs::path tree_;
    bool may_unshare_;
    std::mutex mutex_;
    pid_t thread_ = 0;
    int most_open_ = 0;
};

// A walk opens each directory relative to its parent while it holds the
// parent open, and holds few, however deep the tree: the daemon keeps only
// a small reserve of descriptors for it.
TEST_F(InotifyWatcherTest, AWalkHoldsFewDescriptorsHoweverDeepTheTree) {
    constexpr int LEVELS = 24;
    // Several subdirectories at each level, so that a directory still has
    // some left to visit while the walk goes down another.
    fs::path level = root_;
    for (int depth = 0; depth < LEVELS; ++depth) {
        for (const char* leaf : {"l0", "l1", "l2"}) fs::create_directories(level / leaf);
        level /= "next";
    }
    fs::create_directories(level);
    append_text(level / "f");
    auto calls = std::make_shared<ObservedCalls>(root_);
    start({}, calls);
    watch_fresh(root_);
    EXPECT_EQ(count_inotify_watches(), 1 + LEVELS * 4);
    EXPECT_LE(calls->most_held(), 8);
    EXPECT_EQ(count_open_descriptors_in(root_), 0);
    append_text(level / "f");
    EXPECT_THAT(reported_after_sync(root_), Contains(fs::relative(level / "f", root_).native()));
}

// Changes the process's working directory for the test's length.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& to) : was_(fs::current_path()) { fs::current_path(to); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory() { fs::current_path(was_); }

private:
    fs::path was_;
};

struct WatchWayCase {
    const char* name;
    bool may_unshare;
};

void PrintTo(const WatchWayCase& c, std::ostream* os) { *os << c.name; }

class WatchWayTest : public InotifyWatcherTest, public testing::WithParamInterface<WatchWayCase> {};

// Whether the watcher's thread has a working directory of its own to watch
// each directory by "." or watches it through /proc, every directory is
// watched and the process's working directory stays where it was. The
// thread's own leaves the watched tree once a walk ends, so that it keeps
// no file system busy.
TEST_P(WatchWayTest, WatchesEveryDirectoryAndLeavesTheWorkingDirectoryAlone) {
    fs::create_directories(root_ / "a" / "b");
    append_text(root_ / "a" / "b" / "f");
    WorkingDirectory here(temp_.path());
    auto calls = std::make_shared<ObservedCalls>(root_, GetParam().may_unshare);
    start({}, calls);
    watch_fresh(root_);
    EXPECT_EQ(count_inotify_watches(), 3);
    append_text(root_ / "a" / "b" / "f");
    fs::create_directories(root_ / "c" / "d");
    append_text(root_ / "c" / "d" / "g");
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf({"a/b/f", "c", "c/d", "c/d/g"}));
    got_.clear();
    append_text(root_ / "c" / "d" / "h");
    EXPECT_THAT(reported_after_sync(root_), ElementsAre("c/d/h"));
    EXPECT_EQ(fs::current_path(), temp_.path());
    EXPECT_EQ(calls->walker_directory(), GetParam().may_unshare ? fs::path("/") : temp_.path());
}

INSTANTIATE_TEST_SUITE_P(Ways, WatchWayTest,
                         testing::Values(WatchWayCase{"OwnWorkingDirectory", true},
                                         WatchWayCase{"SharedWorkingDirectory", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- walks that fail

// The kernel's calls, but one of them fails for one directory while
// `is_failing`, as it can when the process runs out of descriptors or
// memory, or the disk fails.
class FailingCalls final : public platform::WalkSystemCalls {
public:
    enum class Call { AddWatch, Open, Read };

    FailingCalls(Call call, int error, fs::path target) : call_(call), error_(error), target_(std::move(target)) {}

    int open_at(int dir_fd, const char* path, int flags) override {
        if (!names_target(target_, dir_fd, path)) return WalkSystemCalls::open_at(dir_fd, path, flags);
        if (is_failing_now(Call::Open)) return fail();
        target_fd_ = WalkSystemCalls::open_at(dir_fd, path, flags);
        return target_fd_;
    }
    int add_watch(int inotify_fd, int dir_fd, std::uint32_t mask) override {
        if (is_failing_now(Call::AddWatch) && dir_fd == target_fd_) return fail();
        return WalkSystemCalls::add_watch(inotify_fd, dir_fd, mask);
    }
    long read_directory(int dir_fd, void* buffer, std::size_t bytes) override {
        if (is_failing_now(Call::Read) && dir_fd == target_fd_) return fail();
        return WalkSystemCalls::read_directory(dir_fd, buffer, bytes);
    }

    // Atomic because the test's thread switches it off while the watcher's thread may be reading
    // it.
    std::atomic<bool> is_failing{true};

private:
    bool is_failing_now(Call call) const { return call == call_ && is_failing; }
    // Follows the convention of the calls it stands in for: -1 as the result and the reason in
    // errno.
    int fail() const {
        errno = error_;
        return -1;
    }

    Call call_;
    int error_;
    fs::path target_;
    int target_fd_ = -1;  // the watcher's thread's
};

struct WalkFailureCase {
    const char* name;
    FailingCalls::Call call;
    int error;
};

void PrintTo(const WalkFailureCase& c, std::ostream* os) { *os << c.name; }

class WalkFailureTest : public InotifyWatcherTest, public testing::WithParamInterface<WalkFailureCase> {};

TEST_P(WalkFailureTest, FlagsTheRootAtEverySyncUntilTheDirectoryIsWatchedAndListed) {
    fs::create_directories(root_);
    fs::path broken = root_ / "new";
    auto calls = std::make_shared<FailingCalls>(GetParam().call, GetParam().error, broken);
    start({}, calls);
    watch_fresh(root_);
    fs::create_directories(broken / "sub");
    append_text(broken / "f");
    for (int sync = 0; sync < 3; ++sync) {
        SCOPED_TRACE(sync);
        got_.clear();
        this->sync(root_);
        auto failures = got_.failures();
        ASSERT_FALSE(failures.empty());
        EXPECT_THAT(failures.back().error.paths, Contains(broken.native()));
        EXPECT_EQ(failures.back().error.kind, WatchErrorKind::Io);
    }
    calls->is_failing = false;
    got_.clear();
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf({"new/f", "new/sub"}));
    EXPECT_THAT(got_.failures(), IsEmpty());
    got_.clear();
    append_text(broken / "sub" / "g");
    EXPECT_THAT(reported_after_sync(root_), Contains("new/sub/g"));
    EXPECT_THAT(got_.failures(), IsEmpty());
}

using Call = FailingCalls::Call;
INSTANTIATE_TEST_SUITE_P(
    Errors, WalkFailureTest,
    testing::Values(WalkFailureCase{"AddWatchEMFILE", Call::AddWatch, EMFILE},
                    WalkFailureCase{"AddWatchENFILE", Call::AddWatch, ENFILE},
                    WalkFailureCase{"AddWatchENOMEM", Call::AddWatch, ENOMEM},
                    WalkFailureCase{"AddWatchEIO", Call::AddWatch, EIO},
                    WalkFailureCase{"OpenEMFILE", Call::Open, EMFILE},
                    WalkFailureCase{"OpenENFILE", Call::Open, ENFILE},
                    WalkFailureCase{"OpenENOMEM", Call::Open, ENOMEM},
                    WalkFailureCase{"OpenEIO", Call::Open, EIO},
                    WalkFailureCase{"ReadEMFILE", Call::Read, EMFILE},
                    WalkFailureCase{"ReadENFILE", Call::Read, ENFILE},
                    WalkFailureCase{"ReadENOMEM", Call::Read, ENOMEM},
                    WalkFailureCase{"ReadEIO", Call::Read, EIO}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- lost events

TEST_F(InotifyWatcherTest, SmallestReadBufferLosesNothing) {
    start(WatcherOptions{1});
    fs::create_directories(root_);
    watch_fresh(root_);
    std::vector<std::string> expected;
    for (int i = 0; i < 2000; ++i) {
        // Long names, so that few records fit in one read.
        std::string name = std::string(200, 'n') + std::to_string(i);
        append_text(root_ / name);
        expected.push_back(name);
    }
    EXPECT_THAT(reported_after_sync(root_), IsSupersetOf(expected));
    // Without this check, an overflow followed by a fresh listing could also produce every name
    // and hide that records had been lost.
    EXPECT_EQ(got_.rescans(), 0);
}

TEST_F(InotifyWatcherTest, OverflowAsksForARescanAndWatchesWhatAppearedMeanwhile) {
    fs::create_directories(root_);
    std::mutex gate;
    // Locked before the hold is installed, so the first delivery is certain to block. Registration
    // must deliver nothing here, or watch() would wait for a thread that is stuck at the gate.
    std::unique_lock closed(gate);
    got_.set_hold([&](const WatchDelivery&) { std::lock_guard pass(gate); });
    watch(root_);
    // The first delivery holds the watcher's thread while the kernel's queue overflows.
    append_text(root_ / "first");
    flood(root_ / "flood");
    // Made when the queue is already full, so their creation events are dropped. Only a new walk
    // of the root, started because of the overflow, can find them.
    fs::create_directories(root_ / "during" / "deep");
    append_text(root_ / "during" / "deep" / "early");
    // Must come before the sync, which waits for deliveries that cannot go on while the gate is
    // shut.
    closed.unlock();
    sync(root_);
    EXPECT_GE(got_.rescans(), 1);
    // Listed when the re-walk added the watch it had missed.
    EXPECT_THAT(got_.below(root_), Contains("during/deep/early"));
    got_.clear();
    append_text(root_ / "during" / "deep" / "late");
    EXPECT_THAT(reported_after_sync(root_), Contains("during/deep/late"));
    EXPECT_EQ(got_.rescans(), 0);
}

TEST_F(InotifyWatcherTest, RootsThatWentAwayWhileEventsWereLostAreReportedLost) {
    fs::path dir_root = temp_.path() / "dir-root";
    fs::path file_root = temp_.path() / "file-root";
    fs::create_directories(root_);
    fs::create_directories(dir_root);
    append_text(file_root);
    std::mutex gate;
    std::unique_lock closed(gate);
    got_.set_hold([&](const WatchDelivery&) { std::lock_guard pass(gate); });
    watch(root_);
    watch(dir_root);
    watch(file_root);
    append_text(root_ / "first");
    flood(root_ / "flood");
    // Their own events come after the queue is full, and are lost.
    fs::rename(dir_root, temp_.path() / "moved-dir");
    fs::rename(file_root, temp_.path() / "moved-file");
    append_text(file_root);
    closed.unlock();
    sync({root_, dir_root, file_root});
    ASSERT_GE(got_.rescans(), 1);
    EXPECT_THAT(got_.lost_roots(), testing::UnorderedElementsAre(dir_root.native(), file_root.native()));
    // Their watches go once every root's re-walk has ended, which the sync
    // of the root left need not wait for.
    EXPECT_TRUE(wait_until([] { return count_inotify_watches() == 1; })) << count_inotify_watches() << " watches";
}

// ---- registering a large tree

// Directories below `root`, and `root` itself.
int count_directories(const fs::path& root) {
    int count = 1;
    for (const auto& entry : fs::recursive_directory_iterator(root)) count += entry.is_directory();
    return count;
}

// `tops` directories below `root`, each holding `width` empty ones.
void make_wide_tree(const fs::path& root, int tops, int width) {
    // With 120 tops of width 100 this makes 120 + 12,000 directories below the root, and 12,121
    // counting the root itself. With either number 0 nothing is created, not even the root.
    for (int t = 0; t < tops; ++t) {
        for (int s = 0; s < width; ++s) fs::create_directories(root / ("t" + std::to_string(t)) / ("s" + std::to_string(s)));
    }
}

bool is_reported(const WatchDelivery& delivery, const fs::path& path) {
    const auto* event = std::get_if<WatchEvent>(&delivery);
    return event && std::find(event->paths.begin(), event->paths.end(), path.native()) != event->paths.end();
}

// Registers `root` on a thread of its own, as a query of the daemon would.
class BackgroundRegistration {
public:
    // The watcher is held by reference and the thread writes into this object, so both must live
    // until the thread ends. The destructor joins for that reason, even when a test returns early.
    BackgroundRegistration(Watcher& watcher, fs::path root)
        : thread_([&watcher, root = std::move(root), this] { result_ = test::watch_and_wait(watcher, root.native()); }) {}
    ~BackgroundRegistration() { join(); }

    // The registration's result, once it has ended.
    const Result<void>& join() {
        // Joining is what makes the result ready to read, since the other thread writes it without
        // a lock. A second call finds nothing to join and returns the same result.
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    // Declared before the thread, and so built before it: the thread may store its result as soon
    // as it starts.
    Result<void> result_;
    std::thread thread_;
};

bool wait_for_watches_above(int watches) {
    return wait_until([&] { return count_inotify_watches() > watches; });
}

TEST_F(InotifyWatcherTest, AnotherRootsChangeIsDeliveredWhileALargeTreeRegisters) {
    fs::path other = temp_.path() / "other";
    fs::create_directories(other);
    fs::path big = temp_.path() / "big";
    make_wide_tree(big, 120, 100);
    int directories = count_directories(big);
    watch_fresh(other);

    BackgroundRegistration registration(*watcher_, big);
    // The other root accounts for one watch, so a count above two means that the large tree has at
    // least two. Its walk has begun by then.
    ASSERT_TRUE(wait_for_watches_above(2)) << "the registration never began";
    // A new directory's files are known only once the directory is listed.
    fs::create_directory(other / "d");
    append_text(other / "d" / "f");
    sync(other);
    int watches_at_sync = count_inotify_watches();
    EXPECT_THAT(got_.below(other), IsSupersetOf({"d", "d/f"}));

    const auto& result = registration.join();
    ASSERT_TRUE(result) << result.error().message();
    // The large tree's 12,121 directories, plus the other root and its new directory d, make
    // 12,123.
    EXPECT_EQ(count_inotify_watches(), directories + 2);
    // The sync came back while the walk still had directories to watch.
    EXPECT_LT(watches_at_sync, directories + 2);
}

// Holds the watcher's thread in the middle of a registration's walk: the
// change to `ping`, in a root already watched, is read in one of the walk's
// pauses, and its delivery waits there until release().
class HeldRegistration {
public:
    // The gate is locked while the members are built, before the hold is installed, so the ping's
    // delivery cannot slip through.
    HeldRegistration(Deliveries& got, fs::path ping) : ping_(std::move(ping)), closed_(gate_) {
        got.set_hold([this](const WatchDelivery& delivery) {
            // Only a delivery that names the ping is stopped. Others pass, so the walk goes on
            // until the pause in which the ping is read.
            if (!is_reported(delivery, ping_)) return;
            // Recorded before blocking, as the signal that the thread is now held. The count stays
            // true while it waits, because the thread that adds the watches is this one.
            watches_when_held_ = count_inotify_watches();
            std::lock_guard pass(gate_);
        });
    }
    ~HeldRegistration() { release(); }

    // Once the walk has begun; `total` is the number of watches it ends with.
    void hold_mid_walk(int total) {
        // The steps depend on each other: the walk must have started before the ping is written,
        // and the ping must be held before the count is compared. An assertion here returns only
        // from this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
        // well.
        ASSERT_TRUE(wait_for_watches_above(2)) << "the registration never began";
        append_text(ping_);
        ASSERT_TRUE(wait_until([&] { return watches_when_held_ >= 0; })) << "the ping was never delivered";
        // A count equal to the total would mean that every directory was already watched, and the
        // changes that follow would no longer fall in the middle of the walk.
        ASSERT_LT(watches_when_held_, total) << "the walk ended before the ping was read";
    }

    void release() {
        // May be called twice, once by the test and again by the destructor. Unlocking a lock that
        // is not owned throws, so the check is needed.
        if (closed_.owns_lock()) closed_.unlock();
    }

private:
    fs::path ping_;
    std::mutex gate_;
    std::unique_lock<std::mutex> closed_;
    std::atomic<int> watches_when_held_ = -1;
};

// What happens to directories of a tree while it is being registered, each
// done to several of its top directories, so that some were walked already
// and others not yet.
enum class MidWalkChange { Renamed, Created, Deleted, MovedOut, MovedToOtherRoot };

TEST_F(InotifyWatcherTest, ChangesMadeWhileATreeRegistersKeepItsWatchesRight) {
    constexpr int TOPS = 80;
    fs::path other = temp_.path() / "other";
    fs::path outside = temp_.path() / "outside";
    fs::path big = temp_.path() / "big";
    fs::create_directories(other);
    fs::create_directories(outside / "arriving" / "deep");
    make_wide_tree(big, TOPS, 60);
    // 80 tops with 60 directories each, and the tree's root, make 4,881. The other root adds the
    // one in the total of 4,882 passed below. Counted now, since the changes alter the tree.
    int directories = count_directories(big);
    watch_fresh(other);

    HeldRegistration held(got_, other / "ping");
    BackgroundRegistration registration(*watcher_, big);
    ASSERT_NO_FATAL_FAILURE(held.hold_mid_walk(directories + 1));

    std::vector<std::string> in_big, in_other, gone;  // directories, relative
    for (int t = 0; t < TOPS; ++t) {
        std::string top = "t" + std::to_string(t);
        // The remainder picks the enumerators in their declared order: t0 is renamed, t1 gets new
        // directories, t2 is deleted, t3 moves out, t4 moves to the other root, and t5 is renamed
        // again. Each kind happens 16 times, and the divisor must match the number of enumerators.
        switch (static_cast<MidWalkChange>(t % 5)) {
            case MidWalkChange::Renamed:
                fs::rename(big / top, big / ("r" + top));
                fs::create_directory(big / ("r" + top) / "s0" / "added");
                in_big.insert(in_big.end(), {"r" + top, "r" + top + "/s59", "r" + top + "/s0/added"});
                // This list takes full paths, unlike the other two, because it covers places in
                // different trees.
                gone.push_back((big / top).native());
                break;
            case MidWalkChange::Created:
                fs::create_directories(big / top / "new" / "deep");
                in_big.insert(in_big.end(), {top + "/new/deep", top + "/s0"});
                break;
            // Goes into no list, as nothing is left to write to. A watch left over from it would
            // show in the final count.
            case MidWalkChange::Deleted:
                fs::remove_all(big / top);
                break;
            case MidWalkChange::MovedOut:
                fs::rename(big / top, outside / top);
                // The directory still exists here, so a write to it later checks that its watch,
                // if the walk had already added one, was removed.
                gone.push_back((outside / top / "s0").native());
                break;
            case MidWalkChange::MovedToOtherRoot:
                fs::rename(big / top, other / top);
                in_other.insert(in_other.end(), {top, top + "/s59"});
                break;
        }
    }
    fs::rename(outside / "arriving", big / "arrived");
    in_big.push_back("arrived/deep");
    held.release();

    const auto& result = registration.join();
    ASSERT_TRUE(result) << result.error().message();
    // The changes must be fully settled and their reports dropped before the probes are written,
    // so that each probe shows only which name a watch has in the end.
    sync({big, other});
    got_.clear();
    std::vector<std::string> expected_big, expected_other;
    for (const auto& dir : in_big) {
        append_text(big / dir / "probe");
        expected_big.push_back(dir + "/probe");
    }
    for (const auto& dir : in_other) {
        append_text(other / dir / "probe");
        expected_other.push_back(dir + "/probe");
    }
    for (const auto& dir : gone) {
        // The old names of renamed directories no longer exist, so there is nothing to write
        // there. Those moved outside do exist and get a probe that must stay unreported.
        if (fs::exists(dir)) append_text(fs::path(dir) / "probe");
    }
    sync({big, other});
    EXPECT_THAT(got_.below(big), IsSupersetOf(expected_big));
    EXPECT_THAT(got_.below(other), IsSupersetOf(expected_other));
    for (const auto& path : got_.all_paths()) {
        for (const auto& dir : gone) EXPECT_NE(path.rfind(dir + "/", 0), 0u) << path;
    }
    // One watch for each directory that now exists under either root. A lower count means one was
    // missed, a higher one that a deleted or departed directory kept its watch.
    EXPECT_EQ(count_inotify_watches(), count_directories(big) + count_directories(other));
    EXPECT_THAT(got_.lost_roots(), IsEmpty());
}

TEST_F(InotifyWatcherTest, RootDeletedWhileItRegistersFailsTheRegistrationAndLeavesNoWatch) {
    fs::path other = temp_.path() / "other";
    fs::path big = temp_.path() / "big";
    fs::create_directories(other);
    make_wide_tree(big, 40, 60);
    int directories = count_directories(big);
    watch_fresh(other);
    HeldRegistration held(got_, other / "ping");
    BackgroundRegistration registration(*watcher_, big);
    ASSERT_NO_FATAL_FAILURE(held.hold_mid_walk(directories + 1));
    fs::remove_all(big);
    held.release();
    const auto& result = registration.join();
    ASSERT_FALSE(result);
    // The same text as for a path that never existed: a root that vanishes during its walk fails
    // the registration and is not reported as a lost root of a finished one.
    EXPECT_EQ(result.error().message(), "Input watch path is neither a file nor a directory.");
    sync(other);
    EXPECT_EQ(count_inotify_watches(), 1);
}

// ---- sync

TEST_F(InotifyWatcherTest, EveryChangeCompletedBeforeSyncIsDelivered) {
    fs::create_directories(root_ / "d");
    watch_fresh(root_);
    for (int i = 0; i < 1000; ++i) {
        std::string name = "f" + std::to_string(i);
        append_text(root_ / "d" / name);
        sync(root_);
        // Nothing is cleared between rounds, but each has a new name, so an older delivery cannot
        // satisfy it. The test stops at the first write that its own sync did not cover.
        ASSERT_THAT(got_.below(root_), Contains("d/" + name)) << "write " << i;
    }
}

// Each delivery writes more changes than the next read takes, so the queue
// never empties and the watcher's thread reads on and on, with no sync waiting
// when it began. A sync asked for then waits for what was queued when it
// asked, a delivery or two here, not for the rest of the flood.
TEST_F(InotifyWatcherTest, SyncDuringAFloodWaitsOnlyForWhatWasQueuedWhenItAsked) {
    constexpr int CHANGES_PER_DELIVERY = 50;
    constexpr int DELIVERIES_BEFORE_SYNC = 100;
    fs::create_directories(root_);
    std::mutex mutex;
    std::condition_variable changed;
    bool feeding = false;
    bool sync_asked = false;
    int deliveries = 0;
    got_.set_hold([&](const WatchDelivery&) {
        std::unique_lock lock(mutex);
        // Deliveries before the feeding begins, and after it is switched off again, pass without
        // writing anything. Without this the registration would start the flood, and the flood
        // would never end.
        if (!feeding) return;
        // Two names in turn: the kernel merges an event into the same one before it.
        for (int i = 0; i < CHANGES_PER_DELIVERY; ++i) append_text(root_ / (i % 2 == 0 ? "a" : "b"));
        // Only the hundredth delivery stops here. Waiting on the condition gives up the mutex, so
        // the test's thread can take it, see the count and answer.
        if (++deliveries == DELIVERIES_BEFORE_SYNC) {
            changed.notify_all();
            changed.wait(lock, [&] { return sync_asked; });
        }
    });
    watch_fresh(root_);
    {
        std::lock_guard lock(mutex);
        feeding = true;
    }
    append_text(root_ / "a");
    std::size_t before = 0;
    {
        std::unique_lock lock(mutex);
        // The count cannot run past the awaited number, because the delivery that reaches it waits
        // for sync_asked. That delivery is not stored yet and so is not part of `before`.
        changed.wait(lock, [&] { return deliveries == DELIVERIES_BEFORE_SYNC; });
        // The watcher's thread is held in a delivery: nothing moves meanwhile.
        before = got_.all_paths().size();
        sync_asked = true;
    }
    changed.notify_all();
    sync(root_);
    const std::size_t waited_for = got_.all_paths().size() - before;
    {
        std::lock_guard lock(mutex);
        feeding = false;
    }
    // The watcher's thread ends before what its deliveries use.
    watcher_.reset();
    // The bound is 100 × 50 = 5,000 paths. A sync that waited for an empty queue would not return
    // at all while each delivery refills it, and one that lagged far behind would exceed the
    // bound.
    EXPECT_LT(waited_for, std::size_t{DELIVERIES_BEFORE_SYNC * CHANGES_PER_DELIVERY})
        << "changes delivered while the sync waited, of " << before << " delivered before it asked";
}

TEST_F(InotifyWatcherTest, ConcurrentSyncsEachSeeTheirOwnChanges) {
    fs::create_directories(root_);
    watch_fresh(root_);
    std::vector<std::thread> threads;
    std::atomic<int> misses = 0;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // The thread and round numbers make every name unique, such as "3-17", so a thread
                // cannot pass thanks to another's file. Misses are only counted here and are
                // checked once all the threads have ended.
                std::string name = std::to_string(t) + "-" + std::to_string(i);
                append_text(root_ / name);
                sync(root_);
                if (got_.below(root_).count(name) == 0) ++misses;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(misses, 0);
}


// ---- what a root's sync waits for

// The kernel's calls, but `hook` runs on the watcher's thread before each
// watch added below `tree`, given the directory's path (read back from its
// descriptor) and how many came before it.
class CallsCountingWatches final : public platform::WalkSystemCalls {
public:
    CallsCountingWatches(fs::path tree, std::function<void(const std::string&, int)> hook)
        : prefix_(tree.native() + "/"), hook_(std::move(hook)) {}

    int add_watch(int inotify_fd, int dir_fd, std::uint32_t mask) override {
        std::error_code error;
        std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), error).native();
        if (!error && path.rfind(prefix_, 0) == 0) hook_(path, count_++);
        return WalkSystemCalls::add_watch(inotify_fd, dir_fd, mask);
    }

private:
    std::string prefix_;
    std::function<void(const std::string&, int)> hook_;
    int count_ = 0;  // the watcher's thread's
};

// Four roots: `outer`, `inner` nested in it, `other` and `third`. A tree
// moved into `inner` is being walked when a change is made and a sync of
// one root asked for, from the walk itself; halfway through the walk the
// test looks whether that sync has completed.
struct WalkHoldCase {
    const char* name;
    const char* root;  // whose sync
    // Made before the sync, on the watcher's thread, below the test's
    // directory; given the path being watched now.
    std::function<void(const fs::path&, const std::string&)> change;
    bool is_answered_mid_walk;
    // Below `root` by the sync's completion.
    std::vector<std::string> reported;
};

void PrintTo(const WalkHoldCase& c, std::ostream* out) { *out << c.name; }

void no_change(const fs::path&, const std::string&) {}

template <class T>
bool is_answered(const std::future<T>& answer, std::chrono::milliseconds wait) {
    return answer.wait_for(wait) == std::future_status::ready;
}

class InotifyRootSyncTest : public InotifyWatcherTest, public testing::WithParamInterface<WalkHoldCase> {};

TEST_P(InotifyRootSyncTest, ASyncWaitsOnlyForTheWalksUnderItsRoot) {
    constexpr int TOPS = 40;
    constexpr int WIDTH = 30;
    const WalkHoldCase& c = GetParam();
    const fs::path outer = temp_.path() / "outer";
    const fs::path inner = outer / "inner";
    const fs::path outside = temp_.path() / "outside";
    const fs::path synced = temp_.path() / c.root;
    for (const char* dir : {"outer/inner", "other", "third"}) fs::create_directories(temp_.path() / dir);
    make_wide_tree(outside / "big", TOPS, WIDTH);
    const int midway = (TOPS * WIDTH) / 2;

    std::promise<std::set<std::string>> completed;  // what was reported by then
    auto answer = completed.get_future();
    std::atomic<int> answered_mid_walk = -1;
    start({}, std::make_shared<CallsCountingWatches>(inner / "big", [&](const std::string& path, int count) {
              // Once the tree's top directories are queued.
              if (count == 1) {
                  c.change(temp_.path(), path);
                  watcher_->sync(synced.native(), [&] { completed.set_value(got_.below(synced)); });
              }
              if (count == midway) answered_mid_walk = is_answered(answer, 0ms);
          }));
    for (const fs::path& root : {outer, inner, temp_.path() / "other", temp_.path() / "third"}) watch_fresh(root);

    fs::rename(outside / "big", inner / "big");
    sync(inner);
    ASSERT_TRUE(is_answered(answer, 10s)) << "the sync never completed";
    EXPECT_EQ(answered_mid_walk, c.is_answered_mid_walk ? 1 : 0);
    EXPECT_THAT(answer.get(), IsSupersetOf(c.reported));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InotifyRootSyncTest,
    testing::Values(
        WalkHoldCase{"TheWalksOwnRoot", "outer/inner", no_change, false, {"big", "big/t0/s0", "big/t39/s29"}},
        WalkHoldCase{"ARootAroundIt", "outer", no_change, false, {"inner/big", "inner/big/t39/s29"}},
        WalkHoldCase{"AnotherRootWithAWalkOfItsOwn", "other",
                     [](const fs::path& dir, const std::string&) {
                         fs::create_directory(dir / "other" / "d");
                         append_text(dir / "other" / "d" / "f");
                     },
                     true, {"d", "d/f"}},
        WalkHoldCase{"ARootAPartOfTheTreeMovedTo", "third",
                     [](const fs::path& dir, const std::string& watching) {
                         // One queued, not the one being watched.
                         std::string top = watching.find("/big/t0") == std::string::npos ? "t0" : "t1";
                         fs::rename(dir / "outer" / "inner" / "big" / top, dir / "third" / "moved");
                         fs::create_directory(dir / "third" / "moved" / "s0" / "added");
                     },
                     true, {"moved", "moved/s0/added", "moved/s29"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq
