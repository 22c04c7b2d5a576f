#pragma once

#include <future>
#include <memory>

#include "platform/native_string.hpp"
#include "platform/watcher.hpp"
#include "base/result.hpp"

namespace tq::test {

// A registration and a sync as a caller that may block sees them: each
// waits on the calling thread for the watcher's completion.
inline Result<void> watch_and_wait(Watcher& watcher, NativeStringView root) {
    auto outcome = std::make_shared<std::promise<Result<void>>>();
    auto answer = outcome->get_future();
    watcher.watch(root, [outcome](Result<void> result) { outcome->set_value(std::move(result)); });
    return answer.get();
}

inline void sync_and_wait(Watcher& watcher, NativeStringView root) {
    if (watcher.is_synced(root)) return;
    auto completed = std::make_shared<std::promise<void>>();
    auto done = completed->get_future();
    watcher.sync(root, [completed] { completed->set_value(); });
    done.get();
}

}  // namespace tq::test
