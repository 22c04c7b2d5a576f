/*
 * Checks how watcher deliveries change the records kept for registered roots. Paths from an event
 * go into the dirty set of the roots that hold them, relative to that root, while lost events,
 * failures and lost roots set flags on the records they concern. The first half calls
 * record_event_paths directly on a StateData; the second half goes through on_watch_event, which
 * takes the state lock itself and numbers the delivery. Tests therefore have to let go of their
 * own guard before they deliver anything.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tracking/event_intake.hpp"

namespace tq {
namespace {

using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

// The cases are written with POSIX paths; on Windows they become paths on drive C.
NativeString native(const char* posix) {
#ifdef _WIN32
    // "/r/app" becomes "C:\r\app", which lets one table of cases serve both platforms.
    std::string text = std::string("C:") + posix;
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return native_from_utf8(text);
#else
    return posix;
#endif
}

NativePath path_of(const char* posix) { return NativePath(native(posix)); }

std::vector<std::string> dirty_of(StateData& data, const char* root) {
    std::vector<std::string> paths;
    // at() throws for a root without a record, so a misspelled root in a case fails the test
    // instead of reading as an empty set.
    for (const auto& [path, sequence] : data.repos.at(path_of(root)).dirty) paths.push_back(path);
    return paths;
}

RepoState& record_of(StateData& data, const char* root) { return data.repos.at(path_of(root)); }

void add_record(StateData& data, const char* root) { data.repos.emplace(path_of(root), RepoState{}); }

WatchEvent event_of(std::vector<const char*> paths, bool needs_rescan = false) {
    WatchEvent event;
    for (const char* path : paths) event.paths.push_back(native(path));
    event.needs_rescan = needs_rescan;
    return event;
}

struct RecordCase {
    const char* name;
    std::vector<const char*> roots;
    std::vector<const char*> event_paths;
    // The keys must be spelled as roots of the same case. Only the roots listed here are checked,
    // and the order of the paths does not matter.
    std::map<std::string, std::vector<std::string>> expected;  // root -> dirty
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordEventPathsTest : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordEventPathsTest, RecordsEachPathRelativeToEveryRootHoldingIt) {
    StateData data;
    for (const char* root : GetParam().roots) add_record(data, root);
    record_event_paths(data, event_of(GetParam().event_paths));
    for (const auto& [root, expected] : GetParam().expected) {
        EXPECT_THAT(dirty_of(data, root.c_str()), UnorderedElementsAreArray(expected)) << root;
    }
}

// Roots are matched by whole path components: "/r/app2/f" is outside "/r/app". Of the names at the
// top level of a root, .git and .tq are skipped with all they hold, but ".gitignore" and
// "sub/.git/HEAD" are recorded. A root that itself lies inside another root's .git still records
// its own paths, so the skip is judged for each root separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordEventPathsTest,
    testing::Values(
        RecordCase{"file_below_root", {"/r/app"}, {"/r/app/src/main.c"}, {{"/r/app", {"src/main.c"}}}},
        RecordCase{"same_path_twice_listed_once",
                   {"/r/app"},
                   {"/r/app/src/main.c", "/r/app/src/main.c"},
                   {{"/r/app", {"src/main.c"}}}},
        RecordCase{"metadata_directories_at_top_level_ignored",
                   {"/r/app"},
                   {"/r/app/.git/index", "/r/app/.git", "/r/app/.tq/x", "/r/app/.tq"},
                   {{"/r/app", {}}}},
        RecordCase{"names_only_beginning_like_metadata_recorded",
                   {"/r/app"},
                   {"/r/app/.gitignore", "/r/app/.github/x.yml", "/r/app/sub/.git/HEAD"},
                   {{"/r/app", {".gitignore", ".github/x.yml", "sub/.git/HEAD"}}}},
        RecordCase{"root_itself_not_recorded", {"/r/app"}, {"/r/app", "/r/app/"}, {{"/r/app", {}}}},
        RecordCase{"outside_every_root_dropped",
                   {"/r/app"},
                   {"/r/other/f", "/r/app2/f", "/r", "/"},
                   {{"/r/app", {}}}},
        RecordCase{"nested_roots_each_record_their_own_text",
                   {"/r/a", "/r/a/sub"},
                   {"/r/a/sub/f", "/r/a/g"},
                   {{"/r/a", {"sub/f", "g"}}, {"/r/a/sub", {"f"}}}},
        RecordCase{"rename_records_both_names",
                   {"/r/app"},
                   {"/r/app/old.txt", "/r/app/dir/new.txt"},
                   {{"/r/app", {"old.txt", "dir/new.txt"}}}},
        RecordCase{"root_inside_another_roots_git_directory",
                   {"/r/a", "/r/a/.git/modules/m"},
                   {"/r/a/.git/modules/m/HEAD", "/r/a/.git/index"},
                   {{"/r/a", {}}, {"/r/a/.git/modules/m", {"HEAD"}}}},
        RecordCase{"root_registered_with_trailing_separator",
                   {"/r/app/"},
                   {"/r/app/f"},
                   {{"/r/app/", {"f"}}}}));

// The encoded list answers carry must go whenever the set of paths changes,
// or queries would keep answering the old set.
TEST(RecordEventPathsTest, NewPathDropsTheEncodedListAndAPathStampedAgainKeepsIt) {
    StateData data;
    add_record(data, "/r/app");
    record_event_paths(data, event_of({"/r/app/a"}));
    RepoState& repo = record_of(data, "/r/app");
    // The text is a stand-alone marker; the test compares the pointers, not the contents.
    const auto encoded = std::make_shared<const std::string>(R"(["a"])");

    repo.encoded_dirty = encoded;
    // "a" is already in the set and "/r/other/b" belongs to no root, so the set of paths stays the
    // same and the very same encoded list must still be there.
    record_event_paths(data, event_of({"/r/app/a", "/r/other/b"}));
    EXPECT_EQ(repo.encoded_dirty, encoded);

    // "b" is new, so the list that holds just "a" would now be out of date and has to go.
    record_event_paths(data, event_of({"/r/app/b"}));
    EXPECT_EQ(repo.encoded_dirty, nullptr);
}

struct FlagCase {
    const char* name;
    WatchDelivery delivery;
    std::vector<const char*> flagged;  // of /r/a, /r/a/sub and /r/b
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagRecordsTest : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagRecordsTest, FlagsTheRecordsTheDeliveryConcernsAndKeepsTheirPaths) {
    DaemonState state;
    {
        // The guard lives in its own block because on_watch_event takes the same lock; holding it
        // across that call would block the test.
        auto guard = state.lock();
        for (const char* root : {"/r/a", "/r/a/sub", "/r/b"}) add_record(guard->data(), root);
        // This entry shows that flagging a record does not empty its dirty set; clearing is left
        // to whoever answers the flag.
        record_of(guard->data(), "/r/a").dirty.emplace("kept", DirtyEntry{});
    }
    on_watch_event(state, GetParam().delivery);
    auto guard = state.lock();
    std::vector<std::string> flagged;
    for (auto& [root, repo] : guard->data().repos) {
        if (repo.needs_rescan) flagged.push_back(native_to_utf8_lossy(root.text()));
        // A rescan request or a failure leaves the watch in place. A new registration is asked for
        // after a WatchRootLost, which these cases do not deliver.
        EXPECT_FALSE(repo.needs_rewatch) << native_to_utf8_lossy(root.text());
    }
    std::vector<std::string> expected;
    for (const char* root : GetParam().flagged) expected.push_back(native_to_utf8_lossy(native(root)));
    EXPECT_THAT(flagged, UnorderedElementsAreArray(expected));
    EXPECT_THAT(dirty_of(guard->data(), "/r/a"), UnorderedElementsAre("kept"));
}

WatchFailure failure_about(std::vector<const char*> paths) {
    // The kind and the empty message are the same in all cases, so the paths alone decide which
    // records are flagged.
    WatchFailure failure{WatchError{WatchErrorKind::MaxFilesWatch, "", {}}};
    for (const char* path : paths) failure.error.paths.push_back(native(path));
    return failure;
}

// A rescan request flags all records, even though its path lies under /r/a alone, and so does a
// failure that names no path. A failure with paths flags the roots that hold them: "/r/a/sub/deep"
// concerns both /r/a and the nested /r/a/sub, "/r/a/other" just /r/a, and "/r/bb" is not below
// /r/b.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, FlagRecordsTest,
    testing::Values(FlagCase{"RescanRequest", event_of({"/r/a/new"}, true), {"/r/a", "/r/a/sub", "/r/b"}},
                    FlagCase{"FailureNamingNothing", failure_about({}), {"/r/a", "/r/a/sub", "/r/b"}},
                    FlagCase{"FailureBelowANestedRoot", failure_about({"/r/a/sub/deep"}), {"/r/a", "/r/a/sub"}},
                    FlagCase{"FailureBelowTheOuterRootOnly", failure_about({"/r/a/other"}), {"/r/a"}},
                    FlagCase{"FailureAtARoot", failure_about({"/r/b"}), {"/r/b"}},
                    FlagCase{"FailureInTwoRoots", failure_about({"/r/b/x", "/r/a/x"}), {"/r/a", "/r/b"}},
                    FlagCase{"FailureOutsideEveryRoot", failure_about({"/elsewhere", "/r/bb"}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OnWatchEventTest, RescanRequestWithoutRecordsChangesNothing) {
    DaemonState state;
    on_watch_event(state, event_of({}, true));
    // Flagging all records must not create one when there are none.
    EXPECT_TRUE(state.lock()->data().repos.empty());
}

TEST(OnWatchEventTest, LostRootFlagsOnlyThatRoot) {
    DaemonState state;
    {
        auto guard = state.lock();
        add_record(guard->data(), "/r/a");
        add_record(guard->data(), "/r/a/sub");
    }
    // The backend names the root as it was registered; the record's spelling may differ.
    on_watch_event(state, WatchRootLost{native("/r/a/sub/")});
    // A root without a record is ignored; the count of 2 at the end shows that no record was made
    // for it.
    on_watch_event(state, WatchRootLost{native("/r/never-registered")});
    auto guard = state.lock();
    const auto& lost = record_of(guard->data(), "/r/a/sub");
    EXPECT_TRUE(lost.needs_rescan);
    EXPECT_TRUE(lost.needs_rewatch);
    const auto& kept = record_of(guard->data(), "/r/a");
    // The outer root has its own watch, so losing the nested one leaves it unflagged, unlike a
    // failure below the nested root, which flags both.
    EXPECT_FALSE(kept.needs_rescan);
    EXPECT_FALSE(kept.needs_rewatch);
    EXPECT_EQ(guard->data().repos.size(), 2u);
}

TEST(OnWatchEventTest, EveryEntryCarriesTheSequenceOfTheLastDeliveryTouchingIt) {
    DaemonState state;
    add_record(state.lock()->data(), "/r/a");
    on_watch_event(state, event_of({"/r/a/x", "/r/a/y"}));
    // A failure brings no paths but still uses up a number, here 2, so the event after it is
    // number 3.
    on_watch_event(state, WatchFailure{});
    on_watch_event(state, event_of({"/r/a/y", "/r/a/z", "/r/a/.git/index"}));
    auto guard = state.lock();
    EXPECT_EQ(guard->data().event_sequence, 3u);
    const auto& dirty = record_of(guard->data(), "/r/a").dirty;
    // "x" was last touched by delivery 1. "y" was touched by 1 and again by 3, and the later
    // number replaces the earlier. The .git path adds no entry.
    EXPECT_THAT(dirty, UnorderedElementsAre(testing::Pair("x", DirtyEntry{1}), testing::Pair("y", DirtyEntry{3}),
                                            testing::Pair("z", DirtyEntry{3})));
}

TEST(OnWatchEventTest, BrokenStateLockDiscardsTheDelivery) {
    DaemonState state;
    add_record(state.lock()->data(), "/r/a");
    try {
        auto guard = state.lock();
        // The exception unwinds through the living guard, which leaves the state lock broken for
        // all later callers.
        throw std::runtime_error("fails while holding the state lock");
    } catch (const std::runtime_error&) {
    }
    // The delivery must return quietly here: an exception from on_watch_event would fail the test.
    on_watch_event(state, event_of({"/r/a/x"}));
    EXPECT_FALSE(state.lock().has_value());
}

}  // namespace
}  // namespace tq
