// Runs one program in this console and records the console's input mode
// (GetConsoleMode on standard input) while it runs: the mode before the
// start, each change seen, and the mode once the program has ended. The
// mode belongs to the console, not to a process, so what the program (or a
// child of it) sets shows here, and so does whether it was put back.
//
//   input_mode_watch.exe RECORD "COMMAND LINE"
//
// RECORD gets one line per reading that differs from the one before:
// "<ms since the start> <mode in hex>", or "<ms> none" when the mode cannot
// be read (standard input is no console), and last "<ms> end <mode>" after
// the program has ended. Exits with the program's exit status.
// Build: x86_64-w64-mingw32-gcc-posix -O2 -static -s -municode -Wall -Wextra
//        -Werror -Wl,--no-insert-timestamp input_mode_watch.c -o input_mode_watch.exe
#include <windows.h>

#include <stdio.h>

#define WATCH_FAILURE_STATUS 255
// Often enough to see a mode that holds for as long as a prompt waits.
#define READING_INTERVAL_MS 5

static int read_mode(DWORD *mode) {
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode) != 0;
}

static void write_reading(FILE *record, DWORD ms, const char *what, int readable, DWORD mode) {
    if (readable) {
        fprintf(record, "%lu %s0x%lx\n", (unsigned long)ms, what, (unsigned long)mode);
    } else {
        fprintf(record, "%lu %snone\n", (unsigned long)ms, what);
    }
    fflush(record);
}

int wmain(int argc, wchar_t **argv) {
    if (argc != 3) {
        fputs("usage: input_mode_watch.exe RECORD \"COMMAND LINE\"\n", stderr);
        return WATCH_FAILURE_STATUS;
    }
    FILE *record = _wfopen(argv[1], L"w");
    if (record == NULL) {
        fputs("input_mode_watch: cannot write the record\n", stderr);
        return WATCH_FAILURE_STATUS;
    }
    DWORD started = GetTickCount();
    DWORD mode = 0;
    int readable = read_mode(&mode);
    write_reading(record, 0, "", readable, mode);

    STARTUPINFOW startup;
    PROCESS_INFORMATION child;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(NULL, argv[2], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        fprintf(stderr, "input_mode_watch: cannot start the program (error %lu)\n",
                (unsigned long)GetLastError());
        return WATCH_FAILURE_STATUS;
    }
    CloseHandle(child.hThread);
    for (;;) {
        DWORD waited = WaitForSingleObject(child.hProcess, READING_INTERVAL_MS);
        DWORD now_mode = 0;
        int now_readable = read_mode(&now_mode);
        if (waited != WAIT_TIMEOUT) {
            write_reading(record, GetTickCount() - started, "end ", now_readable, now_mode);
            break;
        }
        if (now_readable != readable || now_mode != mode) {
            readable = now_readable;
            mode = now_mode;
            write_reading(record, GetTickCount() - started, "", readable, mode);
        }
    }
    DWORD status = WATCH_FAILURE_STATUS;
    GetExitCodeProcess(child.hProcess, &status);
    fclose(record);
    return (int)status;
}
