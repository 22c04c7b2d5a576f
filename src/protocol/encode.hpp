#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace tq::protocol {

// Appends the response's compact JSON text to `out`, without line terminator.
void encode_response(const DaemonResponse& response, std::string& out);

// Appends `text` as a JSON string, escaped as in every response.
void append_json_string(std::string_view text, std::string& out);

// Appends `paths`, a range of path texts, as the compact JSON array a
// DirtyPaths answer carries. Reserving is the caller's: it knows whether
// walking the range twice is cheap.
template <class Paths, class Projection = std::identity>
void append_path_list(const Paths& paths, std::string& out, Projection project = {}) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : paths) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(std::string_view(project(element)), out);
    }
    out.push_back(']');
}

}  // namespace tq::protocol
