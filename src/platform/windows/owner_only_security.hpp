#pragma once

#include <windows.h>

#include <memory>

#include "base/result.hpp"

namespace tq::platform {

// A security descriptor whose DACL grants the current user's account full
// access and nobody else any: a single allow entry for the token's user SID,
// protected from the entries a parent directory would pass on. The user is
// the owner too. Movable; what it points to stays where it is.
class OwnerOnlySecurity {
public:
    static Result<OwnerOnlySecurity> create();

    // For CreateFileW; valid while this object lives.
    SECURITY_ATTRIBUTES attributes();
    PSECURITY_DESCRIPTOR descriptor() { return &parts_->descriptor; }
    // The SID the DACL grants access to.
    PSID user() const;

private:
    struct Parts {
        std::unique_ptr<std::byte[]> token_user;
        std::unique_ptr<std::byte[]> acl;
        SECURITY_DESCRIPTOR descriptor{};
    };
    explicit OwnerOnlySecurity(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

    std::unique_ptr<Parts> parts_;
};

}  // namespace tq::platform
