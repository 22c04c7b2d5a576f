// Feeds one connection's byte stream to the line splitter in different
// chunkings and checks that every chunking gives what a single chunk gives:
// the same lines in the same order, then the same end (end of stream, invalid
// UTF-8, or a wait for more bytes). The single chunk is itself checked against
// a plain model of the framing: LF ends a line, one CR before it goes too, the
// budget cuts the stream, and at the end of the stream a partial line is the
// last line as it is.
//
// Input layout: byte 0 holds flags (bit 0: the peer ends the stream after the
// last byte), bytes 1-2 the budget in little-endian order (0xffff: the
// connection's real budget), byte 3 the largest chunk of the random chunking
// less one; the rest is the stream.
// A broken property aborts, which libFuzzer reports with the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/limits.hpp"
#include "protocol/line_splitter.hpp"
#include "text/unicode.hpp"

namespace {

using tq::protocol::LineSplitter;

struct Setup {
    bool end_of_stream;
    std::size_t budget;
    std::size_t largest_chunk;
    std::string_view stream;
};

[[noreturn]] void broken(const char* property, const Setup& setup) {
    std::fprintf(stderr, "broken: %s\nbudget %zu, end of stream %d, stream: %.*s\n", property, setup.budget,
                 setup.end_of_stream, static_cast<int>(setup.stream.size()), setup.stream.data());
    std::abort();
}

// Lines as "line:<text>", then the end as "end", "invalid" or "need".
using Outcome = std::vector<std::string>;

// Takes lines until the splitter wants bytes (true) or has ended (false).
// Asks once more after an end: an end, once reported, stays.
bool drain(LineSplitter& splitter, Outcome& seen, const Setup& setup) {
    for (;;) {
        const LineSplitter::Next next = splitter.next();
        switch (next.status) {
            case LineSplitter::Status::Line:
                if (next.line.find('\n') != std::string_view::npos) broken("a line holds a line feed", setup);
                seen.push_back("line:" + std::string(next.line));
                break;
            case LineSplitter::Status::NeedBytes:
                return true;
            case LineSplitter::Status::EndOfStream:
            case LineSplitter::Status::InvalidUtf8:
                if (splitter.next().status != next.status) broken("an end is not reported again", setup);
                seen.push_back(next.status == LineSplitter::Status::EndOfStream ? "end" : "invalid");
                return false;
        }
    }
}

// Feeds the stream in the given chunk sizes, as the connection reads: never
// more than the remaining budget, and no read once the budget is spent.
Outcome split(const Setup& setup, const std::vector<std::size_t>& chunk_sizes) {
    LineSplitter splitter(setup.budget);
    Outcome seen;
    std::string_view rest = setup.stream;
    for (std::size_t size : chunk_sizes) {
        if (splitter.remaining_budget() == 0) break;
        size = std::min({size, rest.size(), splitter.remaining_budget()});
        // The chunk goes away before the lines are taken, as a read buffer
        // is reused: the lines must not point into it.
        std::string chunk(rest.substr(0, size));
        rest.remove_prefix(size);
        splitter.feed(chunk);
        chunk.assign(chunk.size(), '\0');
        if (!drain(splitter, seen, setup)) return seen;
    }
    if (setup.end_of_stream) splitter.mark_end_of_stream();
    if (drain(splitter, seen, setup)) seen.push_back("need");
    return seen;
}

Outcome framing_model(const Setup& setup) {
    const std::string_view bytes = setup.stream.substr(0, std::min(setup.stream.size(), setup.budget));
    const bool ended = setup.end_of_stream || setup.stream.size() >= setup.budget;
    Outcome seen;
    auto take = [&](std::string_view line) {
        if (!tq::is_valid_utf8(line)) {
            seen.push_back("invalid");
            return false;
        }
        seen.push_back("line:" + std::string(line));
        return true;
    };
    std::size_t start = 0;
    for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string_view::npos; start = lf + 1) {
        std::string_view line = bytes.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!take(line)) return seen;
    }
    if (!ended) {
        seen.push_back("need");
        return seen;
    }
    if (start < bytes.size() && !take(bytes.substr(start))) return seen;
    seen.push_back("end");
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t budget_field = data[1] | std::size_t{data[2]} << 8;
    const Setup setup{
        (data[0] & 1) != 0,
        budget_field == 0xffff ? tq::protocol::REQUEST_READ_LIMIT : budget_field,
        std::size_t{data[3]} + 1,
        std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4),
    };

    const Outcome whole = split(setup, {setup.stream.size()});
    if (whole != framing_model(setup)) broken("one chunk does not follow the framing", setup);

    if (split(setup, std::vector<std::size_t>(setup.stream.size(), 1)) != whole) {
        broken("byte by byte differs from one chunk", setup);
    }

    std::minstd_rand random(static_cast<std::uint32_t>(size) ^ data[3]);
    std::uniform_int_distribution<std::size_t> chunk_size(1, setup.largest_chunk);
    std::vector<std::size_t> chunks;
    for (std::size_t covered = 0; covered < setup.stream.size(); covered += chunks.back()) {
        chunks.push_back(chunk_size(random));
    }
    if (split(setup, chunks) != whole) broken("a random chunking differs from one chunk", setup);
    return 0;
}
