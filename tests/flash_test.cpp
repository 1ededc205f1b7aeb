#include "command/log.h"
#include "device/device.h"
#include "test_support.h"
#include "wizard_texts.h"

#include <filesystem>

namespace {

const std::vector<std::string> M2_LINES = {
    "bin\\adb shell \"mount -o remount,rw /\" >nul 2>&1",
    "bin\\adb push  mod\\adol_zte_mifi /sbin/zte_mifi >nul 2>&1",
    "bin\\adb shell \"chmod 755 /sbin/zte_mifi\" >nul 2>&1",
    "rd /s /q mmi >nul 2>&1",
    "bin\\7z x -y mod\\adol_mmi.zip >nul 2>&1",
    "bin\\adb push mmi /etc_ro/ >nul 2>&1",
    "rd /s /q mmi >nul 2>&1",
    "bin\\adb shell \"sed -i 's/mmi_show_pagetab=page0+page1+page2+page3+page4+page5/"
    "mmi_show_pagetab=page1+page3/g' `grep -rl . /etc_ro/default/`\" >nul 2>&1",
    "bin\\adb shell \"nv set mmi_show_pagetab=page1+page3\" >nul 2>&1",
    "bin\\adb shell \"nv save\" >nul 2>&1",
    "bin\\adb shell \"reboot\" >nul 2>&1",
};

const char *const M3_HEADING = "\n华硕a豆M2刷成信翼M3屏幕UI，显示流量及按键切卡\n";
const char *const M3_DONE = "\n已完成，设备自动重启，请用按键切换一遍eSim/Sim\n";
const char *const M2_HEADING = "\n华硕a豆M2刷回a豆M2屏幕UI\n";
const char *const M2_DONE = "\n已完成，设备自动重启\n";
const char *const NOT_REBOOTED =
    "设备未重启，请确认设备已通过USB连接电脑并开机，然后重新运行本程序\n";
const char *const STORAGE_ADVICE = "如果每次都在同一步失败，可能是设备存储空间不足或文件只读\n";
const char *const REBOOT_BY_HAND = "如果设备没有自动重启，请手动重启设备\n";

// 7-Zip unpacks the archive's top-level mmi folder into the working directory.
void unpack_archives() {
    for (const char *line :
         {"bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1", "bin\\7z x -y mod\\adol_mmi.zip >nul 2>&1"}) {
        fake::on_command(line, [] {
            fake::write_file("mmi\\res\\page.png", "png");
            return 0;
        });
    }
}

// The lines of the given steps, in that order.
std::vector<std::string> lines_of(const std::vector<std::string> &lines,
                                  std::initializer_list<int> steps) {
    std::vector<std::string> chosen;
    for (int step : steps) {
        chosen.push_back(lines[step - 1]);
    }
    return chosen;
}

const char *const PREPARATION_FAILED = "\n[错误]无法在当前文件夹解压界面文件，设备未做任何改动\n"
                                       "请确认当前文件夹可以写入，然后重新运行本程序\n";

using FlashTest = FakePlatformTest;

// The computer's two steps come first; the device then receives its commands
// in the order of the table.
TEST_F(FlashTest, EachProfileUnpacksFirstThenRunsTheDeviceStepsAndReboots) {
    struct ProfileCase {
        const FlashProfile *profile;
        const std::vector<std::string> *lines;
        std::string console;
    } cases[] = {
        {&M3_PROFILE, &M3_LINES, std::string(M3_HEADING) + M3_DONE},
        {&M2_PROFILE, &M2_LINES, std::string(M2_HEADING) + M2_DONE},
    };
    for (const ProfileCase &c : cases) {
        fake::reset();
        unpack_archives();
        fake::write_file("mmi\\stale\\old.txt", "from an earlier run");
        run_flash_profile(*c.profile);
        EXPECT_EQ(fake::calls_of("system "),
                  lines_of(*c.lines, {4, 5, 1, 2, 3, 6, 7, 8, 9, 10, 11}));
        EXPECT_EQ(fake::console(), c.console);
        EXPECT_FALSE(fake::exists("mmi"));
        EXPECT_TRUE(fake::calls_of("title").empty());
    }
}

// A folder that cannot be written or an archive that does not unpack leaves
// the device as it was, and nothing of the unpack behind.
struct PreparationCase {
    const char *name;
    std::function<void()> script;
    std::vector<std::string> lines;
    bool mmi_left;
};

TEST_F(FlashTest, AFailedUnpackSendsNothingToTheDevice) {
    const PreparationCase cases[] = {
        {"mmi cannot be removed",
         [] {
             fake::write_file("mmi\\locked.txt", "in use");
             fake::on_command("rd /s /q mmi >nul 2>&1", 5);
         },
         lines_of(M3_LINES, {4}), true},
        {"archive damaged: 7-Zip fails half way",
         [] {
             fake::on_command(M3_LINES[4], [] {
                 fake::write_file("mmi\\res\\half.png", "pn");
                 return 2;
             });
         },
         lines_of(M3_LINES, {4, 5, 7}), false},
        {"7-Zip cannot start", [] { fake::on_command(M3_LINES[4], 9009); },
         lines_of(M3_LINES, {4, 5, 7}), false},
        {"archive holds no mmi", [] { fake::on_command(M3_LINES[4], 0); },
         lines_of(M3_LINES, {4, 5, 7}), false},
    };
    for (const PreparationCase &c : cases) {
        fake::reset();
        c.script();
        unpack_archives();
        run_flash_profile(M3_PROFILE);
        EXPECT_EQ(fake::calls_of("system "), c.lines) << c.name;
        EXPECT_EQ(fake::console(), std::string(M3_HEADING) + PREPARATION_FAILED) << c.name;
        EXPECT_EQ(fake::exists("mmi"), c.mmi_left) << c.name;
    }
}

const char *const DEVICE_LISTED = "List of devices attached\nR58M\tdevice\n";
// What adb lists once the link is gone: nothing, the device offline, or
// another device in its place among two.
const char *const DEVICE_GONE[] = {
    "List of devices attached\n",
    "List of devices attached\nR58M\toffline\n",
    "List of devices attached\nR58M\tdevice\nemulator-5554\tdevice\n",
};

// The first device step that fails ends the flash: it alone is named, the
// device is not rebooted, and mmi is cleared all the same. Then one look at
// adb's list tells a device that refused the step from one that is gone. Only
// a failed push (steps 2 and 6) to a device still there can be its storage;
// a shell step fails through the link, and a device that is gone needs the
// cable, for which the cable advice is all there is.
TEST_F(FlashTest, TheFirstFailedDeviceStepEndsTheFlash) {
    const std::vector<int> device_order = {1, 2, 3, 6, 7, 8, 9, 10};
    for (int failing : {1, 2, 3, 6, 8, 9, 10}) {
        for (int status : {1, -1}) {
            for (bool there : {true, false}) {
                fake::reset();
                fake::on_command(M3_LINES[failing - 1], status);
                fake::on_pipe("bin\\adb devices", there ? DEVICE_LISTED : DEVICE_GONE[status & 1]);
                unpack_archives();
                run_flash_profile(M3_PROFILE);
                std::vector<std::string> expected = lines_of(M3_LINES, {4, 5});
                for (int step : device_order) {
                    expected.push_back(M3_LINES[step - 1]);
                    if (step == failing) {
                        break;
                    }
                }
                if (failing < 7) {
                    expected.push_back(M3_LINES[6]);
                }
                EXPECT_EQ(fake::calls_of("system "), expected) << failing;
                // One look, after the flash's own lines and before the report.
                EXPECT_EQ(fake::calls_of("popen "), std::vector<std::string>{"bin\\adb devices"});
                bool push = failing == 2 || failing == 6;
                EXPECT_EQ(fake::console(),
                          std::string(M3_HEADING) +
                              "\n[错误]刷机未完成，执行失败的步骤: " + std::to_string(failing) +
                              "\n" + NOT_REBOOTED + (push && there ? STORAGE_ADVICE : ""))
                    << failing << " " << there;
                EXPECT_FALSE(fake::exists("mmi")) << failing;
            }
        }
    }
}

// Clearing mmi after the push only tidies the computer: the flash goes on.
TEST_F(FlashTest, AClearingStepThatFailsDoesNotStopTheFlash) {
    unpack_archives();
    fake::on_command("rd /s /q mmi >nul 2>&1", [] {
        std::filesystem::remove_all(fake::host_path("mmi"));
        return 0;
    });
    fake::on_command("rd /s /q mmi >nul 2>&1", 5);
    run_flash_profile(M2_PROFILE);
    EXPECT_EQ(fake::calls_of("system "), lines_of(M2_LINES, {4, 5, 1, 2, 3, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(fake::console(), std::string(M2_HEADING) + M2_DONE);
    EXPECT_TRUE(fake::exists("mmi"));
}

// The texts of the log's "flash: " lines, after the milliseconds and the
// run's tag.
std::vector<std::string> flash_log_lines() {
    std::vector<std::string> texts;
    std::string log = fake::read_file("quarlix.log");
    for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        std::size_t found = log.find(" 1234 flash: ", start);
        if (found != std::string::npos && found < end) {
            texts.push_back(log.substr(found + 6, end - found - 6));
        }
    }
    return texts;
}

// A reboot command that reports a failure may mean the link went while the
// device went down, or before: a legacy shell that loses its device still
// returns 0, so nv save may not have happened. A device still listed took
// every step: the user restarts it by hand. A device that is not there as
// the one ready device (none, offline, unauthorised, several, or adb that
// cannot be started) may have taken the reboot or not: the outcome is said
// to be unknown, and running the same profile again is safe. The log says
// what the reboot command returned and what the look saw.
TEST_F(FlashTest, AFailedRebootCommandIsJudgedByWhetherTheDeviceIsStillThere) {
    struct RebootCase {
        int status;
        const char *listed;
        std::string console;
        std::vector<std::string> logged;
    };
    const std::string unknown = std::string(M3_HEADING) + texts::REBOOT_OUTCOME_UNKNOWN;
    const std::string by_hand = std::string(M3_HEADING) + M3_DONE + REBOOT_BY_HAND;
    const std::string statuses =
        "flash: steps 1 to 3, 5, 6 and 8 to 10 returned 0 (4 and 7 clear mmi, their status is not "
        "looked at), the reboot command ";
    const std::string outcome_unknown =
        "flash: outcome unknown, the device went away at the reboot command";
    const RebootCase cases[] = {
        {0,
         DEVICE_LISTED,
         std::string(M3_HEADING) + M3_DONE,
         {"flash: steps 1 to 3, 5, 6, 8 to 10 and the reboot command returned 0 (4 and 7 clear "
          "mmi, their status is not looked at)"}},
        {1, DEVICE_LISTED, by_hand, {statuses + "1", "flash: the device is still listed, ready"}},
        {-1, DEVICE_LISTED, by_hand, {statuses + "-1", "flash: the device is still listed, ready"}},
        {1,
         DEVICE_GONE[0],
         unknown,
         {statuses + "1", "flash: the device is not there: no device listed", outcome_unknown}},
        {1,
         DEVICE_GONE[1],
         unknown,
         {statuses + "1",
          "flash: the device is not there: one device listed, not ready (its state above)",
          outcome_unknown}},
        {255,
         "List of devices attached\nR58M\tunauthorized\n",
         unknown,
         {statuses + "255",
          "flash: the device is not there: one device listed, not ready (its state above)",
          outcome_unknown}},
        {-1,
         DEVICE_GONE[2],
         unknown,
         {statuses + "-1", "flash: the device is not there: several devices listed",
          outcome_unknown}},
        {1,
         nullptr,
         unknown,
         {statuses + "1", "flash: the device is not there: adb cannot be started",
          outcome_unknown}},
    };
    for (const RebootCase &c : cases) {
        fake::reset();
        unpack_archives();
        fake::on_command(M3_LINES[10], c.status);
        if (c.listed != nullptr) {
            fake::on_pipe("bin\\adb devices", c.listed);
        } else {
            fake::on_pipe_failure("bin\\adb devices");
        }
        open_log("TEST");
        run_flash_profile(M3_PROFILE);
        const std::string name = std::to_string(c.status) + " " + (c.listed ? c.listed : "no adb");
        EXPECT_EQ(fake::calls_of("system "),
                  lines_of(M3_LINES, {4, 5, 1, 2, 3, 6, 7, 8, 9, 10, 11}))
            << name;
        EXPECT_EQ(fake::calls_of("popen ").size(), c.status == 0 ? 0u : 1u) << name;
        EXPECT_EQ(fake::console(), c.console) << name;
        EXPECT_EQ(flash_log_lines(), c.logged) << name;
    }
}

// adb that cannot even be started to look counts as a device that is gone.
TEST_F(FlashTest, ALookThatCannotBeTakenCountsAsGone) {
    unpack_archives();
    fake::on_command(M3_LINES[5], 1);
    fake::on_pipe_failure("bin\\adb devices");
    run_flash_profile(M3_PROFILE);
    EXPECT_EQ(fake::console(),
              std::string(M3_HEADING) + "\n[错误]刷机未完成，执行失败的步骤: 6\n" + NOT_REBOOTED);
}

TEST_F(FlashTest, RemovingAnAbsentFolderIsNoFailure) {
    // Windows' rd reports an error for a folder that is not there.
    fake::on_command("rd /s /q mmi >nul 2>&1", [] {
        std::filesystem::remove_all(fake::host_path("mmi"));
        return 2;
    });
    unpack_archives();
    run_flash_profile(M2_PROFILE);
    EXPECT_EQ(fake::calls_of("system "), lines_of(M2_LINES, {4, 5, 1, 2, 3, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(fake::console(), std::string(M2_HEADING) + M2_DONE);
    EXPECT_FALSE(fake::exists("mmi"));
}

} // namespace
