/*
 * Puts the three standard streams into binary mode, so the C runtime passes line endings through
 * untranslated.
 */
#include "platform/binary_output.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace tq::platform {

void use_binary_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace tq::platform
