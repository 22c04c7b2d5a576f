/*
 * Checks that a batch which gathers changed paths hands them to the callback as one event before
 * it passes on another kind of delivery, here the loss of a watched root.
 */
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "platform/delivery_batch.hpp"
#include "platform/native_string.hpp"

namespace tq {
namespace {

TEST(DeliveryBatchTest, PathsCollectedBeforeAnotherDeliveryArriveAheadOfIt) {
    std::vector<WatchDelivery> delivered;
    WatchCallback callback = [&](WatchDelivery delivery) { delivered.push_back(std::move(delivery)); };
    platform::DeliveryBatch batch(callback);
    NativeString root = native_from_utf8("root");
    NativeString file = join_native_path(root, native_from_utf8("file"));
    NativeString other = join_native_path(root, native_from_utf8("other"));

    batch.push_path(file);
    batch.push_path(file);
    batch.push_path(other);
    batch.push_path(file);
    batch.deliver(WatchRootLost{root});
    // Nothing is left to send at this point, so this call must add no empty event; the count of 2
    // below depends on it.
    batch.flush();

    ASSERT_EQ(delivered.size(), 2u);
    const auto* event = std::get_if<WatchEvent>(&delivered[0]);
    ASSERT_NE(event, nullptr);
    // Only a repeat in a row is dropped: the file changed again after the other.
    EXPECT_EQ(event->paths, (std::vector<NativeString>{file, other, file}));
    const auto* lost = std::get_if<WatchRootLost>(&delivered[1]);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->root, root);
}

}  // namespace
}  // namespace tq
