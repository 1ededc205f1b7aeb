// quarlix.log as whole runs of the wizard leave it: the block's header, the
// lines that matter in the order things happened, bytes from outside written
// so that the file stays text, the file moved aside when full, and one run's
// share of it bounded.

#include "command/log.h"
#include "test_support.h"
#include "wizard_texts.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

int quarlix_main(int argc, char **argv);

namespace {

// As long as the pinned adb, so that only its digest tells it apart.
const char *const TAMPERED_ADB = "tampered content of ad";

const std::size_t MEBIBYTE = 1024 * 1024;

int run_wizard() {
    char name[] = "quarlix.exe";
    char *argv[] = {name, nullptr};
    return quarlix_main(1, argv);
}

// The log's lines without their CR LF. Every line must end in CR LF, and
// no LF may stand alone.
std::vector<std::string> log_lines(const std::string &path = "quarlix.log") {
    std::string bytes = fake::read_file(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "a line without CR LF at the end of " << path;
        if (end == std::string::npos) {
            break;
        }
        std::string line = bytes.substr(start, end - start);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

// A timed line's text, after the milliseconds, the run's tag (the process
// id's low 16 bits in hex, 1234 in the fake) and their blanks.
std::string text_of(const std::string &line) {
    std::size_t digits = line.find_first_not_of(' ');
    std::size_t blank = line.find(' ', digits);
    if (digits == std::string::npos || blank == std::string::npos ||
        line.find_first_not_of("0123456789", digits) != blank ||
        line.compare(blank, 6, " 1234 ") != 0) {
        return "(not a timed line) " + line;
    }
    return line.substr(blank + 6);
}

std::vector<std::string> texts_of(const std::vector<std::string> &lines, std::size_t from) {
    std::vector<std::string> texts;
    for (std::size_t i = from; i < lines.size(); i++) {
        texts.push_back(text_of(lines[i]));
    }
    return texts;
}

// The first of `wanted` that is not found after the one before it, or "" when
// all are there in this order. An entry ending in "*" matches any text that
// starts with what comes before the star.
std::string first_missing(const std::vector<std::string> &texts,
                          const std::vector<std::string> &wanted) {
    std::size_t at = 0;
    for (const std::string &want : wanted) {
        bool prefix = !want.empty() && want.back() == '*';
        std::string stem = prefix ? want.substr(0, want.size() - 1) : want;
        while (at < texts.size() && !(prefix ? texts[at].rfind(stem, 0) == 0 : texts[at] == stem)) {
            at++;
        }
        if (at == texts.size()) {
            return want;
        }
        at++;
    }
    return "";
}

bool is_utf8(const std::string &bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = c < 0x80         ? 1
                             : (c >> 5) == 6  ? 2
                             : (c >> 4) == 14 ? 3
                             : (c >> 3) == 30 ? 4
                                              : 0;
        if (length == 0 || i + length > bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; k++) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

class LogTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        place_runtime_files();
        fake::write_file("C:\\Quarlix\\quarlix.exe", "running program");
    }
};

const char *const DEVICE_READY = "List of devices attached\nR58M\tdevice\n";

// "flash step N", its command line and its status, for each step in turn.
std::vector<std::string> flash_steps(std::initializer_list<int> steps) {
    std::vector<std::string> texts;
    for (int step : steps) {
        texts.push_back("flash step " + std::to_string(step));
        texts.push_back("run: " + M3_LINES[step - 1]);
        texts.push_back("status 0 after *");
    }
    return texts;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const std::vector<std::string> &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST_F(LogTest, TypicalRunWritesOneBlockInTheOrderThingsHappened) {
    fake::on_pipe("bin\\adb devices", DEVICE_READY);
    fake::on_command("bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1", [] {
        fake::write_file("mmi\\res\\page.png", "png");
        return 0;
    });
    fake::set_input("1\n");
    EXPECT_EQ(run_wizard(), 0);
    std::string bytes = fake::read_file("quarlix.log");
    EXPECT_TRUE(is_utf8(bytes));
    EXPECT_NE(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte order mark";
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "=== 2026-01-15 09:30:05 +08:00, Quarlix 2025.12.2.0, ADOL_TO_M3, "
                        "process 4660, lines tagged 1234");
    EXPECT_EQ(lines[1], "Windows 10.0 build 19045, ANSI code page 936, OEM code page 936");
    EXPECT_EQ(lines[2], "working folder: C:\\Quarlix");
    EXPECT_EQ(lines[3], "program: C:\\Quarlix\\quarlix.exe");
    std::vector<std::string> texts = texts_of(lines, 4);
    std::vector<std::string> rows;
    for (int row = 1; row <= 8; row++) {
        rows.push_back("runtime row " + std::to_string(row) + ", " +
                       RUNTIME_ROWS[row - 1].local_path + ": present and matching");
    }
    EXPECT_EQ(
        first_missing(texts,
                      joined({
                          {
                              "stage: first pause",
                              "run: pause >nul",
                              "status 0 after *",
                              "stage: self-update",
                              "hand-over record: none",
                              "download of quarlix_installer.tmp",
                              "job: " + download_line(VERCHECK_URL, "quarlix_installer.tmp.tmp"),
                              "status 1 after *",
                              "download: 0 bytes in 0.0 s, 0 KiB/s",
                              "download: failed, status 1",
                              "download: PowerShell ended with status 1; fetching it "
                              "without PowerShell",
                              std::string("download: GET ") + VERCHECK_URL + " without PowerShell",
                              "download: HTTP 404",
                              "update check: no program received, HTTP 404",
                              "stage: file check",
                          },
                          rows,
                          {
                              "stage: second pause",
                              "run: pause >nul",
                              "stage: device wait",
                              "pipe: bin\\adb devices",
                              "status 0 after *",
                              "adb devices: List of devices attached\\x0a",
                              "adb devices: R58M\\x09device\\x0a",
                              "verdict: one device, ready",
                              "stage: menu",
                              "menu answer: 1\\x0a",
                              "menu: M3 profile",
                          },
                          flash_steps({4, 5, 1, 2, 3, 6, 7, 8, 9, 10, 11}),
                          {
                              "flash: steps 1 to 3, 5, 6, 8 to 10 and the reboot command "
                              "returned 0 (4 and 7 clear mmi, their status is not looked at)",
                              "stage: exit prompt",
                              "run: pause >nul",
                              "status 0 after *",
                              "exit status 0",
                          },
                      })),
        "");
    EXPECT_EQ(texts.back(), "exit status 0");
    // Nothing from before the log was opened: the console set-up ran before.
    EXPECT_EQ(first_missing(texts, {"run: chcp 65001 >nul"}), "run: chcp 65001 >nul");
    // Each status follows its command line, with how long it ran.
    for (std::size_t i = 0; i < texts.size(); i++) {
        if (texts[i].rfind("status ", 0) == 0) {
            ASSERT_GT(i, 0u);
            bool after_command =
                texts[i - 1].rfind("run: ", 0) == 0 || texts[i - 1].rfind("job: ", 0) == 0 ||
                texts[i - 1].rfind("adb devices: ", 0) == 0 || texts[i - 1].rfind("pipe: ", 0) == 0;
            EXPECT_TRUE(after_command) << texts[i - 1] << " / " << texts[i];
        }
    }
}

// A second run appends its own block; the first stays as it was.
TEST_F(LogTest, EachRunAppendsABlock) {
    fake::on_pipe("bin\\adb devices", DEVICE_READY);
    fake::set_input("3\n");
    EXPECT_EQ(run_wizard(), 0);
    std::string first = fake::read_file("quarlix.log");
    fake::restart();
    fake::on_pipe("bin\\adb devices", DEVICE_READY);
    fake::set_input("");
    EXPECT_EQ(run_wizard(), 0);
    std::string both = fake::read_file("quarlix.log");
    ASSERT_EQ(both.rfind(first, 0), 0u);
    std::vector<std::string> lines = log_lines();
    std::size_t headers = 0;
    for (const std::string &line : lines) {
        headers += line.rfind("=== ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(headers, 2u);
    EXPECT_EQ(both.substr(first.size()).rfind("=== ", 0), 0u);
    EXPECT_EQ(first_missing(texts_of(lines, 0), {"menu answer: nothing (end of input)",
                                                 "menu: no profile", "exit status 0"}),
              "");
}

struct EscapeCase {
    const char *name;
    std::string adb_output;
    std::string input;
    std::vector<std::string> wanted;
};

// What adb printed and what was typed reach the log byte for byte, except
// that control characters and bytes that are not UTF-8 become \xNN: the file
// stays UTF-8 text, one line per line.
TEST_F(LogTest, OutsideBytesAreEscapedSoTheLogStaysText) {
    using namespace std::string_literals;
    const EscapeCase cases[] = {
        {"control characters and a NUL",
         "List of devices attached\r\nA\0B\tdevice\x1b[2J\n"s + "C\tdevice\n",
         "1\r\n",
         {"adb devices: List of devices attached\\x0d\\x0a",
          "adb devices: A\\x00B\\x09device\\x1b[2J\\x0a", "adb devices: C\\x09device\\x0a",
          "verdict: several devices (2)", "menu answer: 1\\x0d\\x0a", "menu: no profile"}},
        {"invalid UTF-8: a lone continuation byte, a cut sequence, an overlong slash, a surrogate",
         "List\x80\n\xe4\xb8\n\xc0\xaf\n\xed\xa0\x80\n中文\tdevice\n",
         "\n\xff\x00"s,
         {"adb devices: List\\x80\\x0a", "adb devices: \\xe4\\xb8\\x0a",
          "adb devices: \\xc0\\xaf\\x0a", "adb devices: \\xed\\xa0\\x80\\x0a",
          "adb devices: 中文\\x09device\\x0a", "verdict: one device, ready", "menu answer: \\x0a",
          "menu answer after the re-prompt: \\xff\\x00"}},
        {"DEL, an overlong three-byte slash, past U+10FFFF, a five-byte lead",
         "List\x7f\n\xe0\x80\xaf\n\xf4\x90\x80\x80\n\xf8\x88\x80\x80\x80\n",
         "",
         {"adb devices: List\\x7f\\x0a", "adb devices: \\xe0\\x80\\xaf\\x0a",
          "adb devices: \\xf4\\x90\\x80\\x80\\x0a", "adb devices: \\xf8\\x88\\x80\\x80\\x80\\x0a",
          "verdict: no device"}},
        {"a state word that is not device; C1 control characters",
         "List of devices attached\nR58M\tunauthorized\xc2\x85\n",
         "",
         {"adb devices: R58M\\x09unauthorized\\xc2\\x85\\x0a",
          "verdict: one device, not ready, state: unauthorized\\xc2\\x85"}},
    };
    for (const EscapeCase &c : cases) {
        fake::reset();
        SetUp();
        fake::on_pipe("bin\\adb devices", c.adb_output);
        fake::on_pipe("bin\\adb devices", DEVICE_READY);
        fake::set_input(c.input);
        EXPECT_EQ(run_wizard(), 0) << c.name;
        std::string bytes = fake::read_file("quarlix.log");
        EXPECT_TRUE(is_utf8(bytes)) << c.name;
        for (unsigned char byte : bytes) {
            EXPECT_TRUE(byte >= 0x20 || byte == '\r' || byte == '\n') << c.name << ": " << +byte;
        }
        EXPECT_EQ(first_missing(texts_of(log_lines(), 4), c.wanted), "") << c.name;
    }
}

TEST_F(LogTest, PathsComeFromUtf16ConvertedExactly) {
    fake::on_pipe("bin\\adb devices", DEVICE_READY);
    fake::set_working_directory("D:\\工具\\Quarlix ＱＬ");
    fake::set_program_path("C:\\下载\\quarlix.exe");
    fake::write_file("C:\\下载\\quarlix.exe", "running program");
    fake::set_code_pages(437, 1252);
    fake::set_input("3\n");
    EXPECT_EQ(run_wizard(), 0);
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "Windows 10.0 build 19045, ANSI code page 1252, OEM code page 437");
    EXPECT_EQ(lines[2], "working folder: D:\\工具\\Quarlix ＱＬ");
    EXPECT_EQ(lines[3], "program: C:\\下载\\quarlix.exe");

    // A character outside the BMP is one character, not two escapes; a
    // surrogate without its partner, which Windows allows in a name, has no
    // UTF-8 form and is written as \uXXXX; so is a low one alone and a pair
    // in the wrong order.
    fake::reset();
    SetUp();
    fake::on_pipe("bin\\adb devices", DEVICE_READY);
    fake::set_working_directory("D:\\\xf0\x9f\x98\x80 a\xed\xa0\x80"
                                "b\xed\xb0\x80\xed\xb0\x80\xed\xa0\x80");
    fake::set_input("3\n");
    EXPECT_EQ(run_wizard(), 0);
    lines = log_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "working folder: D:\\\xf0\x9f\x98\x80 a\\uD800b\\uDC00\\uDC00\\uD800");
}

// The header's local time carries its offset from UTC, west of it too.
TEST_F(LogTest, TheHeaderShowsTheOffsetOnEitherSideOfUtc) {
    const std::pair<int, const char *> cases[] = {
        {480, "+08:00"}, {0, "+00:00"}, {-330, "-05:30"}, {-45, "-00:45"}, {345, "+05:45"}};
    for (const auto &[minutes, shown] : cases) {
        fake::reset();
        SetUp();
        fake::on_pipe("bin\\adb devices", DEVICE_READY);
        fake::set_utc_offset(minutes);
        fake::set_input("3\n");
        EXPECT_EQ(run_wizard(), 0);
        std::vector<std::string> lines = log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].substr(0, 30), std::string("=== 2026-01-15 09:30:05 ") + shown)
            << minutes;
    }
}

TEST_F(LogTest, HeaderSaysWhatCannotBeHad) {
    fake::on_pipe("bin\\adb devices", DEVICE_READY);
    fake::fail_call("local_time");
    fake::fail_call("windows_version");
    fake::fail_call("program_path");
    fake::set_input("3\n");
    EXPECT_EQ(run_wizard(), 0);
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "=== (local time unknown), Quarlix 2025.12.2.0, ADOL_TO_M3, process 4660, "
                        "lines tagged 1234");
    EXPECT_EQ(lines[1], "Windows version unknown, ANSI code page 936, OEM code page 936");
    EXPECT_EQ(lines[3], "program: (cannot be had)");
}

// An earlier log of `size` bytes, in lines of 100 bytes; the last one cut
// short unless the size is a whole number of lines.
std::string earlier_log(std::size_t size) {
    std::string log(size, 'o');
    for (std::size_t i = 99; i < size; i += 100) {
        log[i - 1] = '\r';
        log[i] = '\n';
    }
    return log;
}

struct RotationCase {
    const char *name;
    std::size_t size;
    bool rotated;
};

// A log of 1 MiB or more is moved aside, replacing an older one, and the
// run's block starts a fresh file; a smaller one is appended to.
TEST_F(LogTest, AFullLogIsMovedAsideAtTheStart) {
    const RotationCase cases[] = {
        {"one byte short of 1 MiB", MEBIBYTE - 1, false},
        {"1 MiB", MEBIBYTE, true},
        {"3 MiB", 3 * MEBIBYTE, true},
    };
    for (const RotationCase &c : cases) {
        fake::reset();
        SetUp();
        const std::string old_log = earlier_log(c.size);
        fake::write_file("quarlix.log", old_log);
        fake::write_file("quarlix.log.1", "an older log\r\n");
        // Read-only, it would refuse to be replaced for ever.
        fake::set_read_only("quarlix.log.1");
        fake::on_pipe("bin\\adb devices", DEVICE_READY);
        fake::set_input("3\n");
        EXPECT_EQ(run_wizard(), 0) << c.name;
        std::string log = fake::read_file("quarlix.log");
        if (c.rotated) {
            EXPECT_EQ(fake::read_file("quarlix.log.1"), old_log) << c.name;
            EXPECT_EQ(log.rfind("=== ", 0), 0u) << c.name;
        } else {
            EXPECT_EQ(fake::read_file("quarlix.log.1"), "an older log\r\n") << c.name;
            EXPECT_EQ(log.rfind(old_log, 0), 0u) << c.name;
            // The old log ends in the middle of a line (a run whose write the
            // disk cut short): the block starts on a line of its own.
            EXPECT_EQ(log.substr(old_log.size()).rfind("\r\n=== ", 0), 0u) << c.name;
        }
        // Measured and moved through the open handle, never by name.
        EXPECT_TRUE(fake::calls_of("size quarlix.log").empty()) << c.name;
        EXPECT_TRUE(fake::calls_of("replace quarlix.log").empty()) << c.name;
        EXPECT_EQ(fake::calls_of("rename_log quarlix.log -> ").size(), c.rotated ? 1u : 0u)
            << c.name;
    }
}

struct KeptCase {
    const char *name;
    std::size_t size;
    std::function<void()> in_the_way;
    bool emptied;
    // The line right after the block's header.
    std::string said;
};

// A full log that cannot be moved aside (a folder at quarlix.log.1, or a
// file there that another window holds) still gets the run's block, with a
// line that says so and why; past twice the bound it is emptied first, and
// the line says that. A run never loses its whole log to what is in the way.
TEST_F(LogTest, AFullLogThatCannotBeMovedAsideStillGetsTheBlock) {
    const std::string folder = "quarlix.log.1 is a folder";
    const std::string held =
        "quarlix.log.1 refuses to be replaced (another window or program holds it)";
    auto make_folder = [] { fake::write_file("quarlix.log.1\\notes.txt", "the user's"); };
    auto hold_old_log = [] {
        fake::write_file("quarlix.log.1", "the older log another window writes to\r\n");
        fake::hold_file("quarlix.log.1");
    };
    const KeptCase cases[] = {
        {"1 MiB, a folder at quarlix.log.1", MEBIBYTE, make_folder, false,
         "log: 1048576 bytes at the start, not moved aside: " + folder +
             "; this block is added to the full log"},
        {"1 MiB, quarlix.log.1 held by another window", MEBIBYTE, hold_old_log, false,
         "log: 1048576 bytes at the start, not moved aside: " + held +
             "; this block is added to the full log"},
        {"one byte short of 2 MiB, a folder at quarlix.log.1", 2 * MEBIBYTE - 1, make_folder, false,
         "log: 2097151 bytes at the start, not moved aside: " + folder +
             "; this block is added to the full log"},
        {"2 MiB, a folder at quarlix.log.1", 2 * MEBIBYTE, make_folder, true,
         "log: emptied at the start: 2097152 bytes, past twice the 1 MiB bound, and not moved "
         "aside: " +
             folder},
        {"3 MiB, quarlix.log.1 held by another window", 3 * MEBIBYTE, hold_old_log, true,
         "log: emptied at the start: 3145728 bytes, past twice the 1 MiB bound, and not moved "
         "aside: " +
             held},
    };
    for (const KeptCase &c : cases) {
        fake::reset();
        SetUp();
        const std::string old_log = earlier_log(c.size);
        fake::write_file("quarlix.log", old_log);
        c.in_the_way();
        const std::string in_the_way = fake::read_file("quarlix.log.1");
        fake::on_pipe("bin\\adb devices", DEVICE_READY);
        fake::set_input("3\n");
        EXPECT_EQ(run_wizard(), 0) << c.name;
        std::string log = fake::read_file("quarlix.log");
        std::size_t block = c.emptied ? 0 : old_log.size();
        if (!c.emptied) {
            ASSERT_EQ(log.compare(0, old_log.size(), old_log), 0) << c.name;
            // The old log ends in the middle of a line.
            EXPECT_EQ(log.compare(block, 2, "\r\n"), 0) << c.name;
            block += 2;
        }
        std::vector<std::string> lines;
        for (std::size_t start = block, end; (end = log.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            lines.push_back(log.substr(start, end - start));
        }
        ASSERT_GE(lines.size(), 6u) << c.name;
        EXPECT_EQ(lines[0].rfind("=== ", 0), 0u) << c.name;
        EXPECT_EQ(text_of(lines[4]), c.said) << c.name;
        EXPECT_EQ(text_of(lines.back()), "exit status 0") << c.name;
        // Whatever was in the way is as it was.
        EXPECT_EQ(fake::read_file("quarlix.log.1"), in_the_way) << c.name;
        // One run still writes at most its MiB.
        EXPECT_LE(log.size() - block, MEBIBYTE) << c.name;
    }
}

struct EndingCase {
    const char *name;
    std::string earlier;
    // What comes between the earlier bytes and the block's header.
    const char *between;
};

// A block always starts on a line of its own: a log whose last line is not
// whole (it ends without CR LF, with a bare LF or after a single byte) gets a
// CR LF first, and a log that ends whole gets nothing.
TEST_F(LogTest, ABlockStartsOnALineOfItsOwn) {
    const EndingCase cases[] = {
        {"a whole last line", "=== an earlier block\r\n", ""},
        {"cut in the middle of a line", "=== an earlier block\r\n  12 1234 stage", "\r\n"},
        {"a bare LF at the end", "=== an earlier block\n", "\r\n"},
        {"a CR at the end", "=== an earlier block\r", "\r\n"},
        {"a single byte", "=", "\r\n"},
        {"a single LF", "\n", "\r\n"},
        {"empty", "", ""},
    };
    for (const EndingCase &c : cases) {
        fake::reset();
        SetUp();
        fake::write_file("quarlix.log", c.earlier);
        fake::on_pipe("bin\\adb devices", DEVICE_READY);
        fake::set_input("3\n");
        EXPECT_EQ(run_wizard(), 0) << c.name;
        std::string log = fake::read_file("quarlix.log");
        EXPECT_EQ(log.substr(0, c.earlier.size() + std::strlen(c.between) + 4),
                  c.earlier + c.between + "=== ")
            << c.name;
    }
}

// Two windows started together find the same full log. The first moves it
// aside and starts a fresh one while the second is between opening and
// measuring it: the second measures the file it holds, the old MiB now
// called quarlix.log.1, and leaves the first one's fresh log in place. By
// name, it would have moved that fresh log over the old MiB.
TEST_F(LogTest, ASecondWindowNeverMovesAFreshLogOverTheOldOne) {
    const std::string full(MEBIBYTE, 'o');
    fake::write_file("quarlix.log", full);
    fake::write_file("quarlix.log.1", "an older log\r\n");
    fake::set_read_only("quarlix.log.1");
    fake::before_call("log_size quarlix.log", [] {
        std::filesystem::rename(fake::host_path("quarlix.log"), fake::host_path("quarlix.log.1"));
        fake::write_file("quarlix.log", "=== the other window's block\r\n");
    });
    fake::on_pipe("bin\\adb devices", DEVICE_READY);
    fake::set_input("3\n");
    EXPECT_EQ(run_wizard(), 0);
    EXPECT_TRUE(fake::read_file("quarlix.log.1") == full);
    std::string log = fake::read_file("quarlix.log");
    EXPECT_EQ(log.rfind("=== the other window's block\r\n=== ", 0), 0u) << log.substr(0, 80);
}

// A device wait whose checks each print a megabyte would fill the disk: a
// run writes at most 1 MiB, the last line saying that the rest is left out.
// The console is the same as when there is no log at all.
TEST_F(LogTest, OneRunWritesAtMostOneMebibyte) {
    // Each check's answer differs from the one before, so each is logged.
    std::vector<std::string> floods;
    for (int check = 0; check < 400; check++) {
        std::string flood = "List of devices attached\n";
        for (int line = 0; line < 20; line++) {
            flood += std::to_string(check) + std::string(250, 'x') + "\toffline\n";
        }
        floods.push_back(flood);
    }
    auto run = [&floods] {
        for (const std::string &flood : floods) {
            fake::on_pipe("bin\\adb devices", flood);
        }
        fake::on_pipe("bin\\adb devices", DEVICE_READY);
        fake::set_input("3\n");
        return run_wizard();
    };
    fake::reset();
    SetUp();
    fake::make_dir("quarlix.log");
    EXPECT_EQ(run(), 0);
    std::string without_log = fake::console();

    fake::reset();
    SetUp();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(fake::console(), without_log);
    std::string bytes = fake::read_file("quarlix.log");
    EXPECT_LE(bytes.size(), MEBIBYTE);
    EXPECT_GT(bytes.size(), MEBIBYTE - 1024);
    std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text_of(lines.back()),
              "log full: 1 MiB written in this run, the rest of the run is left out");
    // Nothing after it: the log is done with for this run.
    std::vector<std::string> texts = texts_of(lines, 4);
    EXPECT_EQ(first_missing(texts, {"stage: menu"}), "stage: menu");
    EXPECT_EQ(fake::calls_of("append quarlix.log").size(), lines.size());
}

// Whatever length the lines have, the run's last line, the one saying that
// the rest is left out, still fits in the 1 MiB.
TEST_F(LogTest, TheLastLineFitsTheBoundWhateverTheLinesBefore) {
    for (std::size_t length = 60; length < 260; length += 13) {
        fake::reset();
        SetUp();
        open_log("TEST");
        const std::string text(length, 'x');
        for (std::size_t i = 0; i < 2 * MEBIBYTE / length; i++) {
            log_line("%s", text.c_str());
        }
        std::string bytes = fake::read_file("quarlix.log");
        EXPECT_LE(bytes.size(), MEBIBYTE) << length;
        std::vector<std::string> lines = log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(text_of(lines.back()),
                  "log full: 1 MiB written in this run, the rest of the run is left out")
            << length;
    }
}

// The device wait writes an answer once, then how often it came again; an
// answer of megabytes writes its first 20 lines and how many it left out, one
// of exactly 20 lines all of them and nothing more. A check whose pipe could
// not be opened breaks the run of answers: the same answer after it is
// written again.
TEST_F(LogTest, DeviceAnswersAreLoggedOnceAndShort) {
    const std::string none = "List of devices attached\n";
    std::string huge = none;
    for (int line = 0; line < 6000; line++) {
        huge += "emulator-" + std::to_string(line) + "\toffline\n";
    }
    std::string twenty = none;
    std::vector<std::string> twenty_logged = {"adb devices: List of devices attached\\x0a"};
    for (int line = 0; line < 19; line++) {
        twenty += "phone-" + std::to_string(line) + "\tdevice\n";
        twenty_logged.push_back("adb devices: phone-" + std::to_string(line) + "\\x09device\\x0a");
    }
    twenty_logged.push_back("verdict: several devices (19)");
    fake::on_pipe("bin\\adb devices", none);
    fake::on_pipe("bin\\adb devices", none);
    fake::on_pipe("bin\\adb devices", none);
    fake::on_pipe("bin\\adb devices", huge);
    fake::on_pipe("bin\\adb devices", huge);
    fake::on_pipe("bin\\adb devices", twenty);
    fake::on_pipe_failure("bin\\adb devices");
    fake::on_pipe("bin\\adb devices", twenty);
    fake::on_pipe("bin\\adb devices", DEVICE_READY);
    fake::set_input("3\n");
    EXPECT_EQ(run_wizard(), 0);
    std::vector<std::string> texts = texts_of(log_lines(), 4);
    std::vector<std::string> answers;
    for (const std::string &text : texts) {
        if (text.rfind("adb devices: ", 0) == 0 || text.rfind("verdict: ", 0) == 0) {
            answers.push_back(text);
        }
    }
    std::vector<std::string> expected = {"adb devices: List of devices attached\\x0a",
                                         "verdict: no device",
                                         "adb devices: same answer as before, 2 times",
                                         "adb devices: List of devices attached\\x0a"};
    for (int line = 0; line < 19; line++) {
        expected.push_back("adb devices: emulator-" + std::to_string(line) + "\\x09offline\\x0a");
    }
    expected.push_back("adb devices: … and 5981 more lines");
    expected.push_back("verdict: several devices (6000)");
    expected.push_back("adb devices: same answer as before, 1 times");
    expected.insert(expected.end(), twenty_logged.begin(), twenty_logged.end());
    expected.push_back("verdict: adb cannot be started");
    expected.insert(expected.end(), twenty_logged.begin(), twenty_logged.end());
    expected.push_back("adb devices: List of devices attached\\x0a");
    expected.push_back("adb devices: R58M\\x09device\\x0a");
    expected.push_back("verdict: one device, ready");
    EXPECT_EQ(answers, expected);
    // Every check still shows its command line and status.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "pipe: bin\\adb devices"), 9);
}

std::string sha256_hex(const std::string &bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; i++) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

struct FactsCase {
    const char *name;
    std::function<void()> script;
    int status;
    std::vector<std::string> wanted;
    // A text no line of the block may start with.
    const char *never = nullptr;
};

void unpack_ui_archive() {
    fake::on_command("bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1", [] {
        fake::write_file("mmi\\res\\page.png", "png");
        return 0;
    });
}

void offer_update() {
    fake::serve(VERCHECK_URL, "new program");
    fake::set_signature_valid(true);
}

// Each way a stage can end shows in the log with the facts behind it: the
// digests of a refused download, the status of a failed step, why an
// offered update was not taken.
TEST_F(LogTest, EachOutcomeShowsItsFacts) {
    const std::string adb_pin = sha256_hex(pinned_content(RUNTIME_ROWS[0]));
    const FactsCase cases[] = {
        {"a download refused by its pin",
         [] {
             std::filesystem::remove_all(fake::host_path("bin"));
             std::filesystem::remove_all(fake::host_path("mod"));
             fake::serve(RUNTIME_ROWS[0].url, TAMPERED_ADB);
         },
         1,
         {"runtime row 1, bin\\adb.exe: missing", "download of bin\\adb.exe",
          "job: " + download_line(RUNTIME_ROWS[0].url, "bin\\adb.exe.tmp"), "status 0 after *",
          "download: 22 bytes in *",
          "download: refused, expected " + adb_pin + ", received " + sha256_hex(TAMPERED_ADB),
          "fatal stop: 下载必要的运行文件失败1", "run: pause >nul", "exit status 1"},
         "replace of"},
        {"a download that fails",
         [] {
             std::filesystem::remove(fake::host_path("mod\\slm3_mmi.zip"));
             fake::serve_with_status(RUNTIME_ROWS[5].url, 1);
         },
         1,
         {"runtime row 5, mod\\slm3_zte_mifi: present and matching",
          "runtime row 6, mod\\slm3_mmi.zip: missing", "download of mod\\slm3_mmi.zip",
          "status 1 after *", "download: failed, status 1", "fatal stop: 下载必要的运行文件失败6",
          "exit status 1"}},
        {"a file that fails its pin, held by a running adb",
         [] {
             fake::write_file("bin\\adb.exe", "older adb");
             fake::hold_file("bin\\adb.exe");
             serve_runtime_files();
             fake::set_input("3\n");
         },
         0,
         {"runtime row 1, bin\\adb.exe: not matching its pin, 9 bytes, 22 pinned",
          "download of bin\\adb.exe", "download: fetched",
          "replace of bin\\adb.exe: moved aside to bin\\adb.exe.old",
          "download of bin\\AdbWinApi.dll", "replace of bin\\AdbWinApi.dll: in place",
          "download of bin\\AdbWinUsbApi.dll", "replace of bin\\AdbWinUsbApi.dll: in place",
          "runtime rows 2 and 3: fetched with the fresh adb, whatever was there",
          "runtime row 4, bin\\7z.exe: present and matching", "exit status 0"}},
        // What was moved aside is judged with its row: it goes once the row
        // passes, it comes back when the row fails and it matches, and a
        // folder of that name is no copy of anything.
        {"a copy aside that matches, with a row's file that does not",
         [] {
             fake::write_file("bin\\adb.exe.old", pinned_content(RUNTIME_ROWS[0]));
             fake::write_file("bin\\adb.exe", "antivirus stub");
             fake::set_input("3\n");
         },
         0,
         {"runtime row 1, bin\\adb.exe: not matching its pin, 14 bytes, 22 pinned",
          "bin\\adb.exe.old: put back, it matches its pin and its row's file does not",
          "runtime row 2, bin\\AdbWinApi.dll: present and matching", "exit status 0"},
         "download of bin"},
        {"a copy aside once its row's file passes",
         [] {
             fake::write_file("mod\\slm3_mmi.zip.old", "older archive");
             fake::set_input("3\n");
         },
         0,
         {"runtime row 6, mod\\slm3_mmi.zip: present and matching",
          "mod\\slm3_mmi.zip.old: removed",
          "runtime row 7, mod\\adol_zte_mifi: present and matching"}},
        {"a folder at a row's name aside",
         [] {
             fake::write_file("bin\\adb.exe.old\\notes.txt", "a folder");
             fake::set_input("3\n");
         },
         0,
         {"bin\\adb.exe.old: a folder, left alone",
          "runtime row 1, bin\\adb.exe: present and matching", "stage: second pause"},
         "bin\\adb.exe.old: removed"},
        {"a flash step that fails",
         [] {
             unpack_ui_archive();
             fake::on_command(M3_LINES[5], 1);
             fake::set_input("1\n");
         },
         0,
         {"menu: M3 profile", "flash step 3", "status 0 after *", "flash step 6",
          "run: " + M3_LINES[5], "status 1 after *",
          "flash: step 6 failed with status 1; the device is not rebooted", "flash step 7",
          "run: rd /s /q mmi >nul 2>&1", "stage: exit prompt", "exit status 0"},
         "flash step 8"},
        {"an unpack that fails",
         [] {
             fake::on_command("bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1", 2);
             fake::set_input("1\n");
         },
         0,
         {"flash step 5", "status 2 after *", "flash: step 5 failed with status 2", "flash step 7",
          "flash: nothing sent to the device", "exit status 0"},
         "flash step 1"},
        {"an update whose signature is refused",
         [] {
             offer_update();
             fake::set_signature_valid(false);
             fake::set_input("3\n");
         },
         0,
         {"download: fetched", "replace of quarlix_installer.tmp: in place",
          "update check: signature refused", "stage: file check"}},
        {"an update that is not newer",
         [] {
             offer_update();
             fake::set_file_version("quarlix_installer.tmp", {2025, 12, 2, 0});
             fake::set_input("3\n");
         },
         0,
         {"update check: offered 2025.12.2.0, not newer", "stage: file check"}},
        {"an update for a read-only program file",
         [] {
             offer_update();
             fake::set_read_only("C:\\Quarlix\\quarlix.exe");
             fake::set_input("3\n");
         },
         0,
         {"update check: offered 2026.1.15.0, newer",
          "update check: location refused, the program file is read-only, hidden, system or no "
          "file",
          "stage: file check"}},
        {"an update handed over",
         offer_update,
         0,
         {"update check: offered 2026.1.15.0, newer",
          "update check: handed over to update.bat, version 2026.1.15.0", "exit status 0"},
         "stage: file check"},
        {"a hand-over that failed",
         [] {
             fake::write_file("quarlix_update.pending", "2026.1.15.0");
             fake::set_input("3\n");
         },
         0,
         {"hand-over record: 2026.1.15.0",
          "hand-over: failed, this program is not the version handed over; the record is removed",
          "update check: not made at this start", "stage: file check"},
         "download of quarlix_installer.tmp"},
        {"a hand-over that worked",
         [] {
             fake::write_file("quarlix_update.pending", "2025.12.2.0\r\n");
             fake::set_input("3\n");
         },
         0,
         {"hand-over record: 2025.12.2.0\\x0d\\x0a",
          "hand-over: worked, this program is the version handed over or newer; the record is "
          "removed",
          "download of quarlix_installer.tmp", "update check: no program received, HTTP 404"}},
        // The update check says what it knows, and only that.
        {"a version check that cannot start",
         [] {
             fake::fail_call("job " + download_line(VERCHECK_URL, "quarlix_installer.tmp.tmp"));
             fake::fail_call(std::string("transfer ") + VERCHECK_URL);
             fake::set_input("3\n");
         },
         0,
         {"download: not run, it cannot be started in a job of its own",
          "download: PowerShell could not be started in a job; fetching it without PowerShell",
          "download: not run, the request cannot be started",
          "update check: no program received, the download did not run", "stage: file check"}},
        {"a version check that neither way can make",
         [] {
             fake::set_powershell(fake::PowerShell::FAILS);
             fake::fail_transfer(VERCHECK_URL, 12029);
             fake::set_input("3\n");
         },
         0,
         {"download: failed, status 1",
          "download: PowerShell ended with status 1; fetching it without PowerShell",
          "download: request failed, 12029 ERROR_INTERNET_CANNOT_CONNECT",
          "update check: no program received, the request failed (12029)", "stage: file check"}},
        {"a version check the watch stops",
         [] {
             fake::Pace endless;
             endless.bytes_per_second = 64ULL * 1024 * 1024;
             endless.endless = true;
             fake::serve_paced(VERCHECK_URL, "", endless);
             fake::set_input("3\n");
         },
         0,
         {"download: stopped: *", "update check: no program received, the download was stopped",
          "stage: file check"}},
        // However steadily a slow service answers, the check has 90 s in
        // all, both ways of fetching together.
        {"a version check answered slowly for ever",
         [] {
             fake::Pace slow;
             slow.bytes_per_second = 3 * 1024;
             slow.endless = true;
             fake::serve_paced(VERCHECK_URL, "", slow);
             fake::set_clock_by_waits_only(true);
             fake::set_input("3\n");
         },
         0,
         {"download: stopped: 276,480 bytes in 90 s, the time it is allowed",
          "update check: stopped after 90 s", "stage: file check"}},
        {"a version check PowerShell never starts, then slow for ever",
         [] {
             fake::Pace slow;
             slow.bytes_per_second = 3 * 1024;
             slow.endless = true;
             fake::serve_paced(VERCHECK_URL, "", slow);
             fake::set_powershell(fake::PowerShell::HANGS);
             fake::set_clock_by_waits_only(true);
             fake::set_input("3\n");
         },
         0,
         {"download: stopped: 0 KiB in the last 60 s, 0 bytes in all",
          "download: PowerShell received nothing in a minute; fetching it without PowerShell",
          "download: stopped: 92,160 bytes in 90 s, the time it is allowed",
          "update check: stopped after 90 s", "stage: file check"}},
        {"a program received that cannot take the installer's name",
         [] {
             offer_update();
             fake::fail_call("replace quarlix_installer.tmp.tmp -> quarlix_installer.tmp");
             fake::set_input("3\n");
         },
         0,
         {"download: fetched", "replace of quarlix_installer.tmp: failed",
          "update check: received, but it could not take its name", "stage: file check"},
         "update check: no program"},
        // Leftovers under the update's names: what went, and what is in the
        // way.
        {"a read-only installer left behind",
         [] {
             offer_update();
             fake::write_file("quarlix_installer.tmp", "an earlier installer");
             fake::set_read_only("quarlix_installer.tmp");
         },
         0,
         {"update check: quarlix_installer.tmp left by an earlier start is removed",
          "download of quarlix_installer.tmp",
          "update check: handed over to update.bat, version 2026.1.15.0"}},
        {"an empty folder at the installer's temp name",
         [] {
             offer_update();
             fake::make_dir("quarlix_installer.tmp.tmp");
         },
         0,
         {"quarlix_installer.tmp.tmp: an empty folder, removed",
          "download of quarlix_installer.tmp",
          "update check: handed over to update.bat, version 2026.1.15.0"}},
        {"a folder with a file in it at the installer's temp name",
         [] {
             offer_update();
             fake::write_file("quarlix_installer.tmp.tmp\\notes.txt", "the user's");
             fake::set_input("3\n");
         },
         0,
         {"quarlix_installer.tmp.tmp: a folder that cannot be removed, in the download's way",
          "update check: not made, quarlix_installer.tmp.tmp is in the way (a folder)",
          "stage: file check"},
         "download of quarlix_installer.tmp"},
        {"an empty folder at a row's temp name",
         [] {
             std::filesystem::remove(fake::host_path("mod\\slm3_mmi.zip"));
             fake::make_dir("mod\\slm3_mmi.zip.tmp");
             serve_runtime_files();
             fake::set_input("3\n");
         },
         0,
         {"runtime row 6, mod\\slm3_mmi.zip: missing", "computer kept awake: *",
          "download of mod\\slm3_mmi.zip", "mod\\slm3_mmi.zip.tmp: an empty folder, removed",
          "download: fetched", "replace of mod\\slm3_mmi.zip: in place", "computer may sleep again",
          "stage: second pause"}},
        {"a folder with a file in it at a row's temp name",
         [] {
             std::filesystem::remove(fake::host_path("mod\\slm3_mmi.zip"));
             fake::write_file("mod\\slm3_mmi.zip.tmp\\notes.txt", "the user's");
             serve_runtime_files();
         },
         1,
         {"runtime row 6, mod\\slm3_mmi.zip: missing", "download of mod\\slm3_mmi.zip",
          "mod\\slm3_mmi.zip.tmp: a folder that cannot be removed, in the download's way",
          "download: not run, a folder at its temp name", "fatal stop: 下载必要的运行文件失败6",
          "computer may sleep again", "exit status 1"},
         "job: powershell -Command \"$wc=New-Object Net.WebClient;$wc.Headers.Add('User-Agent',"
         "'Quarlix/1.0');$wc.DownloadFile('http://files.quarlix.test:88/quarlix/fw/mod/"
         "slm3_mmi.zip'"},
        {"a folder at the record's name",
         [] {
             offer_update();
             fake::make_dir("quarlix_update.pending");
             fake::set_input("3\n");
         },
         0,
         {"hand-over record: none, a folder of that name is left alone",
          "update check: not made, quarlix_update.pending is in the way (a folder)",
          "stage: file check"},
         "download of quarlix_installer.tmp"},
        {"a read-only probe left beside the program",
         [] {
             offer_update();
             fake::write_file("C:\\Quarlix\\quarlix_update_probe.tmp", "");
             fake::set_read_only("C:\\Quarlix\\quarlix_update_probe.tmp");
         },
         0,
         {"update check: quarlix_update_probe.tmp left beside the program is removed",
          "update check: handed over to update.bat, version 2026.1.15.0"}},
        {"a probe left beside the program that cannot be removed",
         [] {
             offer_update();
             fake::write_file("C:\\Quarlix\\quarlix_update_probe.tmp", "");
             fake::fail_call("remove_wide C:\\Quarlix\\quarlix_update_probe.tmp");
             fake::set_input("3\n");
         },
         0,
         {"update check: location refused, quarlix_update_probe.tmp beside the program (a "
          "leftover, or a folder) cannot be removed",
          "stage: file check"},
         "update check: location refused, the program's folder"},
        {"a working folder on another volume",
         [] {
             offer_update();
             fake::set_program_path("D:\\Quarlix\\quarlix.exe");
             fake::write_file("D:\\Quarlix\\quarlix.exe", "running program");
             fake::set_input("3\n");
         },
         0,
         {"update check: location refused, the program lies on volume 44000000, the working "
          "folder on volume 43000000",
          "stage: file check"}},
    };
    for (const FactsCase &c : cases) {
        fake::reset();
        SetUp();
        fake::on_pipe("bin\\adb devices", DEVICE_READY);
        c.script();
        int status = exit_status_of([] { EXPECT_EQ(run_wizard(), 0); });
        EXPECT_EQ(status == -1 ? 0 : status, c.status) << c.name;
        std::vector<std::string> texts = texts_of(log_lines(), 4);
        EXPECT_EQ(first_missing(texts, c.wanted), "") << c.name;
        if (c.never != nullptr) {
            EXPECT_TRUE(
                std::none_of(texts.begin(), texts.end(),
                             [&c](const std::string &text) { return text.rfind(c.never, 0) == 0; }))
                << c.name << ": " << c.never;
        }
    }
}

} // namespace
