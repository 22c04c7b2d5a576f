#pragma once

#include "base/error.hpp"

namespace tq::platform {

// An operating-system error as an error value: the system's message, then
// " (os error N)". Codes that mean "the name is taken" get ErrorKind::AlreadyExists.
Error os_error(int code);

// The calling thread's last operating-system error (errno, GetLastError()).
Error last_os_error();

}  // namespace tq::platform
