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

// A size nobody pinned.
const long long SIZE_NOT_PINNED = -1;
// What a download may grow to where no size is pinned: a runtime file, and
// the program file the update service sends. Far above the real files, far
// below a disk that an answer without end would fill.
const unsigned long long ROW_SIZE_LIMIT = 64ULL * 1024 * 1024;
const unsigned long long INSTALLER_SIZE_LIMIT = 16ULL * 1024 * 1024;

// What a download must bring.
struct Expected {
    // The content's SHA-256 as 64 lower-case hex digits; null for any content.
    const char *sha256;
    // The content's size in bytes, or SIZE_NOT_PINNED.
    long long size;
    // The most it may grow to when no size is pinned.
    unsigned long long limit;
    // How long the whole download may take, every way of fetching it
    // together, in milliseconds; 0 for no limit beyond the rate's.
    unsigned long long time_limit_ms = 0;
};

// How a download ended, for a caller that must say what it came to.
enum class DownloadEnd {
    IN_PLACE,
    // Nothing ran: a quote in the URL or the path, a line that does not fit,
    // no job of its own.
    NOT_RUN,
    // The watch ended it: it grew past its bound, or it stalled.
    STOPPED,
    // Its time was up (only a download with a time limit).
    OUT_OF_TIME,
    // Its command ended with a status other than 0: an HTTP error (the
    // update service's "no update"), no network, a proxy, a refused TLS
    // handshake; the status alone does not tell them apart.
    FAILED,
    // Received whole, but not the size or the digest pinned.
    REFUSED,
    // Received and as expected, but it could not take the target's name.
    NOT_PLACED,
};

struct DownloadReport {
    DownloadEnd end;
    // The PowerShell line's exit status when it was the last way tried and
    // ended by itself; -1 otherwise.
    int status;
    // When the program's own download was the last way tried: the HTTP
    // status of its answer (0 when none came) and the Windows error of the
    // step that failed (0 when none did).
    unsigned http_status;
    unsigned long error;
};

// Fetches the URL into the target path by way of "<target>.tmp", first
// through the PowerShell line, and once more through the program's own
// download when PowerShell failed without a word on the line or the file
// (it ended with a status other than 0, could not be started in its job, or
// received nothing in a minute); once the own download has worked where
// PowerShell failed, the rest of the run goes straight to it. Watching
// the temp file while it grows: a download that grows past its pinned size
// (or its limit), or that receives less than 120 KiB in 60 seconds from its
// 60th second on, is ended with everything it started. On a console, one
// line shows `label` and how far the download is, and goes again at its end.
// Returns 1 when content that matches `expected` now lies under the target
// path, 0 on any failure; then no temp file is left, and the target is as it
// was or, when even putting it back failed, waits as "<target>.old". With a
// `report`, it also says how the download ended.
int download_file(const char *url, const char *target, const char *label, const Expected &expected,
                  InUse in_use, DownloadReport *report = nullptr);

// A new run tries PowerShell first again. A process is one run, so only a
// test that plays several runs in one process needs this.
void forget_powershell_failure();

// The symbolic name of a Windows error that a download may meet
// ("ERROR_INTERNET_CANNOT_CONNECT" for 12029); null for one it does not know.
const char *name_windows_error(unsigned long error);

// The name a file in use goes aside to, "<path>.old", when a download
// replaces it; false when it does not fit the buffer.
bool compose_aside_path(const char *path, char *buffer, std::size_t size);

// Removes a file the program left behind, read-only or not; 0 when it was
// removed.
int remove_leftover(const char *path);

// Makes way for a download's temp file: a file left there goes (read-only
// or not), and so does an empty folder; false when a folder that cannot be
// removed stays in the way, which the log names.
bool clear_temp_path(const char *temp_path);

// True when the file can be read and its SHA-256 is `expected_sha256` (64
// lower-case hex digits). `received` gets the file's SHA-256 in the same
// form, or the empty string when the file cannot be read.
bool file_matches_sha256(const char *path, const char *expected_sha256, char received[65]);

// The progress line of a download: "<label>  1.2 MB / 5.9 MB", or without
// "/ total" when no size is pinned, padded with blanks to `columns` (CJK
// characters count two) and cut to it, after a carriage return, so that
// each line covers the one before. False when it does not fit the buffer.
bool compose_progress_line(const char *label, unsigned long long received, long long total,
                           std::size_t columns, char *buffer, std::size_t size);
// How many console columns the UTF-8 text takes.
std::size_t count_columns(const char *text);

// Asks the update service for a newer signed program file and, when one
// comes, hands over to the update script and ends the process with status 0.
// Returns 0 when no update was applied.
int self_update();

// Creates bin\ and mod\ and fetches every runtime file that is missing or
// does not match its pin. Returns only when all are in place; otherwise stops
// the process with status 1.
void update_files();
