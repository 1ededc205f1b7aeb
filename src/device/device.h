// Everything said to the device through adb.
#pragma once

// What one "bin\adb devices" says.
enum class DeviceVerdict {
    // adb could not be started.
    NO_ADB,
    NONE,
    // Exactly one device line, in the state "device": the only answer that
    // counts as connected.
    READY,
    NOT_READY,
    SEVERAL,
};

// Runs "bin\adb devices" once, reads its whole answer and writes it (its
// first 20 lines) and the verdict to the log, unless it is the answer of the
// check before: then it is only counted. Prints nothing.
DeviceVerdict scan_devices();
// Ends a run of checks: how often the last answer came again goes to the
// log, and the next check is compared with nothing.
void finish_device_checks();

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

// Prints the heading, unpacks the UI archive, then runs the device's steps
// and reports the outcome. When the unpack fails the device is not touched;
// when a device step fails the flash stops there, names that step and does
// not reboot the device; when the reboot command fails and the device is no
// longer listed, the outcome is reported as one that cannot be confirmed.
void run_flash_profile(const FlashProfile &profile);
