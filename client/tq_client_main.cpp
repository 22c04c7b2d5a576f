/*
 * Runs the client as a process: it parses the arguments, runs the command, writes the outcome to
 * the standard streams and returns its status as the exit code.
 */
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "client_command_line.hpp"
#include "platform/binary_output.hpp"
#include "platform/program_arguments.hpp"
#include "run_client_command.hpp"

int main(int argc, char** argv) {
    using namespace tq::client;
    // Paths are bytes: a line feed or NUL separator, and a name read from
    // standard input, must pass unchanged.
    tq::platform::use_binary_standard_streams();
    try {
        std::vector<std::string> words = tq::platform::program_arguments(argc, argv);
        // The argument list can be empty, in which case a fixed name stands in and the erase below
        // is skipped, since erasing from an empty vector is undefined.
        std::string program = words.empty() ? std::string(CLIENT_COMMAND_NAME) : words.front();
        if (!words.empty()) words.erase(words.begin());
        auto parsed = parse_client_command_line(program, words);
        // The parser can end the run by itself, with its own text, stream and status.
        if (auto* exit = std::get_if<ClientCliExit>(&parsed)) {
            (exit->to_stderr ? std::cerr : std::cout) << exit->text << std::flush;
            return exit->status;
        }
        CommandOutcome outcome = run_client_command(std::get<ClientCli>(parsed), std::cin);
        std::cout << outcome.out << std::flush;
        std::cerr << outcome.err << std::flush;
        return outcome.status;
    } catch (const std::exception& fault) {
        // Keeps a thrown exception from ending the process through std::terminate.
        std::cerr << "Error: internal fault: " << fault.what() << "\n";
        return STATUS_ERROR;
    }
}
