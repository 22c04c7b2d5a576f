#pragma once

#include <memory>

#include "base/result.hpp"
#include "platform/linux/walk_system_calls.hpp"
#include "platform/watcher.hpp"

namespace tq::platform {

// The inotify watcher, making its walks' system calls through `calls`.
Result<std::unique_ptr<Watcher>> create_inotify_watcher(WatchCallback callback, WatcherOptions options,
                                                        std::shared_ptr<WalkSystemCalls> calls);

}  // namespace tq::platform
