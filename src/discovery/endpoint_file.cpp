/*
 * Publishes the daemon's address, nonce and process id as a JSON file in the state directory, and
 * removes it at shutdown. Writing creates the directory, checks who controls it, and only then
 * writes the file. Removal reads the file back and compares nonces first. Both work out the path
 * anew from the environment, so a changed variable between them would lead to different files.
 */
#include "discovery/endpoint_file.hpp"

#include <nlohmann/json.hpp>

#include "discovery/atomic_write.hpp"
#include "protocol/nonce.hpp"
#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "platform/file_trust.hpp"
#include "text/unicode.hpp"

namespace tq {

namespace {

// The characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
    // Zero-width characters such as U+200B lack the property, so they count as visible.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Whether well-formed UTF-8 text has a character that is not white space.
bool has_visible_character(std::string_view utf8) {
    while (!utf8.empty()) {
        DecodeStep step = decode_utf8_step(utf8);
        // A malformed sequence counts as visible too.
        if (!step.valid || !is_unicode_white_space(step.code_point)) return true;
        utf8.remove_prefix(step.length);
    }
    return false;
}

Result<void> check_private_state_dir(const NativeString& directory) {
    const std::string shown = native_to_utf8_lossy(directory);
    Result<platform::FileTrust> trust = platform::file_trust(directory);
    // Ownership that cannot be determined is an error as well, not a pass.
    if (!trust) return std::move(trust).error().context("cannot check the state directory " + shown);
    if (trust->owned_by_another_user)
        return Error("refusing the state directory " + shown +
                     ": it belongs to another user; set TQ_HOME to a directory of your own");
    if (trust->writable_by_others)
        return Error("refusing the state directory " + shown +
                     ": group or others may write to it; make it private with chmod 700 " + shown);
    return {};
}

}  // namespace

NativeString state_dir() {
    // The visibility test only decides whether the value is used: " /x " is returned with its
    // spaces, while "   " falls through to the profile folder, as does text that is not valid in
    // the native encoding.
    if (auto home = platform::environment_variable(TQ_HOME_VARIABLE);
        home && is_valid_native_text(*home) && has_visible_character(native_to_utf8_lossy(*home))) {
        return *home;
    }
    if (auto profile = platform::profile_folder()) return join_native_path(*profile, native_from_utf8(STATE_DIR_NAME));
    return join_native_path(native_from_utf8("."), native_from_utf8(STATE_DIR_NAME));
}

NativeString endpoint_path() { return join_native_path(state_dir(), native_from_utf8(ENDPOINT_FILE_NAME)); }

std::string serialize_endpoint(const EndpointRecord& record) {
    // The ordered type writes members in the order they are inserted below.
    nlohmann::ordered_json object;
    object["addr"] = record.addr;
    object["nonce"] = record.nonce;
    object["pid"] = record.pid;
    return object.dump(2);
}

Result<void> write_endpoint(const EndpointRecord& record) {
    NativeString path = endpoint_path();
    NativeString directory = platform::parent_directory(path);
    if (auto created = platform::create_directories(directory); !created) return created;
    // Checked after creation, because the directory may have existed before with another owner or
    // wider permissions, and before the write, because the file holds the nonce.
    if (auto trusted = check_private_state_dir(directory); !trusted) return trusted;
    return write_atomic(path, serialize_endpoint(record));
}

void remove_endpoint(std::string_view own_nonce) {
    NativeString path = endpoint_path();
    auto content = platform::read_file(path);
    if (!content) return;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends the removal on the next line.
    auto record = nlohmann::json::parse(*content, nullptr, false);
    if (!record.is_object()) return;
    auto nonce = record.find("nonce");
    // The type is tested first because get_ref throws on a value that is not a string.
    if (nonce == record.end() || !nonce->is_string()) return;
    if (!nonces_equal(nonce->get_ref<const std::string&>(), own_nonce)) return;
    (void)platform::remove_file(path);
}

}  // namespace tq
