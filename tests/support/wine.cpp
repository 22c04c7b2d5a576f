/*
 * Detects Wine by wine_get_version, a function that Wine's ntdll.dll exports and that of Windows
 * does not.
 */
#include "wine.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tq::test {

bool running_under_wine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace tq::test
