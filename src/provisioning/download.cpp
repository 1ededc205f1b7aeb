#include "provisioning.h"

#include "../command/command.h"
#include "../command/log.h"
#include "../command/platform.h"

#include <cstdio>
#include <cstring>

namespace {

const std::size_t PATH_SIZE = 512;
const std::size_t COMMAND_SIZE = 512;
const std::size_t LINE_SIZE = 256;
const std::size_t COUNT_SIZE = 32;

// The console is 68 columns wide; a line that filled the last column would
// take the cursor to the next one. A narrower window gets a line one column
// narrower than its rows; one too narrow for the label and the sizes gets
// none.
const std::size_t PROGRESS_COLUMNS = 67;
const unsigned PROGRESS_MINIMUM_CONSOLE_COLUMNS = 40;
// Ten readings a second: a size bound overshoots by a tenth of a second of
// data at most.
const unsigned WATCH_INTERVAL_MS = 100;
const unsigned long long PROGRESS_INTERVAL_MS = 500;
// From its 60th second on, a download must have received this much during
// the last 60: a stall, or a trickle below 2 KiB/s, ends it. Any ordinary
// line is far faster, however long its file takes.
const int RATE_WINDOW_SECONDS = 60;
const unsigned long long RATE_WINDOW_MINIMUM = 120 * 1024;
// A reading this late means this process did not run (the computer slept,
// or the program was starved), not that the line stalled: the gap counts as
// one second of the rate window, however long it was.
const unsigned long long READING_GAP_MS = 2000;

// A file that a running program holds (an adb server started from
// bin\adb.exe by an earlier run keeps it and its DLL mapped, and outlives
// us) can be neither replaced nor deleted, but it can be renamed. So it goes
// aside and the new file takes its name; the old one is removed at a later
// start, once nothing holds it. Nothing is stopped and nothing unchecked runs.
bool put_in_place(const char *from, const char *to, InUse in_use) {
    ReplaceResult result = replace_file(from, to);
    if (result == ReplaceResult::REPLACED) {
        log_line("replace of %s: in place", to);
        return true;
    }
    // A folder refuses like a file in use, and is never moved.
    char aside[PATH_SIZE];
    if (result != ReplaceResult::TARGET_REFUSED || in_use != InUse::MOVE_ASIDE || is_folder(to) ||
        !compose_aside_path(to, aside, sizeof aside)) {
        log_line("replace of %s: failed", to);
        return false;
    }
    // One left by an earlier run would stop the rename; if it is still held
    // itself, the rename fails and the target stays as it is.
    make_writable(aside);
    remove_file(aside);
    if (!rename_file(to, aside)) {
        log_line("replace of %s: failed, the file refuses and cannot be moved aside", to);
        return false;
    }
    if (rename_file(from, to)) {
        log_line("replace of %s: moved aside to %s", to, aside);
        return true;
    }
    // The target is back under its name, unless this rename fails too: then
    // it waits as "<target>.old", and the next start puts it back.
    bool back = rename_file(aside, to);
    log_line("replace of %s: failed after moving it aside; %s", to,
             back ? "the old file is back" : "the old file stays aside");
    return false;
}

// "1,234,567": the log's byte counts, readable at a glance.
void format_count(unsigned long long value, char buffer[COUNT_SIZE]) {
    char digits[COUNT_SIZE];
    int length = std::snprintf(digits, sizeof digits, "%llu", value);
    std::size_t used = 0;
    for (int i = 0; i < length; i++) {
        if (i > 0 && (length - i) % 3 == 0) {
            buffer[used++] = ',';
        }
        buffer[used++] = digits[i];
    }
    buffer[used] = '\0';
}

// Megabytes as Explorer counts them (1,048,576 bytes) with one decimal.
int format_megabytes(unsigned long long bytes, char *buffer, std::size_t size) {
    unsigned long long tenths = bytes / (1024 * 1024 / 10);
    return std::snprintf(buffer, size, "%llu.%llu MB", tenths / 10, tenths % 10);
}

// How many bytes the UTF-8 character at `text` takes (1 for a stray byte),
// and its code point.
std::size_t decode_character(const unsigned char *text, unsigned long *code_point) {
    unsigned char lead = text[0];
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    unsigned long value = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80) {
            *code_point = lead;
            return 1;
        }
        value = (value << 6) | (text[i] & 0x3F);
    }
    *code_point = value;
    return length;
}

// The wide characters of East Asian scripts, as a console draws them.
std::size_t columns_of(unsigned long code_point) {
    bool wide = (code_point >= 0x1100 && code_point <= 0x115F) ||
                (code_point >= 0x2E80 && code_point <= 0xA4CF) ||
                (code_point >= 0xAC00 && code_point <= 0xD7A3) ||
                (code_point >= 0xF900 && code_point <= 0xFAFF) ||
                (code_point >= 0xFE30 && code_point <= 0xFE4F) ||
                (code_point >= 0xFF00 && code_point <= 0xFF60) ||
                (code_point >= 0xFFE0 && code_point <= 0xFFE6) || code_point >= 0x20000;
    return wide ? 2 : 1;
}

// A line of blanks that covers any progress line, and leaves the cursor
// where the next line of text starts.
void clear_progress_line(std::size_t columns) {
    char blank[PROGRESS_COLUMNS + 3];
    blank[0] = '\r';
    std::memset(blank + 1, ' ', columns);
    blank[columns + 1] = '\r';
    blank[columns + 2] = '\0';
    post_console_text(blank);
}

enum class Watched {
    ENDED,
    TOO_LARGE,
    TOO_SLOW,
    TOO_LONG,
};

// Readings of the temp file's size while its download runs.
struct Watch {
    const char *temp_path;
    const char *label;
    long long total;
    unsigned long long bound;
    bool shows_progress;
    bool console_asked;
    std::size_t columns;
    // The whole download's time limit (0: none), counted from the start of
    // its first attempt.
    unsigned long long time_limit_ms;
    unsigned long long first_started;
    unsigned long long started;
    unsigned long long last_reading;
    unsigned long long last_line;
    unsigned long long size;
    // The rate window: its start, the size then, and the size at each whole
    // second of it since, the last RATE_WINDOW_SECONDS + 1 of them.
    unsigned long long window_start;
    unsigned long long seconds_read;
    unsigned long long at_second[RATE_WINDOW_SECONDS + 1];
    // What the last RATE_WINDOW_SECONDS brought when the rate stopped it.
    unsigned long long window_received;
};

unsigned long long read_temp_size(const char *temp_path) {
    unsigned long long size = 0;
    // Not there yet (the name lookup and the connection come first): nothing
    // received so far.
    if (!get_file_size(temp_path, &size)) {
        return 0;
    }
    return size;
}

void start_rate_window(Watch &watch, unsigned long long now) {
    watch.window_start = now;
    watch.seconds_read = 0;
    watch.at_second[0] = watch.size;
}

// One reading a second is enough for a bound counted in minutes.
bool is_too_slow(Watch &watch, unsigned long long now) {
    bool too_slow = false;
    while (!too_slow && (watch.seconds_read + 1) * 1000 <= now - watch.window_start) {
        watch.seconds_read++;
        watch.at_second[watch.seconds_read % (RATE_WINDOW_SECONDS + 1)] = watch.size;
        if (watch.seconds_read >= RATE_WINDOW_SECONDS) {
            unsigned long long before = watch.at_second[(watch.seconds_read - RATE_WINDOW_SECONDS) %
                                                        (RATE_WINDOW_SECONDS + 1)];
            watch.window_received = watch.size > before ? watch.size - before : 0;
            too_slow = watch.window_received < RATE_WINDOW_MINIMUM;
        }
    }
    return too_slow;
}

void show_progress(Watch &watch, unsigned long long now) {
    if (!watch.shows_progress || now - watch.last_line < PROGRESS_INTERVAL_MS) {
        return;
    }
    watch.last_line = now;
    char line[LINE_SIZE];
    if (compose_progress_line(watch.label, watch.size, watch.total, watch.columns, line,
                              sizeof line)) {
        post_console_text(line);
    }
}

// What a download runs: the PowerShell line in a job of its own, or the
// program's own transfer.
struct Running {
    Job *job;
    Transfer *transfer;
    // How it ended by itself: the line's exit status, or the transfer's
    // answer.
    int status;
    TransferResult result;
};

bool wait_for_running(Running &running, unsigned milliseconds) {
    if (running.job != nullptr) {
        return wait_for_job(running.job, milliseconds, &running.status);
    }
    return wait_for_transfer(running.transfer, milliseconds, &running.result);
}

Watched watch_running(Running &running, Watch &watch) {
    for (;;) {
        bool ended = wait_for_running(running, WATCH_INTERVAL_MS);
        unsigned long long now = get_milliseconds();
        watch.size = read_temp_size(watch.temp_path);
        if (watch.size > watch.bound) {
            return Watched::TOO_LARGE;
        }
        if (ended) {
            return Watched::ENDED;
        }
        if (watch.time_limit_ms != 0 && now - watch.first_started >= watch.time_limit_ms) {
            return Watched::TOO_LONG;
        }
        if (now - watch.last_reading > READING_GAP_MS) {
            log_line("download: no reading for %llu ms, counted as one second of the rate",
                     now - watch.last_reading);
            // What came meanwhile lands in that second; the seconds counted
            // before the gap stay in the window.
            watch.window_start = now - (watch.seconds_read + 1) * 1000;
        }
        watch.last_reading = now;
        if (is_too_slow(watch, now)) {
            return Watched::TOO_SLOW;
        }
        show_progress(watch, now);
    }
}

void log_received(const Watch &watch) {
    unsigned long long elapsed = get_milliseconds() - watch.started;
    char bytes[COUNT_SIZE];
    format_count(watch.size, bytes);
    char rate[COUNT_SIZE];
    format_count(elapsed > 0 ? watch.size * 1000 / 1024 / elapsed : watch.size / 1024, rate);
    log_line("download: %s bytes in %llu.%llu s, %s KiB/s", bytes, elapsed / 1000,
             elapsed % 1000 / 100, rate);
}

void log_stopped(Watched watched, const Watch &watch) {
    char bytes[COUNT_SIZE];
    format_count(watch.size, bytes);
    if (watched == Watched::TOO_LARGE) {
        char bound[COUNT_SIZE];
        format_count(watch.bound, bound);
        log_line("download: stopped: %s bytes, more than the %s %s", bytes, bound,
                 watch.total != SIZE_NOT_PINNED ? "pinned" : "allowed");
    } else if (watched == Watched::TOO_LONG) {
        log_line("download: stopped: %s bytes in %llu s, the time it is allowed", bytes,
                 watch.time_limit_ms / 1000);
    } else {
        log_line("download: stopped: %llu KiB in the last %d s, %s bytes in all",
                 watch.window_received / 1024, RATE_WINDOW_SECONDS, bytes);
    }
}

// How one way of fetching went, and what it saw.
struct Attempt {
    enum class Fetched {
        RECEIVED,
        NOT_STARTED,
        FAILED,
        STOPPED,
    } fetched;
    // The PowerShell line's exit status; -1 when it did not end by itself.
    int status;
    // Stopped because the whole download's time was up.
    bool out_of_time;
    // The own transfer's answer; all 0 for a PowerShell download.
    unsigned http_status;
    unsigned long error;
};

// Once PowerShell has failed where the program's own download worked, it is
// not tried again in this run: whatever blocks it (an antivirus, a locked-down
// PowerShell, an old TLS default) will block the next file too.
bool powershell_skipped = false;

void start_watch(Watch &watch) {
    if (!watch.console_asked) {
        unsigned console_columns = 0;
        watch.shows_progress = is_console_output() && get_console_columns(&console_columns) &&
                               console_columns >= PROGRESS_MINIMUM_CONSOLE_COLUMNS;
        watch.columns = watch.shows_progress && console_columns - 1 < PROGRESS_COLUMNS
                            ? console_columns - 1
                            : PROGRESS_COLUMNS;
        watch.console_asked = true;
        watch.first_started = get_milliseconds();
        if (watch.shows_progress) {
            log_line("download: a progress line of %u columns",
                     static_cast<unsigned>(watch.columns));
        } else if (console_columns != 0) {
            log_line("download: no progress line, the console has %u columns", console_columns);
        }
    }
    watch.started = get_milliseconds();
    watch.last_reading = watch.started;
    watch.last_line = watch.started - PROGRESS_INTERVAL_MS;
    watch.size = 0;
    watch.window_received = 0;
    start_rate_window(watch, watch.started);
}

// The same bounds for both ways: a stopped download leaves no temp file.
Attempt stop_attempt(Watched watched, const Watch &watch) {
    log_stopped(watched, watch);
    remove_leftover(watch.temp_path);
    return {Attempt::Fetched::STOPPED, -1, watched == Watched::TOO_LONG, 0, 0};
}

// The progress line goes, and the title the child may have changed comes
// back.
void end_watch(const Watch &watch, bool child_ran) {
    if (watch.shows_progress) {
        clear_progress_line(watch.columns);
    }
    if (child_ran) {
        set_window_title();
    }
}

Attempt fetch_with_powershell(const char *command_line, Watch &watch) {
    unsigned long long started = log_command("job", command_line);
    Running running = {start_job(command_line), nullptr, -1, {}};
    if (running.job == nullptr) {
        set_window_title();
        log_line("download: not run, it cannot be started in a job of its own");
        return {Attempt::Fetched::NOT_STARTED, -1, false, 0, 0};
    }
    start_watch(watch);
    Watched watched = watch_running(running, watch);
    if (watched != Watched::ENDED) {
        end_job(running.job);
    }
    close_job(running.job);
    end_watch(watch, true);
    if (watched != Watched::ENDED) {
        return stop_attempt(watched, watch);
    }
    log_status(running.status, started);
    log_received(watch);
    if (running.status != 0) {
        log_line("download: failed, status %d", running.status);
        remove_leftover(watch.temp_path);
        return {Attempt::Fetched::FAILED, running.status, false, 0, 0};
    }
    return {Attempt::Fetched::RECEIVED, 0, false, 0, 0};
}

void log_transfer_failure(const TransferResult &result, const Watch &watch) {
    if (result.http_status == 0) {
        const char *name = name_windows_error(result.error);
        log_line("download: request failed, %lu%s%s", result.error, name != nullptr ? " " : "",
                 name != nullptr ? name : "");
    } else if (result.http_status != 200) {
        log_line("download: HTTP %u", result.http_status);
    } else if (result.announced >= 0 &&
               watch.size < static_cast<unsigned long long>(result.announced)) {
        char bytes[COUNT_SIZE];
        char announced[COUNT_SIZE];
        format_count(watch.size, bytes);
        format_count(static_cast<unsigned long long>(result.announced), announced);
        log_line("download: HTTP 200, cut short: %s of %s bytes announced", bytes, announced);
    } else {
        const char *name = name_windows_error(result.error);
        log_line("download: HTTP 200, the body failed, %lu%s%s", result.error,
                 name != nullptr ? " " : "", name != nullptr ? name : "");
    }
}

// `title`: whether this is the one attempt of the download, so that the
// console title is put back once, as after a PowerShell download.
Attempt fetch_without_powershell(const char *url, Watch &watch, bool title) {
    log_line("download: GET %s without PowerShell", url);
    Running running = {nullptr, start_transfer(url, watch.temp_path), -1, {}};
    if (running.transfer == nullptr) {
        end_watch(watch, title);
        log_line("download: not run, the request cannot be started");
        return {Attempt::Fetched::NOT_STARTED, -1, false, 0, 0};
    }
    start_watch(watch);
    Watched watched = watch_running(running, watch);
    if (watched != Watched::ENDED) {
        unsigned long long asked = get_milliseconds();
        if (end_transfer(running.transfer)) {
            log_line("download: the request ended %llu ms after it was stopped",
                     get_milliseconds() - asked);
        } else {
            log_line("download: the request still waits in the network; it writes nothing more");
        }
    }
    close_transfer(running.transfer);
    end_watch(watch, title);
    if (watched != Watched::ENDED) {
        return stop_attempt(watched, watch);
    }
    const TransferResult &result = running.result;
    if (!result.complete) {
        log_transfer_failure(result, watch);
        remove_leftover(watch.temp_path);
        return {Attempt::Fetched::FAILED, -1, false, result.http_status, result.error};
    }
    log_line("download: HTTP 200");
    log_received(watch);
    return {Attempt::Fetched::RECEIVED, -1, false, 200, 0};
}

// Why PowerShell's attempt says nothing about the line or the file, so that
// the program's own download is worth its try; null when it does. A status
// cannot tell a blocked start, a locked-down PowerShell or a refused TLS
// version from a 404, so every failed status counts; a download the watch
// stopped after data came failed on the line, not in PowerShell.
const char *name_powershell_failure(const Attempt &attempt, const Watch &watch, char *buffer,
                                    std::size_t size) {
    switch (attempt.fetched) {
    case Attempt::Fetched::FAILED:
        return fits_buffer(std::snprintf(buffer, size, "ended with status %d", attempt.status),
                           size)
                   ? buffer
                   : "ended with an error";
    case Attempt::Fetched::NOT_STARTED:
        return "could not be started in a job";
    case Attempt::Fetched::STOPPED:
        return watch.size == 0 && !attempt.out_of_time ? "received nothing in a minute" : nullptr;
    case Attempt::Fetched::RECEIVED:
        break;
    }
    return nullptr;
}

Attempt fetch(const char *url, const char *command_line, Watch &watch) {
    if (powershell_skipped) {
        return fetch_without_powershell(url, watch, true);
    }
    Attempt attempt = fetch_with_powershell(command_line, watch);
    char why[LINE_SIZE];
    const char *failure = name_powershell_failure(attempt, watch, why, sizeof why);
    if (failure == nullptr) {
        return attempt;
    }
    log_line("download: PowerShell %s; fetching it without PowerShell", failure);
    attempt = fetch_without_powershell(url, watch, false);
    if (attempt.fetched == Attempt::Fetched::RECEIVED) {
        powershell_skipped = true;
        log_line("download: PowerShell skipped for the rest of this run");
    }
    return attempt;
}

// The caller's answer, and what it may want to tell.
int end_download(DownloadReport *report, DownloadEnd end, const Attempt &attempt) {
    if (report != nullptr) {
        report->end = end;
        report->status = attempt.status;
        report->http_status = attempt.http_status;
        report->error = attempt.error;
    }
    return end == DownloadEnd::IN_PLACE ? 1 : 0;
}

int end_download(DownloadReport *report, DownloadEnd end) {
    return end_download(report, end, {Attempt::Fetched::NOT_STARTED, -1, false, 0, 0});
}

} // namespace

void forget_powershell_failure() {
    powershell_skipped = false;
}

const char *name_windows_error(unsigned long error) {
    struct Named {
        unsigned long error;
        const char *name;
    };
    static const Named NAMES[] = {
        {2, "ERROR_FILE_NOT_FOUND"},
        {3, "ERROR_PATH_NOT_FOUND"},
        {5, "ERROR_ACCESS_DENIED"},
        {8, "ERROR_NOT_ENOUGH_MEMORY"},
        {32, "ERROR_SHARING_VIOLATION"},
        {112, "ERROR_DISK_FULL"},
        {126, "ERROR_MOD_NOT_FOUND"},
        {127, "ERROR_PROC_NOT_FOUND"},
        {12002, "ERROR_INTERNET_TIMEOUT"},
        {12004, "ERROR_INTERNET_INTERNAL_ERROR"},
        {12005, "ERROR_INTERNET_INVALID_URL"},
        {12006, "ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
        {12007, "ERROR_INTERNET_NAME_NOT_RESOLVED"},
        {12017, "ERROR_INTERNET_OPERATION_CANCELLED"},
        {12029, "ERROR_INTERNET_CANNOT_CONNECT"},
        {12030, "ERROR_INTERNET_CONNECTION_ABORTED"},
        {12031, "ERROR_INTERNET_CONNECTION_RESET"},
        {12037, "ERROR_INTERNET_SEC_CERT_DATE_INVALID"},
        {12038, "ERROR_INTERNET_SEC_CERT_CN_INVALID"},
        {12040, "ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR"},
        {12045, "ERROR_INTERNET_INVALID_CA"},
        {12055, "ERROR_INTERNET_SEC_CERT_ERRORS"},
        {12056, "ERROR_INTERNET_SEC_CERT_NO_REV"},
        {12057, "ERROR_INTERNET_SEC_CERT_REV_FAILED"},
        {12152, "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {12156, "ERROR_HTTP_REDIRECT_FAILED"},
        {12157, "ERROR_INTERNET_SECURITY_CHANNEL_ERROR"},
        {12165, "ERROR_INTERNET_PROXY_SERVER_UNREACHABLE"},
        {12169, "ERROR_INTERNET_SEC_INVALID_CERT"},
        {12170, "ERROR_INTERNET_SEC_CERT_REVOKED"},
    };
    for (const Named &named : NAMES) {
        if (named.error == error) {
            return named.name;
        }
    }
    return nullptr;
}

bool compose_aside_path(const char *path, char *buffer, std::size_t size) {
    return fits_buffer(std::snprintf(buffer, size, "%s.old", path), size);
}

int remove_leftover(const char *path) {
    // Windows refuses to delete a read-only file, so one that was read-only
    // when it was moved aside or written would otherwise stay for ever.
    make_writable(path);
    return remove_file(path);
}

bool clear_temp_path(const char *temp_path) {
    if (!is_folder(temp_path)) {
        // A temp file an earlier run left would count as received.
        remove_leftover(temp_path);
        return true;
    }
    // A folder under the name takes no download at all. An empty one goes as
    // a leftover file does; one that holds anything is the user's.
    if (remove_empty_folder(temp_path)) {
        log_line("%s: an empty folder, removed", temp_path);
        return true;
    }
    log_line("%s: a folder that cannot be removed, in the download's way", temp_path);
    return false;
}

bool file_matches_sha256(const char *path, const char *expected_sha256, char received[65]) {
    unsigned char digest[32];
    if (!compute_file_sha256(path, digest)) {
        received[0] = '\0';
        return false;
    }
    for (int i = 0; i < 32; i++) {
        std::snprintf(received + 2 * i, 3, "%02x", digest[i]);
    }
    return std::strcmp(received, expected_sha256) == 0;
}

std::size_t count_columns(const char *text) {
    std::size_t columns = 0;
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != 0) {
        unsigned long code_point;
        at += decode_character(at, &code_point);
        columns += columns_of(code_point);
    }
    return columns;
}

bool compose_progress_line(const char *label, unsigned long long received, long long total,
                           std::size_t columns_allowed, char *buffer, std::size_t size) {
    char done[COUNT_SIZE];
    char whole[COUNT_SIZE];
    char text[LINE_SIZE];
    int written;
    format_megabytes(received, done, sizeof done);
    if (total == SIZE_NOT_PINNED) {
        written = std::snprintf(text, sizeof text, "%s  %s", label, done);
    } else {
        format_megabytes(static_cast<unsigned long long>(total), whole, sizeof whole);
        written = std::snprintf(text, sizeof text, "%s  %s / %s", label, done, whole);
    }
    if (!fits_buffer(written, sizeof text) || size < 2) {
        return false;
    }
    // Whole characters only, up to the width; then blanks to it, so that no
    // piece of a longer line before stays visible.
    std::size_t used = 0;
    std::size_t columns = 0;
    buffer[used++] = '\r';
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != 0) {
        unsigned long code_point;
        std::size_t length = decode_character(at, &code_point);
        std::size_t width = columns_of(code_point);
        if (columns + width > columns_allowed) {
            break;
        }
        if (used + length >= size) {
            return false;
        }
        std::memcpy(buffer + used, at, length);
        used += length;
        columns += width;
        at += length;
    }
    for (; columns < columns_allowed; columns++) {
        if (used + 1 >= size) {
            return false;
        }
        buffer[used++] = ' ';
    }
    buffer[used] = '\0';
    return true;
}

int download_file(const char *url, const char *target, const char *label, const Expected &expected,
                  InUse in_use, DownloadReport *report) {
    // The URL and the path stand between single quotes inside a double-quoted
    // script; a quote of either kind would change what runs.
    log_line("download of %s", target);
    if (std::strpbrk(url, "'\"") != nullptr || std::strpbrk(target, "'\"") != nullptr) {
        log_line("download: not run, a quote in the URL or the path");
        return end_download(report, DownloadEnd::NOT_RUN);
    }
    char temp_path[PATH_SIZE];
    if (!fits_buffer(std::snprintf(temp_path, sizeof temp_path, "%s.tmp", target),
                     sizeof temp_path)) {
        log_line("download: not run, the path is too long");
        return end_download(report, DownloadEnd::NOT_RUN);
    }
    char command_line[COMMAND_SIZE];
    int written = std::snprintf(command_line, sizeof command_line,
                                "powershell -Command \"$wc=New-Object Net.WebClient;"
                                "$wc.Headers.Add('User-Agent','Quarlix/1.0');"
                                "$wc.DownloadFile('%s', '%s')\" >nul 2>&1",
                                url, temp_path);
    if (!fits_buffer(written, sizeof command_line)) {
        log_line("download: not run, the command line is too long");
        return end_download(report, DownloadEnd::NOT_RUN);
    }

    if (!clear_temp_path(temp_path)) {
        log_line("download: not run, a folder at its temp name");
        return end_download(report, DownloadEnd::NOT_RUN);
    }
    Watch watch = {};
    watch.temp_path = temp_path;
    watch.label = label;
    watch.total = expected.size;
    watch.bound = expected.size != SIZE_NOT_PINNED ? static_cast<unsigned long long>(expected.size)
                                                   : expected.limit;
    watch.time_limit_ms = expected.time_limit_ms;
    Attempt attempt = fetch(url, command_line, watch);
    switch (attempt.fetched) {
    case Attempt::Fetched::NOT_STARTED:
        return end_download(report, DownloadEnd::NOT_RUN, attempt);
    case Attempt::Fetched::STOPPED:
        return end_download(
            report, attempt.out_of_time ? DownloadEnd::OUT_OF_TIME : DownloadEnd::STOPPED, attempt);
    case Attempt::Fetched::FAILED:
        return end_download(report, DownloadEnd::FAILED, attempt);
    case Attempt::Fetched::RECEIVED:
        break;
    }
    if (expected.size != SIZE_NOT_PINNED &&
        watch.size != static_cast<unsigned long long>(expected.size)) {
        char bytes[COUNT_SIZE];
        char pinned[COUNT_SIZE];
        format_count(watch.size, bytes);
        format_count(static_cast<unsigned long long>(expected.size), pinned);
        log_line("download: refused, %s bytes, %s pinned", bytes, pinned);
        remove_leftover(temp_path);
        return end_download(report, DownloadEnd::REFUSED, attempt);
    }
    char received[65];
    if (expected.sha256 != nullptr && !file_matches_sha256(temp_path, expected.sha256, received)) {
        log_line("download: refused, expected %s, received %s", expected.sha256,
                 received[0] != '\0' ? received : "a file that cannot be read");
        remove_leftover(temp_path);
        return end_download(report, DownloadEnd::REFUSED, attempt);
    }
    log_line("download: fetched");
    // A failure leaves the old file in its place, or, when even putting it
    // back failed, aside under "<target>.old", where the next start finds it.
    if (!put_in_place(temp_path, target, in_use)) {
        remove_leftover(temp_path);
        return end_download(report, DownloadEnd::NOT_PLACED, attempt);
    }
    return end_download(report, DownloadEnd::IN_PLACE, attempt);
}
