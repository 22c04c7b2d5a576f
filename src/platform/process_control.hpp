#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq::platform {

// What a program file is called on this platform: `name` plus ".exe" on
// Windows, `name` unchanged elsewhere.
NativeString executable_file_name(NativeStringView name);

// The full path of the running program, or nothing when it cannot be had.
std::optional<NativeString> current_executable_path();

// Whether `path` names an existing regular file this process may execute.
bool is_executable_file(NativeStringView path);

// The first executable file called `file_name` in the directories of PATH.
std::optional<NativeString> find_on_search_path(NativeStringView file_name);

// An environment variable to set for a started program, replacing any
// inherited value.
struct EnvironmentOverride {
    std::string name;
    NativeString value;
};

// A process that start_detached_process started. Letting go of it does not
// end the process.
class StartedProcess {
public:
    StartedProcess(std::uint32_t pid, std::shared_ptr<void> handle) : pid_(pid), handle_(std::move(handle)) {}

    std::uint32_t pid() const { return pid_; }

    // The exit status once the process has ended (reaping it), or nothing
    // while it still runs. Never waits.
    std::optional<int> poll_exit() const;

private:
    std::uint32_t pid_;
    // Windows's handle of the process: only while one is open does the system
    // keep an ended process's exit code, and its id from going to another.
    // Nothing elsewhere, where the ended child waits to be reaped.
    std::shared_ptr<void> handle_;
};

// Starts `program` with `arguments` (not counting the program itself) in the
// background, detached from this process: its own session (no controlling
// terminal, no signals from this terminal), standard input, output and error
// on the null device, `working_directory` as its current directory, the
// current environment plus `overrides`. A relative `program` is found from
// this process's directory, not the child's. Fails when the program cannot
// be started at all.
Result<StartedProcess> start_detached_process(NativeStringView program, const std::vector<NativeString>& arguments,
                                              NativeStringView working_directory,
                                              const std::vector<EnvironmentOverride>& overrides);

// Whether a process with this id exists, whoever owns it.
bool is_process_alive(std::uint32_t pid);

}  // namespace tq::platform
