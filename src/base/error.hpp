#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tq {

// What kind of failure an error reports, where a caller must tell them apart.
enum class ErrorKind {
    Other,
    AlreadyExists,  // a name is taken (exclusive creation, address in use)
    Stopped,        // what was to carry it out has stopped (a watcher's ended thread)
};

// An error value: a message plus an ordered chain of causes, nearest first.
// Errors travel outward as values; only the process entry prints them.
class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
        : message_(std::move(message)), kind_(kind) {}

    // Wraps this error under one context sentence: the sentence becomes the
    // message, and this error's message and causes follow it as causes.
    [[nodiscard]] Error context(std::string sentence) &&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    ErrorKind kind() const { return kind_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
    ErrorKind kind_;
};

// The report the process entry writes when the daemon stops with an error:
// "Error: ..." and, when there are causes, the "Caused by:" block; ends with LF.
std::string render_error_report(const Error& error);

}  // namespace tq
