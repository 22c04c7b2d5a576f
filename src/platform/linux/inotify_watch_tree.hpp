#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/delivery_batch.hpp"
#include "platform/watcher.hpp"

struct inotify_event;

namespace tq::platform {

// The watches of one inotify descriptor, the tree of directories they form
// below the registered roots, and the translation of inotify's events into
// deliveries. Used by the watcher's thread alone.
class InotifyWatchTree {
public:
    // `callback` must outlive the tree.
    InotifyWatchTree(int inotify_fd, const WatchCallback& callback, std::size_t read_buffer_bytes);

    Result<void> register_root(const NativeString& root);

    // Reads and delivers events until the queue is empty; with a sync
    // waiting, until the `needed` bytes queued when it asked were read; with
    // none, until the flood budget is spent or a sync is asked for. Gives
    // the last sync ticket whose changes have all been delivered: `waiting`,
    // or one that `requested` gave out before the read that found the queue
    // empty.
    std::uint64_t drain(std::optional<std::size_t> needed, std::uint64_t waiting,
                        const std::function<std::uint64_t()>& requested);

    // The work that follows a drain: the re-walk after lost events, and when
    // a query waits, another try at the directories the watch limit refused.
    void finish_drain(bool is_sync_waiting);

    // Directories the watch limit refused are still without a watch.
    bool has_unwatched() const { return !unwatched_.empty(); }

private:
    static constexpr int NO_WATCH = -1;

    // One inotify watch: a directory below (or at) a root, or a file root.
    struct WatchedNode {
        int parent = NO_WATCH;  // the watch of the directory holding it
        std::string name;       // its name there
        std::vector<int> children;
        // Roots registered at exactly this directory or file, as they were given.
        std::vector<NativeString> roots;
        // The cookie of a moved-from event not yet matched by its moved-to.
        std::uint32_t move_cookie = 0;
        std::uint64_t walk_generation = 0;
        bool is_file = false;
    };

    enum class Report {
        Nothing,          // a registration: the client scans after its first answer
        NewDirectories,   // after lost events: what had no watch may hold unseen changes
        Everything,       // a directory that just appeared or moved
    };

    struct WalkOutcome {
        int start_wd = NO_WATCH;
        // The OS error that ends a registration.
        std::optional<int> error;
    };

    struct WalkStart {
        NativeString path;
        // Where the directory sits in the tree; a root keeps whatever place it has.
        bool is_root = false;
        int parent = NO_WATCH;
        std::string name;
    };

    struct UnwatchedDirectory {
        int parent;
        std::string name;
    };

    void handle_event(const inotify_event& event);
    void handle_directory_entry(int wd, const std::string& name, std::uint32_t mask, std::uint32_t cookie);
    void handle_self_gone(int wd, std::uint32_t mask);
    void handle_watch_removed(int wd);
    void handle_overflow();

    // Watches the directory and, unless already visited in this walk,
    // everything below it. A registration ends at any error at its start and
    // at the watch limit anywhere; later walks record what the limit refused
    // and go on.
    WalkOutcome walk(const WalkStart& start, Report report, bool is_registration, std::vector<int>* created);
    void watch_new_directory(int parent, const std::string& name);
    void rewalk_roots();
    void retry_unwatched();
    void note_unwatched(int parent, const std::string& name, const NativeString& path);

    void place(int wd, int parent, const std::string& name);
    void detach(int wd);
    void erase_node(int wd);
    bool is_ancestor_or_self(int ancestor, int wd) const;
    bool is_covered(int wd) const;
    int find_child(int parent, const std::string& name) const;
    void drop_subtree(int wd);
    void release_if_unneeded(int wd);
    void lose_roots_at(int wd);
    void lose_roots_in_subtree(int wd);
    void attach_root(int wd, const NativeString& root);

    std::vector<NativeString> paths_of(int wd) const;
    void report_entry(const std::vector<NativeString>& prefixes, std::string_view name);

    int inotify_fd_;
    DeliveryBatch deliveries_;
    std::vector<std::uint64_t> buffer_;  // 8-byte aligned, as inotify_event needs
    std::unordered_map<int, WatchedNode> nodes_;
    std::vector<int> root_wds_;
    std::unordered_map<std::uint32_t, int> pending_moves_;  // cookie -> moved directory
    std::vector<UnwatchedDirectory> unwatched_;
    std::uint64_t generation_ = 0;
    bool is_rewalk_needed_ = false;
    bool is_limit_failure_delivered_ = false;
};

}  // namespace tq::platform
