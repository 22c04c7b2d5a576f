#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "asio/co_spawn.hpp"
#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"
#include "server/accept_loop.hpp"
#include "server/connection_registry.hpp"
#include "server/shutdown_signal.hpp"
#include "tracking/watcher_handle.hpp"
#include "fake_watcher.hpp"
#include "tracking/daemon_state.hpp"

namespace tq {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

struct LoopRun {
    bool ended = false;
    std::size_t connections_spawned = 0;
};

// Runs the loop with a connection already queued and the signal already
// raised, so both complete on the first pass.
LoopRun run_with_pending_connection_and_shutdown() {
    // Workers outlive main: a pending accept on main holds a socket made for
    // the workers.
    WorkerContexts workers(1);
    asio::io_context main;
    tcp::acceptor listener(main, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(main);
    client.connect(listener.local_endpoint());

    ConnectionShares shares{std::string(64, 'a'), std::make_shared<DaemonState>(),
                            std::make_shared<WatcherHandle>(std::make_unique<test::FakeWatcher>()),
                            std::make_shared<ShutdownSignal>(main.get_executor()),
                            std::make_shared<ConnectionRegistry>(CONNECTION_CEILING)};
    shares.shutdown->raise();
    bool finished = false;
    asio::co_spawn(main, accept_until_shutdown(listener, workers, shares),
                   [&](std::exception_ptr) { finished = true; });
    main.run_for(5s);
    LoopRun run{finished, workers[0].poll()};
    if (!finished) {
        // The permit was lost: end the loop anyway, so nothing it uses goes
        // before it.
        shares.shutdown->raise();
        main.restart();
        main.run_for(5s);
    }
    return run;
}

// Whichever of the two wins, the loop ends: a permit taken by a wait that
// lost to the accept is put back for the next pass.
TEST(AcceptLoopTest, RaceOfShutdownAndConnectionAlwaysEndsTheLoop) {
    std::size_t rounds_with_connection = 0;
    for (int round = 0; round < 100; ++round) {
        const LoopRun run = run_with_pending_connection_and_shutdown();
        ASSERT_TRUE(run.ended) << "round " << round;
        rounds_with_connection += run.connections_spawned > 0;
    }
    // Both outcomes of the coin happen.
    EXPECT_GT(rounds_with_connection, 0u);
    EXPECT_LT(rounds_with_connection, 100u);
}

}  // namespace
}  // namespace tq
