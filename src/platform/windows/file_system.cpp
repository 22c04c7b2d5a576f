/*
 * Takes paths apart by their text alone and wraps the Win32 calls that create, write, rename, read
 * and delete files. parse_prefix decides where a path's root begins and ends; parent_directory and
 * is_absolute_path build on it, and create_directories climbs with parent_directory. A NewFile
 * pairs an open handle with a path: writing, flushing and closing go through the handle, while
 * attributes, renaming and removal go by the path, so the two must keep naming the same file.
 */
#include "platform/file_system.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/os_error.hpp"
#include "platform/windows/owner_only_security.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace tq::platform {

namespace {

bool is_ascii_letter(NativeChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Where a path's prefix (drive, share, device or extended-length form) ends,
// and how the rest of it is read.
struct PathPrefix {
    // Stays 0 for a path without a prefix, such as "a\b" or "\a".
    std::size_t length = 0;
    // Extended-length ("\\?\") paths are taken literally: only backslash separates.
    bool verbatim = false;
    // Shares and devices are roots in themselves, with or without a separator after them.
    bool implicit_root = false;
};

bool is_separator(NativeChar c, bool verbatim) { return c == u'\\' || (!verbatim && c == u'/'); }

// The position after the next name of `path` from `from`: at the next
// separator or the end.
std::size_t name_end(NativeStringView path, std::size_t from, bool verbatim) {
    while (from < path.size() && !is_separator(path[from], verbatim)) ++from;
    return from;
}

// Server and share after a UNC lead-in that ends at `from`.
std::size_t share_end(NativeStringView path, std::size_t from, bool verbatim) {
    std::size_t server = name_end(path, from, verbatim);
    // "\\server" with no share after it is all prefix; going on to server + 1 would step past the
    // end.
    if (server == path.size()) return server;
    return name_end(path, server + 1, verbatim);
}

// The length leaves out the separator after the prefix: "C:\a" gives 2, "\\srv\share\a" gives 11
// and "\\?\C:\a" gives 6.
PathPrefix parse_prefix(NativeStringView path) {
    constexpr NativeStringView EXTENDED = u"\\\\?\\";
    constexpr NativeStringView EXTENDED_UNC = u"UNC\\";
    // Must be tested before the plain double-separator form, which "\\?\" matches too and which
    // would read "?" as a server name.
    if (path.starts_with(EXTENDED)) {
        NativeStringView rest = path.substr(EXTENDED.size());
        if (rest.starts_with(EXTENDED_UNC)) {
            return {share_end(path, EXTENDED.size() + EXTENDED_UNC.size(), true), true, true};
        }
        // The drive must end the text or be followed by a backslash. "\\?\C:x" is no drive path,
        // so its whole first name becomes the prefix below.
        if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == u':' && (rest.size() == 2 || rest[2] == u'\\')) {
            return {EXTENDED.size() + 2, true, false};
        }
        return {name_end(path, EXTENDED.size(), true), true, true};
    }
    if (path.size() >= 2 && is_separator(path[0], false) && is_separator(path[1], false)) {
        // For a device such as "\\.\pipe\x" the prefix takes in the device name, "\\.\pipe", and
        // the rest is read as names below it.
        if (path.size() >= 4 && path[2] == u'.' && is_separator(path[3], false)) return {name_end(path, 4, false), false, true};
        return {share_end(path, 2, false), false, true};
    }
    // A drive is no root by itself: "C:a" is relative to the current directory of drive C.
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == u':') return {2, false, false};
    return {};
}

NativeStringView trim_trailing_separators(NativeStringView text, bool verbatim) {
    while (!text.empty() && is_separator(text.back(), verbatim)) text.remove_suffix(1);
    return text;
}

// The failure value has every bit set, so it would pass the directory test if it weren't ruled out
// first.
bool is_directory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// Tries the whole path first and climbs only when an ancestor is missing, so an existing parent
// costs one call. The recursion ends because each parent is shorter than its path, or empty.
Result<void> create_directories(NativeStringView path) {
    if (path.empty()) return {};
    std::wstring wide = to_wide(path);
    if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
    // Saved at once, since the calls that follow can overwrite the last error.
    DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
        NativeString parent = parent_directory(path);
        if (!parent.empty() && parent != path) {
            if (auto made = create_directories(parent); !made) return made;
            if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
            code = GetLastError();
        }
    }
    // Another process may have made it meanwhile; a file of that name is not
    // a directory and stays an error.
    if (is_directory(wide)) return {};
    return os_error(static_cast<int>(code));
}

// Trailing separators don't count as a name: "C:\a\b\" has the root "C:\" and the rest "a\b",
// which gives "C:\a". A bare root and a single relative name both give an empty result.
NativeString parent_directory(NativeStringView path) {
    PathPrefix prefix = parse_prefix(path);
    std::size_t root_end = prefix.length;
    while (root_end < path.size() && is_separator(path[root_end], prefix.verbatim)) ++root_end;
    NativeStringView rest = trim_trailing_separators(path.substr(root_end), prefix.verbatim);
    if (rest.empty()) return {};
    std::size_t last = rest.size();
    while (last > 0 && !is_separator(rest[last - 1], prefix.verbatim)) --last;
    NativeString parent(path.substr(0, root_end));
    // With last at 0 the name sits directly below the root, which keeps its separator: "C:\a"
    // gives "C:\", not the drive-relative "C:".
    if (last > 0) parent.append(trim_trailing_separators(rest.substr(0, last), prefix.verbatim));
    return parent;
}

bool is_absolute_path(NativeStringView path) {
    PathPrefix prefix = parse_prefix(path);
    // "\a" ends here as not absolute, since it still depends on the current drive.
    if (prefix.length == 0) return false;
    // "\\srv\share" passes without a separator, while "C:" and "C:a" don't.
    return prefix.implicit_root || (path.size() > prefix.length && is_separator(path[prefix.length], prefix.verbatim));
}

Result<NewFile> NewFile::create(NativeStringView path) {
    auto security = OwnerOnlySecurity::create();
    if (!security) return std::move(security).error();
    // Points into `security`, which therefore has to outlive the CreateFileW call.
    SECURITY_ATTRIBUTES attributes = security->attributes();
    NativeString owned(path);
    // CREATE_NEW refuses every existing name, a planted link included.
    HANDLE handle = CreateFileW(to_wide(owned).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_os_error();
    // From here the NewFile holds the handle, kept as an integer.
    return NewFile(std::move(owned), reinterpret_cast<std::intptr_t>(handle));
}

// -1 is INVALID_HANDLE_VALUE as an integer and marks a closed file, so a second call does nothing.
void NewFile::close() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = -1;
}

Result<void> NewFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so a longer text goes out in several chunks.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) return last_os_error();
        // A write that succeeds without progress would otherwise repeat forever.
        if (written == 0) return Error("failed to write whole buffer");
        // Drops only what was really written, so a short write resumes at the right byte.
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void> NewFile::flush() {
    if (!FlushFileBuffers(as_handle(handle_))) return last_os_error();
    return {};
}

// Clears the temporary attribute that create() set; FILE_ATTRIBUTE_NORMAL stands for no other
// attributes.
Result<void> NewFile::mark_normal() {
    if (!SetFileAttributesW(to_wide(path_).c_str(), FILE_ATTRIBUTE_NORMAL)) return last_os_error();
    return {};
}

// Best effort: a failure is not reported.
void NewFile::mark_temporary() { SetFileAttributesW(to_wide(path_).c_str(), FILE_ATTRIBUTE_TEMPORARY); }

// The file was opened shared for deletion, which is what lets it be renamed
// while open.
Result<void> NewFile::rename_to(NativeStringView target) {
    NativeString owned_target(target);
    // Replaces an existing target. Without MOVEFILE_COPY_ALLOWED a move to another volume fails
    // instead of turning into a copy.
    if (!MoveFileExW(to_wide(path_).c_str(), to_wide(owned_target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return last_os_error();
    }
    // Changed only after the move succeeded, so later calls that go by path find the file under
    // its current name.
    path_ = std::move(owned_target);
    return {};
}

// Best effort too; use remove_file where the outcome matters.
void NewFile::remove() { DeleteFileW(to_wide(path_).c_str()); }

Result<std::string> read_file(NativeStringView path) {
    // Shares reading, writing and deletion, so others can go on using, replacing or deleting the
    // file during the read.
    UniqueHandle file(CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_os_error();
    std::string content;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return last_os_error();
        // A successful read of no bytes is the end of the file; the size is never asked for
        // beforehand, so an empty file gives an empty string.
        if (got == 0) return content;
        content.append(buffer, got);
    }
}

Result<void> remove_file(NativeStringView path) {
    if (!DeleteFileW(to_wide(path).c_str())) return last_os_error();
    return {};
}

}  // namespace tq::platform
