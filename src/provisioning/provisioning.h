// Everything fetched from the maker's servers: the downloader, the
// self-update and the runtime file check.
#pragma once

#include <cstddef>

extern const char *const INSTALLER_DEVICE;
extern const char *const VERSION_NOW;

// What a download does with a target that refuses to be replaced.
enum class InUse {
    // Moved aside to "<target>.old" (a runtime file a running adb holds).
    MOVE_ASIDE,
    // The download fails.
    FAIL,
};

// Fetches the URL into the target path by way of "<target>.tmp". When
// expected_sha256 (64 lower-case hex digits) is given, the content must match
// it. Returns 1 when the content now lies under the target path, 0 on any
// failure; then no temp file is left, and the target is as it was or, when
// even putting it back failed, waits as "<target>.old".
int download_file(const char *url, const char *target, const char *expected_sha256, InUse in_use);

// The name a file in use goes aside to, "<path>.old", when a download
// replaces it; false when it does not fit the buffer.
bool compose_aside_path(const char *path, char *buffer, std::size_t size);

// Removes a file the program left behind, read-only or not; 0 when it was
// removed.
int remove_leftover(const char *path);

// True when the file can be read and its SHA-256 is `expected_sha256` (64
// lower-case hex digits). `received` gets the file's SHA-256 in the same
// form, or the empty string when the file cannot be read.
bool file_matches_sha256(const char *path, const char *expected_sha256, char received[65]);

// Asks the update service for a newer signed program file and, when one
// comes, hands over to the update script and ends the process with status 0.
// Returns 0 when no update was applied.
int self_update();

// Creates bin\ and mod\ and fetches every runtime file that is missing or
// does not match its pin. Returns only when all are in place; otherwise stops
// the process with status 1.
void update_files();
