/*
 * Renders watch errors and native paths as text, in a plain form for messages and a debug form
 * that shows the record's structure. Both forms pass their paths through the same quoting code,
 * which walks the text one decoded character at a time and escapes whatever would be unreadable or
 * ambiguous between double quotes. The type of the view selects the byte or the UTF-16 walk, so
 * paths in either native spelling share one entry point.
 */
#include <cstdio>
#include <string>

#include "platform/watcher.hpp"
#include "text/unicode.hpp"

namespace tq {

namespace {

void append_hex_escape(std::string& out, const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

// One character of a quoted rendering; unpaired surrogates arrive here as
// themselves and come out as \u{...} like any other character that is not text.
void append_escaped(std::string& out, char32_t cp) {
    switch (cp) {
        case U'"': out += "\\\""; return;
        case U'\\': out += "\\\\"; return;
        case U'\t': out += "\\t"; return;
        case U'\r': out += "\\r"; return;
        case U'\n': out += "\\n"; return;
        case U'\0': out += "\\0"; return;
        default: break;
    }
    bool is_control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    bool is_surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (is_control || is_surrogate) {
        append_hex_escape(out, "\\u{%x}", static_cast<unsigned>(cp));
    } else {
        append_utf8(out, cp);
    }
}

// POSIX paths are bytes: a byte that is not part of valid UTF-8 is shown as \xNN.
void append_quoted(std::string& out, std::string_view text) {
    while (!text.empty()) {
        DecodeStep step = decode_utf8_step(text);
        if (step.valid) {
            append_escaped(out, step.code_point);
            text.remove_prefix(step.length);
        } else {
            // The cast keeps a byte such as 0xFF from being sign-extended where char is signed, so
            // it prints as \xFF. Only one byte is dropped, so decoding resumes at the very next
            // one.
            append_hex_escape(out, "\\x%02X", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        }
    }
}

// Where native paths are bytes, nothing here calls this overload, hence the attribute.
[[maybe_unused]] void append_quoted(std::string& out, std::u16string_view text) {
    while (!text.empty()) {
        DecodeStep step = decode_utf16_step(text);
        append_escaped(out, step.valid ? step.code_point : text.front());
        text.remove_prefix(step.length);
    }
}

template <class View>
std::string in_quotes(View text) {
    std::string out = "\"";
    append_quoted(out, text);
    out += '"';
    return out;
}

std::string debug_text(std::string_view text) { return in_quotes(text); }

std::string kind_text(const WatchError& error) {
    switch (error.kind) {
        case WatchErrorKind::Generic: return error.detail;
        case WatchErrorKind::Io: return error.detail;
        case WatchErrorKind::PathNotFound: return "No path was found.";
        case WatchErrorKind::WatchNotFound: return "No watch was found.";
        case WatchErrorKind::InvalidConfig: return "Invalid configuration: " + error.detail;
        case WatchErrorKind::MaxFilesWatch: return "OS file watch limit reached.";
    }
    // Reached only if kind holds a value outside the enumerators.
    return error.detail;
}

// Details are quoted and escaped here, whereas kind_text gives them raw.
std::string kind_debug(const WatchError& error) {
    switch (error.kind) {
        case WatchErrorKind::Generic: return "Generic(" + debug_text(error.detail) + ")";
        case WatchErrorKind::Io: return "Io(" + debug_text(error.detail) + ")";
        case WatchErrorKind::PathNotFound: return "PathNotFound";
        case WatchErrorKind::WatchNotFound: return "WatchNotFound";
        // The configuration's detail is already its debug rendering.
        case WatchErrorKind::InvalidConfig: return "InvalidConfig(" + error.detail + ")";
        case WatchErrorKind::MaxFilesWatch: return "MaxFilesWatch";
    }
    return "Generic(" + debug_text(error.detail) + ")";
}

}  // namespace

std::string debug_path(NativeStringView path) { return in_quotes(path); }

std::string debug_path_list(const std::vector<NativeString>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_path(paths[i]);
    }
    out += ']';
    return out;
}

std::string watch_error_text(const WatchError& error) {
    std::string text = kind_text(error);
    // With the single path /a, a MaxFilesWatch error reads: OS file watch limit reached. about
    // ["/a"]
    if (!error.paths.empty()) text += " about " + debug_path_list(error.paths);
    return text;
}

std::string watch_error_debug(const WatchError& error) {
    // Unlike the plain text, this keeps the list when there are no paths, as [].
    return "Error { kind: " + kind_debug(error) + ", paths: " + debug_path_list(error.paths) + " }";
}

}  // namespace tq
