#include "server/connection_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio/io_context.hpp"

namespace tq {
namespace {

TEST(ConnectionCapacityTest, StaysBelowTheLimitByTheReserve) {
    struct Case {
        std::string name;
        std::optional<std::size_t> limit;
        std::size_t in_use;
        std::size_t capacity;
    };
    const std::vector<Case> cases{
        {"no limit", std::nullopt, 40, CONNECTION_CEILING},
        {"a limit of 1,024", 1024, 50, 1024 - 50 - DESCRIPTOR_RESERVE},
        {"a limit the daemon itself nearly fills", 64, 50, 1},
        {"a limit below what is in use", 64, 70, 1},
        {"a limit far above the ceiling", 1'048'576, 50, CONNECTION_CEILING},
    };
    for (const Case& c : cases) EXPECT_EQ(connection_capacity(c.limit, c.in_use), c.capacity) << c.name;
}

// Connections admitted to a registry of a small capacity, each recording
// whether the registry closed it.
class ConnectionRegistryTest : public testing::Test {
protected:
    struct Admitted {
        std::shared_ptr<ConnectionSlot> slot;
        std::shared_ptr<bool> closed = std::make_shared<bool>(false);
    };

    Admitted admit() {
        Admitted admitted{registry_->admit(io_.get_executor())};
        if (admitted.slot) admitted.slot->on_close([closed = admitted.closed] { *closed = true; });
        return admitted;
    }
    // Runs the closes the registry posted.
    void run_closes() {
        io_.restart();
        io_.poll();
    }

    asio::io_context io_;
    std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>(2);
};

TEST_F(ConnectionRegistryTest, AtTheCapacityTheOldestWithoutTheNonceIsClosed) {
    Admitted first = admit();
    Admitted second = admit();
    run_closes();
    EXPECT_FALSE(*first.closed);

    Admitted third = admit();
    ASSERT_TRUE(third.slot);
    run_closes();
    EXPECT_TRUE(*first.closed);
    EXPECT_TRUE(first.slot->is_closed());
    EXPECT_FALSE(*second.closed);
    EXPECT_FALSE(*third.closed);
    // The closed one holds its descriptor until its task lets its slot go.
    EXPECT_EQ(registry_->live(), 3u);
    first.slot.reset();
    EXPECT_EQ(registry_->live(), 2u);
}

TEST_F(ConnectionRegistryTest, ConnectionsThatShowedTheNonceAreSpared) {
    Admitted first = admit();
    first.slot->authenticate();
    Admitted second = admit();
    Admitted third = admit();
    run_closes();
    EXPECT_FALSE(*first.closed);
    EXPECT_TRUE(*second.closed);
    EXPECT_FALSE(*third.closed);
}

// The new connection is never the one refused: it may be a client with the
// nonce, and there is no telling before it sends a line.
TEST_F(ConnectionRegistryTest, WhenEveryOtherShowedTheNonceTheOldestOfThemGoes) {
    Admitted first = admit();
    Admitted second = admit();
    first.slot->authenticate();
    second.slot->authenticate();
    Admitted third = admit();
    run_closes();
    EXPECT_TRUE(*first.closed);
    EXPECT_FALSE(*second.closed);
    EXPECT_FALSE(*third.closed);
}

// A connection already closing is not closed again, and a slot let go is no
// candidate: each new connection beyond the capacity closes one other.
TEST_F(ConnectionRegistryTest, EachConnectionBeyondTheCapacityClosesOneOther) {
    std::vector<Admitted> admitted;
    for (int i = 0; i < 6; ++i) admitted.push_back(admit());
    run_closes();
    std::vector<bool> closed;
    for (const Admitted& a : admitted) closed.push_back(*a.closed);
    EXPECT_EQ(closed, (std::vector<bool>{true, true, true, true, false, false}));

    admitted[4].slot.reset();
    admitted[5].slot.reset();
    Admitted later = admit();
    run_closes();
    EXPECT_FALSE(*later.closed);
}

// The task may begin after the registry closed its slot, with no close to
// run yet: it sees the slot closed and ends.
TEST_F(ConnectionRegistryTest, ASlotClosedBeforeItsTaskBeganSaysSo) {
    std::shared_ptr<ConnectionSlot> early = registry_->admit(io_.get_executor());
    Admitted second = admit();
    Admitted third = admit();
    run_closes();
    EXPECT_TRUE(early->is_closed());
    EXPECT_FALSE(second.slot->is_closed());
}

}  // namespace
}  // namespace tq
