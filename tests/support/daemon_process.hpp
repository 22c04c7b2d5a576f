#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace tq::test {

// The daemon binary under test: TQ_TEST_DAEMON, or the one this build made.
std::string daemon_path();

// The tq-client under test: TQ_TEST_CLIENT, or the one this build made.
std::string client_path();

// The words that run `program` as the daemon under test is run: after the
// words of TQ_TEST_DAEMON_WRAPPER, split at spaces, when it is set (for
// instance "wine" for the Windows build).
std::vector<std::string> wrapped_command(const std::string& program);

// How many times a bound on the daemon's work under load is stretched: 1 for
// a daemon run directly, 4 for a wrapped one. Under Wine one server carries
// the system calls of every Wine process, and on two cores a thousand busy
// connections are answered about a tenth as fast as by the Linux build.
int daemon_time_scale();

// Starts the daemon with `arguments`, as any program; `renamed_daemon`
// replaces the daemon binary (for a renamed copy).
std::unique_ptr<Process> start_daemon_command(const std::vector<std::string>& arguments, ProcessOptions options = {},
                                              const std::optional<std::string>& renamed_daemon = std::nullopt);

// What the discovery file says.
struct PublishedEndpoint {
    std::string addr;
    std::string host;  // without brackets: "127.0.0.1", "::1"
    std::uint16_t port = 0;
    std::string nonce;
    std::uint32_t pid = 0;
};

// Parses the discovery file's text; nothing when it is not a whole record.
std::optional<PublishedEndpoint> parse_endpoint_text(const std::string& text);

inline constexpr std::chrono::seconds DAEMON_START_TIMEOUT{30};
inline constexpr std::chrono::seconds DAEMON_EXIT_TIMEOUT{30};

// A running daemon with its own state directory (TQ_HOME in a fresh
// temporary directory, unless `options` sets an absolute TQ_HOME). Start-up waits until the discovery file appears and
// parses, and throws (failing the test) if the daemon exits first or takes too
// long. Killed with SIGKILL on destruction if still running.
class DaemonProcess {
public:
    explicit DaemonProcess(const std::vector<std::string>& arguments = {}, ProcessOptions options = {});

    const std::filesystem::path& state_dir() const { return state_dir_; }
    std::filesystem::path endpoint_file() const { return state_dir_ / "daemon-endpoint.json"; }
    const PublishedEndpoint& endpoint() const { return endpoint_; }
    const std::string& host() const { return endpoint_.host; }
    std::uint16_t port() const { return endpoint_.port; }
    const std::string& addr() const { return endpoint_.addr; }
    const std::string& nonce() const { return endpoint_.nonce; }
    std::uint32_t pid() const { return endpoint_.pid; }

    Process& process() { return *process_; }
    // The exit status, waiting at most `timeout`; nothing if still running.
    std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout = DAEMON_EXIT_TIMEOUT);
    // Kills the daemon (SIGKILL) and waits for it.
    void stop();
    std::string stdout_text() const { return process_->stdout_text(); }
    std::string stderr_text() const { return process_->stderr_text(); }

private:
    TempDir home_;
    std::filesystem::path state_dir_;
    std::unique_ptr<Process> process_;
    PublishedEndpoint endpoint_;
};

}  // namespace tq::test
