/*
 * Checks that ShutdownSignal behaves like a single stored permit: a raise wakes a pending wait or
 * is kept for the next one. Handlers run only while the io_context is being run, so the tests call
 * settle, or run() in the threaded case, before looking at the counters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "asio/bind_cancellation_slot.hpp"
#include "asio/cancellation_signal.hpp"
#include "asio/io_context.hpp"
#include "server/shutdown_signal.hpp"

namespace tq {
namespace {

// Runs what is ready; the context stops whenever it runs out of work.
void settle(asio::io_context& io) {
    // A context that has run out of work is stopped, and poll() would then return without running
    // anything until restart() is called.
    io.restart();
    io.poll();
}

// Starts one wait and counts its successful completions in `woken`.
void start_wait(ShutdownSignal& signal, int& woken) {
    signal.async_wait([&woken](asio::error_code error) {
        if (!error) ++woken;
    });
}

TEST(ShutdownSignalTest, RaiseBeforeWaitIsStored) {
    asio::io_context io;
    ShutdownSignal signal(io.get_executor());
    signal.raise();
    int woken = 0;
    start_wait(signal, woken);
    settle(io);
    EXPECT_EQ(woken, 1);
}

TEST(ShutdownSignalTest, StoresAtMostOnePermit) {
    asio::io_context io;
    ShutdownSignal signal(io.get_executor());
    signal.raise();
    signal.raise();
    int woken = 0;
    start_wait(signal, woken);
    settle(io);
    // This wait finds no permit, as the first took the only one, and stays pending with woken at
    // 1. The third raise then completes it, giving 2.
    start_wait(signal, woken);
    settle(io);
    EXPECT_EQ(woken, 1);
    signal.raise();
    settle(io);
    EXPECT_EQ(woken, 2);
}

TEST(ShutdownSignalTest, RaiseFromAnotherThreadWakesTheWaiter) {
    asio::io_context io;
    ShutdownSignal signal(io.get_executor());
    int woken = 0;
    start_wait(signal, woken);
    std::thread raiser([&] { signal.raise(); });
    // The pending wait alone keeps run() going until the raise arrives.
    io.run();
    raiser.join();
    EXPECT_EQ(woken, 1);
}

TEST(ShutdownSignalTest, AbandonedWaitLosesNoLaterRaise) {
    asio::io_context io;
    ShutdownSignal signal(io.get_executor());
    asio::cancellation_signal cancel;
    bool abandoned = false;
    signal.async_wait(asio::bind_cancellation_slot(
        cancel.slot(), [&](asio::error_code error) { abandoned = static_cast<bool>(error); }));
    // Ends the pending wait with an error. The raise below must not be spent on that abandoned
    // wait, but be kept for the next one.
    cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    EXPECT_TRUE(abandoned);

    signal.raise();
    int woken = 0;
    start_wait(signal, woken);
    settle(io);
    EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace tq
