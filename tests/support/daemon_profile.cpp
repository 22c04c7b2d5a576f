/*
 * Works out which profile folder the daemon under test will use, judging by the command that would
 * start it: a first word containing "wine" selects the Wine prefix, anything else the given home.
 */
#include "daemon_profile.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "daemon_process.hpp"

namespace tq::test {

std::filesystem::path daemon_profile_folder(const std::filesystem::path& home) {
    if (wrapped_command(daemon_path()).front().find("wine") == std::string::npos) return home;
    std::filesystem::path wine_prefix;
    // WINEPREFIX comes first and, when it is unset or empty, .wine in the test's own HOME, not in
    // the `home` passed in.
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
        wine_prefix = prefix;
    } else if (const char* own_home = std::getenv("HOME"); own_home != nullptr) {
        wine_prefix = std::filesystem::path(own_home) / ".wine";
    } else {
        throw std::runtime_error("no Wine prefix");
    }
    // Wine names the profile folder after the Unix account.
    const passwd* account = getpwuid(getuid());
    if (account == nullptr) throw std::runtime_error("no account for this user");
    return wine_prefix / "drive_c" / "users" / account->pw_name;
}

}  // namespace tq::test
