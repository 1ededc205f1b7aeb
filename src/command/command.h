// The general command layer: the console title, pause prompts, the way the
// program gives up, and running a child through the command interpreter for
// its first output line or status.
#pragma once

#include "format.h"

#include <cstddef>

struct ReadPipe;

extern const char *const WINDOW_TITLE;

// Children started through the command interpreter may leave their own text
// in the console title; this puts ours back.
void set_window_title();

// One line read as fgets() reads it (at most size - 1 bytes, up to and
// including a line feed). fgets() answers with a C string only, so a NUL byte
// in what it read would hide the rest; these return how many bytes the read
// stored, NUL bytes included, or -1 when nothing was read.
int read_pipe_piece(ReadPipe *pipe, char *buffer, int size);
int read_console_piece(char *buffer, int size);

// run_command_line(), with the command line, its exit status and how long it
// ran written to the log.
int run_logged(const char *command_line);

// Prints the line, then waits for any key without echoing anything.
void show_pause_prompt(const char *line);

// The way the program gives up: the message, then "按任意键退出" after an
// empty line, a key, and exit status 1. Undoes nothing.
[[noreturn]] void stop_fatally(const char *message);

// Composes "bin\adb <arguments>" into the buffer. Returns 1 when the whole line
// fits, 0 when it does not; then the buffer holds the empty string, so a cut
// command line can never run.
int build_adb_command(char *buffer, std::size_t size, const char *arguments);

// The first line of adb's standard output, up to its first CR or LF, in a
// buffer shared by all calls; null when adb cannot be started or the argument
// text is too long.
char *execute_adb_command(const char *arguments);

// The command interpreter's exit status for "bin\adb <arguments>"; -1 when the
// argument text is too long to run.
int execute_adb_silent(const char *arguments);

// The first line of the command's standard output without leading and
// trailing white space, in a new 1024-byte buffer that the caller frees; null
// when the command cannot be started or no memory is left.
char *execute_system_command(const char *command_line);
