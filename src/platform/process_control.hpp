#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/native_string.hpp"
#include "result.hpp"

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

// Starts `program` with `arguments` (not counting the program itself) in the
// background, detached from this process: its own session (no controlling
// terminal, no signals from this terminal), standard input, output and error
// on the null device, the current environment plus `overrides`. Fails when
// the program cannot be started at all; returns its process id otherwise.
Result<std::uint32_t> start_detached_process(NativeStringView program,
                                             const std::vector<NativeString>& arguments,
                                             const std::vector<EnvironmentOverride>& overrides);

// The exit status of a process this process started and that has ended
// since (reaping it), or nothing while it still runs or when it is not
// this process's child. Never waits.
std::optional<int> poll_child_exit(std::uint32_t pid);

// Whether a process with this id exists, whoever owns it.
bool is_process_alive(std::uint32_t pid);

}  // namespace tq::platform
