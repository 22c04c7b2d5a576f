#include "operation_generator.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace tq::test {

using Kind = FileOperation::Kind;
using EntryKind = FileTreeModel::EntryKind;

namespace {

// Few plain names, so that renames often land on a name already taken.
const std::vector<std::string> PLAIN_NAMES = {"a", "b", "c", "d", "e", "f", "g", "h"};
// Names that strain quoting, escaping, globbing and encoding; the last is 255 bytes, the usual
// limit for one name on Linux. The literal is split after \x7f because the hex escape would
// otherwise swallow the 'd' and 'e' of "del".
const std::vector<std::string> ODD_NAMES = {
    "with space", "quote\"d", "apo'strophe", "back\\slash", "-dash", "#hash", "tab\tname", "new\nline",
    "\x7f" "del",  "ünïcödé",  "日本語",      "emoji\xF0\x9F\x98\x80", "...",  "*?[", std::string(255, 'n'),
};
// Targets are stored as text and need not exist; "." and ".." lead back up the tree, so following
// them would loop.
const std::vector<std::string> LINK_TARGETS = {"a", "../b", "/nonexistent", ".", ".."};
// A tree this large is pruned before it grows further.
constexpr std::size_t MANY_ENTRIES = 160;

bool is_file(const FileTreeModel::Entry& entry) { return entry.kind == EntryKind::File; }
bool is_directory(const FileTreeModel::Entry& entry) { return entry.kind == EntryKind::Directory; }
bool is_any(const FileTreeModel::Entry&) { return true; }
bool is_not_directory(const FileTreeModel::Entry& entry) { return entry.kind != EntryKind::Directory; }

bool is_below(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

}  // namespace

OperationGenerator::OperationGenerator(std::uint64_t seed, OperationMix mix) : random_(seed), mix_(mix) {}

// Gives 0 to bound - 1. The bound must be at least 1, since 0 - 1 wraps around to the largest
// value.
std::size_t OperationGenerator::below(std::size_t bound) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_));
}

std::string OperationGenerator::name() {
    if (mix_.has_odd_names && one_in(4)) return ODD_NAMES[below(ODD_NAMES.size())];
    return PLAIN_NAMES[below(PLAIN_NAMES.size())];
}

// An empty list gives "", which can_apply() refuses as a path, as a rename's destination and as a
// hard link's source, so callers need no check of their own.
std::string OperationGenerator::pick(const std::vector<std::string>& paths) {
    return paths.empty() ? std::string() : paths[below(paths.size())];
}

// The entries of the model the predicate wants, below the root and, when
// asked, outside it; never the root or the outside directory themselves.
// Half the time only those in or at the directories the last operations
// used: changes cluster, as a user's and a tool's do, and the faults of a
// watcher lie in a change followed closely by another nearby.
std::vector<std::string> OperationGenerator::entries(const FileTreeModel& model, bool with_outside,
                                                     bool (*wanted)(const FileTreeModel::Entry&)) {
    std::vector<std::string> paths;
    std::vector<std::string> near;
    for (const auto& [path, entry] : model.entries()) {
        bool is_placed = is_below(path, model.root()) || (with_outside && is_below(path, model.outside()));
        if (!is_placed || !wanted(entry)) continue;
        paths.push_back(path);
        // Near means that the entry itself or the directory holding it is in recent_.
        if (std::find(recent_.begin(), recent_.end(), path) != recent_.end() ||
            std::find(recent_.begin(), recent_.end(), parent_path_text(path)) != recent_.end()) {
            near.push_back(path);
        }
    }
    // The || is evaluated before the ?:, so the full list is also used whenever nothing is near.
    return near.empty() || one_in(2) ? paths : near;
}

// Adds `depth` random names to a random directory: depth 2 on "root/a" may give "root/a/c/b".
// Nothing checks here whether the result is taken; that is left to can_apply().
std::string OperationGenerator::new_path(const FileTreeModel& model, const std::vector<std::string>& directories,
                                         int depth) {
    std::string path = pick(directories);
    if (path.empty()) path = one_in(4) ? model.outside() : model.root();
    for (int level = 0; level < depth; ++level) path += '/' + name();
    return path;
}

FileOperation OperationGenerator::candidate(const FileTreeModel& model, Kind kind) {
    // The root and the outside directory count as places to put things.
    std::vector<std::string> directories = entries(model, true, is_directory);
    // The root is listed twice and the outside directory once, so with no other directories two
    // picks in three fall on the root. The list is also never empty.
    directories.push_back(model.root());
    directories.push_back(model.root());
    directories.push_back(model.outside());
    switch (kind) {
        case Kind::Write:
            // Half of the writes change a file that is there.
            if (one_in(2)) return {kind, pick(entries(model, false, is_file)), {}};
            return {kind, new_path(model, directories, 1), {}};
        case Kind::Truncate: return {kind, pick(entries(model, false, is_file)), {}};
        case Kind::Chmod:
        case Kind::SetTimes: return {kind, pick(entries(model, false, is_any)), {}};
        case Kind::Remove: return {kind, pick(entries(model, false, is_not_directory)), {}};
        case Kind::MakeDirectories:
            // The depth runs from 1 to max_new_depth, so one operation can make several nested
            // directories.
            return {kind, new_path(model, directories, 1 + static_cast<int>(below(mix_.max_new_depth))), {}};
        case Kind::Rename: {
            // Mostly from inside the root; from outside it moves a tree or a file in.
            std::string from = pick(entries(model, one_in(4),
                                            !mix_.renames_directories ? is_not_directory
                                            : one_in(2)               ? is_directory
                                                                      : is_any));
            // One rename in three aims at an existing file or link in order to replace it. Pairs
            // that do not fit, such as a directory over a file, are dropped by is_allowed().
            if (one_in(3)) {
                std::vector<std::string> files = entries(model, true, is_not_directory);
                return {kind, from, pick(files)};
            }
            // Into a directory just made, which the watcher may not have
            // listed yet: `mkdir new && mv old new/`.
            std::vector<std::string> made;
            for (const auto& directory : directories) {
                // The root and the outside directory are never new in a batch, so only directories
                // that entered during it remain.
                if (model.is_new_in_batch(directory)) made.push_back(directory);
            }
            if (!made.empty() && one_in(2)) directories = made;
            return {kind, from, new_path(model, directories, 1)};
        }
        case Kind::RemoveTree: {
            std::vector<std::string> trees = entries(model, true, is_directory);
            return {kind, pick(trees), {}};
        }
        case Kind::Symlink: return {kind, new_path(model, directories, 1), LINK_TARGETS[below(LINK_TARGETS.size())]};
        case Kind::HardLink:
            return {kind, new_path(model, directories, 1), pick(entries(model, true, is_file))};
    }
    return {};
}

// Operations that often follow one another in real work, and in whose
// interleaving with the watcher's reads faults hide: `mkdir new && mv old
// new/`, a directory moved on out of the new one, and changes inside a
// directory just before and just after it moves.
std::optional<FileOperation> OperationGenerator::follow_up(const FileTreeModel& model) {
    if (!last_ || !is_below(last_->path, model.root())) return std::nullopt;
    auto inside = [&](const std::string& directory) {
        std::vector<std::string> paths;
        for (const auto& [path, entry] : model.entries()) {
            if (is_below(path, directory)) paths.push_back(path);
        }
        return paths;
    };
    const FileOperation& last = *last_;
    if (last.kind == Kind::MakeDirectories) {
        return FileOperation{Kind::Rename, pick(entries(model, false, is_directory)), last.path + '/' + name()};
    }
    const auto* moved = last.kind == Kind::Rename ? model.find(last.other) : nullptr;
    if (moved && moved->kind == EntryKind::Directory && model.is_new_in_batch(parent_path_text(last.other)) &&
        one_in(2)) {
        // On out of the directory just made, which the watcher may not have
        // listed yet, into one it watches: `mv old new/; mv new/old kept/`.
        std::vector<std::string> kept{model.root()};
        for (const auto& directory : entries(model, false, is_directory)) {
            if (!model.is_new_in_batch(directory) && directory != last.other && !is_below(directory, last.other)) {
                kept.push_back(directory);
            }
        }
        return FileOperation{Kind::Rename, last.other, pick(kept) + '/' + name()};
    }
    if (moved && moved->kind == EntryKind::Directory) {
        std::string path = pick(inside(last.other));
        const auto* entry = model.find(path);
        if (!entry) return FileOperation{Kind::Write, last.other + '/' + name(), {}};
        if (entry->kind == EntryKind::Directory) return FileOperation{Kind::Write, path + '/' + name(), {}};
        return FileOperation{one_in(2) ? Kind::Remove : Kind::Write, path, {}};
    }
    if (last.kind == Kind::Rename || last.kind == Kind::MakeDirectories) return std::nullopt;
    std::vector<std::string> made;
    for (const auto& directory : entries(model, false, is_directory)) {
        if (model.is_new_in_batch(directory)) made.push_back(directory);
    }
    std::vector<std::string> above;
    for (std::string directory = parent_path_text(last.path); is_below(directory, model.root());
         directory = parent_path_text(directory)) {
        above.push_back(directory);
    }
    if (made.empty() || above.empty()) return std::nullopt;
    return FileOperation{Kind::Rename, pick(above), pick(made) + '/' + name()};
}

// can_apply() has to come first: it ensures that a rename's source exists, so the find() below
// does not give null.
bool OperationGenerator::is_allowed(const FileTreeModel& model, const FileOperation& operation) const {
    if (!model.can_apply(operation)) return false;
    return operation.kind != Kind::Rename || model.find(operation.path)->kind != EntryKind::Directory ||
           mix_.renames_directories;
}

FileOperation OperationGenerator::next(const FileTreeModel& model) {
    FileOperation operation = choose(model);
    // Recorded before the operation is applied, which works because remember() uses the path texts
    // alone.
    remember(model, operation);
    last_ = operation;
    return operation;
}

FileOperation OperationGenerator::choose(const FileTreeModel& model) {
    if (one_in(2)) {
        std::optional<FileOperation> follower = follow_up(model);
        if (follower && is_allowed(model, *follower)) return *follower;
    }
    // The sum must be positive, because it becomes the bound given to below().
    const int total = std::accumulate(mix_.weights.begin(), mix_.weights.end(), 0);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Kind kind = Kind::Write;
        // Above the size limit the weights are set aside and only removals are tried, so the tree
        // shrinks again.
        if (model.entries().size() > MANY_ENTRIES) {
            kind = one_in(2) ? Kind::RemoveTree : Kind::Remove;
        } else {
            // Walks the weights until the draw falls within one: with weights 5, 3, 2 a draw of 6
            // becomes 1 after the first and stops at index 1. The weights must therefore be in the
            // order of Kind's values.
            int drawn = static_cast<int>(below(static_cast<std::size_t>(total)));
            std::size_t index = 0;
            while (drawn >= mix_.weights[index]) drawn -= mix_.weights[index++];
            kind = static_cast<Kind>(index);
        }
        FileOperation operation = candidate(model, kind);
        if (is_allowed(model, operation)) return operation;
    }
    // Writing a new file in the root is always possible.
    for (const auto& name : PLAIN_NAMES) {
        FileOperation operation{Kind::Write, model.root() + '/' + name, {}};
        if (model.can_apply(operation)) return operation;
    }
    // Reached when each plain name in the root belongs to a directory or a link, since Write
    // accepts only a missing name or a file.
    throw std::runtime_error("no operation applies to the tree");
}

// Plans on a copy, so the caller's model is unchanged and the operations must be applied to it in
// the order given. Candidates that do not fit are skipped, so the list holds at most 12 * 3 = 36.
std::vector<FileOperation> OperationGenerator::starting_tree(const FileTreeModel& model) {
    std::vector<FileOperation> operations;
    FileTreeModel planned = model;
    auto add = [&](FileOperation operation) {
        if (!planned.can_apply(operation)) return;
        planned.apply(operation);
        operations.push_back(std::move(operation));
    };
    for (int i = 0; i < 12; ++i) {
        std::vector<std::string> directories = entries(planned, true, is_directory);
        // Rounds 0, 3, 6 and 9 offer the outside directory and the other eight the root, so both
        // sides get a tree.
        directories.push_back(i % 3 == 0 ? planned.outside() : planned.root());
        add({Kind::MakeDirectories, new_path(planned, directories, 1 + static_cast<int>(below(3))), {}});
        // Listed again so that files can land in the directories just made. The top-level ones are
        // not added, and new_path() falls back on them only while there are no others.
        directories = entries(planned, true, is_directory);
        add({Kind::Write, new_path(planned, directories, 1), {}});
        add({Kind::Write, new_path(planned, directories, 1), {}});
    }
    return operations;
}

// The directories the operation used, and those above them in the root.
void OperationGenerator::remember(const FileTreeModel& model, const FileOperation& operation) {
    for (const std::string* path : {&operation.path, &operation.other}) {
        // A symlink's target text is not below the root, so it adds no directories here.
        for (std::string above = parent_path_text(*path); is_below(above, model.root()); above = parent_path_text(above)) {
            recent_.push_back(above);
        }
        // The made or moved path counts as well, so entries inside it are near for the next picks.
        if (operation.kind == Kind::MakeDirectories || operation.kind == Kind::Rename) recent_.push_back(*path);
    }
    constexpr std::size_t REMEMBERED = 8;
    // Drops the oldest: with 10 held, the first 2 go. Repeats are kept, so there may be fewer than
    // 8 different directories.
    if (recent_.size() > REMEMBERED) recent_.erase(recent_.begin(), recent_.end() - REMEMBERED);
}

// From 1 to 8 operations, equally likely.
int OperationGenerator::batch_size() { return 1 + static_cast<int>(below(8)); }

}  // namespace tq::test
