#include "device/device.h"
#include "test_support.h"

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

std::vector<std::string> without_last(const std::vector<std::string> &lines) {
    return std::vector<std::string>(lines.begin(), lines.end() - 1);
}

using FlashTest = FakePlatformTest;

TEST_F(FlashTest, EachProfileRunsItsElevenLinesAndReboots) {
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
        EXPECT_EQ(fake::calls_of("system "), *c.lines);
        EXPECT_EQ(fake::console(), c.console);
        EXPECT_FALSE(fake::exists("mmi"));
        EXPECT_TRUE(fake::calls_of("title").empty());
    }
}

struct FailureCase {
    const char *name;
    std::function<void()> script;
    const char *failed_steps;
};

TEST_F(FlashTest, FailedStepsAreNamedAndTheDeviceIsNotRebooted) {
    const FailureCase cases[] = {
        {"push of the payload", [] { fake::on_command(M3_LINES[1], 1); }, "2"},
        {"device gone half way",
         [] {
             for (int step : {6, 8, 9, 10}) {
                 fake::on_command(M3_LINES[step - 1], 1);
             }
         },
         "6, 8, 9, 10"},
        {"archive damaged: unpack and push fail",
         [] {
             fake::on_command(M3_LINES[4], 2);
             fake::on_command(M3_LINES[5], 1);
         },
         "5, 6"},
        {"mmi cannot be removed",
         [] {
             fake::make_dir("mmi");
             fake::on_command("rd /s /q mmi >nul 2>&1", 0);
         },
         "4, 7"},
        {"interpreter cannot start", [] { fake::on_command(M3_LINES[0], -1); }, "1"},
        {"every step",
         [] {
             for (int step = 1; step <= 10; step++) {
                 fake::on_command(M3_LINES[step - 1], 1);
             }
             fake::make_dir("mmi");
         },
         "1, 2, 3, 4, 5, 6, 7, 8, 9, 10"},
    };
    for (const FailureCase &c : cases) {
        fake::reset();
        c.script(); // before the unpacking, so a scripted failure answers first
        unpack_archives();
        run_flash_profile(M3_PROFILE);
        EXPECT_EQ(fake::calls_of("system "), without_last(M3_LINES)) << c.name;
        EXPECT_EQ(fake::console(), std::string(M3_HEADING) +
                                       "\n[错误]刷机未完成，执行失败的步骤: " + c.failed_steps +
                                       "\n" + NOT_REBOOTED)
            << c.name;
    }
}

TEST_F(FlashTest, RemovingAnAbsentFolderIsNoFailure) {
    // Windows' rd reports an error for a folder that is not there.
    fake::on_command("rd /s /q mmi >nul 2>&1", 2);
    run_flash_profile(M2_PROFILE);
    EXPECT_EQ(fake::calls_of("system "), M2_LINES);
    EXPECT_EQ(fake::console(), std::string(M2_HEADING) + M2_DONE);
}

} // namespace
