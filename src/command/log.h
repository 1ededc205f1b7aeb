// quarlix.log: one block per run in the working folder, so that the maker
// can see what the program saw on a user's computer: the command lines and
// their statuses, what adb listed, which digest came back, which version was
// offered and why it was refused.
//
// The log never changes a run. When it cannot be opened or written, the run
// goes on exactly as without it and nothing is tried again until the next
// start. Each line is handed to the system whole as soon as it is made.
#pragma once

#include <cstddef>

#if defined(__GNUC__)
#define QUARLIX_PRINTF_FORMAT(text_at, arguments_at)                                               \
    __attribute__((format(printf, text_at, arguments_at)))
#else
#define QUARLIX_PRINTF_FORMAT(text_at, arguments_at)
#endif

// A quarlix.log of this size or more at the start becomes quarlix.log.1; one
// run writes no more than this either. A full log that cannot be moved aside
// (a folder at quarlix.log.1, or a file another window holds there) gets the
// run's block all the same, until it is past twice this size: then it is
// emptied and starts again.
const unsigned long long LOG_SIZE_LIMIT = 1024 * 1024;

// Moves a full log aside, opens quarlix.log and writes the block's header:
// local time, version and edition, Windows version, code pages, working
// folder and program path; then, when the full log stayed where it was, a
// line that says so and why.
void open_log(const char *edition);

// One line: the milliseconds since the log was opened, then the text.
void log_line(const char *format, ...) QUARLIX_PRINTF_FORMAT(1, 2);

// One line: the label, ": ", then `length` bytes as they are, except that
// control characters and bytes that are not UTF-8 are written as \xNN.
void log_bytes(const char *label, const char *bytes, std::size_t length);

// One line: the label, then the UTF-16 text (a path as Windows gave it)
// converted exactly to UTF-8; a surrogate without its partner is written as
// \uXXXX.
void log_utf16(const char *label, const char16_t *text);

// The command line as it goes to the command interpreter, and the time it
// started for log_status().
unsigned long long log_command(const char *kind, const char *command_line);
// The command's exit status and how long it ran.
void log_status(int status, unsigned long long started);
