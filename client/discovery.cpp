#include "discovery.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/file_system.hpp"

namespace tq::client {
namespace {

using nlohmann::json;

Error malformed(std::string_view why) { return Error("malformed discovery file: " + std::string(why)); }

}  // namespace

Result<EndpointRecord> parse_endpoint_record(std::string_view text) {
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return malformed("not JSON");
    if (!document.is_object()) return malformed("not a JSON object");
    auto addr = document.find("addr");
    auto nonce = document.find("nonce");
    auto pid = document.find("pid");
    if (addr == document.end() || !addr->is_string()) return malformed("no string member \"addr\"");
    if (nonce == document.end() || !nonce->is_string()) return malformed("no string member \"nonce\"");
    if (pid == document.end() || !pid->is_number_unsigned() ||
        pid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return malformed("no process id \"pid\"");
    return EndpointRecord{addr->get<std::string>(), nonce->get<std::string>(),
                          static_cast<std::uint32_t>(pid->get<std::uint64_t>())};
}

Result<EndpointRecord> read_endpoint_file(NativeStringView path) {
    std::string shown = native_to_utf8_lossy(path);
    Result<std::string> text = platform::read_file(path);
    if (!text) {
        std::error_code ignored;
        if (!std::filesystem::exists(std::filesystem::path(NativeString(path)), ignored) && !ignored)
            return Error("no daemon running: " + shown + " not found");
        return std::move(text).error().context("cannot read the discovery file " + shown);
    }
    Result<EndpointRecord> record = parse_endpoint_record(*text);
    if (!record) return std::move(record).error().context("cannot use the discovery file " + shown);
    return record;
}

Result<asio::ip::tcp::endpoint> parse_daemon_address(std::string_view addr) {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Error("invalid daemon address \"" + std::string(addr) + "\"");
    std::string_view host = addr.substr(0, colon);
    std::string_view port_text = addr.substr(colon + 1);
    bool is_bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (is_bracketed) host = host.substr(1, host.size() - 2);

    std::uint16_t port = 0;
    auto [end, parse_error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    std::error_code address_error;
    asio::ip::address address = asio::ip::make_address(std::string(host), address_error);
    if (port_text.empty() || parse_error != std::errc() || end != port_text.data() + port_text.size() ||
        address_error || address.is_v6() != is_bracketed)
        return Error("invalid daemon address \"" + std::string(addr) + "\"");
    if (!address.is_loopback())
        return Error("refusing the daemon address \"" + std::string(addr) + "\": not a loopback address");
    return asio::ip::tcp::endpoint(address, port);
}

}  // namespace tq::client
