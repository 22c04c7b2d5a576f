/*
 * Wraps POSIX file calls, turning failures into Result errors. NewFile holds one descriptor from
 * its exclusive creation until it is closed. An atomic write goes through it in order: create,
 * write_all, flush, then rename_to, so that the target name never refers to data that has not been
 * synced. Paths are copied into owned strings first, because the system calls need a terminating
 * NUL that a view does not promise.
 */
#include "platform/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace tq::platform {

namespace {

bool is_directory(const NativeString& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<void> create_directories(NativeStringView path) {
    NativeString owned(path);
    if (owned.empty()) return {};
    if (mkdir(owned.c_str(), 0700) == 0) return {};
    // Saved at once, since the calls below may overwrite errno.
    int code = errno;
    if (code == ENOENT) {
        NativeString parent = parent_directory(owned);
        if (!parent.empty() && parent != owned) {
            // Recurses up to the nearest existing ancestor, then creates downwards: for a/b/c with
            // only a present, the call for a/b returns first and c is tried again after it.
            if (auto made = create_directories(parent); !made) return made;
            if (mkdir(owned.c_str(), 0700) == 0) return {};
            code = errno;
        }
    }
    // Another process may have made it meanwhile; a file of that name is not
    // a directory and stays an error.
    if (is_directory(owned)) return {};
    // Reports why the last mkdir failed, not what stat said.
    return os_error(code);
}

NativeString parent_directory(NativeStringView path) {
    auto trim_separators = [](NativeStringView text) {
        while (text.size() > 1 && text.back() == NATIVE_SEPARATOR) text.remove_suffix(1);
        return text;
    };
    NativeStringView trimmed = trim_separators(path);
    // The root has no parent, which also ends the recursion in create_directories().
    if (trimmed.empty() || trimmed == NativeStringView(&NATIVE_SEPARATOR, 1)) return {};
    std::size_t last = trimmed.rfind(NATIVE_SEPARATOR);
    if (last == NativeStringView::npos) return {};
    // For "/a" the only separator is the root itself, so it is kept.
    if (last == 0) return NativeString(1, NATIVE_SEPARATOR);
    // Repeated separators go too: "/a//b/" is trimmed to "/a//b", cut to "/a/" and trimmed again
    // to "/a".
    return NativeString(trim_separators(trimmed.substr(0, last)));
}

bool is_absolute_path(NativeStringView path) { return !path.empty() && path.front() == NATIVE_SEPARATOR; }

Result<NewFile> NewFile::create(NativeStringView path) {
    NativeString owned(path);
    // O_EXCL makes the existence check and the creation one step, and mode 0600 applies from the
    // start, so the file is never open to others.
    int fd = ::open(owned.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return last_os_error();
    return NewFile(std::move(owned), fd);
}

void NewFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

Result<void> NewFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (written < 0) {
            // Interrupted by a signal before anything was written: the same bytes are tried again.
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (written == 0) return Error("failed to write whole buffer");
        // A write may take only part: if 4096 of 10000 bytes went out, the next round offers the
        // remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> NewFile::flush() {
    if (::fsync(static_cast<int>(handle_)) != 0) return last_os_error();
    return {};
}

Result<void> NewFile::mark_normal() { return {}; }

void NewFile::mark_temporary() {}

Result<void> NewFile::rename_to(NativeStringView target) {
    NativeString owned_target(target);
    if (::rename(path_.c_str(), owned_target.c_str()) != 0) return last_os_error();

    // The new directory entry is only on disk once the directory itself is
    // synced; without this a crash can leave the old file or none at all.
    NativeString directory = parent_directory(owned_target);
    // A bare file name has no parent in its text; its entry lives in the current directory.
    if (directory.empty()) directory = ".";
    int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return last_os_error();
    int synced = ::fsync(dir_fd);
    // Read before close(), which may change errno; it matters only if the sync failed.
    int code = errno;
    ::close(dir_fd);
    if (synced != 0) return os_error(code);
    // From here path() and remove() refer to the target name.
    path_ = std::move(owned_target);
    return {};
}

void NewFile::remove() { ::unlink(path_.c_str()); }

Result<std::string> read_file(NativeStringView path) {
    NativeString owned(path);
    int fd = ::open(owned.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Captured before close() can replace errno.
            Error error = last_os_error();
            ::close(fd);
            return error;
        }
        // Zero bytes means end of file, so an empty file gives an empty string, not an error.
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

Result<void> remove_file(NativeStringView path) {
    if (::unlink(NativeString(path).c_str()) != 0) return last_os_error();
    return {};
}

}  // namespace tq::platform
