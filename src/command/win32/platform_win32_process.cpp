// The Windows platform layer's child processes: command lines through the
// command interpreter, jobs that end everything a line started, pipes that
// read a child's output, and a file started by its association.
#include "../platform.h"

#include "platform_win32.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

FILE *file_of(ReadPipe *pipe) {
    return reinterpret_cast<FILE *>(pipe);
}

// A command line of system()'s own form: "cmd.exe /c " and the line.
const std::size_t JOB_COMMAND_SIZE = 600;
// How long end_job() waits for the job's processes to be gone: a killed
// process goes within milliseconds; a hung driver must not hold us for ever.
const DWORD END_JOB_WAIT_MS = 5000;
const DWORD END_JOB_POLL_MS = 20;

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

} // namespace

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

bool start_file_hidden(const char *file) {
    HINSTANCE result = ShellExecuteA(nullptr, "open", file, nullptr, nullptr, SW_HIDE);
    return reinterpret_cast<INT_PTR>(result) > 32;
}
