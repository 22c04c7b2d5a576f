#pragma once

#include <functional>
#include <string>

namespace tq::test {

// The kernel's inotify queue length (events per descriptor), or 0 when it
// cannot be read.
int max_queued_events();

// Runs `body` in a child process inside a user namespace of its own whose
// inotify watch limit is `max_watches`, so that the limit can be reached
// without touching the machine's setting. Gives what the body returns (empty
// for success), or a description of what went wrong around it.
std::string run_with_watch_limit(int max_watches, const std::function<std::string()>& body);

}  // namespace tq::test
