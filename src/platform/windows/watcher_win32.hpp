#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "platform/native_string.hpp"
#include "platform/watcher.hpp"

namespace tq::platform {

// Faults the tests put between the watcher and the file system; the daemon
// leaves them empty. Each returns the error the call it stands before is to
// fail with, or ERROR_SUCCESS to let the call be made.
struct Win32WatcherSeams {
    // Before a directory is listed (FindFirstFileExW).
    std::function<DWORD(NativeStringView directory)> listing_error;
    // Before a sync's cookie is created at the top of a root.
    std::function<DWORD(NativeStringView root)> cookie_error;
    // Before the record of a root's own cookie is handled: whether to drop
    // it, as if it had never come.
    std::function<bool(NativeStringView root)> drops_cookie_record;
};

// create_watcher() with the seams.
Result<std::unique_ptr<Watcher>> create_win32_watcher(WatchCallback callback, WatcherOptions options,
                                                      Win32WatcherSeams seams);

}  // namespace tq::platform
