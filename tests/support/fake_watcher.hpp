#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/watcher.hpp"

namespace tq::test {

// A watcher without the OS: records registrations (asked for, whatever
// their outcome) and syncs, and lets a test decide each registration's
// outcome or act while one is under way. Each request completes before it
// returns.
class FakeWatcher : public Watcher {
public:
    using WatchHook = std::function<Result<void>(NativeStringView root)>;

    // Replaces the default outcome (success). Set it before the watcher is
    // shared; the hook runs on the registering thread, outside this object's
    // lock.
    void on_watch(WatchHook hook) { on_watch_ = std::move(hook); }
    void on_sync(std::function<void()> hook) { on_sync_ = std::move(hook); }

    // Fails every request from now on, as a watcher whose thread ended
    // does; delivering WatcherStopped is the test's.
    void end_thread() {
        std::lock_guard lock(mutex_);
        has_ended_ = true;
    }

    // Completes at once, on the caller's thread.
    void watch(NativeStringView root, WatchDone done) override {
        bool has_ended = false;
        {
            std::lock_guard lock(mutex_);
            watched_.emplace_back(root);
            has_ended = has_ended_;
        }
        if (has_ended) {
            done(Error("Error sending to internal channel", ErrorKind::Stopped));
            return;
        }
        done(on_watch_ ? on_watch_(root) : Result<void>{});
    }

    // Every sync goes to the fake, so that each is counted and hooked.
    void unwatch(NativeStringView root) override {
        std::lock_guard lock(mutex_);
        unwatched_.emplace_back(root);
    }

    bool is_synced(NativeStringView) override { return false; }

    void sync(NativeStringView, SyncDone done) override {
        {
            std::lock_guard lock(mutex_);
            ++syncs_;
        }
        if (on_sync_) on_sync_();
        done();
    }

    void stop() override {}

    std::vector<NativeString> unwatched() const {
        std::lock_guard lock(mutex_);
        return unwatched_;
    }
    std::vector<NativeString> watched() const {
        std::lock_guard lock(mutex_);
        return watched_;
    }
    int syncs() const {
        std::lock_guard lock(mutex_);
        return syncs_;
    }

private:
    WatchHook on_watch_;
    std::function<void()> on_sync_;
    mutable std::mutex mutex_;
    std::vector<NativeString> watched_;
    std::vector<NativeString> unwatched_;
    int syncs_ = 0;
    bool has_ended_ = false;
};

}  // namespace tq::test
