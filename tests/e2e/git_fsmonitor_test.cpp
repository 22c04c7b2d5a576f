// git with tq-client as its fsmonitor hook, the real git against the real
// daemon: whatever happens to the work tree and to the daemon, git status
// with the hook prints exactly what it prints when it checks every path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "file_text.hpp"
#include "inotify_limits.hpp"
#include "process.hpp"
#include "started_daemon_guard.hpp"
#include "temp_dir.hpp"

namespace tq::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

constexpr char NUL = '\0';

class GitFsmonitorTest : public testing::Test {
protected:
    GitFsmonitorTest() {
        ProcessOptions options;
        options.environment["TQ_HOME"] = state_dir_.string();
        daemon_ = std::make_unique<DaemonProcess>(Words{}, options);
        fs::create_directories(repo_);
        git({"init", "-q", "-b", "main"});
        write_text(repo_ / "a.txt", "a\n");
        write_text(repo_ / "b.txt", "b\n");
        fs::create_directories(repo_ / "dir" / "sub");
        write_text(repo_ / "dir" / "c.txt", "c\n");
        write_text(repo_ / "dir" / "sub" / "d.txt", "d\n");
        write_text(repo_ / ".gitignore", "*.log\n");
        commit("first");
        git({"checkout", "-q", "-b", "other"});
        write_text(repo_ / "a.txt", "a on other\n");
        fs::remove(repo_ / "b.txt");
        fs::create_directories(repo_ / "only-other");
        write_text(repo_ / "only-other" / "e.txt", "e\n");
        commit("other");
        git({"checkout", "-q", "main"});
        git({"config", "core.fsmonitor", client_path() + " fsmonitor"});
    }

    // Runs git in the repository with the test's daemon; fails the test on a
    // non-zero status.
    std::string git(const Words& words) {
        ProcessOptions options;
        options.environment["TQ_HOME"] = state_dir_.string();
        options.environment["GIT_CONFIG_NOSYSTEM"] = "1";
        options.environment["HOME"] = home_.path().string();
        options.working_directory = repo_;
        Completed done = run_to_completion("git", words, std::move(options), 60s);
        EXPECT_EQ(done.status, ExitStatus::with_code(0)) << "git " << testing::PrintToString(words) << ": " << done.err;
        return done.out;
    }

    void commit(const std::string& message) {
        git({"add", "-A"});
        git({"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", message});
    }

    std::string status_with_hook() { return git({"status", "--porcelain=v2", "--untracked-files=all"}); }
    // Without the optional lock git leaves the index alone: a status without
    // the hook would write it without the hook's token.
    std::string status_checking_everything() {
        return git({"--no-optional-locks", "-c", "core.fsmonitor=false", "status", "--porcelain=v2",
                    "--untracked-files=all"});
    }

    // The hook's own answer, run where git runs it.
    std::string run_hook(const std::string& token) {
        ProcessOptions options;
        options.environment["TQ_HOME"] = state_dir_.string();
        options.working_directory = repo_;
        Completed done = run_to_completion(client_path(), {"fsmonitor", "2", token}, std::move(options), 60s);
        EXPECT_EQ(done.status, ExitStatus::with_code(0)) << done.err;
        return done.out;
    }

    TempDir home_;
    fs::path state_dir_ = home_.path() / "state";
    fs::path repo_ = home_.path() / "repo";
    std::unique_ptr<DaemonProcess> daemon_;
};

// The hook's answer: the token, then the paths, each after a NUL.
struct HookAnswer {
    std::string token;
    std::vector<std::string> paths;
};

HookAnswer parse_hook_answer(const std::string& out) {
    HookAnswer answer;
    std::size_t end = out.find(NUL);
    if (end == std::string::npos) return answer;
    answer.token = out.substr(0, end);
    for (std::size_t start = end + 1; start < out.size(); start = end + 1) {
        end = out.find(NUL, start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a path without its NUL: " << out.substr(start);
            break;
        }
        answer.paths.push_back(out.substr(start, end - start));
    }
    return answer;
}

TEST_F(GitFsmonitorTest, HookAnswersEverythingUntilItsTokenIsAClockThenTheChangedPaths) {
    HookAnswer first = parse_hook_answer(run_hook(""));
    EXPECT_THAT(first.paths, testing::ElementsAre("/"));
    ASSERT_FALSE(first.token.empty());
    EXPECT_THAT(parse_hook_answer(run_hook("1702999999123456789")).paths, testing::ElementsAre("/"));

    append_text(repo_ / "dir" / "c.txt");
    HookAnswer second = parse_hook_answer(run_hook(first.token));
    EXPECT_THAT(second.paths, testing::ElementsAre("dir/c.txt"));
    EXPECT_NE(second.token, first.token);
    EXPECT_THAT(parse_hook_answer(run_hook(second.token)).paths, testing::IsEmpty());

    // A name that is not valid UTF-8 cannot be named to git exactly.
    write_text(repo_ / "bad\xff.txt", "x");
    EXPECT_THAT(parse_hook_answer(run_hook(second.token)).paths, testing::ElementsAre("/"));
}

TEST_F(GitFsmonitorTest, OtherVersionsFailWithAMessage) {
    ProcessOptions options;
    options.environment["TQ_HOME"] = state_dir_.string();
    options.working_directory = repo_;
    Completed done = run_to_completion(client_path(), {"fsmonitor", "1", "1702999999123456789"}, options, 60s);
    EXPECT_EQ(done.status, ExitStatus::with_code(1));
    EXPECT_EQ(done.out, "");
    EXPECT_THAT(done.err, testing::HasSubstr("version 2"));
}

// Each step changes the work tree, the index or the daemon; git status with
// the hook must then print what a full check prints. The status of the step
// before leaves git holding a clock, so most steps are answered from the
// history rather than with "/".
TEST_F(GitFsmonitorTest, StatusWithTheHookPrintsWhatAFullCheckPrints) {
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    std::unique_ptr<StartedDaemonGuard> started;
    const std::vector<Step> steps = {
        {"nothing changed", [] {}},
        {"file modified", [&] { append_text(repo_ / "a.txt"); }},
        {"file created", [&] { write_text(repo_ / "new.txt", "n\n"); }},
        {"file deleted", [&] { fs::remove(repo_ / "b.txt"); }},
        {"file renamed", [&] { fs::rename(repo_ / "dir" / "c.txt", repo_ / "dir" / "renamed.txt"); }},
        {"directory renamed", [&] { fs::rename(repo_ / "dir" / "sub", repo_ / "dir" / "moved"); }},
        {"nested directories created",
         [&] {
             fs::create_directories(repo_ / "n1" / "n2" / "n3");
             write_text(repo_ / "n1" / "n2" / "n3" / "deep.txt", "x");
             write_text(repo_ / "n1" / "top.txt", "x");
         }},
        {"changes committed", [&] { commit("second"); }},
        {"other branch checked out", [&] { git({"checkout", "-q", "other"}); }},
        {"ignored file created", [&] { write_text(repo_ / "build.log", "x"); }},
        {".gitignore changed", [&] { write_text(repo_ / ".gitignore", "*.txt\n"); }},
        {".gitignore changed back", [&] { write_text(repo_ / ".gitignore", "*.log\n"); }},
        {"untracked cache on",
         [&] {
             git({"config", "core.untrackedCache", "true"});
             write_text(repo_ / "only-other" / "untracked.txt", "x");
         }},
        {"untracked file in a new directory with the cache on",
         [&] {
             fs::create_directories(repo_ / "cached" / "deeper");
             write_text(repo_ / "cached" / "deeper" / "f.txt", "x");
         }},
        {"untracked file removed with the cache on", [&] { fs::remove(repo_ / "only-other" / "untracked.txt"); }},
        {"main checked out again", [&] { git({"checkout", "-q", "main"}); }},
        {"daemon killed",
         [&] {
             daemon_->stop();
             append_text(repo_ / "a.txt");
             // The hook starts a daemon of its own.
             started = std::make_unique<StartedDaemonGuard>(state_dir_);
         }},
        {"daemon restarted",
         [&] {
             started.reset();
             ProcessOptions options;
             options.environment["TQ_HOME"] = state_dir_.string();
             daemon_ = std::make_unique<DaemonProcess>(Words{}, options);
             write_text(repo_ / "after-restart.txt", "x");
         }},
        {"events lost",
         [&] {
             int queue = max_queued_events();
             ASSERT_GT(queue, 0) << "cannot read the kernel's inotify queue size";
             // A stopped daemon reads nothing, so the kernel's queue overflows.
             daemon_->process().kill(SIGSTOP);
             for (int i = 0; i < queue; ++i) append_text(repo_ / "flood.log");
             append_text(repo_ / "dir" / "renamed.txt");
             fs::remove(repo_ / "new.txt");
             daemon_->process().kill(SIGCONT);
         }},
        {"after the loss", [&] { write_text(repo_ / "a.txt", "last\n"); }},
    };
    status_with_hook();
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(status_with_hook(), status_checking_everything()) << step.name;
    }
}

}  // namespace
}  // namespace tq::test
