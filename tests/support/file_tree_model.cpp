/*
 * Models a root and an outside directory as one sorted map from path to entry, and works out which
 * paths a batch of changes must report. begin_batch() clears the batch's records, apply() checks
 * each operation with can_apply(), changes the map and logs a touch for the affected paths below
 * the root, and owed_paths() weighs those touches against the tree as it stands at the end. Object
 * numbers are handed out in sequence and tell whether a directory still stands where it was and
 * which names share one file. materialize() builds the same tree on disk.
 */
#include "file_tree_model.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "file_text.hpp"

namespace tq::test {

namespace fs = std::filesystem;
using Kind = FileOperation::Kind;

namespace {

// The '/' test keeps siblings with a common prefix apart: "root/ab" is not below "root/a", since
// its character at index 6 is 'b'.
bool is_at_or_below(const std::string& path, const std::string& directory) {
    return path == directory || (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
                                 path[directory.size()] == '/');
}

}  // namespace

// Repeated calls shorten a path until it is empty, which is what ends the climbing loops.
std::string parent_path_text(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

FileTreeModel::FileTreeModel(std::string root, std::string outside, std::vector<std::string> protected_directories)
    : root_(std::move(root)), outside_(std::move(outside)), protected_(std::move(protected_directories)) {
    // The two top-level directories take objects 1 and 2 and are added without touch(), so they
    // are owed to no batch.
    add(root_, {EntryKind::Directory, next_object_++, {}});
    add(outside_, {EntryKind::Directory, next_object_++, {}});
}

const FileTreeModel::Entry* FileTreeModel::find(const std::string& path) const {
    auto found = entries_.find(path);
    return found == entries_.end() ? nullptr : &found->second;
}

bool FileTreeModel::is_below_root(const std::string& path) const {
    return path != root_ && is_at_or_below(path, root_);
}

bool FileTreeModel::is_directory(const std::string& path) const {
    const Entry* entry = find(path);
    return entry != nullptr && entry->kind == EntryKind::Directory;
}

bool FileTreeModel::is_protected(const std::string& path) const {
    return std::find(protected_.begin(), protected_.end(), path) != protected_.end();
}

// Moving or removing a directory takes along what is below it, so those above a protected one
// count too: with "root/a/b" protected, "root/a" gives true and "root/a/b/c" false.
bool FileTreeModel::holds_protected(const std::string& path) const {
    return std::any_of(protected_.begin(), protected_.end(),
                       [&](const std::string& kept) { return is_at_or_below(kept, path); });
}

// Looked up by object, so a directory made and then renamed in one batch is still new under its
// later name.
bool FileTreeModel::is_new_in_batch(const std::string& directory) const {
    const Entry* entry = find(directory);
    return entry != nullptr && new_directories_.count(entry->object) != 0;
}

bool FileTreeModel::can_apply(const FileOperation& operation) const {
    const std::string& path = operation.path;
    // The root and the outside directory themselves are refused here, as is an empty path.
    if (!is_below_root(path) && !(path != outside_ && is_at_or_below(path, outside_))) return false;
    const Entry* entry = find(path);
    const bool has_parent_directory = is_directory(parent_path_text(path));
    switch (operation.kind) {
        case Kind::Write: return has_parent_directory && (!entry || entry->kind == EntryKind::File);
        case Kind::Truncate: return entry && entry->kind == EntryKind::File;
        // chmod(2) follows a symlink to its target, which the model does not resolve, so links are
        // refused.
        case Kind::Chmod: return entry && entry->kind != EntryKind::Symlink;
        case Kind::SetTimes: return entry != nullptr;
        case Kind::Remove: return entry && entry->kind != EntryKind::Directory;
        case Kind::MakeDirectories: {
            if (entry) return false;
            // The nearest existing ancestor decides: for "root/a/b/c" with only "root/a" present,
            // "root/a/b" is passed over and "root/a" must be a directory.
            for (std::string above = parent_path_text(path); !above.empty(); above = parent_path_text(above)) {
                if (const Entry* existing = find(above)) return existing->kind == EntryKind::Directory;
            }
            return false;
        }
        case Kind::Rename: {
            const std::string& to = operation.other;
            if (!entry || holds_protected(path) || to == path || is_at_or_below(to, path)) return false;
            if (!is_below_root(to) && !(to != outside_ && is_at_or_below(to, outside_))) return false;
            if (!is_directory(parent_path_text(to))) return false;
            // A taken destination is accepted only when neither side is a directory, so apply()
            // can drop it as a single entry.
            const Entry* replaced = find(to);
            if (!replaced) return true;
            // rename(2) of one name of a file over another does nothing at all.
            return entry->kind != EntryKind::Directory && replaced->kind != EntryKind::Directory &&
                   replaced->object != entry->object;
        }
        case Kind::RemoveTree: return entry && entry->kind == EntryKind::Directory && !holds_protected(path);
        case Kind::Symlink: return !entry && has_parent_directory;
        case Kind::HardLink: {
            const Entry* linked = find(operation.other);
            return !entry && has_parent_directory && linked && linked->kind == EntryKind::File;
        }
    }
    return false;
}

void FileTreeModel::add(const std::string& path, Entry entry) { entries_[path] = std::move(entry); }

// Records the parent's object and whether it lies in a new directory as of now, because later
// operations may move or remove it. The parent must still be in the map, or at() throws.
void FileTreeModel::touch(const std::string& path) {
    if (!is_below_root(path)) return;
    Touch touch{path, parent_path_text(path), entries_.at(parent_path_text(path)).object, false};
    // Climbs from the parent and stops short of the root. The path itself is not looked at, so a
    // directory made directly in the root is not below a new one.
    for (std::string above = touch.parent; above != root_; above = parent_path_text(above)) {
        if (is_new_in_batch(above)) touch.is_below_new_directory = true;
    }
    touches_.push_back(std::move(touch));
}

std::vector<std::string> FileTreeModel::subtree(const std::string& path) const {
    std::vector<std::string> paths;
    // Starting at path + '/' skips siblings such as "a-b", which sort between "a" and "a/"; the
    // names below then follow one another without a gap.
    for (auto it = entries_.lower_bound(path + '/'); it != entries_.end() && is_at_or_below(it->first, path); ++it) {
        paths.push_back(it->first);
    }
    // A directory sorts before its contents, so reversing puts the contents first.
    std::reverse(paths.begin(), paths.end());
    paths.push_back(path);
    return paths;
}

void FileTreeModel::apply(const FileOperation& operation) {
    if (!can_apply(operation)) throw std::logic_error("not applicable: " + describe(operation));
    const std::string& path = operation.path;
    switch (operation.kind) {
        case Kind::Write:
            if (!find(path)) add(path, {EntryKind::File, next_object_++, {}});
            touch(path);
            return;
        case Kind::Truncate:
        case Kind::Chmod:
        case Kind::SetTimes: touch(path); return;
        case Kind::Remove:
            touch(path);
            entries_.erase(path);
            return;
        case Kind::MakeDirectories: {
            std::vector<std::string> made;
            // Gathered from the deepest up, then reversed, because touch() needs each parent in
            // the map: with "root/a" present, "root/a/b/c" adds "root/a/b" and then "root/a/b/c".
            for (std::string above = path; !find(above); above = parent_path_text(above)) made.push_back(above);
            std::reverse(made.begin(), made.end());
            for (const auto& directory : made) {
                std::uint64_t object = next_object_++;
                add(directory, {EntryKind::Directory, object, {}});
                if (is_below_root(directory)) new_directories_.insert(object);
                touch(directory);
            }
            return;
        }
        case Kind::Rename: {
            const std::string& to = operation.other;
            touch(path);
            const bool is_moved_directory = is_directory(path);
            // Only a move from outside makes directories new; one renamed within the root keeps
            // its status through its object.
            const bool is_entering = !is_below_root(path) && is_below_root(to);
            entries_.erase(to);
            std::vector<std::pair<std::string, Entry>> moved;
            for (const auto& name : subtree(path)) {
                // The tail keeps its slash: moving "root/a" to "root/b" turns "root/a/x" into
                // "root/b" plus "/x".
                moved.emplace_back(to + name.substr(path.size()), entries_.at(name));
                entries_.erase(name);
            }
            for (auto& [name, entry] : moved) {
                if (is_entering && entry.kind == EntryKind::Directory) new_directories_.insert(entry.object);
                add(name, std::move(entry));
            }
            // The object is kept with the name, so owed_paths() can tell whether this same
            // directory is still there.
            if (is_moved_directory && is_below_root(to)) arrivals_.emplace_back(to, entries_.at(to).object);
            touch(to);
            return;
        }
        case Kind::RemoveTree:
            // Deepest first, so the parent that touch() looks up has not been erased yet.
            for (const auto& name : subtree(path)) {
                touch(name);
                entries_.erase(name);
            }
            return;
        case Kind::Symlink:
            add(path, {EntryKind::Symlink, next_object_++, operation.other});
            touch(path);
            return;
        case Kind::HardLink:
            // Sharing the object number is what makes this a second name of the same file.
            add(path, {EntryKind::File, entries_.at(operation.other).object, {}});
            touch(path);
            return;
    }
}

void FileTreeModel::begin_batch() {
    touches_.clear();
    new_directories_.clear();
    arrivals_.clear();
}

// Gives "" once the directory is gone, which differs from the parent of every logged touch.
std::string FileTreeModel::path_of_directory(std::uint64_t object) const {
    for (const auto& [path, entry] : entries_) {
        if (entry.kind == EntryKind::Directory && entry.object == object) return path;
    }
    return {};
}

std::set<std::string> FileTreeModel::owed_paths() const {
    std::set<std::string> owed;
    for (const auto& touch : touches_) {
        // A file written and removed inside a directory made in this batch is left out. If an
        // older directory was moved into the new one first and still stands there, its object is
        // not new and its path matches, so the file stays owed.
        bool is_unseen = !find(touch.path) && touch.is_below_new_directory &&
                         (new_directories_.count(touch.parent_object) != 0 ||
                          path_of_directory(touch.parent_object) != touch.parent);
        if (!is_unseen) owed.insert(touch.path);
    }
    for (const auto& [name, object] : arrivals_) {
        const Entry* entry = find(name);
        // A directory that has since moved on or been removed no longer matches, and its old name
        // adds nothing.
        if (!entry || entry->object != object) continue;
        for (const auto& below : subtree(name)) owed.insert(below);
    }
    return owed;
}

void FileTreeModel::materialize(const fs::path& work) const {
    std::map<std::uint64_t, std::string> first_names;
    // Map order creates a directory before its contents.
    for (const auto& [path, entry] : entries_) {
        const fs::path real = work / path;
        switch (entry.kind) {
            case EntryKind::Directory: fs::create_directory(real); break;
            case EntryKind::Symlink: fs::create_symlink(entry.target, real); break;
            case EntryKind::File: {
                // The first name of an object creates the file; later names become hard links to
                // it.
                auto [first, is_first] = first_names.try_emplace(entry.object, path);
                if (is_first) {
                    append_text(real);
                } else {
                    fs::create_hard_link(work / first->second, real);
                }
                break;
            }
        }
    }
}

std::string FileTreeModel::listing() const {
    std::ostringstream text;
    for (const auto& [path, entry] : entries_) {
        text << "  " << path;
        if (entry.kind == EntryKind::Directory) text << "/";
        if (entry.kind == EntryKind::Symlink) text << " -> " << entry.target;
        text << "  (#" << entry.object << ")\n";
    }
    return text.str();
}

}  // namespace tq::test
