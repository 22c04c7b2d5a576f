#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon_client.hpp"
#include "daemon_process.hpp"
#include "file_operation.hpp"
#include "file_tree_model.hpp"
#include "operation_generator.hpp"
#include "smallest_failing_subset.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using Kind = FileOperation::Kind;

const std::string ROOT = "repo";
const std::string OUTSIDE = "outside";
// Roots registered inside the root, each answering for its own part of it.
const std::vector<std::string> NESTED_ROOTS = {"repo/sub", "repo/deep/sub"};
// How many times the reduction of a failed batch tries a smaller one.
constexpr int MAX_REDUCTION_TRIALS = 40;

// How long a run is. The suite's run is a few seconds; scripts/soak-watcher
// asks for longer ones through TQ_RANDOM_FIRST_SEED, TQ_RANDOM_SEEDS (how
// many seeds), TQ_RANDOM_BATCHES (per seed) and TQ_RANDOM_SECONDS (no new seed
// starts after that).
struct RunLength {
    std::uint64_t first_seed = 1;
    std::uint64_t seeds = 3;
    int batches = 20;
    std::optional<std::chrono::seconds> duration;
};

std::optional<std::uint64_t> number_from_environment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::stoull(text);
}

RunLength run_length_from_environment() {
    RunLength length;
    if (auto first = number_from_environment("TQ_RANDOM_FIRST_SEED")) length.first_seed = *first;
    if (auto seeds = number_from_environment("TQ_RANDOM_SEEDS")) length.seeds = *seeds;
    if (auto batches = number_from_environment("TQ_RANDOM_BATCHES")) length.batches = static_cast<int>(*batches);
    if (auto seconds = number_from_environment("TQ_RANDOM_SECONDS")) length.duration = std::chrono::seconds(*seconds);
    return length;
}

std::vector<std::string> registered_roots() {
    std::vector<std::string> roots{ROOT};
    roots.insert(roots.end(), NESTED_ROOTS.begin(), NESTED_ROOTS.end());
    return roots;
}

// Registers every root of the tree at `work`; a query that follows owes
// every change made after this.
void register_roots(client::Client& client, const fs::path& work) {
    for (const auto& root : registered_roots()) {
        ASSERT_THAT(client.query_dirty((work / root).string()), IsWarmingUp()) << root;
        ASSERT_THAT(client.reset_dirty((work / root).string()), Succeeds()) << root;
    }
}

struct Miss {
    std::string root;
    std::vector<std::string> paths;  // relative to the root
};

struct BatchCheck {
    std::vector<Miss> misses;
    int answers = 0;
    int warm_ups = 0;
};

// Queries every root right after a batch, then resets it for the next one.
// WarmingUp owes nothing: its client scans instead.
BatchCheck check_owed_paths(client::Client& client, const fs::path& work, const FileTreeModel& model) {
    BatchCheck check;
    std::set<std::string> owed = model.owed_paths();
    for (const auto& root : registered_roots()) {
        const std::string root_path = (work / root).string();
        Result<client::QueryAnswer> answer = client.query_dirty(root_path);
        ++check.answers;
        EXPECT_TRUE(answer.has_value()) << root << ": " << (answer ? "" : answer.error().message());
        if (!answer) continue;
        if (const auto* dirty = std::get_if<protocol::DirtyPaths>(&*answer)) {
            std::unordered_set<std::string> held(dirty->paths.begin(), dirty->paths.end());
            Miss miss{root, {}};
            for (const auto& path : owed) {
                if (path.size() <= root.size() || path.compare(0, root.size() + 1, root + '/') != 0) continue;
                std::string relative = path.substr(root.size() + 1);
                if (held.count(relative) == 0) miss.paths.push_back(std::move(relative));
            }
            if (!miss.paths.empty()) check.misses.push_back(std::move(miss));
        } else {
            ++check.warm_ups;
        }
        EXPECT_THAT(client.reset_dirty(root_path), Succeeds()) << root;
    }
    return check;
}

// The try (from 1) in which the batch, applied to a fresh tree that holds
// what `before` holds and is watched from the start, missed a path; nothing
// when none of `trials` tries did. Operations the tree cannot carry out
// (their source went with a removed one) are left out.
std::optional<int> try_that_misses(client::Client& client, const FileTreeModel& before,
                                   const std::vector<FileOperation>& batch, int trials) {
    for (int trial = 1; trial <= trials; ++trial) {
        TempDir work;
        before.materialize(work.path());
        register_roots(client, work.path());
        if (testing::Test::HasFatalFailure()) return std::nullopt;
        FileTreeModel model = before;
        model.begin_batch();
        for (const auto& operation : batch) {
            if (!model.can_apply(operation)) continue;
            model.apply(operation);
            apply_operation(work.path(), operation);
        }
        if (!check_owed_paths(client, work.path(), model).misses.empty()) return trial;
    }
    return std::nullopt;
}

std::string lines(const std::vector<FileOperation>& batch) {
    std::string text;
    for (const auto& operation : batch) text += "  " + describe(operation) + "\n";
    return text;
}

std::string describe(const std::vector<Miss>& misses) {
    std::string text;
    for (const auto& miss : misses) text += "  " + miss.root + ": " + testing::PrintToString(miss.paths) + "\n";
    return text;
}

class WatchingRandomTest : public testing::TestWithParam<OperationMix> {
protected:
    // The whole run of one seed; false after a miss, reported as a failure.
    bool run_seed(std::uint64_t seed, int batches) {
        TempDir work;
        FileTreeModel model(ROOT, OUTSIDE, NESTED_ROOTS);
        model.materialize(work.path());
        OperationGenerator generator(seed, GetParam());
        auto apply = [&](const FileOperation& operation) {
            model.apply(operation);
            apply_operation(work.path(), operation);
        };
        for (const auto& root : NESTED_ROOTS) apply({Kind::MakeDirectories, root, {}});
        for (const auto& operation : generator.starting_tree(model)) apply(operation);
        register_roots(client_, work.path());
        if (HasFatalFailure()) return false;

        for (int batch = 0; batch < batches; ++batch) {
            const FileTreeModel before = model;
            model.begin_batch();
            std::vector<FileOperation> operations;
            for (int size = generator.batch_size(); size > 0; --size) {
                operations.push_back(generator.next(model));
                apply(operations.back());
            }
            operations_ += operations.size();
            BatchCheck check = check_owed_paths(client_, work.path(), model);
            answers_ += check.answers;
            warm_ups_ += check.warm_ups;
            if (check.misses.empty()) continue;
            report_miss(seed, batch, before, operations, check.misses);
            return false;
        }
        return true;
    }

    void report_miss(std::uint64_t seed, int batch, const FileTreeModel& before,
                     const std::vector<FileOperation>& operations, const std::vector<Miss>& misses) {
        std::ostringstream report;
        report << "seed " << seed << " of " << GetParam().name << ", batch " << batch << ": a query right after\n"
               << lines(operations) << "left out\n"
               << describe(misses);
        // A miss that comes from a race shows only now and then: a smaller
        // batch counts as missing too if it misses within a few times as
        // many tries as the whole batch needed.
        if (std::optional<int> first = try_that_misses(client_, before, operations, MAX_REDUCTION_TRIALS)) {
            const int trials = std::min(MAX_REDUCTION_TRIALS, 4 * *first);
            auto fails = [&](const std::vector<FileOperation>& subset) {
                return try_that_misses(client_, before, subset, trials).has_value();
            };
            report << "smallest batch that still misses, from a fresh tree watched from the start:\n"
                   << lines(smallest_failing_subset<FileOperation>(operations, fails));
        } else {
            report << "it did not miss again in " << MAX_REDUCTION_TRIALS << " tries from a fresh tree\n";
        }
        report << "the tree before the batch:\n" << before.listing();
        ADD_FAILURE() << report.str();
    }

    DaemonProcess daemon_;
    client::Client client_ = connect_client(daemon_);
    std::uint64_t operations_ = 0;
    int answers_ = 0;
    int warm_ups_ = 0;
};

TEST_P(WatchingRandomTest, EveryQueryAfterABatchHoldsEveryPathTheBatchTouched) {
    const RunLength length = run_length_from_environment();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t seeds = 0;
    for (std::uint64_t seed = length.first_seed; seed < length.first_seed + length.seeds; ++seed) {
        if (length.duration && std::chrono::steady_clock::now() - start >= *length.duration) break;
        ++seeds;
        if (!run_seed(seed, length.batches)) break;
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << GetParam().name << ": " << operations_ << " operations, " << seeds << " seeds, " << answers_
              << " answers (" << warm_ups_ << " WarmingUp) in " << seconds << " s\n";
    RecordProperty("operations", std::to_string(operations_));
    RecordProperty("warm_ups", warm_ups_);
    // Answers that owe nothing check nothing.
    EXPECT_LE(warm_ups_ * 10, answers_) << "too many WarmingUp answers to vouch for the watcher";
}

// Weights in the order of FileOperation::Kind: write, truncate, chmod, set
// times, remove, mkdir -p, rename, rm -r, symlink, hard link.
constexpr std::array<int, 10> FILE_WEIGHTS = {8, 2, 2, 2, 3, 0, 5, 0, 0, 0};
constexpr std::array<int, 10> DIRECTORY_WEIGHTS = {6, 1, 1, 1, 2, 4, 8, 2, 0, 0};
constexpr std::array<int, 10> LINK_WEIGHTS = {6, 1, 2, 2, 3, 2, 5, 1, 3, 3};

std::string mix_name(const testing::TestParamInfo<OperationMix>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Mixes, WatchingRandomTest,
    testing::Values(
        // Files in directories that stay put: written, truncated, renamed
        // within and across directories and over each other, removed.
        OperationMix{"Files", FILE_WEIGHTS, false, false, 1},
        // Directories made, renamed with what they hold into other parents
        // (some just made), moved in from outside and out of the root, and
        // removed, with changes inside them in the same batch.
        OperationMix{"Directories", DIRECTORY_WEIGHTS, false, true, 6},
        OperationMix{"LinksAndOddNames", LINK_WEIGHTS, true, true, 3}),
    mix_name);

}  // namespace
}  // namespace tq::test
