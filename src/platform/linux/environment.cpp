/*
 * Answers questions about the process's surroundings from the C library, copying each result into
 * an owned string.
 */
#include "platform/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/os_error.hpp"

namespace tq::platform {

std::optional<NativeString> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    // A variable set to nothing gives an empty text, not nullopt; profile_folder() treats both as
    // missing.
    if (value == nullptr) return std::nullopt;
    return NativeString(value);
}

std::optional<NativeString> profile_folder() {
    if (auto home = environment_variable("HOME"); home && !home->empty()) return home;

    // sysconf gives -1 when there is no fixed limit, hence the 1024 fallback; either size is only
    // a first guess, doubled on ERANGE.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (status == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an entry gives status 0 with a null `found`, so both are checked.
        if (status != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
            return std::nullopt;
        }
        return NativeString(found->pw_dir);
    }
}

Result<NativeString> current_directory() {
    std::vector<char> buffer(512);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) return NativeString(buffer.data());
        // ERANGE alone means the buffer was too small; any other error would repeat forever.
        if (errno != ERANGE) return last_os_error();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace tq::platform
