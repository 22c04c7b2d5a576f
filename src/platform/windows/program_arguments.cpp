/*
 * Takes the arguments from the process's wide command line and returns them as UTF-8, ignoring
 * argv unless the split fails.
 */
#include "platform/program_arguments.hpp"

// shellapi.h needs windows.h before it.
#include <windows.h>
#include <shellapi.h>

#include "platform/windows/wide_text.hpp"

namespace tq::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    // The fallback copies argv's bytes unconverted; a negative argc gives an empty list.
    if (words == nullptr) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(native_to_utf8_lossy(from_wide(words[i])));
    // One block holds the pointers and their strings, so it is freed once, after the last
    // conversion.
    LocalFree(words);
    return arguments;
}

}  // namespace tq::platform
