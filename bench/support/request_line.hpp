#pragma once

#include <string>

#include "arguments.hpp"

namespace tq::bench {

// The request a driver repeats: --line TEXT as given, or --line-size N, a
// line of N bytes with its LF for the echo server (the size of a response).
inline std::string request_line(const Arguments& args) {
    if (args.has("line-size")) {
        auto size = static_cast<std::size_t>(std::max(1L, args.number("line-size")));
        std::string line(size - 1, 'x');
        return line + "\n";
    }
    return args.text("line") + "\n";
}

}  // namespace tq::bench
