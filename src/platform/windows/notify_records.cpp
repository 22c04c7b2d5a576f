#include "platform/windows/notify_records.hpp"

#include <cstring>

namespace tq::platform {

namespace {

// A record is only as long as its name, which is not terminated: one with a
// one-character name is shorter than the structure as declared.
constexpr std::size_t RECORD_HEADER_BYTES = offsetof(FILE_NOTIFY_INFORMATION, FileName);

}  // namespace

std::optional<std::vector<NotifyRecord>> parse_notify_records(std::span<const std::byte> received) {
    std::vector<NotifyRecord> records;
    std::size_t offset = 0;
    while (true) {
        std::size_t left = received.size() - offset;
        if (left < RECORD_HEADER_BYTES) return std::nullopt;
        // Windows keeps each record DWORD-aligned; Wine packs them, each
        // right after the name before it. Only the names' alignment holds.
        FILE_NOTIFY_INFORMATION header;
        std::memcpy(&header, received.data() + offset, RECORD_HEADER_BYTES);
        std::size_t record_bytes = RECORD_HEADER_BYTES + header.FileNameLength;
        if (header.FileNameLength % sizeof(WCHAR) != 0 || record_bytes > left) return std::nullopt;
        records.push_back({header.Action,
                           NativeStringView(reinterpret_cast<const NativeChar*>(received.data() + offset +
                                                                                RECORD_HEADER_BYTES),
                                            header.FileNameLength / sizeof(WCHAR))});
        std::size_t next = header.NextEntryOffset;
        if (next == 0) return records;
        if (next % sizeof(WCHAR) != 0 || next < record_bytes || next >= left) return std::nullopt;
        offset += next;
    }
}

}  // namespace tq::platform
