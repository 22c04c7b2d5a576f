#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/native_string.hpp"
#include "base/result.hpp"

namespace tq {

inline constexpr std::string_view TQ_HOME_VARIABLE = "TQ_HOME";
inline constexpr std::string_view STATE_DIR_NAME = ".tq";
inline constexpr std::string_view ENDPOINT_FILE_NAME = "daemon-endpoint.json";

// The discovery file's content, in the order of its members.
struct EndpointRecord {
    std::string addr;  // "127.0.0.1:49731", "[::1]:49731"
    std::string nonce;
    std::uint32_t pid = 0;
};

// TQ_HOME as set unless empty or white space only; else the profile folder's
// .tq; else .tq in the current directory. Worked out afresh at every call.
NativeString state_dir();

// state_dir() joined with "daemon-endpoint.json".
NativeString endpoint_path();

// The file's exact bytes: two-space indentation, LF line breaks, no line
// break after the final "}".
std::string serialize_endpoint(const EndpointRecord& record);

// Creates the state directory if needed (private to the user) and publishes
// the file atomically. A state directory that another user owns, or that
// group or others may write to, is refused with nothing written: whoever can
// change it could plant a discovery file of their own, or read the nonce.
Result<void> write_endpoint(const EndpointRecord& record);

// Deletes the discovery file if it still holds `own_nonce`, so a daemon never
// unpublishes another daemon that wrote the file after it. Reports nothing.
void remove_endpoint(std::string_view own_nonce);

}  // namespace tq
