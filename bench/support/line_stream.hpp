#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tq::bench {

// A blocking connection that carries newline-terminated lines, over loopback
// TCP ("127.0.0.1:4242", "[::1]:4242") or a Unix socket ("unix:/path").
class LineStream {
public:
    static std::optional<LineStream> connect(std::string_view address);

    LineStream(LineStream&& other) noexcept;
    LineStream& operator=(LineStream&& other) noexcept;
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;
    ~LineStream();

    // Writes every byte; false when the peer is gone.
    bool send(std::string_view bytes);
    // Whether `bytes` more would still fit in what our daemon reads from one
    // connection (1 MiB in all); a client past it must connect again.
    bool has_room_for(std::string_view bytes) const { return sent_ + bytes.size() <= CONNECTION_READ_LIMIT; }
    // The next line without its LF; false at end of stream or on an error.
    bool read_line(std::string& line);

private:
    static constexpr std::size_t READ_CHUNK_BYTES = 1 << 16;
    static constexpr std::size_t CONNECTION_READ_LIMIT = 1 << 20;

    explicit LineStream(int fd) : fd_(fd), chunk_(std::make_unique<char[]>(READ_CHUNK_BYTES)) {}

    int fd_ = -1;
    std::unique_ptr<char[]> chunk_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no LF
    std::size_t sent_ = 0;
};

}  // namespace tq::bench
