#pragma once

namespace tq::platform {

// Makes standard output and standard error pass bytes exactly as written, so
// a line feed stays a line feed (Windows streams in text mode write CR LF;
// nothing to do elsewhere).
void use_binary_standard_streams();

}  // namespace tq::platform
