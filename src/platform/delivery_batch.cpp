#include "platform/delivery_batch.hpp"

#include <cstddef>
#include <utility>

namespace tq::platform {

namespace {

// Bounds the time one delivery holds the state lock.
constexpr std::size_t MAX_PATHS_PER_DELIVERY = 1024;

}  // namespace

void DeliveryBatch::push_path(NativeString path) {
    // Writes in small pieces repeat one name many times in a row.
    if (!paths_.empty() && paths_.back() == path) return;
    paths_.push_back(std::move(path));
    if (paths_.size() >= MAX_PATHS_PER_DELIVERY) flush();
}

void DeliveryBatch::flush() {
    if (paths_.empty()) return;
    WatchEvent event;
    event.paths.swap(paths_);
    callback_(WatchDelivery(std::move(event)));
}

void DeliveryBatch::deliver(WatchDelivery delivery) {
    flush();
    callback_(std::move(delivery));
}

}  // namespace tq::platform
