#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "client_command_line.hpp"
#include "platform/binary_output.hpp"
#include "platform/program_arguments.hpp"
#include "run_client_command.hpp"

namespace {

// C's streams rather than iostreams: git starts the process for every
// status, and the iostream objects and their locale cost a tenth of its
// start-up.
void write_all(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tq::client;
    // Paths are bytes: a line feed or NUL separator, and a name read from
    // standard input, must pass unchanged.
    tq::platform::use_binary_standard_streams();
    try {
        std::vector<std::string> words = tq::platform::program_arguments(argc, argv);
        std::string program = words.empty() ? std::string(CLIENT_COMMAND_NAME) : words.front();
        if (!words.empty()) words.erase(words.begin());
        auto parsed = parse_client_command_line(program, words);
        if (auto* exit = std::get_if<ClientCliExit>(&parsed)) {
            write_all(exit->to_stderr ? stderr : stdout, exit->text);
            return exit->status;
        }
        CommandOutcome outcome = run_client_command(std::get<ClientCli>(parsed), stdin);
        write_all(stdout, outcome.out);
        write_all(stderr, outcome.err);
        return outcome.status;
    } catch (const std::exception& fault) {
        write_all(stderr, std::string("Error: internal fault: ") + fault.what() + "\n");
        return STATUS_ERROR;
    }
}
