#pragma once

#include <algorithm>
#include <string>

#include "arguments.hpp"

namespace tq::bench {

// A line of `size` bytes with its LF, for the echo server.
inline std::string sized_line(long size) {
    std::string line(static_cast<std::size_t>(std::max(1L, size)) - 1, 'x');
    return line + "\n";
}

// The request a driver repeats: --line TEXT as given, or --line-size N, a
// line of N bytes for the echo server (the size of a response).
inline std::string request_line(const Arguments& args) {
    return args.has("line-size") ? sized_line(args.number("line-size")) : args.text("line") + "\n";
}

}  // namespace tq::bench
