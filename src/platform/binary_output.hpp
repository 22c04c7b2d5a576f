#pragma once

namespace tq::platform {

// Makes standard input, output and error pass bytes exactly as they are, so
// a line feed stays a line feed (Windows streams in text mode write CR LF and
// read CR LF as a line feed and Ctrl-Z as the end; nothing to do elsewhere).
void use_binary_standard_streams();

}  // namespace tq::platform
