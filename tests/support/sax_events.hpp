#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tq::test {

// A SAX handler of nlohmann-json's interface that writes down every event,
// one short text each ("{", "}", "[", "]", "key:NAME", "string:TEXT", "null",
// "number", "boolean"), so that two readers of one text can be compared.
// It refuses the event numbered `refuse_at` (from 0), else none.
struct SaxEvents {
    using Json = nlohmann::json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    std::vector<std::string> events;
    std::size_t refuse_at = std::numeric_limits<std::size_t>::max();
    bool parse_failed = false;

    bool add(std::string event) {
        if (events.size() == refuse_at) return false;
        events.push_back(std::move(event));
        return true;
    }

    bool null() { return add("null"); }
    bool boolean(bool) { return add("boolean"); }
    bool number_integer(number_integer_t) { return add("number"); }
    bool number_unsigned(number_unsigned_t) { return add("number"); }
    bool number_float(number_float_t, const string_t&) { return add("number"); }
    bool binary(binary_t&) { return add("binary"); }
    bool string(string_t& text) { return add("string:" + text); }
    bool key(string_t& name) { return add("key:" + name); }
    // Both readers give the unknown size, -1; anything else is written down.
    bool start_object(std::size_t size) { return add(size == std::size_t(-1) ? "{" : "{?"); }
    bool end_object() { return add("}"); }
    bool start_array(std::size_t size) { return add(size == std::size_t(-1) ? "[" : "[?"); }
    bool end_array() { return add("]"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        parse_failed = true;
        return false;
    }
};

}  // namespace tq::test
