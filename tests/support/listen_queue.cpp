#include "listen_queue.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tq::test {
namespace {

// A socket's state in those tables, in hexadecimal: TCP_LISTEN.
constexpr const char* LISTENING = "0A";

}  // namespace

std::size_t listen_queue_length(std::uint16_t port) {
    // Each row: "sl local_address rem_address st tx_queue:rx_queue ...", the
    // address and port in hexadecimal. For a listener the kernel gives the
    // length of its accept queue as rx_queue.
    std::ostringstream port_suffix;
    port_suffix << ':' << std::uppercase << std::hex;
    port_suffix.width(4);
    port_suffix.fill('0');
    port_suffix << port;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream rows(table);
        std::string row;
        std::getline(rows, row);  // the heading
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (state != LISTENING || !local.ends_with(port_suffix.str())) continue;
            const std::size_t colon = queues.find(':');
            if (colon == std::string::npos) break;
            return std::stoul(queues.substr(colon + 1), nullptr, 16);
        }
    }
    throw std::runtime_error("no listener on port " + std::to_string(port) + " in /proc/net/tcp or /proc/net/tcp6");
}

std::size_t listen_queue_ceiling() {
    std::ifstream setting("/proc/sys/net/core/somaxconn");
    std::size_t ceiling = 0;
    if (!(setting >> ceiling)) throw std::runtime_error("cannot read /proc/sys/net/core/somaxconn");
    return ceiling;
}

}  // namespace tq::test
