#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "asio/io_context.hpp"
#include "asio/ip/tcp.hpp"

namespace tq::test {

// Connections to the daemon that never send a byte, each holding one
// descriptor of this process: they share one context, where a LineClient
// has its own, with its epoll, event and timer descriptors (four in all).
class IdleConnections {
public:
    IdleConnections(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

    // Connects `count` more; fails, saying how far it got and why, when one
    // cannot be made (without a spare descriptor, a thrown system_error could
    // not even be reported under the sanitizers).
    testing::AssertionResult open(std::size_t count);

    std::size_t size() const { return sockets_.size(); }
    // Whether the daemon has closed connection `index` (the oldest is 0),
    // told without waiting.
    bool is_closed_by_daemon(std::size_t index);
    void close_all() { sockets_.clear(); }

private:
    std::string host_;
    std::uint16_t port_;
    asio::io_context context_;
    std::vector<asio::ip::tcp::socket> sockets_;
};

}  // namespace tq::test
