// The command helpers: the window title, pieces of a child's output or the
// console's input as read, logged command lines, the pause prompt, the way
// the program gives up, and adb and other commands run for their first
// line of output or their status.
#include "command.h"

#include "console_session.h"
#include "log.h"
#include "platform.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const WINDOW_TITLE = "Quarlix 华硕a豆M2刷成信翼M3屏幕UI";

namespace {

const std::size_t COMMAND_SIZE = 512;
const std::size_t OUTPUT_SIZE = 1024;

// The latest result of execute_adb_command; callers that want to keep one copy
// it before the next call.
char output[OUTPUT_SIZE];

bool is_blank(char c) {
    // Bytes of 128 and above belong to UTF-8 text and are never white space.
    return std::isspace(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 128;
}

void trim_in_place(char *buffer) {
    char *start = buffer;
    while (*start != '\0' && is_blank(*start)) {
        start++;
    }
    std::size_t length = std::strlen(start);
    while (length > 0 && is_blank(start[length - 1])) {
        length--;
    }
    start[length] = '\0';
    if (start != buffer) {
        std::memmove(buffer, start, length + 1);
    }
}

// Any byte but NUL. The buffer is filled with it before a read, so the last
// NUL afterwards is the one the read put after what it stored.
const char UNWRITTEN = '\x7f';

int stored_length(const char *buffer, int size) {
    for (int i = size - 1; i >= 0; i--) {
        if (buffer[i] == '\0') {
            return i;
        }
    }
    return -1;
}

} // namespace

int read_pipe_piece(ReadPipe *pipe, char *buffer, int size) {
    if (size < 2) {
        return -1;
    }
    std::memset(buffer, UNWRITTEN, static_cast<std::size_t>(size));
    if (!read_pipe_line(pipe, buffer, size)) {
        return -1;
    }
    return stored_length(buffer, size);
}

int read_console_piece(char *buffer, int size) {
    if (size < 2) {
        return -1;
    }
    std::memset(buffer, UNWRITTEN, static_cast<std::size_t>(size));
    if (!read_console_line(buffer, size)) {
        return -1;
    }
    return stored_length(buffer, size);
}

void set_window_title() {
    set_console_title(WINDOW_TITLE);
}

int run_logged(const char *command_line) {
    unsigned long long started = log_command("run", command_line);
    int status = run_command_line(command_line);
    log_status(status, started);
    return status;
}

void show_pause_prompt(const char *line) {
    write_line(line);
    run_logged("pause >nul");
}

void stop_fatally(const char *message) {
    log_bytes("fatal stop", message, std::strlen(message));
    // Nothing is at work any more while the message waits for its key.
    let_computer_sleep();
    write_line(message);
    write_line("\n按任意键退出");
    run_logged("pause >nul");
    end_process(1);
}

int build_adb_command(char *buffer, std::size_t size, const char *arguments) {
    if (size == 0) {
        return 0;
    }
    int written = std::snprintf(buffer, size, "bin\\adb %s", arguments);
    if (!fits_buffer(written, size)) {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

char *execute_adb_command(const char *arguments) {
    char command[COMMAND_SIZE];
    if (!build_adb_command(command, sizeof command, arguments)) {
        return nullptr;
    }
    unsigned long long started = log_command("pipe", command);
    ReadPipe *pipe = open_read_pipe(command);
    if (pipe == nullptr) {
        log_line("pipe cannot be opened");
        return nullptr;
    }
    if (read_pipe_line(pipe, output, sizeof output)) {
        output[std::strcspn(output, "\n")] = '\0';
        output[std::strcspn(output, "\r")] = '\0';
    } else {
        output[0] = '\0';
    }
    log_status(close_read_pipe(pipe), started);
    set_window_title();
    return output;
}

int execute_adb_silent(const char *arguments) {
    char command[COMMAND_SIZE];
    if (!build_adb_command(command, sizeof command, arguments)) {
        return -1;
    }
    int status = run_logged(command);
    set_window_title();
    return status;
}

char *execute_system_command(const char *command_line) {
    unsigned long long started = log_command("pipe", command_line);
    ReadPipe *pipe = open_read_pipe(command_line);
    if (pipe == nullptr) {
        log_line("pipe cannot be opened");
        return nullptr;
    }
    char *buffer = static_cast<char *>(std::malloc(OUTPUT_SIZE));
    if (buffer == nullptr) {
        log_status(close_read_pipe(pipe), started);
        return nullptr;
    }
    buffer[0] = '\0';
    if (read_pipe_line(pipe, buffer, OUTPUT_SIZE)) {
        trim_in_place(buffer);
    } else {
        buffer[0] = '\0';
    }
    log_status(close_read_pipe(pipe), started);
    return buffer;
}
