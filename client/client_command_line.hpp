#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client.hpp"

namespace tq::client {

inline constexpr std::string_view CLIENT_COMMAND_NAME = "tq-client";

// The command's exit statuses, as the README documents them.
enum ExitStatus : int {
    STATUS_SUCCESS = 0,
    STATUS_ERROR = 1,
    STATUS_USAGE = 2,
    STATUS_WARMING_UP = 3,  // also: changes answered fresh
};

enum class Subcommand { Ping, Query, Reset, Prune, Shutdown, Start, Changes, Fsmonitor };

// A path argument of prune that stands for the paths on standard input.
inline constexpr std::string_view STDIN_PATHS = "-";

// The parsed command line.
struct ClientCli {
    Subcommand subcommand = Subcommand::Ping;
    std::string repo_root;                      // query, reset, prune
    std::vector<std::string> paths;             // prune, in order; may hold STDIN_PATHS
    std::vector<std::string> daemon_arguments;  // start
    std::string since;                          // changes --since
    std::string hook_version;                   // fsmonitor
    std::string hook_token;                     // fsmonitor
    bool wait = false;
    bool json = false;
    bool null_separated = false;
    std::optional<std::string> state_dir;
    std::optional<std::string> daemon_program;
    std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT;
};

// Help, version or a usage error: the text to write, where, and the status.
struct ClientCliExit {
    int status;
    std::string text;
    bool to_stderr;
};

// Parses the words after the program name; `program` is the first word, of
// which only the file name is shown in the usage line. Options may stand
// before or after the command; "--" ends them, so later words are arguments
// even when they begin with "-".
std::variant<ClientCli, ClientCliExit> parse_client_command_line(std::string_view program,
                                                                 const std::vector<std::string>& words);

}  // namespace tq::client
