// The device check: "bin\adb devices" read whole in bounded pieces and
// judged (none, one ready, one not ready, several), each new answer logged
// and a repeated one only counted, and the console told what it came to.
#include "device.h"

#include "../command/command.h"
#include "../command/log.h"
#include "../command/platform.h"

#include <cstring>

namespace {

const int LINE_SIZE = 256;
// One answer's lines in the log: an answer of megabytes would fill the run's
// share with the least useful lines.
const int ANSWER_LINES_LOGGED = 20;

// The device wait's last answer: a wait of many checks writes each answer
// once, then how often it came again.
struct LastAnswer {
    bool known;
    unsigned long long digest;
    unsigned long long length;
    unsigned repeats;
};

LastAnswer last_answer = {};

// FNV-1a: enough to tell one answer from the next.
unsigned long long fold_into(unsigned long long digest, const char *bytes, int length) {
    for (int i = 0; i < length; i++) {
        digest ^= static_cast<unsigned char>(bytes[i]);
        digest *= 1099511628211ULL;
    }
    return digest;
}

void log_repeats() {
    if (last_answer.repeats > 0) {
        log_line("adb devices: same answer as before, %u times", last_answer.repeats);
        last_answer.repeats = 0;
    }
}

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

// The verdict, written to the log when the answer was.
DeviceVerdict judge_answer(int device_lines, bool first_is_ready, const char *first_state,
                           int first_state_length, bool logged) {
    DeviceVerdict verdict = device_lines > 1    ? DeviceVerdict::SEVERAL
                            : first_is_ready    ? DeviceVerdict::READY
                            : device_lines == 0 ? DeviceVerdict::NONE
                                                : DeviceVerdict::NOT_READY;
    if (!logged) {
        return verdict;
    }
    switch (verdict) {
    case DeviceVerdict::SEVERAL:
        log_line("verdict: several devices (%d)", device_lines);
        break;
    case DeviceVerdict::READY:
        log_line("verdict: one device, ready");
        break;
    case DeviceVerdict::NONE:
        log_line("verdict: no device");
        break;
    case DeviceVerdict::NOT_READY:
        log_bytes("verdict: one device, not ready, state", first_state,
                  static_cast<std::size_t>(first_state_length));
        break;
    case DeviceVerdict::NO_ADB:
        break;
    }
    return verdict;
}

} // namespace

DeviceVerdict scan_devices() {
    unsigned long long started = log_command("pipe", "bin\\adb devices");
    ReadPipe *pipe = open_read_pipe("bin\\adb devices");
    if (pipe == nullptr) {
        log_repeats();
        last_answer = {};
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
    // The answer's first lines, kept until it is known whether the answer is
    // the last one again.
    char kept[ANSWER_LINES_LOGGED][LINE_SIZE];
    int kept_length[ANSWER_LINES_LOGGED];
    unsigned long long digest = 14695981039346656037ULL;
    unsigned long long answer_length = 0;
    while ((length = read_pipe_piece(pipe, line, sizeof line)) >= 0) {
        if (line_count < ANSWER_LINES_LOGGED) {
            std::memcpy(kept[line_count], line, static_cast<std::size_t>(length));
            kept_length[line_count] = length;
        }
        digest = fold_into(digest, line, length);
        answer_length += static_cast<unsigned long long>(length);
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

    if (last_answer.known && digest == last_answer.digest && answer_length == last_answer.length) {
        last_answer.repeats++;
    } else {
        log_repeats();
        last_answer = {true, digest, answer_length, 0};
        for (int i = 0; i < line_count && i < ANSWER_LINES_LOGGED; i++) {
            log_bytes("adb devices", kept[i], static_cast<std::size_t>(kept_length[i]));
        }
        if (line_count > ANSWER_LINES_LOGGED) {
            log_line("adb devices: … and %d more lines", line_count - ANSWER_LINES_LOGGED);
        }
    }
    return judge_answer(device_lines, first_is_ready, first_state, first_state_length,
                        last_answer.repeats == 0);
}

void finish_device_checks() {
    log_repeats();
    last_answer = {};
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
