/*
 * Changes environment variables and undoes the changes on destruction. Both set and unset first
 * call remember, which stores the value to go back to in saved_.
 */
#include "scoped_environment.hpp"

#include <cstdlib>

namespace tq::test {

namespace {

// The C runtime's own calls on Windows also change the environment that
// started programs inherit.
void set_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_variable(const std::string& name) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
        // An empty optional means the variable did not exist, which differs from one holding an
        // empty string.
        if (value) {
            set_variable(name, *value);
        } else {
            unset_variable(name);
        }
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    // Only the first change to a name is recorded; a second would otherwise save the value this
    // object had set.
    if (saved_.count(name) != 0) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    remember(name);
    set_variable(name, value);
}

void ScopedEnvironment::unset(const std::string& name) {
    remember(name);
    unset_variable(name);
}

}  // namespace tq::test
