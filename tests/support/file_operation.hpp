#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace tq::test {

// One change to a tree of files, as a user or a tool makes it. Paths are
// relative to a work directory, '/'-separated.
struct FileOperation {
    enum class Kind {
        Write,            // creates `path` if need be and appends to it
        Truncate,         // empties the file at `path`
        Chmod,            // toggles the group's write bit of `path`
        SetTimes,         // sets the access and modification times of `path`
        Remove,           // a file or a link
        MakeDirectories,  // mkdir -p
        Rename,           // `path` to `other`, replacing a file there
        RemoveTree,       // rm -r
        Symlink,          // `path` becomes a link whose target text is `other`
        HardLink,         // `path` becomes another name of the file `other`
    };
    Kind kind = Kind::Write;
    std::string path;
    std::string other;
};

// A shell-like line for failure reports: "mv 'repo/a' 'repo/b'".
std::string describe(const FileOperation& operation);
void PrintTo(const FileOperation& operation, std::ostream* out);

// Carries the operation out below `work`; throws std::filesystem_error (or
// std::runtime_error) when the file system refuses it.
void apply_operation(const std::filesystem::path& work, const FileOperation& operation);

}  // namespace tq::test
