/*
 * Runs the program's main entry end to end against the fake platform and checks both the console
 * text and the fake's ordered record of platform calls. WizardTest sets up a folder with every
 * runtime file in place and a device listing that reports one ready device, so a run reaches the
 * menu unless a test changes that. Table tests call fake::reset and then SetUp again for each row,
 * because a reset clears what SetUp placed, and then script their case before running. The tests
 * cover menu parsing, how the console input mode is switched off and put back, retries while
 * waiting for a device, refusal to run in the Windows or temp folder, the hand-over to an update,
 * and command-line arguments that change nothing.
 */
#include "test_support.h"
#include "wizard_texts.h"

#include <algorithm>
#include <cstring>
#include <functional>

// Declared here and called with a hand-built argv whose last entry is null, as a C main receives
// it.
int quarlix_main(int argc, char **argv);

namespace {

using namespace std::string_literals;
using texts::BANNER;
using texts::CONNECT_PROMPT;
using texts::CONNECTED;
using texts::FILES_CHECKED;
using texts::GOODBYE;
using texts::M2_RUN;
using texts::M3_RUN;
using texts::MENU;
using texts::NOT_CONNECTED;
using texts::REPROMPT;
using texts::TITLE;

// The default state every test starts from: all runtime files present and one scripted device
// listing, so the file check and connection wait pass at once.
class WizardTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        place_runtime_files();
        // A single answer for the device listing. Tests that need other device states reset the
        // fake and script their own answers without calling SetUp.
        fake::on_pipe("bin\\adb devices", "List of devices attached\nR58M\tdevice\n");
    }

    // The name is held in writable storage because main takes char**. An argc of 1 passes no
    // arguments.
    int run_wizard() {
        char name[] = "quarlix.exe";
        char *argv[] = {name, nullptr};
        return quarlix_main(1, argv);
    }

    // The status main returned, or the one the process ended with inside a
    // stage.
    int exit_status_of_run() {
        // The fake's exit is seen here as an ExitCalled exception carrying its status, so a stage
        // that ends the process and a normal return from main give one comparable value.
        try {
            return run_wizard();
        } catch (const fake::ExitCalled &exit) {
            return exit.status;
        }
    }
};

// With the choice 1, the console shows the banner, the file check, the connection, the menu, the
// M3 run and the goodbye, joined with nothing in between.
TEST_F(WizardTest, TypicalRunWithChoiceOne) {
    fake::set_input("1\n");
    EXPECT_EQ(run_wizard(), 0);
    EXPECT_EQ(fake::console(), std::string(BANNER) + FILES_CHECKED + CONNECT_PROMPT + CONNECTED +
                                   MENU + M3_RUN + GOODBYE);
    // DLLs from the system folder only, before anything can load one; then
    // the console set-up, before anything is shown.
    // QuickEdit goes off before the first console step, once a Ctrl+C
    // would put it back.
    std::vector<std::string> start(fake::calls().begin(), fake::calls().begin() + 10);
    // The first ten calls are compared whole, so an extra call before the title, or any
    // reordering, fails here.
    EXPECT_EQ(start, (std::vector<std::string>{"library_search", "environment", "get_console_mode",
                                               "interrupt_handler", "set_console_mode 0x1b7",
                                               "system chcp 65001 >nul", "output_code_page 65001",
                                               "system mode con: cols=68 lines=30 >nul 2>&1",
                                               "system color 02", TITLE}));
    // The exit prompt restores the title, then waits for a key; then the
    // console mode is put back.
    std::vector<std::string> calls = calls_but_log_lines();
    // Taken after the log's writes are dropped, so the compared tail does not depend on what gets
    // logged at the end.
    std::vector<std::string> end(calls.end() - 4, calls.end());
    EXPECT_EQ(end, (std::vector<std::string>{"line \n按任意键退出", TITLE, "system pause >nul",
                                             "set_console_mode 0x1f7"}));
}

// input is all of standard input. after_menu is the text expected between the menu and the
// goodbye, and it is empty when the choice only ends the run.
struct ChoiceCase {
    std::string input;
    std::string after_menu;
};

TEST_F(WizardTest, MenuDispatch) {
    const std::string reprompted = std::string(REPROMPT);
    // Only an exact 1 or 2, ended by a newline or by end of input, runs a flash. Blanks, a leading
    // zero, a dot, a carriage return, a NUL or a long run of digits ends the run without one. An
    // empty line reprompts once, and a second empty line ends the run: for "\n\n1\n" only one
    // reprompt is shown and the 1 is never reached.
    const ChoiceCase cases[] = {
        {"1\n", M3_RUN},
        {"2\n", M2_RUN},
        {"1", M3_RUN},
        {"3\n", ""},
        {" 1\n", ""},
        {"1 \n", ""},
        {"01\n", ""},
        {"1.\n", ""},
        {"4\n", ""},
        {"q\n", ""},
        {"1\r\n", ""},
        {"1111111111\n", ""},
        {"", ""},
        {"\n2\n", reprompted + M2_RUN},
        {"\n1", reprompted + M3_RUN},
        {"\n\n1\n", reprompted},
        {"\n", reprompted},
        // A NUL byte is part of the choice, not its end.
        {"1\0\n"s, ""},
        {"2\0"s, ""},
        {"\0\n"s, ""},
        {"\n\0"s + "1\n", reprompted},
    };
    // Each row needs a fresh fake, and SetUp is repeated because the reset removed its files and
    // its device answer.
    for (const ChoiceCase &c : cases) {
        fake::reset();
        SetUp();
        fake::set_input(c.input);
        EXPECT_EQ(run_wizard(), 0) << c.input;
        const std::string &console = fake::console();
        std::size_t menu = console.find(MENU);
        ASSERT_NE(menu, std::string::npos);
        // Compared to the end, so no other output may appear between the choice and the goodbye.
        EXPECT_EQ(console.substr(menu + MENU.size()), c.after_menu + GOODBYE) << c.input;
        // A row counts as flashed only when after_menu holds run text. A reprompt alone must leave
        // no system call to the device tool.
        bool flashed = !c.after_menu.empty() && c.after_menu != reprompted;
        EXPECT_EQ(fake::calls_of("system bin\\adb").empty(), !flashed) << c.input;
    }
}

// The console's input mode as a double-clicked program finds it on
// Windows 10, and the same with QuickEdit off and the extended flags set.
const unsigned CONSOLE_DEFAULT_MODE = 0x1f7;
// These are compared as whole call strings, so their spelling must match the fake's record
// exactly.
const std::string QUICK_EDIT_OFF = "set_console_mode 0x1b7";
const std::string PUT_BACK = "set_console_mode 0x1f7";

// script prepares the fake for one way the run can end. status is that way's end status. shown_by
// is a call made on that way, used to prove the mode is put back after it.
struct WayOutCase {
    const char *name;
    std::function<void()> script;
    int status;
    // A call that shows the run took this way out.
    std::string shown_by;
};

// A click in the window must not stop the run anywhere: QuickEdit is off from
// before the first console step until the last key has been read, and the
// earlier mode is back on every way out. The console text is the same as in
// a console whose mode cannot be read.
TEST_F(WizardTest, QuickEditIsOffForTheWholeRunAndPutBackOnEveryWayOut) {
    // Makes the system call of the given 1-based M3 step fail. M3_LINES is 0-based, so step 2 is
    // M3_LINES[1].
    auto fail_line = [](int step, int status) {
        return [step, status] { fake::fail_call("system " + M3_LINES[step - 1], 1, status); };
    };
    // Normal ends, a failed step, the exit choice, end of input, and three early stops: a missing
    // runtime file, the Windows folder and an update hand-over.
    const WayOutCase cases[] = {
        {"menu 1, every step works", [] { fake::set_input("1\n"); }, 0, "system " + M3_LINES[10]},
        {"menu 2, every step works", [] { fake::set_input("2\n"); }, 0, "system " + M3_LINES[10]},
        {"menu 1, a push fails",
         [fail_line] {
             fake::set_input("1\n");
             fail_line(2, 1)();
         },
         0, "line \n[错误]刷机未完成，执行失败的步骤: 2"},
        {"menu 3", [] { fake::set_input("3\n"); }, 0, "line \n按任意键退出"},
        {"end of input at the menu", [] { fake::set_input(""); }, 0, "line \n按任意键退出"},
        {"fatal stop: a runtime file cannot be fetched",
         [] {
             // With this file gone and nothing served for it, the file check ends the run with
             // status 1.
             fake::remove_path("mod\\adol_mmi.zip");
             fake::set_input("");
         },
         1, "line 下载必要的运行文件失败8"},
        {"the Windows folder refused",
         [] {
             fake::set_working_directory("C:\\Windows\\System32");
             fake::set_input("");
         },
         1, "line [错误]程序不能在Windows系统文件夹中运行"},
        {"hand-over to a newer program",
         [] {
             // A program path, its file, a served version-check answer and a valid signature
             // together make the run start update.bat and end with status 0.
             fake::set_program_path("C:\\Quarlix\\quarlix.exe");
             fake::write_file("C:\\Quarlix\\quarlix.exe", "running program");
             fake::serve(VERCHECK_URL, "new program");
             fake::set_signature_valid(true);
             fake::set_input("");
         },
         0, "start update.bat"},
    };
    // Each row runs twice. The first run has get_console_mode failing and records the console text
    // and status of a console whose mode cannot be read. The second run is normal, and both must
    // match, so switching QuickEdit off changes nothing the user sees.
    for (const WayOutCase &c : cases) {
        int status_without_mode = -1;
        fake::reset();
        SetUp();
        c.script();
        fake::fail_call("get_console_mode");
        status_without_mode = exit_status_of_run();
        const std::string console_without_mode = fake::console();

        fake::reset();
        SetUp();
        c.script();
        EXPECT_EQ(exit_status_of_run(), c.status) << c.name;
        EXPECT_EQ(status_without_mode, c.status) << c.name;
        EXPECT_EQ(fake::console(), console_without_mode) << c.name;
        // After every way out, the fake's mode is the default again.
        EXPECT_EQ(fake::console_mode(), CONSOLE_DEFAULT_MODE) << c.name;

        const std::vector<std::string> &calls = fake::calls();
        // Gives the index of the first exact match, or calls.size() when there is none. A missing
        // QUICK_EDIT_OFF therefore makes every `i > switched_off` check below fail.
        auto position = [&calls](const std::string &call) {
            return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) -
                                            calls.begin());
        };
        // Calls that show text, wait for the user or run something. Each one must fall strictly
        // between switching QuickEdit off and putting it back.
        auto shows_waits_or_runs = [](const std::string &call) {
            return call.rfind("line ", 0) == 0 || call.rfind("prompt ", 0) == 0 ||
                   call.rfind("system ", 0) == 0 || call.rfind("popen ", 0) == 0 ||
                   call.rfind("job ", 0) == 0 || call == "read_line";
        };
        std::size_t switched_off = position(QUICK_EDIT_OFF);
        std::size_t put_back = position(PUT_BACK);
        // Asserted first: if the restore were absent, put_back would equal calls.size(), and the
        // next comparison could pass for the wrong reason.
        ASSERT_LT(put_back, calls.size()) << c.name;
        EXPECT_LT(position(c.shown_by), put_back) << c.name;
        // Exactly one change off and one change back, on every way out, so no path restores the
        // mode twice.
        EXPECT_EQ(fake::calls_of("set_console_mode").size(), 2u) << c.name;
        for (std::size_t i = 0; i < calls.size(); i++) {
            if (shows_waits_or_runs(calls[i])) {
                EXPECT_TRUE(i > switched_off && i < put_back) << c.name << ": " << calls[i];
            }
        }
        // The maker sees it in the log, unless the run was refused before
        // the log was opened.
        if (fake::exists("quarlix.log")) {
            // The log is only missing when the run was refused before it opened, and the else
            // branch pins that to the Windows folder row alone.
            const std::string log = fake::read_file("quarlix.log");
            EXPECT_NE(log.find(" console input mode 0x1f7: QuickEdit off (0x1b7) for the run\r\n"),
                      std::string::npos)
                << c.name;
            EXPECT_NE(log.find(" console input mode 0x1f7: put back\r\n"), std::string::npos)
                << c.name;
        } else {
            EXPECT_EQ(std::string(c.name), "the Windows folder refused");
        }
    }
}

// console prepares the fake console. mode_calls lists, in order, every call whose text contains
// "console_mode". mode_afterwards is the fake's final mode. logged is a log line's text, matched
// between a leading blank and CRLF.
struct ModeCase {
    const char *name;
    std::function<void()> console;
    // The mode calls the run makes, in order.
    std::vector<std::string> mode_calls;
    unsigned mode_afterwards;
    const char *logged;
};

// A console whose mode cannot be read or changed, or that shows no QuickEdit
// to switch off, is left as it is; the flash runs all the same.
TEST_F(WizardTest, ConsoleModeIsLeftAloneWhenItCannotBeChanged) {
    // In every row the flash runs and the console text equals the typical run. When reading fails,
    // or no QuickEdit is shown, no set call is made. When the change is refused, no restore
    // follows it.
    const ModeCase cases[] = {
        {"standard input not a console",
         [] { fake::fail_call("get_console_mode"); },
         {"get_console_mode"},
         CONSOLE_DEFAULT_MODE,
         "console input mode: cannot be read, left alone"},
        {"the change refused",
         [] { fake::fail_call(QUICK_EDIT_OFF); },
         {"get_console_mode", QUICK_EDIT_OFF},
         CONSOLE_DEFAULT_MODE,
         "console input mode 0x1f7: QuickEdit cannot be switched off"},
        {"QuickEdit already off",
         [] { fake::set_console_mode(0x1b7); },
         {"get_console_mode"},
         0x1b7,
         "console input mode 0x1b7: no QuickEdit, left alone"},
        // Without the extended flags the console does not say whether
        // QuickEdit is on, and a mode put back without them would not bring
        // it back.
        {"no extended flags reported",
         [] { fake::set_console_mode(0x7); },
         {"get_console_mode"},
         0x7,
         "console input mode 0x7: no QuickEdit, left alone"},
    };
    for (const ModeCase &c : cases) {
        fake::reset();
        SetUp();
        fake::set_input("1\n");
        c.console();
        EXPECT_EQ(run_wizard(), 0) << c.name;
        EXPECT_EQ(fake::console(), std::string(BANNER) + FILES_CHECKED + CONNECT_PROMPT +
                                       CONNECTED + MENU + M3_RUN + GOODBYE)
            << c.name;
        // Filtering by substring catches both get and set calls, so an extra restore after a
        // refused change would show up as a third entry.
        std::vector<std::string> mode_calls;
        for (const std::string &call : fake::calls()) {
            if (call.find("console_mode") != std::string::npos) {
                mode_calls.push_back(call);
            }
        }
        EXPECT_EQ(mode_calls, c.mode_calls) << c.name;
        EXPECT_EQ(fake::console_mode(), c.mode_afterwards) << c.name;
        // The blank and the "\r\n" around the text make it match a whole message, not the start of
        // a longer one.
        EXPECT_NE(fake::read_file("quarlix.log").find(std::string(" ") + c.logged + "\r\n"),
                  std::string::npos)
            << c.name;
    }
}

// Ten digits are consumed by a single read_line and rejected as a whole, not taken as a 2 with
// leftovers, so no device command runs.
TEST_F(WizardTest, LongLineIsReadInOnePieceOfNine) {
    fake::set_input("2222222222\n");
    EXPECT_EQ(run_wizard(), 0);
    EXPECT_EQ(fake::calls_of("read_line").size(), 1u);
    EXPECT_TRUE(fake::calls_of("system bin\\adb").empty());
}

// Four queued answers: an empty list, an unauthorized device, a failed pipe, then a ready device.
// Each of the first three shows its message and a retry prompt. Choice 3 then ends the run without
// a flash.
TEST_F(WizardTest, DeviceWaitRetriesUntilADeviceIsListed) {
    // Reset without SetUp, so SetUp's ready-device answer is not queued ahead of these.
    fake::reset();
    place_runtime_files();
    fake::on_pipe("bin\\adb devices", "List of devices attached\n");
    fake::on_pipe("bin\\adb devices", "List of devices attached\nR58M\tunauthorized\n");
    fake::on_pipe_failure("bin\\adb devices");
    fake::on_pipe("bin\\adb devices", "List of devices attached\nR58M\tdevice\n");
    fake::set_input("3\n");
    EXPECT_EQ(run_wizard(), 0);
    const std::string retry = "按任意键重新检测\n";
    EXPECT_EQ(fake::console(), std::string(BANNER) + FILES_CHECKED + CONNECT_PROMPT +
                                   NOT_CONNECTED + retry + NOT_CONNECTED + retry +
                                   "正在检测 ADB 连接状态......\n无法执行ADB命令\n" + retry +
                                   CONNECTED + MENU + GOODBYE);
    // Every retry pause is followed by the title.
    const std::vector<std::string> calls = calls_but_log_lines();
    int retries = 0;
    // The loop stops two short of the end so that i + 2 stays in range. Each retry prompt must be
    // followed at once by the pause and the title.
    for (std::size_t i = 0; i + 2 < calls.size(); i++) {
        if (calls[i] == "line 按任意键重新检测") {
            retries++;
            EXPECT_EQ(calls[i + 1], "system pause >nul");
            EXPECT_EQ(calls[i + 2], TITLE);
        }
    }
    EXPECT_EQ(retries, 3);
}

// Nothing is placed after the reset, so the first runtime file is missing and not served. The run
// exits with 1 before the menu, and the closing pause reads no input line.
TEST_F(WizardTest, MissingFileThatCannotBeFetchedEndsWithStatusOne) {
    fake::reset();
    fake::set_input("1\n");
    EXPECT_EQ(exit_status_of([this] { run_wizard(); }), 1);
    EXPECT_EQ(fake::console(), std::string(BANNER) +
                                   "正在检查文件......\n下载必要的运行文件失败1\n\n按任意键退出\n");
    EXPECT_TRUE(fake::calls_of("read_line").empty());
}

TEST_F(WizardTest, AppliedUpdateEndsBeforeTheFileCheck) {
    fake::serve("https://update.quarlix.test/quarlix/fw/vercheck.php?dev=ADOL_TO_M3&ver=2025.12.02",
                "new program");
    fake::set_signature_valid(true);
    fake::write_file("C:\\Quarlix\\quarlix.exe", "running program");
    EXPECT_EQ(exit_status_of([this] { run_wizard(); }), 0);
    EXPECT_EQ(fake::console(), BANNER);
    EXPECT_TRUE(fake::exists("update.bat"));
    EXPECT_TRUE(fake::calls_of("stat bin").empty());
}

// working_directory and windows_directory are what the fake reports. refused tells whether the run
// must stop at the folder check.
struct FolderCase {
    const char *working_directory;
    const char *windows_directory;
    bool refused;
};

// Run as administrator, a program starts in the system folder. Nothing may
// be asked, fetched or created there.
TEST_F(WizardTest, NeverRunsInTheWindowsFolder) {
    // Refused when the working folder is the Windows folder or lies inside it, compared without
    // regard to case and with or without a trailing separator. Names that only begin alike, such
    // as "C:\Win", pass, and an empty path on either side disables the check.
    const FolderCase cases[] = {
        {"C:\\Windows\\System32", "C:\\Windows", true},
        {"C:\\Windows", "C:\\Windows", true},
        {"c:\\WINDOWS\\system32\\drivers", "C:\\Windows", true},
        {"C:\\Windows\\System32", "C:\\Windows\\", true},
        {"C:\\WindowsApps", "C:\\Windows", false},
        {"C:\\Win", "C:\\Windows", false},
        {"D:\\Quarlix\\Windows", "C:\\Windows", false},
        {"D:\\Quarlix", "C:\\Windows", false},
        // Without both paths nothing shows that it is the system folder.
        {"", "C:\\Windows", false},
        {"C:\\Windows\\System32", "", false},
    };
    for (const FolderCase &c : cases) {
        fake::reset();
        SetUp();
        fake::set_working_directory(c.working_directory);
        fake::set_windows_directory(c.windows_directory);
        fake::set_input("3\n");
        std::vector<std::string> before = fake::list_tree();
        // exit_status_of gives -1 when the lambda returns without an exit, which is what the rows
        // that are not refused expect.
        int status = exit_status_of([this] { EXPECT_EQ(run_wizard(), 0); });
        if (c.refused) {
            EXPECT_EQ(status, 1) << c.working_directory;
            // The banner is cut just after the first newline of its last blank line. For "A\n\nB",
            // that keeps "A\n", so the banner's final part is not shown before the refusal.
            EXPECT_EQ(fake::console(),
                      BANNER.substr(0, BANNER.rfind("\n\n") + 1) +
                          "[错误]程序不能在Windows系统文件夹中运行\n"
                          "请把程序放到一个普通文件夹（例如 D:\\Quarlix）中直接双击运行，"
                          "不要以管理员身份运行\n" +
                          GOODBYE)
                << c.working_directory;
            // No file is created, the program's path is never asked for, and exit 1 is the very
            // last call.
            EXPECT_EQ(fake::list_tree(), before) << c.working_directory;
            EXPECT_TRUE(fake::calls_of("program_path").empty()) << c.working_directory;
            EXPECT_EQ(fake::calls().back(), "exit 1") << c.working_directory;
        } else {
            EXPECT_EQ(status, -1) << c.working_directory;
            EXPECT_EQ(fake::console(), std::string(BANNER) + FILES_CHECKED + CONNECT_PROMPT +
                                           CONNECTED + MENU + GOODBYE)
                << c.working_directory;
        }
    }
}

// long_forms feeds the fake's long-path lookup. logged is the tail expected after NO_CHECK, or
// null for no such line. An empty profile_directory stands for a profile folder that cannot be
// had.
struct TempCase {
    const char *name;
    const char *program_path;
    const char *temp_directory;
    // What GetLongPathNameW makes of short 8.3 names: {short, long}.
    std::vector<std::pair<std::string, std::string>> long_forms;
    const char *working_directory;
    bool refused;
    // The log's line on a temp folder that is none to refuse, or none.
    const char *logged = nullptr;
    const char *profile_directory = "C:\\Users\\user";
    const char *windows_directory = "C:\\Windows";
};

const char *const TEMP = "C:\\Users\\user\\AppData\\Local\\Temp\\";
// The common start of every log line that tells why the temp folder was not checked.
const char *const NO_CHECK = "temp folder check: skipped, the temp folder is ";

// Double-clicked inside a zip, the program is a copy in the temp folder: it
// stops before it fetches, creates or logs anything. Only the program's own
// path counts, in its long form, against the temp folder's, as whole parts
// without regard to case. A temp folder that holds the user's own folders
// (a drive root, the profile folder GetTempPathW falls back on, a folder
// above it, the Windows folder or one above it) is no temp folder to
// refuse: the run goes on, and its log says why there was no check.
TEST_F(WizardTest, NeverRunsFromTheTempFolder) {
    // Paths are matched part by part, so "Local\Temp2" and "Local\Temp Files" are not inside
    // "Local\Temp\". ADMINI~2 resolves to another user's folder, so it is not inside the temp
    // folder. Without a profile folder, a temp folder at the profile is refused like any other.
    const TempCase cases[] = {
        {"Explorer's copy of a file in a zip",
         "C:\\Users\\user\\AppData\\Local\\Temp\\Temp1_quarlix-2025.12.02-win64.zip\\quarlix.exe",
         TEMP,
         {},
         "C:\\Users\\user\\AppData\\Local\\Temp\\Temp1_quarlix-2025.12.02-win64.zip",
         true},
        {"straight in the temp folder",
         "C:\\Users\\user\\AppData\\Local\\Temp\\quarlix.exe",
         TEMP,
         {},
         "C:\\Quarlix",
         true},
        {"the temp folder named in its short form",
         "C:\\Users\\Administrator\\AppData\\Local\\Temp\\7zO4A1B2C3D\\quarlix.exe",
         "C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\",
         {{"C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\",
           "C:\\Users\\Administrator\\AppData\\Local\\Temp\\"}},
         "C:\\Quarlix",
         true},
        {"the program named in its short form",
         "C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\Rar$EXa1.234\\quarlix.exe",
         "C:\\Users\\Administrator\\AppData\\Local\\Temp\\",
         {{"C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\Rar$EXa1.234\\quarlix.exe",
           "C:\\Users\\Administrator\\AppData\\Local\\Temp\\Rar$EXa1.234\\quarlix.exe"}},
         "C:\\Quarlix",
         true},
        {"both in short form, another case",
         "c:\\users\\ADMINI~1\\appdata\\local\\TEMP\\x\\QUARLIX.EXE",
         "C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\",
         {{"c:\\users\\ADMINI~1\\appdata\\local\\TEMP\\x\\QUARLIX.EXE",
           "c:\\users\\administrator\\appdata\\local\\TEMP\\x\\QUARLIX.EXE"},
          {"C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\",
           "C:\\Users\\Administrator\\AppData\\Local\\Temp\\"}},
         "C:\\Quarlix",
         true},
        {"a folder that only begins like it",
         "C:\\Users\\user\\AppData\\Local\\Temp2\\quarlix.exe",
         TEMP,
         {},
         "C:\\Quarlix",
         false},
        {"a folder that begins like it, with a blank",
         "C:\\Users\\user\\AppData\\Local\\Temp Files\\quarlix.exe",
         TEMP,
         {},
         "C:\\Quarlix",
         false},
        {"the short form of another user's folder",
         "C:\\Users\\ADMINI~2\\AppData\\Local\\Temp\\x\\quarlix.exe",
         "C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\",
         {{"C:\\Users\\ADMINI~1\\AppData\\Local\\Temp\\",
           "C:\\Users\\Administrator\\AppData\\Local\\Temp\\"},
          {"C:\\Users\\ADMINI~2\\AppData\\Local\\Temp\\x\\quarlix.exe",
           "C:\\Users\\Administrator.PC\\AppData\\Local\\Temp\\x\\quarlix.exe"}},
         "C:\\Quarlix",
         false},
        {"an ordinary folder", "D:\\Quarlix\\quarlix.exe", TEMP, {}, "D:\\Quarlix", false},
        // An archiver's working folder says nothing: the program's file
        // tells.
        {"only the working folder in the temp folder",
         "D:\\Quarlix\\quarlix.exe",
         TEMP,
         {},
         "C:\\Users\\user\\AppData\\Local\\Temp\\x",
         false},
        {"no temp folder to be had",
         "C:\\Users\\user\\AppData\\Local\\Temp\\x\\quarlix.exe",
         "",
         {},
         "C:\\Quarlix",
         false},
        {"no program path to be had", "", TEMP, {}, "C:\\Quarlix", false},
        {"a drive root (a RAM disk), the program on that drive",
         "R:\\Quarlix\\quarlix.exe",
         "R:\\",
         {},
         "R:\\Quarlix",
         false,
         "a drive root: R:\\"},
        {"a share's root, the program on that share",
         "\\\\nas\\tools\\Quarlix\\quarlix.exe",
         "\\\\nas\\tools\\",
         {},
         "\\\\nas\\tools\\Quarlix",
         false,
         "a drive root: \\\\nas\\tools\\"},
        {"a folder of a share",
         "\\\\nas\\tools\\Temp\\x\\quarlix.exe",
         "\\\\nas\\tools\\Temp\\",
         {},
         "C:\\Quarlix",
         true},
        {"the profile folder (TMP and TEMP unset), the program on the Desktop",
         "C:\\Users\\user\\Desktop\\quarlix\\quarlix.exe",
         "C:\\Users\\user\\",
         {},
         "C:\\Users\\user\\Desktop\\quarlix",
         false,
         "the user's profile folder or lies above it: C:\\Users\\user\\"},
        {"the profile folder in its short form, in another case",
         "C:\\Users\\Administrator\\Downloads\\quarlix.exe",
         "C:\\USERS\\ADMINI~1\\",
         {{"C:\\USERS\\ADMINI~1\\", "C:\\USERS\\Administrator\\"}},
         "C:\\Quarlix",
         false,
         "the user's profile folder or lies above it: C:\\USERS\\Administrator\\",
         "C:\\Users\\Administrator"},
        {"a folder above the profile folder",
         "C:\\Users\\user\\Downloads\\quarlix.exe",
         "C:\\Users",
         {},
         "C:\\Quarlix",
         false,
         "the user's profile folder or lies above it: C:\\Users"},
        {"the Windows folder (nothing else set)",
         "C:\\Windows\\Quarlix\\quarlix.exe",
         "C:\\Windows\\",
         {},
         "C:\\Quarlix",
         false,
         "the Windows folder or lies above it: C:\\Windows\\"},
        {"a folder above the Windows folder",
         "C:\\OS\\Tools\\quarlix.exe",
         "C:\\OS\\",
         {},
         "C:\\Quarlix",
         false,
         "the Windows folder or lies above it: C:\\OS\\",
         "C:\\Users\\user",
         "C:\\OS\\Windows"},
        {"the system's own temp folder, the program inside",
         "C:\\Windows\\Temp\\Temp1_quarlix.zip\\quarlix.exe",
         "C:\\Windows\\Temp\\",
         {},
         "C:\\Quarlix",
         true},
        {"the profile folder that cannot be had, an ordinary temp folder",
         "C:\\Users\\user\\AppData\\Local\\Temp\\x\\quarlix.exe",
         TEMP,
         {},
         "C:\\Quarlix",
         true,
         nullptr,
         ""},
        {"the profile folder that cannot be had, the temp folder at it",
         "C:\\Users\\user\\Desktop\\quarlix.exe",
         "C:\\Users\\user\\",
         {},
         "C:\\Quarlix",
         true,
         nullptr,
         ""},
    };
    for (const TempCase &c : cases) {
        fake::reset();
        SetUp();
        fake::set_program_path(c.program_path);
        fake::set_temp_directory(c.temp_directory);
        // Registers each short-to-long pair of the row before the run asks for long forms.
        for (const auto &[short_form, long_form] : c.long_forms) {
            fake::set_long_path(short_form, long_form);
        }
        fake::set_working_directory(c.working_directory);
        fake::set_profile_directory(c.profile_directory);
        fake::set_windows_directory(c.windows_directory);
        fake::set_input("3\n");
        std::vector<std::string> before = fake::list_tree();
        int status = exit_status_of([this] { EXPECT_EQ(run_wizard(), 0); });
        if (c.refused) {
            EXPECT_EQ(status, 1) << c.name;
            EXPECT_EQ(fake::console(), BANNER.substr(0, BANNER.rfind("\n\n") + 1) +
                                           texts::TEMP_FOLDER_REFUSED + GOODBYE)
                << c.name;
            // Nothing fetched, made or logged; one key, and the console mode
            // is back.
            EXPECT_EQ(fake::list_tree(), before) << c.name;
            EXPECT_FALSE(fake::exists("quarlix.log")) << c.name;
            EXPECT_TRUE(fake::calls_of("job").empty()) << c.name;
            // One pause: the refusal waits for a single key before exit 1.
            EXPECT_EQ(fake::calls_of("system pause").size(), 1u) << c.name;
            EXPECT_EQ(fake::console_mode(), CONSOLE_DEFAULT_MODE) << c.name;
            EXPECT_EQ(fake::calls().back(), "exit 1") << c.name;
        } else {
            EXPECT_EQ(status, -1) << c.name;
            EXPECT_EQ(fake::console(), std::string(BANNER) + FILES_CHECKED + CONNECT_PROMPT +
                                           CONNECTED + MENU + GOODBYE)
                << c.name;
            std::vector<std::string> logged;
            const std::string log = fake::read_file("quarlix.log");
            // Collects every temp folder check line, from just after its leading blank up to its
            // CRLF. A null logged expects none, and any other value expects exactly one.
            for (std::size_t at = log.find(" temp folder check: "); at != std::string::npos;
                 at = log.find(" temp folder check: ", at + 1)) {
                logged.push_back(log.substr(at + 1, log.find("\r\n", at) - at - 1));
            }
            EXPECT_EQ(logged, c.logged != nullptr
                                  ? std::vector<std::string>{NO_CHECK + std::string(c.logged)}
                                  : std::vector<std::string>{})
                << c.name;
        }
    }
}

// Runs once without arguments and once with "--help" and "1". The whole call record must be
// identical, so the arguments are neither read as a choice nor shown.
TEST_F(WizardTest, CommandLineArgumentsChangeNothing) {
    fake::set_input("2\n");
    EXPECT_EQ(run_wizard(), 0);
    std::vector<std::string> plain = fake::calls();

    fake::reset();
    SetUp();
    fake::set_input("2\n");
    char name[] = "quarlix.exe";
    char flag[] = "--help";
    char choice[] = "1";
    char *argv[] = {name, flag, choice, nullptr};
    // argc is 3, counting the three entries before the null one.
    EXPECT_EQ(quarlix_main(3, argv), 0);
    EXPECT_EQ(fake::calls(), plain);
}

} // namespace
