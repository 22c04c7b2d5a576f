/*
 * Checks the in-memory model of a file tree that predicts which paths a watcher has to report for
 * a batch of file operations. The model knows a watched root "r" and an outside directory "o";
 * operations are applied one after another, and those after begin_batch count towards the owed
 * paths. The predictions follow what a watcher could see: a directory made within the batch has no
 * watch yet, so things that come and go inside it owe nothing. The last test checks the operations
 * the model must refuse because a real file system would, or because they would disturb a
 * registered root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_tree_model.hpp"

namespace tq::test {
namespace {

using Kind = FileOperation::Kind;
using testing::UnorderedElementsAreArray;

FileOperation mkdir(std::string path) { return {Kind::MakeDirectories, std::move(path), {}}; }
FileOperation write(std::string path) { return {Kind::Write, std::move(path), {}}; }
FileOperation remove(std::string path) { return {Kind::Remove, std::move(path), {}}; }
FileOperation remove_tree(std::string path) { return {Kind::RemoveTree, std::move(path), {}}; }
FileOperation rename(std::string from, std::string to) { return {Kind::Rename, std::move(from), std::move(to)}; }
// The new name comes first and the existing file second, the reverse of rename, where the existing
// path comes first.
FileOperation link(std::string path, std::string file) { return {Kind::HardLink, std::move(path), std::move(file)}; }

struct OwedCase {
    const char* name;
    // These operations build the tree the batch starts from and owe nothing themselves.
    std::vector<FileOperation> before;  // then the batch starts
    std::vector<FileOperation> batch;
    std::vector<std::string> owed;
};

void PrintTo(const OwedCase& c, std::ostream* out) { *out << c.name; }

class OwedPathsTest : public testing::TestWithParam<OwedCase> {};

TEST_P(OwedPathsTest, AreWhatAWatcherCanSeeOfTheBatch) {
    FileTreeModel model("r", "o");
    for (const auto& operation : GetParam().before) model.apply(operation);
    // This must come after the setup operations; otherwise the directories and files they make
    // would be owed too.
    model.begin_batch();
    for (const auto& operation : GetParam().batch) model.apply(operation);
    std::set<std::string> owed = model.owed_paths();
    // The comparison is exact in both directions: a path the model forgets fails the case, and so
    // does one it owes without need.
    EXPECT_THAT(std::vector<std::string>(owed.begin(), owed.end()), UnorderedElementsAreArray(GetParam().owed));
}

// Some cases traced: mkdir of "r/a/b/c" with "r/a" already there owes "r/a/b" and "r/a/b/c" but
// not "r/a". A tree moved in from "o" owes what it holds when the batch ends, so "r/t/u/g",
// removed after the move, is missing from the list. A tree moved out to "o" owes its old name and
// the change made before the move, but nothing under "o".
INSTANTIATE_TEST_SUITE_P(
    Batches, OwedPathsTest,
    testing::Values(
        OwedCase{"a_file_renamed_over_another_owes_both_names",
                 {write("r/a"), write("r/b")}, {rename("r/a", "r/b")}, {"r/a", "r/b"}},
        OwedCase{"mkdir_p_owes_each_directory_it_made",
                 {mkdir("r/a")}, {mkdir("r/a/b/c"), write("r/a/b/c/f")}, {"r/a/b", "r/a/b/c", "r/a/b/c/f"}},
        OwedCase{"a_directory_renamed_owes_both_names_and_what_it_holds",
                 {mkdir("r/d/e"), write("r/d/e/f")}, {rename("r/d", "r/g")}, {"r/d", "r/g", "r/g/e", "r/g/e/f"}},
        OwedCase{"a_tree_moved_in_owes_what_it_holds_after_the_batch",
                 {mkdir("o/t/u"), write("o/t/u/f"), write("o/t/u/g")},
                 {rename("o/t", "r/t"), remove("r/t/u/g")}, {"r/t", "r/t/u", "r/t/u/f"}},
        OwedCase{"a_tree_moved_out_owes_its_name_and_the_changes_before",
                 {mkdir("r/t"), write("r/t/f")}, {write("r/t/f"), rename("r/t", "o/t")}, {"r/t", "r/t/f"}},
        // Changes before a move belong to the old name.
        OwedCase{"a_change_then_its_directory_moved_into_a_new_one",
                 {mkdir("r/P"), write("r/P/f")}, {mkdir("r/N"), remove("r/P/f"), rename("r/P", "r/N/P")},
                 {"r/N", "r/P", "r/P/f", "r/N/P"}},
        // The directory was watched before it moved: its change is owed
        // though the new parent had no watch yet.
        OwedCase{"a_directory_moved_into_a_new_one_then_changed",
                 {mkdir("r/B"), write("r/B/f")}, {mkdir("r/F"), rename("r/B", "r/F/B"), remove("r/F/B/f")},
                 {"r/F", "r/B", "r/F/B", "r/F/B/f"}},
        // What came and went inside a directory nobody could have watched yet.
        OwedCase{"a_new_tree_removed_in_the_same_batch_owes_its_name_only",
                 {}, {mkdir("r/a/b"), write("r/a/b/f"), remove_tree("r/a")}, {"r/a"}},
        OwedCase{"a_file_moved_into_a_new_directory_and_removed",
                 {write("r/f")}, {mkdir("r/N"), rename("r/f", "r/N/f"), remove("r/N/f")}, {"r/f", "r/N"}},
        OwedCase{"a_tree_removed_owes_everything_it_held",
                 {mkdir("r/a/b"), write("r/a/b/f")}, {remove_tree("r/a")}, {"r/a", "r/a/b", "r/a/b/f"}},
        OwedCase{"a_hard_link_owes_the_name_it_made",
                 {write("r/f")}, {link("r/g", "r/f"), write("r/g")}, {"r/g"}},
        OwedCase{"changes_outside_the_root_owe_nothing",
                 {}, {mkdir("o/a"), write("o/a/f"), rename("o/a/f", "o/g")}, {}}),
    [](const testing::TestParamInfo<OwedCase>& info) { return std::string(info.param.name); });

TEST(FileTreeModelTest, RefusesWhatTheFileSystemRefuses) {
    // The third argument registers a root nested in "r"; the model then refuses to move or remove
    // it, or a directory that holds it.
    FileTreeModel model("r", "o", {"r/kept/sub"});
    // The order matters: "r/g" is a second name of "r/f", so the file has to be written before the
    // link. The refusals below depend on this exact tree.
    for (const auto& operation : {mkdir("r/d/e"), mkdir("r/kept/sub"), write("r/f"), link("r/g", "r/f")}) {
        model.apply(operation);
    }
    const std::vector<FileOperation> refused = {
        write("r/d"),                // a directory
        write("r/x/f"),              // no such directory
        mkdir("r/f/g"),              // a file in the way
        rename("r/d", "r/d/e/d"),    // into itself
        rename("r/d", "r/f"),        // a directory over a file
        rename("r/f", "r/g"),        // two names of one file: rename(2) does nothing
        rename("r/kept", "r/moved"), // holds a registered root
        remove_tree("r/kept/sub"),
        remove("r/d"),
        rename("r", "o/r"),          // the root itself
    };
    // The refused operations are asked about and not applied, so they are all judged against the
    // tree built above.
    for (const auto& operation : refused) EXPECT_FALSE(model.can_apply(operation)) << describe(operation);
}

}  // namespace
}  // namespace tq::test
