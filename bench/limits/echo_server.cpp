// The floor under every query figure: a loopback TCP server that answers each
// line with the same line, one thread per connection, no parsing, no state.
// It prints its port, then serves until its standard input closes. For each
// line on its standard input it prints its own CPU time and context switches
// so far, those of the connections' ended threads included (which /proc no
// longer lists), as {"cpu_s":..,"context_switches":..}.

#include <netinet/in.h>
#include <sys/resource.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 1 << 16;

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Echoes every complete line as soon as its LF arrives.
void serve(int fd) {
    auto chunk = std::make_unique<char[]>(READ_CHUNK_BYTES);
    std::string pending;
    for (;;) {
        ssize_t got = ::recv(fd, chunk.get(), READ_CHUNK_BYTES, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string_view received(chunk.get(), static_cast<std::size_t>(got));
        auto last_lf = received.rfind('\n');
        if (last_lf == std::string_view::npos) {
            pending.append(received);
            continue;
        }
        // Everything up to the last LF goes back in one write, as a server
        // that answers each line in one write would send it.
        bool ok = pending.empty()
                      ? send_all(fd, received.data(), last_lf + 1)
                      : (pending.append(received.substr(0, last_lf + 1)),
                         send_all(fd, pending.data(), pending.size()));
        if (!ok) break;
        pending.assign(received.substr(last_lf + 1));
    }
    ::close(fd);
}

}  // namespace

int main() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("echo server");
        return 1;
    }
    std::cout << "127.0.0.1:" << ntohs(address.sin_port) << std::endl;

    std::thread acceptor([listener] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::thread(serve, fd).detach();
        }
    });
    acceptor.detach();
    // Until the harness closes our standard input.
    std::string request;
    while (std::getline(std::cin, request)) {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
        std::cout << std::fixed << std::setprecision(6)
                  << "{\"cpu_s\":" << seconds(usage.ru_utime) + seconds(usage.ru_stime)
                  << ",\"context_switches\":" << usage.ru_nvcsw + usage.ru_nivcsw << "}" << std::endl;
    }
    return 0;
}
