/*
 * Reads and adjusts per-process limits and usage through the rlimit calls and Linux's /proc. Both
 * limit setters read the current pair first and change just the soft half, so the hard limit is
 * written back as it was. The two descriptor counts share one walk over /proc and differ in the
 * predicate they pass. Failures surface as std::runtime_error naming the call or path.
 */
#include "process_resources.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tq::test {

void raise_open_file_limit(std::size_t count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit(RLIMIT_NOFILE) failed");
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= count) return;
    // Checked ahead because setrlimit refuses a soft limit above the hard one; this way the
    // message gives both numbers.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) {
        throw std::runtime_error("the hard limit on open files is " + std::to_string(limit.rlim_max) + ", below the " +
                                 std::to_string(count) + " this test needs");
    }
    limit.rlim_cur = count;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit(RLIMIT_NOFILE) failed");
}

namespace {

// The descriptors of `pid` whose link text `counts` accepts. A descriptor
// closed while it is listed has no link left and is not counted.
template <typename Predicate>
std::size_t count_descriptors(std::uint32_t pid, Predicate counts) {
    const std::filesystem::path listing = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator entry(listing, error), end; !error && entry != end;
         entry.increment(error)) {
        // Kept apart from `error`, so a descriptor that vanishes is skipped without ending the
        // walk.
        std::error_code unreadable;
        const std::filesystem::path target = std::filesystem::read_symlink(entry->path(), unreadable);
        if (!unreadable && counts(target.native())) ++count;
    }
    // A failed open or increment also ends the loop, so a partial count must be rejected here.
    if (error) throw std::runtime_error("cannot list " + listing.string() + ": " + error.message());
    return count;
}

}  // namespace

std::size_t open_descriptor_count(std::uint32_t pid) {
    return count_descriptors(pid, [](const std::string&) { return true; });
}

std::size_t open_socket_count(std::uint32_t pid) {
    // Such a link reads like "socket:[12345]", the number being its inode.
    return count_descriptors(pid, [](const std::string& target) { return target.starts_with("socket:"); });
}

void limit_open_files(std::uint32_t pid, std::size_t count) {
    rlimit limit{};
    if (prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &limit) != 0) {
        throw std::runtime_error("prlimit(RLIMIT_NOFILE) of " + std::to_string(pid) + " failed");
    }
    // A count below what is already open closes nothing; just new descriptors are refused.
    limit.rlim_cur = count;
    if (prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr) != 0) {
        throw std::runtime_error("prlimit(RLIMIT_NOFILE) of " + std::to_string(pid) + " failed");
    }
}

std::size_t peak_resident_kib(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // For "VmHWM:    5120 kB", substr(6) drops the label, and stoul skips the blanks and stops
        // at the unit, giving 5120.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    throw std::runtime_error("no VmHWM in /proc/" + std::to_string(pid) + "/status");
}

}  // namespace tq::test
