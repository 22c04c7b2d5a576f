// tq-client as a user runs it, against the real daemon: each command's
// output and exit status, no daemon, a stale discovery file, and start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "daemon_process.hpp"
#include "file_text.hpp"
#include "process.hpp"
#include "started_daemon_guard.hpp"
#include "temp_dir.hpp"

#ifndef TQ_CLIENT_PATH
#error "the end-to-end tests of tq-client need the tq-client target"
#endif

namespace tq::test {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// Bounds only the polling in run_client_until, not a single run of the client, which has its own
// 60s argument to run_to_completion.
constexpr auto EFFECT_TIMEOUT = 20s;

// The words that run tq-client with `words`: through the same wrapper as the
// daemon when there is one.
Words client_command(const Words& words) {
    // Callers run the first word as the program and pass the rest as arguments. With a wrapper the
    // client path is therefore an argument itself, and `words` must come after it.
    Words command = wrapped_command(client_path());
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

// Runs tq-client with TQ_HOME set to `state_dir`.
Completed run_client(const Words& words, const std::filesystem::path& state_dir, ProcessOptions options = {}) {
    Words command = client_command(words);
    // try_emplace keeps a TQ_HOME the caller has already put in `options`. The --state-dir test
    // depends on this to point the variable at a different directory.
    options.environment.try_emplace("TQ_HOME", state_dir.string());
    return run_to_completion(command.front(), Words(command.begin() + 1, command.end()), std::move(options), 60s);
}

// Runs tq-client with `input` on its standard input, through the shell.
Completed run_client_with_input(const Words& words, const std::filesystem::path& state_dir, const std::string& input) {
    TempDir dir;
    auto input_file = dir.path() / "input";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the shell opens it. Binary mode keeps the "\r\n" and NUL bytes of the tests as
    // they are.
    std::ofstream(input_file, std::ios::binary) << input;
    // After -c and the script, sh takes the next word as $0 and the others as "$@". The input file
    // is thus $0 and the client's command follows as separate words, so roots and paths need no
    // quoting of their own.
    Words shell = {"-c", "\"$@\" < \"$0\"", input_file.string()};
    Words command = client_command(words);
    shell.insert(shell.end(), command.begin(), command.end());
    ProcessOptions options;
    options.environment["TQ_HOME"] = state_dir.string();
    return run_to_completion("/bin/sh", shell, std::move(options), 60s);
}

// Runs the command until its outcome satisfies `is_done`, within the bound.
Completed run_client_until(const Words& words, const std::filesystem::path& state_dir,
                           const std::function<bool(const Completed&)>& is_done) {
    // The deadline is fixed once, before the first run, so slow runs use up the same allowance as
    // the sleeps.
    auto deadline = std::chrono::steady_clock::now() + EFFECT_TIMEOUT;
    for (;;) {
        Completed completed = run_client(words, state_dir);
        // The deadline is looked at after a run, so the command runs at least once. On timeout the
        // last outcome is returned without a failure, which means callers must still check what
        // they waited for.
        if (is_done(completed) || std::chrono::steady_clock::now() > deadline) return completed;
        std::this_thread::sleep_for(20ms);
    }
}

// Whether the client under test is the Windows build (run under Wine).
bool is_windows_client() { return std::filesystem::path(client_path()).extension() == ".exe"; }

// The discovery file in `state_dir` as the client names it: Windows joins
// with a backslash.
std::string daemon_file(const std::filesystem::path& state_dir) {
    // Only the last separator differs. For the state directory /tmp/s the Windows build is
    // expected to print /tmp/s\daemon-endpoint.json, with the earlier slashes unchanged.
    return state_dir.string() + (is_windows_client() ? "\\" : "/") + "daemon-endpoint.json";
}

// An absolute Linux path as the client makes it absolute: to Windows it lacks
// a drive, and the client takes the current one, Z: (Wine's drive for "/").
std::string client_absolute(const std::string& path) { return (is_windows_client() ? "Z:" : "") + path; }

const ExitStatus SUCCESS = ExitStatus::with_code(0);
const ExitStatus FAILURE = ExitStatus::with_code(1);
// A status of its own lets a script tell "no list yet, treat everything as changed" from a failure
// (1) and from a usage error (2).
const ExitStatus WARMING_UP = ExitStatus::with_code(3);

// The state directory is empty, so each command has to fail on the absent discovery file. The root
// /r need not exist, since no daemon is there to look at it.
TEST(ClientCommandTest, SaysThatNoDaemonRunsForEveryCommand) {
    TempDir state;
    for (const Words& words :
         {Words{"ping"}, Words{"query", "/r"}, Words{"query", "--wait", "/r"}, Words{"reset", "/r"},
          Words{"prune", "/r", "a"}, Words{"shutdown"}}) {
        Completed completed = run_client(words, state.path());
        EXPECT_EQ(completed.status, FAILURE) << words[0];
        EXPECT_EQ(completed.out, "") << words[0];
        EXPECT_EQ(completed.err, "Error: no daemon running: " + daemon_file(state.path()) + " not found\n") << words[0];
    }
}

TEST(ClientCommandTest, HelpVersionAndUsageErrors) {
    TempDir state;
    Completed help = run_client({"--help"}, state.path());
    EXPECT_EQ(help.status, SUCCESS);
    // The usage line names the program by its file name, so the expectation is built from the path
    // under test and also holds for a name ending in .exe.
    std::string usage_line = "Usage: " + std::filesystem::path(client_path()).filename().string() +
                             " [OPTIONS] <COMMAND> [ARGS]";
    EXPECT_NE(help.out.find(usage_line), std::string::npos) << help.out;
    Completed version = run_client({"-V"}, state.path());
    EXPECT_EQ(version.status, SUCCESS);
    // TQ_VERSION has to be a string literal macro, because it is joined to its neighbours by
    // literal concatenation.
    EXPECT_EQ(version.out, "tq-client " TQ_VERSION "\n");
    Completed usage = run_client({"query"}, state.path());
    EXPECT_EQ(usage.status, ExitStatus::with_code(2));
    EXPECT_EQ(usage.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test. Whatever the
    // client prints after the first line is left open.
    EXPECT_EQ(usage.err.rfind("error: 'query' takes one ROOT\n", 0), 0u) << usage.err;
}

TEST(ClientCommandTest, PingShowsThePidAndTheWatchedRoots) {
    DaemonProcess daemon;
    TempDir repo;
    Completed ping = run_client({"ping"}, daemon.state_dir());
    EXPECT_EQ(ping.status, SUCCESS) << ping.err;
    EXPECT_EQ(ping.out, "pid: " + std::to_string(daemon.pid()) + "\nwatched_repos: 0\n");
    EXPECT_EQ(ping.err, "");

    // The first query registers the root, which takes the count from 0 to the 1 expected below. It
    // is an ASSERT because the next check means nothing without that record.
    ASSERT_EQ(run_client({"query", repo.path().string()}, daemon.state_dir()).status, WARMING_UP);
    Completed json = run_client({"--json", "ping"}, daemon.state_dir());
    EXPECT_EQ(json.status, SUCCESS) << json.err;
    EXPECT_EQ(json.out, "{\"Pong\":{\"pid\":" + std::to_string(daemon.pid()) + ",\"watched_repos\":1}}\n");
}

TEST(ClientCommandTest, QueryWarmsUpFirstThenListsChangedPathsSorted) {
    DaemonProcess daemon;
    TempDir repo;
    std::string root = repo.path().string();

    // The daemon has no record for this root yet, so query_dirty registers it and answers
    // WarmingUp. Nothing goes to standard output, so a script cannot mistake this for an empty
    // list.
    Completed first = run_client({"query", root}, daemon.state_dir());
    EXPECT_EQ(first.status, WARMING_UP);
    EXPECT_EQ(first.out, "");
    EXPECT_NE(first.err.find("warming up"), std::string::npos) << first.err;
    // Now the record exists and nothing has changed, so the same empty output comes with status 0.
    // The status alone separates "nothing changed" from "not known yet".
    Completed empty = run_client({"query", root}, daemon.state_dir());
    EXPECT_EQ(empty.status, SUCCESS) << empty.err;
    EXPECT_EQ(empty.out, "");

    // b.txt is written before a.txt, so a list in order of creation would not pass as a sorted
    // one.
    append_text(repo.path() / "b.txt");
    append_text(repo.path() / "a.txt");
    Completed listed = run_client_until({"query", root}, daemon.state_dir(),
                                        [](const Completed& c) { return c.out == "a.txt\nb.txt\n"; });
    EXPECT_EQ(listed.status, SUCCESS) << listed.err;
    EXPECT_EQ(listed.out, "a.txt\nb.txt\n");
    EXPECT_EQ(listed.err, "");

    Completed nul = run_client({"query", "-0", root}, daemon.state_dir());
    // The explicit length is needed because a plain literal would end at the first NUL. Each name
    // takes five characters and one NUL, so two names make 12 bytes.
    EXPECT_EQ(nul.out, std::string("a.txt\0b.txt\0", 12));
    Completed json = run_client({"query", "--json", root}, daemon.state_dir());
    EXPECT_EQ(json.status, SUCCESS);
    // Both orders are accepted: sorting is expected of the plain listing only, not of the JSON
    // form.
    EXPECT_TRUE(json.out == "{\"DirtyPaths\":[\"a.txt\",\"b.txt\"]}\n" ||
                json.out == "{\"DirtyPaths\":[\"b.txt\",\"a.txt\"]}\n")
        << json.out;
}

TEST(ClientCommandTest, ChangesPrintsAClockThenThePathsChangedSinceTheGivenOne) {
    DaemonProcess daemon;
    TempDir repo;
    std::string root = repo.path().string();

    // Without --since there is nothing to compare with, so the status is WARMING_UP. Unlike query,
    // the command still prints a line, the clock to pass next time.
    Completed first = run_client({"changes", root}, daemon.state_dir());
    EXPECT_EQ(first.status, WARMING_UP);
    ASSERT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1) << first.out;
    // Drops the newline that ends the only line, leaving the bare clock to use as an argument.
    std::string clock = first.out.substr(0, first.out.size() - 1);
    EXPECT_NE(first.err.find("take every path as changed"), std::string::npos) << first.err;

    append_text(repo.path() / "b.txt");
    append_text(repo.path() / "a.txt");
    // Run once and not polled, so this answer must already hold both writes that finished just
    // before it.
    Completed listed = run_client({"changes", root, "--since", clock}, daemon.state_dir());
    EXPECT_EQ(listed.status, SUCCESS) << listed.err;
    // The first line is the new clock and its value cannot be predicted, so it is cut from the
    // output and used to build the full expected text.
    std::string next = listed.out.substr(0, listed.out.find('\n'));
    EXPECT_EQ(listed.out, next + "\na.txt\nb.txt\n");
    EXPECT_NE(next, clock);

    // The old clock is used a second time and must give the same paths, so asking for changes does
    // not use them up. This run also covers the --since= spelling and options placed before the
    // root.
    Completed nul = run_client({"changes", "-0", "--since=" + clock, root}, daemon.state_dir());
    // With -0 the clock ends in a NUL as well. The comparison starts at that NUL, which gives 1 +
    // 6 + 6 = 13 bytes.
    EXPECT_EQ(nul.out.substr(nul.out.find('\0')), std::string("\0a.txt\0b.txt\0", 13));
    // Nothing was written after `next` was handed out, so the list is empty and the same clock
    // comes back.
    Completed json = run_client({"changes", "--json", "--since", next, root}, daemon.state_dir());
    EXPECT_EQ(json.status, SUCCESS) << json.err;
    EXPECT_EQ(json.out, "{\"Changes\":{\"clock\":\"" + next + "\",\"fresh\":false,\"paths\":[]}}\n");
    // The root is new to QueryDirty clients all the same.
    EXPECT_EQ(run_client({"query", root}, daemon.state_dir()).status, WARMING_UP);
}

TEST(ClientCommandTest, QueryWaitAnswersPathsAtOnceAndTakesRelativeRootsFromTheCurrentDirectory) {
    DaemonProcess daemon;
    TempDir repo;
    ProcessOptions in_repo;
    in_repo.working_directory = repo.path();

    // The root is new to this daemon, where a plain query would exit with WARMING_UP. With --wait
    // the command must end in an ordinary, empty answer.
    Completed waited = run_client({"query", "--wait", "."}, daemon.state_dir(), in_repo);
    EXPECT_EQ(waited.status, SUCCESS) << waited.err;
    EXPECT_EQ(waited.out, "");
    EXPECT_EQ(waited.err, "");

    // The daemon runs elsewhere: "." only reaches the same root if the
    // client made it absolute.
    append_text(repo.path() / "seen.txt");
    Completed listed = run_client_until({"query", repo.path().string()}, daemon.state_dir(),
                                        [](const Completed& c) { return c.out == "seen.txt\n"; });
    EXPECT_EQ(listed.out, "seen.txt\n");
    Completed ping = run_client({"--json", "ping"}, daemon.state_dir());
    // A count of 1 shows that "." and the full path led to one record. Had the two spellings given
    // different keys, the second query would have registered another root.
    EXPECT_NE(ping.out.find("\"watched_repos\":1}"), std::string::npos) << ping.out;
}

// A root and paths in scripts that no single-byte code page holds.
TEST(ClientCommandTest, QueryTakesARootWhoseNameIsNotAscii) {
    DaemonProcess daemon;
    TempDir repo;
    // The names are written as byte escapes, so they do not depend on the encoding of the source
    // file. A hex escape takes in every hex digit after it, so the character that follows one must
    // not be a hex digit.
    std::filesystem::path root = repo.path() / "\xd0\xba\xd0\xbe\xd1\x80\xd0\xb5\xd0\xbd\xd1\x8c-\xe6\xa0\xb9";
    std::filesystem::create_directory(root);
    ASSERT_EQ(run_client({"query", "--wait", root.string()}, daemon.state_dir()).status, SUCCESS);
    std::string name = "\xe6\x96\x87\xe4\xbb\xb6.txt";
    append_text(root / name);
    Completed listed = run_client_until({"query", root.string()}, daemon.state_dir(),
                                        [&](const Completed& c) { return c.out == name + "\n"; });
    EXPECT_EQ(listed.status, SUCCESS) << listed.err;
    EXPECT_EQ(listed.out, name + "\n");
}

TEST(ClientCommandTest, ResetAndPruneForgetPaths) {
    DaemonProcess daemon;
    TempDir repo;
    std::string root = repo.path().string();
    // The root has to be registered before the files are made, since only changes to a watched
    // root are recorded.
    ASSERT_EQ(run_client({"query", "--wait", root}, daemon.state_dir()).status, SUCCESS);
    for (const char* name : {"a", "b", "c", "d"}) append_text(repo.path() / name);
    // Prune drops only entries no newer than the last answer. Each run is a new process with a new
    // connection, so there is no cut_at left from this query and prune_clean falls back on the
    // record's last_snapshot. All four files must be in an answer before any is pruned.
    ASSERT_EQ(run_client_until({"query", root}, daemon.state_dir(),
                               [](const Completed& c) { return c.out == "a\nb\nc\nd\n"; })
                  .out,
              "a\nb\nc\nd\n");

    // "missing" was never recorded. prune_clean skips a path it does not find and still answers
    // Ack, so the command succeeds.
    Completed pruned = run_client({"prune", root, "a", "missing"}, daemon.state_dir());
    EXPECT_EQ(pruned.status, SUCCESS) << pruned.err;
    EXPECT_EQ(pruned.out, "");
    EXPECT_EQ(run_client({"query", root}, daemon.state_dir()).out, "b\nc\nd\n");

    // The "-" makes the client read the paths from standard input. The input has a CRLF ending and
    // an empty line: b must lose its carriage return to match the recorded name, and the empty
    // line must do no harm.
    Completed from_stdin = run_client_with_input({"prune", root, "-"}, daemon.state_dir(), "b\r\n\nc\n");
    EXPECT_EQ(from_stdin.status, SUCCESS) << from_stdin.err;
    EXPECT_EQ(run_client({"query", root}, daemon.state_dir()).out, "d\n");

    Completed reset = run_client({"--json", "reset", root}, daemon.state_dir());
    EXPECT_EQ(reset.status, SUCCESS) << reset.err;
    EXPECT_EQ(reset.out, "\"Ack\"\n");
    // Reset empties the dirty set but keeps the record, so the root stays watched and d is simply
    // gone from the list.
    EXPECT_EQ(run_client({"query", root}, daemon.state_dir()).out, "");
}

TEST(ClientCommandTest, PruneReadsNulSeparatedPathsWithMinusZero) {
    DaemonProcess daemon;
    TempDir repo;
    std::string root = repo.path().string();
    ASSERT_EQ(run_client({"query", "--wait", root}, daemon.state_dir()).status, SUCCESS);
    // A newline inside a name would look like two paths in line-separated output, so this name can
    // only be passed on intact with -0.
    append_text(repo.path() / "line\nbreak");
    append_text(repo.path() / "kept");
    // "kept" and its NUL are 5 bytes, "line\nbreak" and its NUL are 11, which makes the 16 given
    // here.
    ASSERT_EQ(run_client_until({"query", "-0", root}, daemon.state_dir(),
                               [](const Completed& c) { return c.out == std::string("kept\0line\nbreak\0", 16); })
                  .out,
              std::string("kept\0line\nbreak\0", 16));

    Completed pruned =
        run_client_with_input({"-0", "prune", root, "-"}, daemon.state_dir(), std::string("line\nbreak\0", 11));
    ASSERT_EQ(pruned.status, SUCCESS) << pruned.err;
    EXPECT_EQ(run_client({"query", root}, daemon.state_dir()).out, "kept\n");
}

TEST(ClientCommandTest, ErrorsOfTheDaemonExitWithOne) {
    DaemonProcess daemon;
    TempDir repo;
    // The parent exists but this child does not, so registration with the watcher fails and
    // query_dirty sends back an Error holding the path and the watcher's own message.
    std::string missing = (repo.path() / "missing").string();
    Completed unwatchable = run_client({"query", missing}, daemon.state_dir());
    EXPECT_EQ(unwatchable.status, FAILURE);
    EXPECT_EQ(unwatchable.out, "");
    EXPECT_EQ(unwatchable.err,
              "Error: Failed to watch " + client_absolute(missing) + ": Input watch path is neither a file nor a directory.\n");

    // Another daemon's nonce in the file that names this daemon.
    TempDir forged;
    std::ofstream(forged.path() / "daemon-endpoint.json")
        << "{\n  \"addr\": \"" << daemon.addr() << "\",\n  \"nonce\": \"" << std::string(64, '0')
        << "\",\n  \"pid\": " << daemon.pid() << "\n}";
    // The mode is set outright because the umask might otherwise leave the file writable by the
    // group. The client would then refuse the file itself, and the daemon's nonce check would
    // never be reached.
    std::filesystem::permissions(forged.path() / "daemon-endpoint.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Shutdown is the command that would show a missed check. handle_request compares the nonce
    // before it looks at the command, so the signal is not raised, and the ping below finds the
    // daemon still running.
    Completed refused = run_client({"shutdown"}, forged.path());
    EXPECT_EQ(refused.status, FAILURE);
    EXPECT_EQ(refused.err, "Error: Invalid daemon authentication nonce\n");
    EXPECT_EQ(run_client({"ping"}, daemon.state_dir()).status, SUCCESS);
}

TEST(ClientCommandTest, ShutdownReturnsOnceTheDaemonHasUnpublishedItself) {
    DaemonProcess daemon;
    Completed shutdown = run_client({"shutdown"}, daemon.state_dir());
    EXPECT_EQ(shutdown.status, SUCCESS) << shutdown.err;
    EXPECT_EQ(shutdown.out, "");
    // Checked once, without polling: the client may return only after the file is gone, so a
    // script can start a new daemon straight away.
    EXPECT_FALSE(std::filesystem::exists(daemon.endpoint_file()));
    EXPECT_EQ(daemon.wait_for_exit(), SUCCESS);
}

// A discovery file that someone else may have written names a listener the
// client must not trust with its requests: a copy of the daemon's own file,
// made writable by others or given to another user, is refused by name.
TEST(ClientTrustTest, RefusesADiscoveryFileThatOthersMayChange) {
    namespace fs = std::filesystem;
    DaemonProcess daemon;
    // `expose` spoils one property of the copied file, and `why` is the end of the refusal
    // expected for it.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> expose;
        std::string why;
    };
    const std::vector<Case> cases{
        {"group-writable", [](const fs::path& file) { fs::permissions(file, fs::perms::group_write, fs::perm_options::add); },
         "group or others may write to it; delete it and start the daemon again"},
        {"world-writable", [](const fs::path& file) { fs::permissions(file, fs::perms::others_write, fs::perm_options::add); },
         "group or others may write to it; delete it and start the daemon again"},
        {"another user's",
         [](const fs::path& file) {
             // Giving a file away needs root. ASSERT_EQ returns from this lambda only, so the loop
             // below has to test for the fatal failure itself.
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0)
                 << "cannot give " << file << " to another user (run as root)";
         },
         "it belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh copy, so a mode bit added by one case cannot cause the refusal
        // expected in the next.
        TempDir copy;
        fs::copy_file(daemon.endpoint_file(), copy.path() / "daemon-endpoint.json");
        c.expose(copy.path() / "daemon-endpoint.json");
        if (testing::Test::HasFatalFailure()) return;
        Completed ping = run_client({"ping"}, copy.path());
        EXPECT_EQ(ping.status, FAILURE);
        EXPECT_EQ(ping.out, "");
        EXPECT_EQ(ping.err, "Error: refusing the discovery file " + daemon_file(copy.path()) + ": " + c.why + "\n");
    }
    // The daemon's own file, with the same contents, is still accepted. The refusals therefore
    // came from the changed mode or owner and not from a daemon that had gone.
    EXPECT_EQ(run_client({"ping"}, daemon.state_dir()).status, SUCCESS);
}

std::uint32_t started_pid(const Completed& start) {
    std::smatch match;
    // The whole output must match, newline included. "tq-daemon started (pid 4711)\n" gives 4711,
    // while the "already running" message gives 0, which callers read as "this run started no
    // daemon".
    if (!std::regex_match(start.out, match, std::regex("tq-daemon started \\(pid ([0-9]+)\\)\n"))) return 0;
    return static_cast<std::uint32_t>(std::stoul(match[1]));
}

TEST(ClientStartTest, DoesNotStartASecondDaemon) {
    DaemonProcess daemon;
    StartedDaemonGuard guard(daemon.state_dir());
    // Kept to compare after the start: the same text shows that the running daemon's file was not
    // written again.
    std::string published = read_text(daemon.endpoint_file());
    Completed start = run_client({"start", "--daemon", daemon_path()}, daemon.state_dir());
    EXPECT_EQ(start.status, SUCCESS) << start.err;
    EXPECT_EQ(start.out, "tq-daemon already running (pid " + std::to_string(daemon.pid()) + ")\n");
    EXPECT_EQ(read_text(daemon.endpoint_file()), published);
}

TEST(ClientStartTest, StartsADaemonInTheGivenStateDirectoryAndWaitsUntilItAnswers) {
    TempDir state;
    StartedDaemonGuard guard(state.path());
    TempDir elsewhere;
    ProcessOptions options;
    // TQ_HOME names another directory on purpose, and run_client leaves it in place. Only
    // --state-dir can then lead the client to `state`, and the check on `elsewhere` shows that
    // nothing was published there.
    options.environment["TQ_HOME"] = elsewhere.path().string();
    Completed start = run_client({"--state-dir", state.path().string(), "start", "--daemon", daemon_path()},
                                 state.path(), options);
    ASSERT_EQ(start.status, SUCCESS) << start.err;
    std::uint32_t pid = started_pid(start);
    ASSERT_NE(pid, 0u) << start.out;

    // Answering already when start returns, through the directory it was given.
    Completed ping = run_client({"ping"}, state.path());
    EXPECT_EQ(ping.status, SUCCESS) << ping.err;
    EXPECT_EQ(ping.out, "pid: " + std::to_string(pid) + "\nwatched_repos: 0\n");
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "daemon-endpoint.json"));

    // No --daemon is given, as a daemon already answers. With --json the client prints that
    // daemon's Pong, and the same pid shows it is the one started above.
    Completed again = run_client({"start", "--json"}, state.path());
    EXPECT_EQ(again.status, SUCCESS) << again.err;
    EXPECT_EQ(again.out, "{\"Pong\":{\"pid\":" + std::to_string(pid) + ",\"watched_repos\":0}}\n");
}

TEST(ClientStartTest, CallsTheFileOfAKilledDaemonStaleAndStartsAFreshDaemon) {
    DaemonProcess killed;
    killed.stop();
    // The rest of the test needs a file left behind with no daemon to answer. If stop() had let
    // the daemon clean up, ping would report "not found" instead.
    ASSERT_TRUE(std::filesystem::exists(killed.endpoint_file()));

    Completed ping = run_client({"ping"}, killed.state_dir());
    EXPECT_EQ(ping.status, FAILURE);
    // Only the beginning and the end of the message are compared. The reason for the failed
    // connection stands between them and is left open.
    std::string stale = "Error: stale discovery file " + daemon_file(killed.state_dir()) + ": ";
    EXPECT_EQ(ping.err.rfind(stale, 0), 0u) << ping.err;
    EXPECT_NE(ping.err.find("; the file was left by a daemon that stopped without shutting down\n"), std::string::npos)
        << ping.err;

    // Found beside tq-client, as a user's start finds it.
    StartedDaemonGuard guard(killed.state_dir());
    Completed start = run_client({"start"}, killed.state_dir());
    ASSERT_EQ(start.status, SUCCESS) << start.err;
    std::uint32_t pid = started_pid(start);
    ASSERT_NE(pid, 0u) << start.out;
    EXPECT_NE(pid, killed.pid());
    EXPECT_EQ(run_client({"ping"}, killed.state_dir()).status, SUCCESS);
}

// Starts racing each other: one starts the daemon, the rest find it running,
// and every one of them names the same daemon.
TEST(ClientStartTest, ConcurrentStartsLeaveOneDaemon) {
    constexpr int STARTS = 6;
    TempDir state;
    StartedDaemonGuard guard(state.path());
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element. No lock is needed.
    std::vector<Completed> outcomes(STARTS);
    std::vector<std::thread> starts;
    for (int i = 0; i < STARTS; ++i) {
        // `i` is captured by value. By reference, a thread could read it after the loop had moved
        // on and write to another thread's slot, or past the end.
        starts.emplace_back([&, i] { outcomes[i] = run_client({"start", "--daemon", daemon_path()}, state.path()); });
    }
    // All threads must be joined before `outcomes` is read, and before `state` and `guard` go out
    // of scope.
    for (auto& start : starts) start.join();

    int started = 0;
    std::uint32_t pid = 0;
    for (const Completed& outcome : outcomes) {
        ASSERT_EQ(outcome.status, SUCCESS) << outcome.err;
        // A pid of 0 means this run started nothing, so only runs that report a start are counted.
        if (std::uint32_t started_now = started_pid(outcome)) {
            ++started;
            pid = started_now;
        }
    }
    // An ASSERT, because `pid` names the common daemon only if exactly one run started it. The
    // second loop is separate since that run may be at any index, and the others can be compared
    // only once its pid is known.
    ASSERT_EQ(started, 1);
    for (const Completed& outcome : outcomes) {
        if (started_pid(outcome) == 0) {
            EXPECT_EQ(outcome.out, "tq-daemon already running (pid " + std::to_string(pid) + ")\n");
        }
    }
    Completed ping = run_client({"ping"}, state.path());
    EXPECT_EQ(ping.out, "pid: " + std::to_string(pid) + "\nwatched_repos: 0\n");
}

// The daemon keeps its state directory, never the caller's, as its working
// directory, so that the caller's directory can go.
TEST(ClientStartTest, StartedDaemonWorksInTheStateDirectory) {
    TempDir state;
    TempDir caller;
    StartedDaemonGuard guard(state.path());
    ProcessOptions options;
    options.working_directory = caller.path();
    Completed start = run_client({"start", "--daemon", daemon_path()}, state.path(), options);
    ASSERT_EQ(start.status, SUCCESS) << start.err;
    const std::uint32_t pid = started_pid(start);
    ASSERT_NE(pid, 0u) << start.out;
    // The /proc link gives the resolved path, so the state directory is made canonical too.
    // Otherwise a symbolic link in the temporary path would make equal directories differ.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
              std::filesystem::canonical(state.path()));
}

TEST(ClientStartTest, ReportsADaemonThatCannotStart) {
    TempDir state;
    StartedDaemonGuard guard(state.path());
    std::string absent = (state.path() / "no-such-daemon").string();
    Completed missing = run_client({"start", "--daemon", absent}, state.path());
    EXPECT_EQ(missing.status, FAILURE);
    // Only the beginning is compared. The text after "Caused by:" is the reason for the failed
    // start, and its wording is not fixed here.
    EXPECT_EQ(missing.err.rfind("Error: cannot start " + absent + "\n\nCaused by:\n    ", 0), 0u) << missing.err;

    // Words after "--" go to the daemon and not to the client. This program does exist and runs,
    // but refuses the listen address, so the client has to notice an early exit instead of waiting
    // for an answer.
    Completed refused = run_client({"start", "--daemon", daemon_path(), "--", "--listen", "0.0.0.0:0"},
                                   state.path());
    EXPECT_EQ(refused.status, FAILURE);
    // The status 1 in this text is the daemon's own, reported by the client. FAILURE above is the
    // client's status and would be the same without that detail.
    EXPECT_NE(refused.err.find("stopped during start-up with exit status 1"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace tq::test
