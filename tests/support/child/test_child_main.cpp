// A child program for the tests of starting processes, the same on every
// platform:
//   tq_test_child exit CODE
//       ends at once with CODE;
//   tq_test_child report FILE PIPE [WORD...]
//       writes FILE with what it was given and found (its words, three
//       variables, its standard streams, whether the pipe handle PIPE of its
//       parent reached it, whether it is detached from its parent's terminal,
//       its current directory),
//       then runs until FILE.stop exists, at most a minute, and says it saw
//       it in FILE.stopped;
//   tq_test_child orphan FILE [confining]
//       starts itself detached to report to FILE, waits for the report, then
//       kills its own process group (Linux) or its own job (Windows) with
//       status 137, as a terminal or a job's owner that goes would. The job
//       lets its processes break away unless "confining".
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/process_control.hpp"
#include "platform/program_arguments.hpp"

namespace {

// Whether `value`, a pipe handle or descriptor of the parent, names a pipe here.
bool has_pipe(std::uint64_t value) {
#ifdef _WIN32
    return GetFileType(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value))) == FILE_TYPE_PIPE;
#else
    struct stat info {};
    return fstat(static_cast<int>(value), &info) == 0 && S_ISFIFO(info.st_mode);
#endif
}

// Whether this process is out of reach of its parent's terminal or console.
bool is_detached() {
#ifdef _WIN32
    return GetConsoleWindow() == nullptr;
#else
    return getsid(0) == getpid();
#endif
}

std::string variable(const char* name) {
    std::optional<tq::NativeString> value = tq::platform::environment_variable(name);
    return value ? tq::native_to_utf8_lossy(*value) : "(unset)";
}

// Waits for `file` to exist, at most a minute.
bool wait_for(const std::filesystem::path& file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool writes(std::FILE* stream) { return std::fputs("x\n", stream) >= 0 && std::fflush(stream) == 0; }

int report(const std::vector<std::string>& words) {
    const std::filesystem::path file = std::filesystem::u8path(words[2]);
    // Before anything here opens a file, which could take the pipe's number.
    bool pipe_reached = has_pipe(std::stoull(words[3]));
    std::string text;
    for (std::size_t i = 4; i < words.size(); ++i) text += "arg=" + words[i] + "\n";
    for (const char* name : {"TQ_TEST_CHILD_INHERITED", "TQ_TEST_CHILD_REPLACED", "TQ_TEST_CHILD_ADDED"})
        text += std::string(name) + "=" + variable(name) + "\n";
    text += std::string("pipe=") + (pipe_reached ? "reached" : "not reached") + "\n";
    text += std::string("stdin=") + (std::fgetc(stdin) == EOF && std::feof(stdin) ? "at end" : "not at end") + "\n";
    text += std::string("stdout=") + (writes(stdout) ? "writable" : "not writable") + "\n";
    text += std::string("stderr=") + (writes(stderr) ? "writable" : "not writable") + "\n";
    text += std::string("detached=") + (is_detached() ? "yes" : "no") + "\n";
    tq::Result<tq::NativeString> directory = tq::platform::current_directory();
    text += "directory=" + (directory ? tq::native_to_utf8_lossy(*directory) : "(unknown)") + "\n";

    // Whole or not at all, for a reader that polls for it.
    std::filesystem::path part = file;
    part += ".part";
    std::ofstream(part, std::ios::binary) << text;
    std::filesystem::rename(part, file);

    std::filesystem::path stop = file;
    stop += ".stop";
    if (!wait_for(stop)) return 1;
    std::filesystem::path stopped = file;
    stopped += ".stopped";
    std::ofstream(stopped, std::ios::binary) << "stopped\n";
    return 0;
}

int orphan(const std::vector<std::string>& words) {
    const std::filesystem::path file = std::filesystem::u8path(words[2]);
    std::optional<tq::NativeString> self = tq::platform::current_executable_path();
    if (!self) return 1;
    // In a job before the child starts, so that the child is put in it too
    // unless it breaks away (Windows).
#ifdef _WIN32
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (words.size() < 4) limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess()))
        return 1;
#endif
    auto started = tq::platform::start_detached_process(
        *self, {tq::native_from_utf8("report"), tq::native_from_utf8(words[2]), tq::native_from_utf8("0")},
        tq::platform::parent_directory(*self), {});
    if (!started || !wait_for(file)) return 1;
#ifdef _WIN32
    TerminateJobObject(job, 137);
#else
    // Outside a session of its own the group would be its parent's too.
    if (getsid(0) != getpid()) return 1;
    kill(0, SIGKILL);
#endif
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words = tq::platform::program_arguments(argc, argv);
    if (words.size() == 3 && words[1] == "exit") return std::stoi(words[2]);
    if (words.size() >= 4 && words[1] == "report") return report(words);
    if ((words.size() == 3 || (words.size() == 4 && words[3] == "confining")) && words[1] == "orphan")
        return orphan(words);
    std::fputs("usage: tq_test_child exit CODE | report FILE PIPE [WORD...] | orphan FILE [confining]\n", stderr);
    return 2;
}
