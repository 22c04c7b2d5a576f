/*
 * Appends an option to a colon-separated list: "a=1" with "b=2" gives "a=1:b=2", and an unset or
 * empty variable gives "b=2" alone.
 */
#include "sanitizer_options.hpp"

#include <cstdlib>

namespace tq::test {

std::string sanitizer_options_with(const std::string& name, const std::string& option) {
    const char* given = std::getenv(name.c_str());
    if (given == nullptr || *given == '\0') return option;
    return std::string(given) + ":" + option;
}

}  // namespace tq::test
