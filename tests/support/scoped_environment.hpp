#pragma once

#include <map>
#include <optional>
#include <string>

namespace tq::test {

// Sets or removes environment variables of this process for the lifetime of
// the object, then puts back what was there. Not for use while other threads
// read the environment.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tq::test
