#pragma once

#include <cstdio>
#include <string>

#include "client_command_line.hpp"
#include "platform/native_string.hpp"
#include "start_daemon.hpp"

namespace tq::client {

// What the command writes and the status it ends with.
struct CommandOutcome {
    int status = STATUS_SUCCESS;
    std::string out;
    std::string err;
};

// The discovery file the command's daemon is found through.
NativeString endpoint_file_for(const ClientCli& cli);

// What starting the command's daemon takes: its options and arguments.
StartRequest start_request_for(const ClientCli& cli);

// Runs one parsed command. `input` is read only by prune's "-". Writes
// nothing itself: the process entry writes the outcome.
CommandOutcome run_client_command(const ClientCli& cli, std::FILE* input);

}  // namespace tq::client
