/*
 * Sets real process variables and moves the real current directory, then checks what the platform
 * functions read back. Both belong to the whole process, so a test that sets a variable or moves
 * the directory puts things back before it asserts on the result. The values cover text that is
 * plain, padded, outside the basic plane, malformed or long, and they are compared unit for unit.
 */
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>

#include "platform/environment.hpp"
#include "platform/file_system.hpp"
#include "temp_dir.hpp"

namespace tq::platform {
namespace {

struct VariableCase {
    const char* name;
    std::u16string value;
};

void PrintTo(const VariableCase& c, std::ostream* os) { *os << c.name; }

class EnvironmentVariableTest : public testing::TestWithParam<VariableCase> {};

TEST_P(EnvironmentVariableTest, GivesTheValueAsSet) {
    std::wstring name(GetParam().name, GetParam().name + std::strlen(GetParam().name));
    // The cast works because wchar_t is 16 bits wide on Windows, so both types hold the same
    // UTF-16 units, a lone surrogate included.
    ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), reinterpret_cast<const wchar_t*>(GetParam().value.c_str())));
    auto value = environment_variable(GetParam().name);
    // A null value deletes the variable. This comes before the assertions because a failing ASSERT
    // returns at once and would leave it set for later tests.
    SetEnvironmentVariableW(name.c_str(), nullptr);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->size(), GetParam().value.size());
    EXPECT_TRUE(*value == GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EnvironmentVariableTest,
    testing::Values(VariableCase{"TQ_TEST_PLAIN", u"C:\\state"}, VariableCase{"TQ_TEST_EMPTY", u""},
                    VariableCase{"TQ_TEST_SPACES", u"  C:\\state \t"},
                    VariableCase{"TQ_TEST_UNICODE", u"C:\\\u00e9t\u00e9\\\U0001F600"},
                    // The caller decides what to do with text that is not valid Unicode.
                    VariableCase{"TQ_TEST_LONE_SURROGATE", std::u16string(u"C:\\a") + char16_t(0xD800)},
                    // Longer than the first buffer.
                    VariableCase{"TQ_TEST_LONG", std::u16string(5000, u'x')}));

TEST(EnvironmentVariableTest, AnUnsetVariableIsNothing) {
    SetEnvironmentVariableW(L"TQ_TEST_UNSET", nullptr);
    EXPECT_FALSE(environment_variable("TQ_TEST_UNSET").has_value());
}

TEST(ProfileFolderTest, IsAnExistingAbsoluteDirectory) {
    auto profile = profile_folder();
    ASSERT_TRUE(profile.has_value());
    EXPECT_TRUE(is_absolute_path(*profile));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(*profile)));
}

TEST(CurrentDirectoryTest, FollowsTheProcessDirectory) {
    test::TempDir dir;
    std::filesystem::path before = std::filesystem::current_path();
    // Three names of 120 characters and the two separators between them make 362 before the
    // temporary path is counted, while each name stays below the usual limit of 255 for one name.
    std::filesystem::path deep = dir.path() / std::string(120, 'd') / std::string(120, 'e') / std::string(120, 'f');
    std::filesystem::create_directories(deep);
    // Longer than MAX_PATH, so the first buffer is too small.
    std::filesystem::current_path(deep);
    auto current = current_directory();
    // Going back first matters twice: later tests expect the old directory, and Windows does not
    // delete a directory that is some process's current one, so the TempDir could not be cleared.
    std::filesystem::current_path(before);
    ASSERT_TRUE(current) << current.error().message();
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(*current), deep));
}

}  // namespace
}  // namespace tq::platform

#endif
