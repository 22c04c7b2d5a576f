#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "file_operation.hpp"
#include "file_tree_model.hpp"

namespace tq::test {

// Which operations a randomized run makes, and how.
struct OperationMix {
    const char* name;
    // Relative weight of each FileOperation::Kind, in the enum's order.
    std::array<int, 10> weights;
    // Names with spaces, quotes, backslashes, control characters, non-ASCII
    // letters, and names of 255 bytes, beside plain one-letter names.
    bool has_odd_names = false;
    // Whether renames move directories too, not only files and links.
    bool renames_directories = true;
    // How many directories a `mkdir -p` may make at once.
    int max_new_depth = 3;
};

inline void PrintTo(const OperationMix& mix, std::ostream* out) { *out << mix.name; }

// A seeded source of operations that the tree can carry out as it stands.
// The same seed and mix give the same operations from the same tree.
class OperationGenerator {
public:
    OperationGenerator(std::uint64_t seed, OperationMix mix);

    // The next operation; it may be applied to `model` as it stands.
    FileOperation next(const FileTreeModel& model);
    // Directories and files inside and outside the root to start from.
    std::vector<FileOperation> starting_tree(const FileTreeModel& model);
    // How many operations the next batch has.
    int batch_size();

private:
    std::size_t below(std::size_t bound);
    bool one_in(std::size_t n) { return below(n) == 0; }
    std::string name();
    std::string pick(const std::vector<std::string>& paths);
    std::vector<std::string> entries(const FileTreeModel& model, bool with_outside,
                                     bool (*wanted)(const FileTreeModel::Entry&));
    void remember(const FileTreeModel& model, const FileOperation& operation);
    FileOperation choose(const FileTreeModel& model);
    std::optional<FileOperation> follow_up(const FileTreeModel& model);
    std::string new_path(const FileTreeModel& model, const std::vector<std::string>& directories, int depth);
    FileOperation candidate(const FileTreeModel& model, FileOperation::Kind kind);
    bool is_allowed(const FileTreeModel& model, const FileOperation& operation) const;

    std::mt19937_64 random_;
    OperationMix mix_;
    std::vector<std::string> recent_;  // directories, the latest last
    std::optional<FileOperation> last_;
};

}  // namespace tq::test
