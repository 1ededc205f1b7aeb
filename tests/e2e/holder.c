// A program that waits until it is killed. Copied to bin\adb.exe and started
// from there, it holds that file as a running adb server does (an image in
// use can be renamed, but neither replaced nor deleted), without being adb.
// It says one line on standard output once it runs, so that a test knows
// when the file is held.
// Build: x86_64-w64-mingw32-gcc-posix -O2 -static -s -municode -Wall -Wextra
//        -Werror -Wl,--no-insert-timestamp holder.c -o holder.exe
#include <windows.h>

int wmain(void) {
    static const char LINE[] = "holding\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), LINE, sizeof LINE - 1, &written, NULL);
    for (;;) {
        Sleep(INFINITE);
    }
}
