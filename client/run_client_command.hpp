#pragma once

#include <istream>
#include <string>

#include "client_command_line.hpp"

namespace tq::client {

// What the command writes and the status it ends with.
struct CommandOutcome {
    int status = STATUS_SUCCESS;
    std::string out;
    std::string err;
};

// Runs one parsed command. `input` is read only by prune's "-". Writes
// nothing itself: the process entry writes the outcome.
CommandOutcome run_client_command(const ClientCli& cli, std::istream& input);

}  // namespace tq::client
