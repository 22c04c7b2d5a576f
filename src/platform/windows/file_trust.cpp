#include "platform/file_trust.hpp"

#include <windows.h>

#include <aclapi.h>

#include <memory>

#include "platform/os_error.hpp"
#include "platform/windows/owner_only_security.hpp"
#include "platform/windows/wide_text.hpp"

namespace tq::platform {

Result<FileTrust> file_trust(NativeStringView path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = GetNamedSecurityInfoW(to_wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                             &owner, nullptr, nullptr, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return os_error(static_cast<int>(code));
    std::unique_ptr<void, decltype(&LocalFree)> owned_descriptor(descriptor, &LocalFree);
    if (owner == nullptr) return FileTrust{};
    // The token's user first: CheckTokenMembership looks at its groups, and
    // Wine's finds no user there.
    auto own = OwnerOnlySecurity::create();
    if (!own) return std::move(own).error();
    if (EqualSid(owner, own->user())) return FileTrust{};
    BOOL is_member = FALSE;
    // Asks about the thread's token, or the process's when the thread has none.
    if (!CheckTokenMembership(nullptr, owner, &is_member)) return last_os_error();
    return FileTrust{is_member == FALSE, false};
}

}  // namespace tq::platform
