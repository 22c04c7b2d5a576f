#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq::platform {

// Creates a directory and every missing ancestor; an existing directory is
// success. Directories it creates are private to the current user (0700).
// Errors are the bare system error.
Result<void> create_directories(NativeStringView path);

// The parent directory of a path, or an empty text when the path has none.
NativeString parent_directory(NativeStringView path);

// Whether a path is absolute in the platform's sense.
bool is_absolute_path(NativeStringView path);

// A file created exclusively (never an existing one, never through a planted
// link), readable and writable by the current user alone, shared for reading,
// writing and deletion. Closed when destroyed. Used by the atomic write; its
// operations report the bare system error.
class NewFile {
public:
    // Fails with ErrorKind::AlreadyExists when the name is taken.
    static Result<NewFile> create(NativeStringView path);

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    const NativeString& path() const { return path_; }

    // Writes every byte, repeating partial writes; no progress is an error.
    Result<void> write_all(std::string_view bytes);
    // Forces the data to stable storage.
    Result<void> flush();
    // The normal attribute before the rename; the temporary one again after a
    // failed rename (Windows attributes; nothing to do on Linux).
    Result<void> mark_normal();
    void mark_temporary();
    // Renames the still-open file over `target` in one step, replacing what
    // is there, and makes the rename itself durable where the OS needs that.
    Result<void> rename_to(NativeStringView target);
    // Deletes the file by its name; errors are ignored.
    void remove();

private:
    NewFile(NativeString path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    void close();

    NativeString path_;
    std::intptr_t handle_ = -1;
};

// Reads a whole (small) file.
Result<std::string> read_file(NativeStringView path);

// Deletes a file by name; reports the bare system error.
Result<void> remove_file(NativeStringView path);

// The final path of the object a text names, with links followed (realpath;
// CreateFileW with backup semantics + GetFinalPathNameByHandleW), or nothing.
std::optional<NativeString> final_path(NativeStringView path);

}  // namespace tq::platform
