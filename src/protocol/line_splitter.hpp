#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::protocol {

// Cuts the bytes of one connection into request lines, within a byte budget
// for the whole connection. No I/O: the caller reads at most
// remaining_budget() bytes, feeds them, and takes lines until it is told to
// read again.
class LineSplitter {
public:
    enum class Status {
        Line,         // `line` holds the next request line
        NeedBytes,    // no complete line yet: read and feed more
        EndOfStream,  // nothing more will come
        InvalidUtf8,  // the next line is not UTF-8: the connection is over
    };
    struct Next {
        Status status;
        // Without its LF and one CR before it; a last line cut off by the end
        // of the stream is kept as it is. Valid until the next feed().
        std::string_view line;
    };

    explicit LineSplitter(std::size_t budget);

    // How many more bytes the connection may read; at zero the stream counts
    // as ended.
    std::size_t remaining_budget() const { return budget_; }

    // Bytes beyond the remaining budget are ignored, as if never read.
    void feed(std::string_view bytes);

    // The peer closed its sending side.
    void mark_end_of_stream() { end_of_stream_ = true; }

    Next next();

private:
    Next checked(std::string_view line);

    std::size_t budget_;
    bool end_of_stream_ = false;
    bool failed_ = false;
    std::string pending_;
    std::size_t start_ = 0;      // first byte not yet handed out
    std::size_t scan_from_ = 0;  // bytes before this hold no LF
};

}  // namespace tq::protocol
