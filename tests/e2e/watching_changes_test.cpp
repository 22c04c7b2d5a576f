/*
 * Starts a daemon process on a temporary tree, changes files and directories below a watched root,
 * and compares the next dirty answer with the exact set of relative paths expected. Setup queries
 * the root twice: the first query registers it and gets a warming-up answer, the second must give
 * an empty list. Whatever a test changes afterwards is therefore the sole source of what it finds.
 * A query does not clear the list, so a test that needs a second clean starting point calls
 * reset_dirty in between.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon_client.hpp"
#include "daemon_process.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using testing::UnorderedElementsAreArray;

class WatchingTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_);
        warm_up(root_);
    }

    // A failed ASSERT returns from this function alone, and the caller carries on. When the caller
    // is SetUp, GoogleTest then skips the test body.
    void warm_up(const fs::path& root) {
        ASSERT_THAT(client_.query_dirty(root.string()), IsWarmingUp());
        ASSERT_THAT(dirty(root), testing::IsEmpty());
    }

    std::vector<std::string> dirty(const fs::path& root) { return dirty_paths(client_, root); }

    // The order of these members matters: root_ is built from work_ and client_ from daemon_.
    // Destruction runs in reverse, so the client goes first, then the daemon, then the directory
    // it watched.
    TempDir work_;
    fs::path root_ = work_.path() / "repo";
    DaemonProcess daemon_;
    client::Client client_ = connect_client(daemon_);
};

// ---- files

struct FileChangeCase {
    const char* name;
    const char* file;  // below the root, there before the first query
    // Gets the full path of the file rather than the root, so changes that need a second name
    // build it from parent_path().
    std::function<void(const fs::path& file)> change;
    // The complete answer in any order; a missing, extra or repeated path fails the case.
    std::vector<std::string> expected;
};

void PrintTo(const FileChangeCase& c, std::ostream* os) { *os << c.name; }

class FileChangeTest : public WatchingTest, public testing::WithParamInterface<FileChangeCase> {
protected:
    // The file has to exist before the base class registers the root. Made later, it and its new
    // parent directories would be listed next to the change under test.
    void SetUp() override {
        fs::path file = root_ / GetParam().file;
        fs::create_directories(file.parent_path());
        append_text(file);
        WatchingTest::SetUp();
    }
};

TEST_P(FileChangeTest, IsListedOnceAsItsRelativePath) {
    GetParam().change(root_ / GetParam().file);
    EXPECT_THAT(dirty(root_), UnorderedElementsAreArray(GetParam().expected));
}

// Leaves the given file alone. With a/b/c/f it adds a/b/c/new, and that is the whole answer: the
// directory a/b/c gained an entry but is not listed itself.
void create_sibling(const fs::path& file) { append_text(file.parent_path() / "new"); }
void append(const fs::path& file) { append_text(file, "more"); }
void make_read_only(const fs::path& file) { fs::permissions(file, fs::perms::owner_read); }
void remove(const fs::path& file) { fs::remove(file); }
void rename_to_sibling(const fs::path& file) { fs::rename(file, file.parent_path() / "renamed"); }
// Fifty appends must collapse into a single entry, since the expected list holds f once.
void write_many_times(const fs::path& file) {
    for (int i = 0; i < 50; ++i) append_text(file, std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FileChangeTest,
    testing::Values(FileChangeCase{"created", "f", create_sibling, {"new"}},
                    FileChangeCase{"modified", "f", append, {"f"}},
                    FileChangeCase{"chmod", "f", make_read_only, {"f"}},
                    FileChangeCase{"deleted", "f", remove, {"f"}},
                    FileChangeCase{"renamed", "f", rename_to_sibling, {"f", "renamed"}},
                    FileChangeCase{"written_many_times", "f", write_many_times, {"f"}},
                    FileChangeCase{"created_deep", "a/b/c/f", create_sibling, {"a/b/c/new"}},
                    FileChangeCase{"modified_deep", "a/b/c/f", append, {"a/b/c/f"}},
                    FileChangeCase{"chmod_deep", "a/b/c/f", make_read_only, {"a/b/c/f"}},
                    FileChangeCase{"deleted_deep", "a/b/c/f", remove, {"a/b/c/f"}},
                    FileChangeCase{"renamed_deep", "a/b/c/f", rename_to_sibling, {"a/b/c/f", "a/b/c/renamed"}}));

// ---- directories

TEST_F(WatchingTest, BurstOfNewDirectoriesAndAFileIsReportedToTheBottom) {
    // An inotify watch covers one directory and not its subtree, so b, c and f may appear before
    // their parent is watched. All four paths are owed even so.
    fs::create_directories(root_ / "a" / "b" / "c");
    append_text(root_ / "a" / "b" / "c" / "f");
    EXPECT_THAT(dirty(root_), UnorderedElementsAreArray({"a", "a/b", "a/b/c", "a/b/c/f"}));
}

TEST_F(WatchingTest, TreeMovedInIsReportedAndWatchedUnderItsNames) {
    fs::path outside = work_.path() / "outside";
    fs::create_directories(outside / "t" / "u");
    append_text(outside / "t" / "u" / "f");
    // One rename brings in the whole tree, so t/u and t/u/f are never created inside the root and
    // must still be listed.
    fs::rename(outside / "t", root_ / "t");
    append_text(root_ / "t" / "u" / "g");
    EXPECT_THAT(dirty(root_), UnorderedElementsAreArray({"t", "t/u", "t/u/f", "t/u/g"}));
}

TEST_F(WatchingTest, RenamedDirectoryReportsBothNamesAndLaterChangesUnderTheNewOne) {
    fs::create_directories(root_ / "old" / "deep");
    ASSERT_THAT(dirty(root_), UnorderedElementsAreArray({"old", "old/deep"}));
    // Takes old and old/deep off the list, so that old in the final answer can come from the
    // rename alone.
    ASSERT_THAT(client_.reset_dirty(root_.string()), Succeeds());
    fs::rename(root_ / "old", root_ / "new");
    append_text(root_ / "new" / "deep" / "f");
    EXPECT_THAT(dirty(root_), UnorderedElementsAreArray({"old", "new", "new/deep", "new/deep/f"}));
}

// ---- which paths count

TEST_F(WatchingTest, TopLevelMetadataIsIgnoredAndLookAlikesAreRecorded) {
    // The first component of the relative path decides, compared as a whole: .gitignore and
    // .github merely begin with .git, and sub/.git starts with sub.
    fs::create_directories(root_ / ".git");
    append_text(root_ / ".git" / "index");
    fs::create_directories(root_ / ".tq");
    append_text(root_ / ".tq" / "x");
    append_text(root_ / ".gitignore");
    fs::create_directories(root_ / ".github");
    append_text(root_ / ".github" / "x.yml");
    fs::create_directories(root_ / "sub" / ".git");
    append_text(root_ / "sub" / ".git" / "HEAD");
    EXPECT_THAT(dirty(root_), UnorderedElementsAreArray({".gitignore", ".github", ".github/x.yml", "sub", "sub/.git",
                                                         "sub/.git/HEAD"}));
}

TEST_F(WatchingTest, NestedRootsEachRecordTheChangeRelativeToThemselves) {
    fs::path sub = root_ / "sub";
    fs::create_directories(sub);
    // Queried first, so that the reset finds the new directory already recorded.
    ASSERT_THAT(dirty(root_), UnorderedElementsAreArray({"sub"}));
    ASSERT_THAT(client_.reset_dirty(root_.string()), Succeeds());
    warm_up(sub);
    // One write is owed to two roots, as sub/f to the outer and as f to the inner one.
    append_text(sub / "f");
    EXPECT_THAT(dirty(root_), UnorderedElementsAreArray({"sub/f"}));
    EXPECT_THAT(dirty(sub), UnorderedElementsAreArray({"f"}));
}

TEST_F(WatchingTest, ChangeOutsideEveryRootChangesNothing) {
    // A sibling whose name begins with the root's.
    fs::path sibling = work_.path() / "repo2";
    // Compared as plain text, repo2/f would seem to lie below repo; the match has to end at a path
    // separator.
    fs::create_directories(sibling);
    append_text(sibling / "f");
    append_text(work_.path() / "beside");
    EXPECT_THAT(dirty(root_), testing::IsEmpty());
}

}  // namespace
}  // namespace tq::test
