// Half a million changes across a tree while clients query it: the daemon's
// memory stays bounded by the paths, not the changes, and no change is lost
// without the daemon saying so (WarmingUp).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "line_client.hpp"
#include "process_resources.hpp"
#include "sanitizer_options.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int DIRECTORIES = 40;
constexpr int FILES_PER_DIRECTORY = 25;
constexpr int ROUNDS = 500;  // writes to every file
constexpr int CHANGES = DIRECTORIES * FILES_PER_DIRECTORY * ROUNDS;
static_assert(CHANGES >= 500'000);

// Whatever the storm, the daemon holds one entry per changed path, so its
// peak may grow only by buffers, not by changes (keeping each change would
// take tens of MiB). The address sanitizer's quarantine of freed memory is
// kept small, or it alone would grow by up to 256 MiB.
constexpr std::size_t PEAK_GROWTH_BOUND_KIB = 32 * 1024;
constexpr const char* SMALL_QUARANTINE = "quarantine_size_mb=8";

// How long a request that missed REPLY_TIMEOUT may still take to be answered.
constexpr std::chrono::seconds LATE_ANSWER_BOUND{60};
// Once the storm is over, the queue it overflowed is read at the first query:
// a WarmingUp or two, never a run of them.
constexpr int FINAL_WARM_UP_BOUND = 10;

// What one QueryDirty answer says.
struct Answer {
    bool warming_up = false;
    std::set<std::string> paths;
    std::string fault;  // not an answer a query may get
};

Answer parse_answer(const Reply& reply) {
    Answer answer;
    if (reply.kind != Reply::Kind::Line) {
        answer.fault = "no answer";
    } else if (reply.text == WARMING_UP_LINE) {
        answer.warming_up = true;
    } else {
        auto json = nlohmann::json::parse(reply.text, nullptr, false);
        if (!json.is_object() || !json.contains("DirtyPaths") || !json["DirtyPaths"].is_array()) {
            answer.fault = reply.text.substr(0, 200);
        } else {
            for (const auto& path : json["DirtyPaths"]) answer.paths.insert(path.get<std::string>());
        }
    }
    return answer;
}

TEST(FaultEventStormTest, HalfAMillionChangesLoseNothingSilentlyAndMemoryStaysBounded) {
    raise_open_file_limit(DIRECTORIES * FILES_PER_DIRECTORY + 200);
    TempDir work;
    const fs::path root = work.path() / "tree";
    std::vector<std::string> names;  // dirty-path texts
    std::vector<std::unique_ptr<std::ofstream>> files;
    for (int d = 0; d < DIRECTORIES; ++d) {
        fs::create_directories(root / ("d" + std::to_string(d)));
        for (int f = 0; f < FILES_PER_DIRECTORY; ++f) {
            names.push_back("d" + std::to_string(d) + "/f" + std::to_string(f));
            files.push_back(std::make_unique<std::ofstream>(root / names.back(), std::ios::binary));
        }
    }
    const std::set<std::string> every_name(names.begin(), names.end());
    auto change_every_file = [&] {
        for (auto& file : files) file->write("x", 1).flush();
    };

    ProcessOptions options;
    options.environment["ASAN_OPTIONS"] = sanitizer_options_with("ASAN_OPTIONS", SMALL_QUARANTINE);
    DaemonProcess daemon({}, options);
    const std::string query = query_request(daemon.nonce(), root.string());
    ASSERT_EQ(LineClient(daemon.host(), daemon.port()).request(query), Reply::line(WARMING_UP_LINE));
    const std::size_t peak_before = peak_resident_kib(daemon.pid());

    // The querier empties the set, waits for a round of changes that began
    // after that, and asks: every file must be listed, or the daemon must
    // answer WarmingUp, which empties the set and owns up to a loss.
    const std::string reset = reset_request(daemon.nonce(), root.string());
    std::atomic<bool> storming{true};
    std::atomic<int> rounds_started{0};
    std::atomic<int> rounds_done{0};
    int checks = 0;
    int warm_ups = 0;
    std::string fault;
    std::thread querier([&] {
        LineClient client(daemon.host(), daemon.port());
        // A request left unanswered in time is still the daemon's to carry
        // out: a reset, or a WarmingUp (which empties the set too), answered
        // after the last check below has changed every file would leave that
        // check nothing to find. Its answer is awaited before the querier ends.
        auto ask = [&](const std::string& line) {
            Reply reply = client.request(line);
            if (reply.kind == Reply::Kind::TimedOut) client.read_line(LATE_ANSWER_BOUND);
            return reply;
        };
        while (storming && fault.empty()) {
            if (Reply acked = ask(reset); acked != Reply::line(ACK_LINE)) {
                fault = "ResetDirty answered " + acked.text;
                break;
            }
            const int target = rounds_started + 1;
            while (storming && rounds_done < target) std::this_thread::sleep_for(1ms);
            if (rounds_done < target) break;
            const Answer answer = parse_answer(ask(query));
            ++checks;
            if (!answer.fault.empty()) {
                fault = answer.fault;
            } else if (answer.warming_up) {
                ++warm_ups;
            } else if (answer.paths != every_name) {
                fault = std::to_string(answer.paths.size()) + " paths listed of " + std::to_string(every_name.size());
            }
        }
    });
    const auto started = Clock::now();
    for (int round = 0; round < ROUNDS; ++round) {
        ++rounds_started;
        change_every_file();
        ++rounds_done;
    }
    const auto stormed_for = Clock::now() - started;
    storming = false;
    querier.join();
    EXPECT_EQ(fault, "");

    // Afterwards the daemon tracks again: a last change of every file is
    // listed by the first answer that is not WarmingUp. Each WarmingUp owns
    // up to changes lost at the storm's end, and the files are changed anew.
    // Asked again only then: a connection carries 1 MiB of requests at most.
    LineClient client(daemon.host(), daemon.port());
    ASSERT_EQ(client.request(reset), Reply::line(ACK_LINE));
    change_every_file();
    Answer answer = parse_answer(client.request(query));
    int final_warm_ups = 0;
    for (; answer.warming_up && final_warm_ups < FINAL_WARM_UP_BOUND; ++final_warm_ups) {
        change_every_file();
        answer = parse_answer(client.request(query));
    }
    EXPECT_EQ(answer.fault, "");
    EXPECT_FALSE(answer.warming_up) << "still warming up after " << final_warm_ups << " answers";
    EXPECT_EQ(answer.paths, every_name);

    const std::size_t peak = peak_resident_kib(daemon.pid());
    std::printf(
        "fault: %d changes in %.2f s beside %d checking queries (%d answered WarmingUp, %d more after); daemon's "
        "peak resident set %zu KiB before, %zu KiB after (growth bound %zu KiB)\n",
        CHANGES, std::chrono::duration<double>(stormed_for).count(), checks, warm_ups, final_warm_ups,
        peak_before, peak, PEAK_GROWTH_BOUND_KIB);
    EXPECT_LT(peak - peak_before, PEAK_GROWTH_BOUND_KIB);
    EXPECT_EQ(daemon.stderr_text(), "");
}

}  // namespace
}  // namespace tq::test
