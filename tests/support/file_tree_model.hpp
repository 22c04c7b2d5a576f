#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "file_operation.hpp"

namespace tq::test {

// What a tree of files holds, kept beside the real one as operations change
// both, and which paths below a watched root each batch of operations
// touched: the paths a query right after the batch must hold.
//
// Paths are relative to the work directory, '/'-separated; the root is one
// of its top-level directories and the rest of the work directory lies
// outside every watched root. Directories listed as protected (the roots
// registered inside the root, and what holds them) are never moved or
// removed, so the roots stay registered.
//
// A touched path is owed when it still exists after the batch. One that is
// gone may be left out only when no watcher could have seen it change: at the
// time, a directory above it had entered the root in this very batch (made,
// or moved in from outside), and the directory holding it entered with it or
// no longer stands where it stood. A directory renamed or moved in also owes
// every entry it holds after the batch, under its new name.
class FileTreeModel {
public:
    enum class EntryKind { File, Directory, Symlink };
    struct Entry {
        EntryKind kind = EntryKind::File;
        // Shared by the names of one file (hard links); a directory's stays
        // with it through renames.
        std::uint64_t object = 0;
        std::string target;  // a link's
    };

    // The work directory holds `root` and `outside`, both empty.
    FileTreeModel(std::string root, std::string outside, std::vector<std::string> protected_directories = {});

    const std::string& root() const { return root_; }
    const std::string& outside() const { return outside_; }
    const std::map<std::string, Entry>& entries() const { return entries_; }
    const Entry* find(const std::string& path) const;
    bool is_protected(const std::string& path) const;
    // Entered the root during this batch (made, or moved in from outside).
    bool is_new_in_batch(const std::string& directory) const;

    // Whether the operation can be carried out on the tree as it stands, as
    // rename(2), mkdir(2) and the rest would carry it out.
    bool can_apply(const FileOperation& operation) const;
    // Applies an operation that can_apply() accepts.
    void apply(const FileOperation& operation);

    // Forgets what the batch before touched.
    void begin_batch();
    // The paths below the root (work-relative) that the batch owes.
    std::set<std::string> owed_paths() const;

    // Makes the tree's entries below `work`, which holds nothing yet.
    void materialize(const std::filesystem::path& work) const;
    // One line per entry, for failure reports.
    std::string listing() const;

private:
    struct Touch {
        std::string path;
        std::string parent;
        std::uint64_t parent_object;
        bool is_below_new_directory;
    };

    bool is_below_root(const std::string& path) const;
    bool is_directory(const std::string& path) const;
    bool holds_protected(const std::string& path) const;
    void touch(const std::string& path);
    // The entry and everything below it, deepest first.
    std::vector<std::string> subtree(const std::string& path) const;
    std::string path_of_directory(std::uint64_t object) const;
    void add(const std::string& path, Entry entry);

    std::string root_;
    std::string outside_;
    std::vector<std::string> protected_;
    std::map<std::string, Entry> entries_;
    std::uint64_t next_object_ = 1;
    std::vector<Touch> touches_;
    std::set<std::uint64_t> new_directories_;
    // Directories renamed or moved in: their name and object.
    std::vector<std::pair<std::string, std::uint64_t>> arrivals_;
};

// The directory holding `path`: "a/b" for "a/b/c"; "" for a top-level name.
std::string parent_path_text(const std::string& path);

}  // namespace tq::test
