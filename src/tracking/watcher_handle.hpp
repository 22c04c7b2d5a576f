#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "asio/awaitable.hpp"
#include "platform/native_string.hpp"
#include "platform/watcher.hpp"
#include "base/result.hpp"

namespace tq {

// The watcher as the connection tasks use it, shared by the main routine and
// every task. A task that waits for the watcher's thread suspends, and its
// worker serves other connections meanwhile: the watcher posts the
// completion to the task's executor. Never await it holding the state lock,
// which the watcher's thread takes to deliver events.
//
// When the watcher's thread ends with an error, the daemon puts a new
// watcher in its place (replace()); every request goes to the watcher in
// place when it is made. Safe on any thread.
class WatcherHandle {
public:
    explicit WatcherHandle(std::unique_ptr<Watcher> watcher);

    // Registers `root`; resumes with the outcome. Registrations are carried
    // out one at a time, in the order asked. An exception that escapes a
    // registration marks the handle broken and travels on to the task; from
    // then on registration is skipped and reported as a success.
    asio::awaitable<Result<void>> watch(NativeStringView root);

    // Stops watching `root` without waiting, so that it may be called holding
    // the state lock.
    void unwatch(NativeStringView root) { current()->unwatch(root); }

    // Whether `root` has nothing to wait for (see Watcher::is_synced). A
    // query checks this first, so that its common case costs no wait at all.
    bool is_synced(NativeStringView root) { return current()->is_synced(root); }

    // Resumes once the watcher has delivered every change under `root` that
    // the OS had queued.
    asio::awaitable<void> sync(NativeStringView root);

    // Puts `replacement` in the place of the watcher, whose thread has ended:
    // it is stopped (joined) here, and goes once no call still uses it. Once
    // stop() was called, the replacement is stopped instead and false
    // returned. Never call it holding the state lock.
    bool replace(std::unique_ptr<Watcher> replacement);

    // Ends the watcher's thread: requests still waiting resume with failure,
    // and so does every later one. Call it before the workers' contexts go.
    void stop();

private:
    std::shared_ptr<Watcher> current();

    std::mutex mutex_;
    std::shared_ptr<Watcher> watcher_;  // guarded by mutex_
    bool is_stopped_ = false;           // guarded by mutex_
    std::atomic<bool> broken_{false};
};

}  // namespace tq
