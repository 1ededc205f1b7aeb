// What the run holds off while it works: Ctrl+C during the flash, and sleep
// while the file check fetches and while the flash runs; and what a Ctrl+C
// at any other moment leaves behind.

#include "test_support.h"
#include "wizard_texts.h"

#include <algorithm>
#include <functional>

int quarlix_main(int argc, char **argv);

namespace {

const unsigned CONSOLE_DEFAULT_MODE = 0x1f7;
const std::string EXIT_PROMPT_LINE = "line \n按任意键退出";

class CtrlCAndSleepTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        place_runtime_files();
        fake::on_pipe("bin\\adb devices", "List of devices attached\nR58M\tdevice\n");
    }

    // The status the run ended with: main's, exit_process's, or -2 when it
    // was ended from outside.
    int run_wizard() {
        char name[] = "quarlix.exe";
        char *argv[] = {name, nullptr};
        try {
            return quarlix_main(1, argv);
        } catch (const fake::ExitCalled &exit) {
            return exit.status;
        } catch (const fake::Killed &) {
            return -2;
        }
    }
};

// Every recorded call but the log's lines, and where a call first and last
// stands among them (the list's size when it is not there).
struct Calls {
    std::vector<std::string> list = calls_but_log_lines();

    std::size_t first(const std::string &call) const {
        return static_cast<std::size_t>(std::find(list.begin(), list.end(), call) - list.begin());
    }
    std::size_t last(const std::string &call) const {
        auto found = std::find(list.rbegin(), list.rend(), call);
        return found == list.rend() ? list.size()
                                    : static_cast<std::size_t>(list.rend() - found - 1);
    }
};

// A command line of either flash profile.
bool is_flash_line(const std::string &call) {
    return call == "system rd /s /q mmi >nul 2>&1" || call.rfind("system bin\\adb ", 0) == 0 ||
           call.rfind("system bin\\7z ", 0) == 0;
}

struct OutcomeCase {
    const char *name;
    std::function<void()> script;
    bool flashes;
};

// From the answer "1" or "2" until the flash has ended, whatever its
// outcome, Ctrl+C reaches neither the program nor its children; before the
// exit prompt it does again. No other answer holds it off at all.
TEST_F(CtrlCAndSleepTest, CtrlCIsIgnoredExactlyFromTheAnswerToTheEndOfTheFlash) {
    auto failing = [](int step, int status) {
        return [step, status] { fake::fail_call("system " + M3_LINES[step - 1], 1, status); };
    };
    const OutcomeCase cases[] = {
        {"menu 1, every step works", [] { fake::set_input("1\n"); }, true},
        {"menu 2, every step works", [] { fake::set_input("2\n"); }, true},
        {"menu 2 after the re-prompt", [] { fake::set_input("\n2\n"); }, true},
        {"menu 1, the unpack fails",
         [] {
             fake::set_input("1\n");
             fake::on_command(M3_LINES[4], 2);
         },
         true},
        {"menu 1, the payload push fails",
         [failing] {
             fake::set_input("1\n");
             failing(2, 1)();
         },
         true},
        {"menu 1, the nv save fails",
         [failing] {
             fake::set_input("1\n");
             failing(10, 1)();
         },
         true},
        {"menu 1, the reboot command fails",
         [failing] {
             fake::set_input("1\n");
             failing(11, 1)();
         },
         true},
        {"menu 3", [] { fake::set_input("3\n"); }, false},
        {"end of input at the menu", [] { fake::set_input(""); }, false},
    };
    for (const OutcomeCase &c : cases) {
        fake::reset();
        SetUp();
        c.script();
        EXPECT_EQ(run_wizard(), 0) << c.name;
        EXPECT_FALSE(fake::ctrl_c_ignored()) << c.name;
        Calls calls;
        if (!c.flashes) {
            EXPECT_TRUE(fake::calls_of("ignore_ctrl_c").empty()) << c.name;
            continue;
        }
        EXPECT_EQ(fake::calls_of("ignore_ctrl_c "), (std::vector<std::string>{"on", "off"}))
            << c.name;
        std::size_t on = calls.first("ignore_ctrl_c on");
        std::size_t off = calls.first("ignore_ctrl_c off");
        // Right after the answer is read, before the heading; put back after
        // the flash's last command and message, before the exit prompt.
        EXPECT_EQ(on, calls.last("read_line") + 1) << c.name;
        EXPECT_LT(off, calls.first(EXIT_PROMPT_LINE)) << c.name;
        for (std::size_t i = 0; i < calls.list.size(); i++) {
            bool flash_work =
                is_flash_line(calls.list[i]) || (calls.list[i].rfind("line ", 0) == 0 && i > on &&
                                                 calls.list[i] != EXIT_PROMPT_LINE);
            if (flash_work) {
                EXPECT_TRUE(i > on && i < off) << c.name << ": " << calls.list[i];
            }
        }
    }
}

// A Ctrl+C pressed during any step of the flash changes nothing: every step
// runs, the console reads as without it, and the device is rebooted.
TEST_F(CtrlCAndSleepTest, CtrlCDuringAnyFlashStepIsIgnored) {
    fake::set_input("1\n");
    ASSERT_EQ(run_wizard(), 0);
    const std::string undisturbed_console = fake::console();
    const std::vector<std::string> undisturbed_commands = fake::calls_of("system ");

    for (std::size_t step = 1; step <= M3_LINES.size(); step++) {
        fake::reset();
        SetUp();
        fake::set_input("1\n");
        // Steps 4 and 7 are the same line: its second run is step 7.
        fake::press_during("system " + M3_LINES[step - 1], fake::Key::CTRL_C, step == 7 ? 2 : 1);
        EXPECT_EQ(run_wizard(), 0) << "step " << step;
        EXPECT_EQ(fake::calls_of("ctrl_c"), (std::vector<std::string>{" ignored"}))
            << "step " << step;
        EXPECT_EQ(fake::console(), undisturbed_console) << "step " << step;
        EXPECT_EQ(fake::calls_of("system "), undisturbed_commands) << "step " << step;
    }
}

struct KeyCase {
    const char *name;
    std::function<void()> script;
    std::string during;
    fake::Key key;
    int occurrence;
};

// Outside the flash, Ctrl+C (and Ctrl+Break at any time) ends the run as
// Windows' default does, but the console's earlier input mode is back first:
// a command window the user started the program from keeps QuickEdit.
TEST_F(CtrlCAndSleepTest, CtrlCOutsideTheFlashEndsTheRunWithTheModePutBack) {
    const RuntimeRow &adb = RUNTIME_ROWS[0];
    const KeyCase cases[] = {
        {"Ctrl+C at the first pause", [] { fake::set_input("1\n"); }, "system pause >nul",
         fake::Key::CTRL_C, 1},
        {"Ctrl+C during a download",
         [adb] {
             fake::remove_path("bin");
             fake::remove_path("mod");
             serve_runtime_files();
             fake::set_input("1\n");
         },
         "wait " + download_line(adb.url, std::string(adb.local_path) + ".tmp"), fake::Key::CTRL_C,
         1},
        {"Ctrl+C during the device check", [] { fake::set_input("1\n"); }, "popen bin\\adb devices",
         fake::Key::CTRL_C, 1},
        {"Ctrl+C at the menu", [] { fake::set_input("1\n"); }, "read_line", fake::Key::CTRL_C, 1},
        {"Ctrl+C at the exit prompt after a flash", [] { fake::set_input("1\n"); },
         "system pause >nul", fake::Key::CTRL_C, 3},
        {"Ctrl+Break during a flash step", [] { fake::set_input("1\n"); }, "system " + M3_LINES[1],
         fake::Key::CTRL_BREAK, 1},
        // The two edges: the handler knows of a mode to put back before the
        // switch is made, and until the mode is back.
        {"Ctrl+C while QuickEdit is switched off", [] { fake::set_input("1\n"); },
         "set_console_mode 0x1b7", fake::Key::CTRL_C, 1},
        {"Ctrl+C while the mode is put back at the end", [] { fake::set_input("3\n"); },
         "set_console_mode 0x1f7", fake::Key::CTRL_C, 1},
    };
    for (const KeyCase &c : cases) {
        fake::reset();
        SetUp();
        c.script();
        fake::press_during(c.during, c.key, c.occurrence);
        EXPECT_EQ(run_wizard(), -2) << c.name;
        EXPECT_EQ(fake::console_mode(), CONSOLE_DEFAULT_MODE) << c.name;
        const std::vector<std::string> &calls = fake::calls();
        const std::string pressed = c.key == fake::Key::CTRL_C ? "ctrl_c" : "ctrl_break";
        auto at = std::find(calls.begin(), calls.end(), pressed);
        ASSERT_NE(at, calls.end()) << c.name;
        // The handler puts the mode back and does nothing else.
        EXPECT_EQ(std::vector<std::string>(at, calls.end()),
                  (std::vector<std::string>{pressed, "set_console_mode 0x1f7"}))
            << c.name;
    }
}

// A console that had no QuickEdit to switch off needs nothing put back: the
// key ends the run and the mode is as it was.
TEST_F(CtrlCAndSleepTest, CtrlCWithQuickEditLeftAloneChangesNoMode) {
    fake::set_console_mode(0x1b7);
    fake::set_input("1\n");
    fake::press_during("system pause >nul", fake::Key::CTRL_C);
    EXPECT_EQ(run_wizard(), -2);
    EXPECT_EQ(fake::console_mode(), 0x1b7u);
    EXPECT_TRUE(fake::calls_of("set_console_mode").empty());
}

struct AwakeCase {
    const char *name;
    std::function<void()> script;
    int status;
    // Whether the file check fetched, and whether a flash ran.
    bool fetches;
    bool flashes;
};

// The computer is kept awake while the file check fetches and while a flash
// runs, and at no other time: not for the update check, and never while a
// prompt waits for the user (the two pauses, the device wait's retry, the
// menu and its re-prompt, the exit prompt, the fatal stop's prompt). Every
// way out leaves it free to sleep.
TEST_F(CtrlCAndSleepTest, AwakeOnlyWhileTheFileCheckFetchesAndWhileAFlashRuns) {
    auto fresh = [] {
        fake::remove_path("bin");
        fake::remove_path("mod");
        serve_runtime_files();
    };
    const AwakeCase cases[] = {
        {"menu 1", [] { fake::set_input("1\n"); }, 0, false, true},
        {"menu 2 in a fresh folder",
         [fresh] {
             fresh();
             fake::set_input("2\n");
         },
         0, true, true},
        {"a fresh folder, menu 3",
         [fresh] {
             fresh();
             fake::set_input("3\n");
         },
         0, true, false},
        {"menu 1 after the re-prompt and a device wait with a retry",
         [] {
             fake::on_pipe("bin\\adb devices", "List of devices attached\n");
             fake::on_pipe("bin\\adb devices", "List of devices attached\nR58M\tdevice\n");
             fake::set_input("\n1\n");
         },
         0, false, true},
        {"menu 1, a push fails",
         [] {
             fake::set_input("1\n");
             fake::fail_call("system " + M3_LINES[5], 1, 1);
         },
         0, false, true},
        {"menu 3", [] { fake::set_input("3\n"); }, 0, false, false},
        {"end of input at the menu", [] { fake::set_input(""); }, 0, false, false},
        {"fatal stop: a runtime file cannot be fetched",
         [] {
             fake::remove_path("mod\\adol_mmi.zip");
             fake::set_input("");
         },
         1, true, false},
        {"an update on offer, handed over",
         [] {
             fake::write_file("C:\\Quarlix\\quarlix.exe", "running program");
             fake::serve(VERCHECK_URL, "new program");
             fake::set_signature_valid(true);
         },
         0, false, false},
        {"an update on offer, not newer; a fresh folder",
         [fresh] {
             fresh();
             fake::serve(VERCHECK_URL, "new program");
             fake::set_file_version("quarlix_installer.tmp", {2025, 12, 2, 0});
             fake::set_input("3\n");
         },
         0, true, false},
        {"the Windows folder refused",
         [] {
             fake::set_working_directory("C:\\Windows\\System32");
             fake::set_input("");
         },
         1, false, false},
    };
    for (const AwakeCase &c : cases) {
        fake::reset();
        SetUp();
        c.script();
        EXPECT_EQ(run_wizard(), c.status) << c.name;
        EXPECT_FALSE(fake::kept_awake()) << c.name;
        bool awake = false;
        bool fetched = false;
        bool flashed = false;
        for (const std::string &call : calls_but_log_lines()) {
            if (call == "awake on" || call == "awake off") {
                awake = call == "awake on";
            } else if (call == "system pause >nul" || call == "read_line") {
                EXPECT_FALSE(awake) << c.name << ": a prompt while awake";
            } else if (call.rfind("job ", 0) == 0) {
                bool row = call.find(":88/quarlix/fw/") != std::string::npos;
                fetched = fetched || row;
                EXPECT_EQ(awake, row) << c.name << ": " << call;
            } else if (is_flash_line(call)) {
                flashed = true;
                EXPECT_TRUE(awake) << c.name << ": " << call;
            }
        }
        EXPECT_EQ(fetched, c.fetches) << c.name;
        EXPECT_EQ(flashed, c.flashes) << c.name;
    }
}

} // namespace
