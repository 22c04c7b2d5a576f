#pragma once

#include <string_view>

#include "daemon/watcher_restarts.hpp"

namespace tq {

// A test seam, for the tests of what follows when a watcher's thread ends
// with an error: a file name. Set, every watcher's thread ends with an error
// at a delivery of a path with that name, as a failed read of the OS's
// changes would end it. The daemon's watchers are made as they are otherwise.
inline constexpr std::string_view FAIL_WATCHER_AT_VARIABLE = "TQ_TEST_FAIL_WATCHER_AT";

// How the daemon makes its watchers: the platform's, with the seam when the
// variable is set.
WatcherRestarts::MakeWatcher watcher_maker_from_environment();

}  // namespace tq
