#include "fsmonitor_hook.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/environment.hpp"
#include "start_daemon.hpp"
#include "text/unicode.hpp"

namespace tq::client {
namespace {

constexpr std::string_view HOOK_VERSION = "2";
constexpr char NUL = '\0';
// A dirty-path text holds it where the OS's name was not valid Unicode.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Git's answer for "anything may have changed": it then checks every path.
CommandOutcome everything(std::string token, std::string complaint = {}) {
    token += NUL;
    token += '/';
    token += NUL;
    return {STATUS_SUCCESS, std::move(token), std::move(complaint)};
}

Result<Client> connect_or_start(const ClientCli& cli) {
    NativeString endpoint_file = endpoint_file_for(cli);
    if (Result<Client> client = Client::connect_endpoint_file(endpoint_file, cli.timeout)) return client;
    Result<StartOutcome> started = start_daemon(start_request_for(cli));
    if (!started) return std::move(started).error();
    return Client::connect_endpoint_file(endpoint_file, cli.timeout);
}

Result<std::string> work_tree() {
    Result<NativeString> current = platform::current_directory();
    if (!current) return std::move(current).error().context("cannot tell the work tree");
    if (!is_valid_native_text(*current))
        return Error("the work tree " + native_to_utf8_lossy(*current) + " is not valid Unicode text");
    return native_to_utf8_lossy(*current);
}

Result<protocol::Changes> changes_since(const ClientCli& cli) {
    Result<std::string> root = work_tree();
    if (!root) return std::move(root).error();
    Result<Client> client = connect_or_start(cli);
    if (!client) return std::move(client).error();
    return client->query_changes(*root, cli.hook_token);
}

}  // namespace

CommandOutcome run_fsmonitor_hook(const ClientCli& cli) {
    if (cli.hook_version != HOOK_VERSION)
        return {STATUS_ERROR, "",
                "error: tq-client fsmonitor speaks version 2 of git's fsmonitor hook protocol, not version " +
                    cli.hook_version + "; set core.fsmonitorHookVersion to 2\n"};

    Result<protocol::Changes> changes = changes_since(cli);
    // Git keeps whatever token it is given: the old one still covers every
    // change since it, so a later answer from it misses nothing.
    if (!changes)
        return everything(cli.hook_token, "tq-client fsmonitor: git checks every path: " +
                                              render_error_report(changes.error()));
    if (changes->fresh) return everything(std::move(changes->clock));

    std::string out = changes->clock;
    out += NUL;
    for (const std::string& path : changes->paths) {
        if (path.find(REPLACEMENT_CHARACTER) != std::string::npos) return everything(std::move(changes->clock));
        // Git takes a name that no index entry has for a directory, and
        // checks every entry below it: a renamed directory's old name covers
        // the files it held.
        out += path;
        out += NUL;
    }
    return {STATUS_SUCCESS, std::move(out), ""};
}

}  // namespace tq::client
