// The recursive watcher on inotify: one descriptor for every root, one watch
// per directory, one thread that reads events and carries out registrations.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/watcher.hpp"

namespace tq {

namespace {

constexpr std::uint32_t CHANGE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A root may be given through a link; everything below it is taken as it is.
constexpr std::uint32_t ROOT_DIRECTORY_MASK = CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t DIRECTORY_MASK = ROOT_DIRECTORY_MASK | IN_DONT_FOLLOW;
constexpr std::uint32_t FILE_MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr std::size_t DEFAULT_READ_BUFFER_BYTES = 256 * 1024;
// read() refuses a buffer that cannot hold the longest single event.
constexpr std::size_t MIN_READ_BUFFER_BYTES = sizeof(inotify_event) + NAME_MAX + 1;
// Bounds the time one delivery holds the state lock.
constexpr std::size_t MAX_PATHS_PER_DELIVERY = 1024;
// Under a flood the thread returns to its requests after this much, once the
// bytes a waiting sync needs have been read.
constexpr std::size_t DRAIN_BUDGET_BYTES = 4 * 1024 * 1024;

constexpr int NO_PARENT = -1;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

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

// One inotify watch: a directory below (or at) a root, or a file root.
struct WatchedNode {
    int parent = NO_PARENT;  // the watch of the directory holding it
    std::string name;        // its name there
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
    int start_wd = -1;
    // The OS error that ends a registration.
    std::optional<int> error;
};

struct WalkStart {
    NativeString path;
    // Where the directory sits in the tree; a root keeps whatever place it has.
    bool is_root = false;
    int parent = NO_PARENT;
    std::string name;
};

// The watches, their tree, and the translation of inotify events into
// deliveries. Used by the watcher's thread alone.
class WatchTree {
public:
    WatchTree(int inotify_fd, const WatchCallback& callback, std::size_t read_buffer_bytes)
        : inotify_fd_(inotify_fd),
          callback_(callback),
          buffer_((std::max(read_buffer_bytes, MIN_READ_BUFFER_BYTES) + 7) / 8) {}

    Result<void> register_root(const NativeString& root);

    // Reads and delivers events until the queue is empty, or until at least
    // `needed` bytes were read and the flood budget is spent. Gives the last
    // sync ticket whose changes have all been delivered: `waiting`, or one
    // that `requested` gave out before the read that found the queue empty.
    std::uint64_t drain(std::size_t needed, std::uint64_t waiting, const std::function<std::uint64_t()>& requested);

    // The work that follows a drain: the re-walk after lost events, and when
    // a query waits, another try at the directories the watch limit refused.
    void finish_drain(bool is_sync_waiting);

    // Directories the watch limit refused are still without a watch.
    bool has_unwatched() const { return !unwatched_.empty(); }

private:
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
    void push_path(NativeString path);
    void flush();
    void deliver(WatchDelivery delivery);

    int inotify_fd_;
    const WatchCallback& callback_;
    std::vector<std::uint64_t> buffer_;  // 8-byte aligned, as inotify_event needs
    std::unordered_map<int, WatchedNode> nodes_;
    std::vector<int> root_wds_;
    std::unordered_map<std::uint32_t, int> pending_moves_;  // cookie -> moved directory
    std::vector<UnwatchedDirectory> unwatched_;
    std::vector<NativeString> batch_;
    std::uint64_t generation_ = 0;
    bool is_rewalk_needed_ = false;
    bool is_limit_failure_delivered_ = false;
};

// ---- deliveries

void WatchTree::deliver(WatchDelivery delivery) {
    flush();
    callback_(std::move(delivery));
}

void WatchTree::flush() {
    if (batch_.empty()) return;
    WatchEvent event;
    event.paths.swap(batch_);
    callback_(WatchDelivery(std::move(event)));
}

void WatchTree::push_path(NativeString path) {
    // Writes in small pieces repeat one name many times in a row.
    if (!batch_.empty() && batch_.back() == path) return;
    batch_.push_back(std::move(path));
    if (batch_.size() >= MAX_PATHS_PER_DELIVERY) flush();
}

void WatchTree::report_entry(const std::vector<NativeString>& prefixes, std::string_view name) {
    for (const auto& prefix : prefixes) push_path(join_native_path(prefix, name));
}

// The directory's path under every root above it, each spelled as that root
// was registered: nested roots may spell the same directory differently.
std::vector<NativeString> WatchTree::paths_of(int wd) const {
    std::vector<NativeString> paths;
    std::string below;
    for (int current = wd; current != NO_PARENT;) {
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

bool WatchTree::is_ancestor_or_self(int ancestor, int wd) const {
    for (int current = wd; current != NO_PARENT;) {
        if (current == ancestor) return true;
        auto found = nodes_.find(current);
        if (found == nodes_.end()) return false;
        current = found->second.parent;
    }
    return false;
}

bool WatchTree::is_covered(int wd) const {
    for (int current = wd; current != NO_PARENT;) {
        auto found = nodes_.find(current);
        if (found == nodes_.end()) return false;
        if (!found->second.roots.empty()) return true;
        current = found->second.parent;
    }
    return false;
}

int WatchTree::find_child(int parent, const std::string& name) const {
    auto found = nodes_.find(parent);
    if (found == nodes_.end()) return NO_PARENT;
    for (int child : found->second.children) {
        if (nodes_.at(child).name == name) return child;
    }
    return NO_PARENT;
}

void WatchTree::detach(int wd) {
    WatchedNode& node = nodes_.at(wd);
    if (node.parent == NO_PARENT) return;
    auto& siblings = nodes_.at(node.parent).children;
    auto found = std::find(siblings.begin(), siblings.end(), wd);
    if (found != siblings.end()) {
        *found = siblings.back();
        siblings.pop_back();
    }
    node.parent = NO_PARENT;
}

// Forgets a watch the kernel no longer has, or is told to remove; what was
// below it stays, without a parent, for the caller to settle.
void WatchTree::erase_node(int wd) {
    detach(wd);
    WatchedNode& node = nodes_.at(wd);
    if (node.move_cookie != 0) pending_moves_.erase(node.move_cookie);
    for (int child : node.children) nodes_.at(child).parent = NO_PARENT;
    nodes_.erase(wd);
}

void WatchTree::place(int wd, int parent, const std::string& name) {
    WatchedNode& node = nodes_.at(wd);
    if (node.parent == parent && node.name == name) return;
    detach(wd);
    node.name = name;
    node.parent = parent;
    nodes_.at(parent).children.push_back(wd);
}

// Removes the watches of a subtree that no root needs any more. A nested
// root inside it keeps its own subtree.
void WatchTree::drop_subtree(int wd) {
    detach(wd);
    std::vector<int> pending{wd};
    while (!pending.empty()) {
        int current = pending.back();
        pending.pop_back();
        auto found = nodes_.find(current);
        if (found == nodes_.end()) continue;
        WatchedNode& node = found->second;
        if (current != wd && !node.roots.empty()) {
            node.parent = NO_PARENT;
            continue;
        }
        pending.insert(pending.end(), node.children.begin(), node.children.end());
        if (node.move_cookie != 0) pending_moves_.erase(node.move_cookie);
        // The kernel confirms with IN_IGNORED, which then finds no node.
        ::inotify_rm_watch(inotify_fd_, current);
        nodes_.erase(found);
    }
}

void WatchTree::release_if_unneeded(int wd) {
    if (nodes_.count(wd) != 0 && !is_covered(wd)) drop_subtree(wd);
}

void WatchTree::lose_roots_at(int wd) {
    auto found = nodes_.find(wd);
    if (found == nodes_.end() || found->second.roots.empty()) return;
    std::vector<NativeString> lost;
    lost.swap(found->second.roots);
    root_wds_.erase(std::remove(root_wds_.begin(), root_wds_.end(), wd), root_wds_.end());
    for (auto& root : lost) deliver(WatchRootLost{std::move(root)});
}

// Roots inside a directory that moved or left no longer exist where they were registered.
void WatchTree::lose_roots_in_subtree(int wd) {
    std::vector<int> roots = root_wds_;
    for (int root : roots) {
        if (is_ancestor_or_self(wd, root)) lose_roots_at(root);
    }
}

void WatchTree::attach_root(int wd, const NativeString& root) {
    std::vector<int> roots = root_wds_;
    for (int other : roots) {
        if (other == wd) continue;
        auto& texts = nodes_.at(other).roots;
        auto found = std::find(texts.begin(), texts.end(), root);
        if (found == texts.end()) continue;
        // The text now names another directory or file.
        texts.erase(found);
        if (texts.empty()) root_wds_.erase(std::remove(root_wds_.begin(), root_wds_.end(), other), root_wds_.end());
        release_if_unneeded(other);
    }
    auto& texts = nodes_.at(wd).roots;
    if (std::find(texts.begin(), texts.end(), root) == texts.end()) texts.push_back(root);
    if (std::find(root_wds_.begin(), root_wds_.end(), wd) == root_wds_.end()) root_wds_.push_back(wd);
}

// ---- walking

WalkOutcome WatchTree::walk(const WalkStart& start, Report report, bool is_registration,
                            std::vector<int>* created) {
    WalkOutcome outcome;
    struct Item {
        NativeString path;
        int parent;
        std::string name;
    };
    std::vector<Item> pending;
    pending.push_back({start.path, start.parent, start.name});
    bool is_start = true;
    while (!pending.empty()) {
        Item item = std::move(pending.back());
        pending.pop_back();
        bool is_root = is_start && start.is_root;
        bool was_start = std::exchange(is_start, false);

        int wd = ::inotify_add_watch(inotify_fd_, item.path.c_str(), is_root ? ROOT_DIRECTORY_MASK : DIRECTORY_MASK);
        if (wd < 0) {
            int code = errno;
            if (code == ENOSPC) {
                if (is_registration) return {outcome.start_wd, code};
                note_unwatched(item.parent, item.name, item.path);
            } else if (is_registration && was_start) {
                return {outcome.start_wd, code};
            }
            // Gone, replaced by a file, or unreadable: its parent's events tell
            // when that changes (a chmod arrives as IN_ATTRIB there).
            continue;
        }
        auto [found, is_new] = nodes_.try_emplace(wd);
        if (is_new && created) created->push_back(wd);
        if (was_start) outcome.start_wd = wd;
        if (!is_root) {
            // A bind mount can show a directory inside itself: never make a cycle.
            if (!is_new && is_ancestor_or_self(wd, item.parent)) continue;
            place(wd, item.parent, item.name);
        }
        WatchedNode& node = nodes_.at(wd);
        if (node.walk_generation == generation_) continue;
        node.walk_generation = generation_;

        // Listed only now that the watch exists, so that nothing created in
        // between is missed: it is either listed here or reported by the watch.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
        int dir_fd = ::open(item.path.c_str(), flags);
        if (dir_fd < 0) {
            if (is_registration && was_start) return {outcome.start_wd, errno};
            continue;
        }
        DirectoryStream dir(::fdopendir(dir_fd));
        if (!dir.get()) {
            int code = errno;
            ::close(dir_fd);
            if (is_registration && was_start) return {outcome.start_wd, code};
            continue;
        }
        bool is_listed = report == Report::Everything || (report == Report::NewDirectories && is_new);
        std::vector<NativeString> prefixes;
        if (is_listed) prefixes = paths_of(wd);
        while (dirent* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (is_listed) report_entry(prefixes, name);
            bool is_directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info;
                is_directory = ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(info.st_mode);
            }
            if (is_directory) pending.push_back({join_native_path(item.path, name), wd, std::string(name)});
        }
    }
    return outcome;
}

void WatchTree::watch_new_directory(int parent, const std::string& name) {
    auto paths = paths_of(parent);
    if (paths.empty()) return;
    ++generation_;
    (void)walk({join_native_path(paths.front(), name), false, parent, name}, Report::Everything, false, nullptr);
}

void WatchTree::note_unwatched(int parent, const std::string& name, const NativeString& path) {
    unwatched_.push_back({parent, name});
    if (is_limit_failure_delivered_) return;
    is_limit_failure_delivered_ = true;
    deliver(WatchFailure{WatchError{WatchErrorKind::MaxFilesWatch, "", {path}}});
}

// While a directory has no watch, nothing reported can be trusted: every
// query that waits for the watcher tries again and, failing, flags every root.
void WatchTree::retry_unwatched() {
    while (!unwatched_.empty()) {
        UnwatchedDirectory directory = std::move(unwatched_.back());
        unwatched_.pop_back();
        if (nodes_.count(directory.parent) == 0) continue;
        std::size_t before = unwatched_.size();
        watch_new_directory(directory.parent, directory.name);
        if (unwatched_.size() > before) return;
    }
}

void WatchTree::rewalk_roots() {
    ++generation_;
    std::vector<int> roots = root_wds_;
    for (int root_wd : roots) {
        auto found = nodes_.find(root_wd);
        if (found == nodes_.end() || found->second.roots.empty()) continue;
        WatchedNode& node = found->second;
        NativeString path = node.roots.front();
        if (node.is_file) {
            node.walk_generation = generation_;
            continue;
        }
        // The root must still be the directory it was.
        int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), ROOT_DIRECTORY_MASK);
        if (wd != root_wd) {
            if (wd >= 0 && nodes_.count(wd) == 0) ::inotify_rm_watch(inotify_fd_, wd);
            lose_roots_at(root_wd);
            continue;
        }
        (void)walk({path, true, NO_PARENT, {}}, Report::NewDirectories, false, nullptr);
    }
    std::vector<int> stale;
    for (const auto& [wd, node] : nodes_) {
        if (node.walk_generation != generation_) stale.push_back(wd);
    }
    for (int wd : stale) {
        if (nodes_.count(wd) != 0) drop_subtree(wd);
    }
}

Result<void> WatchTree::register_root(const NativeString& root) {
    struct stat info;
    if (::stat(root.c_str(), &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
        return Error("Input watch path is neither a file nor a directory.");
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
    ++generation_;
    std::vector<int> created;
    auto outcome = walk({root, true, NO_PARENT, {}}, Report::Nothing, true, &created);
    if (outcome.error) {
        for (int wd : created) {
            ::inotify_rm_watch(inotify_fd_, wd);
            erase_node(wd);
        }
        return registration_error(*outcome.error);
    }
    attach_root(outcome.start_wd, root);
    return {};
}

// ---- events

std::uint64_t WatchTree::drain(std::size_t needed, std::uint64_t waiting,
                               const std::function<std::uint64_t()>& requested) {
    std::size_t total = 0;
    auto* bytes = reinterpret_cast<char*>(buffer_.data());
    std::size_t capacity = buffer_.size() * sizeof(std::uint64_t);
    while (true) {
        // A sync asked for before a read that finds nothing has had every
        // change it waits for delivered, even one that came mid-drain.
        std::uint64_t asked_before_read = requested();
        ssize_t length = ::read(inotify_fd_, bytes, capacity);
        if (length < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) deliver(WatchFailure{WatchError{WatchErrorKind::Io, platform::last_os_error().message(), {}}});
            return asked_before_read;
        }
        for (ssize_t offset = 0; offset < length;) {
            const auto& event = *reinterpret_cast<const inotify_event*>(bytes + offset);
            handle_event(event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
        flush();
        total += static_cast<std::size_t>(length);
        if (total >= needed && total >= DRAIN_BUDGET_BYTES) return waiting;
    }
}

void WatchTree::finish_drain(bool is_sync_waiting) {
    if (std::exchange(is_rewalk_needed_, false)) rewalk_roots();
    if (is_sync_waiting) retry_unwatched();
    flush();
    is_limit_failure_delivered_ = false;
}

void WatchTree::handle_event(const inotify_event& event) {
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
    // A change to a watched directory itself also arrives, named, at its parent.
    if (event.mask & IN_IGNORED) {
        handle_watch_removed(event.wd);
    } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        handle_self_gone(event.wd, event.mask);
    }
}

// The kernel sends IN_MOVED_FROM, IN_MOVED_TO (when the target directory is
// watched) and then IN_MOVE_SELF on the moved directory, in that order, though
// not necessarily within one read.
void WatchTree::handle_directory_entry(int wd, const std::string& name, std::uint32_t mask, std::uint32_t cookie) {
    if (mask & IN_MOVED_FROM) {
        int child = find_child(wd, name);
        if (child == NO_PARENT) return;
        nodes_.at(child).move_cookie = cookie;
        pending_moves_[cookie] = child;
    } else if (mask & IN_MOVED_TO) {
        auto pending = pending_moves_.find(cookie);
        if (pending == pending_moves_.end()) {
            watch_new_directory(wd, name);
            return;
        }
        int child = pending->second;
        pending_moves_.erase(pending);
        nodes_.at(child).move_cookie = 0;
        if (is_ancestor_or_self(child, wd)) return;
        lose_roots_in_subtree(child);
        place(child, wd, name);
        // Everything below now has new names; the watches stay as they are.
        auto paths = paths_of(child);
        if (paths.empty()) return;
        ++generation_;
        (void)walk({paths.front(), false, wd, name}, Report::Everything, false, nullptr);
    } else if (mask & IN_CREATE) {
        watch_new_directory(wd, name);
    } else if (mask & IN_ATTRIB) {
        // A directory that could not be watched may have become readable.
        if (find_child(wd, name) == NO_PARENT) watch_new_directory(wd, name);
    }
}

void WatchTree::handle_self_gone(int wd, std::uint32_t mask) {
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

void WatchTree::handle_watch_removed(int wd) {
    lose_roots_at(wd);
    std::vector<int> children = nodes_.at(wd).children;
    erase_node(wd);
    for (int child : children) release_if_unneeded(child);
}

// Events were dropped: what was reported cannot be trusted, and directories
// created meanwhile have no watch yet.
void WatchTree::handle_overflow() {
    WatchEvent rescan;
    rescan.needs_rescan = true;
    deliver(std::move(rescan));
    for (auto& [cookie, wd] : pending_moves_) {
        auto found = nodes_.find(wd);
        if (found != nodes_.end()) found->second.move_cookie = 0;
    }
    pending_moves_.clear();
    is_rewalk_needed_ = true;
}

// ---- the thread and its channel

class InotifyWatcher final : public Watcher {
public:
    InotifyWatcher(FileDescriptor inotify, FileDescriptor wake, WatchCallback callback, std::size_t read_buffer_bytes)
        : inotify_(std::move(inotify)),
          wake_(std::move(wake)),
          callback_(std::move(callback)),
          tree_(inotify_.get(), callback_, read_buffer_bytes) {}

    // Separate from the constructor: the thread must not run before the object is complete.
    void start() { thread_ = std::thread([this] { run(); }); }

    ~InotifyWatcher() override {
        {
            std::lock_guard lock(mutex_);
            is_stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
    }

    Result<void> watch(NativeStringView root) override {
        Registration registration{NativeString(root), std::nullopt};
        std::unique_lock lock(mutex_);
        if (!is_serving_) return Error("Error sending to internal channel");
        registrations_.push_back(&registration);
        lock.unlock();
        wake();
        lock.lock();
        answered_.wait(lock, [&] { return registration.result.has_value() || !is_serving_; });
        if (registration.result) return std::move(*registration.result);
        registrations_.erase(std::remove(registrations_.begin(), registrations_.end(), &registration),
                             registrations_.end());
        return Error("Error receiving from command channel");
    }

    void sync() override {
        std::unique_lock lock(mutex_);
        if (!is_serving_) {
            lock.unlock();
            deliver_stopped_failure();
            return;
        }
        // Nothing queued and nothing read but undelivered: the thread need not wake.
        if (!is_processing_ && !has_unwatched_ && queued_bytes() == 0) return;
        std::uint64_t ticket = ++syncs_requested_;
        lock.unlock();
        wake();
        lock.lock();
        answered_.wait(lock, [&] { return syncs_completed_ >= ticket || !is_serving_; });
    }

private:
    struct Registration {
        NativeString root;
        std::optional<Result<void>> result;
    };

    int queued_bytes() const {
        int queued = 0;
        if (::ioctl(inotify_.get(), FIONREAD, &queued) < 0) return 0;
        return queued;
    }

    void wake() {
        std::uint64_t one = 1;
        // The counter only saturates after 2^64 - 2 unread wake-ups.
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        try {
            serve();
        } catch (...) {
            // Ends the thread; callers are told through the channel below, and
            // every later sync flags the roots, since nothing is watched now.
        }
        std::lock_guard lock(mutex_);
        is_serving_ = false;
        answered_.notify_all();
    }

    // A watcher whose thread ended can vouch for nothing.
    void deliver_stopped_failure() {
        std::lock_guard lock(stopped_delivery_mutex_);
        try {
            callback_(WatchFailure{WatchError{WatchErrorKind::Generic, "The watcher's thread has stopped.", {}}});
        } catch (...) {
        }
    }

    void serve() {
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        std::uint64_t completed = 0;
        while (true) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category());
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto read_bytes = ::read(wake_.get(), &count, sizeof count);
            }
            std::uint64_t target;
            std::deque<Registration*> registrations;
            {
                std::lock_guard lock(mutex_);
                if (is_stopping_) return;
                target = syncs_requested_;
                registrations.swap(registrations_);
                // Set before anything is read, so that a sync finding the
                // queue empty knows whether what left it was delivered.
                is_processing_ = true;
            }
            // inotify queues an event before the call that caused it returns:
            // reading what is queued now covers every change the waiting
            // queries completed before asking.
            int queued = target > completed ? queued_bytes() : 0;
            std::uint64_t covered = tree_.drain(static_cast<std::size_t>(queued), target, [this] {
                std::lock_guard lock(mutex_);
                return syncs_requested_;
            });
            bool is_sync_waiting = covered > completed;
            tree_.finish_drain(is_sync_waiting);
            {
                std::lock_guard lock(mutex_);
                is_processing_ = false;
                has_unwatched_ = tree_.has_unwatched();
                if (is_sync_waiting) syncs_completed_ = completed = covered;
                answered_.notify_all();
            }
            for (Registration* registration : registrations) {
                Result<void> result = tree_.register_root(registration->root);
                std::lock_guard lock(mutex_);
                registration->result = std::move(result);
                answered_.notify_all();
            }
        }
    }

    FileDescriptor inotify_;
    FileDescriptor wake_;
    WatchCallback callback_;
    WatchTree tree_;  // the thread's alone

    std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<Registration*> registrations_;  // guarded by mutex_
    std::uint64_t syncs_requested_ = 0;        // guarded by mutex_
    std::uint64_t syncs_completed_ = 0;        // guarded by mutex_
    bool is_stopping_ = false;                 // guarded by mutex_
    bool is_serving_ = true;                   // guarded by mutex_
    bool is_processing_ = false;               // guarded by mutex_
    bool has_unwatched_ = false;               // guarded by mutex_
    std::mutex stopped_delivery_mutex_;

    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> create_watcher(WatchCallback callback, WatcherOptions options) {
    FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return platform::last_os_error();
    FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return platform::last_os_error();
    std::size_t buffer_bytes = options.read_buffer_bytes != 0 ? options.read_buffer_bytes : DEFAULT_READ_BUFFER_BYTES;
    auto watcher = std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(callback), buffer_bytes);
    try {
        watcher->start();
    } catch (const std::system_error& error) {
        return platform::os_error(error.code().value());
    }
    return std::unique_ptr<Watcher>(std::move(watcher));
}

}  // namespace tq
