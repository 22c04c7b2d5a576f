/*
 * Turns the daemon's command-line words into either a listen endpoint or a finished answer (text,
 * exit status and stream) without printing anything itself. One option table drives both the
 * parsing and the help screen. The parser walks the words with a shared cursor: the loop takes a
 * word, the long or short form finds its table row, and a common step applies it, taking a further
 * word when the option still needs a value. An outcome returned from any of these steps stops the
 * loop; an empty one lets it go on.
 */
#include "daemon/command_line.hpp"

#include <array>
#include <optional>

#include "discovery/socket_address.hpp"

namespace tq {

namespace {

constexpr std::string_view ABOUT = "Background native filesystem watcher daemon for sub-5ms `tq status`";

enum class OptionAction { Listen, Help, Version };

// One table row. An empty value_name is what makes an option a flag, so it decides both whether a
// value is parsed and whether the help shows a placeholder.
struct OptionSpec {
    char short_name;
    std::string_view long_name;
    std::string_view value_name;  // empty for a flag
    std::string_view default_value;
    std::string_view help;
    OptionAction action;

    bool takes_value() const { return !value_name.empty(); }
};

// In the order the help screen lists them.
constexpr std::array<OptionSpec, 3> OPTIONS{{
    {'l', "listen", "LISTEN", DEFAULT_LISTEN, "", OptionAction::Listen},
    {'h', "help", "", "", "Print help", OptionAction::Help},
    {'V', "version", "", "", "Print version", OptionAction::Version},
}};

// Matches the full name only, so an abbreviation such as "--li" is not found; null means no such
// option.
const OptionSpec* find_long(std::string_view name) {
    for (const auto& option : OPTIONS) {
        if (option.long_name == name) return &option;
    }
    return nullptr;
}

const OptionSpec* find_short(char name) {
    for (const auto& option : OPTIONS) {
        if (option.short_name == name) return &option;
    }
    return nullptr;
}

// "--listen <LISTEN>", as usage errors name the option.
std::string option_display(const OptionSpec& option) {
    std::string text = "--" + std::string(option.long_name);
    if (option.takes_value()) text += " <" + std::string(option.value_name) + ">";
    return text;
}

std::string usage_line(std::string_view program_name) {
    return "Usage: " + std::string(program_name) + " [OPTIONS]";
}

// Measures every name column first, then pads each to the widest plus two spaces. "-l, --listen
// <LISTEN>" is 21 characters wide and "-h, --help" is 10, so the latter gets 21 - 10 + 2 = 13
// spaces before its description.
std::string help_screen(std::string_view program_name) {
    std::array<std::string, OPTIONS.size()> names;
    std::size_t widest = 0;
    for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
        names[i] = std::string("-") + OPTIONS[i].short_name + ", " + option_display(OPTIONS[i]);
        widest = std::max(widest, names[i].size());
    }
    std::string text = std::string(ABOUT) + "\n\n" + usage_line(program_name) + "\n\nOptions:\n";
    for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
        std::string description(OPTIONS[i].help);
        if (!OPTIONS[i].default_value.empty()) {
            if (!description.empty()) description += ' ';
            description += "[default: " + std::string(OPTIONS[i].default_value) + "]";
        }
        text += "  " + names[i] + std::string(widest - names[i].size() + 2, ' ') + description + "\n";
    }
    return text;
}

// Every usage error goes through here, which gives them all status 2 and standard error as the
// stream.
CommandLineExit usage_error(std::string_view program_name, const std::string& message, bool shows_usage) {
    std::string text = "error: " + message + "\n\n";
    if (shows_usage) text += usage_line(program_name) + "\n\n";
    text += "For more information, try '--help'.\n";
    return {2, std::move(text), true};
}

// Returns a view into the argument, so the caller's text must outlive it. An empty path, or one
// ending in a separator, falls back to COMMAND_NAME. A backslash separates only on Windows, as
// elsewhere it can be part of a file name.
std::string_view file_name_of(std::string_view program) {
#ifdef _WIN32
    constexpr std::string_view SEPARATORS = "/\\";
#else
    constexpr std::string_view SEPARATORS = "/";
#endif
    std::size_t last = program.find_last_of(SEPARATORS);
    std::string_view name = last == std::string_view::npos ? program : program.substr(last + 1);
    return name.empty() ? COMMAND_NAME : name;
}

// A lone "-" is an ordinary word, while "--" counts as an option and so is not taken as a value.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Reads the words left to right; the first word that decides the outcome
// (help, version or a usage error) ends the reading.
class CommandLineParser {
public:
    // Keeps a view of the program name and a reference to the words; both must outlive the parser.
    CommandLineParser(std::string_view program, const std::vector<std::string>& words)
        : program_name_(file_name_of(program)), words_(words) {}

    std::variant<DaemonCli, CommandLineExit> parse() {
        while (next_ < words_.size()) {
            const std::string& word = words_[next_++];
            std::optional<CommandLineExit> outcome;
            if (word == "--") {
                // No positional arguments exist, so the first word after "--" is an error, while a
                // trailing "--" is accepted.
                if (next_ < words_.size()) outcome = unexpected(words_[next_]);
                next_ = words_.size();
            } else if (word.starts_with("--")) {
                outcome = long_option(word);
            } else if (looks_like_option(word)) {
                outcome = short_options(word);
            } else {
                outcome = unexpected(word);
            }
            if (outcome) return std::move(*outcome);
        }
        // The default is filled in only after the loop: set earlier, it would make the first
        // --listen look like a repeat. It is dereferenced unchecked, so DEFAULT_LISTEN must stay a
        // parseable address.
        if (!listen_) listen_ = parse_socket_address(DEFAULT_LISTEN);
        return DaemonCli{*listen_};
    }

private:
    std::optional<CommandLineExit> long_option(std::string_view word) {
        std::string_view body = word.substr(2);
        std::size_t equals = body.find('=');
        // Without "=", equals is npos and substr takes the whole body as the name.
        const OptionSpec* option = find_long(body.substr(0, equals));
        if (option == nullptr) return unexpected(word);
        if (equals == std::string_view::npos) return apply(*option, std::nullopt);
        std::string_view value = body.substr(equals + 1);
        if (!option->takes_value()) {
            return usage_error(program_name_,
                               "unexpected value '" + std::string(value) + "' for '" + option_display(*option) +
                                   "' found; no more were expected",
                               false);
        }
        // "--listen=" passes an empty value rather than none, so the next word is not taken in its
        // place.
        return apply(*option, value);
    }

    // A cluster such as "-hV" or "-l127.0.0.1:0": flags act in order, and a
    // value-taking option takes the rest of the word (after one optional "=").
    std::optional<CommandLineExit> short_options(std::string_view word) {
        for (std::size_t position = 1; position < word.size(); ++position) {
            const OptionSpec* option = find_short(word[position]);
            // Names just the unknown letter, not the whole cluster: "-xh" reports "-x".
            if (option == nullptr) return unexpected("-" + std::string(1, word[position]));
            if (!option->takes_value()) {
                if (auto outcome = apply(*option, std::nullopt)) return outcome;
                continue;
            }
            std::string_view rest = word.substr(position + 1);
            // With "-l" alone the value comes from the next word; "-l=" instead passes an empty
            // value.
            if (rest.empty()) return apply(*option, std::nullopt);
            if (rest.front() == '=') rest.remove_prefix(1);
            return apply(*option, rest);
        }
        return std::nullopt;
    }

    // `attached` is a value given in the same word; otherwise a value-taking
    // option takes the next word unless that word is itself an option.
    std::optional<CommandLineExit> apply(const OptionSpec& option, std::optional<std::string_view> attached) {
        // Help and version return at once, so later words go unread: "--help --bogus" prints the
        // help, while "--bogus --help" is an error.
        switch (option.action) {
            case OptionAction::Help:
                return CommandLineExit{0, help_screen(program_name_), false};
            case OptionAction::Version:
                return CommandLineExit{0, std::string(COMMAND_NAME) + " " + std::string(VERSION) + "\n", false};
            case OptionAction::Listen:
                break;
        }
        // next_ already stands past the option's own word. Advancing it again keeps parse() from
        // reading the value as an unexpected argument.
        if (!attached && next_ < words_.size() && !looks_like_option(words_[next_])) attached = words_[next_++];
        if (!attached) {
            return usage_error(program_name_,
                               "a value is required for '" + option_display(option) + "' but none was supplied",
                               false);
        }
        // Tested before the address is parsed, so a second --listen is reported as a repeat even
        // when its value is malformed.
        if (listen_) {
            return usage_error(program_name_,
                               "the argument '" + option_display(option) + "' cannot be used multiple times", true);
        }
        listen_ = parse_socket_address(*attached);
        if (!listen_) {
            return usage_error(program_name_,
                               "invalid value '" + std::string(*attached) + "' for '" + option_display(option) +
                                   "': invalid socket address syntax",
                               false);
        }
        return std::nullopt;
    }

    CommandLineExit unexpected(std::string_view word) const {
        return usage_error(program_name_, "unexpected argument '" + std::string(word) + "' found", true);
    }

    std::string_view program_name_;
    const std::vector<std::string>& words_;
    // Index of the first unread word, advanced by both parse() and apply().
    std::size_t next_ = 0;
    std::optional<asio::ip::tcp::endpoint> listen_;
};

}  // namespace

// The parser borrows its inputs only during this call; the returned endpoint or text owns its
// data.
std::variant<DaemonCli, CommandLineExit> parse_command_line(std::string_view program,
                                                            const std::vector<std::string>& words) {
    return CommandLineParser(program, words).parse();
}

}  // namespace tq
