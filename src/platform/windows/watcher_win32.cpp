// The recursive watcher on ReadDirectoryChangesW: one directory handle per
// root watching its whole subtree, one thread that waits on an I/O completion
// port for the change records, carries out registrations and syncs, and lists
// trees a slice at a time between them.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/delivery_batch.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/watcher.hpp"
#include "platform/watcher_channel.hpp"
#include "platform/windows/long_name.hpp"
#include "platform/windows/notify_records.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/watcher_win32.hpp"
#include "platform/windows/wide_text.hpp"

namespace tq {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD NOTIFY_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Network shares refuse larger buffers (ERROR_INVALID_PARAMETER); much smaller
// ones measurably lose events. The first read on a handle sizes the system's
// own buffer for it.
constexpr std::size_t DEFAULT_READ_BUFFER_BYTES = 64 * 1024;

// Completion key of the wake-ups that announce requests; a root's reads
// complete with the address of its RootWatch.
constexpr ULONG_PTR REQUEST_KEY = 0;

// A sync creates a short-lived file at the top of its root and waits for its
// record: the records of one handle arrive in the order the changes happened,
// so every change made before the sync began has been delivered by then.
// Draining the port is not enough: a change may still be on its way to it
// (under Wine, through the server's own inotify). Cookies are never delivered,
// whichever daemon made them and under whichever root they show.
constexpr NativeStringView COOKIE_PREFIX = u".tq-sync-cookie-";
constexpr std::chrono::seconds COOKIE_TIMEOUT{5};
constexpr std::chrono::seconds ROOT_SWEEP_INTERVAL{1};

// Directories a walk lists in one turn of the loop, between which the records,
// requests and syncs of every root are served.
constexpr std::size_t WALK_SLICE_DIRECTORIES = 64;

// What identifies a file or directory whatever its name: a root renamed away
// and replaced by another of the same name is no longer the root.
struct FileIdentity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// No access rights: anything that can be named can be identified.
std::optional<FileIdentity> identity_at(const NativeString& path) {
    platform::UniqueHandle object(CreateFileW(platform::to_wide(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!object.valid()) return std::nullopt;
    return identity_of(object.get());
}

bool is_directory_not_link(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// A listing that failed because the directory is gone or unreadable is
// skipped: its removal has its own record, and what cannot be read is not
// reported.
bool is_skipped_listing_error(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
           error == ERROR_DELETE_PENDING || error == ERROR_ACCESS_DENIED;
}

std::string registration_refused(WatchError error) { return "Error in watcher: " + watch_error_debug(error); }

// `path` is `root` or lies below it.
bool is_in_tree(const NativeString& path, const NativeString& root) {
    return path == root || path.starts_with(join_native_path(root, u""));
}

// One registered root.
struct RootWatch {
    NativeString root;  // exactly as registered
    FileIdentity identity;
    bool is_file = false;
    // Directories only: the watched handle, its read and where the records land.
    platform::UniqueHandle directory;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer;  // DWORD-aligned, as the records are
    bool is_reading = false;
    // The syncs given tickets up to `covered_ticket` need nothing more from
    // this handle. The cookie on its way, by its name below the root, covers
    // those up to `cookie_ticket` once its record comes.
    std::uint64_t covered_ticket = 0;
    // The walks begun up to this one were asked for by records before what
    // vouched for those syncs: they must end before the syncs complete.
    std::uint64_t walks_awaited = 0;
    std::optional<NativeString> pending_cookie;
    std::uint64_t cookie_ticket = 0;
    // Set while the waiting syncs are looked at: one needs a cookie here.
    bool wants_cookie = false;
};

// A cookie on its way, in the order they were made: all wait the same
// bound, so the first one is the first to be late.
struct CookieDeadline {
    NativeString root;
    NativeString cookie;
    Clock::time_point deadline;
};

using RootWatches = std::map<NativeString, std::unique_ptr<RootWatch>>;

// A listing of a tree, parents before their children, spread over the loop's
// turns. The syncs of the roots it lies in wait for its end.
struct TreeWalk {
    std::uint64_t serial = 0;  // in the order begun
    NativeString top;
    // Everything found counts as changed: nothing reported what is inside.
    bool reports_paths = false;
    std::vector<NativeString> pending;
    // Directories that could not be listed for a reason that may pass.
    std::vector<NativeString> failed;
    DWORD first_error = ERROR_SUCCESS;
};

using Registration = platform::WatcherChannel::Registration;

class Win32Watcher final : public Watcher {
public:
    Win32Watcher(platform::UniqueHandle port, WatchCallback callback, std::size_t read_buffer_bytes,
                 platform::Win32WatcherSeams seams)
        : port_(std::move(port)),
          callback_(std::move(callback)),
          channel_([this] { wake_thread(); }, callback_),
          // A buffer too small for any record makes every change an overflow.
          buffer_dwords_((read_buffer_bytes + sizeof(DWORD) - 1) / sizeof(DWORD)),
          seams_(std::move(seams)),
          cookie_stem_(COOKIE_PREFIX),
          deliveries_(callback_) {
        std::string process = std::to_string(platform::current_process_id()) + "-";
        cookie_stem_.append(process.begin(), process.end());
    }

    // Separate from the constructor: the thread must not run before the object is complete.
    Result<void> start() { return channel_.start([this] { serve(); }); }

    ~Win32Watcher() override { channel_.stop(); }

    void watch(NativeStringView root, WatchDone done) override { channel_.watch(root, std::move(done)); }

    void unwatch(NativeStringView root) override { channel_.unwatch(root); }

    // Only the cookies' records vouch for a root: every sync goes to the thread.
    bool is_synced(NativeStringView) override { return false; }

    // A root's sync waits for its own cookie, and those of roots nested in it.
    void sync(NativeStringView root, SyncDone done) override { channel_.sync(root, std::move(done)); }

    void stop() override { channel_.stop(); }

private:
    void wake_thread() { PostQueuedCompletionStatus(port_.get(), 0, REQUEST_KEY, nullptr); }

    void serve();
    void serve_turns();
    void stop_reading_all() noexcept;
    DWORD wait_timeout();

    // ---- listings
    void start_walk(NativeString top, bool reports_paths);
    void continue_walks();
    bool is_walk_pending_in(const NativeString& root, std::uint64_t up_to_serial, bool reports_only) const;
    template <class Visit>
    DWORD list_directory(const NativeString& directory, Visit visit);
    void retry_unlisted_in(const NativeString& root);
    bool is_below_a_root(const NativeString& path) const;

    // ---- registrations
    void carry_out_registrations();
    Result<void> register_root(const NativeString& root);
    Result<void> register_directory(const NativeString& root);
    void forget(RootWatches::iterator found);
    void lose_root(RootWatch* watch);
    bool is_still_root(const RootWatch& watch) const;

    // ---- reading
    bool start_read(RootWatch& watch);
    void handle_completion(RootWatch* watch, DWORD bytes, DWORD error);
    void handle_record(RootWatch& watch, DWORD action, NativeStringView name);
    void handle_overflow(RootWatch& watch);

    // ---- syncs
    void advance_syncs();
    bool start_cookies();
    DWORD create_cookie(RootWatch& watch, std::uint64_t ticket);
    void settle_cookie(RootWatch& watch);
    void vouch_for(RootWatch& watch, std::uint64_t ticket);
    void expire_late_cookies();
    bool sweep_roots_if_due();
    template <class Visit>
    void for_each_watch_in(const NativeString& root, Visit visit);

    platform::UniqueHandle port_;
    WatchCallback callback_;
    platform::WatcherChannel channel_;
    std::size_t buffer_dwords_;
    platform::Win32WatcherSeams seams_;
    NativeString cookie_stem_;

    // The thread's alone.
    RootWatches roots_;  // by root, so that the roots nested in one follow it
    // Roots given up whose cancelled read has not completed yet: the system
    // still writes to their buffers until it has.
    std::vector<std::unique_ptr<RootWatch>> closing_;
    std::vector<DWORD> scratch_;
    platform::DeliveryBatch deliveries_;
    // Directories whose listing failed for a reason that may pass (out of
    // memory or handles, a sharing violation): what is in them is unknown
    // until a sync lists them again.
    std::vector<NativeString> unlisted_;
    std::uint64_t cookie_count_ = 0;
    std::deque<CookieDeadline> cookie_deadlines_;
    Clock::time_point next_root_sweep_{};
    std::deque<TreeWalk> walks_;
    std::uint64_t walks_begun_ = 0;
    // Registrations and removals taken, carried out in order; a registration
    // is answered once its tree is listed (under Wine, only then are its
    // subdirectories watched), and the next waits for that.
    std::deque<Registration> registrations_;
    std::optional<Registration> walking_registration_;
    std::uint64_t registration_walks_ = 0;  // the walks that registration waits for
};

// ---- the thread

// Until the first cookie still on its way is late.
DWORD Win32Watcher::wait_timeout() {
    while (!cookie_deadlines_.empty()) {
        const CookieDeadline& first = cookie_deadlines_.front();
        auto found = roots_.find(first.root);
        if (found != roots_.end() && found->second->pending_cookie == first.cookie) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(first.deadline - Clock::now());
            return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        cookie_deadlines_.pop_front();
    }
    return INFINITE;
}

void Win32Watcher::serve() {
    // However the loop ends, by an exception too, the system must be done
    // with every read's buffer and OVERLAPPED before they are freed.
    struct StopReading {
        Win32Watcher& watcher;
        ~StopReading() { watcher.stop_reading_all(); }
    } stop_reading{*this};

    // Registrations still held are told they failed, as the channel tells
    // those it holds.
    try {
        serve_turns();
    } catch (...) {
        walking_registration_.reset();
        registrations_.clear();
        throw;
    }
    walking_registration_.reset();
    registrations_.clear();
}

void Win32Watcher::serve_turns() {
    while (true) {
        DWORD bytes = 0;
        ULONG_PTR key = REQUEST_KEY;
        OVERLAPPED* overlapped = nullptr;
        // A walk under way only looks at what came meanwhile.
        DWORD timeout = walks_.empty() ? wait_timeout() : 0;
        BOOL ok = GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, timeout);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (overlapped != nullptr) {
            handle_completion(reinterpret_cast<RootWatch*>(key), bytes, error);
        } else if (!ok && error != WAIT_TIMEOUT) {
            throw std::runtime_error("GetQueuedCompletionStatus failed");
        }

        auto requests = channel_.take();
        if (!requests) return;
        for (Registration& registration : requests->registrations) registrations_.push_back(std::move(registration));
        requests->registrations.clear();
        continue_walks();
        carry_out_registrations();
        // After the registrations: a removal may take away the root a sync
        // waits for.
        advance_syncs();
    }
}

// Cancels every read still pending and waits for each to complete. Allocates
// nothing: it runs while an exception leaves the loop.
void Win32Watcher::stop_reading_all() noexcept {
    for (auto& [root, watch] : roots_) {
        if (watch->is_reading) CancelIoEx(watch->directory.get(), &watch->overlapped);
    }
    auto is_reading = [](const auto& watch) { return watch->is_reading; };
    auto any_reading = [&] {
        return std::any_of(roots_.begin(), roots_.end(), [&](const auto& each) { return is_reading(each.second); }) ||
               std::any_of(closing_.begin(), closing_.end(), is_reading);
    };
    while (any_reading()) {
        DWORD bytes = 0;
        ULONG_PTR key = REQUEST_KEY;
        OVERLAPPED* overlapped = nullptr;
        BOOL ok = GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
        if (overlapped != nullptr) {
            reinterpret_cast<RootWatch*>(key)->is_reading = false;
        } else if (!ok) {
            // The port itself failed: a read that has not completed may still
            // be written to, so its root is left to the end of the process.
            for (auto& [root, watch] : roots_) {
                if (watch->is_reading) static_cast<void>(watch.release());
            }
            for (auto& watch : closing_) {
                if (watch->is_reading) static_cast<void>(watch.release());
            }
            break;
        }
    }
    roots_.clear();
    closing_.clear();
}

// ---- listings

void Win32Watcher::start_walk(NativeString top, bool reports_paths) {
    TreeWalk walk;
    walk.serial = ++walks_begun_;
    walk.top = top;
    walk.reports_paths = reports_paths;
    walk.pending.push_back(std::move(top));
    walks_.push_back(std::move(walk));
}

// Lists a slice of the walks under way, taken in turn, so that a small walk
// never waits for the end of a large one of another root. Links to
// directories are reported, never entered. A directory that cannot be listed
// for a reason that may pass is kept for the next sync of its roots to list
// again, and they are told at the walk's end that they cannot be vouched for
// until then.
void Win32Watcher::continue_walks() {
    std::size_t listed = 0;
    while (!walks_.empty() && listed < WALK_SLICE_DIRECTORIES) {
        TreeWalk& walk = walks_.front();
        while (!walk.pending.empty() && listed < WALK_SLICE_DIRECTORIES) {
            NativeString current = std::move(walk.pending.back());
            walk.pending.pop_back();
            ++listed;
            DWORD error = list_directory(current, [&](NativeString path, bool is_directory) {
                if (is_directory) walk.pending.push_back(path);
                if (walk.reports_paths) deliveries_.push_path(std::move(path));
            });
            if (error == ERROR_SUCCESS || is_skipped_listing_error(error)) continue;
            if (walk.first_error == ERROR_SUCCESS) walk.first_error = error;
            if (std::find(unlisted_.begin(), unlisted_.end(), current) == unlisted_.end()) unlisted_.push_back(current);
            walk.failed.push_back(std::move(current));
        }
        if (!walk.pending.empty()) {
            walks_.push_back(std::move(walk));
            walks_.pop_front();
            break;
        }
        if (!walk.failed.empty()) {
            deliveries_.deliver(WatchFailure{WatchError{
                WatchErrorKind::Io, platform::os_error(static_cast<int>(walk.first_error)).message(),
                std::move(walk.failed)}});
        }
        walks_.pop_front();
    }
    deliveries_.flush();
}

// A walk of a tree that holds `root`, or lies in it, may still report paths
// of the root (`reports_only`: those alone), or make Wine watch its
// directories. Only walks begun up to `up_to_serial` count, or a flood of new
// directories would hold a sync for as long as it lasts.
bool Win32Watcher::is_walk_pending_in(const NativeString& root, std::uint64_t up_to_serial, bool reports_only) const {
    return std::any_of(walks_.begin(), walks_.end(), [&](const TreeWalk& walk) {
        return walk.serial <= up_to_serial && (walk.reports_paths || !reports_only) &&
               (is_in_tree(walk.top, root) || is_in_tree(root, walk.top));
    });
}

// Calls `visit(path, is_directory)` for each entry of `directory`; returns
// the error that ended the listing early, if one did.
template <class Visit>
DWORD Win32Watcher::list_directory(const NativeString& directory, Visit visit) {
    if (seams_.listing_error) {
        if (DWORD error = seams_.listing_error(directory); error != ERROR_SUCCESS) return error;
    }
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileExW(platform::to_wide(join_native_path(directory, u"*")).c_str(), FindExInfoBasic,
                                     &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return GetLastError();
    do {
        std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..") continue;
        visit(join_native_path(directory, platform::from_wide(name)), is_directory_not_link(entry.dwFileAttributes));
    } while (FindNextFileW(search, &entry));
    DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
}

// Everything in a directory listed at last counts as changed: changes made
// in it meanwhile were never reported. Those that fail again are named to
// their roots again, at each of their syncs, until they heal.
void Win32Watcher::retry_unlisted_in(const NativeString& root) {
    std::vector<NativeString> directories;
    std::erase_if(unlisted_, [&](NativeString& directory) {
        if (!is_in_tree(directory, root)) return false;
        directories.push_back(std::move(directory));
        return true;
    });
    for (NativeString& directory : directories) {
        deliveries_.push_path(directory);
        start_walk(std::move(directory), true);
    }
}

bool Win32Watcher::is_below_a_root(const NativeString& path) const {
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const auto& each) { return !each.second->is_file && is_in_tree(path, each.first); });
}

// ---- registrations

void Win32Watcher::carry_out_registrations() {
    if (walking_registration_) {
        if (is_walk_pending_in(walking_registration_->root(), registration_walks_, false)) return;
        walking_registration_->finish({});
        walking_registration_.reset();
    }
    while (!registrations_.empty()) {
        // Taken off before it is carried out, so that one the thread fails
        // during is still told.
        Registration registration = std::move(registrations_.front());
        registrations_.pop_front();
        if (registration.is_removal()) {
            if (auto found = roots_.find(registration.root()); found != roots_.end()) forget(found);
            continue;
        }
        Result<void> registered = register_root(registration.root());
        registration_walks_ = walks_begun_;
        if (!registered || !is_walk_pending_in(registration.root(), registration_walks_, false)) {
            registration.finish(std::move(registered));
            continue;
        }
        walking_registration_.emplace(std::move(registration));
        return;
    }
}

void Win32Watcher::forget(RootWatches::iterator found) {
    std::unique_ptr<RootWatch> watch = std::move(found->second);
    roots_.erase(found);
    // Listed and retried only for a root holding them, and none does now.
    std::erase_if(unlisted_, [&](const NativeString& directory) { return !is_below_a_root(directory); });
    std::erase_if(walks_, [&](const TreeWalk& walk) { return !is_below_a_root(walk.top); });
    if (!watch->is_reading) return;
    CancelIoEx(watch->directory.get(), &watch->overlapped);
    closing_.push_back(std::move(watch));
}

void Win32Watcher::lose_root(RootWatch* watch) {
    auto found = roots_.find(watch->root);
    if (found == roots_.end() || found->second.get() != watch) return;
    NativeString root = watch->root;
    forget(found);
    deliveries_.deliver(WatchRootLost{std::move(root)});
}

// The watched handle stays on the directory wherever it goes; only the name
// tells whether the root is still there. A root deleted while our handle is
// open waits for it to close, still found by its name.
bool Win32Watcher::is_still_root(const RootWatch& watch) const {
    if (watch.directory.valid()) {
        FILE_STANDARD_INFO info{};
        if (GetFileInformationByHandleEx(watch.directory.get(), FileStandardInfo, &info, sizeof info) &&
            info.DeletePending) {
            return false;
        }
    }
    return identity_at(watch.root) == watch.identity;
}

Result<void> Win32Watcher::register_root(const NativeString& root) {
    DWORD attributes = GetFileAttributesW(platform::to_wide(root).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Error("Input watch path is neither a file nor a directory.");

    if (auto found = roots_.find(root); found != roots_.end()) {
        if (is_still_root(*found->second)) {
            // Lists the tree again, so directories Wine has not seen get watched.
            if (!found->second->is_file) start_walk(root, false);
            return {};
        }
        forget(found);
    }

    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return register_directory(root);

    // A change to a file root itself is never recorded: only whether it is
    // still there matters, and each sync looks.
    auto identity = identity_at(root);
    if (!identity) return Error(registration_refused({WatchErrorKind::PathNotFound, "", {root}}));
    auto watch = std::make_unique<RootWatch>();
    watch->root = root;
    watch->identity = *identity;
    watch->is_file = true;
    roots_.emplace(root, std::move(watch));
    return {};
}

Result<void> Win32Watcher::register_directory(const NativeString& root) {
    auto watch = std::make_unique<RootWatch>();
    watch->root = root;
    watch->directory = platform::UniqueHandle(CreateFileW(platform::to_wide(root).c_str(), FILE_LIST_DIRECTORY,
                                                          SHARE_ALL, nullptr, OPEN_EXISTING,
                                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!watch->directory.valid()) return Error(registration_refused({WatchErrorKind::PathNotFound, "", {root}}));
    auto io_failure = [&] {
        return Error(registration_refused({WatchErrorKind::Io, platform::last_os_error().message(), {root}}));
    };
    auto identity = identity_of(watch->directory.get());
    if (!identity) return io_failure();
    watch->identity = *identity;
    if (CreateIoCompletionPort(watch->directory.get(), port_.get(), reinterpret_cast<ULONG_PTR>(watch.get()), 0) ==
        nullptr) {
        return io_failure();
    }
    watch->buffer.resize(buffer_dwords_);
    if (!start_read(*watch)) return io_failure();
    roots_.emplace(root, std::move(watch));
    // Wine watches a subdirectory that existed before the watch only once a
    // Wine process has listed it; harmless on Windows. Listed with the root
    // in place, so that a directory that fails is retried below it.
    start_walk(root, false);
    return {};
}

// ---- reading

bool Win32Watcher::start_read(RootWatch& watch) {
    watch.overlapped = OVERLAPPED{};
    auto size = static_cast<DWORD>(watch.buffer.size() * sizeof(DWORD));
    if (!ReadDirectoryChangesW(watch.directory.get(), watch.buffer.data(), size, TRUE, NOTIFY_FILTER, nullptr,
                               &watch.overlapped, nullptr)) {
        return false;
    }
    watch.is_reading = true;
    return true;
}

void Win32Watcher::handle_completion(RootWatch* watch, DWORD bytes, DWORD error) {
    watch->is_reading = false;
    auto closing = std::find_if(closing_.begin(), closing_.end(), [&](const auto& each) { return each.get() == watch; });
    if (closing != closing_.end()) {
        closing_.erase(closing);
        return;
    }

    // An overflow comes two ways: success with no bytes, or ERROR_NOTIFY_ENUM_DIR.
    // Either way the records are lost; never parse the buffer then.
    if ((error == ERROR_SUCCESS && bytes == 0) || error == ERROR_NOTIFY_ENUM_DIR) {
        handle_overflow(*watch);
        if (!start_read(*watch)) lose_root(watch);
        return;
    }
    if (error != ERROR_SUCCESS) {
        // A deleted root often ends its read with ERROR_ACCESS_DENIED.
        if (!is_still_root(*watch)) {
            lose_root(watch);
            return;
        }
        // The failure flags the root, which answers a sync waiting for it:
        // the cookie's record may be what was lost.
        deliveries_.deliver(WatchFailure{
            WatchError{WatchErrorKind::Io, platform::os_error(static_cast<int>(error)).message(), {watch->root}}});
        settle_cookie(*watch);
        if (!start_read(*watch)) lose_root(watch);
        return;
    }

    // The next read goes out before these records are handled, so that the
    // system does not have to hold changes meanwhile.
    std::size_t buffer_bytes = watch->buffer.size() * sizeof(DWORD);
    std::size_t received = std::min<std::size_t>(bytes, buffer_bytes);
    scratch_.assign(watch->buffer.begin(), watch->buffer.begin() + (received + sizeof(DWORD) - 1) / sizeof(DWORD));
    bool is_reading = start_read(*watch);
    auto records = bytes <= buffer_bytes ? platform::parse_notify_records(std::as_bytes(std::span(scratch_)).first(received))
                                         : std::nullopt;
    if (records) {
        for (const auto& record : *records) handle_record(*watch, record.action, record.name);
    } else {
        // Records that leave the bytes received: none of them can be trusted.
        handle_overflow(*watch);
    }
    deliveries_.flush();
    if (!is_reading) lose_root(watch);
}

bool is_cookie(NativeStringView name) {
    std::size_t last_separator = name.rfind(u'\\');
    NativeStringView last = last_separator == NativeStringView::npos ? name : name.substr(last_separator + 1);
    return last.starts_with(COOKIE_PREFIX);
}

void Win32Watcher::handle_record(RootWatch& watch, DWORD action, NativeStringView name) {
    if (is_cookie(name)) {
        if (watch.pending_cookie != name) return;
        if (seams_.drops_cookie_record && seams_.drops_cookie_record(watch.root)) return;
        settle_cookie(watch);
        return;
    }
    NativeString expanded = platform::expand_short_names(watch.root, name);
    // The expansion reads the tree as it is now: should a short name have
    // come to mean another file since the record, the record's own name
    // still says where the change was made.
    if (expanded != name) deliveries_.push_path(join_native_path(watch.root, name));
    NativeString path = join_native_path(watch.root, expanded);
    bool is_arrival = action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME;
    // A directory that appears (made or moved here) brings no records for what
    // is inside it, and under Wine files made in it at once bring none either:
    // everything found in it counts as changed. Listing it also makes Wine
    // watch it.
    bool is_new_directory = is_arrival && is_directory_not_link(GetFileAttributesW(platform::to_wide(path).c_str()));
    deliveries_.push_path(path);
    if (is_new_directory) start_walk(std::move(path), true);
}

// Changes were lost: nothing reported so far can be relied on. A sync waiting
// for this root's cookie is answered by the rescan.
void Win32Watcher::handle_overflow(RootWatch& watch) {
    WatchEvent rescan;
    rescan.needs_rescan = true;
    deliveries_.deliver(std::move(rescan));
    settle_cookie(watch);
    start_walk(watch.root, false);
}

// ---- syncs

// Each root is vouched for on its own: a sync waits for the cookies of the
// roots in its tree (its own, and those of roots nested in it, whose records
// Wine may bring only on their own handles), made after it was asked for, and
// for the walks that concern its root, and for nothing else. A sync asked for while its root's cookie is on its way
// waits for the next one, which goes out as soon as that one comes, never for
// an unrelated record to wake the thread.
void Win32Watcher::advance_syncs() {
    expire_late_cookies();
    do {
        // What was handled so far reaches the callback before any sync it covers completes.
        deliveries_.flush();
        channel_.complete_covered_syncs([this](std::uint64_t ticket, const NativeString& root) {
            bool is_covered = true;
            std::uint64_t walks_awaited = 0;
            for_each_watch_in(root, [&](RootWatch& watch) {
                walks_awaited = std::max(walks_awaited, watch.walks_awaited);
                if (watch.covered_ticket >= ticket) return;
                watch.wants_cookie = true;
                is_covered = false;
            });
            // A walk that only lists, after an overflow or a registration
            // again, reports nothing a query could miss.
            return is_covered && !is_walk_pending_in(root, walks_awaited, true);
        });
    } while (start_cookies());
}

// Sends a cookie to each root a waiting sync needs one from, unless one is on
// its way. Returns whether a root was vouched for at once (a file root, a lost
// root, one that refuses the cookie): the syncs of those are then completed.
bool Win32Watcher::start_cookies() {
    bool is_any_vouched_for = sweep_roots_if_due();
    std::vector<RootWatch*> wanting;
    for (auto& [root, watch] : roots_) {
        if (std::exchange(watch->wants_cookie, false) && !watch->pending_cookie) wanting.push_back(watch.get());
    }
    if (wanting.empty()) return is_any_vouched_for;
    // Read before any cookie is made: each covers every ticket given out by then.
    std::uint64_t ticket = channel_.syncs_requested();
    std::vector<NativeString> refusing;
    DWORD refusal = ERROR_SUCCESS;
    for (RootWatch* watch : wanting) {
        // The root's own removal or rename is never reported: each of its syncs looks.
        if (!is_still_root(*watch)) {
            lose_root(watch);
            is_any_vouched_for = true;
            continue;
        }
        if (watch->is_file) {
            vouch_for(*watch, ticket);
            is_any_vouched_for = true;
            continue;
        }
        retry_unlisted_in(watch->root);
        DWORD error = create_cookie(*watch, ticket);
        if (error == ERROR_SUCCESS) continue;
        // A root that refuses the cookie (read-only, or its ACL forbids us)
        // has nothing whose arrival proves its records are in: no sync can
        // vouch for it.
        if (refusal == ERROR_SUCCESS) refusal = error;
        refusing.push_back(watch->root);
        vouch_for(*watch, ticket);
        is_any_vouched_for = true;
    }
    if (!refusing.empty()) {
        deliveries_.deliver(WatchFailure{
            WatchError{WatchErrorKind::Io, platform::os_error(static_cast<int>(refusal)).message(), std::move(refusing)}});
    }
    return is_any_vouched_for;
}

DWORD Win32Watcher::create_cookie(RootWatch& watch, std::uint64_t ticket) {
    if (seams_.cookie_error) {
        if (DWORD error = seams_.cookie_error(watch.root); error != ERROR_SUCCESS) return error;
    }
    NativeString name = cookie_stem_;
    std::string count = std::to_string(++cookie_count_);
    name.append(count.begin(), count.end());
    // Deleted as soon as it is closed: its creation is all that is waited for.
    platform::UniqueHandle cookie(CreateFileW(platform::to_wide(join_native_path(watch.root, name)).c_str(),
                                              GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                                  FILE_FLAG_DELETE_ON_CLOSE,
                                              nullptr));
    if (!cookie.valid()) return GetLastError();
    cookie_deadlines_.push_back({watch.root, name, Clock::now() + COOKIE_TIMEOUT});
    watch.pending_cookie = std::move(name);
    watch.cookie_ticket = ticket;
    return ERROR_SUCCESS;
}

// The cookie came, or something that answers for it did.
void Win32Watcher::settle_cookie(RootWatch& watch) {
    if (!watch.pending_cookie) return;
    watch.pending_cookie.reset();
    vouch_for(watch, watch.cookie_ticket);
}

// The syncs of `watch` up to `ticket` have all they need from its handle, once
// the walks begun by now have ended.
void Win32Watcher::vouch_for(RootWatch& watch, std::uint64_t ticket) {
    watch.covered_ticket = std::max(watch.covered_ticket, ticket);
    watch.walks_awaited = walks_begun_;
}

void Win32Watcher::expire_late_cookies() {
    std::vector<NativeString> silent;
    auto now = Clock::now();
    while (!cookie_deadlines_.empty() && cookie_deadlines_.front().deadline <= now) {
        CookieDeadline late = std::move(cookie_deadlines_.front());
        cookie_deadlines_.pop_front();
        auto found = roots_.find(late.root);
        if (found == roots_.end() || found->second->pending_cookie != late.cookie) continue;
        settle_cookie(*found->second);
        silent.push_back(std::move(late.root));
    }
    if (silent.empty()) return;
    // The records that would vouch for these roots never came.
    deliveries_.deliver(WatchFailure{
        WatchError{WatchErrorKind::Generic, "The sync's cookie was never reported.", std::move(silent)}});
}

// A root deleted or renamed may never say so (under Wine, a deletion reports
// its children, then nothing): the syncs of any root look at every root's
// identity, at most once a second, so that a root no client asks about is
// found lost too. One open per root. Returns whether one was.
bool Win32Watcher::sweep_roots_if_due() {
    auto now = Clock::now();
    if (now < next_root_sweep_) return false;
    next_root_sweep_ = now + ROOT_SWEEP_INTERVAL;
    std::vector<RootWatch*> lost;
    for (auto& [root, watch] : roots_) {
        if (!is_still_root(*watch)) lost.push_back(watch.get());
    }
    for (RootWatch* watch : lost) lose_root(watch);
    return !lost.empty();
}

// Calls `visit` with the watch of `root` and those of the roots below it,
// which follow it in the map.
template <class Visit>
void Win32Watcher::for_each_watch_in(const NativeString& root, Visit visit) {
    if (auto found = roots_.find(root); found != roots_.end()) visit(*found->second);
    NativeString prefix = join_native_path(root, u"");
    for (auto below = roots_.lower_bound(prefix); below != roots_.end() && below->first.starts_with(prefix); ++below) {
        visit(*below->second);
    }
}

}  // namespace

namespace platform {

Result<std::unique_ptr<Watcher>> create_win32_watcher(WatchCallback callback, WatcherOptions options,
                                                      Win32WatcherSeams seams) {
    UniqueHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port.valid()) return last_os_error();
    std::size_t buffer_bytes = options.read_buffer_bytes != 0 ? options.read_buffer_bytes : DEFAULT_READ_BUFFER_BYTES;
    auto watcher = std::make_unique<Win32Watcher>(std::move(port), std::move(callback), buffer_bytes, std::move(seams));
    if (auto started = watcher->start(); !started) return std::move(started).error();
    return std::unique_ptr<Watcher>(std::move(watcher));
}

}  // namespace platform

Result<std::unique_ptr<Watcher>> create_watcher(WatchCallback callback, WatcherOptions options) {
    return platform::create_win32_watcher(std::move(callback), options, {});
}

}  // namespace tq
