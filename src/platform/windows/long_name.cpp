/*
 * Expands short names by asking the file system about ever shorter leading parts of a path.
 * expand_short_names cuts one component off the end per round until long_path_below succeeds, then
 * puts the cut part back unchanged.
 */
#include "platform/windows/long_name.hpp"

#include <windows.h>

#include <optional>
#include <string>

#include "platform/windows/wide_text.hpp"

namespace tq::platform {

namespace {

// Fails for a path any part of which is gone.
std::optional<NativeString> long_path_below(const NativeString& root, NativeStringView name) {
    std::wstring short_path = to_wide(join_native_path(root, name));
    std::wstring long_path(short_path.size() + MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetLongPathNameW(short_path.c_str(), long_path.data(), static_cast<DWORD>(long_path.size()));
        if (length == 0) return std::nullopt;
        if (length < long_path.size()) {
            long_path.resize(length);
            break;
        }
        long_path.resize(length);
    }
    NativeString expanded = from_wide(long_path);
    NativeString prefix = join_native_path(root, u"");
    // The root may itself be spelled with short names, and then the expanded path no longer begins
    // with it and can't be made relative.
    if (!expanded.starts_with(prefix)) return std::nullopt;
    return expanded.substr(prefix.size());
}

}  // namespace

NativeString expand_short_names(const NativeString& root, NativeStringView name) {
    for (std::size_t end = name.size();;) {
        NativeStringView head = name.substr(0, end);
        // Generated short names contain "~", so without one the disk needn't be asked.
        if (head.find(u'~') == NativeStringView::npos) break;
        // If the file in "DIR~1\gone.txt" is deleted, the second round expands "DIR~1" and appends
        // "\gone.txt".
        if (auto expanded = long_path_below(root, head)) return *expanded + NativeString(name.substr(end));
        std::size_t separator = head.rfind(u'\\');
        if (separator == NativeStringView::npos) break;
        end = separator;
    }
    return NativeString(name);
}

}  // namespace tq::platform
