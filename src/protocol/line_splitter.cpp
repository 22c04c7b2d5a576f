/*
 * Buffers a connection's bytes and hands out request lines as views into that buffer: feed() adds
 * bytes, then next() is called until it asks for more or reports an end.
 */
#include "protocol/line_splitter.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace tq::protocol {

LineSplitter::LineSplitter(std::size_t budget) : budget_(budget) {}

void LineSplitter::feed(std::string_view bytes) {
    bytes = bytes.substr(0, std::min(bytes.size(), budget_));
    budget_ -= bytes.size();
    // Lines handed out earlier are erased only now, because their views point into pending_.
    if (start_ > 0) {
        pending_.erase(0, start_);
        scan_from_ -= start_;
        start_ = 0;
    }
    pending_.append(bytes);
}

LineSplitter::Next LineSplitter::next() {
    if (failed_) return {Status::InvalidUtf8, {}};
    std::string_view rest(pending_);
    rest.remove_prefix(start_);

    const std::size_t lf = pending_.find('\n', scan_from_);
    if (lf != std::string::npos) {
        std::string_view line = rest.substr(0, lf - start_);
        start_ = lf + 1;
        scan_from_ = start_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return checked(line);
    }
    scan_from_ = pending_.size();
    // A spent budget ends the stream just as a close does, so an unterminated rest becomes the
    // last line.
    if (!end_of_stream_ && budget_ > 0) return {Status::NeedBytes, {}};
    if (rest.empty()) return {Status::EndOfStream, {}};
    start_ = pending_.size();
    return checked(rest);
}

LineSplitter::Next LineSplitter::checked(std::string_view line) {
    if (!is_valid_utf8(line)) {
        failed_ = true;
        return {Status::InvalidUtf8, {}};
    }
    return {Status::Line, line};
}

}  // namespace tq::protocol
