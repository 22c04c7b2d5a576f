/*
 * Opens a pipe whose two ends child processes can inherit, and holds both as 64-bit integers until
 * the destructor closes them.
 */
#include "inheritable_pipe.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <stdexcept>
#include <string>

namespace tq::test {

#ifdef _WIN32

InheritablePipe::InheritablePipe() {
    // TRUE makes both handles inheritable; with null attributes CreatePipe would give handles that
    // are not.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE ends[2];
    if (!CreatePipe(&ends[0], &ends[1], &inheritable, 0))
        throw std::runtime_error("CreatePipe failed: " + std::to_string(GetLastError()));
    read_end_ = reinterpret_cast<std::uintptr_t>(ends[0]);
    write_end_ = reinterpret_cast<std::uintptr_t>(ends[1]);
}

InheritablePipe::~InheritablePipe() {
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(read_end_)));
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(write_end_)));
}

#else

InheritablePipe::InheritablePipe() {
    int ends[2];
    // pipe() leaves close-on-exec unset, so both descriptors stay open across an exec in a child.
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed: " + std::to_string(errno));
    read_end_ = static_cast<std::uint64_t>(ends[0]);
    write_end_ = static_cast<std::uint64_t>(ends[1]);
}

InheritablePipe::~InheritablePipe() {
    close(static_cast<int>(read_end_));
    close(static_cast<int>(write_end_));
}

#endif

}  // namespace tq::test
