/*
 * Carries out single changes to a file tree and prints each as the shell command that comes close
 * to it. Both functions switch over the same kinds, so a new kind needs a case in each. System
 * calls are used where their exact behaviour matters and std::filesystem elsewhere; either way a
 * refused change surfaces as an exception.
 */
#include "file_operation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tq::test {

namespace fs = std::filesystem;

namespace {

// Quoted as bash takes it back, so that a report pastes into a shell:
// $'...' with escapes when the name holds control characters.
std::string quoted(const std::string& path) {
    // One control character switches the whole name to the $'...' form, where a backslash is
    // special and must be doubled. In plain quotes it stands for itself, and a single quote has to
    // close the string, add \' and open it again: it's becomes 'it'\''s'.
    bool is_plain = std::all_of(path.begin(), path.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
    std::string text = is_plain ? "'" : "$'";
    for (unsigned char c : path) {
        if (c == '\'') {
            text += is_plain ? "'\\''" : "\\'";
        } else if (!is_plain && c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text + "'";
}

void check_call(int result, const char* call, const fs::path& path) {
    // Reads errno, so it must directly follow the call that failed. Success is 0 only, which is
    // why a descriptor from open is tested by the caller and passed on as -1.
    if (result != 0) throw fs::filesystem_error(call, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

std::string describe(const FileOperation& operation) {
    using Kind = FileOperation::Kind;
    const std::string path = quoted(operation.path);
    const std::string other = quoted(operation.other);
    switch (operation.kind) {
        case Kind::Write: return "echo x >> " + path;
        case Kind::Truncate: return "truncate -s 0 " + path;
        case Kind::Chmod: return "chmod g^w " + path;
        case Kind::SetTimes: return "touch -c " + path;
        case Kind::Remove: return "rm " + path;
        case Kind::MakeDirectories: return "mkdir -p " + path;
        // With -T an existing directory at the destination is not moved into, which matches
        // rename(2).
        case Kind::Rename: return "mv -T " + path + " " + other;
        case Kind::RemoveTree: return "rm -r " + path;
        case Kind::Symlink: return "ln -s " + other + " " + path;
        case Kind::HardLink: return "ln " + other + " " + path;
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler that
    // checks enum switches can point out a kind left out above.
    return "?";
}

void PrintTo(const FileOperation& operation, std::ostream* out) { *out << describe(operation); }

void apply_operation(const fs::path& work, const FileOperation& operation) {
    using Kind = FileOperation::Kind;
    const fs::path path = work / operation.path;
    const fs::path other = work / operation.other;
    switch (operation.kind) {
        case Kind::Write: {
            // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so
            // a write does not land in the link's target.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0) check_call(-1, "open", path);
            bool is_written = ::write(fd, "x", 1) == 1;
            ::close(fd);
            if (!is_written) check_call(-1, "write", path);
            return;
        }
        case Kind::Truncate: check_call(::truncate(path.c_str(), 0), "truncate", path); return;
        case Kind::Chmod: {
            struct stat info;
            check_call(::lstat(path.c_str(), &info), "lstat", path);
            // The mask drops the file type bits that lstat also returns, and the XOR flips one
            // bit: 0644 becomes 0664, and the next time 0644 again.
            check_call(::chmod(path.c_str(), (info.st_mode & 07777) ^ S_IWGRP), "chmod", path);
            return;
        }
        // Null times mean the current time, and the flag changes a link itself, not its target.
        case Kind::SetTimes: check_call(::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), "utimensat", path); return;
        // A path that does not exist is no error here, nor for RemoveTree.
        case Kind::Remove: fs::remove(path); return;
        case Kind::MakeDirectories: fs::create_directories(path); return;
        // rename(2) itself: std::filesystem::rename may not replace the way it does.
        case Kind::Rename: check_call(::rename(path.c_str(), other.c_str()), "rename", path); return;
        case Kind::RemoveTree: fs::remove_all(path); return;
        // The target is stored as written, without `work` before it, so a relative one is resolved
        // from the link's own folder. A hard link needs the real path of an existing file.
        case Kind::Symlink: fs::create_symlink(operation.other, path); return;
        case Kind::HardLink: fs::create_hard_link(other, path); return;
    }
}

}  // namespace tq::test
