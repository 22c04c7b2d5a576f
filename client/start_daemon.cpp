/*
 * Finds a running daemon or starts one, and returns once it has answered a Ping. start_daemon
 * first tries the endpoint file; if that fails, it launches the program and polls, telling its own
 * daemon from others by the process id in the Pong. Both phases go through ping_through, which
 * makes a new connection on each call and so sees a newly written file.
 */
#include "start_daemon.hpp"

#include <thread>

#include "client.hpp"
#include "platform/file_system.hpp"
#include "platform/process_control.hpp"

namespace tq::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds START_POLL_INTERVAL{20};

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
    // Any failure here, be it a missing file or a daemon that does not answer, counts as none
    // running, and its error is dropped.
    if (Result<StartOutcome> running = ping_through(request.endpoint_file, request.timeout)) return running;

    Result<NativeString> program = find_daemon_program(request.daemon_program);
    if (!program) return std::move(program).error();
    std::vector<platform::EnvironmentOverride> overrides;
    if (request.state_dir) overrides.push_back({"TQ_HOME", *request.state_dir});
    Result<platform::StartedProcess> daemon =
        platform::start_detached_process(*program, request.daemon_arguments, overrides);
    if (!daemon) return std::move(daemon).error().context("cannot start " + native_to_utf8_lossy(*program));
    std::uint32_t pid = daemon->pid();

    // Counted from after the launch; the first ping had the full timeout for itself.
    Clock::time_point deadline = Clock::now() + request.timeout;
    Error last_failure("no answer yet");
    while (true) {
        // Looked at before each ping, so a daemon that dies early is reported at once with its
        // status and not as a timeout.
        if (std::optional<int> status = daemon->poll_exit())
            return Error("tq-daemon (pid " + std::to_string(pid) + ") stopped during start-up with exit status " +
                         std::to_string(*status) + "; run " + native_to_utf8_lossy(*program) +
                         " in the foreground to see why");
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so less than 1 ms left counts as expired. A zero timeout ends
        // here before any ping and reports "no answer yet".
        if (remaining.count() <= 0) break;
        Result<StartOutcome> started = ping_through(request.endpoint_file, remaining);
        // Until the new daemon has published, the file may still name an
        // older one that is gone, or a daemon another start won a race with.
        if (started && started->pong.pid == pid) {
            started->was_running = false;
            return started;
        }
        // Keeps the latest failure as the cause for the timeout error; a Pong from another process
        // leaves it unchanged.
        if (!started) last_failure = std::move(started).error();
        std::this_thread::sleep_for(START_POLL_INTERVAL);
    }
    return std::move(last_failure)
        .context("tq-daemon (pid " + std::to_string(pid) + ") did not answer through " +
                 native_to_utf8_lossy(request.endpoint_file) + " within the timeout");
}

}  // namespace tq::client
