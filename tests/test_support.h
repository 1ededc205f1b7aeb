// Shared set-up for the unit tests: a fresh fake platform per test, and the
// file store contents that match the pins in tests/data/runtime-digests.sha256.
#pragma once

#include "fake_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct RuntimeRow {
    const char *local_path;
    const char *url;
};

// Literal texts: what the program must ask the file store for, row by row.
// The M3 flash command lines as they must reach the command interpreter.
inline const std::vector<std::string> M3_LINES = {
    "bin\\adb shell \"mount -o remount,rw /\" >nul 2>&1",
    "bin\\adb push  mod\\slm3_zte_mifi /sbin/zte_mifi >nul 2>&1",
    "bin\\adb shell \"chmod 755 /sbin/zte_mifi\" >nul 2>&1",
    "rd /s /q mmi >nul 2>&1",
    "bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1",
    "bin\\adb push mmi /etc_ro/ >nul 2>&1",
    "rd /s /q mmi >nul 2>&1",
    "bin\\adb shell \"sed -i 's/mmi_show_pagetab=page1+page3/mmi_show_pagetab=page0+page1+page2+"
    "page3+page4+page5/g' `grep -rl . /etc_ro/default/`\" >nul 2>&1",
    "bin\\adb shell \"nv set mmi_show_pagetab=page0+page1+page2+page3+page4+page5\" >nul 2>&1",
    "bin\\adb shell \"nv save\" >nul 2>&1",
    "bin\\adb shell \"reboot\" >nul 2>&1",
};

inline const RuntimeRow RUNTIME_ROWS[8] = {
    {"bin\\adb.exe", "http://files.quarlix.test:88/quarlix/fw/bin/adb.exe"},
    {"bin\\AdbWinApi.dll", "http://files.quarlix.test:88/quarlix/fw/bin/AdbWinApi.dll"},
    {"bin\\AdbWinUsbApi.dll", "http://files.quarlix.test:88/quarlix/fw/bin/AdbWinUsbApi.dll"},
    {"bin\\7z.exe", "http://files.quarlix.test:88/quarlix/fw/bin/7z.exe"},
    {"mod\\slm3_zte_mifi", "http://files.quarlix.test:88/quarlix/fw/mod/slm3_zte_mifi"},
    {"mod\\slm3_mmi.zip", "http://files.quarlix.test:88/quarlix/fw/mod/slm3_mmi.zip"},
    {"mod\\adol_zte_mifi", "http://files.quarlix.test:88/quarlix/fw/mod/adol_zte_mifi"},
    {"mod\\adol_mmi.zip", "http://files.quarlix.test:88/quarlix/fw/mod/adol_mmi.zip"},
};

// The version check the test build makes.
inline const char *const VERCHECK_URL =
    "https://update.quarlix.test/quarlix/fw/vercheck.php?dev=ADOL_TO_M3&ver=2025.12.02";

// The bytes whose digests the test build pins.
inline std::string pinned_content(const RuntimeRow &row) {
    return std::string("content of ") + row.local_path;
}

inline std::string download_line(const std::string &url, const std::string &temp_path) {
    return "powershell -Command \"$wc=New-Object Net.WebClient;$wc.Headers.Add('User-Agent',"
           "'Quarlix/1.0');$wc.DownloadFile('" +
           url + "', '" + temp_path + "')\" >nul 2>&1";
}

inline void serve_runtime_files() {
    for (const RuntimeRow &row : RUNTIME_ROWS) {
        fake::serve(row.url, pinned_content(row));
    }
}

inline void place_runtime_files() {
    for (const RuntimeRow &row : RUNTIME_ROWS) {
        fake::write_file(row.local_path, pinned_content(row));
    }
}

// Every recorded call but the writes of log lines, which come between the
// calls whose order a test checks.
inline std::vector<std::string> calls_but_log_lines() {
    std::vector<std::string> kept;
    for (const std::string &call : fake::calls()) {
        if (call != "append quarlix.log") {
            kept.push_back(call);
        }
    }
    return kept;
}

// The status a call ended the process with, or -1 when it returned.
template <typename F> int exit_status_of(F &&call) {
    try {
        call();
    } catch (const fake::ExitCalled &exit) {
        return exit.status;
    }
    return -1;
}

class FakePlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
    }
    void TearDown() override {
        fake::remove_root();
    }
};
