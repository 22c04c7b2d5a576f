/*
 * Builds the descriptor in order of dependence: the token gives the user's SID, the SID's length
 * sizes the ACL, and the descriptor then points at both. Those are raw pointers, so Parts owns all
 * the memory on the heap and keeps its address when the OwnerOnlySecurity moves.
 */
#include "platform/windows/owner_only_security.hpp"

#include "platform/os_error.hpp"
#include "platform/windows/unique_handle.hpp"

namespace tq::platform {

namespace {

// The TOKEN_USER of the process's own token.
Result<std::unique_ptr<std::byte[]>> query_token_user() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return last_os_error();
    UniqueHandle token(raw_token);
    DWORD size = 0;
    // Expected to fail: with no buffer it only reports the size needed. A size still at 0 means a
    // real error.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return last_os_error();
    auto buffer = std::make_unique<std::byte[]>(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return last_os_error();
    return buffer;
}

}  // namespace

Result<OwnerOnlySecurity> OwnerOnlySecurity::create() {
    auto parts = std::make_unique<Parts>();
    auto token_user = query_token_user();
    if (!token_user) return std::move(token_user).error();
    parts->token_user = std::move(*token_user);
    PSID user = reinterpret_cast<TOKEN_USER*>(parts->token_user.get())->User.Sid;

    // ACCESS_ALLOWED_ACE already counts the first DWORD of the SID, so that is taken off again: a
    // 28-byte SID needs 8 + 12 - 4 + 28 = 44 bytes.
    DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
    parts->acl = std::make_unique<std::byte[]>(acl_size);
    auto* acl = reinterpret_cast<ACL*>(parts->acl.get());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION)) return last_os_error();
    if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user)) return last_os_error();

    SECURITY_DESCRIPTOR* descriptor = &parts->descriptor;
    if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) return last_os_error();
    if (!SetSecurityDescriptorOwner(descriptor, user, FALSE)) return last_os_error();
    // TRUE says that a DACL is present; without one, everyone would get full access.
    if (!SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) return last_os_error();
    // Without this the entries that the directory passes on to new files are
    // merged into the DACL.
    if (!SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return last_os_error();
    return OwnerOnlySecurity(std::move(parts));
}

SECURITY_ATTRIBUTES OwnerOnlySecurity::attributes() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &parts_->descriptor;
    // Keeps child processes from inheriting a handle created with these attributes.
    attributes.bInheritHandle = FALSE;
    return attributes;
}

// The SID lies in the token_user buffer, so the pointer must not outlive this object.
PSID OwnerOnlySecurity::user() const { return reinterpret_cast<TOKEN_USER*>(parts_->token_user.get())->User.Sid; }

}  // namespace tq::platform
