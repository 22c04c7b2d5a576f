#include "platform/linux/inotify_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/linux/descriptor.hpp"
#include "platform/os_error.hpp"

namespace tq::platform {

namespace {

constexpr std::uint32_t CHANGE_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A watch that exists already (a walk's again, a registration's check) is
// added to, never replaced: measured on Linux 7.3, replacing a watch's mask,
// even with the same one, drops some of the events its directory's changes
// queue meanwhile (up to 124 deletions in 200,000 while another thread
// re-added the watch); adding to it dropped none.
constexpr std::uint32_t KEEP_WATCH = IN_MASK_ADD;
// A root may be given through a link; everything below it is taken as it is.
constexpr std::uint32_t ROOT_DIRECTORY_MASK = CHANGE_MASK | IN_ONLYDIR | IN_EXCL_UNLINK | KEEP_WATCH;
constexpr std::uint32_t DIRECTORY_MASK = ROOT_DIRECTORY_MASK | IN_DONT_FOLLOW;
constexpr std::uint32_t FILE_MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | KEEP_WATCH;

// read() refuses a buffer that cannot hold the longest single event.
constexpr std::size_t MIN_READ_BUFFER_BYTES = sizeof(inotify_event) + NAME_MAX + 1;
// Under a flood with no sync waiting, the thread returns to its requests
// after this much.
constexpr std::size_t DRAIN_BUDGET_BYTES = 4 * 1024 * 1024;
// How long a walk goes on before it serves the kernel's queue and the syncs.
constexpr std::chrono::milliseconds PAUSE_INTERVAL{2};
// Directories a walk holds open to open their subdirectories relative to
// them: few, so that the descriptors kept in reserve for the walk suffice.
constexpr std::size_t MAX_OPEN_DIRECTORIES = 8;
// One read lists a directory of about a thousand entries.
constexpr std::size_t LISTING_BUFFER_BYTES = 64 * 1024;

const char* const NOT_A_FILE_OR_DIRECTORY = "Input watch path is neither a file nor a directory.";

// "It is gone": deleted, replaced by a file or a link, since it was listed.
bool is_gone(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

}  // namespace

InotifyBackend::InotifyBackend(int inotify_fd, const WatchCallback& callback, std::size_t read_buffer_bytes,
                               WatcherChannel& channel, std::shared_ptr<WalkSystemCalls> calls)
    : inotify_fd_(inotify_fd),
      calls_(std::move(calls)),
      deliveries_(callback),
      channel_(channel),
      tree_(deliveries_, *this),
      buffer_((std::max(read_buffer_bytes, MIN_READ_BUFFER_BYTES) + 7) / 8),
      listing_buffer_(LISTING_BUFFER_BYTES / 8) {}

void InotifyBackend::remove_watch(int wd) { ::inotify_rm_watch(inotify_fd_, wd); }

void InotifyBackend::walk(int parent, const std::string& name) {
    queue_walk(event_walks_, {parent, name, {}, ++generation_, Report::Everything, holds_below(parent)});
}

// Adding to the watch of the directory there gives its descriptor; one
// made only for the question is removed.
bool InotifyBackend::is_other_directory_at(int wd, int parent, const std::string& name) {
    auto parents = tree_.paths_of(parent);
    if (parents.empty()) return false;
    NativeString path = join_native_path(parents.front(), name);
    int found = ::inotify_add_watch(inotify_fd_, path.c_str(), DIRECTORY_MASK);
    if (found < 0 || found == wd) return false;
    if (!tree_.contains(found)) ::inotify_rm_watch(inotify_fd_, found);
    return true;
}

// ---- what syncs wait for

InotifyBackend::Holds InotifyBackend::holds_below(int wd) const {
    std::vector<int> roots = tree_.root_watches_above(wd);
    if (roots.empty()) return nullptr;
    return std::make_shared<const std::vector<int>>(std::move(roots));
}

void InotifyBackend::queue_walk(std::vector<WalkItem>& queue, WalkItem item) {
    hold(item.holds);
    queue.push_back(std::move(item));
}

void InotifyBackend::hold(const Holds& holds) {
    if (!holds) return;
    for (int wd : *holds) ++holds_[wd];
}

void InotifyBackend::release(const Holds& holds) {
    if (!holds) return;
    for (int wd : *holds) {
        auto found = holds_.find(wd);
        if (--found->second != 0) continue;
        holds_.erase(found);
        is_hold_released_ = true;
    }
}

std::vector<NativeString> InotifyBackend::held_roots() const {
    std::vector<NativeString> held;
    for (const auto& [wd, count] : holds_) {
        // A root lost or dropped since holds nobody.
        if (!tree_.contains(wd)) continue;
        const auto& roots = tree_.roots_at(wd);
        held.insert(held.end(), roots.begin(), roots.end());
    }
    return held;
}

// Lost events leave every root to wait for the re-walk.
void InotifyBackend::settle_tickets() {
    if (is_rewalk_needed_) return;
    deliveries_.flush();
    is_held_ticket_waiting_ = channel_.settle(covered_, held_roots());
}

// ---- walking

InotifyBackend::Visit InotifyBackend::visit(const WalkItem& item, std::vector<WalkItem>& queue,
                                            bool is_registration, bool is_start) {
    Visit outcome;
    bool is_root = !item.root.empty();
    // A parent gone since this was queued was deleted or moved away.
    if (!is_root && !tree_.is_covered(item.parent)) return outcome;

    // Gone, replaced by a file, or unreadable: its parent's events tell
    // when that changes (a chmod arrives as IN_ATTRIB there). Anything else
    // leaves a hole.
    auto fail = [&](int code) {
        if (is_start || (is_registration && code == ENOSPC)) {
            outcome.error = code;
        } else if (!is_gone(code) && code != EACCES) {
            note_unwatched(item, code);
        }
        return outcome;
    };
    // A root may be given through a link; below it no link is followed.
    int open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
    Descriptor listing(open_directory(item, open_flags));
    if (listing.get() < 0) return fail(errno);
    // Watched through the descriptor, so that the watch and the listing are
    // of the directory opened, whatever was renamed since.
    int wd = calls_->add_watch(inotify_fd_, listing.get(), is_root ? ROOT_DIRECTORY_MASK : DIRECTORY_MASK);
    if (wd < 0) {
        // The directory is open: no /proc to reach it through.
        return fail(errno == ENOENT ? EIO : errno);
    }
    outcome.is_new = tree_.add_watch(wd);
    outcome.wd = wd;
    // Moved after it was opened and before it was watched, it gets no
    // IN_MOVE_SELF, so the tree cannot know its place: the walk of where it
    // went finds it. The kernel queues a rename's IN_MOVED_FROM, here on the
    // parent's watch, before its IN_MOVE_SELF: with nothing queued once the
    // watch is made, any move is still to be told, and the lookup (two system
    // calls a directory, a tenth to a fifth of a crawl) is spared.
    if (!is_root && outcome.is_new && queued_bytes() != 0 && !is_still_named(item, listing.get())) {
        remove_watch(wd);
        tree_.erase_node(wd);
        return {};
    }
    if (!is_root) {
        // Only the re-walk after lost events reports new directories alone.
        bool is_after_loss = item.report == Report::NewDirectories;
        auto placement = tree_.place_found(wd, item.parent, item.name, is_after_loss);
        if (placement != InotifyWatchTree::Placement::Placed) return outcome;
    }
    if (!tree_.mark_walked(wd, item.generation)) return outcome;

    // Listed only now that the watch exists, so that nothing created in
    // between is missed: it is either listed here or reported by the watch.
    bool is_listed = item.report == Report::Everything || (item.report == Report::NewDirectories && outcome.is_new);
    std::vector<NativeString> prefixes;
    if (is_listed) prefixes = tree_.paths_of(wd);
    std::size_t queued_before = queue.size();
    auto* bytes = reinterpret_cast<char*>(listing_buffer_.data());
    std::size_t capacity = listing_buffer_.size() * sizeof(std::uint64_t);
    // What the directories found hold, worked out at the first.
    Holds holds;
    bool is_held = false;
    while (true) {
        long length = calls_->read_directory(listing.get(), bytes, capacity);
        if (length < 0) return fail(errno);
        if (length == 0) break;
        for (long offset = 0; offset < length;) {
            const auto* entry = reinterpret_cast<const dirent64*>(bytes + offset);
            offset += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (is_listed) tree_.report_entry(prefixes, name);
            bool is_directory = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info;
                is_directory = ::fstatat(listing.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(info.st_mode);
            }
            if (!is_directory) continue;
            if (!is_registration && !std::exchange(is_held, true)) holds = holds_below(wd);
            queue_walk(queue, {wd, std::string(name), {}, item.generation, item.report, holds});
        }
    }
    if (queue.size() > queued_before) hold_open(wd, listing.release(), queue.size() - queued_before);
    return outcome;
}

int InotifyBackend::open_directory(const WalkItem& item, int flags) {
    if (!item.root.empty()) {
        return item.root.size() >= PATH_MAX ? open_in_steps(item.root, flags)
                                            : calls_->open_at(AT_FDCWD, item.root.c_str(), flags);
    }
    if (int parent = held_descriptor(item.parent); parent >= 0) return calls_->open_at(parent, item.name.c_str(), flags);
    NativeString path = join_native_path(tree_.paths_of(item.parent).front(), item.name);
    // The kernel refuses such a path in one call.
    return path.size() >= PATH_MAX ? open_in_steps(path, flags) : calls_->open_at(AT_FDCWD, path.c_str(), flags);
}

int InotifyBackend::held_descriptor(int wd) const {
    // The parent listed last is the likeliest.
    auto held = std::find_if(open_directories_.rbegin(), open_directories_.rend(),
                             [&](const OpenDirectory& open) { return open.wd == wd; });
    return held == open_directories_.rend() ? -1 : held->fd;
}

bool InotifyBackend::is_still_named(const WalkItem& item, int fd) {
    struct stat opened;
    struct stat named;
    if (::fstat(fd, &opened) != 0) return false;
    int found = -1;
    if (int parent = held_descriptor(item.parent); parent >= 0) {
        found = ::fstatat(parent, item.name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
    } else if (NativeString path = join_native_path(tree_.paths_of(item.parent).front(), item.name);
               path.size() < PATH_MAX) {
        found = ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW);
    } else {
        Descriptor parent(open_in_steps(tree_.paths_of(item.parent).front(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        found = parent.get() < 0 ? -1 : ::fstatat(parent.get(), item.name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
    }
    return found == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

int InotifyBackend::open_in_steps(const NativeString& path, int flags) {
    Descriptor current;
    std::size_t start = 0;
    while (true) {
        bool is_last = path.size() - start < PATH_MAX;
        std::size_t end = path.size();
        if (!is_last) {
            end = path.rfind('/', start + PATH_MAX - 1);
            // No name is that long: the path was not made of names.
            if (end == NativeString::npos || end <= start) {
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        std::string step = path.substr(start, end - start);
        int step_flags = is_last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC;
        int next = calls_->open_at(current.get() < 0 ? AT_FDCWD : current.get(), step.c_str(), step_flags);
        if (next < 0) return -1;
        current.reset(next);
        if (is_last) return current.release();
        start = end + 1;
    }
}

// A walk goes depth first, so the directories held are mostly the current
// directory's ancestors. Past the bound the oldest, nearest the root, is
// closed: its remaining subdirectories are opened by their paths.
void InotifyBackend::hold_open(int wd, int fd, std::size_t children) {
    if (open_directories_.size() >= MAX_OPEN_DIRECTORIES) {
        ::close(open_directories_.front().fd);
        open_directories_.erase(open_directories_.begin());
    }
    open_directories_.push_back({wd, fd, children});
}

void InotifyBackend::release_parent(int wd) {
    auto held = std::find_if(open_directories_.rbegin(), open_directories_.rend(),
                             [&](const OpenDirectory& open) { return open.wd == wd; });
    if (held == open_directories_.rend() || --held->children_left != 0) return;
    ::close(held->fd);
    open_directories_.erase(std::next(held).base());
}

void InotifyBackend::end_walks() {
    // A walk that ended early, a registration's at an error, leaves
    // directories open.
    for (const auto& open : open_directories_) ::close(open.fd);
    open_directories_.clear();
    calls_->leave_watched_directory();
}

void InotifyBackend::run_walks() {
    next_pause_ = std::chrono::steady_clock::now() + PAUSE_INTERVAL;
    while (!event_walks_.empty() || !registration_walk_.empty()) {
        bool is_registration = event_walks_.empty();
        auto& queue = is_registration ? registration_walk_ : event_walks_;
        WalkItem item = std::move(queue.back());
        queue.pop_back();
        Visit outcome = visit(item, queue, is_registration, false);
        release_parent(item.parent);
        if (outcome.error) {
            // The registration's walk holds no root.
            registration_error_ = outcome.error;
            registration_walk_.clear();
        }
        if (event_walks_.empty()) drop_lost_moves();
        // Ended before the last holds go, so that a sync they answer finds
        // no directory of the tree kept open or busy.
        if (event_walks_.empty() && registration_walk_.empty()) end_walks();
        // Released only once its subdirectories hold the roots in its place.
        release(item.holds);
        // Settled again only for a ticket that waits: a free root's fast
        // path opens at the next pause, or when the walks end.
        if (std::exchange(is_hold_released_, false) && is_held_ticket_waiting_) settle_tickets();
        // The sync of a root no work holds is answered at once, not at the
        // next pause; one of a held root waits for the pause, which would
        // only hold it again.
        if (std::chrono::steady_clock::now() >= next_pause_ || is_free_sync_asked()) {
            pause();
            next_pause_ = std::chrono::steady_clock::now() + PAUSE_INTERVAL;
        }
    }
    drop_lost_moves();
    // A registration visits its root before any walk runs: a root with no
    // subdirectory is left here. While the thread's working directory is in
    // a deleted root, the kernel holds back its IN_DELETE_SELF.
    end_walks();
}

// No walk is left that could find a directory moved out, and no event
// queued that could ask for one: a walk that failed because the directory
// it was to list had moved on leaves that move's events still unread, and
// they may bring the moved-out directory back inside it.
void InotifyBackend::drop_lost_moves() {
    if (tree_.has_lost_moves() && queued_bytes() == 0) tree_.drop_lost_moves();
}

bool InotifyBackend::is_free_sync_asked() {
    std::uint64_t asked = channel_.syncs_requested();
    if (asked <= std::max(covered_, syncs_looked_at_)) return false;
    syncs_looked_at_ = asked;
    return channel_.is_free_sync_asked_after(covered_);
}

void InotifyBackend::pause() {
    WatcherChannel::Requests requests = channel_.begin_drain();
    // With a ticket held, a pause reads no more than was queued when it
    // began: each read queues walks, and the ticket waits for the last.
    std::optional<std::size_t> needed;
    if (requests.has_sync_waiting() || is_held_ticket_waiting_) needed = queued_bytes();
    covered_ = std::max(covered_, read_events(needed, requests.sync_target));
    settle_tickets();
}

void InotifyBackend::note_unwatched(const WalkItem& item, int error) {
    // Once it can be listed, everything in it is news. A registration's
    // directory holds its roots from now on too.
    WalkItem retry = item;
    retry.report = Report::Everything;
    if (!retry.holds && item.parent != NO_WATCH) retry.holds = holds_below(item.parent);
    hold(retry.holds);
    unwatched_.push_back({std::move(retry), error});
    is_unwatched_new_ = true;
}

// While a directory has no watch or listing, nothing reported below it can
// be trusted: every query that waits for the watcher tries again and,
// failing, flags the roots above it again.
void InotifyBackend::retry_unwatched() {
    while (!unwatched_.empty()) {
        UnwatchedDirectory directory = std::move(unwatched_.back());
        unwatched_.pop_back();
        WalkItem& item = directory.item;
        bool is_root = !item.root.empty();
        // Deleted or moved away meanwhile, or no longer a root.
        if (is_root ? tree_.root_watch(item.root) == NO_WATCH : !tree_.contains(item.parent)) {
            release(item.holds);
            continue;
        }
        std::size_t before = unwatched_.size();
        item.generation = ++generation_;
        // Its roots are held by the walk from now on.
        Holds holds = item.holds;
        queue_walk(event_walks_, std::move(item));
        release(holds);
        run_walks();
        if (unwatched_.size() > before) return;
    }
}

void InotifyBackend::deliver_unwatched() {
    WatchError error{WatchErrorKind::MaxFilesWatch, "", {}};
    for (const auto& [item, code] : unwatched_) {
        if (code != ENOSPC && error.kind == WatchErrorKind::MaxFilesWatch) {
            error = WatchError{WatchErrorKind::Io, platform::os_error(code).message(), std::move(error.paths)};
        }
        if (!item.root.empty()) {
            error.paths.push_back(item.root);
            continue;
        }
        for (auto& parent : tree_.paths_of(item.parent)) error.paths.push_back(join_native_path(parent, item.name));
    }
    if (error.paths.empty()) return;
    deliveries_.deliver(WatchFailure{std::move(error)});
}

void InotifyBackend::rewalk_roots() {
    std::uint64_t generation = ++generation_;
    std::vector<int> roots = tree_.root_watches();
    for (int root_wd : roots) {
        if (!tree_.contains(root_wd) || tree_.roots_at(root_wd).empty()) continue;
        NativeString path = tree_.roots_at(root_wd).front();
        bool is_file = tree_.is_file(root_wd);
        // The root must still be the directory or file it was.
        int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), is_file ? FILE_MASK : ROOT_DIRECTORY_MASK);
        if (wd != root_wd) {
            if (wd >= 0 && !tree_.contains(wd)) ::inotify_rm_watch(inotify_fd_, wd);
            tree_.lose_roots_at(root_wd);
            continue;
        }
        if (is_file) {
            tree_.mark_walked(root_wd, generation);
        } else {
            queue_walk(event_walks_, {NO_WATCH, {}, path, generation, Report::NewDirectories, holds_below(root_wd)});
        }
    }
    run_walks();
    // What the walks that events asked for meanwhile visited is current too.
    tree_.drop_unwalked(generation);
}

Result<void> InotifyBackend::register_root(const NativeString& root) {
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
        tree_.add_watch(wd);
        tree_.mark_file(wd);
        tree_.attach_root(wd, root);
        return {};
    }
    WalkItem start{NO_WATCH, {}, root, ++generation_, Report::Nothing, nullptr};
    Visit first = visit(start, registration_walk_, true, true);
    if (first.error) {
        registration_walk_.clear();
        end_walks();
        if (first.is_new) {
            ::inotify_rm_watch(inotify_fd_, first.wd);
            tree_.erase_node(first.wd);
        }
        return registration_error(*first.error);
    }
    // Attached before the rest of the walk, so that the events handled in
    // its pauses find the directories already watched under their root.
    bool was_attached = tree_.is_attached(first.wd, root);
    tree_.attach_root(first.wd, root);
    registration_error_.reset();
    run_walks();
    if (auto error = std::exchange(registration_error_, std::nullopt)) {
        // What it added is released, unless another root covers it.
        if (!was_attached) tree_.detach_root(first.wd, root);
        return registration_error(*error);
    }
    // Deleted or moved away during the walk: its loss was delivered before
    // the caller knew the root, who learns it here instead.
    if (!tree_.is_attached(first.wd, root)) return Error(NOT_A_FILE_OR_DIRECTORY);
    // The kernel sends a deleted directory's IN_DELETE_SELF only once no
    // descriptor or working directory holds it or anything below it, and the
    // walk held some until it ended: the root must still be the directory
    // it walked.
    int wd = ::inotify_add_watch(inotify_fd_, root.c_str(), ROOT_DIRECTORY_MASK);
    if (wd != first.wd) {
        if (wd >= 0 && !tree_.contains(wd)) ::inotify_rm_watch(inotify_fd_, wd);
        if (!was_attached) tree_.detach_root(first.wd, root);
        return Error(NOT_A_FILE_OR_DIRECTORY);
    }
    return {};
}

void InotifyBackend::unregister_root(const NativeString& root) {
    int wd = tree_.root_watch(root);
    if (wd != NO_WATCH) tree_.detach_root(wd, root);
}

// ---- events

std::size_t InotifyBackend::queued_bytes() const {
    int queued = 0;
    if (::ioctl(inotify_fd_, FIONREAD, &queued) < 0) return 1;
    return static_cast<std::size_t>(queued);
}

std::uint64_t InotifyBackend::read_events(std::optional<std::size_t> needed, std::uint64_t waiting) {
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
            if (event.mask & IN_Q_OVERFLOW) {
                handle_overflow();
            } else {
                // The name is padded with NULs up to the record's length.
                std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
                tree_.handle_event(event.wd, event.mask, event.cookie, name);
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
        deliveries_.flush();
        total += static_cast<std::size_t>(length);
        // A waiting query is answered as soon as what it waits for is in,
        // not after a flood's worth of newer events.
        if (needed ? total >= *needed : total >= DRAIN_BUDGET_BYTES) return waiting;
    }
}

void InotifyBackend::catch_up(const WatcherChannel::Requests& requests) {
    // inotify queues an event before the call that caused it returns:
    // reading what is queued now covers every change the waiting queries
    // completed before asking.
    std::optional<std::size_t> needed;
    if (requests.has_sync_waiting()) needed = queued_bytes();
    covered_ = std::max(covered_, read_events(needed, requests.sync_target));
    // The roots no walk holds are answered before any walk begins.
    settle_tickets();
    run_walks();
    while (std::exchange(is_rewalk_needed_, false)) rewalk_roots();
    // Every walk has ended: a ticket still waiting is of a root above a
    // directory that could not be watched, which is tried again.
    bool is_sync_waiting = false;
    if (!unwatched_.empty()) {
        settle_tickets();
        is_sync_waiting = is_held_ticket_waiting_;
    }
    if (is_sync_waiting) retry_unwatched();
    if (!unwatched_.empty() && (std::exchange(is_unwatched_new_, false) || is_sync_waiting)) deliver_unwatched();
    deliveries_.flush();
    // Told of the failure, the roots above what is still unwatched are
    // answered too, but come back to the thread at every sync.
    channel_.finish_drain(covered_, held_roots());
    is_held_ticket_waiting_ = false;
}

void InotifyBackend::handle_overflow() {
    WatchEvent rescan;
    rescan.needs_rescan = true;
    deliveries_.deliver(std::move(rescan));
    tree_.forget_moves();
    is_rewalk_needed_ = true;
}

}  // namespace tq::platform
