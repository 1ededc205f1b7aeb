#include "device.h"

#include "../command/command.h"
#include "../command/platform.h"

#include <cstring>

namespace {

const int LINE_SIZE = 256;

enum RecordedState { STATE_NONE = 0, STATE_DEVICE = 1, STATE_OFFLINE = 2, STATE_UNAUTHORIZED = 3 };

// The word after the last TAB of a device line, or STATE_NONE when the line
// carries none of the three words that end the scan.
RecordedState read_state_word(const char *line) {
    const char *tab = std::strrchr(line, '\t');
    if (tab == nullptr) {
        return STATE_NONE;
    }
    const char *state = tab + 1;
    if (std::strcmp(state, "device") == 0) {
        return STATE_DEVICE;
    }
    if (std::strcmp(state, "offline") == 0) {
        return STATE_OFFLINE;
    }
    if (std::strcmp(state, "unauthorized") == 0) {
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
    while (recorded == STATE_NONE && read_pipe_line(pipe, line, sizeof line)) {
        line_count++;
        line[std::strcspn(line, "\r\n")] = '\0';
        // The first line is adb's header, never a device.
        if (line_count == 1 || line[0] == '\0') {
            continue;
        }
        recorded = read_state_word(line);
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
