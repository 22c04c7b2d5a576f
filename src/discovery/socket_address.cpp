#include "discovery/socket_address.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace tq {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more decimal digits whose value is at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Four dotted decimal octets; an octet of several digits has no leading zero.
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
    asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bool is_last = i + 1 == bytes.size();
        std::size_t end = is_last ? text.size() : text.find('.');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view octet = text.substr(0, end);
        if (octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) return std::nullopt;
        auto value = parse_decimal(octet, 255);
        if (!value) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(*value);
        text.remove_prefix(is_last ? end : end + 1);
    }
    return asio::ip::address_v4(bytes);
}

// Any RFC 4291 text form, embedded IPv4 included, as the system's own
// address parser reads it; the characters are checked first so that nothing
// else (a scope, a NUL that would end the text early) reaches that parser.
std::optional<asio::ip::address_v6> parse_ipv6(std::string_view text, std::uint32_t scope_id) {
    for (char c : text) {
        bool allowed = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        if (!allowed) return std::nullopt;
    }
    // Systems differ on leading zeros in an embedded IPv4 part (Windows takes
    // them): it follows the IPv4 rules here.
    if (std::size_t last_colon = text.rfind(':'); text.find('.') != std::string_view::npos &&
                                                  (last_colon == std::string_view::npos ||
                                                   !parse_ipv4(text.substr(last_colon + 1)))) {
        return std::nullopt;
    }
    asio::error_code error;
    auto address = asio::ip::make_address_v6(std::string(text), error);
    if (error) return std::nullopt;
    address.scope_id(scope_id);
    return address;
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_decimal(text.substr(colon + 1), std::numeric_limits<std::uint16_t>::max());
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    auto port_number = static_cast<std::uint16_t>(*port);

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        std::uint32_t scope_id = 0;
        if (std::size_t percent = host.find('%'); percent != std::string_view::npos) {
            auto scope = parse_decimal(host.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
            if (!scope) return std::nullopt;
            scope_id = *scope;
            host = host.substr(0, percent);
        }
        auto address = parse_ipv6(host, scope_id);
        if (!address) return std::nullopt;
        return asio::ip::tcp::endpoint(*address, port_number);
    }
    auto address = parse_ipv4(host);
    if (!address) return std::nullopt;
    return asio::ip::tcp::endpoint(*address, port_number);
}

std::string format_socket_address(const asio::ip::tcp::endpoint& endpoint) {
    std::string port = std::to_string(endpoint.port());
    if (endpoint.address().is_v4()) return endpoint.address().to_v4().to_string() + ":" + port;

    asio::ip::address_v6 address = endpoint.address().to_v6();
    std::uint32_t scope_id = address.scope_id();
    // Without its scope the address prints bare; the scope is added as a
    // number, never as an interface name.
    address.scope_id(0);
    std::string text = "[" + address.to_string();
    if (scope_id != 0) text += "%" + std::to_string(scope_id);
    return text + "]:" + port;
}

}  // namespace tq
