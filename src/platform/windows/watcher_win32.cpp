// The recursive watcher on ReadDirectoryChangesW: one directory handle per
// root watching its whole subtree, one thread that waits on an I/O completion
// port for the change records and carries out registrations and syncs.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/delivery_batch.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/watcher.hpp"
#include "platform/watcher_channel.hpp"
#include "platform/windows/unique_handle.hpp"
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

// A sync creates a short-lived file at the top of each root and waits for its
// record: the records of one handle arrive in the order the changes happened,
// so every change made before the sync began has been delivered by then.
// Draining the port is not enough: a change may still be on its way to it
// (under Wine, through the server's own inotify). Cookies are never delivered,
// whichever daemon made them and under whichever root they show.
constexpr NativeStringView COOKIE_PREFIX = u".tq-sync-cookie-";
constexpr std::chrono::seconds COOKIE_TIMEOUT{5};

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

// Calls `visit` with the path of every entry below `directory`, parents
// before their children. Links to directories are reported, never entered.
template <class Visit>
void walk_tree(const NativeString& directory, Visit visit) {
    std::vector<NativeString> pending{directory};
    while (!pending.empty()) {
        NativeString current = std::move(pending.back());
        pending.pop_back();
        WIN32_FIND_DATAW entry{};
        HANDLE search = FindFirstFileExW(platform::to_wide(join_native_path(current, u"*")).c_str(),
                                         FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            std::wstring_view name(entry.cFileName);
            if (name == L"." || name == L"..") continue;
            NativeString path = join_native_path(current, platform::from_wide(name));
            if (is_directory_not_link(entry.dwFileAttributes)) pending.push_back(path);
            visit(std::move(path));
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
}

std::string registration_refused(WatchError error) { return "Error in watcher: " + watch_error_debug(error); }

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
    // The sync cookie this root's records must bring, by its name below the root.
    std::optional<NativeString> pending_cookie;
};

class Win32Watcher final : public Watcher {
public:
    Win32Watcher(platform::UniqueHandle port, WatchCallback callback, std::size_t read_buffer_bytes)
        : port_(std::move(port)),
          callback_(std::move(callback)),
          channel_([this] { wake_thread(); }, callback_),
          // A buffer too small for any record makes every change an overflow.
          buffer_dwords_((read_buffer_bytes + sizeof(DWORD) - 1) / sizeof(DWORD)),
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

    // Every root's sync waits for every root's cookie.
    void sync(NativeStringView root, SyncDone done) override { channel_.sync(root, std::move(done)); }

    void stop() override { channel_.stop(); }

private:
    void wake_thread() { PostQueuedCompletionStatus(port_.get(), 0, REQUEST_KEY, nullptr); }

    void serve();
    void stop_reading_all();
    DWORD wait_timeout() const;

    // ---- registrations
    Result<void> register_root(const NativeString& root);
    Result<void> register_directory(const NativeString& root);
    std::vector<std::unique_ptr<RootWatch>>::iterator find_root(const NativeString& root);
    void forget(std::vector<std::unique_ptr<RootWatch>>::iterator found);
    void lose_root(RootWatch* watch);
    bool is_still_root(const RootWatch& watch) const;

    // ---- reading
    bool start_read(RootWatch& watch);
    void handle_completion(RootWatch* watch, DWORD bytes, DWORD error);
    void handle_records(RootWatch& watch, const std::vector<DWORD>& records, DWORD bytes);
    void handle_record(RootWatch& watch, DWORD action, NativeStringView name);
    NativeString long_name(const RootWatch& watch, NativeStringView name) const;
    void handle_overflow(RootWatch& watch);

    // ---- syncs
    void start_sync_round(std::uint64_t target);
    void finish_sync_round_if_done();

    platform::UniqueHandle port_;
    WatchCallback callback_;
    platform::WatcherChannel channel_;
    std::size_t buffer_dwords_;
    NativeString cookie_stem_;

    // The thread's alone.
    std::vector<std::unique_ptr<RootWatch>> roots_;
    // Roots given up whose cancelled read has not completed yet: the system
    // still writes to their buffers until it has.
    std::vector<std::unique_ptr<RootWatch>> closing_;
    std::vector<DWORD> scratch_;
    platform::DeliveryBatch deliveries_;
    std::uint64_t cookie_count_ = 0;
    std::optional<std::uint64_t> round_target_;
    Clock::time_point round_deadline_;
};

// ---- the thread

DWORD Win32Watcher::wait_timeout() const {
    if (!round_target_) return INFINITE;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(round_deadline_ - Clock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void Win32Watcher::serve() {
    while (true) {
        DWORD bytes = 0;
        ULONG_PTR key = REQUEST_KEY;
        OVERLAPPED* overlapped = nullptr;
        BOOL ok = GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, wait_timeout());
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (overlapped != nullptr) {
            handle_completion(reinterpret_cast<RootWatch*>(key), bytes, error);
        } else if (!ok && error != WAIT_TIMEOUT) {
            throw std::runtime_error("GetQueuedCompletionStatus failed");
        }

        auto requests = channel_.take();
        if (!requests) break;
        if (!round_target_ && requests->has_sync_waiting()) start_sync_round(requests->sync_target);
        finish_sync_round_if_done();
        channel_.answer(
            *requests, [this](const NativeString& root) { return register_root(root); },
            [this](const NativeString& root) {
                if (auto found = find_root(root); found != roots_.end()) forget(found);
            });
    }
    stop_reading_all();
}

// A buffer may be freed only once its cancelled read has completed.
void Win32Watcher::stop_reading_all() {
    for (auto& watch : roots_) {
        if (watch->is_reading) CancelIoEx(watch->directory.get(), &watch->overlapped);
    }
    for (auto& watch : roots_) closing_.push_back(std::move(watch));
    roots_.clear();
    auto is_reading = [](const auto& watch) { return watch->is_reading; };
    while (std::any_of(closing_.begin(), closing_.end(), is_reading)) {
        DWORD bytes = 0;
        ULONG_PTR key = REQUEST_KEY;
        OVERLAPPED* overlapped = nullptr;
        GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
        if (overlapped != nullptr) reinterpret_cast<RootWatch*>(key)->is_reading = false;
    }
    closing_.clear();
}

// ---- registrations

std::vector<std::unique_ptr<RootWatch>>::iterator Win32Watcher::find_root(const NativeString& root) {
    return std::find_if(roots_.begin(), roots_.end(), [&](const auto& watch) { return watch->root == root; });
}

void Win32Watcher::forget(std::vector<std::unique_ptr<RootWatch>>::iterator found) {
    std::unique_ptr<RootWatch> watch = std::move(*found);
    roots_.erase(found);
    if (!watch->is_reading) return;
    CancelIoEx(watch->directory.get(), &watch->overlapped);
    closing_.push_back(std::move(watch));
}

void Win32Watcher::lose_root(RootWatch* watch) {
    auto found = std::find_if(roots_.begin(), roots_.end(), [&](const auto& each) { return each.get() == watch; });
    if (found == roots_.end()) return;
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

    if (auto found = find_root(root); found != roots_.end()) {
        if (is_still_root(**found)) {
            // Lists the tree again, so directories Wine has not seen get watched.
            if (!(*found)->is_file) walk_tree(root, [](NativeString) {});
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
    roots_.push_back(std::move(watch));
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
    // Wine watches a subdirectory that existed before the watch only once a
    // Wine process has listed it; harmless on Windows.
    walk_tree(root, [](NativeString) {});
    roots_.push_back(std::move(watch));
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
        deliveries_.deliver(WatchFailure{
            WatchError{WatchErrorKind::Io, platform::os_error(static_cast<int>(error)).message(), {watch->root}}});
        if (!start_read(*watch)) lose_root(watch);
        return;
    }

    // The next read goes out before these records are handled, so that the
    // system does not have to hold changes meanwhile.
    scratch_.assign(watch->buffer.begin(), watch->buffer.begin() + (bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
    bool is_reading = start_read(*watch);
    handle_records(*watch, scratch_, bytes);
    deliveries_.flush();
    if (!is_reading) lose_root(watch);
}

// FILE_NOTIFY_INFORMATION records, chained by NextEntryOffset; each name is
// relative to the root, not terminated, its length in bytes.
void Win32Watcher::handle_records(RootWatch& watch, const std::vector<DWORD>& records, DWORD bytes) {
    const auto* base = reinterpret_cast<const std::byte*>(records.data());
    // A record is only as long as its name: one of a single character is
    // shorter than the structure as declared.
    for (std::size_t offset = 0; offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= bytes;) {
        const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
        NativeStringView name(reinterpret_cast<const NativeChar*>(record->FileName),
                              record->FileNameLength / sizeof(WCHAR));
        handle_record(watch, record->Action, name);
        if (record->NextEntryOffset == 0) break;
        offset += record->NextEntryOffset;
    }
}

bool is_cookie(NativeStringView name) {
    std::size_t last_separator = name.rfind(u'\\');
    NativeStringView last = last_separator == NativeStringView::npos ? name : name.substr(last_separator + 1);
    return last.starts_with(COOKIE_PREFIX);
}

void Win32Watcher::handle_record(RootWatch& watch, DWORD action, NativeStringView name) {
    if (is_cookie(name)) {
        if (watch.pending_cookie == name) watch.pending_cookie.reset();
        return;
    }
    NativeString path = join_native_path(watch.root, long_name(watch, name));
    bool is_arrival = action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME;
    // A directory that appears (made or moved here) brings no records for what
    // is inside it, and under Wine files made in it at once bring none either:
    // everything found in it counts as changed. Listing it also makes Wine
    // watch it.
    bool is_new_directory = is_arrival && is_directory_not_link(GetFileAttributesW(platform::to_wide(path).c_str()));
    deliveries_.push_path(path);
    if (is_new_directory) walk_tree(path, [this](NativeString below) { deliveries_.push_path(std::move(below)); });
}

// A file with an 8.3 short name may be reported under either name. The
// expansion fails for a name that is gone; the raw name stays then.
NativeString Win32Watcher::long_name(const RootWatch& watch, NativeStringView name) const {
    if (name.find(u'~') == NativeStringView::npos) return NativeString(name);
    std::wstring short_path = platform::to_wide(join_native_path(watch.root, name));
    std::wstring long_path(short_path.size() + MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetLongPathNameW(short_path.c_str(), long_path.data(), static_cast<DWORD>(long_path.size()));
        if (length == 0) return NativeString(name);
        if (length < long_path.size()) {
            long_path.resize(length);
            break;
        }
        long_path.resize(length);
    }
    NativeString expanded = platform::from_wide(long_path);
    NativeString prefix = join_native_path(watch.root, u"");
    if (!expanded.starts_with(prefix)) return NativeString(name);
    return expanded.substr(prefix.size());
}

// Changes were lost: nothing reported so far can be relied on. A sync waiting
// for this root's cookie is answered by the rescan.
void Win32Watcher::handle_overflow(RootWatch& watch) {
    WatchEvent rescan;
    rescan.needs_rescan = true;
    deliveries_.deliver(std::move(rescan));
    watch.pending_cookie.reset();
    walk_tree(watch.root, [](NativeString) {});
}

// ---- syncs

void Win32Watcher::start_sync_round(std::uint64_t target) {
    round_target_ = target;
    round_deadline_ = Clock::now() + COOKIE_TIMEOUT;
    // The root's own removal or rename is never reported: each sync looks.
    std::vector<RootWatch*> lost;
    for (auto& watch : roots_) {
        if (!is_still_root(*watch)) lost.push_back(watch.get());
    }
    for (RootWatch* watch : lost) lose_root(watch);

    for (auto& watch : roots_) {
        if (watch->is_file) continue;
        NativeString name = cookie_stem_;
        std::string count = std::to_string(++cookie_count_);
        name.append(count.begin(), count.end());
        // Deleted as soon as it is closed: its creation is all that is waited
        // for. A root that refuses it (read-only) has its sync wait for nothing.
        platform::UniqueHandle cookie(CreateFileW(platform::to_wide(join_native_path(watch->root, name)).c_str(),
                                                  GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                                                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (cookie.valid()) watch->pending_cookie = std::move(name);
    }
}

void Win32Watcher::finish_sync_round_if_done() {
    if (!round_target_) return;
    bool is_waiting = std::any_of(roots_.begin(), roots_.end(), [](const auto& watch) {
        return watch->pending_cookie.has_value();
    });
    if (is_waiting && Clock::now() < round_deadline_) return;
    if (is_waiting) {
        // The records that would vouch for the roots never came.
        for (auto& watch : roots_) watch->pending_cookie.reset();
        WatchEvent rescan;
        rescan.needs_rescan = true;
        deliveries_.deliver(std::move(rescan));
    }
    deliveries_.flush();
    channel_.complete_syncs(*round_target_);
    round_target_.reset();
}

}  // namespace

Result<std::unique_ptr<Watcher>> create_watcher(WatchCallback callback, WatcherOptions options) {
    platform::UniqueHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port.valid()) return platform::last_os_error();
    std::size_t buffer_bytes = options.read_buffer_bytes != 0 ? options.read_buffer_bytes : DEFAULT_READ_BUFFER_BYTES;
    auto watcher = std::make_unique<Win32Watcher>(std::move(port), std::move(callback), buffer_bytes);
    if (auto started = watcher->start(); !started) return std::move(started).error();
    return std::unique_ptr<Watcher>(std::move(watcher));
}

}  // namespace tq
