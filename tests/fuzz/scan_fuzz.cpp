// The "bin\adb devices" scan against any output: the result, what the user
// reads, and how far the output was read, checked against a model written
// from the rule itself.
//
// The rule: the output is read to its end in pieces as fgets() with a
// 256-byte buffer hands them out (at most 255 bytes, ending after a line
// feed). The first piece is adb's header and never counts. Every other piece
// is cut at its first CR or LF; what is left is a device line when it is not
// empty and holds a TAB, and its state word is what follows its last TAB (NUL
// bytes are bytes like any other). More than one device line: the
// multiple-device lines, 0. Exactly one, whose state word is "device": 1.
// Otherwise: the two no-device lines, 0.

#include "device/device.h"
#include "fuzz_platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const char *const DEVICES = "bin\\adb devices";
const std::size_t PIECE_LIMIT = 255;

const char *const OPENING = "正在检测 ADB 连接状态......\n";
const char *const CONNECTED = "[成功]ADB已连接设备\n";
const char *const NO_DEVICE = "[错误]ADB未检测到设备\n请确认设备已通过USB连接电脑并开机\n";
const char *const SEVERAL =
    "[错误]ADB检测到多台设备\n请只连接需要刷机的设备，断开其他手机或模拟器\n";

struct Expected {
    int result = 0;
    std::string lines;
};

Expected scan_by_the_rule(const std::string &output) {
    std::vector<std::string> states;
    std::size_t position = 0;
    int pieces = 0;
    while (position < output.size()) {
        std::size_t start = position;
        while (position < output.size() && position - start < PIECE_LIMIT) {
            if (output[position++] == '\n') {
                break;
            }
        }
        pieces++;
        if (pieces == 1) {
            continue;
        }
        std::string piece = output.substr(start, position - start);
        std::string line = piece.substr(0, piece.find_first_of("\r\n"));
        std::size_t tab = line.rfind('\t');
        if (!line.empty() && tab != std::string::npos) {
            states.push_back(line.substr(tab + 1));
        }
    }
    Expected expected;
    if (states.size() > 1) {
        expected.lines = SEVERAL;
    } else if (states.size() == 1 && states[0] == "device") {
        expected.result = 1;
        expected.lines = CONNECTED;
    } else {
        expected.lines = NO_DEVICE;
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::reset();
    std::string output(reinterpret_cast<const char *>(data), size);
    fuzz::world().pipe_output[DEVICES] = output;

    int result = check_adb_connection();
    Expected expected = scan_by_the_rule(output);
    const fuzz::World &world = fuzz::world();

    if (result != expected.result) {
        fuzz::fail("one device line in state \"device\" and no other gives 1",
                   "output: " + fuzz::shown(output) + "\nresult " + std::to_string(result) +
                       ", expected " + std::to_string(expected.result));
    }
    auto consumed = world.consumed.find(DEVICES);
    if (consumed == world.consumed.end() ||
        static_cast<std::size_t>(consumed->second) != output.size()) {
        fuzz::fail("the whole output is read",
                   "output: " + fuzz::shown(output) + "\nread up to " +
                       std::to_string(consumed == world.consumed.end() ? -1 : consumed->second) +
                       " of " + std::to_string(output.size()));
    }
    if (world.console != OPENING + expected.lines) {
        fuzz::fail("the console shows the opening line and the result lines",
                   "output: " + fuzz::shown(output) + "\nconsole: " + world.console);
    }
    const std::vector<std::string> events = {"popen bin\\adb devices", "pclose", "title"};
    if (world.events != events || world.open_pipes != 0) {
        fuzz::fail("the pipe is closed once, then the title restored",
                   "output: " + fuzz::shown(output));
    }
    return 0;
}
