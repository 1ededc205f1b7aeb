// Quarlix: puts the Xinyi M3 screen UI on an ASUS adol M2 pocket Wi-Fi
// device, or the adol M2's own UI back, as a console wizard that runs once
// from top to bottom.

#include "command/command.h"
#include "command/console_session.h"
#include "command/log.h"
#include "command/platform.h"
#include "device/device.h"
#include "provisioning/provisioning.h"

#include <cstring>
#include <string>

namespace {

const int CHOICE_SIZE = 10;
// Folder paths in UTF-16 units with the NUL; a working directory of this
// length or more cannot be a Windows folder that a program is started in,
// nor a program path of that length a copy an archiver made in the temp
// folder.
const std::size_t FOLDER_PATH_SIZE = 1024;
const char *const RULE = "====================================================================";

void set_up_console() {
    run_command_line("chcp 65001 >nul");
    set_console_output_code_page(65001);
    run_command_line("mode con: cols=68 lines=30 >nul 2>&1");
    run_command_line("color 02");
    set_window_title();
}

void print_banner() {
    write_line(RULE);
    write_line("Quarlix 中兴微4G模块调试工具(中兴微高级后台)");
    write_line("华硕a豆M2刷成信翼M3屏幕UI，显示流量及按键切卡");
    write_line("请使用 Win10 或 Win11 电脑运行本程序");
    write_line("本程序由 Tolvenar 开发");
    write_line("更多信息 https://www.tolvenar.com/quarlix");
    write_line(RULE);
}

// True when `path` is `folder` or lies below it, compared as Windows compares
// names: without regard to case, on whole parts ("C:\WindowsApps" is not
// inside "C:\Windows").
bool lies_inside(const char16_t *path, const char16_t *folder) {
    std::size_t folder_length = std::char_traits<char16_t>::length(folder);
    while (folder_length > 0 && folder[folder_length - 1] == u'\\') {
        folder_length--;
    }
    if (folder_length == 0 || std::char_traits<char16_t>::length(path) < folder_length ||
        !equal_ignoring_case(path, folder, folder_length)) {
        return false;
    }
    return path[folder_length] == 0 || path[folder_length] == u'\\';
}

// Run as administrator, a program starts in C:\Windows\System32. Its
// runtime files would then land in the system folder, where other programs'
// DLL searches find them.
bool runs_in_windows_folder() {
    char16_t working_directory[FOLDER_PATH_SIZE];
    char16_t windows_directory[FOLDER_PATH_SIZE];
    return get_working_directory(working_directory, FOLDER_PATH_SIZE) &&
           get_windows_directory(windows_directory, FOLDER_PATH_SIZE) &&
           lies_inside(working_directory, windows_directory);
}

// The long form when it can be had, else the path as it is: the names
// Windows hands out for the temp folder are often short 8.3 ones
// ("C:\Users\ADMINI~1\..."), a program path seldom is.
const char16_t *long_form_of(const char16_t *path, char16_t *buffer) {
    return get_long_path(path, buffer, FOLDER_PATH_SIZE) ? buffer : path;
}

// What GetTempPathW() answered, for the check of a program opened from
// inside a zip. It falls back on the user's profile folder when TMP and TEMP
// are unset, and users set them to a drive root (a RAM disk); then every
// program on that drive, or on the Desktop, would lie "in the temp folder".
// Such a folder holds the user's own folders too: there is no temp folder to
// refuse.
enum class TempFolder {
    OWN,
    DRIVE_ROOT,
    ABOVE_PROFILE,
    ABOVE_WINDOWS,
};

struct TempCheck {
    TempFolder kind;
    // Its long form, for the log.
    char16_t folder[FOLDER_PATH_SIZE];
};

// "D:\", "\\server\share\" and "\\?\D:\": no folder of a drive or a share lies
// above them.
bool is_drive_root(const char16_t *path) {
    std::size_t length = std::char_traits<char16_t>::length(path);
    while (length > 0 && path[length - 1] == u'\\') {
        length--;
    }
    std::size_t start = 0;
    if (length >= 4 && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' &&
        path[3] == u'\\') {
        start = 4;
    } else if (length >= 2 && path[0] == u'\\' && path[1] == u'\\') {
        // The server's name, then the share's: one backslash between them.
        std::size_t separators = 0;
        for (std::size_t i = 2; i < length; i++) {
            separators += path[i] == u'\\' ? 1 : 0;
        }
        return separators == 1;
    }
    return length == start + 2 && path[start + 1] == u':';
}

// True when `folder` can be had and, in its long form, is `temp` or lies
// below it.
bool lies_in_temp(bool (*get_folder)(char16_t *, std::size_t), const char16_t *temp) {
    char16_t folder[FOLDER_PATH_SIZE];
    char16_t long_folder[FOLDER_PATH_SIZE];
    return get_folder(folder, FOLDER_PATH_SIZE) &&
           lies_inside(long_form_of(folder, long_folder), temp);
}

TempFolder judge_temp_folder(const char16_t *temp) {
    if (is_drive_root(temp)) {
        return TempFolder::DRIVE_ROOT;
    }
    if (lies_in_temp(get_profile_directory, temp)) {
        return TempFolder::ABOVE_PROFILE;
    }
    if (lies_in_temp(get_windows_directory, temp)) {
        return TempFolder::ABOVE_WINDOWS;
    }
    return TempFolder::OWN;
}

// Opened from inside a zip (in Explorer or an archiver's window), the
// program is a copy the archiver put in the temp folder, and its bin\,
// mod\ and log would land there too: the user never finds the log, and the
// next run fetches everything again. It is the program's file that tells,
// not the working folder, which the archiver may set anywhere.
bool runs_from_temp_folder(TempCheck *check) {
    check->kind = TempFolder::OWN;
    char16_t program[FOLDER_PATH_SIZE];
    char16_t temp[FOLDER_PATH_SIZE];
    if (!get_program_path(program, FOLDER_PATH_SIZE) ||
        !get_temp_directory(temp, FOLDER_PATH_SIZE)) {
        return false;
    }
    if (!get_long_path(temp, check->folder, FOLDER_PATH_SIZE)) {
        std::char_traits<char16_t>::copy(check->folder, temp,
                                         std::char_traits<char16_t>::length(temp) + 1);
    }
    check->kind = judge_temp_folder(check->folder);
    if (check->kind != TempFolder::OWN) {
        return false;
    }
    char16_t long_program[FOLDER_PATH_SIZE];
    return lies_inside(long_form_of(program, long_program), check->folder);
}

void log_temp_check(const TempCheck &check) {
    switch (check.kind) {
    case TempFolder::OWN:
        break;
    case TempFolder::DRIVE_ROOT:
        log_utf16("temp folder check: skipped, the temp folder is a drive root: ", check.folder);
        break;
    case TempFolder::ABOVE_PROFILE:
        log_utf16("temp folder check: skipped, the temp folder is the user's profile folder or "
                  "lies above it: ",
                  check.folder);
        break;
    case TempFolder::ABOVE_WINDOWS:
        log_utf16("temp folder check: skipped, the temp folder is the Windows folder or lies "
                  "above it: ",
                  check.folder);
        break;
    }
}

void wait_for_device() {
    while (check_adb_connection() != 1) {
        write_line("按任意键重新检测");
        run_logged("pause >nul");
        set_window_title();
    }
    finish_device_checks();
}

// One line of at most nine bytes; the line feed is cut off and nothing else
// is trimmed, NUL bytes included. Returns the choice's length, -1 at end of
// input. The log gets the bytes as read, line feed and all.
int read_choice(char *choice, const char *label) {
    int length = read_console_piece(choice, CHOICE_SIZE);
    if (length < 0) {
        log_line("%s: nothing (end of input)", label);
        return -1;
    }
    log_bytes(label, choice, static_cast<std::size_t>(length));
    const void *line_feed = std::memchr(choice, '\n', static_cast<std::size_t>(length));
    if (line_feed != nullptr) {
        length = static_cast<int>(static_cast<const char *>(line_feed) - choice);
    }
    return length;
}

// The whole choice, byte for byte: "1" followed by a NUL is not "1".
bool is_choice(const char *choice, int length, char wanted) {
    return length == 1 && choice[0] == wanted;
}

// A Ctrl+C pressed from copy habit would end adb in the middle of a push and
// leave the device half written. So from the answer until the flash has
// ended it reaches neither this program nor a child it starts; Ctrl+Break
// still ends both. The computer stays awake for the flash, and may sleep
// again before the exit prompt.
void run_flash_without_ctrl_c(const FlashProfile &profile) {
    bool ignored = ignore_ctrl_c(true);
    log_line(ignored ? "Ctrl+C: ignored until the flash has ended"
                     : "Ctrl+C: cannot be ignored during the flash");
    keep_computer_awake();
    run_flash_profile(profile);
    if (ignored) {
        log_line(ignore_ctrl_c(false) ? "Ctrl+C: ends the program again"
                                      : "Ctrl+C: cannot be let through again");
    }
    let_computer_sleep();
}

void run_menu() {
    write_line("\n请输入要继续的操作:");
    write_line("1. 刷成信翼M3屏幕UI");
    write_line("2. 刷回a豆M2屏幕UI");
    write_line("3. 退出程序");
    write_prompt("\n请输入选择 (1 或 2 或 3): ");
    char choice[CHOICE_SIZE];
    int length = read_choice(choice, "menu answer");
    if (length < 0) {
        log_line("menu: no profile");
        return;
    }
    if (length == 0) {
        write_prompt("\n请输入有效选择 (1 或 2 或 3): ");
        length = read_choice(choice, "menu answer after the re-prompt");
    }
    if (is_choice(choice, length, '1')) {
        log_line("menu: M3 profile");
        run_flash_without_ctrl_c(M3_PROFILE);
    } else if (is_choice(choice, length, '2')) {
        log_line("menu: M2 profile");
        run_flash_without_ctrl_c(M2_PROFILE);
    } else {
        log_line("menu: no profile");
    }
}

} // namespace

int main(int, char **) {
    restrict_library_search();
    prepare_child_environment();
    switch_off_quick_edit();
    set_up_console();
    print_banner();
    if (runs_in_windows_folder()) {
        write_line("[错误]程序不能在Windows系统文件夹中运行");
        stop_fatally(
            "请把程序放到一个普通文件夹（例如 D:\\Quarlix）中直接双击运行，不要以管理员身份运行");
    }
    TempCheck temp_check;
    if (runs_from_temp_folder(&temp_check)) {
        write_line("[错误]请先把压缩包解压到一个文件夹，再运行解压出来的 quarlix.exe");
        stop_fatally("现在程序在临时文件夹里运行，下载的文件会找不到");
    }
    // After the folder checks: a run refused there leaves nothing behind, not
    // even a log.
    open_log(INSTALLER_DEVICE);
    log_quick_edit_switch();
    log_temp_check(temp_check);
    log_line("stage: first pause");
    show_pause_prompt("\n如果您的设备当前没有联网，请断开与电脑的连接，按任意键继续......");
    log_line("stage: self-update");
    self_update();
    log_line("stage: file check");
    update_files();
    log_line("stage: second pause");
    show_pause_prompt("\n请通过USB将您的设备与电脑连接并确定已开机，按任意键继续......");
    log_line("stage: device wait");
    wait_for_device();
    set_window_title();
    log_line("stage: menu");
    run_menu();
    log_line("stage: exit prompt");
    write_line("\n按任意键退出");
    set_window_title();
    run_logged("pause >nul");
    put_back_console_mode();
    log_line("exit status 0");
    return 0;
}
