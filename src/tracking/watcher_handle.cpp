#include "tracking/watcher_handle.hpp"

#include <utility>

namespace tq {

WatcherHandle::WatcherHandle(std::unique_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}

Result<void> WatcherHandle::watch(NativeStringView root) {
    std::lock_guard lock(mutex_);
    if (broken_) return {};
    try {
        return watcher_->watch(root);
    } catch (...) {
        broken_ = true;
        throw;
    }
}

void WatcherHandle::sync() { watcher_->sync(); }

}  // namespace tq
