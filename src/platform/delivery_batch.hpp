#pragma once

#include <vector>

#include "platform/native_string.hpp"
#include "platform/watcher.hpp"

namespace tq::platform {

// The changed paths a watcher's thread collects into one event, and every
// other delivery kept in order behind them. Used by the watcher's thread alone.
class DeliveryBatch {
public:
    // `callback` must outlive the batch.
    explicit DeliveryBatch(const WatchCallback& callback) : callback_(callback) {}

    void push_path(NativeString path);

    // Delivers the paths collected so far as one event, if there are any.
    void flush();

    // Delivers after the paths collected before it, which it flushes.
    void deliver(WatchDelivery delivery);

private:
    const WatchCallback& callback_;
    std::vector<NativeString> paths_;
};

}  // namespace tq::platform
