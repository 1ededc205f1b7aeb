// The watch on a download's temp file: its size read ten times a second
// against the size bound, the rate window and the time limit, the progress
// line posted to the console meanwhile, and what it saw written to the log.
#include "download_steps.h"

#include "../command/command.h"
#include "../command/log.h"

#include <cstdio>
#include <cstring>

namespace {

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
// A reading this late means this process did not run (the computer slept,
// or the program was starved), not that the line stalled: the gap counts as
// one second of the rate window, however long it was.
const unsigned long long READING_GAP_MS = 2000;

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

bool wait_for_running(Running &running, unsigned milliseconds) {
    if (running.job != nullptr) {
        return wait_for_job(running.job, milliseconds, &running.status);
    }
    return wait_for_transfer(running.transfer, milliseconds, &running.result);
}

} // namespace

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
