#pragma once

#include <string>
#include <vector>

namespace tq::platform {

// This program's command line as UTF-8, its own name first: `argv` as given
// on Linux; on Windows the wide command line, split as the C runtime splits
// it, because `argv` there holds the words in the ANSI code page, which
// cannot spell every file name.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tq::platform
