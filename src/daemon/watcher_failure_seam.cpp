#include "daemon/watcher_failure_seam.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include "platform/environment.hpp"

namespace tq {

namespace {

bool names_file(const WatchDelivery& delivery, NativeStringView tail) {
    const auto* event = std::get_if<WatchEvent>(&delivery);
    if (!event) return false;
    for (const auto& path : event->paths) {
        if (NativeStringView(path).ends_with(tail)) return true;
    }
    return false;
}

}  // namespace

WatcherRestarts::MakeWatcher watcher_maker_from_environment() {
    auto name = platform::environment_variable(FAIL_WATCHER_AT_VARIABLE);
    if (!name || name->empty()) {
        return [](WatchCallback callback) { return create_watcher(std::move(callback)); };
    }
    NativeString tail = NATIVE_SEPARATOR + *name;
    return [tail = std::move(tail)](WatchCallback callback) {
        // The exception leaves the delivery before the state lock is taken,
        // and ends the thread as any error of the watcher's own would.
        return create_watcher([tail, callback = std::move(callback)](WatchDelivery delivery) {
            if (names_file(delivery, tail)) throw std::runtime_error("failing at a test's request");
            callback(std::move(delivery));
        });
    };
}

}  // namespace tq
