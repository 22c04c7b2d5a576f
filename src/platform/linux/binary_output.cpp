/*
 * Does nothing, because Linux streams make no distinction between text and binary.
 */
#include "platform/binary_output.hpp"

namespace tq::platform {

void use_binary_standard_streams() {}

}  // namespace tq::platform
