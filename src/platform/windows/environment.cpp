#include "platform/environment.hpp"

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "platform/os_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace tq::platform {

std::optional<NativeString> environment_variable(std::string_view name) {
    std::wstring wide_name = to_wide(native_from_utf8(name));
    std::wstring value(64, L'\0');
    for (;;) {
        // An empty value also gives 0; only the last error tells it from an
        // absent variable.
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return NativeString();
        }
        // Too small a buffer gives the size needed, terminator included.
        if (length >= value.size()) {
            value.resize(length);
            continue;
        }
        value.resize(length);
        return from_wide(value);
    }
}

std::optional<NativeString> profile_folder() {
    wchar_t* folder = nullptr;
    HRESULT status = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder);
    std::optional<NativeString> result;
    if (SUCCEEDED(status) && folder != nullptr) result = from_wide(folder);
    // The buffer is the caller's to release whether or not the call succeeded.
    CoTaskMemFree(folder);
    return result;
}

Result<NativeString> current_directory() {
    std::wstring directory(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
        if (length == 0) return last_os_error();
        if (length >= directory.size()) {
            directory.resize(length);
            continue;
        }
        directory.resize(length);
        return from_wide(directory);
    }
}

}  // namespace tq::platform
