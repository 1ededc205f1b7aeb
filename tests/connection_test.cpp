#include "device/device.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

const char *const SUCCESS = "正在检测 ADB 连接状态......\n[成功]ADB已连接设备\n";
const char *const FAILURE =
    "正在检测 ADB 连接状态......\n[错误]ADB未检测到设备\n请确认设备已通过USB连接电脑并开机\n";
const char *const HEADER = "List of devices attached\n";

struct ScanCase {
    const char *name;
    std::string output;
    int expected;
};

using ConnectionTest = FakePlatformTest;

TEST_F(ConnectionTest, ScanOfDevicesOutput) {
    const std::string serial_filling_a_piece(255, 's');
    const ScanCase cases[] = {
        {"one device", std::string(HEADER) + "R58M\tdevice\n\n", 1},
        {"header only", HEADER, 0},
        {"no output at all", "", 0},
        {"unauthorized first", std::string(HEADER) + "A\tunauthorized\nB\tdevice\n", 0},
        {"offline first", std::string(HEADER) + "A\toffline\nB\tdevice\n", 0},
        {"unknown state skipped", std::string(HEADER) + "A\trecovery\nB\tdevice\n", 1},
        {"empty state skipped", std::string(HEADER) + "A\t\nB\tdevice\n", 1},
        {"first device decides", std::string(HEADER) + "A\tdevice\nB\toffline\n", 1},
        {"line without TAB skipped", std::string(HEADER) + "device\nB\tdevice\n", 1},
        {"only a line without TAB", std::string(HEADER) + "device\n", 0},
        {"last of two TABs", std::string(HEADER) + "A\tusb:1\tdevice\n", 1},
        {"word after the last TAB", std::string(HEADER) + "A\tdevice\toffline\nB\tdevice\n", 0},
        {"trailing blank", std::string(HEADER) + "A\tdevice \n", 0},
        {"capital letter", std::string(HEADER) + "A\tDevice\n", 0},
        {"CR LF", "List of devices attached\r\nA\tdevice\r\n", 1},
        {"lone CR", "List of devices attached\rA\tdevice\r", 0},
        {"lone CR ends the word", std::string(HEADER) + "A\tdevice\rjunk\n", 1},
        {"no header: first line never parsed", "A\tdevice\n", 0},
        {"daemon start message before the header",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n" +
             std::string(HEADER) + "A\tdevice\n",
         1},
        {"blank line after the list", std::string(HEADER) + "\n\nA\tdevice\n", 1},
        {"serial fills the first piece",
         std::string(HEADER) + serial_filling_a_piece + "\tdevice\n", 1},
        {"piece ends inside the state word",
         std::string(HEADER) + std::string(250, 's') + "\tdevice\n", 0},
        {"no line end after the word", std::string(HEADER) + "A\tdevice", 1},
        // NUL bytes are bytes: they neither cut a word short nor hide a TAB.
        {"NUL after the word", std::string(HEADER) + "A\tdevice\0junk\n"s + "B\tdevice\n", 1},
        {"NUL inside the word", std::string(HEADER) + "A\tdev\0ice\n"s, 0},
        {"NUL right after the word", std::string(HEADER) + "A\tdevice\0\n"s, 0},
        {"NUL in the serial", std::string(HEADER) + "A\0B\tdevice\n"s, 1},
        {"NUL in the serial of an offline device",
         std::string(HEADER) + "A\0B\toffline\nC\tdevice\n"s, 0},
        {"line of NUL bytes", std::string(HEADER) + "\0\0\n"s + "A\tdevice\n", 1},
    };
    for (const ScanCase &c : cases) {
        fake::reset();
        fake::on_pipe("bin\\adb devices", c.output);
        EXPECT_EQ(check_adb_connection(), c.expected) << c.name;
        EXPECT_EQ(fake::console(), c.expected == 1 ? SUCCESS : FAILURE) << c.name;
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
