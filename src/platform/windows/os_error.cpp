/*
 * Turns Win32 and Winsock codes into Error values carrying the system's text, the number and a
 * kind. last_os_error reads the thread's last error, so call it before anything else can replace
 * that.
 */
#include "platform/os_error.hpp"

#include <windows.h>

#include <string>

#include "platform/native_string.hpp"

namespace tq::platform {

namespace {

// The system's message for a Win32 or Winsock code, without the line break
// the system ends it with.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // The system allocates the text and stores its address in `buffer`, hence the cast and the
    // LocalFree below. Inserts are ignored because no arguments are passed for placeholders such
    // as "%1".
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) {
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(GetLastError()) + ")";
    }
    std::string message = native_to_utf8_lossy(NativeStringView(reinterpret_cast<const NativeChar*>(buffer), length));
    LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

}  // namespace

Error os_error(int code) {
    auto unsigned_code = static_cast<DWORD>(code);
    std::string message = system_message(unsigned_code) + " (os error " + std::to_string(code) + ")";
    // Files, other named objects and socket addresses each have their own code for a name already
    // in use.
    bool name_taken =
        unsigned_code == ERROR_FILE_EXISTS || unsigned_code == ERROR_ALREADY_EXISTS || code == WSAEADDRINUSE;
    return Error(std::move(message), name_taken ? ErrorKind::AlreadyExists : ErrorKind::Other);
}

Error last_os_error() { return os_error(static_cast<int>(GetLastError())); }

}  // namespace tq::platform
