#include "start_daemon.hpp"

#include <thread>

#include "client.hpp"
#include "platform/environment.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_system.hpp"
#include "platform/process_control.hpp"

namespace tq::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds START_POLL_INTERVAL{20};
// Beside the discovery file; held only while a start decides and waits.
constexpr const char* START_LOCK_FILE_NAME = "daemon-start.lock";

NativeString daemon_file_name() { return platform::executable_file_name(native_from_utf8("tq-daemon")); }

// Reports was_running as true, which holds for the first try; start_daemon clears the flag for a
// daemon it launched itself.
Result<StartOutcome> ping_through(const NativeString& endpoint_file, std::chrono::milliseconds timeout) {
    Result<Client> client = Client::connect_endpoint_file(endpoint_file, timeout);
    if (!client) return std::move(client).error();
    Result<protocol::Pong> pong = client->ping();
    if (!pong) return std::move(pong).error();
    return StartOutcome{true, *pong, client->last_response_line()};
}

// `path` as an absolute path, from this process's directory.
Result<NativeString> absolute_path(const NativeString& path) {
    if (platform::is_absolute_path(path)) return path;
    Result<NativeString> here = platform::current_directory();
    if (!here) return std::move(here).error();
    return join_native_path(*here, path);
}

// Starts the daemon in `state_dir` and waits until it answers through the
// discovery file, until `deadline`. Called with the start lock held.
Result<StartOutcome> spawn_and_wait(const StartRequest& request, const NativeString& state_dir,
                                    Clock::time_point deadline) {
    Result<NativeString> found = find_daemon_program(request.daemon_program);
    if (!found) return std::move(found).error();
    Result<NativeString> program = absolute_path(*found);
    if (!program) return std::move(program).error();
    std::vector<platform::EnvironmentOverride> overrides;
    if (request.state_dir) overrides.push_back({"TQ_HOME", state_dir});
    // Started in the state directory: a daemon running in the caller's
    // directory would keep it from being deleted (on Windows) or unmounted.
    Result<platform::StartedProcess> daemon =
        platform::start_detached_process(*program, request.daemon_arguments, state_dir, overrides);
    // Named as the caller gave it: on Windows the absolute form of a path
    // without a drive carries the current drive, which the caller never wrote.
    if (!daemon) return std::move(daemon).error().context("cannot start " + native_to_utf8_lossy(*found));
    std::uint32_t pid = daemon->pid();

    Error last_failure("no answer yet");
    while (true) {
        if (std::optional<int> status = daemon->poll_exit())
            return Error("tq-daemon (pid " + std::to_string(pid) + ") stopped during start-up with exit status " +
                         std::to_string(*status) + "; run " + native_to_utf8_lossy(*program) +
                         " in the foreground to see why");
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) break;
        Result<StartOutcome> started = ping_through(request.endpoint_file, remaining);
        // Until the new daemon has published, the file may still name an
        // older one that is gone.
        if (started && started->pong.pid == pid) {
            started->was_running = false;
            return started;
        }
        if (!started) last_failure = std::move(started).error();
        std::this_thread::sleep_for(START_POLL_INTERVAL);
    }
    return std::move(last_failure)
        .context("tq-daemon (pid " + std::to_string(pid) + ") did not answer through " +
                 native_to_utf8_lossy(request.endpoint_file) + " within the timeout");
}

}  // namespace

// A given program is returned unchecked, so a wrong path shows up later as a failure to start.
Result<NativeString> find_daemon_program(const std::optional<NativeString>& given) {
    if (given) return *given;
    std::optional<NativeString> self = platform::current_executable_path();
    if (self) {
        NativeString beside = join_native_path(platform::parent_directory(*self), daemon_file_name());
        if (platform::is_executable_file(beside)) return beside;
    }
    if (auto found = platform::find_on_search_path(daemon_file_name())) return *found;
    return Error("cannot find tq-daemon beside this program or on PATH; name it with --daemon PATH");
}

Result<StartOutcome> start_daemon(const StartRequest& request) {
    if (Result<StartOutcome> running = ping_through(request.endpoint_file, request.timeout)) return running;

    const Clock::time_point deadline = Clock::now() + request.timeout;
    Result<NativeString> state_dir =
        absolute_path(request.state_dir ? *request.state_dir : platform::parent_directory(request.endpoint_file));
    if (!state_dir) return std::move(state_dir).error();
    if (Result<void> made = platform::create_directories(*state_dir); !made)
        return std::move(made).error().context("cannot create " + native_to_utf8_lossy(*state_dir));

    // One start at a time asks "does one answer? else start one": without
    // the lock, starts racing each other would each start a daemon, and all
    // but the last to publish would run unreachable.
    const NativeString lock_path = join_native_path(*state_dir, native_from_utf8(START_LOCK_FILE_NAME));
    for (;;) {
        Result<std::optional<platform::FileLock>> lock = platform::FileLock::try_take(lock_path);
        if (!lock) return std::move(lock).error().context("cannot lock " + native_to_utf8_lossy(lock_path));
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (*lock) {
            // The start that held it before may have started one meanwhile.
            if (Result<StartOutcome> running = ping_through(request.endpoint_file, remaining)) return running;
            if (Clock::now() < deadline) return spawn_and_wait(request, *state_dir, deadline);
        }
        if (Clock::now() >= deadline)
            return Error("no daemon answered through " + native_to_utf8_lossy(request.endpoint_file) +
                         " while another tq-client start held " + native_to_utf8_lossy(lock_path) +
                         " within the timeout");
        std::this_thread::sleep_for(START_POLL_INTERVAL);
    }
}

}  // namespace tq::client
