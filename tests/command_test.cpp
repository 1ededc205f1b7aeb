/*
 * Tests of the command helpers, run against a fake platform: fake::on_pipe and fake::on_command
 * script what a pipe prints or a command returns, and fake::calls records each popen, pclose,
 * system, title and line in order. The checks cover how an adb command line is built and bounded,
 * how the first line of output is cut and trimmed, and which calls set the window title back
 * afterwards.
 */
#include "command/command.h"
#include "test_support.h"

#include <cstdlib>
#include <cstring>

namespace {

// The title command each adb call is expected to issue after it ends; fake::calls records it as
// this text.
const char *const TITLE = "title Quarlix 华硕a豆M2刷成信翼M3屏幕UI";

using CommandTest = FakePlatformTest;

TEST_F(CommandTest, BuildAdbCommandPrefixesTheArgumentsUnchanged) {
    char buffer[512];
    EXPECT_EQ(build_adb_command(buffer, sizeof buffer, "devices"), 1);
    EXPECT_STREQ(buffer, "bin\\adb devices");
    EXPECT_EQ(build_adb_command(buffer, sizeof buffer, "shell \"echo 'a' `x` %P%\""), 1);
    EXPECT_STREQ(buffer, "bin\\adb shell \"echo 'a' `x` %P%\"");
}

// "bin\\adb " takes 8 bytes, so 503 argument bytes make 511 and fit 512 with the terminator, while
// 504 make 512 and leave no room, so the whole command is refused and the buffer left empty.
TEST_F(CommandTest, BuildAdbCommandNeverLeavesACutCommandLine) {
    char buffer[512];
    EXPECT_EQ(build_adb_command(buffer, sizeof buffer, std::string(503, 'a').c_str()), 1);
    EXPECT_EQ(std::strlen(buffer), 511u);
    EXPECT_EQ(build_adb_command(buffer, sizeof buffer, std::string(504, 'a').c_str()), 0);
    EXPECT_STREQ(buffer, "");
}

struct FirstLineCase {
    const char *output;
    std::string adb_result;
    std::string system_result;
};

// The adb result stops at the first \r or \n and keeps its blanks, while the system result stops
// only at \n and then trims white space at both ends; so "ab\rcd\n" gives "ab" and "ab\rcd". Only
// the system result is freed, and no pipe may stay open after a case.
TEST_F(CommandTest, FirstLineOfOutput) {
    const FirstLineCase cases[] = {
        {"abc\r\n", "abc", "abc"},
        {"abc", "abc", "abc"},
        {"x", "x", "x"},
        {"  abc\n", "  abc", "abc"},
        {"  abc  \nnext\n", "  abc  ", "abc"},
        {"\nsecond\n", "", ""},
        {"", "", ""},
        {"   \n", "   ", ""},
        {"ab\rcd\n", "ab", "ab\rcd"},
        {"a b\tc\n", "a b\tc", "a b\tc"},
        // UTF-8 bytes are never white space.
        {"\xe5\x8d\x8e \n", "\xe5\x8d\x8e ", "\xe5\x8d\x8e"},
        {"\t\v\fword\f\v\t\r\n", "\t\v\fword\f\v\t", "word"},
    };
    for (const FirstLineCase &c : cases) {
        fake::reset();
        fake::on_pipe("bin\\adb get-state", c.output);
        fake::on_pipe("type out.txt", c.output);
        char *adb = execute_adb_command("get-state");
        ASSERT_NE(adb, nullptr);
        EXPECT_EQ(std::string(adb), c.adb_result) << c.output;
        char *system = execute_system_command("type out.txt");
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(std::string(system), c.system_result) << c.output;
        std::free(system);
        EXPECT_EQ(fake::open_pipe_count(), 0);
    }
}

// Both helpers cut a 1500-byte line to 1023 bytes.
TEST_F(CommandTest, LongFirstLineIsCutTo1023Bytes) {
    std::string long_line(1500, 'x');
    fake::on_pipe("bin\\adb get-state", long_line + "\n");
    fake::on_pipe("type out.txt", long_line + "\n");
    EXPECT_EQ(std::string(execute_adb_command("get-state")), std::string(1023, 'x'));
    char *system = execute_system_command("type out.txt");
    EXPECT_EQ(std::string(system), std::string(1023, 'x'));
    std::free(system);
}

// Both calls hand back the same pointer, so the second output overwrites the first; each call
// closes its pipe and then issues the title.
TEST_F(CommandTest, AdbCommandSharesOneBufferAndRestoresTheTitle) {
    fake::on_pipe("bin\\adb one", "first\n");
    fake::on_pipe("bin\\adb two", "second\n");
    char *first = execute_adb_command("one");
    char *second = execute_adb_command("two");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "second");
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"popen bin\\adb one", "pclose", TITLE,
                                                       "popen bin\\adb two", "pclose", TITLE}));
}

// When popen fails, the call returns null with no pclose and no title, and the earlier output in
// the shared buffer stays intact.
TEST_F(CommandTest, AdbCommandThatCannotStartLeavesTheBufferAndTitleAlone) {
    fake::on_pipe("bin\\adb one", "kept\n");
    char *kept = execute_adb_command("one");
    fake::on_pipe_failure("bin\\adb two");
    EXPECT_EQ(execute_adb_command("two"), nullptr);
    EXPECT_STREQ(kept, "kept");
    EXPECT_EQ(fake::calls().back(), "popen bin\\adb two");
}

TEST_F(CommandTest, TooLongArgumentsRunNothing) {
    std::string arguments(504, 'a');
    EXPECT_EQ(execute_adb_command(arguments.c_str()), nullptr);
    EXPECT_EQ(execute_adb_silent(arguments.c_str()), -1);
    EXPECT_TRUE(fake::calls().empty());
}

// The command's status comes back as given, -1 included, and nothing is written to the console.
TEST_F(CommandTest, AdbSilentHandsBackTheStatusAndRestoresTheTitle) {
    fake::on_command("bin\\adb kill-server", 1);
    fake::on_command("bin\\adb start-server", -1);
    EXPECT_EQ(execute_adb_silent("kill-server"), 1);
    EXPECT_EQ(execute_adb_silent("start-server"), -1);
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"system bin\\adb kill-server", TITLE,
                                                       "system bin\\adb start-server", TITLE}));
    EXPECT_EQ(fake::console(), "");
}

// System commands issue no title, whether the pipe opens or not.
TEST_F(CommandTest, SystemCommandNeverTouchesTheTitle) {
    fake::on_pipe("ver", "Microsoft Windows\n");
    char *result = execute_system_command("ver");
    EXPECT_STREQ(result, "Microsoft Windows");
    std::free(result);
    fake::on_pipe_failure("nothing");
    EXPECT_EQ(execute_system_command("nothing"), nullptr);
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"popen ver", "pclose", "popen nothing"}));
}

TEST_F(CommandTest, PausePromptPrintsTheLineThenWaitsSilently) {
    show_pause_prompt("press");
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{"line press", "system pause >nul"}));
}

} // namespace
