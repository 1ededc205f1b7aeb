// What the Windows platform layer's files share: how they load a system
// library and take a function from it. Only platform_win32_*.cpp include
// this, so nothing of <windows.h> reaches the wizard's logic.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace win32 {

// A statically imported bcrypt, wintrust, crypt32 or version would be searched
// for in the exe's own folder first, where a downloaded DLL may be waiting:
// imports are resolved before the program's first line can restrict the
// search.
inline HMODULE load_system_library(const wchar_t *name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function> bool load_function(HMODULE library, const char *name, Function *out) {
    // Going through void (*)() keeps the cast from FARPROC free of
    // -Wcast-function-type.
    auto address = reinterpret_cast<void (*)()>(GetProcAddress(library, name));
    *out = reinterpret_cast<Function>(address);
    return address != nullptr;
}

} // namespace win32
