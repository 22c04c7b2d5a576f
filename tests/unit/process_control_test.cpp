// Starting programs detached and asking after processes, with a small helper
// program (tq_test_child, built beside the tests) as the child on every
// platform.
#include "platform/process_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_text.hpp"
#include "inheritable_pipe.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds each single wait, not a whole test. The waits poll every 5 ms and return at once on
// success, so a generous value costs time only when something fails.
constexpr auto CHILD_TIMEOUT = 30s;

NativeString native_path(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.u16string();
#else
    return path.string();
#endif
}

// start_child takes its words as UTF-8 and the child's report is compared as UTF-8, so a path goes
// through here before it is used in either.
std::string utf8_path(const std::filesystem::path& path) { return native_to_utf8_lossy(native_path(path)); }

NativeString child_program() {
    std::optional<NativeString> self = current_executable_path();
    // Throws because GoogleTest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    if (!self) throw std::runtime_error("the test program's own path is not known");
    // The child is looked for beside the running test program, so the build has to put both into
    // one directory.
    return join_native_path(parent_directory(*self), executable_file_name(native_from_utf8("tq_test_child")));
}

// Starts the child in `directory`, or in the directory of its program.
Result<StartedProcess> start_child(const std::vector<std::string>& words,
                                   const std::vector<EnvironmentOverride>& overrides = {},
                                   const std::optional<std::filesystem::path>& directory = std::nullopt) {
    std::vector<NativeString> arguments;
    for (const auto& word : words) arguments.push_back(native_from_utf8(word));
    const NativeString program = child_program();
    // The child's directory is always passed explicitly; without one from the caller it is the
    // program's own, not the current directory of the tests.
    return start_detached_process(program, arguments,
                                  directory ? native_path(*directory) : parent_directory(program), overrides);
}

// Gives nullopt when the time runs out. That equals no exit code, so a caller's comparison with a
// number fails instead of hanging.
std::optional<int> wait_for_exit(const StartedProcess& child) {
    for (auto deadline = Clock::now() + CHILD_TIMEOUT; Clock::now() < deadline;) {
        if (std::optional<int> status = child.poll_exit()) return status;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// Returns the first text it can read, so a caller that compares the whole text relies on the file
// appearing with its content complete.
std::optional<std::string> wait_for_file(const std::filesystem::path& file) {
    for (auto deadline = Clock::now() + CHILD_TIMEOUT; Clock::now() < deadline;) {
        if (std::optional<std::string> text = test::read_file_text(file)) return text;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// The file beside a child's report that a child waits for, or writes.
std::filesystem::path beside(const std::filesystem::path& report, const char* suffix) {
    std::filesystem::path file = report;
    // Appends to the file name itself: "report" and ".stop" give "report.stop", where operator/
    // would name something below the report.
    file += suffix;
    return file;
}

// A child started with a report waits until this says it may end.
void let_child_end(const std::filesystem::path& report) { test::write_text(beside(report, ".stop"), ""); }

// Words as the C runtime's parser on Windows must split them again.
const std::vector<std::string> AWKWARD_WORDS = {
    "plain",       "two words",           "",
    "tab\there",   "quote\"inside",       "trailing backslash\\",
    "a\\\\\"b\\c", "\\\\server\\share\\", "\"quoted\"",
    "\xc3\xbcn\xc3\xaf" "code \xe2\x82\xac",
};

TEST(StartDetachedProcessTest, TheChildGetsItsWordsEnvironmentAndDirectoryTheNullDeviceAndNothingElseOfOurs) {
    // Set before the start, since the child takes its environment from this process. One name is
    // left alone, one is set here and overridden below, and one exists only in the overrides, so
    // inheriting, replacing and adding each show in the report.
    test::ScopedEnvironment environment;
    environment.set("TQ_TEST_CHILD_INHERITED", "kept");
    environment.set("TQ_TEST_CHILD_REPLACED", "old");
    // This pipe could be inherited, which makes the check mean something: the child is told the
    // number of the write end and must still report that it cannot reach it.
    test::InheritablePipe pipe;
    test::TempDir dir;
    std::filesystem::path report = dir.path() / "report";
    // The first three words steer the child and are not reported back; only the awkward ones after
    // them are expected as "arg=" lines.
    std::vector<std::string> words = {"report", utf8_path(report), std::to_string(pipe.write_end())};
    words.insert(words.end(), AWKWARD_WORDS.begin(), AWKWARD_WORDS.end());

    Result<StartedProcess> child = start_child(words,
                                               {{"TQ_TEST_CHILD_REPLACED", native_from_utf8("new \xc3\xbc")},
                                                {"TQ_TEST_CHILD_ADDED", native_from_utf8("added")}},
                                               dir.path());
    ASSERT_TRUE(child) << child.error().message();
    std::optional<std::string> reported = wait_for_file(report);
    ASSERT_TRUE(reported) << "the child wrote no report";
    std::string expected;
    for (const auto& word : AWKWARD_WORDS) expected += "arg=" + word + "\n";
    // The report is compared as one text, so these lines and their order have to match what the
    // child writes.
    expected +=
        "TQ_TEST_CHILD_INHERITED=kept\n"
        "TQ_TEST_CHILD_REPLACED=new \xc3\xbc\n"
        "TQ_TEST_CHILD_ADDED=added\n"
        "pipe=not reached\n"
        "stdin=at end\n"
        "stdout=writable\n"
        "stderr=writable\n"
        "detached=yes\n"
        "directory=" + utf8_path(dir.path()) + "\n";
    EXPECT_EQ(*reported, expected);

    // The child is still waiting for its stop file here, so these two checks must come before
    // let_child_end.
    EXPECT_TRUE(is_process_alive(child->pid()));
    EXPECT_EQ(child->poll_exit(), std::nullopt);
    let_child_end(report);
    EXPECT_EQ(wait_for_exit(*child), 0);
    // Asked only after wait_for_exit has seen the end; straight after let_child_end the child
    // might still be running.
    EXPECT_FALSE(is_process_alive(child->pid()));
}

// The child of a starter whose terminal or job goes, taking the starter's
// process group or job with it, stays.
TEST(StartDetachedProcessTest, TheChildOutlivesTheProcessGroupOrJobOfItsStarter) {
    test::TempDir dir;
    std::filesystem::path report = dir.path() / "report";
    Result<StartedProcess> starter = start_child({"orphan", utf8_path(report)});
    ASSERT_TRUE(starter) << starter.error().message();
    // 137 is the exit code expected of a starter that went down with its own group or job. Any
    // other code, or a timeout, means the situation under test never arose.
    ASSERT_EQ(wait_for_exit(*starter), 137) << "the starter did not kill its group or job";
    // Read once, without waiting: the report must already be there when the starter is gone, which
    // shows that the child was running before that.
    ASSERT_TRUE(test::read_file_text(report)) << "the child did not start";

    let_child_end(report);
    // This test holds no handle to the starter's child, so its exit cannot be polled. A file
    // written in answer to the stop file proves that it was still alive.
    EXPECT_TRUE(wait_for_file(beside(report, ".stopped"))) << "the child went with its starter";
}

// A Windows job may keep every process started inside it; the child then
// starts all the same, and stays in the job.
TEST(StartDetachedProcessTest, TheChildStartsInAJobThatAllowsNoBreakingAway) {
    test::TempDir dir;
    std::filesystem::path report = dir.path() / "report";
    Result<StartedProcess> starter = start_child({"orphan", utf8_path(report), "confining"});
    ASSERT_TRUE(starter) << starter.error().message();
    // EXPECT rather than ASSERT from here on, so that let_child_end is reached even after a
    // failure and no child is left waiting. Whether the child outlives the starter is not asked,
    // since it stays in the job.
    EXPECT_EQ(wait_for_exit(*starter), 137) << "the starter could not start the child";
    EXPECT_TRUE(test::read_file_text(report)) << "the child did not start";
    let_child_end(report);
}

// A program named relative to the starter's directory is found there, though
// the child starts elsewhere.
TEST(StartDetachedProcessTest, ARelativeProgramIsFoundFromTheStartersDirectory) {
    test::TempDir dir;
    const std::filesystem::path report = dir.path() / "report";
    const std::filesystem::path program = std::filesystem::path(child_program());
    const std::filesystem::path was = std::filesystem::current_path();
    // The current directory belongs to the whole process. It is changed just for the start and put
    // back before the ASSERT below, which would otherwise leave the test early with later tests in
    // the wrong directory.
    std::filesystem::current_path(program.parent_path());
    Result<StartedProcess> child =
        start_detached_process(native_path(std::filesystem::path(".") / program.filename()),
                               {native_from_utf8("report"), native_path(report), native_from_utf8("0")},
                               native_path(dir.path()), {});
    std::filesystem::current_path(was);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_TRUE(wait_for_file(report)) << "the child wrote no report";
    let_child_end(report);
    EXPECT_EQ(wait_for_exit(*child), 0);
}

TEST(StartDetachedProcessTest, AMissingProgramIsAnErrorWithTheSystemsText) {
    test::TempDir dir;
    NativeString missing = native_path(dir.path() / "no-such-program");
    Result<StartedProcess> started = start_detached_process(missing, {}, native_path(dir.path()), {});
    ASSERT_FALSE(started);
    // The system's words for "not found", then its code.
    std::string message = started.error().message();
    std::string code = " (os error 2)";
    // Keeps the subtraction below from wrapping: the code has 13 characters, so a message of 5
    // would give a huge position and substr would throw. Being strictly greater, it also demands
    // some text before the code.
    ASSERT_GT(message.size(), code.size()) << message;
    // Only the ending is compared, as the words before it differ between systems.
    EXPECT_EQ(message.substr(message.size() - code.size()), code) << message;
}

// The exit code stays to be had however soon the child ends, and however
// long the parent takes to ask.
TEST(StartedProcessTest, GivesTheExitCodeOfAChildThatHasEnded) {
    for (int code : {0, 1, 3, 42, 255}) {
        Result<StartedProcess> child = start_child({"exit", std::to_string(code)});
        ASSERT_TRUE(child) << child.error().message();
        // Lets the child end before the first poll, so that the code is asked for after the fact;
        // wait_for_exit still covers a slower child.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(wait_for_exit(*child), code);
        EXPECT_FALSE(is_process_alive(child->pid())) << code;
    }
}

// On POSIX, kill reads 0 as the caller's process group and -1, which UINT32_MAX becomes as a
// 32-bit pid_t, as every process it may signal. Passed on unchecked, either id could look alive.
TEST(IsProcessAliveTest, TellsThisProcessFromIdsOfNone) {
    EXPECT_TRUE(is_process_alive(current_process_id()));
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(UINT32_MAX));
}

TEST(ProgramFilesTest, FindsThisProgramAndTheChildOnTheSearchPath) {
    std::optional<NativeString> self = current_executable_path();
    ASSERT_TRUE(self);
    std::filesystem::path self_path(*self);
    // Ties the test to the name of the test program's build target; renaming that target means
    // changing it here.
    EXPECT_EQ(native_path(self_path.filename()), executable_file_name(native_from_utf8("tq_unit_tests")));
    EXPECT_TRUE(is_executable_file(*self));
    // A directory usually has execute permission on POSIX, so the permission alone must not make
    // it a program.
    EXPECT_FALSE(is_executable_file(native_path(self_path.parent_path())));
    EXPECT_FALSE(is_executable_file(native_path(self_path.parent_path() / "no-such-program")));

    test::TempDir empty;
#ifdef _WIN32
    const char* separator = ";";
#else
    const char* separator = ":";
#endif
    test::ScopedEnvironment environment;
    // Replaces the whole PATH, so nothing installed on the machine can be found. The empty
    // directory comes first, which makes the search go on past an entry without the program.
    environment.set("PATH", utf8_path(empty.path()) + separator + utf8_path(self_path.parent_path()));
    NativeString child_name = executable_file_name(native_from_utf8("tq_test_child"));
    // Compares spellings, not files: the result must be the PATH entry joined with the name just
    // as child_program joins them.
    EXPECT_EQ(find_on_search_path(child_name), child_program());
    EXPECT_EQ(find_on_search_path(native_from_utf8("no-such-program")), std::nullopt);
}

}  // namespace
}  // namespace tq::platform
