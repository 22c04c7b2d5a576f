#pragma once

#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq::platform {

// Who besides the current user may change a file or directory, as far as
// the system tells.
struct FileTrust {
    bool owned_by_another_user = false;
    // Group or others may write to it (POSIX modes; Windows reports none).
    bool writable_by_others = false;

    bool is_private() const { return !owned_by_another_user && !writable_by_others; }
};

// Links are followed: what counts is the object that is used. An owner the
// current user's token holds (the user, or a group such as Administrators
// that owns what an elevated user creates) counts as the user's own; where
// the system reports no owner (Wine for some files), none is assumed. Errors
// are the bare system error.
Result<FileTrust> file_trust(NativeStringView path);

}  // namespace tq::platform
