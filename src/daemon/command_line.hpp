#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "asio/ip/tcp.hpp"

namespace tq {

inline constexpr std::string_view COMMAND_NAME = "tq-daemon";
inline constexpr std::string_view VERSION = TQ_VERSION;
inline constexpr std::string_view DEFAULT_LISTEN = "127.0.0.1:0";

// The parsed command line.
struct DaemonCli {
    asio::ip::tcp::endpoint listen;
};

// The command line's own answer, which ends the process: help, version, or a
// usage error, with the text to write and where.
struct CommandLineExit {
    int status;  // 0 for help and version, 2 for usage errors
    std::string text;
    bool to_stderr;
};

// Parses the words after the program name. `program` is the first word of
// the command line; only its file-name part is shown in the usage line.
std::variant<DaemonCli, CommandLineExit> parse_command_line(std::string_view program,
                                                            const std::vector<std::string>& words);

}  // namespace tq
