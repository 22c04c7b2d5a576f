#include "listen_queue.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tq::test {
namespace {

// Socket states in those tables, in hexadecimal.
constexpr const char* LISTENING = "0A";         // TCP_LISTEN
constexpr const char* PEER_HAS_CLOSED = "08";   // TCP_CLOSE_WAIT
constexpr const char* BOTH_ARE_OPEN = "01";     // TCP_ESTABLISHED

// The ":PPPP" that ends an address of `port` in those tables.
std::string port_suffix(std::uint16_t port) {
    std::ostringstream suffix;
    suffix << ':' << std::uppercase << std::hex;
    suffix.width(4);
    suffix.fill('0');
    suffix << port;
    return suffix.str();
}

// Calls visit(local, remote, state, queues) for each row of /proc/net/tcp and
// /proc/net/tcp6, each row being "sl local_address rem_address st
// tx_queue:rx_queue ...", the address and port in hexadecimal, until visit
// returns true.
template <class Visit>
bool find_row(Visit visit) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream rows(table);
        std::string row;
        std::getline(rows, row);  // the heading
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (visit(local, remote, state, queues)) return true;
        }
    }
    return false;
}

}  // namespace

std::size_t listen_queue_length(std::uint16_t port) {
    // For a listener the kernel gives the length of its accept queue as rx_queue.
    const std::string suffix = port_suffix(port);
    std::optional<std::size_t> length;
    find_row([&](const std::string& local, const std::string&, const std::string& state, const std::string& queues) {
        if (state != LISTENING || !local.ends_with(suffix)) return false;
        if (const std::size_t colon = queues.find(':'); colon != std::string::npos) {
            length = std::stoul(queues.substr(colon + 1), nullptr, 16);
        }
        return true;
    });
    if (!length) {
        throw std::runtime_error("no listener on port " + std::to_string(port) +
                                 " in /proc/net/tcp or /proc/net/tcp6");
    }
    return *length;
}

bool listener_holds_connection(std::uint16_t port, std::uint16_t peer_port) {
    const std::string suffix = port_suffix(port);
    const std::string peer_suffix = port_suffix(peer_port);
    return find_row([&](const std::string& local, const std::string& remote, const std::string& state,
                        const std::string&) {
        return local.ends_with(suffix) && remote.ends_with(peer_suffix) &&
               (state == BOTH_ARE_OPEN || state == PEER_HAS_CLOSED);
    });
}

std::size_t listen_queue_ceiling() {
    std::ifstream setting("/proc/sys/net/core/somaxconn");
    std::size_t ceiling = 0;
    if (!(setting >> ceiling)) throw std::runtime_error("cannot read /proc/sys/net/core/somaxconn");
    return ceiling;
}

}  // namespace tq::test
