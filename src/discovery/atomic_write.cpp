/*
 * Replaces a file's content by writing a new file in the same directory and renaming it over the
 * target. write_atomic picks the directory, creates a file under a random name, then writes,
 * flushes, marks and renames it in that order. The target's name is not touched before the rename,
 * so a failure in an earlier step leaves the old content in place. Each failing step after
 * creation removes the temporary file and returns its error.
 */
#include "discovery/atomic_write.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/random.hpp"
#include "platform/watcher.hpp"

namespace tq {

namespace {

constexpr std::string_view TEMP_NAME_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The error with " at path " and the quoted path appended to its message.
Error at_path(const Error& error, NativeStringView path) {
    return Error(error.message() + " at path " + debug_path(path), error.kind());
}

// ".tmp" and six characters, each uniformly one of the 62: random bytes
// beyond the largest multiple of 62 are drawn again rather than folded in.
Result<NativeString> temporary_name() {
    // 256 % 62 is 8, so LIMIT is 248 and each character stands for exactly four byte values; 248
    // to 255 are rejected.
    constexpr unsigned LIMIT = 256 - 256 % TEMP_NAME_ALPHABET.size();
    NativeString name(TEMP_FILE_PREFIX.begin(), TEMP_FILE_PREFIX.end());
    std::array<std::byte, 16> pool{};
    // Starting at the pool's size marks it as used up, so the first pass fills it, as does a later
    // one if rejected bytes exhaust it.
    std::size_t used = pool.size();
    while (name.size() < TEMP_FILE_PREFIX.size() + TEMP_NAME_RANDOM_CHARS) {
        if (used == pool.size()) {
            if (auto filled = platform::fill_random(pool); !filled) return std::move(filled).error();
            used = 0;
        }
        auto value = std::to_integer<unsigned>(pool[used++]);
        if (value < LIMIT) name.push_back(static_cast<NativeChar>(TEMP_NAME_ALPHABET[value % TEMP_NAME_ALPHABET.size()]));
    }
    return name;
}

// The directory the temporary file goes to, made absolute.
Result<NativeString> temporary_directory(NativeStringView path) {
    NativeString directory = platform::parent_directory(path);
    // A path without a directory part, such as a bare file name, means the current directory.
    if (directory.empty()) directory = NativeString(1, NativeChar('.'));
    if (platform::is_absolute_path(directory)) return directory;
    auto current = platform::current_directory();
    if (!current) return std::move(current).error();
    return join_native_path(*current, directory);
}

// Creates a temporary file under a free name in `directory`.
Result<platform::NewFile> create_temporary_file(const NativeString& directory) {
    for (std::size_t attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        auto name = temporary_name();
        if (!name) return std::move(name).error();
        NativeString candidate = join_native_path(directory, *name);
        auto file = platform::NewFile::create(candidate);
        if (file) return file;
        // Only a name already taken is worth another try; any other error would likely repeat, so
        // it ends the search at once.
        if (file.error().kind() != ErrorKind::AlreadyExists) return at_path(file.error(), candidate);
    }
    return at_path(Error("too many temporary files exist", ErrorKind::AlreadyExists), directory);
}

}  // namespace

Result<void> write_atomic(NativeStringView path, std::string_view bytes) {
    auto directory = temporary_directory(path);
    if (!directory) return std::move(directory).error();
    auto created = create_temporary_file(*directory);
    if (!created) return std::move(created).error();
    platform::NewFile& file = *created;

    if (auto written = file.write_all(bytes); !written) {
        file.remove();
        return at_path(written.error(), file.path());
    }
    if (auto flushed = file.flush(); !flushed) {
        file.remove();
        return flushed;
    }
    if (auto marked = file.mark_normal(); !marked) {
        file.remove();
        return marked;
    }
    // The mark was changed before the rename so that the target appears in its final state; if the
    // rename fails, the mark is put back before the file is removed.
    if (auto renamed = file.rename_to(path); !renamed) {
        file.mark_temporary();
        file.remove();
        return renamed;
    }
    return {};
}

}  // namespace tq
