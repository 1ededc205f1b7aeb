#include "device.h"

#include "../command/command.h"
#include "../command/log.h"
#include "../command/platform.h"

#include <cstring>

namespace {

const int LINE_SIZE = 256;

bool is_word(const char *text, int length, const char *word) {
    return static_cast<std::size_t>(length) == std::strlen(word) &&
           std::memcmp(text, word, static_cast<std::size_t>(length)) == 0;
}

// The position of the last TAB among the line's `length` bytes, or -1. NUL
// bytes count like any other byte: one in the serial does not hide the TAB.
int find_last_tab(const char *line, int length) {
    int tab = length - 1;
    while (tab >= 0 && line[tab] != '\t') {
        tab--;
    }
    return tab;
}

} // namespace

DeviceVerdict scan_devices() {
    unsigned long long started = log_command("pipe", "bin\\adb devices");
    ReadPipe *pipe = open_read_pipe("bin\\adb devices");
    if (pipe == nullptr) {
        log_line("pipe cannot be opened");
        log_line("verdict: adb cannot be started");
        return DeviceVerdict::NO_ADB;
    }

    // adb refuses every command aimed at "the" device while it knows more
    // than one, whatever their states, so the whole list is read.
    int device_lines = 0;
    bool first_is_ready = false;
    // The first device's state word, for the log.
    char first_state[LINE_SIZE];
    int first_state_length = 0;
    int line_count = 0;
    char line[LINE_SIZE];
    int length;
    while ((length = read_pipe_piece(pipe, line, sizeof line)) >= 0) {
        log_bytes("adb devices", line, static_cast<std::size_t>(length));
        line_count++;
        int end = 0;
        while (end < length && line[end] != '\r' && line[end] != '\n') {
            end++;
        }
        // The first line is adb's header, never a device.
        if (line_count == 1 || end == 0) {
            continue;
        }
        int tab = find_last_tab(line, end);
        if (tab < 0) {
            continue;
        }
        device_lines++;
        if (device_lines == 1) {
            // A NUL after "device" makes the word unknown, not "device".
            first_is_ready = is_word(line + tab + 1, end - tab - 1, "device");
            first_state_length = end - tab - 1;
            std::memcpy(first_state, line + tab + 1, static_cast<std::size_t>(first_state_length));
        }
    }
    log_status(close_read_pipe(pipe), started);
    set_window_title();

    if (device_lines > 1) {
        log_line("verdict: several devices (%d)", device_lines);
        return DeviceVerdict::SEVERAL;
    }
    if (first_is_ready) {
        log_line("verdict: one device, ready");
        return DeviceVerdict::READY;
    }
    if (device_lines == 0) {
        log_line("verdict: no device");
        return DeviceVerdict::NONE;
    }
    log_bytes("verdict: one device, not ready, state", first_state,
              static_cast<std::size_t>(first_state_length));
    return DeviceVerdict::NOT_READY;
}

int check_adb_connection() {
    write_line("正在检测 ADB 连接状态......");
    switch (scan_devices()) {
    case DeviceVerdict::READY:
        write_line("[成功]ADB已连接设备");
        return 1;
    case DeviceVerdict::NO_ADB:
        write_line("无法执行ADB命令");
        return 0;
    case DeviceVerdict::SEVERAL:
        write_line("[错误]ADB检测到多台设备");
        write_line("请只连接需要刷机的设备，断开其他手机或模拟器");
        return 0;
    case DeviceVerdict::NONE:
    case DeviceVerdict::NOT_READY:
        break;
    }
    write_line("[错误]ADB未检测到设备");
    write_line("请确认设备已通过USB连接电脑并开机");
    return 0;
}
