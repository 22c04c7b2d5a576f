#include "platform/process_control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/native_string.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace tq::platform {

NativeString executable_file_name(NativeStringView name) { return NativeString(name); }

std::optional<NativeString> current_executable_path() {
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

bool is_executable_file(NativeStringView path) {
    NativeString terminated(path);
    struct stat info {};
    return stat(terminated.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(terminated.c_str(), X_OK) == 0;
}

std::optional<NativeString> find_on_search_path(NativeStringView file_name) {
    std::optional<NativeString> search_path = environment_variable("PATH");
    if (!search_path) return std::nullopt;
    std::string_view rest = *search_path;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view directory = rest.substr(0, colon);
        // An empty entry means the current directory, as the shell reads it.
        NativeString candidate =
            join_native_path(directory.empty() ? std::string_view(".") : directory, file_name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

namespace {

// The child's environment: ours, less every variable an override replaces,
// then the overrides.
std::vector<std::string> child_environment(const std::vector<EnvironmentOverride>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        std::string_view name = text.substr(0, text.find('='));
        bool is_replaced = false;
        for (const auto& override : overrides) is_replaced = is_replaced || override.name == name;
        if (!is_replaced) entries.emplace_back(text);
    }
    for (const auto& override : overrides) entries.push_back(override.name + "=" + override.value);
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Owns the attribute objects posix_spawn reads, so every exit path frees them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<StartedProcess> start_detached_process(NativeStringView program, const std::vector<NativeString>& arguments,
                                              NativeStringView working_directory,
                                              const std::vector<EnvironmentOverride>& overrides) {
    std::vector<std::string> argument_texts;
    // The child changes directory before the exec, which would then look for
    // a relative program there.
    if (program.starts_with('/')) {
        argument_texts.emplace_back(program);
    } else {
        Result<NativeString> here = current_directory();
        if (!here) return std::move(here).error();
        argument_texts.push_back(join_native_path(*here, program));
    }
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_texts = child_environment(overrides);
    std::vector<char*> argv = pointers_to(argument_texts);
    std::vector<char*> envp = pointers_to(environment_texts);

    SpawnSetup setup;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        int mode = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (int rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", mode, 0); rc != 0)
            return os_error(rc);
    }
    const std::string directory(working_directory);
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str()); rc != 0)
        return os_error(rc);
    // Nothing else of ours stays open in the daemon: a pipe it inherited
    // would keep whoever reads the other end waiting for the end of output.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1); rc != 0)
        return os_error(rc);
    // A fresh session so that closing our terminal or a Ctrl-C there does not
    // reach the daemon; signal handling as a newly started program expects it,
    // whatever this process had blocked or ignored.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&default_signals, signal_number);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
    if (int rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                                 POSIX_SPAWN_SETSIGDEF);
        rc != 0)
        return os_error(rc);

    pid_t pid = 0;
    // glibc reports a failed exec (a missing or non-executable program) as
    // posix_spawn's own result, so no exec-status pipe is needed.
    if (int rc = posix_spawn(&pid, argument_texts.front().c_str(), &setup.actions, &setup.attributes,
                             argv.data(), envp.data());
        rc != 0)
        return os_error(rc);
    return StartedProcess(static_cast<std::uint32_t>(pid), nullptr);
}

std::optional<int> StartedProcess::poll_exit() const {
    auto pid = static_cast<pid_t>(pid_);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

bool is_process_alive(std::uint32_t pid) {
    // kill(0, ...) would address our own process group, and ids above
    // INT_MAX turn negative, addressing groups too.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace tq::platform
