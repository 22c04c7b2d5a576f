// The watch tree driven by scripted inotify events, with no kernel: the
// paths events are named with, and what moves, deletions and lost events do
// to the watches and the roots.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/delivery_batch.hpp"
#include "platform/linux/inotify_watch_tree.hpp"

namespace tq {
namespace {

using platform::InotifyWatchTree;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

struct Walk {
    int parent;
    std::string name;
    auto operator<=>(const Walk&) const = default;
};

void PrintTo(const Walk& walk, std::ostream* os) { *os << walk.parent << "/" << walk.name; }

// The tree and everything it asks for or delivers.
class ScriptedTree : public testing::Test, private InotifyWatchTree::Actions {
protected:
    // A registered root at watch `wd`.
    void root(int wd, const std::string& path) {
        tree_.add_watch(wd);
        tree_.attach_root(wd, path);
    }

    // A directory a walk found and watched.
    void dir(int wd, int parent, const std::string& name) {
        tree_.add_watch(wd);
        ASSERT_EQ(tree_.place_found(wd, parent, name, false), InotifyWatchTree::Placement::Placed);
    }

    void event(int wd, std::uint32_t mask, const std::string& name = {}, std::uint32_t cookie = 0) {
        tree_.handle_event(wd, mask, cookie, name);
    }

    // Paths delivered since the last call.
    std::set<std::string> paths() {
        deliveries_.flush();
        std::set<std::string> found;
        for (const auto& item : std::exchange(delivered_, {})) {
            if (const auto* event = std::get_if<WatchEvent>(&item)) {
                found.insert(event->paths.begin(), event->paths.end());
                rescans_ += event->needs_rescan;
            }
            if (const auto* lost = std::get_if<WatchRootLost>(&item)) lost_.push_back(lost->root);
        }
        return found;
    }

    std::vector<std::string> lost() {
        paths();
        return lost_;
    }

    std::vector<Walk> walks_;
    std::set<int> removed_;
    int rescans_ = 0;  // as of the last paths()
    int rewalks_ = 0;
    // Watches the kernel shows another directory in the place of, where a moved-to named them.
    std::set<std::pair<int, Walk>> elsewhere_;
    InotifyWatchTree tree_{deliveries_, *this};

private:
    void remove_watch(int wd) override { removed_.insert(wd); }
    void walk(int parent, const std::string& name) override { walks_.push_back({parent, name}); }
    void rewalk() override { ++rewalks_; }
    bool is_other_directory_at(int wd, int parent, const std::string& name) override {
        return elsewhere_.count({wd, {parent, name}}) != 0;
    }

    std::vector<WatchDelivery> delivered_;
    std::vector<std::string> lost_;
    WatchCallback callback_ = [this](WatchDelivery delivery) { delivered_.push_back(std::move(delivery)); };
    platform::DeliveryBatch deliveries_{callback_};
};

// Root /r (1) holds a (2), which holds b (3); /r/a is a nested root as well.
class TwoLevels : public ScriptedTree {
protected:
    void SetUp() override {
        root(1, "/r");
        dir(2, 1, "a");
        dir(3, 2, "b");
    }
};

TEST_F(TwoLevels, EventsAreNamedUnderEveryRootAboveThem) {
    tree_.attach_root(2, "/r/./a");
    event(3, IN_MODIFY, "f");
    event(1, IN_CREATE, "g");
    EXPECT_THAT(paths(), UnorderedElementsAre("/r/a/b/f", "/r/./a/b/f", "/r/g"));
    // An event of the watch itself is named by its parent's event.
    event(3, IN_ATTRIB);
    EXPECT_THAT(paths(), IsEmpty());
    EXPECT_THAT(walks_, IsEmpty());
}

TEST_F(TwoLevels, NewDirectoriesAreWalkedAndFilesAreNot) {
    event(2, IN_CREATE | IN_ISDIR, "new");
    event(2, IN_CREATE, "file");
    event(2, IN_MOVED_TO | IN_ISDIR, "from-outside", 7);
    // A directory that could not be watched may have become readable; one
    // that is watched already is not walked again.
    event(1, IN_ATTRIB | IN_ISDIR, "unreadable");
    event(1, IN_ATTRIB | IN_ISDIR, "a");
    EXPECT_THAT(walks_, ElementsAre(Walk{2, "new"}, Walk{2, "from-outside"}, Walk{1, "unreadable"}));
    EXPECT_THAT(paths(), UnorderedElementsAre("/r/a/new", "/r/a/file", "/r/a/from-outside", "/r/unreadable", "/r/a"));
}

TEST_F(TwoLevels, RenamedDirectoryKeepsItsWatchesUnderTheNewName) {
    event(1, IN_MOVED_FROM | IN_ISDIR, "a", 5);
    event(1, IN_MOVED_TO | IN_ISDIR, "c", 5);
    event(2, IN_MOVE_SELF);
    EXPECT_THAT(paths(), UnorderedElementsAre("/r/a", "/r/c"));
    // Walked again: everything below has a new name.
    EXPECT_THAT(walks_, ElementsAre(Walk{1, "c"}));
    event(3, IN_MODIFY, "f");
    EXPECT_THAT(paths(), ElementsAre("/r/c/b/f"));
    EXPECT_THAT(removed_, IsEmpty());
}

TEST_F(TwoLevels, DirectoryMovedOutDropsItsWatchesAndTheRootsInside) {
    tree_.attach_root(3, "/r/a/b");
    event(1, IN_MOVED_FROM | IN_ISDIR, "a", 5);
    event(2, IN_MOVE_SELF);
    EXPECT_THAT(paths(), ElementsAre("/r/a"));
    EXPECT_THAT(lost(), ElementsAre("/r/a/b"));
    event(2, IN_MODIFY, "f");
    // No walk found it again.
    tree_.drop_lost_moves();
    EXPECT_THAT(paths(), IsEmpty());
    EXPECT_THAT(removed_, UnorderedElementsAre(2, 3));
    // Kept until the kernel confirms the removals, for the events queued before them.
    event(3, IN_IGNORED);
    event(2, IN_IGNORED);
    EXPECT_FALSE(tree_.contains(2));
    EXPECT_FALSE(tree_.contains(3));
    EXPECT_THAT(removed_, UnorderedElementsAre(2, 3));
}

// mkdir /r/n; mv /r/a/b /r/n/b; mv /r/n/b /r/a/c; rm /r/a/c/f: the walk of
// n ended, and b's watch was removed, before the events of its move on were
// read. Those still come, and name b's place; but nothing tells of what
// happens in b after the removal.
TEST_F(TwoLevels, DirectoryMovedOutComesBackAfterItsWatchWasRemoved) {
    event(1, IN_CREATE | IN_ISDIR, "n");
    event(2, IN_MOVED_FROM | IN_ISDIR, "b", 5);
    event(3, IN_MOVE_SELF);
    tree_.drop_lost_moves();
    EXPECT_THAT(removed_, ElementsAre(3));
    event(2, IN_MOVED_TO | IN_ISDIR, "c", 6);
    event(3, IN_MOVE_SELF);
    event(3, IN_DELETE, "f");
    EXPECT_THAT(paths(), UnorderedElementsAre("/r/n", "/r/a/b", "/r/a/c", "/r/a/c/f"));
    EXPECT_EQ(rescans_, 1);
    event(3, IN_IGNORED);
    EXPECT_FALSE(tree_.contains(3));
    EXPECT_THAT(walks_, ElementsAre(Walk{1, "n"}, Walk{2, "c"}));
}

TEST_F(TwoLevels, DeletedTreeLosesItsNestedRootOnceAndItsWatches) {
    tree_.attach_root(2, "/r/a");
    // The kernel's order for rm -r of a: b's own events, then a's.
    event(2, IN_DELETE | IN_ISDIR, "b");
    event(3, IN_DELETE_SELF);
    event(3, IN_IGNORED);
    event(1, IN_DELETE | IN_ISDIR, "a");
    event(2, IN_DELETE_SELF);
    event(2, IN_IGNORED);
    EXPECT_THAT(paths(), UnorderedElementsAre("/r/a/b", "/r/a"));
    EXPECT_THAT(lost(), ElementsAre("/r/a"));
    EXPECT_FALSE(tree_.contains(2));
    EXPECT_FALSE(tree_.contains(3));
    EXPECT_TRUE(tree_.contains(1));
}

TEST_F(TwoLevels, OuterRootDetachedReleasesAllButTheNestedRootsSubtree) {
    tree_.attach_root(2, "/r/a");
    tree_.detach_root(1, "/r");
    EXPECT_THAT(removed_, ElementsAre(1));
    EXPECT_TRUE(tree_.contains(2));
    event(3, IN_MODIFY, "f");
    EXPECT_THAT(paths(), ElementsAre("/r/a/b/f"));
    tree_.detach_root(2, "/r/a");
    EXPECT_THAT(removed_, ElementsAre(1, 2, 3));
}

// A change made before a move is named with the old place, one made after
// it with the new, whichever the walk of the new parent ran before: the
// kernel's events, or the walk's finding the moved directory there.
struct MoveIntoNewDirectoryCase {
    const char* name;
    bool is_walk_first;  // the walk of n ran before the events were read
};

void PrintTo(const MoveIntoNewDirectoryCase& c, std::ostream* os) { *os << c.name; }

class MoveIntoNewDirectory : public TwoLevels, public testing::WithParamInterface<MoveIntoNewDirectoryCase> {};

// mkdir /r/n; rm /r/a/f; mv /r/a /r/n/a; touch /r/n/a/g; then the walk of n
// finds a (2) in it, and lists it once the tree has moved it there.
TEST_P(MoveIntoNewDirectory, NamesEachChangeWithThePlaceItHappenedAt) {
    event(1, IN_CREATE | IN_ISDIR, "n");
    ASSERT_THAT(walks_, ElementsAre(Walk{1, "n"}));
    walks_.clear();
    auto walk_n = [&](InotifyWatchTree::Placement expected) {
        dir(4, 1, "n");
        EXPECT_EQ(tree_.place_found(2, 4, "a", false), expected);
    };
    // Found there before its move's events: placed when they come.
    if (GetParam().is_walk_first) walk_n(InotifyWatchTree::Placement::Deferred);
    event(2, IN_DELETE, "f");
    event(1, IN_MOVED_FROM | IN_ISDIR, "a", 9);
    event(2, IN_MOVE_SELF);
    event(2, IN_CREATE, "g");
    event(3, IN_MODIFY, "h");
    // Held since its move, with what happened below it, until found.
    if (!GetParam().is_walk_first) walk_n(InotifyWatchTree::Placement::Placed);
    tree_.drop_lost_moves();
    EXPECT_THAT(paths(), UnorderedElementsAre("/r/n", "/r/a/f", "/r/a", "/r/n/a/g", "/r/n/a/b/h"));
    // Walked again where it moved to, or listed by the walk that found it.
    EXPECT_EQ(walks_.size(), GetParam().is_walk_first ? 1u : 0u);
    EXPECT_THAT(removed_, IsEmpty());
    event(3, IN_MODIFY, "later");
    EXPECT_THAT(paths(), ElementsAre("/r/n/a/b/later"));
}

INSTANTIATE_TEST_SUITE_P(Orders, MoveIntoNewDirectory,
                         testing::Values(MoveIntoNewDirectoryCase{"WalkFirst", true},
                                         MoveIntoNewDirectoryCase{"EventsFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// mkdir -p /r/a/b; mkdir /r/n; mv /r/a /r/n/a, where the walk the first
// event asked for (from an earlier mkdir of a, say) listed a and b after the
// walk of n was queued, and n's walk found a after the move's events were
// read: n's walk, the older, lists a and b again, now under their new names.
TEST_F(TwoLevels, DirectoryFoundAfterItsMoveIsListedAgainByAnOlderWalk) {
    const std::uint64_t n_walk = 5;
    const std::uint64_t a_walk = 6;
    ASSERT_TRUE(tree_.mark_walked(2, a_walk));
    ASSERT_TRUE(tree_.mark_walked(3, a_walk));
    event(1, IN_MOVED_FROM | IN_ISDIR, "a", 9);
    event(2, IN_MOVE_SELF);
    dir(4, 1, "n");
    EXPECT_TRUE(tree_.mark_walked(4, n_walk));
    EXPECT_EQ(tree_.place_found(2, 4, "a", false), InotifyWatchTree::Placement::Placed);
    EXPECT_TRUE(tree_.mark_walked(2, n_walk));
    EXPECT_TRUE(tree_.mark_walked(3, n_walk));
    EXPECT_THAT(tree_.paths_of(3), ElementsAre("/r/n/a/b"));
}

// A directory that passes through one not watched yet (n, whose walk is
// still to run) is named with each place events tell of; where no event
// tells, the roots are rescanned rather than a change named with a place it
// did not happen at.
class PassThroughUnwatchedDirectory;

struct PassThroughCase {
    const char* name;
    std::function<void(PassThroughUnwatchedDirectory&)> script;  // events, and walks that ran between them
    std::vector<std::string> expected;          // among the paths delivered
    std::vector<std::string> never;             // paths that never existed
    int rescans;
    int rewalks;
};

void PrintTo(const PassThroughCase& c, std::ostream* os) { *os << c.name; }

class PassThroughUnwatchedDirectory : public TwoLevels, public testing::WithParamInterface<PassThroughCase> {
public:
    // What the test body reaches through the script.
    void send(int wd, std::uint32_t mask, const std::string& name = {}, std::uint32_t cookie = 0) {
        event(wd, mask, name, cookie);
    }
    InotifyWatchTree& tree() { return tree_; }
};

TEST_P(PassThroughUnwatchedDirectory, NamesChangesWithThePlaceTheyHappenedAtOrRescans) {
    event(1, IN_CREATE | IN_ISDIR, "n");
    GetParam().script(*this);
    std::set<std::string> delivered = paths();
    for (const auto& path : GetParam().expected) EXPECT_THAT(delivered, testing::Contains(path));
    for (const auto& path : GetParam().never) EXPECT_THAT(delivered, testing::Not(testing::Contains(path)));
    EXPECT_EQ(rescans_, GetParam().rescans);
    EXPECT_EQ(rewalks_, GetParam().rewalks);
    EXPECT_THAT(removed_, IsEmpty());
}

// mv /r/a/b /r/n/b: b (3) leaves watched a for n, not watched yet.
void move_b_into_n(PassThroughUnwatchedDirectory& t) {
    t.send(2, IN_MOVED_FROM | IN_ISDIR, "b", 5);
    t.send(3, IN_MOVE_SELF);
}

// The walk of n, which found what `found` places there.
void walk_n(PassThroughUnwatchedDirectory& t, int wd, const std::string& name) {
    t.tree().add_watch(4);
    ASSERT_EQ(t.tree().place_found(4, 1, "n", false), InotifyWatchTree::Placement::Placed);
    ASSERT_EQ(t.tree().place_found(wd, 4, name, false), InotifyWatchTree::Placement::Placed);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, PassThroughUnwatchedDirectory,
    testing::Values(
        // mv /r/n/b /r/a/c; echo >> /r/a/c/f; mv /r/a /r/n/a; then the walk
        // of n: the moved-to and b's move-self that follows it place b at
        // once, before the change is named.
        PassThroughCase{"OnIntoAWatchedOne",
                        [](PassThroughUnwatchedDirectory& t) {
                            move_b_into_n(t);
                            t.send(2, IN_MOVED_TO | IN_ISDIR, "c", 6);
                            t.send(3, IN_MOVE_SELF);
                            t.send(3, IN_MODIFY, "f");
                            t.send(1, IN_MOVED_FROM | IN_ISDIR, "a", 7);
                            t.send(2, IN_MOVE_SELF);
                            walk_n(t, 2, "a");
                            t.send(3, IN_MODIFY, "g");
                        },
                        {"/r/a/b", "/r/a/c", "/r/a/c/f", "/r/n/a/c/g"},
                        {"/r/n/a/c/f"},
                        0,
                        0},
        // The same over an empty watched directory c (5), whose link count
        // the kernel reports between the moved-to and the move-self.
        PassThroughCase{"OnOverAWatchedDirectory",
                        [](PassThroughUnwatchedDirectory& t) {
                            t.tree().add_watch(5);
                            t.tree().place_found(5, 2, "c", false);
                            move_b_into_n(t);
                            t.send(2, IN_MOVED_TO | IN_ISDIR, "c", 6);
                            t.send(5, IN_ATTRIB | IN_ISDIR);
                            t.send(3, IN_MOVE_SELF);
                            t.send(3, IN_MODIFY, "f");
                        },
                        {"/r/a/c", "/r/a/c/f"},
                        {},
                        0,
                        0},
        // echo >> /r/n/b/f; mv /r/n/b /r/a/c: the change happened at a
        // place no event named.
        PassThroughCase{"ChangedThenOnIntoAWatchedOne",
                        [](PassThroughUnwatchedDirectory& t) {
                            move_b_into_n(t);
                            t.send(3, IN_MODIFY, "f");
                            t.send(2, IN_MOVED_TO | IN_ISDIR, "c", 6);
                            t.send(3, IN_MOVE_SELF);
                            t.send(3, IN_MODIFY, "g");
                        },
                        {"/r/a/c", "/r/a/c/g"},
                        {"/r/a/c/f"},
                        1,
                        0},
        // echo >> /r/n/b/f; mv /r/n/b /r/n/c; then the walk of n.
        PassThroughCase{"ChangedThenOnWithinTheUnwatchedOne",
                        [](PassThroughUnwatchedDirectory& t) {
                            move_b_into_n(t);
                            t.send(3, IN_MODIFY, "f");
                            t.send(3, IN_MOVE_SELF);
                            t.send(3, IN_MODIFY, "g");
                            walk_n(t, 3, "c");
                        },
                        {"/r/n/c/g"},
                        {"/r/n/c/f"},
                        1,
                        0},
        // Moved on, unchanged, between directories not watched: nothing is
        // owed to the place it left.
        PassThroughCase{"OnWithinTheUnwatchedOne",
                        [](PassThroughUnwatchedDirectory& t) {
                            move_b_into_n(t);
                            t.send(3, IN_MOVE_SELF);
                            walk_n(t, 3, "c");
                            t.send(3, IN_MODIFY, "g");
                        },
                        {"/r/n/c/g"},
                        {},
                        0,
                        0},
        // echo >> /r/n/b/f; mv /r/n/b /r/n/c, and the walk of n found c
        // before the second move-self was read: the change was named with
        // the walk's place, so the move-self no event explains rescans and
        // walks every root again.
        PassThroughCase{"ChangedThenOnAfterTheWalkFoundIt",
                        [](PassThroughUnwatchedDirectory& t) {
                            move_b_into_n(t);
                            t.send(3, IN_MODIFY, "f");
                            walk_n(t, 3, "c");
                            t.send(3, IN_MOVE_SELF);
                        },
                        {},
                        {},
                        1,
                        1},
        // mv /r/a /r/n/a; mv /r/n/a/b /r/b; mv /r/n/a /r/m/a, where the walk
        // of m (6) found a (2) before any event was read: a takes the walk's
        // place at its first move-self, one move early, and b's moved-from
        // is named with that place; the second move-self, which no event
        // explains, shows it.
        PassThroughCase{"WalkedAheadOfTwoMoves",
                        [](PassThroughUnwatchedDirectory& t) {
                            t.tree().add_watch(6);
                            t.tree().place_found(6, 1, "m", false);
                            ASSERT_EQ(t.tree().place_found(2, 6, "a", false), InotifyWatchTree::Placement::Deferred);
                            t.send(1, IN_MOVED_FROM | IN_ISDIR, "a", 5);
                            t.send(2, IN_MOVE_SELF);
                            t.send(2, IN_MOVED_FROM | IN_ISDIR, "b", 6);
                            t.send(1, IN_MOVED_TO | IN_ISDIR, "b", 6);
                            t.send(3, IN_MOVE_SELF);
                            t.send(6, IN_MOVED_TO | IN_ISDIR, "a", 7);
                            t.send(2, IN_MOVE_SELF);
                            t.send(2, IN_CREATE, "g");
                        },
                        {"/r/a", "/r/b", "/r/m/a", "/r/m/a/g"},
                        {},
                        1,
                        1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoLevels, AMoveTheEventsPlaceKeepsTheLaterPlaceAWalkFoundForTheNextMove) {
    // mv /r/a/b /r/b; touch /r/b/between; mkdir /r/n; mv /r/b /r/n/b;
    // touch /r/n/b/after; and the walk of n ran before any event was read.
    dir(4, 1, "n");
    EXPECT_EQ(tree_.place_found(3, 4, "b", false), InotifyWatchTree::Placement::Deferred);
    event(2, IN_MOVED_FROM | IN_ISDIR, "b", 3);
    event(1, IN_MOVED_TO | IN_ISDIR, "b", 3);
    event(3, IN_MOVE_SELF);
    event(3, IN_CREATE, "between");
    event(1, IN_MOVED_FROM | IN_ISDIR, "b", 4);
    event(3, IN_MOVE_SELF);
    event(3, IN_CREATE, "after");
    EXPECT_THAT(paths(), UnorderedElementsAre("/r/a/b", "/r/b", "/r/b/between", "/r/n/b/after"));
    EXPECT_THAT(walks_, ElementsAre(Walk{1, "b"}, Walk{4, "b"}));
}

// mv /r/a/b /u/b; mv /u/g /r/h; mv /u/b /r/h/g/c, with /u and g not
// watched: g's moved-to has no move-self, and b's that follows is of its
// own move, to where the walk of h finds it.
TEST_F(TwoLevels, MoveSelfAfterAMovedToOfAnUnwatchedDirectoryIsPairedOnlyWhereTheKernelSays) {
    elsewhere_.insert({3, Walk{1, "h"}});
    event(2, IN_MOVED_FROM | IN_ISDIR, "b", 5);
    event(3, IN_MOVE_SELF);
    event(1, IN_MOVED_TO | IN_ISDIR, "h", 6);
    event(3, IN_MOVE_SELF);
    EXPECT_THAT(walks_, ElementsAre(Walk{1, "h"}));
    dir(4, 1, "h");
    dir(5, 4, "g");
    EXPECT_EQ(tree_.place_found(3, 5, "c", false), InotifyWatchTree::Placement::Placed);
    EXPECT_THAT(tree_.paths_of(3), ElementsAre("/r/h/g/c"));
    EXPECT_EQ(rescans_, 0);
}

TEST_F(TwoLevels, AfterLostEventsAMovedToIsANewDirectory) {
    event(1, IN_MOVED_FROM | IN_ISDIR, "a", 5);
    tree_.forget_moves();
    event(1, IN_MOVED_TO | IN_ISDIR, "c", 5);
    EXPECT_THAT(walks_, ElementsAre(Walk{1, "c"}));
    // a keeps its place until the re-walk settles it.
    event(3, IN_MODIFY, "f");
    EXPECT_THAT(paths(), UnorderedElementsAre("/r/a", "/r/c", "/r/a/b/f"));
}

TEST_F(TwoLevels, AWatchFoundInsideItselfIsNotPlacedThere) {
    tree_.add_watch(2);
    EXPECT_EQ(tree_.place_found(2, 3, "loop", false), InotifyWatchTree::Placement::Refused);
    event(3, IN_MODIFY, "f");
    EXPECT_THAT(paths(), ElementsAre("/r/a/b/f"));
}

TEST_F(TwoLevels, WatchesNoWalkReachedAreDropped) {
    EXPECT_TRUE(tree_.mark_walked(1, 4));
    EXPECT_TRUE(tree_.mark_walked(2, 4));
    EXPECT_FALSE(tree_.mark_walked(2, 3));
    tree_.drop_unwalked(4);
    EXPECT_THAT(removed_, ElementsAre(3));
    EXPECT_TRUE(tree_.contains(2));
}

}  // namespace
}  // namespace tq
