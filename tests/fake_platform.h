// A scripted stand-in for the platform layer. It records every call in order
// and answers as the test scripts it. File operations are real, inside a fresh
// temporary folder that plays the working directory, so their effects can be
// checked on disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fake {

// Thrown by exit_process() so a test can see the status the program ended with.
struct ExitCalled {
    int status;
};

// A fresh working directory and an empty script; everything recorded is cleared.
void reset();
// Removes the working directory of the last reset().
void remove_root();

// The Linux path of a program path ("bin\adb.exe", "C:\Quarlix\quarlix.exe").
std::string host_path(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
void make_dir(const std::string &path);
// Every file and folder below the working directory, sorted, with '/'.
std::vector<std::string> list_tree();

// Every call, in order, e.g. "system chcp 65001 >nul", "title", "stat bin".
const std::vector<std::string> &calls();
// Only the recorded calls whose text starts with the prefix, prefix removed.
std::vector<std::string> calls_of(const std::string &prefix);
// Everything written to the console: lines with "\n", prompts as they are.
const std::string &console();
int open_pipe_count();

// What a command line answers to run_command_line(). An action may change
// files; its result is the exit status. Scripted answers are used in order;
// the last one repeats.
void on_command(const std::string &line, int status);
void on_command(const std::string &line, std::function<int()> action);
// What open_read_pipe() gives for a command line, in order; the last repeats.
void on_pipe(const std::string &line, const std::string &output);
void on_pipe_failure(const std::string &line);

// The PowerShell download line for this URL writes `bytes` into its temp path
// and exits 0. A URL not served makes it exit 1, as an HTTP 404 would.
void serve(const std::string &url, const std::string &bytes);
void serve_with_status(const std::string &url, int status);

void set_input(const std::string &bytes);
// Empty means that the program path cannot be had.
void set_program_path(const std::string &path);
void set_code_pages(unsigned oem, unsigned ansi);
void set_signature_valid(bool valid);
void set_start_succeeds(bool succeeds);

// Faults of single operations, for every call whose path equals `path`.
void fail_make_directory(const std::string &path);
void fail_replace(const std::string &to);
void fail_create_text_file(const std::string &path);
void fail_write_text_file(const std::string &path);
void fail_close_text_file(const std::string &path);
void fail_sha256(const std::string &path);

} // namespace fake
