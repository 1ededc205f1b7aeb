// Everything said to the device through adb.
#pragma once

// Runs "bin\adb devices" once and reports on the console whether a device is
// attached in the state "device". Returns 1 when it is, 0 otherwise.
int check_adb_connection();

// A fixed command sequence that puts one screen UI on the device.
struct FlashProfile {
    const char *heading;
    const char *steps[11];
    const char *completion_message;
};

extern const FlashProfile M3_PROFILE;
extern const FlashProfile M2_PROFILE;

// Prints the heading, runs the steps in order and reports the outcome. When a
// step fails the device is not rebooted and the failed steps are named.
void run_flash_profile(const FlashProfile &profile);
