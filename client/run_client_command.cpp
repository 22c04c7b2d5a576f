/*
 * Runs one parsed command and turns its result into an exit status plus the text for standard
 * output and standard error, without printing anything itself. Start and Fsmonitor are dispatched
 * before a connection is made, since they must work when no daemon is running; Ping and Shutdown
 * need a connection but no root; the others also need their root made absolute. For JSON output
 * the handlers holding a client return its last response line, so no other request may be sent on
 * that client in between. The fsmonitor hook shares endpoint_file_for and start_request_for, so
 * both look for the daemon in the same place.
 */
#include "run_client_command.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "discovery/endpoint_file.hpp"
#include "discovery.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/process_control.hpp"
#include "fsmonitor_hook.hpp"
#include "start_daemon.hpp"
#include "text/unicode.hpp"

namespace tq::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds QUERY_POLL_INTERVAL{50};
constexpr std::chrono::milliseconds SHUTDOWN_POLL_INTERVAL{20};

// The daemon resolves a relative root against its own current directory,
// which is not the user's: send it absolute.
Result<std::string> absolute_root(const std::string& root) {
    if (!is_valid_utf8(root)) return Error("the repository root " + utf8_lossy(root) + " is not valid UTF-8");
    NativeString native = native_from_utf8(root);
    if (platform::is_absolute_path(native)) return root;
    Result<NativeString> current = platform::current_directory();
    if (!current) return std::move(current).error().context("cannot make the repository root " + root + " absolute");
    NativeString joined = join_native_path(*current, native);
    // The current directory may contain a name that is not valid Unicode. The lossy conversion
    // below would then name a different path, so such a root is refused first.
    if (!is_valid_native_text(joined))
        return Error("the repository root " + native_to_utf8_lossy(joined) + " is not valid Unicode text");
    return native_to_utf8_lossy(joined);
}

// Splits text into its non-empty records; in line mode a CR before the LF
// is dropped too, so files written on Windows read the same.
std::vector<std::string> split_records(const std::string& text, bool null_separated) {
    char separator = null_separated ? '\0' : '\n';
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further separator find returns npos, which min turns into the end of the text,
        // so an unterminated last record is kept. In line mode "a\r\n\nb" gives "a" and "b": the
        // first record ends at 2 and loses its CR, the one at 3 is empty and dropped, and the last
        // runs from 4 to the end.
        std::size_t end = std::min(text.find(separator, start), text.size());
        std::string record = text.substr(start, end - start);
        if (!null_separated && !record.empty() && record.back() == '\r') record.pop_back();
        if (!record.empty()) records.push_back(std::move(record));
        start = end + 1;
    }
    return records;
}

// Blocks are appended with their length, so NUL bytes survive for split_records to split on in
// null-separated mode.
std::string read_all(std::FILE* input) {
    std::string text;
    char block[65536];
    while (std::size_t got = std::fread(block, 1, sizeof block, input)) text.append(block, got);
    return text;
}

std::vector<std::string> expand_paths(const ClientCli& cli, std::FILE* input) {
    std::vector<std::string> paths;
    for (const auto& path : cli.paths) {
        // Paths from the input take the place of the "-" itself, so those named before and after
        // it keep their order.
        if (path != STDIN_PATHS) {
            paths.push_back(path);
            continue;
        }
        auto records = split_records(read_all(input), cli.null_separated);
        paths.insert(paths.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    return paths;
}

CommandOutcome failure(const Error& error) { return {STATUS_ERROR, "", render_error_report(error)}; }

CommandOutcome printed_response(const Client& client) { return {STATUS_SUCCESS, client.last_response_line() + "\n", ""}; }

// Without JSON, success prints nothing.
CommandOutcome acknowledged(const Client& client, bool json) {
    return json ? printed_response(client) : CommandOutcome{};
}

CommandOutcome run_ping(Client& client, const ClientCli& cli) {
    Result<protocol::Pong> pong = client.ping();
    if (!pong) return failure(pong.error());
    if (cli.json) return printed_response(client);
    return {STATUS_SUCCESS,
            "pid: " + std::to_string(pong->pid) + "\nwatched_repos: " + std::to_string(pong->watched_repos) + "\n", ""};
}

CommandOutcome run_query(Client& client, const ClientCli& cli, const std::string& root) {
    // The deadline is set once, before the first query, and limits the polling as a whole; it does
    // not interrupt a query already under way.
    Clock::time_point deadline = Clock::now() + cli.timeout;
    while (true) {
        Result<QueryAnswer> answer = client.query_dirty(root);
        if (!answer) return failure(answer.error());
        // QueryAnswer has two alternatives, so past this block the answer is WarmingUp. An empty
        // DirtyPaths list is still a success, with no output. Only the text form is sorted; JSON
        // keeps the order of the response.
        if (auto* dirty = std::get_if<protocol::DirtyPaths>(&*answer)) {
            if (cli.json) return printed_response(client);
            std::sort(dirty->paths.begin(), dirty->paths.end());
            CommandOutcome outcome;
            char separator = cli.null_separated ? '\0' : '\n';
            for (const auto& path : dirty->paths) (outcome.out += path) += separator;
            return outcome;
        }
        if (!cli.wait) {
            if (cli.json) return {STATUS_WARMING_UP, client.last_response_line() + "\n", ""};
            return {STATUS_WARMING_UP, "",
                    "warming up: the daemon has just started watching " + root +
                        " (or is watching it afresh); query again for its changed paths\n"};
        }
        // Gives up as soon as the next poll would fall after the deadline, instead of sleeping in
        // vain: with a timeout of 1000 ms, a check at 960 ms fails at once because 960 + 50 is
        // past it.
        if (Clock::now() + QUERY_POLL_INTERVAL > deadline)
            return failure(Error("timed out waiting for " + root + " to answer its changed paths"));
        std::this_thread::sleep_for(QUERY_POLL_INTERVAL);
    }
}

// The daemon unpublishes itself once it has stopped serving; waiting for that
// lets "shutdown && start" start a fresh daemon instead of finding this one.
Result<void> wait_until_unpublished(const Client& client, std::chrono::milliseconds timeout) {
    // A client without a discovery file has nothing to watch, so the acknowledgement alone has to
    // do.
    if (!client.endpoint_file()) return {};
    Clock::time_point deadline = Clock::now() + timeout;
    while (true) {
        Result<EndpointRecord> record = read_endpoint_file(*client.endpoint_file());
        // Any one of these means the old daemon is no longer published: the file is missing or
        // unusable, another nonce shows that a different daemon has written it, or the process
        // ended and left its file behind.
        if (!record || record->nonce != client.endpoint().nonce || !platform::is_process_alive(record->pid))
            return {};
        if (Clock::now() + SHUTDOWN_POLL_INTERVAL > deadline)
            return Error("the daemon acknowledged Shutdown but still names itself in " +
                         native_to_utf8_lossy(*client.endpoint_file()));
        std::this_thread::sleep_for(SHUTDOWN_POLL_INTERVAL);
    }
}

CommandOutcome run_shutdown(Client& client, const ClientCli& cli) {
    if (Result<void> stopped = client.shutdown(); !stopped) return failure(stopped.error());
    if (Result<void> gone = wait_until_unpublished(client, cli.timeout); !gone) return failure(gone.error());
    // The wait reads only the discovery file and sends no request, so the last response line is
    // still the answer to Shutdown.
    return acknowledged(client, cli.json);
}

CommandOutcome run_start(const ClientCli& cli) {
    Result<StartOutcome> started = start_daemon(start_request_for(cli));
    if (!started) return failure(started.error());
    if (cli.json) return {STATUS_SUCCESS, started->pong_line + "\n", ""};
    std::string pid = std::to_string(started->pong.pid);
    return {STATUS_SUCCESS, started->was_running ? "tq-daemon already running (pid " + pid + ")\n"
                                                 : "tq-daemon started (pid " + pid + ")\n",
            ""};
}

CommandOutcome run_changes(Client& client, const ClientCli& cli, const std::string& root) {
    Result<protocol::Changes> changes = client.query_changes(root, cli.since);
    if (!changes) return failure(changes.error());
    // A fresh answer is not a failure: it carries a clock to continue from, but gets its own
    // status so that scripts can tell it from a complete list, in JSON as well as in text.
    int status = changes->fresh ? STATUS_WARMING_UP : STATUS_SUCCESS;
    if (cli.json) return {status, client.last_response_line() + "\n", ""};
    char separator = cli.null_separated ? '\0' : '\n';
    // The clock is the first record even when no path follows, so a script can split it off and
    // pass it as the next --since. Clock "c" with paths "b" and "a" prints c, a, b, because only
    // the paths are sorted.
    CommandOutcome outcome{status, changes->clock + separator, ""};
    std::sort(changes->paths.begin(), changes->paths.end());
    for (const auto& path : changes->paths) (outcome.out += path) += separator;
    if (changes->fresh)
        outcome.err = "fresh: the daemon cannot tell what changed below " + root +
                      " since that clock; take every path as changed\n";
    return outcome;
}

}  // namespace

NativeString endpoint_file_for(const ClientCli& cli) {
    if (!cli.state_dir) return endpoint_path();
    return join_native_path(native_from_utf8(*cli.state_dir), native_from_utf8(ENDPOINT_FILE_NAME));
}

StartRequest start_request_for(const ClientCli& cli) {
    // Options that were not given stay nullopt, which keeps them distinct from empty strings. The
    // endpoint file is derived from the same state_dir that is passed on, so the two must be
    // changed together.
    StartRequest request{endpoint_file_for(cli), std::nullopt, std::nullopt, {}, cli.timeout};
    if (cli.state_dir) request.state_dir = native_from_utf8(*cli.state_dir);
    if (cli.daemon_program) request.daemon_program = native_from_utf8(*cli.daemon_program);
    for (const auto& argument : cli.daemon_arguments) request.daemon_arguments.push_back(native_from_utf8(argument));
    return request;
}

CommandOutcome run_client_command(const ClientCli& cli, std::FILE* input) {
    if (cli.subcommand == Subcommand::Start) return run_start(cli);
    if (cli.subcommand == Subcommand::Fsmonitor) return run_fsmonitor_hook(cli);
    Result<Client> client = Client::connect_endpoint_file(endpoint_file_for(cli), cli.timeout);
    if (!client) return failure(client.error());
    if (cli.subcommand == Subcommand::Ping) return run_ping(*client, cli);
    if (cli.subcommand == Subcommand::Shutdown) return run_shutdown(*client, cli);

    // The root is checked after connecting, so when both are wrong the connection error is the one
    // reported.
    Result<std::string> root = absolute_root(cli.repo_root);
    if (!root) return failure(root.error());
    if (cli.subcommand == Subcommand::Query) return run_query(*client, cli, *root);
    if (cli.subcommand == Subcommand::Changes) return run_changes(*client, cli, *root);
    // Only Reset and Prune are left here, and whatever is not Reset runs as Prune: a new
    // subcommand must be dispatched above. The input is read in the Prune branch alone, so Reset
    // never waits for standard input.
    Result<void> done = cli.subcommand == Subcommand::Reset ? client->reset_dirty(*root)
                                                             : client->prune_clean(*root, expand_paths(cli, input));
    if (!done) return failure(done.error());
    return acknowledged(*client, cli.json);
}

}  // namespace tq::client
