#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "client_command_line.hpp"
#include "platform/binary_output.hpp"
#include "run_client_command.hpp"

int main(int argc, char** argv) {
    using namespace tq::client;
    // Paths are bytes: a line feed or NUL separator, and a name read from
    // standard input, must pass unchanged.
    tq::platform::use_binary_standard_streams();
    try {
        std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
        auto parsed = parse_client_command_line(argc > 0 ? argv[0] : CLIENT_COMMAND_NAME, words);
        if (auto* exit = std::get_if<ClientCliExit>(&parsed)) {
            (exit->to_stderr ? std::cerr : std::cout) << exit->text << std::flush;
            return exit->status;
        }
        CommandOutcome outcome = run_client_command(std::get<ClientCli>(parsed), std::cin);
        std::cout << outcome.out << std::flush;
        std::cerr << outcome.err << std::flush;
        return outcome.status;
    } catch (const std::exception& fault) {
        std::cerr << "Error: internal fault: " << fault.what() << "\n";
        return STATUS_ERROR;
    }
}
