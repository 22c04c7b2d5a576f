#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace tq::platform {

namespace {

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

// BCryptGenRandom takes at most a ULONG's worth of bytes per call.
bool fill_from_bcrypt(std::span<std::byte> bytes) {
    while (!bytes.empty()) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), chunk,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        bytes = bytes.subspan(chunk);
    }
    return true;
}

}  // namespace

// ProcessPrng (Windows 10 and later) cannot fail; it is looked up at run time
// because older systems and Wine have no bcryptprimitives.dll export of it,
// and those get the system-preferred generator of BCryptGenRandom instead.
Result<void> fill_random(std::span<std::byte> bytes) {
    bool filled = false;
    HMODULE primitives = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (primitives != nullptr) {
        auto process_prng =
            reinterpret_cast<ProcessPrngFunction>(reinterpret_cast<void*>(GetProcAddress(primitives, "ProcessPrng")));
        if (process_prng != nullptr) filled = process_prng(reinterpret_cast<PBYTE>(bytes.data()), bytes.size());
        FreeLibrary(primitives);
    }
    if (!filled) filled = fill_from_bcrypt(bytes);
    if (!filled) return Error("unexpected situation");
    return {};
}

}  // namespace tq::platform
