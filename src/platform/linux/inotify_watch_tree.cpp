#include "platform/linux/inotify_watch_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace tq::platform {

namespace {

constexpr std::uint32_t CHANGE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A root may be given through a link; everything below it is taken as it is.
constexpr std::uint32_t ROOT_DIRECTORY_MASK = CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t DIRECTORY_MASK = ROOT_DIRECTORY_MASK | IN_DONT_FOLLOW;
constexpr std::uint32_t FILE_MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// read() refuses a buffer that cannot hold the longest single event.
constexpr std::size_t MIN_READ_BUFFER_BYTES = sizeof(inotify_event) + NAME_MAX + 1;
// Under a flood with no sync waiting, the thread returns to its requests
// after this much.
constexpr std::size_t DRAIN_BUDGET_BYTES = 4 * 1024 * 1024;
// How long a walk goes on before it serves the kernel's queue and the syncs.
constexpr std::chrono::milliseconds PAUSE_INTERVAL{2};

const char* const NOT_A_FILE_OR_DIRECTORY = "Input watch path is neither a file nor a directory.";

class DirectoryStream {
public:
    explicit DirectoryStream(DIR* dir) : dir_(dir) {}
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    ~DirectoryStream() {
        if (dir_) ::closedir(dir_);
    }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

}  // namespace

InotifyWatchTree::InotifyWatchTree(int inotify_fd, const WatchCallback& callback, std::size_t read_buffer_bytes,
                                   WatcherChannel& channel)
    : inotify_fd_(inotify_fd),
      deliveries_(callback),
      channel_(channel),
      buffer_((std::max(read_buffer_bytes, MIN_READ_BUFFER_BYTES) + 7) / 8) {}

// ---- deliveries

void InotifyWatchTree::report_entry(const std::vector<NativeString>& prefixes, std::string_view name) {
    for (const auto& prefix : prefixes) deliveries_.push_path(join_native_path(prefix, name));
}

// The directory's path under every root above it, each spelled as that root
// was registered: nested roots may spell the same directory differently.
std::vector<NativeString> InotifyWatchTree::paths_of(int wd) const {
    std::vector<NativeString> paths;
    std::string below;
    for (int current = wd; current != NO_WATCH;) {
        auto found = nodes_.find(current);
        if (found == nodes_.end()) break;
        const WatchedNode& node = found->second;
        for (const auto& root : node.roots) {
            NativeString path = below.empty() ? root : join_native_path(root, below);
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
        if (nodes_.at(child).name == name) return child;
    }
    return NO_WATCH;
}

void InotifyWatchTree::detach(int wd) {
    WatchedNode& node = nodes_.at(wd);
    if (node.parent == NO_WATCH) return;
    auto& siblings = nodes_.at(node.parent).children;
    auto found = std::find(siblings.begin(), siblings.end(), wd);
    if (found != siblings.end()) {
        *found = siblings.back();
        siblings.pop_back();
    }
    node.parent = NO_WATCH;
}

// Forgets a watch the kernel no longer has, or is told to remove; what was
// below it stays, without a parent, for the caller to settle.
void InotifyWatchTree::erase_node(int wd) {
    detach(wd);
    WatchedNode& node = nodes_.at(wd);
    if (node.move_cookie != 0) pending_moves_.erase(node.move_cookie);
    for (int child : node.children) nodes_.at(child).parent = NO_WATCH;
    nodes_.erase(wd);
}

void InotifyWatchTree::place(int wd, int parent, const std::string& name) {
    WatchedNode& node = nodes_.at(wd);
    if (node.parent == parent && node.name == name) return;
    detach(wd);
    node.name = name;
    node.parent = parent;
    nodes_.at(parent).children.push_back(wd);
}

// Removes the watches of a subtree that no root needs any more. A nested
// root inside it keeps its own subtree.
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
        if (node.move_cookie != 0) pending_moves_.erase(node.move_cookie);
        // The kernel confirms with IN_IGNORED, which then finds no node.
        ::inotify_rm_watch(inotify_fd_, current);
        nodes_.erase(found);
    }
}

void InotifyWatchTree::release_if_unneeded(int wd) {
    if (nodes_.count(wd) != 0 && !is_covered(wd)) drop_subtree(wd);
}

void InotifyWatchTree::lose_roots_at(int wd) {
    auto found = nodes_.find(wd);
    if (found == nodes_.end() || found->second.roots.empty()) return;
    std::vector<NativeString> lost;
    lost.swap(found->second.roots);
    root_wds_.erase(std::remove(root_wds_.begin(), root_wds_.end(), wd), root_wds_.end());
    for (auto& root : lost) deliveries_.deliver(WatchRootLost{std::move(root)});
}

// Roots inside a directory that moved or left no longer exist where they were registered.
void InotifyWatchTree::lose_roots_in_subtree(int wd) {
    std::vector<int> roots = root_wds_;
    for (int root : roots) {
        if (is_ancestor_or_self(wd, root)) lose_roots_at(root);
    }
}

bool InotifyWatchTree::is_attached(int wd, const NativeString& root) const {
    auto found = nodes_.find(wd);
    if (found == nodes_.end()) return false;
    const auto& texts = found->second.roots;
    return std::find(texts.begin(), texts.end(), root) != texts.end();
}

void InotifyWatchTree::detach_root_text(int wd, const NativeString& root) {
    if (!is_attached(wd, root)) return;
    auto& texts = nodes_.at(wd).roots;
    auto found = std::find(texts.begin(), texts.end(), root);
    texts.erase(found);
    if (texts.empty()) root_wds_.erase(std::remove(root_wds_.begin(), root_wds_.end(), wd), root_wds_.end());
    release_if_unneeded(wd);
}

void InotifyWatchTree::attach_root(int wd, const NativeString& root) {
    std::vector<int> roots = root_wds_;
    for (int other : roots) {
        // The text now names another directory or file.
        if (other != wd) detach_root_text(other, root);
    }
    auto& texts = nodes_.at(wd).roots;
    if (std::find(texts.begin(), texts.end(), root) == texts.end()) texts.push_back(root);
    if (std::find(root_wds_.begin(), root_wds_.end(), wd) == root_wds_.end()) root_wds_.push_back(wd);
}

// ---- walking

InotifyWatchTree::Visit InotifyWatchTree::visit(const WalkItem& item, std::vector<WalkItem>& queue,
                                                bool is_registration, bool is_start) {
    Visit outcome;
    bool is_root = !item.root.empty();
    NativeString path;
    if (is_root) {
        path = item.root;
    } else {
        // A parent gone since this was queued was deleted or moved away.
        auto parent_paths = paths_of(item.parent);
        if (parent_paths.empty()) return outcome;
        path = join_native_path(parent_paths.front(), item.name);
    }

    int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), is_root ? ROOT_DIRECTORY_MASK : DIRECTORY_MASK);
    if (wd < 0) {
        int code = errno;
        if (code == ENOSPC) {
            if (is_registration) {
                outcome.error = code;
            } else {
                note_unwatched(item.parent, item.name, path);
            }
        } else if (is_start) {
            outcome.error = code;
        }
        // Gone, replaced by a file, or unreadable: its parent's events tell
        // when that changes (a chmod arrives as IN_ATTRIB there).
        return outcome;
    }
    outcome.is_new = nodes_.try_emplace(wd).second;
    outcome.wd = wd;
    if (!is_root) {
        // A bind mount can show a directory inside itself: never make a cycle.
        if (!outcome.is_new && is_ancestor_or_self(wd, item.parent)) return outcome;
        place(wd, item.parent, item.name);
    }
    WatchedNode& node = nodes_.at(wd);
    if (node.walk_generation >= item.generation) return outcome;
    node.walk_generation = item.generation;

    // Listed only now that the watch exists, so that nothing created in
    // between is missed: it is either listed here or reported by the watch.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
    int dir_fd = ::open(path.c_str(), flags);
    if (dir_fd < 0) {
        if (is_start) outcome.error = errno;
        return outcome;
    }
    DirectoryStream dir(::fdopendir(dir_fd));
    if (!dir.get()) {
        if (is_start) outcome.error = errno;
        ::close(dir_fd);
        return outcome;
    }
    bool is_listed = item.report == Report::Everything || (item.report == Report::NewDirectories && outcome.is_new);
    std::vector<NativeString> prefixes;
    if (is_listed) prefixes = paths_of(wd);
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (is_listed) report_entry(prefixes, name);
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            is_directory =
                ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        if (is_directory) queue.push_back({wd, std::string(name), {}, item.generation, item.report});
    }
    return outcome;
}

void InotifyWatchTree::run_walks() {
    next_pause_ = std::chrono::steady_clock::now() + PAUSE_INTERVAL;
    while (!event_walks_.empty() || !registration_walk_.empty()) {
        bool is_registration = event_walks_.empty();
        auto& queue = is_registration ? registration_walk_ : event_walks_;
        WalkItem item = std::move(queue.back());
        queue.pop_back();
        Visit outcome = visit(item, queue, is_registration, false);
        if (outcome.error) {
            registration_error_ = outcome.error;
            registration_walk_.clear();
        }
        finish_round_if_done();
        if (std::chrono::steady_clock::now() >= next_pause_) {
            pause();
            next_pause_ = std::chrono::steady_clock::now() + PAUSE_INTERVAL;
        }
    }
}

void InotifyWatchTree::pause() {
    WatcherChannel::Requests requests = channel_.begin_drain();
    std::optional<std::size_t> needed;
    if (requests.has_sync_waiting()) needed = queued_bytes();
    std::uint64_t covered = read_events(needed, requests.sync_target);
    round_covered_ = std::max(round_covered_.value_or(0), covered);
    finish_round_if_done();
}

// While a re-walk is due or a directory has no watch, the tickets wait for
// catch_up(), which settles both.
void InotifyWatchTree::finish_round_if_done() {
    if (!round_covered_ || !event_walks_.empty() || is_rewalk_needed_ || !unwatched_.empty()) return;
    deliveries_.flush();
    channel_.finish_drain(*round_covered_, true);
    round_covered_.reset();
}

void InotifyWatchTree::queue_walk(int parent, const std::string& name) {
    event_walks_.push_back({parent, name, {}, ++generation_, Report::Everything});
}

void InotifyWatchTree::note_unwatched(int parent, const std::string& name, const NativeString& path) {
    unwatched_.push_back({parent, name});
    if (is_limit_failure_delivered_) return;
    is_limit_failure_delivered_ = true;
    deliveries_.deliver(WatchFailure{WatchError{WatchErrorKind::MaxFilesWatch, "", {path}}});
}

// While a directory has no watch, nothing reported can be trusted: every
// query that waits for the watcher tries again and, failing, flags every root.
void InotifyWatchTree::retry_unwatched() {
    while (!unwatched_.empty()) {
        UnwatchedDirectory directory = std::move(unwatched_.back());
        unwatched_.pop_back();
        if (nodes_.count(directory.parent) == 0) continue;
        std::size_t before = unwatched_.size();
        queue_walk(directory.parent, directory.name);
        run_walks();
        if (unwatched_.size() > before) return;
    }
}

void InotifyWatchTree::rewalk_roots() {
    std::uint64_t generation = ++generation_;
    std::vector<int> roots = root_wds_;
    for (int root_wd : roots) {
        auto found = nodes_.find(root_wd);
        if (found == nodes_.end() || found->second.roots.empty()) continue;
        NativeString path = found->second.roots.front();
        bool is_file = found->second.is_file;
        // The root must still be the directory or file it was.
        int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), is_file ? FILE_MASK : ROOT_DIRECTORY_MASK);
        if (wd != root_wd) {
            if (wd >= 0 && nodes_.count(wd) == 0) ::inotify_rm_watch(inotify_fd_, wd);
            lose_roots_at(root_wd);
            continue;
        }
        if (is_file) {
            found->second.walk_generation = generation;
        } else {
            event_walks_.push_back({NO_WATCH, {}, path, generation, Report::NewDirectories});
        }
    }
    run_walks();
    // What the walks that events asked for meanwhile visited is current too.
    std::vector<int> stale;
    for (const auto& [wd, node] : nodes_) {
        if (node.walk_generation < generation) stale.push_back(wd);
    }
    for (int wd : stale) {
        if (nodes_.count(wd) != 0) drop_subtree(wd);
    }
}

Result<void> InotifyWatchTree::register_root(const NativeString& root) {
    struct stat info;
    if (::stat(root.c_str(), &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
        return Error(NOT_A_FILE_OR_DIRECTORY);
    }
    auto registration_error = [](int code) {
        if (code == ENOSPC) return Error(watch_error_text(WatchError{WatchErrorKind::MaxFilesWatch, "", {}}));
        return platform::os_error(code);
    };
    if (S_ISREG(info.st_mode)) {
        int wd = ::inotify_add_watch(inotify_fd_, root.c_str(), FILE_MASK);
        if (wd < 0) return registration_error(errno);
        nodes_[wd].is_file = true;
        attach_root(wd, root);
        return {};
    }
    WalkItem start{NO_WATCH, {}, root, ++generation_, Report::Nothing};
    Visit first = visit(start, registration_walk_, true, true);
    if (first.error) {
        registration_walk_.clear();
        if (first.is_new) {
            ::inotify_rm_watch(inotify_fd_, first.wd);
            erase_node(first.wd);
        }
        return registration_error(*first.error);
    }
    // Attached before the rest of the walk, so that the events handled in
    // its pauses find the directories already watched under their root.
    bool was_attached = is_attached(first.wd, root);
    attach_root(first.wd, root);
    registration_error_.reset();
    run_walks();
    if (auto error = std::exchange(registration_error_, std::nullopt)) {
        // What it added is released, unless another root covers it.
        if (!was_attached) detach_root_text(first.wd, root);
        return registration_error(*error);
    }
    // Deleted or moved away during the walk: its loss was delivered before
    // the caller knew the root, who learns it here instead.
    if (!is_attached(first.wd, root)) return Error(NOT_A_FILE_OR_DIRECTORY);
    return {};
}

// ---- events

std::size_t InotifyWatchTree::queued_bytes() const {
    int queued = 0;
    if (::ioctl(inotify_fd_, FIONREAD, &queued) < 0) return 1;
    return static_cast<std::size_t>(queued);
}

std::uint64_t InotifyWatchTree::read_events(std::optional<std::size_t> needed, std::uint64_t waiting) {
    std::size_t total = 0;
    auto* bytes = reinterpret_cast<char*>(buffer_.data());
    std::size_t capacity = buffer_.size() * sizeof(std::uint64_t);
    while (true) {
        // A sync asked for before a read that finds nothing has had every
        // change it waits for read, even one that came mid-drain.
        std::uint64_t asked_before_read = channel_.syncs_requested();
        // A sync asked for during a flood's drain ends it here: the next pass
        // reads what was queued when it asked, not the rest of the budget.
        if (!needed && asked_before_read > waiting) return waiting;
        ssize_t length = ::read(inotify_fd_, bytes, capacity);
        if (length < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                deliveries_.deliver(
                    WatchFailure{WatchError{WatchErrorKind::Io, platform::last_os_error().message(), {}}});
            }
            return asked_before_read;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto& event = *reinterpret_cast<const inotify_event*>(bytes + offset);
            handle_event(event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
        deliveries_.flush();
        total += static_cast<std::size_t>(length);
        // A waiting query is answered as soon as what it waits for is in,
        // not after a flood's worth of newer events.
        if (needed ? total >= *needed : total >= DRAIN_BUDGET_BYTES) return waiting;
    }
}

void InotifyWatchTree::catch_up(const WatcherChannel::Requests& requests) {
    // inotify queues an event before the call that caused it returns:
    // reading what is queued now covers every change the waiting queries
    // completed before asking.
    std::optional<std::size_t> needed;
    if (requests.has_sync_waiting()) needed = queued_bytes();
    std::uint64_t covered = read_events(needed, requests.sync_target);
    run_walks();
    while (std::exchange(is_rewalk_needed_, false)) rewalk_roots();
    if (covered > requests.syncs_completed) retry_unwatched();
    deliveries_.flush();
    is_limit_failure_delivered_ = false;
    // Every walk has ended: what the pauses read is handled too.
    covered = std::max(covered, std::exchange(round_covered_, std::nullopt).value_or(0));
    channel_.finish_drain(covered, unwatched_.empty());
}

void InotifyWatchTree::handle_event(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        handle_overflow();
        return;
    }
    auto found = nodes_.find(event.wd);
    if (found == nodes_.end()) return;
    // The name is padded with NULs up to the record's length.
    std::string name = event.len > 0 ? std::string(event.name) : std::string();
    if (!name.empty()) {
        report_entry(paths_of(event.wd), name);
        if (event.mask & IN_ISDIR) handle_directory_entry(event.wd, name, event.mask, event.cookie);
        return;
    }
    // Without a name the event concerns the watched directory or file itself.
    // Its changes also arrive, named, at its parent: only its loss matters here.
    if (event.mask & IN_IGNORED) {
        handle_watch_removed(event.wd);
    } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        handle_self_gone(event.wd, event.mask);
    }
}

// The kernel sends IN_MOVED_FROM, IN_MOVED_TO (when the target directory is
// watched) and then IN_MOVE_SELF on the moved directory, in that order, though
// not necessarily within one read.
void InotifyWatchTree::handle_directory_entry(int wd, const std::string& name, std::uint32_t mask,
                                              std::uint32_t cookie) {
    if (mask & IN_MOVED_FROM) {
        int child = find_child(wd, name);
        if (child == NO_WATCH) return;
        nodes_.at(child).move_cookie = cookie;
        pending_moves_[cookie] = child;
    } else if (mask & IN_MOVED_TO) {
        auto pending = pending_moves_.find(cookie);
        if (pending == pending_moves_.end()) {
            queue_walk(wd, name);
            return;
        }
        int child = pending->second;
        pending_moves_.erase(pending);
        nodes_.at(child).move_cookie = 0;
        if (is_ancestor_or_self(child, wd)) return;
        lose_roots_in_subtree(child);
        place(child, wd, name);
        // Everything below now has new names; the watches stay as they are.
        queue_walk(wd, name);
    } else if (mask & IN_CREATE) {
        queue_walk(wd, name);
    } else if (mask & IN_ATTRIB) {
        // A directory that could not be watched may have become readable.
        if (find_child(wd, name) == NO_WATCH) queue_walk(wd, name);
    }
}

void InotifyWatchTree::handle_self_gone(int wd, std::uint32_t mask) {
    WatchedNode& node = nodes_.at(wd);
    if ((mask & IN_MOVE_SELF) && node.move_cookie != 0) {
        // Moved out of every watched directory: no moved-to came before this.
        pending_moves_.erase(node.move_cookie);
        node.move_cookie = 0;
        lose_roots_in_subtree(wd);
        drop_subtree(wd);
        return;
    }
    if (node.roots.empty()) return;
    lose_roots_at(wd);
    release_if_unneeded(wd);
}

void InotifyWatchTree::handle_watch_removed(int wd) {
    lose_roots_at(wd);
    std::vector<int> children = nodes_.at(wd).children;
    erase_node(wd);
    for (int child : children) release_if_unneeded(child);
}

// Events were dropped: what was reported cannot be trusted, and directories
// created meanwhile have no watch yet.
void InotifyWatchTree::handle_overflow() {
    WatchEvent rescan;
    rescan.needs_rescan = true;
    deliveries_.deliver(std::move(rescan));
    for (auto& [cookie, wd] : pending_moves_) {
        auto found = nodes_.find(wd);
        if (found != nodes_.end()) found->second.move_cookie = 0;
    }
    pending_moves_.clear();
    is_rewalk_needed_ = true;
}

}  // namespace tq::platform
