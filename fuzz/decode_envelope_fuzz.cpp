// Feeds arbitrary lines to decode_envelope. For every line the plain reader
// reads, nlohmann-json's SAX parser accepts it too, with the same events. For
// every line decode_envelope accepts:
//  - the line is JSON that nlohmann-json's document parser reads too, and the
//    document holds the decoded nonce and command where the envelope says;
//  - the canonical request line of the decoded envelope decodes to the same
//    envelope.
// A broken property aborts, which libFuzzer reports with the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/decode.hpp"
#include "protocol/plain_json.hpp"
#include "sax_events.hpp"

namespace {

using Json = nlohmann::json;
using namespace tq::protocol;

[[noreturn]] void broken(const char* property, std::string_view line) {
    std::fprintf(stderr, "broken: %s\nline: %.*s\n", property, static_cast<int>(line.size()), line.data());
    std::abort();
}

std::string quoted(const std::string& text) { return Json(text).dump(); }

// The line a client would send for this envelope.
std::string canonical_line(const IpcEnvelope& envelope) {
    std::string command = std::visit(
        [](const auto& variant) -> std::string {
            using Variant = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<Variant, Ping>) {
                return R"("Ping")";
            } else if constexpr (std::is_same_v<Variant, QueryDirty>) {
                return R"({"QueryDirty":{"repo_root":)" + quoted(variant.repo_root) + "}}";
            } else if constexpr (std::is_same_v<Variant, ResetDirty>) {
                return R"({"ResetDirty":{"repo_root":)" + quoted(variant.repo_root) + "}}";
            } else if constexpr (std::is_same_v<Variant, PruneClean>) {
                std::string paths = "[";
                for (const auto& path : variant.clean_paths) {
                    if (paths.size() > 1) paths += ',';
                    paths += quoted(path);
                }
                std::string clock = variant.clock ? R"(,"clock":)" + quoted(*variant.clock) : std::string();
                return R"({"PruneClean":{"repo_root":)" + quoted(variant.repo_root) + R"(,"clean_paths":)" + paths +
                       "]" + clock + "}}";
            } else if constexpr (std::is_same_v<Variant, QueryChanges>) {
                return R"({"QueryChanges":{"repo_root":)" + quoted(variant.repo_root) + R"(,"since":)" +
                       quoted(variant.since) + "}}";
            } else {
                static_assert(std::is_same_v<Variant, Shutdown>);
                return R"("Shutdown")";
            }
        },
        envelope.command);
    return R"({"nonce":)" + quoted(envelope.nonce) + R"(,"command":)" + command + "}";
}

// Field `index` of a fields record, given in either of its two forms.
const Json& field(const Json& record, const char* name, std::size_t index) {
    return record.is_array() ? record.at(index) : record.at(name);
}

// Reads the envelope out of the document the way the decoding rules lay it
// out, trusting the decoder's verdict that the shape is right.
IpcEnvelope envelope_from_document(const Json& document) {
    bool positional = document.is_array();
    const Json& nonce = positional ? document.at(0) : document.at("nonce");
    const Json& command = positional ? document.at(1) : document.at("command");

    IpcEnvelope envelope{nonce.get<std::string>(), Ping{}};
    if (command.is_string()) {
        if (command == "Shutdown") envelope.command = Shutdown{};
        return envelope;
    }
    if (command.size() != 1) throw std::runtime_error("command object without exactly one member");
    auto member = command.begin();
    const std::string& name = member.key();
    const Json& record = member.value();
    if (name == "Shutdown") {
        envelope.command = Shutdown{};
    } else if (name == "QueryDirty") {
        envelope.command = QueryDirty{field(record, "repo_root", 0).get<std::string>()};
    } else if (name == "ResetDirty") {
        envelope.command = ResetDirty{field(record, "repo_root", 0).get<std::string>()};
    } else if (name == "PruneClean") {
        PruneClean prune{field(record, "repo_root", 0).get<std::string>(),
                         field(record, "clean_paths", 1).get<std::vector<std::string>>()};
        if (record.is_array() ? record.size() == 3 : record.contains("clock"))
            prune.clock = field(record, "clock", 2).get<std::string>();
        envelope.command = std::move(prune);
    } else if (name == "QueryChanges") {
        envelope.command = QueryChanges{field(record, "repo_root", 0).get<std::string>(),
                                        field(record, "since", 1).get<std::string>()};
    }
    return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    tq::test::SaxEvents plain;
    if (read_plain_json(line, plain) == PlainRead::Accepted) {
        tq::test::SaxEvents full;
        if (!Json::sax_parse(line, &full, Json::input_format_t::json, /*strict=*/true))
            broken("a line the plain reader reads is not JSON", line);
        if (plain.events != full.events) broken("the plain reader's events are not the parser's", line);
    }

    auto decoded = decode_envelope(line);
    if (!decoded) return 0;

    Json document = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) broken("an accepted line is not JSON", line);
    try {
        if (envelope_from_document(document) != *decoded) broken("the document holds another envelope", line);
    } catch (const std::exception&) {
        broken("the document does not have the envelope's shape", line);
    }

    std::string canonical = canonical_line(*decoded);
    auto again = decode_envelope(canonical);
    if (!again || *again != *decoded) broken("the canonical line does not decode to the same envelope", canonical);
    return 0;
}
