#pragma once

#include <memory>
#include <mutex>

#include "platform/native_string.hpp"
#include "platform/watcher.hpp"
#include "base/result.hpp"

namespace tq {

// The watcher behind the watcher lock, shared by the main routine and every
// connection task. The lock serialises registrations and nothing else.
class WatcherHandle {
public:
    explicit WatcherHandle(std::unique_ptr<Watcher> watcher);

    // Registers `root` holding the watcher lock for the call. An exception
    // that escapes the registration marks the lock broken and travels on;
    // from then on registration is skipped and reported as a success.
    // Never call it holding the state lock.
    Result<void> watch(NativeStringView root);

    // Waits until the watcher has delivered every change the OS had queued.
    // Takes no lock of its own; never call it holding the state lock.
    void sync();

private:
    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace tq
