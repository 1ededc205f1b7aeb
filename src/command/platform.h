// The few operations through which the program reaches the operating system.
//
// quarlix.exe links platform_win32_*.cpp, which call the C runtime and Win32
// directly. The unit tests link a scripted fake instead, so every line of the
// wizard's logic can run on a machine without Windows, adb or PowerShell.
// Paths are narrow strings relative to the working directory, written with
// backslashes, exactly as they are handed to the command interpreter.
#pragma once

#include <cstddef>

struct ReadPipe;
struct TextFile;

// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32): every DLL loaded
// from then on, also those that system components load on the program's
// behalf, comes from the system folder only, never from the program's folder
// (a Downloads folder, typically). Call before anything else.
void restrict_library_search();

// Makes the command interpreter ignore programs in the working directory for
// bare names such as "powershell"; inherited by every child. Call before the
// first command line.
void prepare_child_environment();

// system(): runs one whole command line through the command interpreter and
// returns its exit status, or -1 when the interpreter cannot be started.
int run_command_line(const char *command_line);

// A command line that runs in a job of its own: everything it starts can be
// ended together, and nothing of it outlives the job.
struct Job;
// Runs the command line through the system's own command interpreter
// ("cmd.exe /c <line>" from the system folder, whatever COMSPEC names), with
// this process's environment, inherited handles and working folder; the
// interpreter is started suspended, put in a job of its own and only then
// resumed, so no process it starts can escape the job. The job ends what
// still runs in it when its handle closes, also when this process is killed
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). Null when the interpreter cannot be
// started or the job cannot be made or joined; then nothing ran.
Job *start_job(const char *command_line);
// Waits up to `milliseconds` for the command interpreter to end: true once it
// has, with its exit status in *status.
bool wait_for_job(Job *job, unsigned milliseconds, int *status);
// Ends every process in the job and waits, a few seconds at most, until they
// are gone and hold no file any more.
void end_job(Job *job);
// Closes the job's handles; whatever still runs in it ends.
void close_job(Job *job);

// The program's own download: one HTTP GET through Windows' HTTP client for
// desktop programs (WinINet), for where PowerShell cannot download. It runs
// on a thread of its own and writes the body into a file as it arrives, so
// the file's size shows how far it is, as for a PowerShell download.
struct Transfer;
struct TransferResult {
    // The final answer's HTTP status; 0 when no answer came.
    unsigned http_status;
    // The Windows error number of the step that failed (12029 when the
    // server could not be reached, say); 0 when none did.
    unsigned long error;
    // The body's length as the server announced it; -1 when it did not.
    long long announced;
    // True only for status 200 with the whole body, as long as announced,
    // written to the file.
    bool complete;
};
// Starts the GET of `url` into `path` (created anew once status 200 has
// come): the user's proxy settings from Internet Options, the system's TLS
// and certificate checks with no exception, the header "User-Agent:
// Quarlix/1.0", no cache read or written, no cookies, never a dialog,
// redirects followed but never from https to http, the connection and each
// read bounded by TRANSFER_TIMEOUT_MS. Null when its thread cannot be
// started; then nothing ran.
const unsigned TRANSFER_TIMEOUT_MS = 30000;
Transfer *start_transfer(const char *url, const char *path);
// Waits up to `milliseconds` for the transfer to end: true once it has, with
// how it ended in *result.
bool wait_for_transfer(Transfer *transfer, unsigned milliseconds, TransferResult *result);
// Cancels the request: nothing more is written to the file once this
// returns, and the file is not held open. True when the transfer's thread
// has ended within a second; false when it still waits in the network (a
// read that closing its handle does not cancel, as under Wine), and is left
// to end by itself.
bool end_transfer(Transfer *transfer);
// Frees what the transfer holds; call after it has ended.
void close_transfer(Transfer *transfer);

// _popen(command_line, "r"); null when the command cannot be started.
ReadPipe *open_read_pipe(const char *command_line);
// fgets() on the pipe: false at end of output or on a read error.
bool read_pipe_line(ReadPipe *pipe, char *buffer, int size);
// _pclose(): waits for the command to end and returns its status.
int close_read_pipe(ReadPipe *pipe);

void set_console_title(const char *title);
void set_console_output_code_page(unsigned code_page);

// Bits of the console's input mode, with the values of ENABLE_QUICK_EDIT_MODE
// and ENABLE_EXTENDED_FLAGS. The console reports QuickEdit only together with
// the extended flags, and changes it only when they are set.
const unsigned QUICK_EDIT_MODE = 0x0040;
const unsigned EXTENDED_FLAGS = 0x0080;
// GetConsoleMode() on the standard input handle: false when standard input is
// not a console (redirected, say) or its mode cannot be read.
bool get_console_input_mode(unsigned *mode);
// SetConsoleMode() on the standard input handle: false when it failed.
bool set_console_input_mode(unsigned mode);

// SetConsoleCtrlHandler() with a routine of the platform's own: on Ctrl+C
// and Ctrl+Break it calls `on_interrupt`, then lets the system's default go
// on, which ends the process. Windows runs the routine on a thread of its
// own while the program's thread goes on, so `on_interrupt` must touch
// nothing that thread uses. False when it cannot be installed.
bool set_interrupt_handler(void (*on_interrupt)());
// SetConsoleCtrlHandler(NULL, ignore): while set, Ctrl+C reaches neither
// this process nor a child it starts meanwhile (children inherit the flag);
// Ctrl+Break still does. False when it cannot be changed.
bool ignore_ctrl_c(bool ignore);
// SetThreadExecutionState(): with `awake`, ES_CONTINUOUS and
// ES_SYSTEM_REQUIRED, so the computer does not go to sleep for want of
// input (the display may still turn off); without, ES_CONTINUOUS alone. The
// state belongs to the calling thread: set and clear it from the same one.
// False when it failed; otherwise *was_awake says whether the thread kept
// the computer awake until this call.
bool keep_system_awake(bool awake, bool *was_awake);

// The text (and, for write_line, a line end) as bytes on the standard output
// handle, "\n" written as CR LF; on the screen (or in the pipe) when they
// return, after whatever post_console_text() handed over before, so a prompt
// is visible before the program waits.
void write_line(const char *text);
void write_prompt(const char *text);
// True when standard output is a console window, not a pipe or a file.
bool is_console_output();
// GetConsoleScreenBufferInfo() on standard output: how many columns a row of
// the console's screen buffer has; false when it is no console or cannot
// be asked.
bool get_console_columns(unsigned *columns);
// Hands the bytes to a console writer of its own and returns at once: a
// console whose output is held (a selection in it) never holds up the
// caller. While that writer waits, newer bytes replace those not yet
// written, so only the latest reach the console. Whatever write_line() and
// write_prompt() write later comes after them.
void post_console_text(const char *text);

// fgets() on standard input in text mode: false when nothing was read.
bool read_console_line(char *buffer, int size);

// GetModuleFileNameW(): the program file's full path as UTF-16, `size`
// units at most with the NUL; false when the whole path does not fit.
bool get_program_path(char16_t *buffer, std::size_t size);
// GetCurrentDirectoryW() and GetSystemWindowsDirectoryW(): the full path as
// UTF-16, `size` units at most with the NUL; false when it cannot be had
// whole.
bool get_working_directory(char16_t *buffer, std::size_t size);
bool get_windows_directory(char16_t *buffer, std::size_t size);
// GetTempPathW(): the user's temp folder (with a backslash at its end), as
// archivers use it for a file opened from inside a zip; `size` units at
// most with the NUL; false when it cannot be had whole.
bool get_temp_directory(char16_t *buffer, std::size_t size);
// The user's profile folder as GetTempPathW() takes it when TMP and TEMP are
// unset (USERPROFILE); `size` units at most with the NUL; false when it
// cannot be had whole.
bool get_profile_directory(char16_t *buffer, std::size_t size);
// GetLongPathNameW(): the path with every short 8.3 name in it ("ADMINI~1")
// written long; false when the path does not exist or its long form does
// not fit `size` units with the NUL.
bool get_long_path(const char16_t *path, char16_t *buffer, std::size_t size);
// CompareStringOrdinal() ignoring case, as Windows compares file names: true
// when the first `length` units of both texts are the same name.
bool equal_ignoring_case(const char16_t *a, const char16_t *b, std::size_t length);

// The console's OEM code page (in which cmd.exe reads a batch file) and the
// ANSI code page (in which convert_to_ansi() answers).
void get_code_pages(unsigned *oem_code_page, unsigned *ansi_code_page);
// WideCharToMultiByte() to the ANSI code page with no best-fit substitute:
// false when a character has no exact counterpart there, or the text does not
// fit `size` bytes with its NUL.
bool convert_to_ansi(const char16_t *text, char *buffer, std::size_t size);
// GetFileAttributesW(): true when the path names a file that a script could
// delete or replace: not a folder, not read-only, hidden or system.
bool is_replaceable_file(const char16_t *path);
// Creates a new, empty file at the path that goes again when it is closed,
// also when the process is killed (CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE):
// true when it could be created, so the folder takes new files. Anything
// already there under that name makes it fail.
bool probe_new_file(const char16_t *path);
// GetFileAttributesW(): 0 when the path exists (file or folder), -1 when it
// does not or cannot be asked about.
int query_path(const char16_t *path);
// Takes the read-only attribute off the file at a UTF-16 path; false when
// there is no such file or the attribute cannot be changed.
bool make_writable(const char16_t *path);
// DeleteFileW(): true when the file was removed. A read-only file is refused.
bool remove_wide_file(const char16_t *path);
// Opens the file for deletion (DELETE access, sharing read, write and
// delete) and closes it again: false when an access rule or another program
// would keep it from being replaced.
bool can_open_for_deletion(const char16_t *path);
// GetFileInformationByHandle(): the serial number of the volume that the
// file or folder at the path lies on, the path followed as any open follows
// it (through junctions, links and the folders volumes are mounted on);
// false when it cannot be had.
bool get_volume_serial(const char16_t *path, unsigned *serial);
// ShellExecuteA(open, hidden window); false when the start failed.
bool start_file_hidden(const char *file);

// stat(): 0 when the path exists (file or directory), -1 when it does not.
int query_path(const char *path);
// _mkdir(): 0 when the directory was created.
int make_directory(const char *path);
// remove(): 0 when the file was removed. A read-only file is refused.
int remove_file(const char *path);
// Takes the read-only attribute off a file; false when there is no such file
// or the attribute cannot be changed.
bool make_writable(const char *path);
// GetFileAttributesA(): true when the path names a folder.
bool is_folder(const char *path);
// RemoveDirectoryA(): true when the folder was removed; one that holds
// anything is refused.
bool remove_empty_folder(const char *path);
enum class ReplaceResult {
    REPLACED,
    // The target refused to be replaced (ERROR_ACCESS_DENIED or
    // ERROR_SHARING_VIOLATION): a file a running program holds, as an adb
    // server holds its exe and DLLs (such a file can still be renamed; one
    // held without delete sharing cannot), a read-only file, or a folder.
    TARGET_REFUSED,
    FAILED,
};
// Gives `from` the name `to` in one step, replacing an existing `to`
// (MoveFileEx, MOVEFILE_REPLACE_EXISTING); on failure both files stay as they
// were.
ReplaceResult replace_file(const char *from, const char *to);
// Gives `from` the name `to` when nothing is called `to` yet.
bool rename_file(const char *from, const char *to);
// The whole content of a small file, NUL-terminated; the number of bytes, or
// -1 when it cannot be read or holds `size` bytes or more.
int read_small_file(const char *path, char *buffer, std::size_t size);

// fopen(path, "w"): a text file, "\n" stored as CR LF; null on failure.
TextFile *create_text_file(const char *path);
bool write_text_file(TextFile *file, const char *data, std::size_t size);
// fclose(): false when buffered data could not be written.
bool close_text_file(TextFile *file);

// SHA-256 of a file's bytes; false when the file cannot be read.
bool compute_file_sha256(const char *path, unsigned char digest[32]);
// True only when the file carries a valid Authenticode signature whose signer
// certificate's simple display name equals `publisher` (UTF-8) exactly.
bool verify_update_signature(const char *path, const char *publisher);

// The four numbers of a program file's version resource (FILEVERSION, most
// significant first); false when it has none.
bool get_file_version(const char *path, unsigned version[4]);

// exit(): flushes standard output and ends the process, once the console
// writer has written what post_console_text() handed it (a second at most:
// a console held by a selection must not keep the process alive).
[[noreturn]] void exit_process(int status);

// --- quarlix.log -------------------------------------------------------------

struct LogFile;

struct LocalTime {
    unsigned year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
    // Local time less UTC, in minutes: 480 in China.
    int utc_offset_minutes;
};

// GetSystemTime() turned into local time by SystemTimeToTzSpecificLocalTime(),
// with the offset between the two; false when it cannot be had.
bool get_local_time(LocalTime *time);
// RtlGetVersion(): the version and build Windows reports for itself.
// GetVersionEx() would answer the version the manifest names instead.
bool get_windows_version(unsigned *major, unsigned *minor, unsigned *build);
// GetTickCount64(): milliseconds since the system started.
unsigned long long get_milliseconds();
// The size of the file at the path; false when the path names no file (none
// there, or a folder) or its size cannot be had.
bool get_file_size(const char *path, unsigned long long *size);
// CreateFileA() for appending (FILE_APPEND_DATA, with read access for
// read_log_file() and delete access for rename_log_file()), creating the
// file when it is not there, shared for reading, writing and deleting: Notepad can read
// it meanwhile, a second copy of the program append to it, and it can be
// renamed while open. Null when it cannot be opened (a read-only file, a
// folder of that name, a file another program holds without sharing).
LogFile *open_log_file(const char *path);
// GetFileSizeEx() on the open file: the size of the very file the handle
// holds, whatever its name is by now.
bool get_log_file_size(LogFile *file, unsigned long long *size);
// Reads `size` bytes at `offset` of the open file (a positioned ReadFile):
// false when not all of them could be read.
bool read_log_file(LogFile *file, unsigned long long offset, char *buffer, std::size_t size);
// Gives the open file the name `path` in its folder, replacing a file of
// that name (SetFileInformationByHandle, FileRenameInfo): it is the file
// this handle holds that moves, even when another program has meanwhile
// moved it or put another file under its old name. The new name may lie
// past MAX_PATH: the rename needs no more room than the log's own name.
bool rename_log_file(LogFile *file, const char *path);
// Cuts the open file to nothing (ReOpenFile() for writing, then its end of
// file set to 0): it is the file this handle holds that is emptied. Writes
// of any handle then land at the new end.
bool empty_log_file(LogFile *file);
void close_log_file(LogFile *file);
// GetCurrentProcessId().
unsigned get_process_id();
// One WriteFile() of the bytes at the file's end: they are the system's once
// it returns, so no kill or closed window can lose them, and a second
// writer's lines never land inside them. False when not all were written.
bool append_to_log_file(LogFile *file, const char *data, std::size_t size);
