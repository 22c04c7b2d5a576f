#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "asio/any_io_executor.hpp"

namespace tq {

class ConnectionRegistry;

// The most connections served at once whatever the descriptor limit: each
// holds a read buffer and its task's frames, some 12 KiB in all.
inline constexpr std::size_t CONNECTION_CEILING = 10'000;
// Descriptors kept free of connections: the watcher opens each directory it
// lists, the discovery file is removed at the end, and connections closed to
// make room hold theirs until their tasks have run the close.
inline constexpr std::size_t DESCRIPTOR_RESERVE = 16;

// How many connections to serve at once, for a process that may hold
// `descriptor_limit` descriptors (nothing: no such limit) and holds
// `descriptors_in_use` before the first connection: below the limit by the
// reserve, at least one, at most CONNECTION_CEILING.
std::size_t connection_capacity(std::optional<std::size_t> descriptor_limit, std::size_t descriptors_in_use);

// One live connection's place in the registry: its age, and whether its peer
// has shown the nonce. Held by the connection's task; dropping it (once the
// socket is closed) lets the registry count the connection gone.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionRegistry> registry, std::uint64_t age, asio::any_io_executor executor);
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // The peer sent a request with the right nonce: closed to make room only
    // when no connection without it is left to close. Any thread.
    void authenticate();

    // How the connection is closed when it must make room; called on the
    // connection's executor. Set by the task once it holds its socket, on
    // that executor; until then a closed slot just tells the task to end.
    // A connection that showed the nonce may finish the answer it is
    // writing first.
    void on_close(std::function<void()> close) { close_ = std::move(close); }
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

private:
    friend class ConnectionRegistry;
    // From the registry, once it has marked the slot closed: posts the close
    // to the connection's executor.
    void close_to_make_room(std::shared_ptr<ConnectionSlot> self);

    std::shared_ptr<ConnectionRegistry> registry_;
    const std::uint64_t age_;
    asio::any_io_executor executor_;
    std::function<void()> close_;
    std::atomic<bool> closed_{false};
};

// The live connections, counted against a capacity. When a new connection
// makes them more than the capacity, older ones are closed to make room: the
// oldest whose peers have not yet shown the nonce first, then the oldest of
// those that have. The new one is never refused, so that a client with the
// nonce is always served at once, however many idle connections others open.
// Shared by the accept loop (main thread) and the connection tasks (worker
// threads); its lock is held only inside its own calls.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    explicit ConnectionRegistry(std::size_t capacity) : capacity_(capacity) {}

    // Registers a connection accepted on `executor`, closing older ones
    // where that makes room for it.
    std::shared_ptr<ConnectionSlot> admit(asio::any_io_executor executor);

    // Connections whose slots are still held, those closing included: a
    // closing one holds its descriptor until its task has run the close.
    std::size_t live() const;
    std::size_t capacity() const { return capacity_; }

private:
    friend class ConnectionSlot;
    void authenticate(std::uint64_t age);
    void release(std::uint64_t age, bool was_closed);

    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::uint64_t next_age_ = 0;
    std::size_t live_ = 0;
    std::size_t closing_ = 0;
    // The connections not closed, oldest first, by whether they showed the
    // nonce.
    std::map<std::uint64_t, std::weak_ptr<ConnectionSlot>> unauthenticated_;
    std::map<std::uint64_t, std::weak_ptr<ConnectionSlot>> authenticated_;
};

}  // namespace tq
