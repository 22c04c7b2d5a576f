/*
 * Turns a discovery file into a checked record, and an address string into a TCP endpoint on this
 * machine. read_endpoint_file looks at who may change the file, reads it and passes the text to
 * parse_endpoint_record, which checks structure and types only; whether addr is usable is decided
 * separately by parse_daemon_address. No state is kept between calls and no connection is opened,
 * so a caller may poll the file repeatedly.
 */
#include "discovery.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/file_system.hpp"
#include "platform/file_trust.hpp"
#include "discovery/socket_address.hpp"

namespace tq::client {
namespace {

using nlohmann::json;

Error malformed(std::string_view why) { return Error("malformed discovery file: " + std::string(why)); }

}  // namespace

Result<EndpointRecord> parse_endpoint_record(std::string_view text) {
    // With exceptions off, bad input yields a discarded value, which must be tested first; an
    // empty or cut-off file ends here as "not JSON".
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return malformed("not JSON");
    if (!document.is_object()) return malformed("not a JSON object");
    auto addr = document.find("addr");
    auto nonce = document.find("nonce");
    auto pid = document.find("pid");
    if (addr == document.end() || !addr->is_string()) return malformed("no string member \"addr\"");
    if (nonce == document.end() || !nonce->is_string()) return malformed("no string member \"nonce\"");
    // Negative numbers, fractions and strings fail the unsigned test. The range test uses the
    // 64-bit value so that the cast below cannot wrap: 4294967296 is refused instead of becoming
    // pid 0.
    if (pid == document.end() || !pid->is_number_unsigned() ||
        pid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return malformed("no process id \"pid\"");
    return EndpointRecord{addr->get<std::string>(), nonce->get<std::string>(),
                          static_cast<std::uint32_t>(pid->get<std::uint64_t>())};
}

Result<EndpointRecord> read_endpoint_file(NativeStringView path) {
    std::string shown = native_to_utf8_lossy(path);
    // Whoever may change the file could point us at a listener of their own,
    // which would then learn what we ask. A file that cannot be checked
    // cannot be read either, and is reported below.
    if (Result<platform::FileTrust> trust = platform::file_trust(path)) {
        if (trust->owned_by_another_user)
            return Error("refusing the discovery file " + shown + ": it belongs to another user");
        if (trust->writable_by_others)
            return Error("refusing the discovery file " + shown +
                         ": group or others may write to it; delete it and start the daemon again");
    }
    Result<std::string> text = platform::read_file(path);
    if (!text) {
        std::error_code ignored;
        // Absence is reported only when the lookup itself succeeded; if it failed too, the
        // original read error is returned.
        if (!std::filesystem::exists(std::filesystem::path(NativeString(path)), ignored) && !ignored)
            return Error("no daemon running: " + shown + " not found");
        return std::move(text).error().context("cannot read the discovery file " + shown);
    }
    Result<EndpointRecord> record = parse_endpoint_record(*text);
    if (!record) return std::move(record).error().context("cannot use the discovery file " + shown);
    return record;
}

Result<asio::ip::tcp::endpoint> parse_daemon_address(std::string_view addr) {
    std::optional<asio::ip::tcp::endpoint> endpoint = parse_socket_address(addr);
    if (!endpoint) return Error("invalid daemon address \"" + std::string(addr) + "\"");
    if (!endpoint->address().is_loopback())
        return Error("refusing the daemon address \"" + std::string(addr) + "\": not a loopback address");
    return *endpoint;
}

}  // namespace tq::client
