#pragma once

#include <cstddef>
#include <cstdint>

namespace tq::test {

// Raises this process's soft limit on open files to at least `count`, for
// itself and the children it starts later; throws when the hard limit does
// not allow that many, so a test that needs them fails instead of starving.
void raise_open_file_limit(std::size_t count);

// How many descriptors a running process has open; throws when they cannot
// be listed.
std::size_t open_descriptor_count(std::uint32_t pid);

// How many of those descriptors are sockets (a daemon's listener and its
// connections); throws when they cannot be listed.
std::size_t open_socket_count(std::uint32_t pid);

// Sets a running process's soft limit on open files to `count`; throws when
// that fails.
void limit_open_files(std::uint32_t pid, std::size_t count);

// The peak resident set size of a running process (VmHWM), in KiB; throws
// when it cannot be read.
std::size_t peak_resident_kib(std::uint32_t pid);

}  // namespace tq::test
