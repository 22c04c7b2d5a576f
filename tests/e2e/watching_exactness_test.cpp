/*
 * Holds the daemon to a strict promise: once a change has returned to its writer, the next query
 * lists it. The promise is checked write by write, then for a prune that races with a newer write,
 * and last under a flood, where one thread creates 101,000 paths while the test thread keeps
 * querying. In the flood an atomic counter links the two threads: its value read before a query
 * tells which names that answer owes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "daemon_client.hpp"
#include "daemon_process.hpp"
#include "file_text.hpp"
#include "line_client.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::Not;

// The paths of a DirtyPaths line whose names hold nothing that JSON escapes,
// split without a general decoder: answers of 100,000 paths come many times a
// second, faster than the sanitized test build can decode them in full.
std::optional<std::unordered_set<std::string>> plain_dirty_paths(const std::string& line) {
    const std::string head = "{\"DirtyPaths\":[";
    const std::string tail = "]}";
    // The length test comes before the tail comparison, whose start position would wrap around on
    // a shorter line. An empty list passes and yields an empty set, which differs from nullopt for
    // any other kind of line.
    if (line.rfind(head, 0) != 0 || line.size() < head.size() + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return std::nullopt;
    }
    std::unordered_set<std::string> paths;
    std::string_view items(line.data() + head.size(), line.size() - head.size() - tail.size());
    while (!items.empty()) {
        // For "d0","d0/f1" the separator is found at 3, so the item is "d0 without its closing
        // quote, and dropping one character leaves d0. The rest starts at 5, on the next opening
        // quote. The last item has no separator and keeps both quotes, so two characters are
        // dropped.
        std::size_t end = items.find("\",\"");
        std::string_view item = items.substr(0, end);
        paths.emplace(item.substr(1, end == std::string_view::npos ? item.size() - 2 : item.size() - 1));
        items = end == std::string_view::npos ? std::string_view() : items.substr(end + 2);
    }
    return paths;
}

class WatchingExactnessTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_);
        ASSERT_THAT(client_.query_dirty(root_.string()), IsWarmingUp());
    }

    std::vector<std::string> dirty() { return dirty_paths(client_, root_); }

    TempDir work_;
    fs::path root_ = work_.path() / "repo";
    DaemonProcess daemon_;
    client::Client client_ = connect_client(daemon_);
};

TEST_F(WatchingExactnessTest, EveryQueryRightAfterAWriteHoldsIt) {
    for (int i = 0; i < 1000; ++i) {
        std::string name = "f" + std::to_string(i);
        append_text(root_ / name);
        // Nothing is reset between rounds, so the list keeps growing and the check is for the new
        // name alone.
        ASSERT_THAT(dirty(), Contains(name)) << "write " << i;
    }
}

TEST_F(WatchingExactnessTest, PruneKeepsAPathWrittenAgainAfterTheAnswerItsClientSaw) {
    for (bool written_again : {true, false}) {
        SCOPED_TRACE(written_again ? "written again" : "not written again");
        // The first round leaves f on the list; without this reset the second would not start from
        // a clean one.
        ASSERT_THAT(client_.reset_dirty(root_.string()), Succeeds());
        append_text(root_ / "f");
        // This answer is the point the prune refers to. A write after it must keep f listed; with
        // no such write f must go, which shows that pruning removes anything at all.
        ASSERT_THAT(dirty(), Contains("f"));
        if (written_again) append_text(root_ / "f");
        ASSERT_THAT(client_.prune_clean(root_.string(), {"f"}), Succeeds());
        if (written_again) {
            EXPECT_THAT(dirty(), Contains("f"));
        } else {
            EXPECT_THAT(dirty(), Not(Contains("f")));
        }
    }
}

// Names are numbered in the order they are created: the writer publishes how
// many of them are complete, and every answer given afterwards must hold them.
TEST_F(WatchingExactnessTest, AnswersDuringAFloodOfNewDirectoriesNeverMissACompletedChange) {
    constexpr int DIRECTORIES = 1000;
    constexpr int FILES_PER_DIRECTORY = 100;
    std::vector<std::string> names;  // in creation order
    for (int d = 0; d < DIRECTORIES; ++d) {
        std::string directory = "d" + std::to_string(d);
        names.push_back(directory);
        for (int f = 0; f < FILES_PER_DIRECTORY; ++f) names.push_back(directory + "/f" + std::to_string(f));
    }
    std::atomic<std::size_t> completed = 0;
    std::thread writer([&] {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Each directory takes 101 names: index 0 is d0, 1 to 100 are its files, 101 is d1. A
            // directory thus exists before its files are opened.
            if (i % (FILES_PER_DIRECTORY + 1) == 0) {
                fs::create_directory(root_ / names[i]);
            } else {
                std::FILE* file = std::fopen((root_ / names[i]).c_str(), "w");
                ASSERT_NE(file, nullptr) << names[i];
                std::fclose(file);
            }
            // Stored after the creation has returned, so a count of n means that names 0 to n - 1
            // exist. The release pairs with the acquire loads of the querying thread.
            completed.store(i + 1, std::memory_order_release);
        }
    });

    // Changes before `covered` were made before a WarmingUp answer, which a
    // client answers with a scan of its own.
    std::size_t covered = 0;
    int answers = 0;
    int warm_ups = 0;
    LineClient client(daemon_.host(), daemon_.port());
    auto check_answer = [&](std::size_t done_before_query) {
        Reply reply = client.request(query_request(daemon_.nonce(), root_.string()));
        ++answers;
        if (reply == Reply::line(WARMING_UP_LINE)) {
            ++warm_ups;
            // Read after the answer arrived, so names finished in the meantime are excused too,
            // which can hide a miss but not invent one.
            covered = completed.load(std::memory_order_acquire);
            return true;
        }
        auto held = plain_dirty_paths(reply.text);
        if (!held) {
            ADD_FAILURE() << testing::PrintToString(reply);
            return false;
        }
        // Names finished while the query was under way may or may not be in the answer, so they
        // are not demanded. With covered at 0 and 101 done, d0 and its hundred files are checked.
        for (std::size_t i = covered; i < done_before_query; ++i) {
            if (held->count(names[i]) == 0) {
                ADD_FAILURE() << names[i] << " completed before answer " << answers << " but is missing";
                return false;
            }
        }
        return true;
    };
    bool is_exact = true;
    while (is_exact && completed.load(std::memory_order_acquire) < names.size()) {
        is_exact = check_answer(completed.load(std::memory_order_acquire));
    }
    // Needed after a miss as well, because destroying a joinable thread ends the program. After it
    // every name is complete, so the last query can be held to all of them.
    writer.join();
    if (is_exact) check_answer(names.size());
    RecordProperty("answers", answers);
    RecordProperty("warm_ups", warm_ups);
}

}  // namespace
}  // namespace tq::test
