/*
 * Compares the endpoint file's text at construction and destruction to find out whether a daemon
 * was published in between, and stops that daemon.
 */
#include "started_daemon_guard.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "client.hpp"
#include "daemon_process.hpp"
#include "file_text.hpp"
#include "kill_process.hpp"

namespace tq::test {

StartedDaemonGuard::StartedDaemonGuard(std::filesystem::path state_dir)
    : state_dir_(std::move(state_dir)), published_before_(read_text(state_dir_ / "daemon-endpoint.json")) {}

StartedDaemonGuard::~StartedDaemonGuard() {
    std::string published = read_text(state_dir_ / "daemon-endpoint.json");
    std::optional<PublishedEndpoint> endpoint = parse_endpoint_text(published);
    // Unchanged text means no new daemon was published, and unparsable text offers no pid to fall
    // back on.
    if (published == published_before_ || !endpoint) return;
    Result<client::Client> client = client::Client::connect_state_dir(state_dir_.native(), std::chrono::seconds(10));
    if (!client || !client->shutdown()) kill_process(endpoint->pid);
}

}  // namespace tq::test
