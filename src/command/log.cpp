// quarlix.log's block for the run: a full log moved aside (or kept, or
// emptied) at the start, the header, each timed line handed to the system
// whole, and the run's share of the log kept.
#include "log.h"

#include "format.h"
#include "log_line.h"
#include "platform.h"
#include "quarlix_version.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char *const LOG_NAME = "quarlix.log";
const char *const OLD_LOG_NAME = "quarlix.log.1";
// Paths in UTF-16 units with the NUL, as the wizard's own folder check
// takes them.
const std::size_t PATH_SIZE = 1024;
// The milliseconds, the last line and its CR LF fit in this.
const std::size_t LAST_LINE_ROOM = 128;
const char *const LEFT_OUT = "log full: 1 MiB written in this run, the rest of the run is left out";
const char *const TOO_LONG = "(a line too long for the log is left out)";

// Null once the log cannot be written any more in this run. The handle is
// not closed: the process's end closes it.
LogFile *log_file = nullptr;
unsigned long long opened_at = 0;
unsigned long long bytes_written = 0;
// The run's tag on every timed line: the low digits of the process id, so
// that the lines of two windows writing at once can be told apart.
unsigned run_tag = 0;

void start_timed_line(Line &line) {
    start_plain_line(line);
    append_formatted(line, "%7llu %04x ", get_milliseconds() - opened_at, run_tag);
    line.start = line.used;
}

void give_up() {
    log_file = nullptr;
}

// Hands the line with its CR LF to the system in one write. Past the run's
// share of the log, one last line says so and the log ends for this run.
void write_line_out(Line &line) {
    if (log_file == nullptr) {
        return;
    }
    if (line.too_long) {
        line.used = line.start;
        line.too_long = false;
        append_text(line, TOO_LONG);
    }
    if (bytes_written + line.used + 2 > LOG_SIZE_LIMIT - LAST_LINE_ROOM) {
        start_timed_line(line);
        append_text(line, LEFT_OUT);
        std::memcpy(line.text + line.used, "\r\n", 2);
        append_to_log_file(log_file, line.text, line.used + 2);
        give_up();
        return;
    }
    std::memcpy(line.text + line.used, "\r\n", 2);
    if (!append_to_log_file(log_file, line.text, line.used + 2)) {
        give_up();
        return;
    }
    bytes_written += line.used + 2;
}

void write_time_and_version(const char *edition) {
    static const unsigned VERSION_NUMBERS[4] = {QUARLIX_FILE_VERSION};
    Line line;
    start_plain_line(line);
    LocalTime now;
    if (get_local_time(&now)) {
        int offset = now.utc_offset_minutes;
        unsigned magnitude = static_cast<unsigned>(offset < 0 ? -offset : offset);
        append_formatted(line, "=== %04u-%02u-%02u %02u:%02u:%02u %c%02u:%02u", now.year, now.month,
                         now.day, now.hour, now.minute, now.second, offset < 0 ? '-' : '+',
                         magnitude / 60, magnitude % 60);
    } else {
        append_text(line, "=== (local time unknown)");
    }
    append_formatted(line, ", Quarlix %u.%u.%u.%u, ", VERSION_NUMBERS[0], VERSION_NUMBERS[1],
                     VERSION_NUMBERS[2], VERSION_NUMBERS[3]);
    append_escaped(line, edition, std::strlen(edition));
    append_formatted(line, ", process %u, lines tagged %04x", get_process_id(), run_tag);
    write_line_out(line);
}

void write_system() {
    Line line;
    start_plain_line(line);
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    if (get_windows_version(&major, &minor, &build)) {
        append_formatted(line, "Windows %u.%u build %u", major, minor, build);
    } else {
        append_text(line, "Windows version unknown");
    }
    unsigned oem_code_page = 0;
    unsigned ansi_code_page = 0;
    get_code_pages(&oem_code_page, &ansi_code_page);
    append_formatted(line, ", ANSI code page %u, OEM code page %u", ansi_code_page, oem_code_page);
    write_line_out(line);
}

void write_path(const char *label, bool (*get_path)(char16_t *, std::size_t)) {
    Line line;
    start_plain_line(line);
    append_text(line, label);
    char16_t path[PATH_SIZE];
    if (get_path(path, PATH_SIZE)) {
        append_utf16(line, path);
    } else {
        append_text(line, "(cannot be had)");
    }
    write_line_out(line);
}

// True when the file is empty or its last line is whole. A run cut short in
// the middle of a line (a full disk) leaves it open; the next block must not
// be glued onto it.
bool ends_whole(LogFile *file, unsigned long long size) {
    if (size == 0) {
        return true;
    }
    char end[2];
    if (size < 2 || !read_log_file(file, size - 2, end, sizeof end)) {
        return size >= 2;
    }
    return end[0] == '\r' && end[1] == '\n';
}

// What became of a log found full at the start.
enum class FullLog {
    NOT_FULL,
    MOVED_ASIDE,
    // Not moved aside: kept, or, past twice the bound, emptied.
    KEPT,
    EMPTIED,
};

struct OpenedLog {
    LogFile *file;
    // The size of the file to write to.
    unsigned long long size;
    FullLog full;
    // The size it was found with, and whether a folder took the old log's
    // name, for the line that says why it stayed.
    unsigned long long found_size;
    bool old_is_folder;
};

// The log to write this run's block to; a null file when there is none this
// run. A full log is moved aside first. Size and name change go through the
// open handle, so they concern the very file that was measured: a second
// window that moved it meanwhile cannot make us move its fresh one over the
// old MiB. A full log that cannot be moved aside (a folder at its old name,
// or a file there that another window holds) is still written to: losing
// every run's log to it would be worse than a log of a few MiB, and past
// twice the bound it starts again.
OpenedLog open_log_for_block() {
    OpenedLog opened = {open_log_file(LOG_NAME), 0, FullLog::NOT_FULL, 0, false};
    if (opened.file == nullptr) {
        return opened;
    }
    // A log whose size cannot be had could grow without bound.
    if (!get_log_file_size(opened.file, &opened.size)) {
        close_log_file(opened.file);
        opened.file = nullptr;
        return opened;
    }
    if (opened.size < LOG_SIZE_LIMIT) {
        return opened;
    }
    opened.found_size = opened.size;
    // A read-only quarlix.log.1 would refuse to be replaced for ever.
    make_writable(OLD_LOG_NAME);
    if (rename_log_file(opened.file, OLD_LOG_NAME)) {
        opened.full = FullLog::MOVED_ASIDE;
        close_log_file(opened.file);
        opened.file = open_log_file(LOG_NAME);
    } else {
        opened.old_is_folder = is_folder(OLD_LOG_NAME);
        opened.full = FullLog::KEPT;
        if (opened.size >= 2 * LOG_SIZE_LIMIT) {
            opened.full = FullLog::EMPTIED;
            if (!empty_log_file(opened.file)) {
                close_log_file(opened.file);
                opened.file = nullptr;
                return opened;
            }
        }
    }
    if (opened.file != nullptr && !get_log_file_size(opened.file, &opened.size)) {
        close_log_file(opened.file);
        opened.file = nullptr;
    }
    return opened;
}

// Right after the header: a full log that stayed where it was, and why.
void log_full_log(const OpenedLog &opened) {
    const char *why = opened.old_is_folder
                          ? "quarlix.log.1 is a folder"
                          : "quarlix.log.1 refuses to be replaced (another window or program "
                            "holds it)";
    if (opened.full == FullLog::KEPT) {
        log_line("log: %llu bytes at the start, not moved aside: %s; this block is added to the "
                 "full log",
                 opened.found_size, why);
    } else if (opened.full == FullLog::EMPTIED) {
        log_line("log: emptied at the start: %llu bytes, past twice the 1 MiB bound, and not "
                 "moved aside: %s",
                 opened.found_size, why);
    }
}

} // namespace

void open_log(const char *edition) {
    log_file = nullptr;
    bytes_written = 0;
    OpenedLog opened = open_log_for_block();
    LogFile *file = opened.file;
    if (file == nullptr) {
        return;
    }
    log_file = file;
    opened_at = get_milliseconds();
    run_tag = get_process_id() & 0xffffu;
    if (!ends_whole(file, opened.size)) {
        if (!append_to_log_file(file, "\r\n", 2)) {
            log_file = nullptr;
            return;
        }
        bytes_written += 2;
    }
    write_time_and_version(edition);
    write_system();
    write_path("working folder: ", get_working_directory);
    write_path("program: ", get_program_path);
    log_full_log(opened);
}

void log_line(const char *format, ...) {
    if (log_file == nullptr) {
        return;
    }
    Line line;
    start_timed_line(line);
    std::va_list arguments;
    va_start(arguments, format);
    append_format(line, format, arguments);
    va_end(arguments);
    write_line_out(line);
}

void log_bytes(const char *label, const char *bytes, std::size_t length) {
    if (log_file == nullptr) {
        return;
    }
    Line line;
    start_timed_line(line);
    append_text(line, label);
    append_text(line, ": ");
    append_escaped(line, bytes, length);
    write_line_out(line);
}

void log_utf16(const char *label, const char16_t *text) {
    if (log_file == nullptr) {
        return;
    }
    Line line;
    start_timed_line(line);
    append_text(line, label);
    append_utf16(line, text);
    write_line_out(line);
}

unsigned long long log_command(const char *kind, const char *command_line) {
    if (log_file == nullptr) {
        return 0;
    }
    Line line;
    start_timed_line(line);
    append_text(line, kind);
    append_text(line, ": ");
    append_escaped(line, command_line, std::strlen(command_line));
    write_line_out(line);
    return get_milliseconds();
}

void log_status(int status, unsigned long long started) {
    if (log_file == nullptr) {
        return;
    }
    log_line("status %d after %llu ms", status, get_milliseconds() - started);
}
