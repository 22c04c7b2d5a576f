/*
 * Wraps errors in outer sentences, with the replaced message going ahead of the older causes and
 * the kind kept, and renders the resulting chain as a text report.
 */
#include "base/error.hpp"

#include <string_view>

namespace tq {

Error Error::context(std::string sentence) && {
    Error wrapped(std::move(sentence), kind_);
    wrapped.causes_.reserve(causes_.size() + 1);
    // Nearest cause first: wrapping message B with causes [C] in sentence A gives message A and
    // causes [B, C].
    wrapped.causes_.push_back(std::move(message_));
    for (auto& cause : causes_) wrapped.causes_.push_back(std::move(cause));
    return wrapped;
}

namespace {

// Appends a cause's message after its first-line lead-in, indenting every
// further line of it to the given width.
void append_indented(std::string& out, std::string_view message, std::size_t indent) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = message.find('\n', start);
        // After the last LF, end is npos and substr clamps the count to the remaining tail.
        out.append(message.substr(start, end - start));
        if (end == std::string_view::npos) return;
        out.push_back('\n');
        out.append(indent, ' ');
        start = end + 1;
    }
}

}  // namespace

std::string render_error_report(const Error& error) {
    std::string out = "Error: " + error.message();
    const auto& causes = error.causes();
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        if (causes.size() == 1) {
            out += "\n    ";
            append_indented(out, causes.front(), 4);
        } else {
            for (std::size_t i = 0; i < causes.size(); ++i) {
                std::string index = std::to_string(i);
                out += '\n';
                // Right-aligns the index in five columns; with ": " that makes the seven columns
                // by which further lines are indented.
                out.append(index.size() < 5 ? 5 - index.size() : 0, ' ');
                out += index;
                out += ": ";
                append_indented(out, causes[i], 7);
            }
        }
    }
    out += '\n';
    return out;
}

}  // namespace tq
