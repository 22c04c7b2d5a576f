/*
 * Opens a blocking stream socket and moves newline-terminated lines over it. connect() picks the
 * socket family from the address text and yields a LineStream that owns the descriptor until it is
 * moved from or destroyed. send() pushes out whole buffers and counts them against the
 * connection's limit, while read_line() collects chunks in buffer_, where bytes after one line
 * wait for the next call.
 */
#include "line_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tq::bench {
namespace {

int connect_unix(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path is refused too, which leaves room for the closing NUL that the
    // zeroed address supplies.
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_tcp(std::string_view host_port) {
    // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:4242"
    // gives "[::1]" and 4242.
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return -1;
    std::string host(host_port.substr(0, colon));
    int port = std::stoi(std::string(host_port.substr(colon + 1)));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return -1;
        length = sizeof(*v6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        // inet_pton reads numeric addresses only, so a host name such as "localhost" fails here.
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return -1;
        length = sizeof(*v4);
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back a small request until earlier data is
    // acknowledged, and distort the latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

}  // namespace

std::optional<LineStream> LineStream::connect(std::string_view address) {
    constexpr std::string_view UNIX_SCHEME = "unix:";
    int fd = address.starts_with(UNIX_SCHEME) ? connect_unix(address.substr(UNIX_SCHEME.size()))
                                              : connect_tcp(address);
    if (fd < 0) return std::nullopt;
    return LineStream(fd);
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
LineStream::LineStream(LineStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      chunk_(std::move(other.chunk_)),
      buffer_(std::move(other.buffer_)),
      scanned_(other.scanned_),
      sent_(other.sent_) {}

LineStream& LineStream::operator=(LineStream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        chunk_ = std::move(other.chunk_);
        buffer_ = std::move(other.buffer_);
        scanned_ = other.scanned_;
        sent_ = other.sent_;
    }
    return *this;
}

LineStream::~LineStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineStream::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // process.
        ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        sent_ += static_cast<std::size_t>(written);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool LineStream::read_line(std::string& line) {
    for (;;) {
        auto end = buffer_.find('\n', scanned_);
        if (end != std::string::npos) {
            line.assign(buffer_, 0, end);
            buffer_.erase(0, end + 1);
            // The bytes left over were not searched yet and may hold a whole line, so the search
            // starts at 0 again.
            scanned_ = 0;
            return true;
        }
        // Only new bytes are searched next: with "ab" held and "c\nd" received, the search starts
        // at 2, the line is "abc" and "d" stays.
        scanned_ = buffer_.size();
        ssize_t got = ::recv(fd_, chunk_.get(), READ_CHUNK_BYTES, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer_.append(chunk_.get(), static_cast<std::size_t>(got));
    }
}

}  // namespace tq::bench
