#include "idle_connections.hpp"

#include <array>

namespace tq::test {

testing::AssertionResult IdleConnections::open(std::size_t count) {
    const asio::ip::tcp::endpoint daemon(asio::ip::make_address(host_), port_);
    for (std::size_t i = 0; i < count; ++i) {
        asio::ip::tcp::socket socket(context_);
        asio::error_code error;
        socket.connect(daemon, error);
        if (error) {
            return testing::AssertionFailure() << "idle connection " << sockets_.size() + 1 << " could not be opened: "
                                               << error.message();
        }
        sockets_.push_back(std::move(socket));
    }
    return testing::AssertionSuccess();
}

bool IdleConnections::is_closed_by_daemon(std::size_t index) {
    asio::ip::tcp::socket& socket = sockets_.at(index);
    asio::error_code error;
    socket.non_blocking(true, error);
    std::array<char, 1> byte{};
    // A peek at the end of the stream reads nothing and reports it; an open
    // connection that was sent nothing would block.
    socket.receive(asio::buffer(byte), asio::socket_base::message_peek, error);
    return error == asio::error::eof || error == asio::error::connection_reset;
}

}  // namespace tq::test
