/*
 * Checks the errors that os_error builds from Windows codes: the message is the system's text
 * followed by " (os error N)", and the kind singles out codes that mean a name or address is
 * already taken. Real codes go through one parameterised test, which splits the message at that
 * suffix and looks at both parts. Separate tests cover a code without a system text and the
 * thread's last error.
 */
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/os_error.hpp"
#include "wine.hpp"

namespace tq::platform {
namespace {

struct OsErrorCase {
    int code;
    ErrorKind kind;
};

void PrintTo(const OsErrorCase& c, std::ostream* os) { *os << c.code; }

// WSABASEERR is 10000, so the range is 10000 to 11099. Both socket codes in the table, 10048 and
// 10049, fall inside it.
bool is_winsock_code(int code) { return code >= WSABASEERR && code < WSABASEERR + 1100; }

class OsErrorTest : public testing::TestWithParam<OsErrorCase> {};

TEST_P(OsErrorTest, IsTheSystemTextAndTheCode) {
    Error error = os_error(GetParam().code);
    std::string suffix = " (os error " + std::to_string(GetParam().code) + ")";
    const std::string& message = error.message();
    ASSERT_TRUE(message.ends_with(suffix)) << message;
    // The suffix was checked just above, so the subtraction cannot wrap around; what remains is
    // the system's text.
    std::string text = message.substr(0, message.size() - suffix.size());
    EXPECT_FALSE(text.empty());
    // System texts normally end in a line break, which would otherwise stand between the text and
    // the code.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << message;
    // Wine has no texts for the Winsock codes.
    if (!(is_winsock_code(GetParam().code) && test::running_under_wine())) {
        // A text that starts with "OS Error" is taken as a sign that the system's own text was not
        // found.
        EXPECT_FALSE(text.starts_with("OS Error")) << "the system has a text for " << GetParam().code;
    }
    EXPECT_EQ(error.kind(), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Codes, OsErrorTest,
                         testing::Values(OsErrorCase{ERROR_FILE_NOT_FOUND, ErrorKind::Other},
                                         OsErrorCase{ERROR_PATH_NOT_FOUND, ErrorKind::Other},
                                         OsErrorCase{ERROR_ACCESS_DENIED, ErrorKind::Other},
                                         OsErrorCase{ERROR_FILE_EXISTS, ErrorKind::AlreadyExists},
                                         OsErrorCase{ERROR_ALREADY_EXISTS, ErrorKind::AlreadyExists},
                                         OsErrorCase{WSAEADDRINUSE, ErrorKind::AlreadyExists},
                                         OsErrorCase{WSAEADDRNOTAVAIL, ErrorKind::Other}));

TEST(OsErrorTest, ACodeWithoutTextStillNamesTheCode) {
    Error error = os_error(0x2345678);
    // 0x2345678 is 36984440 in decimal. The message must give the number even when there is
    // nothing else to say about the code.
    EXPECT_TRUE(error.message().ends_with(" (os error 36984440)")) << error.message();
    EXPECT_EQ(error.message().find_first_of("\r\n"), std::string::npos);
}

TEST(OsErrorTest, LastErrorIsTheThreadsOwn) {
    // Plants a known code in this thread's last-error slot, which last_os_error reads without
    // being passed a code. Equal messages show that it picked up this one.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(last_os_error().message(), os_error(ERROR_ACCESS_DENIED).message());
}

}  // namespace
}  // namespace tq::platform

#endif
