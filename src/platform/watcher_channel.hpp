#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/native_string.hpp"
#include "platform/watcher.hpp"
#include "base/result.hpp"

namespace tq::platform {

// A watcher's own thread and what callers' threads ask of it: registrations,
// sync tickets, stop, and the failure every request meets once the thread has
// ended. A sync is given a ticket; the thread completes a ticket once every
// change the OS had queued when it was given out has been delivered and no
// work under the ticket's root (a walk) is left; the roots such work holds
// are named to the channel, and only their syncs wait for it. Callers
// never wait: each request's `done` is called once it completes, outside the
// channel's lock. The backend's loop waits for the OS and for its own wake-up
// (eventfd, completion-port post); the channel knows no OS.
class WatcherChannel {
public:
    // A root waiting to be registered and whom to tell, or to be dropped,
    // which nobody waits for: both kinds go in one queue, in the order they
    // were asked for. One dropped before it was answered (the thread failed
    // mid-way) tells its caller so.
    class Registration {
    public:
        Registration(NativeString root, WatchDone done) : root_(std::move(root)), done_(std::move(done)) {}
        static Registration removal(NativeString root) {
            Registration removal(std::move(root), nullptr);
            removal.is_removal_ = true;
            return removal;
        }
        Registration(Registration&& other) noexcept
            : root_(std::move(other.root_)),
              done_(std::exchange(other.done_, nullptr)),
              is_removal_(other.is_removal_) {}
        Registration& operator=(Registration&&) = delete;
        ~Registration();

        const NativeString& root() const { return root_; }
        bool is_removal() const { return is_removal_; }
        void finish(Result<void> result);

    private:
        NativeString root_;
        WatchDone done_;
        bool is_removal_ = false;
    };

    // What the thread takes each time it wakes.
    struct Requests {
        std::uint64_t sync_target = 0;      // the newest ticket given out
        // The newest ticket whose changes the thread has read; one of a held
        // root may still wait.
        std::uint64_t syncs_completed = 0;
        std::deque<Registration> registrations;

        bool has_sync_waiting() const { return sync_target > syncs_completed; }
    };

    using RegisterRoot = std::function<Result<void>(const NativeString& root)>;
    using UnregisterRoot = std::function<void(const NativeString& root)>;

    // `wake` makes the thread return from its wait for the OS; called on any
    // thread, never under the channel's lock. `callback` receives the failure
    // of a sync once the thread has ended, and must outlive the channel.
    WatcherChannel(std::function<void()> wake, const WatchCallback& callback);
    ~WatcherChannel();

    // Starts the thread, which runs `serve` until it returns or throws.
    // However it ends, callers still waiting, and every request after it,
    // are answered with failure (of kind Stopped); unless stop() ended it,
    // WatcherStopped is delivered before any sync completes.
    Result<void> start(std::function<void()> serve);

    // Asks the thread to end at its next take(), and waits for it; then
    // every request still waiting completes with failure. Call it before
    // anything the thread uses is destroyed.
    void stop();

    // ---- callers' threads

    // Queues the registration; `done` gets its outcome from the thread, or
    // at once when the thread has ended.
    void watch(NativeStringView root, WatchDone done);

    // Queues the removal of the root's watches; dropped once the thread has
    // ended, which watches nothing then.
    void unwatch(NativeStringView root);

    // Whether every change the thread took from the OS has been delivered
    // (no drain under way), no work holds `root`, and `is_nothing_queued`
    // says the OS holds nothing either. It is asked under the lock, so that
    // no drain can begin between the two. Inline, with no function object:
    // this is all most queries pay.
    template <class IsNothingQueued>
    bool is_synced(NativeStringView root, IsNothingQueued is_nothing_queued) {
        std::lock_guard lock(mutex_);
        return is_serving_ && is_caught_up_ && !is_held_locked(root) && is_nothing_queued();
    }

    // Gives out a ticket for a sync of `root`; `done` is called once the
    // thread has completed it. Once the thread has ended, the failure that
    // flags every root is delivered first, then `done` is called at once.
    void sync(NativeStringView root, SyncDone done);

    // ---- the watcher's thread

    // The requests given since the last take, or nothing once stop() was
    // called. Begins a drain: a sync gets a ticket until settle() or
    // finish_drain().
    std::optional<Requests> take();

    // Begins a drain in the middle of other work, such as a long walk: the
    // tickets as take() gives them, but no registration, which waits for the
    // work to end.
    Requests begin_drain();

    // The newest ticket given out, for a drain that ends by finding the OS
    // queue empty: every ticket given out before that read is covered. Takes
    // no lock: cheap enough to ask between any two steps of a walk.
    std::uint64_t syncs_requested() const { return syncs_requested_.load(); }

    // Whether a ticket newer than `seen` is of a root the last settle() did
    // not hold: one that need not wait for the work under way.
    bool is_free_sync_asked_after(std::uint64_t seen);

    // Ends a drain, or tells of work that ended: every change read so far has
    // been delivered, and work under the roots in `held` (texts as the syncs
    // name them) is still to be done. Completes the tickets up to `completed`
    // but those of held roots, which wait, in order, for a later call; until
    // then is_synced() says no for the held roots alone. Returns whether a
    // held ticket waits.
    bool settle(std::uint64_t completed, std::vector<NativeString> held);

    // Ends a drain that did all the work there was: completes every ticket up
    // to `completed`, whatever its root. is_synced() says no for the roots in
    // `unsynced`, which must come to the thread at every sync (a directory
    // under them could not be watched).
    void finish_drain(std::uint64_t completed, std::vector<NativeString> unsynced = {});

    // Completes the tickets up to `completed`, outside any drain.
    void complete_syncs(std::uint64_t completed);

    // Completes each waiting ticket `is_covered` says is covered, whatever
    // its place, for a backend that vouches for each root on its own; the
    // others wait on, in ticket order. Asked outside the lock, on the
    // thread, once per waiting ticket.
    using IsCovered = std::function<bool(std::uint64_t ticket, const NativeString& root)>;
    void complete_covered_syncs(const IsCovered& is_covered);

    // Carries out each registration and removal taken, outside the lock and
    // in order, and hands each registration its caller's result.
    void answer(Requests& requests, const RegisterRoot& register_root, const UnregisterRoot& unregister_root);

private:
    struct SyncWaiter {
        std::uint64_t ticket;
        NativeString root;
        SyncDone done;
    };

    void run(const std::function<void()>& serve);
    bool is_held_locked(NativeStringView root) const {
        return !held_roots_.empty() && std::find(held_roots_.begin(), held_roots_.end(), root) != held_roots_.end();
    }
    // Takes the waiters whose tickets are complete, to be called unlocked.
    std::vector<SyncDone> complete_syncs_locked(std::uint64_t completed);
    // A watcher whose thread ended can vouch for nothing.
    void deliver_stopped_failure();

    std::function<void()> wake_;
    const WatchCallback& callback_;

    std::mutex mutex_;
    std::deque<Registration> registrations_;  // guarded by mutex_
    std::deque<SyncWaiter> sync_waiters_;     // guarded by mutex_, by ticket
    // Written under mutex_, so that tickets follow the waiters' order.
    std::atomic<std::uint64_t> syncs_requested_ = 0;
    std::uint64_t syncs_completed_ = 0;       // guarded by mutex_
    std::vector<NativeString> held_roots_;    // guarded by mutex_
    bool is_stopping_ = false;                // guarded by mutex_
    bool is_serving_ = true;                  // guarded by mutex_
    bool is_caught_up_ = true;                // guarded by mutex_
    std::mutex stopped_delivery_mutex_;

    std::thread thread_;
};

}  // namespace tq::platform
