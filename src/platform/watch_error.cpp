#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/watcher.hpp"

namespace tq {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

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

// The well-formed UTF-8 sequence at `i`, or nothing.
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += length;
    return cp;
}

// POSIX paths are bytes: a byte that is not part of valid UTF-8 is shown as \xNN.
void append_quoted(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (auto cp = decode_utf8_at(text, i)) {
            append_escaped(out, *cp);
        } else {
            append_hex_escape(out, "\\x%02X", static_cast<unsigned char>(text[i]));
            ++i;
        }
    }
}

[[maybe_unused]] void append_quoted(std::string& out, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
        if (is_high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            char32_t low = text[++i];
            append_escaped(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            append_escaped(out, unit);
        }
    }
}

template <class View>
std::string quoted(View text) {
    std::string out = "\"";
    append_quoted(out, text);
    out += '"';
    return out;
}

std::string debug_text(std::string_view text) { return quoted(text); }

std::string kind_text(const WatchError& error) {
    switch (error.kind) {
        case WatchErrorKind::Generic: return error.detail;
        case WatchErrorKind::Io: return error.detail;
        case WatchErrorKind::PathNotFound: return "No path was found.";
        case WatchErrorKind::WatchNotFound: return "No watch was found.";
        case WatchErrorKind::InvalidConfig: return "Invalid configuration: " + error.detail;
        case WatchErrorKind::MaxFilesWatch: return "OS file watch limit reached.";
    }
    return error.detail;
}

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

std::string debug_path(NativeStringView path) { return quoted(path); }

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
    if (!error.paths.empty()) text += " about " + debug_path_list(error.paths);
    return text;
}

std::string watch_error_debug(const WatchError& error) {
    return "Error { kind: " + kind_debug(error) + ", paths: " + debug_path_list(error.paths) + " }";
}

}  // namespace tq
