#include "device/device.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

const char *const SUCCESS = "正在检测 ADB 连接状态......\n[成功]ADB已连接设备\n";
const char *const FAILURE =
    "正在检测 ADB 连接状态......\n[错误]ADB未检测到设备\n请确认设备已通过USB连接电脑并开机\n";
const char *const HEADER = "List of devices attached\n";

const char *const MULTIPLE = "正在检测 ADB 连接状态......\n[错误]ADB检测到多台设备\n"
                             "请只连接需要刷机的设备，断开其他手机或模拟器\n";

enum Verdict { READY, NONE, SEVERAL };

struct ScanCase {
    const char *name;
    std::string output;
    Verdict expected;
};

using ConnectionTest = FakePlatformTest;

TEST_F(ConnectionTest, ScanOfDevicesOutput) {
    const std::string serial_filling_a_piece(255, 's');
    const ScanCase cases[] = {
        {"one device", std::string(HEADER) + "R58M\tdevice\n\n", READY},
        {"header only", HEADER, NONE},
        {"no output at all", "", NONE},
        {"one unauthorized", std::string(HEADER) + "A\tunauthorized\n", NONE},
        {"one offline", std::string(HEADER) + "A\toffline\n", NONE},
        {"one in an unknown state", std::string(HEADER) + "A\trecovery\n", NONE},
        {"one with an empty state", std::string(HEADER) + "A\t\n", NONE},
        // adb refuses every command of the flash while it knows two devices,
        // whatever their states.
        {"two ready", std::string(HEADER) + "A\tdevice\nemulator-5554\tdevice\n", SEVERAL},
        {"ready, then unauthorized", std::string(HEADER) + "A\tdevice\nB\tunauthorized\n", SEVERAL},
        {"unauthorized, then ready", std::string(HEADER) + "A\tunauthorized\nB\tdevice\n", SEVERAL},
        {"offline, then ready", std::string(HEADER) + "A\toffline\nB\tdevice\n", SEVERAL},
        {"unknown state, then ready", std::string(HEADER) + "A\trecovery\nB\tdevice\n", SEVERAL},
        {"empty state, then ready", std::string(HEADER) + "A\t\nB\tdevice\n", SEVERAL},
        {"line without TAB skipped", std::string(HEADER) + "device\nB\tdevice\n", READY},
        {"only a line without TAB", std::string(HEADER) + "device\n", NONE},
        {"last of two TABs", std::string(HEADER) + "A\tusb:1\tdevice\n", READY},
        {"word after the last TAB", std::string(HEADER) + "A\tdevice\toffline\n", NONE},
        {"trailing blank", std::string(HEADER) + "A\tdevice \n", NONE},
        {"capital letter", std::string(HEADER) + "A\tDevice\n", NONE},
        {"CR LF", "List of devices attached\r\nA\tdevice\r\n", READY},
        {"lone CR", "List of devices attached\rA\tdevice\r", NONE},
        {"lone CR ends the word", std::string(HEADER) + "A\tdevice\rjunk\n", READY},
        {"no header: first line never parsed", "A\tdevice\n", NONE},
        {"no header: the first line is no second device", "A\tdevice\nB\tdevice\n", READY},
        {"daemon start message before the header",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n" +
             std::string(HEADER) + "A\tdevice\n",
         READY},
        {"blank line after the list", std::string(HEADER) + "\n\nA\tdevice\n", READY},
        {"serial fills the first piece",
         std::string(HEADER) + serial_filling_a_piece + "\tdevice\n", READY},
        {"serial fills the first piece, second device",
         std::string(HEADER) + serial_filling_a_piece + "\tdevice\nB\tdevice\n", SEVERAL},
        {"piece ends inside the state word",
         std::string(HEADER) + std::string(250, 's') + "\tdevice\n", NONE},
        {"no line end after the word", std::string(HEADER) + "A\tdevice", READY},
        // NUL bytes are bytes: they neither cut a word short nor hide a TAB.
        {"NUL after the word", std::string(HEADER) + "A\tdevice\0junk\n"s, NONE},
        {"NUL inside the word", std::string(HEADER) + "A\tdev\0ice\n"s, NONE},
        {"NUL right after the word", std::string(HEADER) + "A\tdevice\0\n"s, NONE},
        {"NUL in the serial", std::string(HEADER) + "A\0B\tdevice\n"s, READY},
        {"NUL in the serial of a second device",
         std::string(HEADER) + "A\tdevice\nB\0C\toffline\n"s, SEVERAL},
        {"line of NUL bytes", std::string(HEADER) + "\0\0\n"s + "A\tdevice\n", READY},
    };
    for (const ScanCase &c : cases) {
        fake::reset();
        fake::on_pipe("bin\\adb devices", c.output);
        EXPECT_EQ(check_adb_connection(), c.expected == READY ? 1 : 0) << c.name;
        EXPECT_EQ(fake::console(), c.expected == READY  ? SUCCESS
                                   : c.expected == NONE ? FAILURE
                                                        : MULTIPLE)
            << c.name;
        std::vector<std::string> first_calls(fake::calls().begin(), fake::calls().begin() + 4);
        EXPECT_EQ(first_calls, (std::vector<std::string>{
                                   "line 正在检测 ADB 连接状态......", "popen bin\\adb devices",
                                   "pclose", "title Quarlix 华硕a豆M2刷成信翼M3屏幕UI"}))
            << c.name;
    }
}

TEST_F(ConnectionTest, AdbThatCannotStart) {
    fake::on_pipe_failure("bin\\adb devices");
    EXPECT_EQ(check_adb_connection(), 0);
    EXPECT_EQ(fake::console(), "正在检测 ADB 连接状态......\n无法执行ADB命令\n");
    EXPECT_TRUE(fake::calls_of("title").empty());
    EXPECT_TRUE(fake::calls_of("pclose").empty());
}

} // namespace
