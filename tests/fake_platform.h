// A scripted stand-in for the platform layer. It records every call in order
// and answers as the test scripts it. File operations are real, inside a fresh
// temporary folder that plays the working directory, so their effects can be
// checked on disk.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace fake {

// Thrown by exit_process() so a test can see the status the program ended with.
struct ExitCalled {
    int status;
};

// Thrown when the process is ended from outside (a closed console window,
// Ctrl+C) at the call chosen with kill_at().
struct Killed {};

// A fresh working directory and an empty script; everything recorded is cleared.
void reset();
// A new process in the same working directory: pipes and files the last one
// left open are released (bytes still in a text file's buffer are lost, as
// when a process dies), and scripts, faults and records are cleared.
void restart();
// Removes the working directory of the last reset().
void remove_root();

// The Linux path of a program path ("bin\adb.exe", "C:\Quarlix\quarlix.exe").
std::string host_path(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
void make_dir(const std::string &path);
// Removes a file or a folder with everything in it.
void remove_path(const std::string &path);
// Every file and folder below the working directory, sorted, with '/'.
std::vector<std::string> list_tree();

// Every call, in order, e.g. "system chcp 65001 >nul", "title", "stat bin".
const std::vector<std::string> &calls();
// Only the recorded calls whose text starts with the prefix, prefix removed.
std::vector<std::string> calls_of(const std::string &prefix);
// Every platform call in order, as counted by kill_at(): the recorded calls,
// plus each pipe read as "read <command line>".
const std::vector<std::string> &trace();
// Everything written to the console: lines with "\n", prompts as they are.
const std::string &console();
int open_pipe_count();

// A command line nobody scripted plays its program: a download as served
// (below), "rd /s /q mmi" removes mmi, "bin\7z x -y ARCHIVE" unpacks an
// archive that is there into mmi\ui.bin (exit 2 when it is missing), and
// anything else exits 0 doing nothing.
// What a command line answers to run_command_line(). An action may change
// files; its result is the exit status. Scripted answers are used in order;
// the last one repeats. `interrupted` is what the command leaves when the
// process is killed while it runs.
void on_command(const std::string &line, int status);
void on_command(const std::string &line, std::function<int()> action,
                std::function<void()> interrupted = nullptr);
// What open_read_pipe() gives for a command line, in order; the last repeats.
void on_pipe(const std::string &line, const std::string &output);
void on_pipe_failure(const std::string &line);

// Bytes and reads handed out so far through pipes on this command line, and
// the largest buffer size any read asked for.
std::size_t pipe_bytes_handed_out(const std::string &line);
int pipe_reads(const std::string &line);
int largest_pipe_read_size();

// The PowerShell download line for this URL writes `bytes` into its temp path
// and exits 0. A URL not served makes it exit 1, as an HTTP 404 would.
// Killed while it runs, the download leaves the first half of the bytes.
void serve(const std::string &url, const std::string &bytes);
void serve_with_status(const std::string &url, int status);
// The connection drops half way: half the bytes are written, then exit 1.
void serve_cut_off(const std::string &url, const std::string &bytes);

// How a paced download moves by the scripted clock: each wait of the
// program lets that much time pass. `bytes_per_second` of the body reach the
// temp file; it ends (with exit 0) once the whole body is there. It stops
// growing for good at `stall_after` bytes; an `endless` answer goes on past
// the body with zeros and never ends.
// The computer may sleep: once the download has run `asleep_at` ms, one
// wait takes `asleep_for` ms more, in which nothing moves.
struct Pace {
    unsigned long long bytes_per_second = 0;
    unsigned long long stall_after = ~0ULL;
    bool endless = false;
    unsigned long long asleep_at = ~0ULL;
    unsigned long long asleep_for = 0;
    // Every wait takes this much longer than asked, the download standing
    // still meanwhile: a program starved of the processor.
    unsigned long long every_wait_late_by = 0;
};
void serve_paced(const std::string &url, const std::string &bytes, Pace pace);

// Whether standard output is a console window (recorded as
// "is_console_output"); by default it is not. Text posted to the console is
// recorded as "post <text>" and added to console().
void set_console_output(bool console);
// How many columns a row of the console has (recorded as "console_columns");
// by default 68, as the program's console set-up makes it.
void set_console_columns(unsigned columns);
// Jobs started and not yet closed, and the command lines of the jobs ended
// from outside (recorded as "job", "wait", "end_job" and "close_job" with
// the command line). A job plays its command line at the first wait, as
// run_command_line() does; a paced download moves at every wait.
int open_job_count();
const std::vector<std::string> &ended_jobs();

// What PowerShell does with the download line, whatever the server serves:
// download as served; fail at once with status 1 writing nothing (an
// antivirus that blocks it, constrained language mode, an old TLS default);
// or start and never get going (held by an antivirus prompt nobody
// answers), writing nothing and never ending.
enum class PowerShell { AS_SERVED, FAILS, HANGS };
void set_powershell(PowerShell powershell);
// The program's own download (recorded as "transfer <url>", "wait_transfer
// <url>", "end_transfer <url>" and "close_transfer <url>") plays the same
// server: a URL served as above answers 200 with its bytes (paced ones
// move at every wait, a cut-off one ends short of the length announced),
// one served with a status other than 0 and no body answers 404, as does a
// URL not served. This one instead fails before any answer with the
// Windows error (12029, say). fail_call("wait_transfer <url>") plays a
// connection that cannot be made (12029).
void fail_transfer(const std::string &url, unsigned long error);
// Transfers started and not yet closed, and the URLs of those ended from
// outside.
int open_transfer_count();
const std::vector<std::string> &ended_transfers();

// Runs `action` once, as the world changes on its own, right before the
// first call recorded as `call` does its work: another program acting at
// that exact moment.
void before_call(const std::string &call, std::function<void()> action);

// Whether the program's clock moves only by the waits (true), or also a
// millisecond for each platform call (false, the default), so that a test
// of exact bounds sees whole tenths of a second.
void set_clock_by_waits_only(bool only);

// The local time's offset from UTC, in minutes (480 by default).
void set_utc_offset(int minutes);

// The process id get_process_id() answers (recorded as "process_id"); by
// default 0x1234.
void set_process_id(unsigned id);

void set_input(const std::string &bytes);
// The program path, written in UTF-8 and handed out as UTF-16. Empty means
// that it cannot be had. A path of `size` units or more does not fit: the
// buffer is filled with its first units, no NUL, and the call fails (as
// GetModuleFileNameW on Windows XP leaves it).
void set_program_path(const std::string &path);
// The code pages; the ANSI one is what convert_to_ansi() converts into,
// exactly (glibc's "CP<number>" tables, with no best fit).
void set_code_pages(unsigned oem, unsigned ansi);
// The file at this path (as given to set_program_path, or relative) has the
// read-only attribute: it cannot be removed or replaced, only renamed, and
// the attribute goes with it.
void set_read_only(const std::string &path);
// The working directory and the system's Windows folder, in UTF-8, as
// GetCurrentDirectoryW() and GetSystemWindowsDirectoryW() give them; empty
// means that it cannot be had. By default "C:\Quarlix" and "C:\Windows".
void set_working_directory(const std::string &path);
void set_windows_directory(const std::string &path);
// Volumes, as get_volume_serial() tells them apart (recorded as
// "volume_serial <path>"): a path lies on the drive its letter names, whose
// serial is drive_serial() of the letter, unless it starts (ignoring case)
// with a prefix given here; the longest such prefix names its volume. A
// second name of a volume (a drive letter of its own, a "\\?\Volume{...}\"
// path) and a folder a volume is mounted on or a junction leads to are each
// such a prefix. A path with neither has no known volume.
void set_volume(const std::string &prefix, unsigned serial);
unsigned drive_serial(char letter);
// A running process holds the file at this path, as an adb server holds the
// bin\adb.exe it was started from: it cannot be replaced or removed, but it
// can be renamed, and the hold goes with it to its new name.
void hold_file(const std::string &path);
bool is_held(const std::string &path);
// The version resource of a program file. Every file that exists carries
// 2026.1.15.0 unless a test sets another one or none.
void set_file_version(const std::string &path, std::vector<unsigned> version);
// The console's input mode, as GetConsoleMode() reads it and
// SetConsoleMode() changes it; recorded as "get_console_mode" and
// "set_console_mode 0x1b7". By default 0x1f7, a console that Windows 10
// opens for a double-clicked program (QuickEdit on). fail_call() on either
// text plays a standard input that is not a console.
void set_console_mode(unsigned mode);
unsigned console_mode();
// The user's temp folder as GetTempPathW() gives it, in UTF-8; empty means
// that it cannot be had. By default "C:\Users\user\AppData\Local\Temp\".
void set_temp_directory(const std::string &path);
// The user's profile folder (USERPROFILE), in UTF-8; empty means that it
// cannot be had. By default "C:\Users\user".
void set_profile_directory(const std::string &path);
// What GetLongPathNameW() answers for a path that holds short 8.3 names;
// any other path comes back as it is. Recorded as "long_path <path>".
void set_long_path(const std::string &short_path, const std::string &long_path);
// Whether Ctrl+C is ignored now (SetConsoleCtrlHandler(NULL, TRUE), recorded
// as "ignore_ctrl_c on" and "ignore_ctrl_c off") and whether the computer is
// kept awake (recorded as "awake on" and "awake off").
bool ctrl_c_ignored();
bool kept_awake();
// A key pressed in the console while the call whose recorded text is `call`
// runs (its `occurrence`-th, counted from 1; the text of a command line is
// "system <line>"). Ctrl+C while it is ignored changes nothing (recorded as
// "ctrl_c ignored"). Otherwise the process ends as Windows ends it: the
// handler the program installed runs (recorded as "ctrl_c" or
// "ctrl_break" first), then the process is ended: Killed is thrown, and a
// command leaves what it does when interrupted.
enum class Key { CTRL_C, CTRL_BREAK };
void press_during(const std::string &call, Key key, int occurrence = 1);
void set_signature_valid(bool valid);
void set_start_succeeds(bool succeeds);

// The k-th call (counted from 1; 0 means every one) whose recorded text is
// `call` fails: a command line ("system <line>") returns `status` without
// running, a pipe read ("read <line>") reports a read error, and every other
// operation gives its failure answer (null, false or -1) without effect.
void fail_call(const std::string &call, int k = 0, int status = -1);
// How many calls each fault asked for with fail_call() (and the fail_*
// helpers below) made fail, in the order the faults were asked for. A fault
// whose call text the program never uses stays at 0.
std::vector<int> fault_hits();
// The next malloc() made outside the fake returns null.
void fail_next_allocation();

// Ends the process at the n-th platform call of trace(): while the call runs
// (it has no effect, except that a command leaves what it does when
// interrupted) or right after it has done its work.
enum class KillMode { DURING, AFTER };
void kill_at(int n, KillMode mode);

// True while a fake platform function is running, so a test can tell the
// program's own heap use from the fake's.
bool in_platform_call();

// quarlix.log is a real file in the working directory. Its calls are
// recorded as "open_log quarlix.log" (which fails for a path given to
// set_read_only() and for a folder), "log_size", "log_read" and "close_log"
// with the path the handle's file has now, "rename_log <path> -> <new
// path>" (refused onto a read-only or held file, and onto a folder; every
// handle on the file follows it), "empty_log <path>" and "append <path>",
// one per line; the local time (2026-01-15 09:30:05, UTC+08:00) and the
// Windows version (10.0 build 19045) as "local_time" and "windows_version".
// The milliseconds count the platform calls made so far.

// Faults of single operations, for every call whose path equals `path`.
void fail_make_directory(const std::string &path);
void fail_replace(const std::string &to);
void fail_create_text_file(const std::string &path);
void fail_write_text_file(const std::string &path);
void fail_close_text_file(const std::string &path);
void fail_sha256(const std::string &path);

} // namespace fake
