/*
 * Builds buffers of FILE_NOTIFY_INFORMATION records by hand and checks that parse_notify_records
 * reads them without going past the bytes received. A RecordLayout describes one record and may
 * give false lengths or offsets; lay_out turns a list of them into bytes, and parse copies these
 * into DWORD storage before calling the parser. A damaged chain must be refused as a whole, so the
 * result is either the full list of names or nothing.
 */
#ifdef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/notify_records.hpp"

namespace tq::platform {
namespace {

// A record as the test lays it out; the lengths default to the true ones.
struct RecordLayout {
    DWORD action;
    std::u16string name;
    std::optional<DWORD> next;         // NextEntryOffset; the true one (0 for the last) if not given
    std::optional<DWORD> name_length;  // FileNameLength in bytes
};

// Leaving out the last two arguments gives a well-formed record; passing one plants a false value
// in the header while the name itself is still written in full.
RecordLayout record(DWORD action, std::u16string name, std::optional<DWORD> next = std::nullopt,
                    std::optional<DWORD> name_length = std::nullopt) {
    return {action, std::move(name), next, name_length};
}

// Three DWORD fields come before the name, so this is 12. The structure's sizeof is larger, as it
// counts one character of the name and padding, and would be wrong as the start of the name.
constexpr std::size_t HEADER = offsetof(FILE_NOTIFY_INFORMATION, FileName);

std::size_t aligned_size(const RecordLayout& layout, std::size_t alignment) {
    // Rounds up to a multiple of the alignment. For the name "a", 12 + 2 = 14 bytes become (14 +
    // 3) / 4 * 4 = 16 with alignment 4 and stay 14 with alignment 1. The true name length is used
    // here even if the header will claim another.
    return (HEADER + layout.name.size() * sizeof(WCHAR) + alignment - 1) / alignment * alignment;
}

// The records one after the other, each aligned as Windows writes them (to a
// DWORD) or packed as Wine does (alignment 1); `received` cuts the bytes (all
// of them if not given).
std::vector<std::byte> lay_out(const std::vector<RecordLayout>& layouts, std::optional<std::size_t> received,
                               std::size_t alignment = sizeof(DWORD)) {
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const RecordLayout& layout = layouts[i];
        std::size_t offset = bytes.size();
        std::size_t size = aligned_size(layout, alignment);
        bytes.resize(offset + size);
        FILE_NOTIFY_INFORMATION header{};
        // The offset counts from the start of this record, not of the buffer, so a record's own
        // padded size leads to the next one. Zero ends the chain.
        header.NextEntryOffset = layout.next.value_or(i + 1 < layouts.size() ? static_cast<DWORD>(size) : 0);
        header.Action = layout.action;
        header.FileNameLength = layout.name_length.value_or(static_cast<DWORD>(layout.name.size() * sizeof(WCHAR)));
        // Copied as bytes because a packed record may start at an offset that is not aligned for a
        // DWORD. Just the 12 header bytes are taken, leaving out the structure's own name field
        // and padding.
        std::memcpy(bytes.data() + offset, &header, HEADER);
        std::memcpy(bytes.data() + offset + HEADER, layout.name.data(), layout.name.size() * sizeof(WCHAR));
    }
    // The cut comes last, so the headers still claim the full lengths, as in a buffer of which
    // just a part arrived.
    if (received) bytes.resize(*received);
    return bytes;
}

struct ParseCase {
    const char* name;
    std::vector<RecordLayout> records;
    std::optional<std::size_t> received;
    // The names parsed, or nothing when the buffer must be refused.
    std::optional<std::vector<std::u16string>> names;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Parsed from a buffer aligned as the watcher's own is.
std::optional<std::vector<NotifyRecord>> parse(const std::vector<std::byte>& laid, std::vector<DWORD>& storage) {
    // Rounded up to whole DWORDs: 14 bytes need (14 + 3) / 4 = 4 of them. The caller owns the
    // storage, so the bytes stay alive for as long as it uses the parsed records.
    storage.assign((laid.size() + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    std::memcpy(storage.data(), laid.data(), laid.size());
    // The span is cut back to the true byte count, so the parser is not shown the filler bytes
    // that rounding added.
    return parse_notify_records(std::as_bytes(std::span(storage)).first(laid.size()));
}

std::vector<std::u16string> names_of(const std::vector<NotifyRecord>& records) {
    std::vector<std::u16string> names;
    for (const auto& record : records) names.emplace_back(record.name);
    return names;
}

class NotifyRecordsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(NotifyRecordsTest, RecordsAreReadOnlyWithinTheBytesReceived) {
    std::vector<DWORD> storage;
    auto records = parse(lay_out(GetParam().records, GetParam().received), storage);

    // Refusal covers the whole buffer. In NextPastTheBytes the first record is sound by itself,
    // yet it must not be returned.
    if (!GetParam().names) {
        EXPECT_FALSE(records.has_value());
        return;
    }
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(names_of(*records), *GetParam().names);
    // The accepted cases all expect at least one name, and the comparison above would already have
    // failed for an empty list, though it does not stop the test.
    EXPECT_EQ(records->front().action, GetParam().records.front().action);
}

TEST(NotifyRecordsPackingTest, RecordsPackedWithoutPaddingAsWineWritesThemAreRead) {
    std::vector<DWORD> storage;
    // The first record takes 12 + 14 = 26 bytes, so the second starts at 26, which is not a
    // multiple of 4. The second takes 14, putting the third at 40. A parser that insisted on DWORD
    // alignment would refuse this buffer.
    auto records = parse(lay_out({record(FILE_ACTION_ADDED, u"top.txt"), record(FILE_ACTION_REMOVED, u"a"),
                                  record(FILE_ACTION_MODIFIED, u"src\\x.c")},
                                 std::nullopt, 1),
                         storage);
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(names_of(*records), (std::vector<std::u16string>{u"top.txt", u"a", u"src\\x.c"}));
    EXPECT_EQ((*records)[1].action, DWORD{FILE_ACTION_REMOVED});
}

// 15 characters make 30 bytes, so the name fills bytes 12 to 41 of its record and the padded
// record is 44 bytes long.
const std::u16string LONG_NAME = u"src\\deep\\main.c";

// The refused buffers each break one rule. A cut at HEADER + 4 leaves 4 of the name's 30 bytes,
// and a length of 3 is no whole number of two-byte characters. Two records of 16 bytes make 32, so
// a next offset of 64 points outside. An offset of 16 falls inside the long name, and 15 lies past
// the end of "a" at 14 but is odd, so no record can start there.
INSTANTIATE_TEST_SUITE_P(
    Buffers, NotifyRecordsTest,
    testing::Values(
        // A one-character name makes a record shorter than the structure as declared.
        ParseCase{"ChainedRecords",
                  {record(FILE_ACTION_ADDED, u"a"), record(FILE_ACTION_MODIFIED, LONG_NAME), record(FILE_ACTION_REMOVED, u"bc")},
                  std::nullopt,
                  std::vector<std::u16string>{u"a", LONG_NAME, u"bc"}},
        ParseCase{"BytesAfterTheLastRecord",
                  {record(FILE_ACTION_ADDED, u"a", 0), record(FILE_ACTION_ADDED, u"ignored")},
                  std::nullopt,
                  std::vector<std::u16string>{u"a"}},
        ParseCase{"NameLongerThanTheBytes", {record(FILE_ACTION_ADDED, u"a", std::nullopt, 4000)}, std::nullopt,
                  std::nullopt},
        ParseCase{"NameCutByTheBytesReceived", {record(FILE_ACTION_ADDED, LONG_NAME)}, HEADER + 4, std::nullopt},
        ParseCase{"HeaderCutByTheBytesReceived", {record(FILE_ACTION_ADDED, u"a")}, HEADER - 2, std::nullopt},
        ParseCase{"OddNameLength", {record(FILE_ACTION_ADDED, u"ab", std::nullopt, 3)}, std::nullopt, std::nullopt},
        ParseCase{"NextPastTheBytes",
                  {record(FILE_ACTION_ADDED, u"a", 64), record(FILE_ACTION_ADDED, u"b")},
                  std::nullopt,
                  std::nullopt},
        ParseCase{"NextIntoItsOwnName",
                  {record(FILE_ACTION_ADDED, LONG_NAME, 16), record(FILE_ACTION_ADDED, u"b")},
                  std::nullopt,
                  std::nullopt},
        ParseCase{"NextBetweenCharacters",
                  {record(FILE_ACTION_ADDED, u"a", 15), record(FILE_ACTION_ADDED, u"b")},
                  std::nullopt,
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tq::platform

#endif
