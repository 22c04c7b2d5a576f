/*
 * Starts the daemon for a test and returns once it has published its address. The command line
 * comes from environment variables, so the same tests can run another binary or put a wrapper
 * before it. The constructor then polls the endpoint file in the state directory until it holds a
 * new record that parses, and the accessors serve that parsed copy from then on.
 */
#include "daemon_process.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "discovery.hpp"
#include "file_text.hpp"
#include "discovery/socket_address.hpp"

namespace tq::test {

namespace {

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::string daemon_path() {
    const char* daemon = std::getenv("TQ_TEST_DAEMON");
    // A variable that is set but empty counts as unset.
    return daemon != nullptr && *daemon != '\0' ? daemon : TQ_DAEMON_PATH;
}

std::string client_path() {
#ifdef TQ_CLIENT_PATH
    const char* client = std::getenv("TQ_TEST_CLIENT");
    return client != nullptr && *client != '\0' ? client : TQ_CLIENT_PATH;
#else
    throw std::runtime_error("this build made no tq-client");
#endif
}

std::vector<std::string> wrapped_command(const std::string& program) {
    const char* wrapper = std::getenv("TQ_TEST_DAEMON_WRAPPER");
    std::vector<std::string> words = split_words(wrapper != nullptr ? wrapper : "");
    // The program comes last and is added unsplit, so its path may hold spaces. The result has at
    // least this one word, which start_daemon_command relies on when it takes the front.
    words.push_back(program);
    return words;
}

int daemon_time_scale() {
    const char* wrapper = std::getenv("TQ_TEST_DAEMON_WRAPPER");
    return wrapper != nullptr && *wrapper != '\0' ? 4 : 1;
}

std::unique_ptr<Process> start_daemon_command(const std::vector<std::string>& arguments, ProcessOptions options,
                                              const std::optional<std::string>& renamed_daemon) {
    std::vector<std::string> words = wrapped_command(renamed_daemon.value_or(daemon_path()));
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The first word is what gets executed: with the wrapper "wine", that is wine, and the
    // daemon's path becomes its first argument, ahead of the given ones.
    return std::make_unique<Process>(words.front(), std::vector<std::string>(words.begin() + 1, words.end()),
                                     std::move(options));
}

std::optional<PublishedEndpoint> parse_endpoint_text(const std::string& text) {
    Result<EndpointRecord> record = client::parse_endpoint_record(text);
    if (!record) return std::nullopt;
    std::optional<asio::ip::tcp::endpoint> address = parse_socket_address(record->addr);
    // A record whose address does not parse is treated like an incomplete one, so the constructor
    // keeps polling.
    if (!address) return std::nullopt;
    return PublishedEndpoint{record->addr, address->address().to_string(), address->port(), record->nonce,
                             record->pid};
}

DaemonProcess::DaemonProcess(const std::vector<std::string>& arguments, ProcessOptions options)
    : state_dir_(home_.path() / "state") {
    auto [home, is_fresh] = options.environment.try_emplace("TQ_HOME", state_dir_.string());
    // A TQ_HOME given by the caller wins over the temporary one, and state_dir_ must follow it or
    // the wrong endpoint file would be polled. This has to happen before options is moved away.
    if (!is_fresh && home->second) state_dir_ = *home->second;
    // A file left from before (a stale record) is not this daemon's.
    std::optional<std::string> before = read_file_text(endpoint_file());
    process_ = start_daemon_command(arguments, std::move(options));

    auto deadline = std::chrono::steady_clock::now() + DAEMON_START_TIMEOUT;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // The file is looked at before the exit check, so a daemon that publishes and ends at once
        // still counts as started. Text equal to the old content is taken for the stale record.
        if (auto text = read_file_text(endpoint_file()); text && text != before) {
            if (auto endpoint = parse_endpoint_text(*text)) {
                endpoint_ = *endpoint;
                return;
            }
        }
        if (process_->has_exited()) {
            auto status = process_->wait_for(std::chrono::seconds(1));
            std::ostringstream message;
            message << "the daemon ended before publishing its endpoint (" << *status
                    << "); stderr: " << process_->stderr_text();
            throw std::runtime_error(message.str());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the daemon did not publish its endpoint in time; stderr: " +
                                     process_->stderr_text());
        }
        std::this_thread::sleep_for(pause);
        // Waits 1, 2, 4, 8, 16 and then 20 ms each time: a quick start is noticed soon, a slow one
        // costs little polling.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

std::optional<ExitStatus> DaemonProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    return process_->wait_for(timeout);
}

void DaemonProcess::stop() {
    process_->kill();
    process_->wait_for(DAEMON_EXIT_TIMEOUT);
}

}  // namespace tq::test
