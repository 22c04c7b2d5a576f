#include <windows.h>

#include <string>

#include "platform/file_system.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace tq::platform {

// No access rights are asked for, so anything that can be named can be
// resolved; backup semantics let a directory be opened at all. Flags 0 give
// the normalised name in the drive-letter form: "\\?\C:\..." or "\\?\UNC\...".
std::optional<NativeString> final_path(NativeStringView path) {
    // The API would end the text at an embedded NUL and resolve some other path.
    if (path.find(u'\0') != NativeStringView::npos) return std::nullopt;
    UniqueHandle object(CreateFileW(to_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!object.valid()) return std::nullopt;
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(object.get(), name.data(), static_cast<DWORD>(name.size()), 0);
        if (length == 0) return std::nullopt;
        // Too small a buffer gives the size needed, terminator included.
        if (length >= name.size()) {
            name.resize(length);
            continue;
        }
        name.resize(length);
        return from_wide(name);
    }
}

}  // namespace tq::platform
