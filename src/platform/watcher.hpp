#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq {

// The kinds of the watcher thread's error record, named as its texts name them.
enum class WatchErrorKind { Generic, Io, PathNotFound, WatchNotFound, InvalidConfig, MaxFilesWatch };

// The watcher thread's error record: a kind, its detail (the message of
// Generic, the OS error text of Io, the configuration of InvalidConfig) and
// the paths it concerns.
struct WatchError {
    WatchErrorKind kind = WatchErrorKind::Generic;
    std::string detail;
    std::vector<NativeString> paths;
};

// "OS file watch limit reached." and the like, then " about [...]" when the
// record names paths.
std::string watch_error_text(const WatchError& error);

// "Error { kind: PathNotFound, paths: [\"...\"] }".
std::string watch_error_debug(const WatchError& error);

// A path (or a list of paths) in the debug rendering the texts use: double
// quotes, backslashes doubled, quotes and control characters escaped.
std::string debug_path(NativeStringView path);
std::string debug_path_list(const std::vector<NativeString>& paths);

// Changed paths reported by the watcher. Every path begins with a root
// exactly as it was registered, followed by the names below it.
struct WatchEvent {
    std::vector<NativeString> paths;
    // Changes may have been lost (a queue overflow): nothing reported so far
    // can be relied on.
    bool needs_rescan = false;
};

// The watcher met a failure that may have cost events (a directory that could
// not be watched or listed, a read error): the roots holding the error's
// paths must be rescanned, and every root when it names none.
struct WatchFailure {
    WatchError error;
};

// A registered root lost its own watch (deleted, moved away, unmounted): it
// must be registered again before its changes can be reported.
struct WatchRootLost {
    NativeString root;
};

// The watcher's thread ended with an error, not by stop(): nothing is
// watched any more, and this watcher vouches for nothing from now on. Its
// last delivery, made before any sync still waiting completes; only a new
// watcher can watch the roots again.
struct WatcherStopped {
    WatchError error;
};

using WatchDelivery = std::variant<WatchEvent, WatchFailure, WatchRootLost, WatcherStopped>;

// Called on the watcher's own thread, one delivery at a time, in order.
using WatchCallback = std::function<void(WatchDelivery)>;

// Test seams of the real backends; the daemon uses the defaults.
struct WatcherOptions {
    // Read buffer for the OS's event records (0: the backend's default).
    std::size_t read_buffer_bytes = 0;
};

// A registration's outcome. Called once, on the watcher's thread, or at once
// on the caller's when the thread has ended; it must only hand the outcome on
// (post it to whoever waits), never block nor call the watcher.
using WatchDone = std::function<void(Result<void>)>;

// A sync's completion, called as WatchDone is.
using SyncDone = std::function<void()>;

// The recursive file-system watcher on the OS's native change notifications.
// It owns one thread, which both carries out registrations and calls the
// callback; destroying the watcher stops and joins that thread. Nothing here
// blocks its caller waiting for that thread: requests complete through their
// `done`, each called exactly once.
class Watcher {
public:
    virtual ~Watcher() = default;

    // Watches `root` and everything below it, including directories created
    // later; a file root is watched as a file. `done` gets the outcome once
    // the watcher's thread has carried the registration out. The error's
    // message is the text shown after "Failed to watch <root>: "; its kind is
    // Stopped when the thread ended first, which may be told before the
    // thread's WatcherStopped is delivered. Registering a root again
    // refreshes its watches and succeeds.
    virtual void watch(NativeStringView root, WatchDone done) = 0;

    // Stops watching `root`, spelled exactly as it was registered: its
    // watches go, but for those another root still needs. Returns at once;
    // the watcher's thread carries it out after every registration asked for
    // before it and before any asked for after it; a sync does not wait for
    // it. Changes already delivered are not taken back. Unknown roots are
    // ignored. Safe to call holding the callback's lock.
    virtual void unwatch(NativeStringView root) = 0;

    // Whether a sync of `root` asked for now would have nothing to wait for:
    // every change the OS queued has been handed to the callback. Cheap, and
    // wakes nothing: most queries pay only this.
    virtual bool is_synced(NativeStringView root) = 0;

    // Calls `done` once every change under `root` the OS had queued when sync
    // was called has been handed to the callback, and every walk of a
    // directory under `root` that those changes asked for has ended, so a
    // query of `root` that follows sees every change completed before it.
    // What concerns other roots need not be done by then.
    virtual void sync(NativeStringView root, SyncDone done) = 0;

    // Ends the watcher's thread. Requests still waiting, and every later one,
    // complete with failure. Call it before anything their `done` posts to
    // is destroyed.
    virtual void stop() = 0;
};

// Creates the watcher of this platform (inotify, ReadDirectoryChangesW).
Result<std::unique_ptr<Watcher>> create_watcher(WatchCallback callback, WatcherOptions options = {});

}  // namespace tq
