// The Windows platform layer's processes and console: child command lines,
// console text and input, the clock and the system's version.
#include "platform.h"

#include "platform_win32.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ntdll's own, declared in the DDK only: the version Windows is, whatever the
// manifest of the calling program says.
using RtlGetVersionFn = LONG(WINAPI *)(OSVERSIONINFOW *);

FILE *file_of(ReadPipe *pipe) {
    return reinterpret_cast<FILE *>(pipe);
}

unsigned long long ticks_of(const FILETIME &time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A command line of system()'s own form: "cmd.exe /c " and the line.
const std::size_t JOB_COMMAND_SIZE = 600;
// How long end_job() waits for the job's processes to be gone: a killed
// process goes within milliseconds; a hung driver must not hold us for ever.
const DWORD END_JOB_WAIT_MS = 5000;
const DWORD END_JOB_POLL_MS = 20;
// How long the end of the process waits for the console writer: a console
// held by a selection would keep it for ever.
const DWORD EXIT_WRITER_WAIT_MS = 1000;
// The latest text posted to the console, NUL included.
const std::size_t POSTED_SIZE = 512;

} // namespace

struct Job {
    HANDLE job;
    HANDLE process;
};

namespace {

Job *job_of(HANDLE job, HANDLE process) {
    Job *made = static_cast<Job *>(std::malloc(sizeof(Job)));
    if (made != nullptr) {
        made->job = job;
        made->process = process;
    }
    return made;
}

// The console writer: one thread that writes what post_console_text() left,
// so that a console whose output is held blocks it and not the program.
struct ConsoleWriter {
    bool started;
    bool failed;
    CRITICAL_SECTION lock;
    // Set to wake the writer; set while nothing is waiting to be written
    // and the writer is not writing.
    HANDLE wake;
    HANDLE idle;
    bool has_posted;
    char posted[POSTED_SIZE];
};

ConsoleWriter console_writer;

void write_bytes(HANDLE output, const char *bytes, std::size_t size) {
    DWORD written = 0;
    while (size > 0 && WriteFile(output, bytes, static_cast<DWORD>(size), &written, nullptr) != 0 &&
           written > 0) {
        bytes += written;
        size -= written;
    }
}

DWORD WINAPI run_console_writer(void *) {
    ConsoleWriter &writer = console_writer;
    char text[POSTED_SIZE];
    for (;;) {
        WaitForSingleObject(writer.wake, INFINITE);
        EnterCriticalSection(&writer.lock);
        if (!writer.has_posted) {
            SetEvent(writer.idle);
            LeaveCriticalSection(&writer.lock);
            continue;
        }
        std::memcpy(text, writer.posted, POSTED_SIZE);
        writer.has_posted = false;
        LeaveCriticalSection(&writer.lock);

        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        if (output != nullptr && output != INVALID_HANDLE_VALUE) {
            write_bytes(output, text, std::strlen(text));
        }

        EnterCriticalSection(&writer.lock);
        if (!writer.has_posted) {
            SetEvent(writer.idle);
        }
        LeaveCriticalSection(&writer.lock);
    }
}

bool start_console_writer() {
    ConsoleWriter &writer = console_writer;
    if (writer.started || writer.failed) {
        return writer.started;
    }
    writer.failed = true;
    InitializeCriticalSection(&writer.lock);
    writer.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    writer.idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (writer.wake == nullptr || writer.idle == nullptr) {
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 64 * 1024, run_console_writer, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        return false;
    }
    CloseHandle(thread);
    writer.started = true;
    writer.failed = false;
    return true;
}

// What was posted reaches the console before anything written after it.
void wait_for_console_writer(DWORD milliseconds = INFINITE) {
    if (console_writer.started) {
        WaitForSingleObject(console_writer.idle, milliseconds);
    }
}

// The text goes to the standard output handle as bytes, with "\n" stored as
// CR LF as the C runtime's text mode would. Some C runtimes (Wine's msvcrt
// among them) re-encode console text from the locale's code page instead,
// which garbles UTF-8 even with the console's output code page at 65001.
void write_console_text(const char *text) {
    std::fflush(stdout);
    wait_for_console_writer();
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return;
    }
    char chunk[512];
    std::size_t used = 0;
    for (const char *c = text;; c++) {
        if (*c == '\0' || used + 2 > sizeof chunk) {
            DWORD written = 0;
            if (used > 0 &&
                (!WriteFile(output, chunk, static_cast<DWORD>(used), &written, nullptr) ||
                 written != used)) {
                return;
            }
            used = 0;
            if (*c == '\0') {
                return;
            }
        }
        if (*c == '\n') {
            chunk[used++] = '\r';
        }
        chunk[used++] = *c;
    }
}

} // namespace

void restrict_library_search() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void prepare_child_environment() {
    SetEnvironmentVariableA("NoDefaultCurrentDirectoryInExePath", "1");
}

int run_command_line(const char *command_line) {
    std::fflush(stdout);
    return std::system(command_line);
}

Job *start_job(const char *command_line) {
    std::fflush(stdout);
    // system() runs the interpreter COMSPEC names; this one is the system's
    // own, whatever the environment says.
    wchar_t interpreter[MAX_PATH];
    UINT length = GetSystemDirectoryW(interpreter, MAX_PATH);
    if (length == 0 || length + 9 >= MAX_PATH) {
        return nullptr;
    }
    std::memcpy(interpreter + length, L"\\cmd.exe", 9 * sizeof(wchar_t));
    interpreter[length + 8] = L'\0';
    // The line is ANSI text, as system() hands it on; converted exactly or
    // not run.
    char narrow[JOB_COMMAND_SIZE];
    int written = std::snprintf(narrow, sizeof narrow, "cmd.exe /c %s", command_line);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof narrow) {
        return nullptr;
    }
    wchar_t wide[JOB_COMMAND_SIZE];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow, -1, wide,
                            static_cast<int>(JOB_COMMAND_SIZE)) <= 0) {
        return nullptr;
    }

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(interpreter, wide, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &process)) {
        CloseHandle(job);
        return nullptr;
    }
    // Suspended, it has run nothing yet: once it is in the job, nothing it
    // starts can be outside it.
    Job *made = nullptr;
    if (AssignProcessToJobObject(job, process.hProcess) &&
        ResumeThread(process.hThread) != static_cast<DWORD>(-1)) {
        made = job_of(job, process.hProcess);
    }
    CloseHandle(process.hThread);
    if (made == nullptr) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, END_JOB_WAIT_MS);
        CloseHandle(process.hProcess);
        CloseHandle(job);
    }
    return made;
}

bool wait_for_job(Job *job, unsigned milliseconds, int *status) {
    if (WaitForSingleObject(job->process, milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD code = 0;
    *status = GetExitCodeProcess(job->process, &code) ? static_cast<int>(code) : -1;
    return true;
}

void end_job(Job *job) {
    TerminateJobObject(job->job, 1);
    WaitForSingleObject(job->process, END_JOB_WAIT_MS);
    // A process is gone from the job once it has ended, and with it its
    // hold on the files it wrote.
    for (DWORD waited = 0; waited < END_JOB_WAIT_MS; waited += END_JOB_POLL_MS) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
        if (!QueryInformationJobObject(job->job, JobObjectBasicAccountingInformation, &accounting,
                                       sizeof accounting, nullptr) ||
            accounting.ActiveProcesses == 0) {
            return;
        }
        Sleep(END_JOB_POLL_MS);
    }
}

void close_job(Job *job) {
    CloseHandle(job->process);
    CloseHandle(job->job);
    std::free(job);
}

namespace {

void (*interrupt_action)() = nullptr;

BOOL WINAPI handle_interrupt(DWORD event) {
    if ((event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) && interrupt_action != nullptr) {
        interrupt_action();
    }
    // Not handled: the next routine, in the end the system's default, runs.
    return FALSE;
}

} // namespace

bool set_interrupt_handler(void (*on_interrupt)()) {
    interrupt_action = on_interrupt;
    return SetConsoleCtrlHandler(handle_interrupt, TRUE) != 0;
}

bool ignore_ctrl_c(bool ignore) {
    return SetConsoleCtrlHandler(nullptr, ignore ? TRUE : FALSE) != 0;
}

bool keep_system_awake(bool awake, bool *was_awake) {
    const EXECUTION_STATE KEPT_AWAKE = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
    EXECUTION_STATE before = SetThreadExecutionState(awake ? KEPT_AWAKE : ES_CONTINUOUS);
    if (before == 0) {
        return false;
    }
    // Only a continuous request counts: a state the thread never set (Wine
    // answers ES_SYSTEM_REQUIRED without ES_CONTINUOUS at first) holds
    // nothing.
    *was_awake = (before & KEPT_AWAKE) == KEPT_AWAKE;
    return true;
}

bool is_console_output() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode);
}

bool get_console_columns(unsigned *columns) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) || info.dwSize.X <= 0) {
        return false;
    }
    *columns = static_cast<unsigned>(info.dwSize.X);
    return true;
}

void post_console_text(const char *text) {
    std::size_t length = std::strlen(text);
    if (length >= POSTED_SIZE || !start_console_writer()) {
        return;
    }
    std::fflush(stdout);
    ConsoleWriter &writer = console_writer;
    EnterCriticalSection(&writer.lock);
    std::memcpy(writer.posted, text, length + 1);
    writer.has_posted = true;
    ResetEvent(writer.idle);
    LeaveCriticalSection(&writer.lock);
    SetEvent(writer.wake);
}

ReadPipe *open_read_pipe(const char *command_line) {
    std::fflush(stdout);
    return reinterpret_cast<ReadPipe *>(_popen(command_line, "r"));
}

bool read_pipe_line(ReadPipe *pipe, char *buffer, int size) {
    // With room for the NUL only, fgets would "succeed" forever.
    if (size < 2) {
        return false;
    }
    return std::fgets(buffer, size, file_of(pipe)) != nullptr;
}

int close_read_pipe(ReadPipe *pipe) {
    return _pclose(file_of(pipe));
}

void set_console_title(const char *title) {
    SetConsoleTitleA(title);
}

void set_console_output_code_page(unsigned code_page) {
    SetConsoleOutputCP(code_page);
}

static_assert(QUICK_EDIT_MODE == ENABLE_QUICK_EDIT_MODE, "QuickEdit bit");
static_assert(EXTENDED_FLAGS == ENABLE_EXTENDED_FLAGS, "extended flags bit");

bool get_console_input_mode(unsigned *mode) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD read_mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &read_mode)) {
        return false;
    }
    *mode = read_mode;
    return true;
}

bool set_console_input_mode(unsigned mode) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    return input != nullptr && input != INVALID_HANDLE_VALUE && SetConsoleMode(input, mode) != 0;
}

void write_line(const char *text) {
    write_console_text(text);
    write_console_text("\n");
}

void write_prompt(const char *text) {
    write_console_text(text);
}

bool read_console_line(char *buffer, int size) {
    std::fflush(stdout);
    if (size < 2) {
        return false;
    }
    return std::fgets(buffer, size, stdin) != nullptr;
}

bool start_file_hidden(const char *file) {
    HINSTANCE result = ShellExecuteA(nullptr, "open", file, nullptr, nullptr, SW_HIDE);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

bool get_local_time(LocalTime *time) {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    SYSTEMTIME local;
    FILETIME utc_ticks;
    FILETIME local_ticks;
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&utc, &utc_ticks) || !SystemTimeToFileTime(&local, &local_ticks)) {
        return false;
    }
    // 100-nanosecond ticks: 600,000,000 make a minute. The offset is a
    // whole number of minutes; the rounding only absorbs the milliseconds.
    const long long TICKS_PER_MINUTE = 600000000;
    long long difference = static_cast<long long>(ticks_of(local_ticks) - ticks_of(utc_ticks));
    long long rounded = difference >= 0
                            ? (difference + TICKS_PER_MINUTE / 2) / TICKS_PER_MINUTE
                            : -((-difference + TICKS_PER_MINUTE / 2) / TICKS_PER_MINUTE);
    time->year = local.wYear;
    time->month = local.wMonth;
    time->day = local.wDay;
    time->hour = local.wHour;
    time->minute = local.wMinute;
    time->second = local.wSecond;
    time->utc_offset_minutes = static_cast<int>(rounded);
    return true;
}

bool get_windows_version(unsigned *major, unsigned *minor, unsigned *build) {
    // ntdll is in every process: no library is loaded here.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    RtlGetVersionFn rtl_get_version;
    if (ntdll == nullptr || !win32::load_function(ntdll, "RtlGetVersion", &rtl_get_version)) {
        return false;
    }
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtl_get_version(&info) != 0) {
        return false;
    }
    *major = info.dwMajorVersion;
    *minor = info.dwMinorVersion;
    *build = info.dwBuildNumber;
    return true;
}

unsigned get_process_id() {
    return GetCurrentProcessId();
}

unsigned long long get_milliseconds() {
    return GetTickCount64();
}

void exit_process(int status) {
    std::fflush(stdout);
    // exit() ends the writer wherever it is: a progress line's last rewrite
    // or the blanks that cover it would be cut off, and the window that the
    // update script starts the new program in would show the rest.
    wait_for_console_writer(EXIT_WRITER_WAIT_MS);
    std::exit(status);
}
