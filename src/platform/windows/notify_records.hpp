#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "platform/native_string.hpp"

namespace tq::platform {

// One change record as ReadDirectoryChangesW wrote it: what happened, and the
// name below the watched directory as it stood when the change was made.
struct NotifyRecord {
    DWORD action = 0;
    NativeStringView name;
};

// The FILE_NOTIFY_INFORMATION records in the bytes a read received, their
// names viewing `received`. Nothing when a record's name or its link to the
// next one leaves those bytes, or would overlap it: what the buffer holds
// cannot be trusted then, and the caller must rescan.
std::optional<std::vector<NotifyRecord>> parse_notify_records(std::span<const std::byte> received);

}  // namespace tq::platform
