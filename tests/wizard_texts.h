// The wizard's console texts, written out literally, for the tests that run
// the whole wizard.
#pragma once

#include <string>

namespace texts {

inline const std::string BANNER =
    "====================================================================\n"
    "Quarlix 中兴微4G模块调试工具(中兴微高级后台)\n"
    "华硕a豆M2刷成信翼M3屏幕UI，显示流量及按键切卡\n"
    "请使用 Win10 或 Win11 电脑运行本程序\n"
    "本程序由 Tolvenar 开发\n"
    "更多信息 https://www.tolvenar.com/quarlix\n"
    "====================================================================\n"
    "\n如果您的设备当前没有联网，请断开与电脑的连接，按任意键继续......\n";
inline const std::string CHECKING_FILES = "正在检查文件......\n";
inline const std::string FILES_CHECKED = CHECKING_FILES + "文件检查完成\n";
inline const std::string CONNECT_PROMPT =
    "\n请通过USB将您的设备与电脑连接并确定已开机，按任意键继续......\n";
inline const std::string CHECKING_ADB = "正在检测 ADB 连接状态......\n";
inline const std::string CONNECTED = CHECKING_ADB + "[成功]ADB已连接设备\n";
inline const std::string NOT_CONNECTED =
    CHECKING_ADB + "[错误]ADB未检测到设备\n请确认设备已通过USB连接电脑并开机\n";
inline const std::string SEVERAL_DEVICES = CHECKING_ADB +
                                           "[错误]ADB检测到多台设备\n"
                                           "请只连接需要刷机的设备，断开其他手机或模拟器\n";
inline const std::string ADB_CANNOT_RUN = CHECKING_ADB + "无法执行ADB命令\n";
inline const std::string RETRY = "按任意键重新检测\n";
inline const std::string MENU =
    "\n请输入要继续的操作:\n1. 刷成信翼M3屏幕UI\n2. 刷回a豆M2屏幕UI\n3. "
    "退出程序\n\n请输入选择 (1 或 2 或 3): ";
inline const std::string REPROMPT = "\n请输入有效选择 (1 或 2 或 3): ";
inline const std::string M3_HEADING = "\n华硕a豆M2刷成信翼M3屏幕UI，显示流量及按键切卡\n";
inline const std::string M3_DONE = "\n已完成，设备自动重启，请用按键切换一遍eSim/Sim\n";
inline const std::string M3_RUN = M3_HEADING + M3_DONE;
inline const std::string M2_RUN = "\n华硕a豆M2刷回a豆M2屏幕UI\n\n已完成，设备自动重启\n";
inline const std::string FLASH_FAILED = "\n[错误]刷机未完成，执行失败的步骤: ";
inline const std::string UNPACK_FAILED = "\n[错误]无法在当前文件夹解压界面文件，设备未做任何改动\n"
                                         "请确认当前文件夹可以写入，然后重新运行本程序\n";
inline const std::string NOT_REBOOTED =
    "设备未重启，请确认设备已通过USB连接电脑并开机，然后重新运行本程序\n";
// After a failed push only.
inline const std::string STORAGE_ADVICE =
    "如果每次都在同一步失败，可能是设备存储空间不足或文件只读\n";
// After the completion message, when the reboot command failed.
inline const std::string REBOOT_BY_HAND = "如果设备没有自动重启，请手动重启设备\n";
// Instead of the failed-step lines, when the reboot command failed and the
// device is no longer listed.
inline const std::string REBOOT_OUTCOME_UNKNOWN =
    "\n[警告]无法确认刷机是否完成，设备在最后一步断开了连接\n"
    "请等设备重新开机后，重新运行本程序，再选一次同样的数字\n";
inline const std::string GOODBYE = "\n按任意键退出\n";
// The refusal of a program started inside a zip, before the exit prompt.
inline const std::string TEMP_FOLDER_REFUSED =
    "[错误]请先把压缩包解压到一个文件夹，再运行解压出来的 quarlix.exe\n"
    "现在程序在临时文件夹里运行，下载的文件会找不到\n";
inline const std::string SIGNATURE_WARNING = "[警告]新版本程序签名校验未通过，已跳过更新\n";
inline const std::string LOCATION_WARNING = "[警告]无法在程序所在位置完成更新，已跳过更新\n";
inline const std::string TITLE = "title Quarlix 华硕a豆M2刷成信翼M3屏幕UI";

// The fatal stop after the file check's opening line.
inline std::string fatal_stop(const std::string &message) {
    return CHECKING_FILES + message + "\n" + GOODBYE;
}

} // namespace texts
