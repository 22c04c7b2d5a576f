#pragma once

#include <string>

namespace tq::test {

// What this process's sanitizer options variable `name` (ASAN_OPTIONS,
// UBSAN_OPTIONS, ...) holds, with `option` added after it: for a child that
// needs one option more than the run gave every process.
std::string sanitizer_options_with(const std::string& name, const std::string& option);

}  // namespace tq::test
