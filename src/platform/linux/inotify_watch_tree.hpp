#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/delivery_batch.hpp"
#include "platform/native_string.hpp"

namespace tq::platform {

// The watches of one inotify descriptor as the tree of directories they form
// below the registered roots, and what inotify's events do to it: the paths
// they name, the moves they make, the roots they lose. It makes no system
// call; what it needs of the kernel it asks of its owner through Actions, so
// a test can drive it with a scripted stream of events.
class InotifyWatchTree {
public:
    static constexpr int NO_WATCH = -1;

    class Actions {
    public:
        // The watch is no longer needed; the kernel confirms its removal with
        // IN_IGNORED, which then finds no node.
        virtual void remove_watch(int wd) = 0;
        // A directory appeared, moved, or may have become readable under the
        // watched directory `parent`: it must be watched and listed.
        virtual void walk(int parent, const std::string& name) = 0;
        // The tree held a directory at a place it had left with no event
        // saying so: every root must be walked again.
        virtual void rewalk() = 0;
        // Whether the directory named `name` in the watched directory
        // `parent` is now another than the one watched as `wd`; false when
        // nothing is there.
        virtual bool is_other_directory_at(int wd, int parent, const std::string& name) = 0;

    protected:
        ~Actions() = default;
    };

    // `deliveries` and `actions` must outlive the tree.
    InotifyWatchTree(DeliveryBatch& deliveries, Actions& actions);

    // ---- events

    // One event as the kernel queued it; `name` is empty when the event
    // concerns the watched directory or file itself. An overflow is not one.
    void handle_event(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name);

    // Events were lost: no moved-from seen so far will meet its moved-to.
    void forget_moves();

    // ---- what walks find

    bool contains(int wd) const { return nodes_.count(wd) != 0; }
    // Below a root: paths_of() gives at least one path.
    bool is_covered(int wd) const;
    // A node for the watch the kernel gave; false if it already had one.
    bool add_watch(int wd);
    void mark_file(int wd) { nodes_.at(wd).is_file = true; }
    bool is_file(int wd) const { return nodes_.at(wd).is_file; }
    enum class Placement {
        Placed,    // the watch is there now: list it
        Deferred,  // it moved there, and moves there when its move's events are handled
        Refused,   // a cycle: a bind mount can show a directory inside itself
    };
    // Puts a watch a walk found as `name` in `parent` there. A watch the tree
    // holds elsewhere moved since the events queued before the move were
    // named: those must still be named with the old place, so the new one is
    // taken only when the move's own event comes, and the walk it then asks
    // for lists the directory. After lost events (`is_after_loss`) no such
    // event may come: the place is taken at once.
    Placement place_found(int wd, int parent, const std::string& name, bool is_after_loss);
    // Removes the watches of the directories that moved out of every
    // watched directory and that no walk found again: call it when no walk
    // is left that could. Their nodes go with the kernel's IN_IGNORED.
    void drop_lost_moves();
    bool has_lost_moves() const { return !moved_out_.empty(); }
    // Records that a walk of `generation` reached the watch; false if this
    // walk or a later one already had.
    bool mark_walked(int wd, std::uint64_t generation);
    // Drops every watch no walk of `generation` or later reached.
    void drop_unwalked(std::uint64_t generation);
    // Forgets a watch the kernel no longer has; what was below it stays,
    // without a parent, for the caller to settle.
    void erase_node(int wd);

    // The directory's path under every root above it, each spelled as that
    // root was registered: nested roots may spell the same directory
    // differently. Empty for a watch the tree does not hold.
    std::vector<NativeString> paths_of(int wd) const;
    void report_entry(const std::vector<NativeString>& prefixes, std::string_view name);

    // ---- roots

    const std::vector<int>& root_watches() const { return root_wds_; }
    // The roots registered at exactly this watch, as they were given.
    const std::vector<NativeString>& roots_at(int wd) const { return nodes_.at(wd).roots; }
    // The watch the root's text names, or NO_WATCH.
    int root_watch(const NativeString& root) const;
    bool is_attached(int wd, const NativeString& root) const { return wd != NO_WATCH && root_watch(root) == wd; }
    // The watches of the roots at `wd` and above it, innermost first.
    std::vector<int> root_watches_above(int wd) const;
    // The root's text now names this watch, and no other.
    void attach_root(int wd, const NativeString& root);
    // Releases what only this root needed.
    void detach_root(int wd, const NativeString& root);
    // The roots at the watch are delivered lost.
    void lose_roots_at(int wd);

private:
    // One inotify watch: a directory below (or at) a root, or a file root.
    struct WatchedNode {
        int parent = NO_WATCH;  // the watch of the directory holding it
        std::string name;       // its name there
        std::vector<int> children;
        std::vector<NativeString> roots;
        // The cookie of a moved-from event not yet matched by its moved-to.
        std::uint32_t move_cookie = 0;
        std::uint64_t walk_generation = 0;
        bool is_file = false;
        // Placed by a moved-to whose move-self is still to come.
        bool is_move_self_expected = false;
        // Removed, but kept until the kernel's IN_IGNORED for it is read.
        bool is_watch_removed = false;
    };

    struct Place {
        int parent;
        std::string name;
    };

    void handle_directory_entry(int wd, const std::string& name, std::uint32_t mask, std::uint32_t cookie);
    void handle_move_self(int wd, std::optional<Place> arrival);
    void handle_self_gone(int wd);
    void handle_watch_removed(int wd);
    // The directory moved to `parent`/`name`, which a moved-to named.
    void arrive(int wd, int parent, const std::string& name);
    // Takes the place a walk found for the moved directory, or holds it
    // until a walk finds it.
    void settle_move(int wd);
    // What was reported may have been named wrongly, or not at all: every
    // root is rescanned.
    void deliver_rescan();
    // Collects an event below a directory held after a move out, if the
    // watch is below one; its name relative to that directory.
    bool hold_if_moved_out(int wd, std::string_view name);

    void place(int wd, int parent, const std::string& name);
    // The next walk to reach them lists the directory and all below it.
    void forget_walks_below(int wd);
    void detach(int wd);
    bool is_ancestor_or_self(int ancestor, int wd) const;
    int find_child(int parent, const std::string& name) const;
    // Removes the watches of a subtree that no root needs any more. A nested
    // root inside it keeps its own subtree.
    void drop_subtree(int wd);
    void release_if_unneeded(int wd);
    // Removes the watches of a subtree that moved out of every root, but
    // keeps it until the kernel confirms each removal.
    void remove_watches_below(int wd);
    void forget(int wd);
    // Roots inside a directory that moved or left no longer exist where they
    // were registered.
    void lose_roots_in_subtree(int wd);
    // Forgets that the text names `wd`, if it does.
    void unmap_root(int wd, const NativeString& root);

    DeliveryBatch& deliveries_;
    Actions& actions_;
    std::unordered_map<int, WatchedNode> nodes_;
    std::vector<int> root_wds_;
    // Each registered root's text and the one watch it names, so that a
    // registration among thousands of roots costs no scan of them.
    std::unordered_map<NativeString, int> watch_of_root_;
    std::unordered_map<std::uint32_t, int> pending_moves_;  // cookie -> moved directory
    // A moved-to that matched no moved-from, for the move-self that may follow.
    std::optional<Place> arrival_;
    // Watched directories a walk found at another place than the tree's.
    std::unordered_map<int, Place> found_elsewhere_;
    // Directories moved out of every watched directory, as far as the events
    // tell: a walk queued before the move may still find them in a new
    // directory. Their watches stay, and what happens below them is held,
    // relative to them, until then.
    std::unordered_map<int, std::vector<std::string>> moved_out_;
};

}  // namespace tq::platform
