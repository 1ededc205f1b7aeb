// The steps of one download, shared by the files that hold them: the watch
// on the temp file as it grows, the two ways of fetching it, and putting it
// in place. download_file() runs them in order.
#pragma once

#include "provisioning.h"

#include "../command/platform.h"

#include <cstddef>

// A target's path and its temp and aside names; a line of text composed for
// the console or the log; a byte count written out.
const std::size_t PATH_SIZE = 512;
const std::size_t LINE_SIZE = 256;
const std::size_t COUNT_SIZE = 32;

// From its 60th second on, a download must have received this much during
// the last 60: a stall, or a trickle below 2 KiB/s, ends it. Any ordinary
// line is far faster, however long its file takes.
const int RATE_WINDOW_SECONDS = 60;
const unsigned long long RATE_WINDOW_MINIMUM = 120 * 1024;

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

// "1,234,567": the log's byte counts, readable at a glance.
void format_count(unsigned long long value, char buffer[COUNT_SIZE]);

// The watch: started before each way of fetching, it reads the temp file's
// size until the download ends or one of its bounds stops it; at its end
// the progress line goes, and the title a child may have changed comes back.
void start_watch(Watch &watch);
Watched watch_running(Running &running, Watch &watch);
void end_watch(const Watch &watch, bool child_ran);
void log_received(const Watch &watch);
void log_stopped(Watched watched, const Watch &watch);

// The PowerShell line first, and the program's own download when PowerShell
// failed without a word on the line or the file; straight to the own
// download once it has worked where PowerShell failed in this run.
Attempt fetch(const char *url, const char *command_line, Watch &watch);

// The checked temp file under the target's name; a target a running program
// holds goes aside first when `in_use` allows it.
bool put_in_place(const char *from, const char *to, InUse in_use);
