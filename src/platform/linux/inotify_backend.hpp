#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/delivery_batch.hpp"
#include "platform/linux/inotify_watch_tree.hpp"
#include "platform/linux/walk_system_calls.hpp"
#include "platform/watcher.hpp"
#include "platform/watcher_channel.hpp"

namespace tq::platform {

// The inotify watcher's work on its thread: it reads the kernel's events into
// the watch tree, walks the directories they ask for, and answers syncs. Used
// by the watcher's thread alone, but for queued_bytes().
//
// A long walk (a registration, a large tree moved in) pauses every few
// milliseconds, and as soon as a sync is asked for, to read and deliver what
// the kernel queued meanwhile and to answer the syncs that wait, so that
// other roots' queries do not wait for it and the kernel's queue does not
// overflow. Events handled in a pause may create, move or delete
// directories of the very tree being walked, or ask for walks of their own.
// So no walk runs inside another: every walk is a queue of directories to
// visit by their parent's watch and their name there. A directory is opened
// relative to its parent's descriptor while the walk holds it open, by the
// path the tree gives its parent otherwise, and watched through the
// descriptor it was opened with. A directory moved after it was queued is
// then either found in its parent, or missed and visited again by the walk
// its move asks for; one whose parent was deleted or moved away has lost its
// parent's watch and is skipped.
//
// A sync of a root waits only for the walks under it: each walk an event asked
// for (and each directory that could not be watched) holds the roots above
// it, counted when it is queued; a registration's walk holds none, since its
// own caller waits for it instead. A directory that moves to another root
// after it was queued keeps holding the roots it was queued under: its move's
// own event queues the walk that the root it moved to waits for.
class InotifyBackend final : private InotifyWatchTree::Actions {
public:
    // `callback` and `channel` must outlive the backend.
    InotifyBackend(int inotify_fd, const WatchCallback& callback, std::size_t read_buffer_bytes,
                   WatcherChannel& channel, std::shared_ptr<WalkSystemCalls> calls);

    // Call first, on the thread that uses the backend.
    void begin_on_this_thread() { calls_->take_own_working_directory(); }

    Result<void> register_root(const NativeString& root);
    // Detaches the root's text; the watches that no other root covers go.
    void unregister_root(const NativeString& root);

    // Reads and delivers events, runs the walks they ask for and completes
    // the tickets that covers. Reads until the queue is empty; with a sync
    // waiting, until the bytes queued when it asked were read; with none,
    // until the flood budget is spent or a sync is asked for. Then the
    // re-walk after lost events, and when a query waits, another try at the
    // directories that could not be watched or listed.
    void catch_up(const WatcherChannel::Requests& requests);

    // A pause left work for later: a re-walk, or tickets that wait for one
    // or for another try at a directory.
    bool has_work_left() const { return is_rewalk_needed_ || is_held_ticket_waiting_; }

    // Bytes of events in the kernel's queue; a count that cannot be read
    // counts as a queue that is not empty. Safe on any thread.
    std::size_t queued_bytes() const;

private:
    static constexpr int NO_WATCH = InotifyWatchTree::NO_WATCH;

    enum class Report {
        Nothing,          // a registration: the client scans after its first answer
        NewDirectories,   // after lost events: what had no watch may hold unseen changes
        Everything,       // a directory that just appeared or moved
    };

    // The watches of the roots a walk or a directory with no watch holds:
    // shared by the directories found in one listing.
    using Holds = std::shared_ptr<const std::vector<int>>;

    // A directory to visit: a root by its path, any other by its parent's
    // watch and its name there.
    struct WalkItem {
        int parent = NO_WATCH;
        std::string name;
        NativeString root;
        std::uint64_t generation = 0;
        Report report = Report::Nothing;
        Holds holds;
    };

    struct Visit {
        int wd = NO_WATCH;
        bool is_new = false;
        // The OS error that ends a registration.
        std::optional<int> error;
    };

    // A directory that could not be watched or listed, for another try.
    struct UnwatchedDirectory {
        WalkItem item;
        int error;
    };

    // What the tree asks of the kernel.
    void remove_watch(int wd) override;
    void walk(int parent, const std::string& name) override;
    void rewalk() override { is_rewalk_needed_ = true; }
    bool is_other_directory_at(int wd, int parent, const std::string& name) override;

    // Events were dropped: what was reported cannot be trusted, and
    // directories created meanwhile have no watch yet.
    void handle_overflow();

    // Reads and delivers events as catch_up() does, but runs no walk.
    // Gives the last sync ticket whose events have all been handled:
    // `waiting`, or one given out before the read that found the queue empty.
    std::uint64_t read_events(std::optional<std::size_t> needed, std::uint64_t waiting);

    // A directory listed by the walks that run, whose subdirectories are
    // still queued: they are opened relative to it.
    struct OpenDirectory {
        int wd;
        int fd;
        std::size_t children_left;
    };

    // Watches the directory and, unless this walk or a later one has visited
    // it, lists it and queues its subdirectories on `queue`. A registration
    // ends at any error at its start and at the watch limit anywhere. Any
    // other failure but the directory's being gone or unreadable is recorded
    // for another try, and the walk goes on.
    Visit visit(const WalkItem& item, std::vector<WalkItem>& queue, bool is_registration, bool is_start);
    // Opens the directory relative to its parent when the parent is still
    // open, by its path otherwise.
    int open_directory(const WalkItem& item, int flags);
    // The descriptor a walk holds for the watched directory, or -1.
    int held_descriptor(int wd) const;
    // Whether the directory open at `fd` is still the one the item names.
    bool is_still_named(const WalkItem& item, int fd);
    // Opens a directory whose path is too long for one system call, a part
    // of the path at a time.
    int open_in_steps(const NativeString& path, int flags);
    // Keeps a listed directory open for its queued subdirectories.
    void hold_open(int wd, int fd, std::size_t children);
    // One of the directory's queued subdirectories was visited.
    void release_parent(int wd);
    // Closes what the walks held; the thread's working directory leaves
    // the last directory watched.
    void end_walks();
    // Visits everything queued, the walks events asked for first, pausing
    // as it goes. Never called inside a pause, which only queues.
    void run_walks();
    // Removes the watches of the directories that moved out, once nothing
    // could still find them.
    void drop_lost_moves();
    void pause();
    // A ticket was given out since the last look, for a root nothing holds.
    bool is_free_sync_asked();
    // Completes the tickets read for whose roots nothing is held, unless
    // lost events hold every root.
    void settle_tickets();

    // The roots at or above `wd`, which a walk below it holds.
    Holds holds_below(int wd) const;
    // The item joins `queue`, holding its roots until it is visited.
    void queue_walk(std::vector<WalkItem>& queue, WalkItem item);
    void hold(const Holds& holds);
    void release(const Holds& holds);
    // The texts of the roots that are held, as syncs name them.
    std::vector<NativeString> held_roots() const;
    void rewalk_roots();
    void retry_unwatched();
    // Holds the roots above the directory until it is watched and listed.
    void note_unwatched(const WalkItem& item, int error);
    // The directories with no watch or listing, and so the roots above them,
    // cannot be vouched for.
    void deliver_unwatched();

    int inotify_fd_;
    std::shared_ptr<WalkSystemCalls> calls_;
    DeliveryBatch deliveries_;
    WatcherChannel& channel_;
    InotifyWatchTree tree_;
    std::vector<std::uint64_t> buffer_;  // 8-byte aligned, as inotify_event needs
    std::vector<std::uint64_t> listing_buffer_;  // and as the entries of a listing need
    std::vector<OpenDirectory> open_directories_;
    std::vector<UnwatchedDirectory> unwatched_;
    // Walks that events asked for, whose results the waiting syncs need, and
    // the registration's own, which no sync waits for.
    std::vector<WalkItem> event_walks_;
    std::vector<WalkItem> registration_walk_;
    std::optional<int> registration_error_;
    std::chrono::steady_clock::time_point next_pause_;
    // The number of walks and unwatched directories under each root's
    // watch, for the roots that have any.
    std::unordered_map<int, std::size_t> holds_;
    // The newest ticket whose changes have all been read.
    std::uint64_t covered_ = 0;
    // The newest ticket is_free_sync_asked() looked at.
    std::uint64_t syncs_looked_at_ = 0;
    bool is_hold_released_ = false;
    bool is_held_ticket_waiting_ = false;
    std::uint64_t generation_ = 0;
    bool is_rewalk_needed_ = false;
    bool is_unwatched_new_ = false;
};

}  // namespace tq::platform
