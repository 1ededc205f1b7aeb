// The Windows platform layer's console: a writer thread of its own for
// posted text, the text written on standard output, console input and its
// modes, the title and output code page, Ctrl+C, and the process's end,
// which waits for the writer.
#include "../platform.h"

#include "platform_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How long the end of the process waits for the console writer: a console
// held by a selection would keep it for ever.
const DWORD EXIT_WRITER_WAIT_MS = 1000;
// The latest text posted to the console, NUL included.
const std::size_t POSTED_SIZE = 512;

// The console writer: one thread that writes what post_console_text() left,
// so that a console whose output is held blocks it and not the program.
struct ConsoleWriter {
    bool started;
    bool failed;
    CRITICAL_SECTION lock;
    // Set to wake the writer; set while nothing is waiting to be written
    // and the writer is not writing.
    HANDLE wake;
    HANDLE idle;
    bool has_posted;
    char posted[POSTED_SIZE];
};

ConsoleWriter console_writer;

void write_bytes(HANDLE output, const char *bytes, std::size_t size) {
    DWORD written = 0;
    while (size > 0 && WriteFile(output, bytes, static_cast<DWORD>(size), &written, nullptr) != 0 &&
           written > 0) {
        bytes += written;
        size -= written;
    }
}

DWORD WINAPI run_console_writer(void *) {
    ConsoleWriter &writer = console_writer;
    char text[POSTED_SIZE];
    for (;;) {
        WaitForSingleObject(writer.wake, INFINITE);
        EnterCriticalSection(&writer.lock);
        if (!writer.has_posted) {
            SetEvent(writer.idle);
            LeaveCriticalSection(&writer.lock);
            continue;
        }
        std::memcpy(text, writer.posted, POSTED_SIZE);
        writer.has_posted = false;
        LeaveCriticalSection(&writer.lock);

        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        if (output != nullptr && output != INVALID_HANDLE_VALUE) {
            write_bytes(output, text, std::strlen(text));
        }

        EnterCriticalSection(&writer.lock);
        if (!writer.has_posted) {
            SetEvent(writer.idle);
        }
        LeaveCriticalSection(&writer.lock);
    }
}

bool start_console_writer() {
    ConsoleWriter &writer = console_writer;
    if (writer.started || writer.failed) {
        return writer.started;
    }
    writer.failed = true;
    InitializeCriticalSection(&writer.lock);
    writer.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    writer.idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (writer.wake == nullptr || writer.idle == nullptr) {
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 64 * 1024, run_console_writer, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        return false;
    }
    CloseHandle(thread);
    writer.started = true;
    writer.failed = false;
    return true;
}

// What was posted reaches the console before anything written after it.
void wait_for_console_writer(DWORD milliseconds = INFINITE) {
    if (console_writer.started) {
        WaitForSingleObject(console_writer.idle, milliseconds);
    }
}

// The text goes to the standard output handle as bytes, with "\n" stored as
// CR LF as the C runtime's text mode would. Some C runtimes (Wine's msvcrt
// among them) re-encode console text from the locale's code page instead,
// which garbles UTF-8 even with the console's output code page at 65001.
void write_console_text(const char *text) {
    std::fflush(stdout);
    wait_for_console_writer();
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return;
    }
    char chunk[512];
    std::size_t used = 0;
    for (const char *c = text;; c++) {
        if (*c == '\0' || used + 2 > sizeof chunk) {
            DWORD written = 0;
            if (used > 0 &&
                (!WriteFile(output, chunk, static_cast<DWORD>(used), &written, nullptr) ||
                 written != used)) {
                return;
            }
            used = 0;
            if (*c == '\0') {
                return;
            }
        }
        if (*c == '\n') {
            chunk[used++] = '\r';
        }
        chunk[used++] = *c;
    }
}

} // namespace

namespace {

void (*interrupt_action)() = nullptr;

BOOL WINAPI handle_interrupt(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && interrupt_action != nullptr) {
        interrupt_action();
    }
    // Not handled: the next routine, in the end the system's default, runs.
    return FALSE;
}

} // namespace

bool set_interrupt_handler(void (*on_interrupt)()) {
    interrupt_action = on_interrupt;
    return SetConsoleCtrlHandler(handle_interrupt, TRUE) != 0;
}

bool ignore_ctrl_c(bool ignore) {
    return SetConsoleCtrlHandler(nullptr, ignore ? TRUE : FALSE) != 0;
}

bool is_console_output() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode);
}

bool get_console_columns(unsigned *columns) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) || info.dwSize.X <= 0) {
        return false;
    }
    *columns = static_cast<unsigned>(info.dwSize.X);
    return true;
}

void post_console_text(const char *text) {
    std::size_t length = std::strlen(text);
    if (length >= POSTED_SIZE || !start_console_writer()) {
        return;
    }
    std::fflush(stdout);
    ConsoleWriter &writer = console_writer;
    EnterCriticalSection(&writer.lock);
    std::memcpy(writer.posted, text, length + 1);
    writer.has_posted = true;
    ResetEvent(writer.idle);
    LeaveCriticalSection(&writer.lock);
    SetEvent(writer.wake);
}

void set_console_title(const char *title) {
    SetConsoleTitleA(title);
}

void set_console_output_code_page(unsigned code_page) {
    SetConsoleOutputCP(code_page);
}

static_assert(QUICK_EDIT_MODE == ENABLE_QUICK_EDIT_MODE, "QuickEdit bit");
static_assert(EXTENDED_FLAGS == ENABLE_EXTENDED_FLAGS, "extended flags bit");

bool get_console_input_mode(unsigned *mode) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD read_mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &read_mode)) {
        return false;
    }
    *mode = read_mode;
    return true;
}

bool set_console_input_mode(unsigned mode) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    return input != nullptr && input != INVALID_HANDLE_VALUE && SetConsoleMode(input, mode) != 0;
}

void write_line(const char *text) {
    write_console_text(text);
    write_console_text("\n");
}

void write_prompt(const char *text) {
    write_console_text(text);
}

bool read_console_line(char *buffer, int size) {
    std::fflush(stdout);
    if (size < 2) {
        return false;
    }
    return std::fgets(buffer, size, stdin) != nullptr;
}

void exit_process(int status) {
    std::fflush(stdout);
    // exit() ends the writer wherever it is: a progress line's last rewrite
    // or the blanks that cover it would be cut off, and the window that the
    // update script starts the new program in would show the rest.
    wait_for_console_writer(EXIT_WRITER_WAIT_MS);
    std::exit(status);
}
