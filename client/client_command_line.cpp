/*
 * Turns the words after the program name into a filled ClientCli, or into a ClientCliExit holding
 * the text and status to end with. One pass over the words applies options as they come and sets
 * aside the command word and its arguments. Only then is the command looked up, the options tied
 * to one command checked, and the arguments filed by assign_arguments. The first problem found
 * ends parsing, and nothing is printed here.
 */
#include "client_command_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tq::client {
namespace {

// help_text replaces the first PROGRAM in this text, so the word must stay in the usage line and
// not appear above it. The 30 seconds are written out by hand and have to follow
// DEFAULT_REQUEST_TIMEOUT.
constexpr std::string_view HELP_TEMPLATE = R"(Ask a running tq-daemon which paths changed below a repository root

Usage: PROGRAM [OPTIONS] <COMMAND> [ARGS]

Commands:
  ping                Show the daemon's process id and how many roots it watches
  query ROOT          Print the paths that changed below ROOT, one per line
  query --wait ROOT   The same, waiting while the daemon warms ROOT up
  reset ROOT          Forget every changed path below ROOT
  prune ROOT PATH...  Forget the given changed paths; "-" reads paths from standard input
  changes ROOT        Print a clock, then the paths changed below ROOT since --since CLOCK
  fsmonitor 2 TOKEN   Answer as git's fsmonitor hook (core.fsmonitor in git-config(1))
  shutdown            Stop the daemon
  start [-- ARG...]   Start tq-daemon in the background unless one answers; ARGs go to it

Options:
      --json             Print the daemon's response lines as they are
  -0, --null             Separate paths by NUL instead of line feed, printed and read
      --since <CLOCK>    The clock of an earlier changes answer [default: none]
      --state-dir <DIR>  Find the daemon through DIR instead of TQ_HOME or ~/.tq
      --daemon <PATH>    The tq-daemon that start runs [default: beside tq-client, then PATH]
      --timeout <SECS>   Bound on every request and wait [default: 30]
  -h, --help             Print help
  -V, --version          Print version

A relative ROOT is taken from the current directory.
Exit status: 0 success, 1 error, 2 usage error, 3 ROOT is warming up (query without --wait),
or changes cannot be told since CLOCK (changes: take every path as changed).
)";

// Cuts at the last slash of either kind on every platform: "/opt/bin/tq-client" and
// "C:\bin\tq-client" both give "tq-client". A name without a slash comes back whole.
std::string program_file_name(std::string_view program) {
    std::size_t slash = program.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

std::string help_text(const std::string& program) {
    std::string text(HELP_TEMPLATE);
    text.replace(text.find("PROGRAM"), 7, program);
    return text;
}

ClientCliExit usage_error(const std::string& program, std::string_view message) {
    return {STATUS_USAGE,
            "error: " + std::string(message) + "\n\nUsage: " + program +
                " [OPTIONS] <COMMAND> [ARGS]\n\nFor more information, try '--help'.\n",
            true};
}

// Matches whole, case-sensitive names. A new command needs a line here and a case in
// assign_arguments as well as its enumerator.
std::optional<Subcommand> subcommand_named(std::string_view name) {
    if (name == "ping") return Subcommand::Ping;
    if (name == "query") return Subcommand::Query;
    if (name == "reset") return Subcommand::Reset;
    if (name == "prune") return Subcommand::Prune;
    if (name == "shutdown") return Subcommand::Shutdown;
    if (name == "start") return Subcommand::Start;
    if (name == "changes") return Subcommand::Changes;
    if (name == "fsmonitor") return Subcommand::Fsmonitor;
    return std::nullopt;
}

// Accepts a number above 0 and up to 86400 that fills the whole text: "1.5" gives 1500 ms, while
// "5s" fails because from_chars stops before the end. from_chars also reads "nan", for which both
// range comparisons are false, so only the isfinite test refuses it.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > 86'400)
        return std::nullopt;
    // 0.0001 seconds rounds to 0 ms; the lower bound of 1 keeps the timeout above zero.
    return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000)));
}

// Checks the arguments after the command word and files them.
std::optional<std::string> assign_arguments(ClientCli& cli, std::string_view command,
                                            std::vector<std::string> arguments) {
    auto exactly = [&](std::size_t count, std::string_view shape) -> std::optional<std::string> {
        if (arguments.size() == count) return std::nullopt;
        return "'" + std::string(command) + "' takes " + std::string(shape);
    };
    // Cases that return have nothing more to file. Those that break have made sure of at least one
    // argument, which the front() calls after the switch rely on.
    switch (cli.subcommand) {
        case Subcommand::Ping:
        case Subcommand::Shutdown:
            return exactly(0, "no arguments");
        case Subcommand::Query:
        case Subcommand::Reset:
        case Subcommand::Changes:
            if (auto wrong = exactly(1, "one ROOT")) return wrong;
            break;
        case Subcommand::Fsmonitor:
            // Git passes the version and its last token; a token may be empty.
            if (arguments.empty() || arguments.size() > 2) return "'fsmonitor' takes VERSION and TOKEN";
            // The version is stored unchecked; run_fsmonitor_hook compares it. Without a second
            // argument hook_token stays empty.
            cli.hook_version = std::move(arguments[0]);
            if (arguments.size() == 2) cli.hook_token = std::move(arguments[1]);
            return std::nullopt;
        case Subcommand::Prune:
            if (arguments.size() < 2) return "'prune' takes ROOT and at least one PATH";
            break;
        case Subcommand::Start:
            // With "start -- --json" the daemon gets "--json"; without the "--" that word would
            // have set cli.json instead.
            cli.daemon_arguments = std::move(arguments);
            return std::nullopt;
    }
    if (arguments.front().empty()) return "ROOT must not be empty";
    cli.repo_root = std::move(arguments.front());
    // Only prune can have words left here: "prune R a b" gives repo_root "R" and paths "a" and
    // "b". For the other commands the range is empty.
    cli.paths.assign(std::make_move_iterator(arguments.begin() + 1), std::make_move_iterator(arguments.end()));
    return std::nullopt;
}

}  // namespace

std::variant<ClientCli, ClientCliExit> parse_client_command_line(std::string_view program_path,
                                                                 const std::vector<std::string>& words) {
    std::string program = program_file_name(program_path);
    ClientCli cli;
    std::optional<std::string> command;
    std::vector<std::string> arguments;
    bool are_options_done = false;

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" is too short to count as an option, so it can reach prune's paths as
        // STDIN_PATHS.
        bool is_option = !are_options_done && word.size() > 1 && word.front() == '-';
        if (!is_option) {
            // The first word that is not an option becomes the command, even when it follows "--".
            if (command)
                arguments.push_back(word);
            else
                command = word;
            continue;
        }
        if (word == "--") {
            are_options_done = true;
            continue;
        }
        // Returns at once, so a missing command or a bad later word does not matter; a bad option
        // before it has already ended parsing.
        if (word == "-h" || word == "--help") return ClientCliExit{STATUS_SUCCESS, help_text(program), false};
        if (word == "-V" || word == "--version")
            return ClientCliExit{STATUS_SUCCESS, std::string(CLIENT_COMMAND_NAME) + " " + TQ_VERSION + "\n", false};
        if (word == "--json") {
            cli.json = true;
            continue;
        }
        if (word == "-0" || word == "--null") {
            cli.null_separated = true;
            continue;
        }
        if (word == "--wait") {
            cli.wait = true;
            continue;
        }

        // Options with a value: "--name VALUE" or "--name=VALUE".
        std::string_view name = word;
        std::optional<std::string> value;
        // Splits at the first '=', so "--state-dir=a=b" gives the value "a=b". Flags were matched
        // whole above, so "--json=1" gets this far and is refused as unexpected.
        if (std::size_t equals = word.find('='); equals != std::string::npos) {
            name = std::string_view(word).substr(0, equals);
            value = word.substr(equals + 1);
        }
        std::string_view value_name;
        if (name == "--state-dir")
            value_name = "<DIR>";
        else if (name == "--since")
            value_name = "<CLOCK>";
        else if (name == "--daemon")
            value_name = "<PATH>";
        else if (name == "--timeout")
            value_name = "<SECS>";
        else
            return usage_error(program, "unexpected argument '" + word + "' found");
        std::string shown = std::string(name) + " " + std::string(value_name);
        if (!value) {
            if (i + 1 == words.size())
                return usage_error(program, "a value is required for '" + shown + "' but none was supplied");
            // Takes the next word whatever it looks like: "--since --json" makes "--json" the
            // clock. The increment keeps the loop from reading that word again.
            value = words[++i];
        }
        // Handled before the emptiness test because an empty clock is allowed and counts as none.
        if (name == "--since") {
            cli.since = *value;
            continue;
        }
        if (value->empty()) return usage_error(program, "'" + shown + "' needs a non-empty value");
        if (name == "--state-dir") {
            cli.state_dir = *value;
        } else if (name == "--daemon") {
            cli.daemon_program = *value;
        } else if (auto timeout = parse_seconds(*value)) {
            cli.timeout = *timeout;
        } else {
            return usage_error(program, "invalid value '" + *value + "' for '" + shown +
                                            "': a number of seconds above 0 is required");
        }
    }

    if (!command)
        return usage_error(program,
                           "a command is required: ping, query, reset, prune, changes, fsmonitor, shutdown or start");
    std::optional<Subcommand> subcommand = subcommand_named(*command);
    if (!subcommand) return usage_error(program, "unrecognized command '" + *command + "'");
    cli.subcommand = *subcommand;
    // These checks wait until the loop is done because an option may stand before the command it
    // belongs to.
    if (cli.wait && cli.subcommand != Subcommand::Query)
        return usage_error(program, "'--wait' applies only to 'query'");
    if (!cli.since.empty() && cli.subcommand != Subcommand::Changes)
        return usage_error(program, "'--since' applies only to 'changes'");
    if (auto wrong = assign_arguments(cli, *command, std::move(arguments))) return usage_error(program, *wrong);
    return cli;
}

}  // namespace tq::client
