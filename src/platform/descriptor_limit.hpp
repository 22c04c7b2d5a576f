#pragma once

#include <cstddef>
#include <optional>

namespace tq::platform {

// Raises the process's soft limit on open descriptors to its hard limit and
// returns the limit now in force; nothing where the system sets no such
// limit (Windows: handles and sockets are bounded by memory alone). A raise
// the system refuses leaves the soft limit, which is then returned.
std::optional<std::size_t> raise_descriptor_limit();

// How many descriptors the process holds now; nothing where that cannot be
// told.
std::optional<std::size_t> open_descriptor_count();

}  // namespace tq::platform
