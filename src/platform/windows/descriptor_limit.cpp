#include "platform/descriptor_limit.hpp"

namespace tq::platform {

// Sockets and directory handles are kernel handles, limited per process only
// by memory; the C runtime's own limit (_setmaxstdio) covers its FILE
// streams, which the daemon does not hold open.
std::optional<std::size_t> raise_descriptor_limit() { return std::nullopt; }

std::optional<std::size_t> open_descriptor_count() { return std::nullopt; }

}  // namespace tq::platform
