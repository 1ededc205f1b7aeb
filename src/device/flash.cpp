// The two flash profiles (the M3 screen UI, and the adol M2's own back) and
// how one runs: the UI archive unpacked first, the device's steps in order,
// a failed step named, and the reboot judged by whether the device is gone.
#include "device.h"

#include "../command/command.h"
#include "../command/log.h"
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
// The two pushes: the only steps that write to the device's storage.
const int PAYLOAD_PUSH_STEP = 2;
const int UI_PUSH_STEP = 6;
const int CLEAR_STEP = 4;
const int UNPACK_STEP = 5;
const int CLEAR_AGAIN_STEP = 7;
// The steps that talk to the device, in the order the device receives them;
// the folder mmi is cleared again after the push that needs it.
const int DEVICE_STEPS[] = {1, 2, 3, 6, 7, 8, 9, 10};

int run_step(const FlashProfile &profile, int step) {
    log_line("flash step %d", step);
    return run_logged(profile.steps[step - 1]);
}

// Everything the computer has to do comes first, so that a folder that
// cannot be written or an archive that does not unpack leaves the device as
// it was. On failure nothing of the unpack is left behind.
bool prepare_ui_folder(const FlashProfile &profile) {
    run_step(profile, CLEAR_STEP);
    // Windows' rd fails on an absent folder, so only the absence counts.
    if (query_path("mmi") != -1) {
        log_line("flash: mmi is still there after step %d", CLEAR_STEP);
        return false;
    }
    int status = run_step(profile, UNPACK_STEP);
    if (status != 0 || query_path("mmi") == -1) {
        if (status == 0) {
            log_line("flash: no mmi after step %d", UNPACK_STEP);
        } else {
            log_line("flash: step %d failed with status %d", UNPACK_STEP, status);
        }
        run_step(profile, CLEAR_AGAIN_STEP);
        return false;
    }
    return true;
}

// Runs the device steps up to the first that fails and returns its number,
// or 0 when all of them worked. A later step could not mend what a failed
// one left, and rebooting after a failed push could start a device whose
// main program is gone.
int run_device_steps(const FlashProfile &profile) {
    bool cleared = false;
    for (int step : DEVICE_STEPS) {
        int status = run_step(profile, step);
        if (step == CLEAR_AGAIN_STEP) {
            // Only tidies the computer; whether it worked changes nothing
            // on the device.
            cleared = true;
            continue;
        }
        if (status != 0) {
            log_line("flash: step %d failed with status %d; the device is not rebooted", step,
                     status);
            if (!cleared) {
                run_step(profile, CLEAR_AGAIN_STEP);
            }
            return step;
        }
    }
    return 0;
}

// After a failed step or reboot command: a legacy adb shell returns 0 even
// when the device went away while it ran, so only a fresh look tells a
// device that refused something from one that is gone. Only the one device
// in the state "device" is still there; the log says what was seen instead.
bool is_device_still_there() {
    switch (scan_devices()) {
    case DeviceVerdict::READY:
        log_line("flash: the device is still listed, ready");
        return true;
    case DeviceVerdict::NOT_READY:
        log_line("flash: the device is not there: one device listed, not ready (its state "
                 "above)");
        break;
    case DeviceVerdict::NONE:
        log_line("flash: the device is not there: no device listed");
        break;
    case DeviceVerdict::SEVERAL:
        log_line("flash: the device is not there: several devices listed");
        break;
    case DeviceVerdict::NO_ADB:
        log_line("flash: the device is not there: adb cannot be started");
        break;
    }
    return false;
}

void report_failed_step(int step, bool device_there) {
    char report[128];
    if (!fits_buffer(
            std::snprintf(report, sizeof report, "\n[错误]刷机未完成，执行失败的步骤: %d", step),
            sizeof report)) {
        return; // cannot happen: the text and one step number fit
    }
    write_line(report);
    write_line("设备未重启，请确认设备已通过USB连接电脑并开机，然后重新运行本程序");
    // A push that fails at the same step every time, with the device
    // connected all along, is not helped by the cable advice. A shell step
    // on these devices fails only through the link, and a device that is gone
    // needs the cable, so there the cable advice is all there is to say.
    if ((step == PAYLOAD_PUSH_STEP || step == UI_PUSH_STEP) && device_there) {
        write_line("如果每次都在同一步失败，可能是设备存储空间不足或文件只读");
    }
}

} // namespace

void run_flash_profile(const FlashProfile &profile) {
    write_line(profile.heading);
    if (!prepare_ui_folder(profile)) {
        log_line("flash: nothing sent to the device");
        write_line("\n[错误]无法在当前文件夹解压界面文件，设备未做任何改动");
        write_line("请确认当前文件夹可以写入，然后重新运行本程序");
        return;
    }
    int failed_step = run_device_steps(profile);
    if (failed_step != 0) {
        report_failed_step(failed_step, is_device_still_there());
        return;
    }
    int reboot_status = run_step(profile, REBOOT_STEP);
    if (reboot_status == 0) {
        // Steps 4 and 7 clear mmi on the computer: what counts there is
        // whether mmi is gone, never their status.
        log_line("flash: steps 1 to 3, 5, 6, 8 to 10 and the reboot command returned 0 (4 and "
                 "7 clear mmi, their status is not looked at)");
        write_line(profile.completion_message);
        return;
    }
    log_line("flash: steps 1 to 3, 5, 6 and 8 to 10 returned 0 (4 and 7 clear mmi, their status "
             "is not looked at), the reboot command %d",
             reboot_status);
    // A device still listed took everything up to the reboot command; only
    // the restart may not have come. A device that is gone may have taken
    // the reboot and dropped USB before adb returned, or been lost before the
    // last steps (nv save among them) took effect: nothing tells the two
    // apart, so the outcome is said to be unknown. Running the same profile
    // again is safe either way.
    if (is_device_still_there()) {
        write_line(profile.completion_message);
        write_line("如果设备没有自动重启，请手动重启设备");
        return;
    }
    log_line("flash: outcome unknown, the device went away at the reboot command");
    write_line("\n[警告]无法确认刷机是否完成，设备在最后一步断开了连接");
    write_line("请等设备重新开机后，重新运行本程序，再选一次同样的数字");
}
