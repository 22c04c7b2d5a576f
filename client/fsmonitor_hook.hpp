#pragma once

#include "client_command_line.hpp"
#include "run_client_command.hpp"

namespace tq::client {

// Answers as git's fsmonitor hook, version 2, for the work tree git runs it
// in (the current directory): the clock of a Changes answer as the new
// token, a NUL, then each changed path followed by a NUL; the single path
// "/" whenever the daemon cannot vouch for the span since the token, cannot
// be reached or started, or names a path inexactly. Starts the daemon when
// none answers. Fails only for a version other than 2, so that git scans.
CommandOutcome run_fsmonitor_hook(const ClientCli& cli);

}  // namespace tq::client
