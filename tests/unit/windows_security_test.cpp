/*
 * Checks that OwnerOnlySecurity describes access for the current user alone, and that a file made
 * by NewFile really ends up with such access. The first two tests read the descriptor in memory,
 * before and after a move; the last asks the file system what it stored. The expected user is read
 * from the process token with plain Win32 calls, so a wrong SID in OwnerOnlySecurity cannot also
 * become the expected value.
 */
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <filesystem>

#include "platform/file_system.hpp"
#include "platform/windows/owner_only_security.hpp"
#include "temp_dir.hpp"
#include "wine.hpp"

namespace tq::platform {
namespace {

// The SID of the account that runs the tests, independently of the code
// under test.
std::vector<std::byte> own_user_sid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // Called without a buffer, this fails by design and writes the needed size, which the second
    // call then uses.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    // The SID pointer leads into buffer, which is gone after the return. Its bytes are therefore
    // copied out by length, so the result can be used as a SID without the token data.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    auto* bytes = static_cast<std::byte*>(sid);
    return std::vector<std::byte>(bytes, bytes + GetLengthSid(sid));
}

bool is_local_system(PSID sid) {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    // The authority with this single number forms S-1-5-18, the SYSTEM account. The SID is
    // allocated by the system and has to be given back with FreeSid, hence the comparison is
    // stored first.
    AllocateAndInitializeSid(&nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
    bool equal = EqualSid(sid, system);
    FreeSid(system);
    return equal;
}

TEST(OwnerOnlySecurityTest, TheDaclGrantsTheCurrentUserAlone) {
    auto security = OwnerOnlySecurity::create();
    ASSERT_TRUE(security) << security.error().message();
    PSECURITY_DESCRIPTOR descriptor = security->descriptor();
    ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));
    std::vector<std::byte> user = own_user_sid();

    BOOL present = FALSE;
    // Both flags start at the opposite of what is expected, so the checks pass only if the call
    // has really written them.
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    // A missing or null DACL would grant everyone everything.
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    EXPECT_FALSE(defaulted);
    // Exactly one entry: none would lock out the user too, and a second could admit someone else.
    // It also makes reading index 0 below valid.
    ASSERT_EQ(dacl->AceCount, 1);

    void* entry = nullptr;
    // The returned pointer leads into the DACL itself, so it is not freed and is valid as long as
    // the descriptor.
    ASSERT_TRUE(GetAce(dacl, 0, &entry));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, 0) << "the entry must not be inherited by anything";
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    // SidStart is the first DWORD of a SID stored inside the entry, so its address serves as the
    // SID pointer.
    EXPECT_TRUE(EqualSid(&ace->SidStart, user.data()));

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the directory's inheritable entries would be merged in";

    PSID owner = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(EqualSid(owner, user.data()));

    SECURITY_ATTRIBUTES attributes = security->attributes();
    EXPECT_EQ(attributes.nLength, sizeof attributes);
    // The attributes refer to the descriptor instead of holding a copy, so the security object
    // must outlive any call that uses them.
    EXPECT_EQ(attributes.lpSecurityDescriptor, descriptor);
    EXPECT_FALSE(attributes.bInheritHandle);
}

TEST(OwnerOnlySecurityTest, SurvivesAMove) {
    auto security = OwnerOnlySecurity::create();
    ASSERT_TRUE(security);
    OwnerOnlySecurity moved = std::move(*security);
    EXPECT_TRUE(IsValidSecurityDescriptor(moved.descriptor()));
    // The attributes are asked for after the move and must point to the descriptor the new object
    // holds, not to one left with the old object.
    EXPECT_EQ(moved.attributes().lpSecurityDescriptor, moved.descriptor());
}

// What the file system stored for a new file: every entry that grants access
// names the current user (Wine adds one for SYSTEM of its own accord).
TEST(OwnerOnlySecurityTest, ANewFileAdmitsNoOtherAccount) {
    test::TempDir dir;
    auto file = NewFile::create((dir.path() / ".tmpAbc123").u16string());
    ASSERT_TRUE(file) << file.error().message();
    std::vector<std::byte> user = own_user_sid();

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR stored = nullptr;
    std::wstring path = (dir.path() / ".tmpAbc123").wstring();
    // The DACL pointer leads into the block returned in stored. That block alone is freed, after
    // the loop has finished with the entries.
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &stored),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    bool user_admitted = false;
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(dacl, index, &entry));
        auto* header = static_cast<ACE_HEADER*>(entry);
        // Entries of other types are passed over, since a deny entry, for example, admits nobody
        // and its SID may be any account.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        if (EqualSid(sid, user.data())) {
            user_admitted = true;
            continue;
        }
        // Reached for an allowing entry of some other account, which is accepted for SYSTEM under
        // Wine and fails the test otherwise.
        EXPECT_TRUE(test::running_under_wine() && is_local_system(sid)) << "entry " << index << " admits another account";
    }
    // Without this an empty list would pass, because the loop would have nothing to object to.
    EXPECT_TRUE(user_admitted);
    LocalFree(stored);
}

}  // namespace
}  // namespace tq::platform

#endif
