#include "device.h"

#include "../command/command.h"
#include "../command/platform.h"

#include <cstdio>

// Every line is written out whole, exactly as it must reach the command
// interpreter: two blanks after "push" in step 2, the double quotes around each
// device command and the backticks of step 8 all matter.
const FlashProfile M3_PROFILE = {
    "\n华硕a豆M2刷成信翼M3屏幕UI，显示流量及按键切卡",
    {
        "bin\\adb shell \"mount -o remount,rw /\" >nul 2>&1",
        "bin\\adb push  mod\\slm3_zte_mifi /sbin/zte_mifi >nul 2>&1",
        "bin\\adb shell \"chmod 755 /sbin/zte_mifi\" >nul 2>&1",
        "rd /s /q mmi >nul 2>&1",
        "bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1",
        "bin\\adb push mmi /etc_ro/ >nul 2>&1",
        "rd /s /q mmi >nul 2>&1",
        "bin\\adb shell \"sed -i "
        "'s/mmi_show_pagetab=page1+page3/mmi_show_pagetab=page0+page1+page2+page3+page4+page5/g' "
        "`grep -rl . /etc_ro/default/`\" >nul 2>&1",
        "bin\\adb shell \"nv set mmi_show_pagetab=page0+page1+page2+page3+page4+page5\" >nul 2>&1",
        "bin\\adb shell \"nv save\" >nul 2>&1",
        "bin\\adb shell \"reboot\" >nul 2>&1",
    },
    "\n已完成，设备自动重启，请用按键切换一遍eSim/Sim",
};

const FlashProfile M2_PROFILE = {
    "\n华硕a豆M2刷回a豆M2屏幕UI",
    {
        "bin\\adb shell \"mount -o remount,rw /\" >nul 2>&1",
        "bin\\adb push  mod\\adol_zte_mifi /sbin/zte_mifi >nul 2>&1",
        "bin\\adb shell \"chmod 755 /sbin/zte_mifi\" >nul 2>&1",
        "rd /s /q mmi >nul 2>&1",
        "bin\\7z x -y mod\\adol_mmi.zip >nul 2>&1",
        "bin\\adb push mmi /etc_ro/ >nul 2>&1",
        "rd /s /q mmi >nul 2>&1",
        "bin\\adb shell \"sed -i "
        "'s/mmi_show_pagetab=page0+page1+page2+page3+page4+page5/mmi_show_pagetab=page1+page3/g' "
        "`grep -rl . /etc_ro/default/`\" >nul 2>&1",
        "bin\\adb shell \"nv set mmi_show_pagetab=page1+page3\" >nul 2>&1",
        "bin\\adb shell \"nv save\" >nul 2>&1",
        "bin\\adb shell \"reboot\" >nul 2>&1",
    },
    "\n已完成，设备自动重启",
};

namespace {

const int REBOOT_STEP = 11;

// Removing an absent folder fails on Windows, so for the two clean-up steps
// only the folder's absence afterwards tells whether they did their job.
bool step_failed(int step, int status) {
    if (step == 4 || step == 7) {
        return query_path("mmi") != -1;
    }
    return status != 0;
}

void report_failed_steps(const bool failed[REBOOT_STEP]) {
    char report[256];
    int used = std::snprintf(report, sizeof report, "%s", "\n[错误]刷机未完成，执行失败的步骤: ");
    const char *separator = "";
    for (int step = 1; step < REBOOT_STEP; step++) {
        if (!failed[step]) {
            continue;
        }
        int written = std::snprintf(report + used, sizeof report - used, "%s%d", separator, step);
        if (!fits_buffer(written, sizeof report - used)) {
            break; // cannot happen: ten step numbers fit many times over
        }
        used += written;
        separator = ", ";
    }
    write_line(report);
    write_line("设备未重启，请确认设备已通过USB连接电脑并开机，然后重新运行本程序");
}

} // namespace

void run_flash_profile(const FlashProfile &profile) {
    write_line(profile.heading);
    bool failed[REBOOT_STEP] = {};
    bool any_failed = false;
    for (int step = 1; step < REBOOT_STEP; step++) {
        int status = run_command_line(profile.steps[step - 1]);
        failed[step] = step_failed(step, status);
        any_failed = any_failed || failed[step];
    }
    // Rebooting after a failed push could start a device whose main program
    // is gone, so the device is only restarted when every step worked.
    if (any_failed) {
        report_failed_steps(failed);
        return;
    }
    run_command_line(profile.steps[REBOOT_STEP - 1]);
    write_line(profile.completion_message);
}
