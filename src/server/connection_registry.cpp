/*
 * Keeps the served connections within a capacity by closing older ones when a new one is admitted.
 * A slot's age is its key: it starts in the unauthenticated map, may move to the authenticated
 * one, and leaves its map when picked for closing or released. `live_` counts slots until their
 * destructors run and `closing_` the marked ones among them, so the difference is what is held
 * against the capacity.
 */
#include "server/connection_registry.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "asio/post.hpp"

namespace tq {

std::size_t connection_capacity(std::optional<std::size_t> descriptor_limit, std::size_t descriptors_in_use) {
    if (!descriptor_limit) return CONNECTION_CEILING;
    const std::size_t kept = descriptors_in_use + DESCRIPTOR_RESERVE;
    // Compared before subtracting, since the unsigned difference would wrap. A limit of 1024 with
    // 10 in use keeps 26 and leaves 998; a limit of 20 leaves 0, which the clamp raises to 1.
    const std::size_t room = *descriptor_limit > kept ? *descriptor_limit - kept : 0;
    return std::clamp<std::size_t>(room, 1, CONNECTION_CEILING);
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionRegistry> registry, std::uint64_t age,
                               asio::any_io_executor executor)
    : registry_(std::move(registry)), age_(age), executor_(std::move(executor)) {}

// The closed flag is final here: with no owner left, the registry's weak pointer can no longer be
// locked to mark it.
ConnectionSlot::~ConnectionSlot() { registry_->release(age_, is_closed()); }

void ConnectionSlot::authenticate() { registry_->authenticate(age_); }

void ConnectionSlot::close_to_make_room(std::shared_ptr<ConnectionSlot> self) {
    asio::post(executor_, [self = std::move(self)] {
        if (self->close_) self->close_();
    });
}

std::shared_ptr<ConnectionSlot> ConnectionRegistry::admit(asio::any_io_executor executor) {
    std::shared_ptr<ConnectionSlot> slot;
    std::vector<std::shared_ptr<ConnectionSlot>> to_close;
    {
        std::lock_guard guard(lock_);
        const std::uint64_t age = next_age_++;
        slot = std::make_shared<ConnectionSlot>(shared_from_this(), age, std::move(executor));
        ++live_;
        // A slot already let go is on its way out: its release comes as soon
        // as this lock is free, and counts as room made.
        std::size_t ending = 0;
        for (auto* candidates : {&unauthenticated_, &authenticated_}) {
            // With capacity 2 and a third connection, 3 - 0 exceeds 2; one close makes it 3 - 1
            // and the loop stops. The new slot enters its map only afterwards, so it cannot be
            // picked.
            while (live_ - closing_ - ending > capacity_ && !candidates->empty()) {
                std::shared_ptr<ConnectionSlot> oldest = candidates->begin()->second.lock();
                candidates->erase(candidates->begin());
                if (!oldest) {
                    ++ending;
                    continue;
                }
                oldest->closed_.store(true, std::memory_order_release);
                ++closing_;
                to_close.push_back(std::move(oldest));
            }
        }
        unauthenticated_.emplace(age, slot);
    }
    // Outside the lock: a slot dropped here releases itself.
    for (auto& victim : to_close) {
        ConnectionSlot& closing = *victim;
        closing.close_to_make_room(std::move(victim));
    }
    return slot;
}

std::size_t ConnectionRegistry::live() const {
    std::lock_guard guard(lock_);
    return live_;
}

void ConnectionRegistry::authenticate(std::uint64_t age) {
    std::lock_guard guard(lock_);
    auto found = unauthenticated_.find(age);
    // Closed meanwhile: it stays closed.
    if (found == unauthenticated_.end()) return;
    authenticated_.insert(unauthenticated_.extract(found));
}

void ConnectionRegistry::release(std::uint64_t age, bool was_closed) {
    std::lock_guard guard(lock_);
    --live_;
    // A marked slot lost its map entry in admit(), so only the count is left to lower.
    if (was_closed) {
        --closing_;
    } else if (unauthenticated_.erase(age) == 0) {
        authenticated_.erase(age);
    }
}

}  // namespace tq
