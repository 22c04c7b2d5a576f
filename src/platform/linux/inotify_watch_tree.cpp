#include "platform/linux/inotify_watch_tree.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace tq::platform {

InotifyWatchTree::InotifyWatchTree(DeliveryBatch& deliveries, Actions& actions)
    : deliveries_(deliveries), actions_(actions) {}

// ---- deliveries

void InotifyWatchTree::report_entry(const std::vector<NativeString>& prefixes, std::string_view name) {
    for (const auto& prefix : prefixes) deliveries_.push_path(join_native_path(prefix, name));
}

// Climbs from the watch to the top, collecting the relative path in `below`. With root "/a" at
// watch 1, its child 2 named "b" and that one's child 3 named "c", paths_of(3) builds "c", then
// "b/c", and joins the latter to "/a".
std::vector<NativeString> InotifyWatchTree::paths_of(int wd) const {
    std::vector<NativeString> paths;
    std::string below;
    for (int current = wd; current != NO_WATCH;) {
        auto found = nodes_.find(current);
        if (found == nodes_.end()) break;
        const WatchedNode& node = found->second;
        for (const auto& root : node.roots) {
            NativeString path = below.empty() ? root : join_native_path(root, below);
            // Nested roots "/a" and "/a/b" both spell the same entry below b; keeping it once
            // avoids reporting one event twice.
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
        }
        below = below.empty() ? node.name : node.name + '/' + below;
        current = node.parent;
    }
    return paths;
}

// ---- the tree

bool InotifyWatchTree::is_ancestor_or_self(int ancestor, int wd) const {
    for (int current = wd; current != NO_WATCH;) {
        if (current == ancestor) return true;
        auto found = nodes_.find(current);
        if (found == nodes_.end()) return false;
        current = found->second.parent;
    }
    return false;
}

// A root at the watch itself counts as well as one above it. A detached subtree has nothing above
// it, so only its own top can cover it.
bool InotifyWatchTree::is_covered(int wd) const {
    for (int current = wd; current != NO_WATCH;) {
        auto found = nodes_.find(current);
        if (found == nodes_.end()) return false;
        if (!found->second.roots.empty()) return true;
        current = found->second.parent;
    }
    return false;
}

int InotifyWatchTree::find_child(int parent, const std::string& name) const {
    auto found = nodes_.find(parent);
    if (found == nodes_.end()) return NO_WATCH;
    for (int child : found->second.children) {
        // Throws if a listed child has no node, so whoever erases a node must also take it out of
        // its parent's list.
        if (nodes_.at(child).name == name) return child;
    }
    return NO_WATCH;
}

void InotifyWatchTree::detach(int wd) {
    WatchedNode& node = nodes_.at(wd);
    if (node.parent == NO_WATCH) return;
    auto& siblings = nodes_.at(node.parent).children;
    auto found = std::find(siblings.begin(), siblings.end(), wd);
    // Sibling order carries no meaning, so the last one fills the gap: taking 5 out of {4, 5, 6,
    // 7} leaves {4, 7, 6}.
    if (found != siblings.end()) {
        *found = siblings.back();
        siblings.pop_back();
    }
    node.parent = NO_WATCH;
}

void InotifyWatchTree::forget(int wd) {
    WatchedNode& node = nodes_.at(wd);
    if (!node.roots.empty()) {
        for (const auto& root : node.roots) unmap_root(wd, root);
        root_wds_.erase(std::remove(root_wds_.begin(), root_wds_.end(), wd), root_wds_.end());
    }
    if (node.move_cookie != 0) pending_moves_.erase(node.move_cookie);
    found_elsewhere_.erase(wd);
    moved_out_.erase(wd);
}

void InotifyWatchTree::erase_node(int wd) {
    detach(wd);
    forget(wd);
    // The children must not keep the number of an erased parent: detach looks the parent up and
    // would throw.
    for (int child : nodes_.at(wd).children) nodes_.at(child).parent = NO_WATCH;
    nodes_.erase(wd);
}

// Both watches must have nodes, and `parent` must not lie at or below `wd`: a cycle would keep the
// loops that climb parent links from ending. Callers check this with is_ancestor_or_self first.
void InotifyWatchTree::place(int wd, int parent, const std::string& name) {
    WatchedNode& node = nodes_.at(wd);
    if (node.parent == parent && node.name == name) return;
    detach(wd);
    node.name = name;
    node.parent = parent;
    nodes_.at(parent).children.push_back(wd);
}

bool InotifyWatchTree::add_watch(int wd) { return nodes_.try_emplace(wd).second; }

InotifyWatchTree::Placement InotifyWatchTree::place_found(int wd, int parent, const std::string& name,
                                                          bool is_after_loss) {
    if (is_ancestor_or_self(wd, parent)) return Placement::Refused;
    if (auto held = moved_out_.find(wd); held != moved_out_.end()) {
        std::vector<std::string> below = std::move(held->second);
        moved_out_.erase(held);
        place(wd, parent, name);
        // A walk may have listed it where it was after the walk that found
        // it here was queued: that one lists it, and all below it, again
        // under their new names.
        forget_walks_below(wd);
        auto prefixes = paths_of(wd);
        for (const auto& relative : below) report_entry(prefixes, relative);
        return Placement::Placed;
    }
    const WatchedNode& node = nodes_.at(wd);
    bool is_unplaced = node.parent == NO_WATCH;
    if (is_unplaced || is_after_loss || (node.parent == parent && node.name == name)) {
        found_elsewhere_.erase(wd);
        place(wd, parent, name);
        return Placement::Placed;
    }
    found_elsewhere_.insert_or_assign(wd, Place{parent, name});
    return Placement::Deferred;
}

void InotifyWatchTree::drop_lost_moves() {
    while (!moved_out_.empty()) {
        int wd = moved_out_.begin()->first;
        moved_out_.erase(moved_out_.begin());
        remove_watches_below(wd);
    }
}

// The events the kernel queued for a watch before its removal are still
// read, then IN_IGNORED: until then the directory may come back into a root
// by a move whose events are among them.
void InotifyWatchTree::remove_watches_below(int wd) {
    std::vector<int> pending{wd};
    while (!pending.empty()) {
        int current = pending.back();
        pending.pop_back();
        WatchedNode& node = nodes_.at(current);
        if (node.is_watch_removed) continue;
        if (current != wd && !node.roots.empty()) {
            detach(current);
            continue;
        }
        pending.insert(pending.end(), node.children.begin(), node.children.end());
        forget(current);
        node.move_cookie = 0;
        node.is_watch_removed = true;
        actions_.remove_watch(current);
    }
}

bool InotifyWatchTree::mark_walked(int wd, std::uint64_t generation) {
    WatchedNode& node = nodes_.at(wd);
    // With 3 stored, generations 2 and 3 return false, while 4 is stored and returns true. A new
    // node holds 0, so walks have to count from 1.
    if (node.walk_generation >= generation) return false;
    node.walk_generation = generation;
    return true;
}

void InotifyWatchTree::forget_walks_below(int wd) {
    std::vector<int> pending{wd};
    while (!pending.empty()) {
        WatchedNode& node = nodes_.at(pending.back());
        pending.pop_back();
        node.walk_generation = 0;
        pending.insert(pending.end(), node.children.begin(), node.children.end());
    }
}

void InotifyWatchTree::drop_unwalked(std::uint64_t generation) {
    // Collected first, since drop_subtree erases from the map being iterated. Dropping a directory
    // may also take stale ones below it, hence the second lookup before each drop.
    std::vector<int> stale;
    for (const auto& [wd, node] : nodes_) {
        if (node.walk_generation < generation) stale.push_back(wd);
    }
    for (int wd : stale) {
        if (nodes_.count(wd) != 0) drop_subtree(wd);
    }
}

void InotifyWatchTree::drop_subtree(int wd) {
    detach(wd);
    std::vector<int> pending{wd};
    while (!pending.empty()) {
        int current = pending.back();
        pending.pop_back();
        auto found = nodes_.find(current);
        if (found == nodes_.end()) continue;
        WatchedNode& node = found->second;
        if (current != wd && !node.roots.empty()) {
            node.parent = NO_WATCH;
            continue;
        }
        pending.insert(pending.end(), node.children.begin(), node.children.end());
        forget(current);
        if (!node.is_watch_removed) actions_.remove_watch(current);
        nodes_.erase(found);
    }
}

void InotifyWatchTree::release_if_unneeded(int wd) {
    if (nodes_.count(wd) != 0 && !is_covered(wd)) drop_subtree(wd);
}

// ---- roots

void InotifyWatchTree::lose_roots_at(int wd) {
    auto found = nodes_.find(wd);
    if (found == nodes_.end() || found->second.roots.empty()) return;
    std::vector<NativeString> lost;
    lost.swap(found->second.roots);
    root_wds_.erase(std::remove(root_wds_.begin(), root_wds_.end(), wd), root_wds_.end());
    for (auto& root : lost) {
        unmap_root(wd, root);
        deliveries_.deliver(WatchRootLost{std::move(root)});
    }
}

void InotifyWatchTree::lose_roots_in_subtree(int wd) {
    // A copy, because lose_roots_at removes entries from root_wds_ during the loop.
    std::vector<int> roots = root_wds_;
    for (int root : roots) {
        if (is_ancestor_or_self(wd, root)) lose_roots_at(root);
    }
}

int InotifyWatchTree::root_watch(const NativeString& root) const {
    auto found = watch_of_root_.find(root);
    return found == watch_of_root_.end() ? NO_WATCH : found->second;
}

void InotifyWatchTree::unmap_root(int wd, const NativeString& root) {
    auto found = watch_of_root_.find(root);
    if (found != watch_of_root_.end() && found->second == wd) watch_of_root_.erase(found);
}

std::vector<int> InotifyWatchTree::root_watches_above(int wd) const {
    std::vector<int> roots;
    for (int current = wd; current != NO_WATCH;) {
        auto found = nodes_.find(current);
        if (found == nodes_.end()) break;
        if (!found->second.roots.empty()) roots.push_back(current);
        current = found->second.parent;
    }
    return roots;
}

void InotifyWatchTree::detach_root(int wd, const NativeString& root) {
    if (!is_attached(wd, root)) return;
    auto& texts = nodes_.at(wd).roots;
    texts.erase(std::find(texts.begin(), texts.end(), root));
    watch_of_root_.erase(root);
    if (texts.empty()) root_wds_.erase(std::remove(root_wds_.begin(), root_wds_.end(), wd), root_wds_.end());
    release_if_unneeded(wd);
}

void InotifyWatchTree::attach_root(int wd, const NativeString& root) {
    int other = root_watch(root);
    if (other == wd) return;
    // The text now names another directory or file.
    if (other != NO_WATCH) detach_root(other, root);
    auto& texts = nodes_.at(wd).roots;
    if (texts.empty()) root_wds_.push_back(wd);
    texts.push_back(root);
    watch_of_root_.emplace(root, wd);
}

// ---- events

void InotifyWatchTree::handle_event(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name) {
    // Between a moved-to and the moved directory's move-self the kernel
    // queues nothing but, when the move replaced a watched directory, that
    // one's IN_ATTRIB (its link count); such an event names nothing.
    if (name.empty() && (mask & IN_ATTRIB)) return;
    std::optional<Place> arrival = std::exchange(arrival_, std::nullopt);
    if (nodes_.count(wd) == 0) return;
    if (!name.empty()) {
        auto prefixes = paths_of(wd);
        if (prefixes.empty()) {
            hold_if_moved_out(wd, name);
        } else {
            report_entry(prefixes, name);
        }
        if (mask & IN_ISDIR) handle_directory_entry(wd, std::string(name), mask, cookie);
        return;
    }
    // Without a name the event concerns the watched directory or file itself.
    // Its changes also arrive, named, at its parent: only its place matters here.
    if (mask & IN_IGNORED) {
        handle_watch_removed(wd);
    } else if (mask & IN_MOVE_SELF) {
        handle_move_self(wd, std::move(arrival));
    } else if (mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
        handle_self_gone(wd);
    }
}

// The kernel sends IN_MOVED_FROM (when the source directory is watched),
// IN_MOVED_TO (when the target directory is), then IN_MOVE_SELF on the moved
// directory, in that order and with nothing between them from the same
// rename, though not necessarily within one read. Seen on Linux 6.18:
// "mv x/d u/d; mv u/d w/d" with x and w watched, u not, queues
// MOVED_FROM(x, d), MOVE_SELF(d), MOVED_TO(w, d), MOVE_SELF(d).
void InotifyWatchTree::handle_directory_entry(int wd, const std::string& name, std::uint32_t mask,
                                              std::uint32_t cookie) {
    if (mask & IN_MOVED_FROM) {
        int child = find_child(wd, name);
        if (child == NO_WATCH) return;
        nodes_.at(child).move_cookie = cookie;
        pending_moves_[cookie] = child;
    } else if (mask & IN_MOVED_TO) {
        actions_.walk(wd, name);
        auto pending = pending_moves_.find(cookie);
        if (pending == pending_moves_.end()) {
            // From a directory not watched: the move-self that follows, if
            // the moved directory is watched, says which watch came here.
            arrival_ = Place{wd, name};
            return;
        }
        int child = pending->second;
        pending_moves_.erase(pending);
        nodes_.at(child).move_cookie = 0;
        if (is_ancestor_or_self(child, wd)) return;
        nodes_.at(child).is_move_self_expected = true;
        arrive(child, wd, name);
    } else if (mask & IN_CREATE) {
        actions_.walk(wd, name);
    } else if (mask & IN_ATTRIB) {
        // A directory that could not be watched may have become readable.
        if (find_child(wd, name) == NO_WATCH) actions_.walk(wd, name);
    }
}

void InotifyWatchTree::arrive(int wd, int parent, const std::string& name) {
    // Its watches were removed before this was read: what changed in it
    // since then is told by no event, and the walk of its new place lists
    // only what is still there.
    if (nodes_.at(wd).is_watch_removed) deliver_rescan();
    lose_roots_in_subtree(wd);
    if (auto held = moved_out_.find(wd); held != moved_out_.end()) {
        // Changes below it while no event told where it was happened at a
        // place nothing names.
        if (!held->second.empty()) deliver_rescan();
        moved_out_.erase(held);
    }
    place(wd, parent, name);
    // A walk that found it here need not move it again; one that found it
    // further on saw a later move, whose events are still to come.
    auto found = found_elsewhere_.find(wd);
    if (found != found_elsewhere_.end() && found->second.parent == parent && found->second.name == name) {
        found_elsewhere_.erase(found);
    }
    // Everything below now has new names, and the walk the moved-to asked
    // for lists it; the watches stay as they are.
}

void InotifyWatchTree::handle_move_self(int wd, std::optional<Place> arrival) {
    WatchedNode& node = nodes_.at(wd);
    // The move a moved-to already placed.
    if (std::exchange(node.is_move_self_expected, false)) return;
    // Moved out of a watched directory: into another one not watched (yet),
    // or out of every root, or to where a walk found it.
    if (node.move_cookie != 0) {
        settle_move(wd);
        return;
    }
    bool is_in_tree = node.parent != NO_WATCH && moved_out_.count(wd) == 0;
    if (is_in_tree && found_elsewhere_.count(wd) == 0 && !node.is_file) {
        // No moved-from told of this move, though the tree held the
        // directory in a watched one: a walk placed it where it went only
        // later, and events read since were named with that place.
        deliver_rescan();
        actions_.rewalk();
    }
    // A moved-to of a directory that was not watched has no move-self of
    // its own: the one that follows may be of another move, between
    // directories not watched, which queues nothing else ("mv u/g r/h; mv
    // u/f r/h/g/c", f watched, u and g not). Only the kernel can tell, while
    // the moved-to's directory is still there; once it has moved on too,
    // they are taken as one move.
    if (arrival && !node.is_file && contains(arrival->parent) && !is_ancestor_or_self(wd, arrival->parent) &&
        !actions_.is_other_directory_at(wd, arrival->parent, arrival->name)) {
        arrive(wd, arrival->parent, arrival->name);
        return;
    }
    if (auto held = moved_out_.find(wd); held != moved_out_.end()) {
        // Moved on between directories not watched: what happened at the
        // place it left cannot be named.
        if (!held->second.empty()) deliver_rescan();
        held->second.clear();
        return;
    }
    if (is_in_tree || found_elsewhere_.count(wd) != 0) {
        settle_move(wd);
        return;
    }
    handle_self_gone(wd);
}

void InotifyWatchTree::handle_self_gone(int wd) {
    if (nodes_.at(wd).roots.empty()) return;
    lose_roots_at(wd);
    release_if_unneeded(wd);
}

void InotifyWatchTree::deliver_rescan() {
    WatchEvent rescan;
    rescan.needs_rescan = true;
    deliveries_.deliver(std::move(rescan));
}

void InotifyWatchTree::settle_move(int wd) {
    WatchedNode& node = nodes_.at(wd);
    if (node.move_cookie != 0) pending_moves_.erase(std::exchange(node.move_cookie, 0));
    lose_roots_in_subtree(wd);
    if (auto found = found_elsewhere_.find(wd); found != found_elsewhere_.end()) {
        Place there = std::move(found->second);
        found_elsewhere_.erase(found);
        // Checked again because the tree may have changed since the walk: the noted parent may
        // have been dropped, or may now lie below this directory.
        if (contains(there.parent) && !is_ancestor_or_self(wd, there.parent)) {
            place(wd, there.parent, there.name);
            // Listed there only now: its walk left it, still named by its old place.
            actions_.walk(there.parent, there.name);
            return;
        }
    }
    // Without a parent the directory is the top of its tree, which is where hold_if_moved_out
    // looks for it. Names already held are kept by try_emplace.
    detach(wd);
    moved_out_.try_emplace(wd);
}

bool InotifyWatchTree::hold_if_moved_out(int wd, std::string_view name) {
    if (moved_out_.empty()) return false;
    std::string below(name);
    for (int current = wd;;) {
        auto found = nodes_.find(current);
        if (found == nodes_.end()) return false;
        const WatchedNode& node = found->second;
        // Only the top of a tree can be held. If watch 7 is held and its child 8 is named "x", an
        // event "f" at 8 is stored for 7 as "x/f". The top's own name is left out, as it may
        // change.
        if (node.parent == NO_WATCH) {
            auto held = moved_out_.find(current);
            if (held == moved_out_.end()) return false;
            held->second.push_back(std::move(below));
            return true;
        }
        below = node.name + '/' + below;
        current = node.parent;
    }
}

void InotifyWatchTree::handle_watch_removed(int wd) {
    lose_roots_at(wd);
    // Copied because erase_node destroys the list. Each child is then without a parent, so it
    // survives only if it is a root itself; deeper roots are kept by drop_subtree.
    std::vector<int> children = nodes_.at(wd).children;
    erase_node(wd);
    for (int child : children) release_if_unneeded(child);
}

void InotifyWatchTree::forget_moves() {
    for (auto& [cookie, wd] : pending_moves_) {
        auto found = nodes_.find(wd);
        // Cookie and map entry are cleared together, or a later move-self would be settled as part
        // of a forgotten move. The directories stay at their old places until a walk finds them
        // elsewhere or drop_unwalked removes them.
        if (found != nodes_.end()) found->second.move_cookie = 0;
    }
    pending_moves_.clear();
}

}  // namespace tq::platform
