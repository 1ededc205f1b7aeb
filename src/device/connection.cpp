#include "device.h"

#include "../command/command.h"
#include "../command/platform.h"

#include <cstring>

namespace {

const int LINE_SIZE = 256;

enum RecordedState { STATE_NONE = 0, STATE_DEVICE = 1, STATE_OFFLINE = 2, STATE_UNAUTHORIZED = 3 };

bool is_word(const char *text, int length, const char *word) {
    return static_cast<std::size_t>(length) == std::strlen(word) &&
           std::memcmp(text, word, static_cast<std::size_t>(length)) == 0;
}

// The word after the last TAB among the line's `length` bytes, or STATE_NONE
// when the line carries none of the three words that end the scan. NUL bytes
// count like any other byte: one after "device" makes the word unknown rather
// than cutting it short, and one in the serial does not hide the TAB.
RecordedState read_state_word(const char *line, int length) {
    int tab = length - 1;
    while (tab >= 0 && line[tab] != '\t') {
        tab--;
    }
    if (tab < 0) {
        return STATE_NONE;
    }
    const char *state = line + tab + 1;
    int state_length = length - tab - 1;
    if (is_word(state, state_length, "device")) {
        return STATE_DEVICE;
    }
    if (is_word(state, state_length, "offline")) {
        return STATE_OFFLINE;
    }
    if (is_word(state, state_length, "unauthorized")) {
        return STATE_UNAUTHORIZED;
    }
    return STATE_NONE;
}

} // namespace

int check_adb_connection() {
    write_line("正在检测 ADB 连接状态......");
    ReadPipe *pipe = open_read_pipe("bin\\adb devices");
    if (pipe == nullptr) {
        write_line("无法执行ADB命令");
        return 0;
    }

    RecordedState recorded = STATE_NONE;
    int line_count = 0;
    char line[LINE_SIZE];
    int length;
    while (recorded == STATE_NONE && (length = read_pipe_piece(pipe, line, sizeof line)) >= 0) {
        line_count++;
        int end = 0;
        while (end < length && line[end] != '\r' && line[end] != '\n') {
            end++;
        }
        // The first line is adb's header, never a device.
        if (line_count == 1 || end == 0) {
            continue;
        }
        recorded = read_state_word(line, end);
    }
    close_read_pipe(pipe);
    set_window_title();

    if (recorded == STATE_DEVICE) {
        write_line("[成功]ADB已连接设备");
        return 1;
    }
    write_line("[错误]ADB未检测到设备");
    write_line("请确认设备已通过USB连接电脑并开机");
    return 0;
}
