// The "newer quarlix.exe" that the end-to-end update service hands out. All it
// does is append one line to a marker file in its current directory: the file
// it was started as. A test then sees that the update script started the
// replaced program file, in the user's working directory, and only once.
//
// It carries the version it stands for in a version resource (new_version.rc),
// as quarlix.exe does, because the update service's publishing tool reads it.
// Build: x86_64-w64-mingw32-windres -DVERSION_TEXT=2026.01.15
//        -DVERSION_NUMBERS=2026,1,15,0 new_version.rc -O coff -o new_version.res
//        x86_64-w64-mingw32-gcc-posix -O2 -static -s -municode -Wall -Wextra
//        -Werror -Wl,--no-insert-timestamp new_version.c new_version.res -o new_version.exe
#include <windows.h>

#define MARKER_FILE L"quarlix_new_version_ran.txt"
#define PATH_CHARS 32768
#define FAILURE_STATUS 3

int wmain(void) {
    static wchar_t path[PATH_CHARS];
    static char line[4 * PATH_CHARS + 2];
    DWORD length = GetModuleFileNameW(NULL, path, PATH_CHARS);
    if (length == 0 || length >= PATH_CHARS) {
        return FAILURE_STATUS;
    }
    int size =
        WideCharToMultiByte(CP_UTF8, 0, path, (int)length, line, (int)sizeof line - 2, NULL, NULL);
    if (size <= 0) {
        return FAILURE_STATUS;
    }
    line[size++] = '\r';
    line[size++] = '\n';
    // Appending, so that a second start (an update loop) shows as a second line.
    HANDLE marker = CreateFileW(MARKER_FILE, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker == INVALID_HANDLE_VALUE) {
        return FAILURE_STATUS;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(marker, line, (DWORD)size, &written, NULL) && written == (DWORD)size;
    CloseHandle(marker);
    return ok ? 0 : FAILURE_STATUS;
}
