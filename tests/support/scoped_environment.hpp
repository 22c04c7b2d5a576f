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

// Limits the size of files this process may write, for the lifetime of the
// object; a write beyond it fails with EFBIG instead of raising a signal.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    unsigned long previous_soft_;
    void (*previous_handler_)(int);
};

}  // namespace tq::test
