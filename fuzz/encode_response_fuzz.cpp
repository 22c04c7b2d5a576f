// Encodes arbitrary texts as an Error and as DirtyPaths (one path per line of
// the input) and compares the bytes with nlohmann-json's own compact writer,
// whose escaping without ensure_ascii is exactly the daemon's. Inputs that are
// not valid UTF-8 are outside the encoder's contract and skipped.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/encode.hpp"

namespace {

using Json = nlohmann::json;
using namespace tq::protocol;

void expect_encoding(const DaemonResponse& response, const std::string& expected) {
    std::string out = "prefix";
    encode_response(response, out);
    if (out.compare(0, 6, "prefix") != 0 || std::string_view(out).substr(6) != expected) {
        std::fprintf(stderr, "broken: encoded %s\nexpected %s\n", out.c_str() + 6, expected.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string reference;
    try {
        reference = Json(text).dump();
    } catch (const Json::type_error&) {
        return 0;
    }
    expect_encoding(Error{text}, R"({"Error":)" + reference + "}");

    std::vector<std::string> paths;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    expect_encoding(DirtyPaths{paths}, R"({"DirtyPaths":)" + Json(paths).dump() + "}");
    return 0;
}
