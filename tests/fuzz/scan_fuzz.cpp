// The "bin\adb devices" scan against any output: the result, what the user
// reads, and how far the output was read, checked against a model written
// from the rule itself.
//
// The rule: the output is read in pieces as fgets() with a 256-byte buffer
// hands them out (at most 255 bytes, ending after a line feed). The first
// piece is never parsed. In every other piece, the state word is what follows
// its last TAB, up to its first CR or LF or the piece's end; NUL bytes are
// bytes like any other. The first piece whose state word is "device",
// "offline" or "unauthorized" decides: 1 for "device", else 0, and nothing
// after that piece is read. No such piece: 0, and all of the output is read.

#include "device/device.h"
#include "fuzz_platform.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char *const DEVICES = "bin\\adb devices";
const std::size_t PIECE_LIMIT = 255;

struct Expected {
    int result = 0;
    std::size_t read = 0;
};

Expected scan_by_the_rule(const std::string &output) {
    Expected expected;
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
        if (line.empty() || tab == std::string::npos) {
            continue;
        }
        std::string word = line.substr(tab + 1);
        if (word == "device" || word == "offline" || word == "unauthorized") {
            expected.result = word == "device" ? 1 : 0;
            expected.read = position;
            return expected;
        }
    }
    expected.read = output.size();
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
        fuzz::fail("the first piece with one of the three state words decides",
                   "output: " + fuzz::shown(output) + "\nresult " + std::to_string(result) +
                       ", expected " + std::to_string(expected.result));
    }
    auto consumed = world.consumed.find(DEVICES);
    if (consumed == world.consumed.end() ||
        static_cast<std::size_t>(consumed->second) != expected.read) {
        fuzz::fail("nothing after the deciding piece is read",
                   "output: " + fuzz::shown(output) + "\nread up to " +
                       std::to_string(consumed == world.consumed.end() ? -1 : consumed->second) +
                       ", expected " + std::to_string(expected.read));
    }
    const std::string opening = "正在检测 ADB 连接状态......\n";
    const std::string console =
        opening + (expected.result == 1
                       ? "[成功]ADB已连接设备\n"
                       : "[错误]ADB未检测到设备\n请确认设备已通过USB连接电脑并开机\n");
    if (world.console != console) {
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
