/* The yardstick for quarlix.exe's size: a C program that makes the same C
 * runtime and Win32 calls as the program's platform layer and logic (command
 * lines, pipes, console, files, the program's own path in UTF-16, its exact
 * ANSI form, its attributes and a probe file beside it, the dynamically
 * loaded BCrypt, WinVerifyTrust, CertGetNameStringW and version resource
 * reader, the DLL search order, the working, Windows and temp folders (with
 * their long forms), a Ctrl+C handler and flag, the thread's execution state, a file
 * moved aside when in use, a download in a job of its own watched by its
 * temp file's size with a console writer thread, the program's own download (WinINet, loaded
 * at run time, on a thread of its own appending to the temp file under a lock), the console's
 * width, formatted text, and the log: a file opened for
 * appending and written line by line, its size, the local time with its
 * offset from UTC, the Windows version from ntdll, a millisecond clock),
 * built with the same compilers and flags. It is only measured, never run
 * for real: each call sits behind a command-line word so that the compiler
 * keeps it. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wininet.h>
#include <wintrust.h>

#include <direct.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

typedef NTSTATUS(WINAPI *open_provider_fn)(BCRYPT_ALG_HANDLE *, LPCWSTR, LPCWSTR, ULONG);
typedef NTSTATUS(WINAPI *create_hash_fn)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE *, PUCHAR, ULONG,
                                         PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *hash_data_fn)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *finish_hash_fn)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *destroy_hash_fn)(BCRYPT_HASH_HANDLE);
typedef NTSTATUS(WINAPI *close_provider_fn)(BCRYPT_ALG_HANDLE, ULONG);
typedef LONG(WINAPI *verify_trust_fn)(HWND, GUID *, LPVOID);
typedef CRYPT_PROVIDER_DATA *(WINAPI *prov_data_fn)(HANDLE);
typedef CRYPT_PROVIDER_SGNR *(WINAPI *prov_signer_fn)(CRYPT_PROVIDER_DATA *, DWORD, BOOL, DWORD);
typedef DWORD(WINAPI *name_string_fn)(PCCERT_CONTEXT, DWORD, DWORD, void *, LPWSTR, DWORD);
typedef DWORD(WINAPI *version_size_fn)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI *version_info_fn)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI *query_value_fn)(LPCVOID, LPCWSTR, LPVOID *, PUINT);
typedef HINTERNET(WINAPI *internet_open_fn)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
typedef BOOL(WINAPI *internet_option_fn)(HINTERNET, DWORD, LPVOID, DWORD);
typedef HINTERNET(WINAPI *open_url_fn)(HINTERNET, LPCWSTR, LPCWSTR, DWORD, DWORD, DWORD_PTR);
typedef BOOL(WINAPI *query_info_fn)(HINTERNET, DWORD, LPVOID, LPDWORD, LPDWORD);
typedef BOOL(WINAPI *query_option_fn)(HINTERNET, DWORD, LPVOID, LPDWORD);
typedef BOOL(WINAPI *read_file_fn)(HINTERNET, LPVOID, DWORD, LPDWORD);
typedef BOOL(WINAPI *close_handle_fn)(HINTERNET);

static void *load(HMODULE library, const char *name) {
    return (void *)(INT_PTR)GetProcAddress(library, name);
}

/* The console writer: a thread that writes the latest text posted to it. */
static CRITICAL_SECTION posted_lock;
static HANDLE posted_wake;
static HANDLE posted_idle;
static char posted[512];
static int has_posted;

static DWORD WINAPI write_posted(void *unused) {
    char copy[512];
    DWORD written;
    (void)unused;
    for (;;) {
        WaitForSingleObject(posted_wake, INFINITE);
        EnterCriticalSection(&posted_lock);
        memcpy(copy, posted, sizeof copy);
        has_posted = 0;
        LeaveCriticalSection(&posted_lock);
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), copy, (DWORD)strlen(copy), &written, NULL);
        EnterCriticalSection(&posted_lock);
        if (!has_posted) {
            SetEvent(posted_idle);
        }
        LeaveCriticalSection(&posted_lock);
        if (copy[0] == '\0') {
            return 0;
        }
    }
}

static int post_text(const char *text) {
    static int started;
    DWORD mode;
    if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        return 0;
    }
    if (!started) {
        HANDLE thread;
        InitializeCriticalSection(&posted_lock);
        posted_wake = CreateEventW(NULL, FALSE, FALSE, NULL);
        posted_idle = CreateEventW(NULL, TRUE, TRUE, NULL);
        thread = CreateThread(NULL, 64 * 1024, write_posted, NULL,
                              STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (posted_wake == NULL || posted_idle == NULL || thread == NULL) {
            return 1;
        }
        CloseHandle(thread);
        started = 1;
    }
    EnterCriticalSection(&posted_lock);
    snprintf(posted, sizeof posted, "\r%s %llu.%llu MB", text, 1ULL, 2ULL);
    has_posted = 1;
    ResetEvent(posted_idle);
    LeaveCriticalSection(&posted_lock);
    SetEvent(posted_wake);
    return WaitForSingleObject(posted_idle, INFINITE) != WAIT_OBJECT_0;
}

static void write_text(const char *text) {
    DWORD written = 0;
    fflush(stdout);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)strlen(text), &written, NULL);
}

static int hash_file(const char *path, unsigned char digest[32]) {
    FILE *stream = fopen(path, "rb");
    HMODULE bcrypt = LoadLibraryExW(L"bcrypt.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    unsigned char chunk[65536];
    size_t count;
    int hashed = 0;
    if (stream == NULL || bcrypt == NULL) {
        return 0;
    }
    open_provider_fn open_provider = (open_provider_fn)load(bcrypt, "BCryptOpenAlgorithmProvider");
    create_hash_fn create_hash = (create_hash_fn)load(bcrypt, "BCryptCreateHash");
    hash_data_fn hash_data = (hash_data_fn)load(bcrypt, "BCryptHashData");
    finish_hash_fn finish_hash = (finish_hash_fn)load(bcrypt, "BCryptFinishHash");
    destroy_hash_fn destroy_hash = (destroy_hash_fn)load(bcrypt, "BCryptDestroyHash");
    close_provider_fn close_provider =
        (close_provider_fn)load(bcrypt, "BCryptCloseAlgorithmProvider");
    if (open_provider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0) >= 0 &&
        create_hash(algorithm, &hash, NULL, 0, NULL, 0, 0) >= 0) {
        while ((count = fread(chunk, 1, sizeof chunk, stream)) > 0) {
            hash_data(hash, chunk, (ULONG)count, 0);
        }
        hashed = !ferror(stream) && finish_hash(hash, digest, 32, 0) >= 0;
        destroy_hash(hash);
        close_provider(algorithm, 0);
    }
    FreeLibrary(bcrypt);
    fclose(stream);
    return hashed;
}

typedef LONG(WINAPI *get_version_fn)(OSVERSIONINFOW *);

/* One log line: formatted, then handed to the file in one write. */
static int log_line(HANDLE file, const char *format, ...) {
    char line[8192];
    DWORD written = 0;
    va_list arguments;
    int length;
    va_start(arguments, format);
    length = vsnprintf(line, sizeof line - 2, format, arguments);
    va_end(arguments);
    if (length < 0 || length >= (int)sizeof line - 2) {
        return 0;
    }
    memcpy(line + length, "\r\n", 2);
    return WriteFile(file, line, (DWORD)length + 2, &written, NULL) && written == (DWORD)length + 2;
}

static int write_log(const char *text) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    SYSTEMTIME utc;
    SYSTEMTIME local;
    FILETIME utc_ticks;
    FILETIME local_ticks;
    OSVERSIONINFOW version;
    HANDLE file;
    get_version_fn get_version =
        (get_version_fn)load(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    ULONGLONG started = GetTickCount64();
    if (GetFileAttributesExA("quarlix.log", GetFileExInfoStandard, &data) &&
        data.nFileSizeLow >= 1048576 &&
        !MoveFileExA("quarlix.log", "quarlix.log.1", MOVEFILE_REPLACE_EXISTING)) {
        return 0;
    }
    file = CreateFileA("quarlix.log", FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    GetSystemTime(&utc);
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (file == INVALID_HANDLE_VALUE || !SystemTimeToTzSpecificLocalTime(NULL, &utc, &local) ||
        !SystemTimeToFileTime(&utc, &utc_ticks) || !SystemTimeToFileTime(&local, &local_ticks) ||
        get_version == NULL || get_version(&version) != 0) {
        return 0;
    }
    return log_line(file, "=== %04u-%02u-%02u %02u:%02u %ld, Windows %lu.%lu build %lu",
                    local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                    (long)(local_ticks.dwLowDateTime - utc_ticks.dwLowDateTime),
                    version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber) &&
           log_line(file, "%7llu %s", GetTickCount64() - started, text);
}

static int verify_signature(const char *path, const char *publisher) {
    wchar_t wide_path[MAX_PATH];
    wchar_t wide_publisher[256];
    wchar_t name[256];
    HMODULE wintrust = LoadLibraryExW(L"wintrust.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE crypt32 = LoadLibraryExW(L"crypt32.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    WINTRUST_FILE_INFO file_info;
    WINTRUST_DATA trust;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    int matches = 0;
    if (wintrust == NULL || crypt32 == NULL ||
        !MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide_path, MAX_PATH) ||
        !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, publisher, -1, wide_publisher, 256)) {
        return 0;
    }
    verify_trust_fn verify_trust = (verify_trust_fn)load(wintrust, "WinVerifyTrust");
    prov_data_fn prov_data = (prov_data_fn)load(wintrust, "WTHelperProvDataFromStateData");
    prov_signer_fn prov_signer = (prov_signer_fn)load(wintrust, "WTHelperGetProvSignerFromChain");
    name_string_fn name_string = (name_string_fn)load(crypt32, "CertGetNameStringW");
    memset(&file_info, 0, sizeof file_info);
    memset(&trust, 0, sizeof trust);
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = wide_path;
    trust.cbStruct = sizeof trust;
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file_info;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    trust.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    if (verify_trust((HWND)INVALID_HANDLE_VALUE, &action, &trust) == ERROR_SUCCESS) {
        CRYPT_PROVIDER_SGNR *signer = prov_signer(prov_data(trust.hWVTStateData), 0, FALSE, 0);
        DWORD count = name_string(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                  NULL, name, 256);
        matches = count > 1 && wcslen(name) + 1 == count && wcscmp(name, wide_publisher) == 0;
    }
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    verify_trust((HWND)INVALID_HANDLE_VALUE, &action, &trust);
    FreeLibrary(crypt32);
    FreeLibrary(wintrust);
    return matches;
}

static int file_version(const wchar_t *name, unsigned version[4]) {
    wchar_t path[MAX_PATH];
    DWORD full = GetFullPathNameW(name, MAX_PATH, path, NULL);
    HMODULE library = LoadLibraryExW(L"version.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    DWORD ignored = 0;
    DWORD size;
    void *data;
    VS_FIXEDFILEINFO *info = NULL;
    UINT length = 0;
    int found = 0;
    if (full == 0 || full >= MAX_PATH || library == NULL) {
        return 0;
    }
    version_size_fn version_size = (version_size_fn)load(library, "GetFileVersionInfoSizeW");
    version_info_fn version_info = (version_info_fn)load(library, "GetFileVersionInfoW");
    query_value_fn query_value = (query_value_fn)load(library, "VerQueryValueW");
    size = version_size(path, &ignored);
    data = size > 0 ? malloc(size) : NULL;
    if (data != NULL && version_info(path, 0, size, data) &&
        query_value(data, L"\\", (void **)&info, &length) && length >= sizeof *info &&
        info->dwSignature == 0xFEEF04BD) {
        version[0] = HIWORD(info->dwFileVersionMS);
        version[1] = LOWORD(info->dwFileVersionMS);
        version[2] = HIWORD(info->dwFileVersionLS);
        version[3] = LOWORD(info->dwFileVersionLS);
        found = 1;
    }
    free(data);
    FreeLibrary(library);
    return found;
}

static BOOL WINAPI put_back_on_interrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), ENABLE_QUICK_EDIT_MODE);
    }
    return FALSE;
}

static CRITICAL_SECTION transfer_lock;
static volatile LONG transfer_stop;
static const char *transfer_path;
static wchar_t transfer_url[1024];
static DWORD transfer_status;

static DWORD WINAPI run_transfer(void *unused) {
    HMODULE wininet = LoadLibraryExW(L"wininet.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    internet_open_fn open_session = (internet_open_fn)load(wininet, "InternetOpenW");
    internet_option_fn set_option = (internet_option_fn)load(wininet, "InternetSetOptionW");
    open_url_fn open_url = (open_url_fn)load(wininet, "InternetOpenUrlW");
    query_info_fn query_info = (query_info_fn)load(wininet, "HttpQueryInfoW");
    query_option_fn query_option = (query_option_fn)load(wininet, "InternetQueryOptionW");
    read_file_fn read_file = (read_file_fn)load(wininet, "InternetReadFile");
    close_handle_fn close_handle = (close_handle_fn)load(wininet, "InternetCloseHandle");
    DWORD timeout = 30000;
    DWORD size = sizeof transfer_status;
    wchar_t final_url[1024];
    DWORD url_size = sizeof final_url;
    wchar_t length_text[32];
    DWORD length_size = sizeof length_text;
    char buffer[65536];
    DWORD got = 0;
    (void)unused;
    if (open_session == NULL || set_option == NULL || open_url == NULL || query_info == NULL ||
        query_option == NULL || read_file == NULL || close_handle == NULL) {
        return 0;
    }
    HINTERNET session = open_session(L"Quarlix/1.0", INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
    set_option(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    HINTERNET request = open_url(session, transfer_url, NULL, 0,
                                 INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI, 0);
    query_option(request, INTERNET_OPTION_URL, final_url, &url_size);
    query_info(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &transfer_status, &size,
               NULL);
    query_info(request, HTTP_QUERY_CONTENT_LENGTH, length_text, &length_size, NULL);
    while (read_file(request, buffer, sizeof buffer, &got) && got > 0) {
        EnterCriticalSection(&transfer_lock);
        if (!transfer_stop) {
            HANDLE file = CreateFileA(transfer_path, FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
            DWORD put = 0;
            WriteFile(file, buffer, got, &put, NULL);
            CloseHandle(file);
        }
        LeaveCriticalSection(&transfer_lock);
    }
    close_handle(request);
    close_handle(session);
    return 0;
}

int main(int argc, char **argv) {
    char line[1024];
    char path[1024];
    unsigned char digest[32];
    struct _stat record;
    const char *word = argc > 1 ? argv[1] : "";
    const char *text = argc > 2 ? argv[2] : "";
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetEnvironmentVariableA("NoDefaultCurrentDirectoryInExePath", "1");
    if (strcmp(word, "folder") == 0) {
        wchar_t working[1024];
        wchar_t windows[1024];
        DWORD length = GetCurrentDirectoryW(1024, working);
        UINT windows_length = GetSystemWindowsDirectoryW(windows, 1024);
        return length > 0 && length < 1024 && windows_length > 0 && windows_length < 1024 &&
               length >= windows_length &&
               CompareStringOrdinal(working, (int)windows_length, windows, (int)windows_length,
                                    TRUE) == CSTR_EQUAL;
    }
    if (strcmp(word, "temp") == 0) {
        wchar_t program[1024];
        wchar_t temp[1024];
        wchar_t long_program[1024];
        wchar_t long_temp[1024];
        DWORD program_length = GetModuleFileNameW(NULL, program, 1024);
        DWORD temp_length = GetTempPathW(1024, temp);
        if (program_length == 0 || program_length >= 1024 || temp_length == 0 ||
            temp_length >= 1024) {
            return 0;
        }
        DWORD long_length = GetLongPathNameW(program, long_program, 1024);
        DWORD long_temp_length = GetLongPathNameW(temp, long_temp, 1024);
        const wchar_t *p = long_length > 0 && long_length < 1024 ? long_program : program;
        const wchar_t *t = long_temp_length > 0 && long_temp_length < 1024 ? long_temp : temp;
        size_t t_length = wcslen(t);
        while (t_length > 0 && t[t_length - 1] == L'\\') {
            t_length--;
        }
        return wcslen(p) > t_length &&
               CompareStringOrdinal(p, (int)t_length, t, (int)t_length, TRUE) == CSTR_EQUAL &&
               p[t_length] == L'\\';
    }
    if (strcmp(word, "system") == 0) {
        return system(text);
    }
    if (strcmp(word, "transfer") == 0) {
        CONSOLE_SCREEN_BUFFER_INFO info;
        HANDLE thread;
        InitializeCriticalSection(&transfer_lock);
        transfer_path = text;
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, argc > 3 ? argv[3] : "", -1,
                            transfer_url, 1024);
        thread = CreateThread(NULL, 256 * 1024, run_transfer, NULL, 0, NULL);
        if (thread == NULL) {
            return 1;
        }
        if (WaitForSingleObject(thread, 100) != WAIT_OBJECT_0) {
            EnterCriticalSection(&transfer_lock);
            transfer_stop = 1;
            LeaveCriticalSection(&transfer_lock);
            WaitForSingleObject(thread, 1000);
        }
        CloseHandle(thread);
        DeleteCriticalSection(&transfer_lock);
        GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
        return (int)transfer_status + info.dwSize.X;
    }
    if (strcmp(word, "pipe") == 0) {
        FILE *pipe = _popen(text, "r");
        char *copy = malloc(sizeof line);
        if (pipe == NULL || copy == NULL) {
            return 1;
        }
        memset(copy, 0x7f, sizeof line);
        if (fgets(copy, (int)sizeof line, pipe) != NULL) {
            if (memcmp(copy, "device", 6) == 0) {
                write_text(copy);
            }
        }
        free(copy);
        return _pclose(pipe);
    }
    if (strcmp(word, "console") == 0) {
        HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        SetConsoleCtrlHandler(put_back_on_interrupt, TRUE);
        SetConsoleCtrlHandler(NULL, TRUE);
        SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        SetThreadExecutionState(ES_CONTINUOUS);
        SetConsoleCtrlHandler(NULL, FALSE);
        if (GetConsoleMode(input, &mode) && (mode & ENABLE_QUICK_EDIT_MODE) != 0 &&
            SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~ENABLE_QUICK_EDIT_MODE)) {
            SetConsoleMode(input, mode);
        }
        SetConsoleOutputCP(65001);
        SetConsoleTitleA(text);
        write_text(text);
        if (fgets(line, 10, stdin) == NULL) {
            return 1;
        }
        return memchr(line, '\n', 10) == NULL;
    }
    if (strcmp(word, "download") == 0) {
        wchar_t interpreter[MAX_PATH];
        wchar_t wide[1024];
        STARTUPINFOW startup = {0};
        PROCESS_INFORMATION process = {0};
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {0};
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {0};
        WIN32_FILE_ATTRIBUTE_DATA data;
        DWORD code = 1;
        HANDLE job;
        UINT length = GetSystemDirectoryW(interpreter, MAX_PATH);
        if (strpbrk(text, "'\"") != NULL || length == 0 || length + 9 >= MAX_PATH ||
            snprintf(line, sizeof line, "cmd.exe /c powershell \"%s\" >nul 2>&1", text) >=
                (int)sizeof line ||
            MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, line, -1, wide, 1024) <= 0) {
            return 1;
        }
        wcscpy(interpreter + length, L"\\cmd.exe");
        job = CreateJobObjectW(NULL, NULL);
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        startup.cb = sizeof startup;
        if (job == NULL ||
            !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) ||
            !CreateProcessW(interpreter, wide, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL,
                            &startup, &process)) {
            return 1;
        }
        if (!AssignProcessToJobObject(job, process.hProcess) ||
            ResumeThread(process.hThread) == (DWORD)-1) {
            TerminateProcess(process.hProcess, 1);
        }
        while (WaitForSingleObject(process.hProcess, 100) != WAIT_OBJECT_0) {
            if (GetFileAttributesExA(argv[3], GetFileExInfoStandard, &data) &&
                data.nFileSizeLow > 1000000) {
                TerminateJobObject(job, 1);
                QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                          sizeof accounting, NULL);
                Sleep(20);
            }
            if (GetTickCount64() % 500 < 100 && post_text(text)) {
                return 1;
            }
        }
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        CloseHandle(job);
        return (int)code;
    }
    if (strcmp(word, "update") == 0) {
        static const wchar_t PROBE[] = L"probe.tmp";
        wchar_t wide_path[MAX_PATH];
        wchar_t working[MAX_PATH];
        BY_HANDLE_FILE_INFORMATION program_file;
        BY_HANDLE_FILE_INFORMATION working_folder;
        HANDLE opened;
        wchar_t *name;
        BOOL used_default = FALSE;
        DWORD length = GetModuleFileNameW(NULL, wide_path, MAX_PATH);
        DWORD attributes;
        HANDLE probe;
        FILE *script;
        int converted;
        unsigned version[4];
        FILE *record = fopen("record", "rb");
        if (record != NULL) {
            size_t read = fread(line, 1, 32, record);
            fclose(record);
            if (read >= 32) {
                return 1;
            }
        }
        if (length == 0 || length >= MAX_PATH || GetOEMCP() != GetACP() ||
            !file_version(wide_path, version) ||
            snprintf(line, sizeof line, "%u.%u.%u.%u", version[0], version[1], version[2],
                     version[3]) >= (int)sizeof line) {
            return 1;
        }
        if (GetACP() == CP_UTF8) {
            converted = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide_path, -1, path,
                                            sizeof path, NULL, NULL);
        } else {
            converted = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide_path, -1, path,
                                            sizeof path, NULL, &used_default);
        }
        if (converted == 0 || used_default) {
            return 1;
        }
        attributes = GetFileAttributesW(wide_path);
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY |
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
            return 1;
        }
        name = wide_path + length;
        while (name > wide_path && name[-1] != L'\\') {
            name--;
        }
        if ((size_t)(wide_path + MAX_PATH - name) < sizeof PROBE / sizeof PROBE[0]) {
            return 1;
        }
        probe = CreateFileW(wide_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (probe == INVALID_HANDLE_VALUE || !CloseHandle(probe)) {
            return 1;
        }
        opened = CreateFileW(wide_path, FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (opened == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(opened, &program_file) ||
            !CloseHandle(opened) || !GetCurrentDirectoryW(MAX_PATH, working)) {
            return 1;
        }
        opened = CreateFileW(working, FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
        if (opened == INVALID_HANDLE_VALUE ||
            !GetFileInformationByHandle(opened, &working_folder) || !CloseHandle(opened) ||
            program_file.dwVolumeSerialNumber != working_folder.dwVolumeSerialNumber) {
            return 1;
        }
        memcpy(name, PROBE, sizeof PROBE);
        attributes = GetFileAttributesW(wide_path);
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (!SetFileAttributesW(wide_path, attributes & ~FILE_ATTRIBUTE_READONLY) ||
             !DeleteFileW(wide_path))) {
            return 1;
        }
        probe = CreateFileW(wide_path, GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        if (probe == INVALID_HANDLE_VALUE || !CloseHandle(probe)) {
            return 1;
        }
        script = fopen("update.bat", "w");
        if (script == NULL ||
            snprintf(line, sizeof line, "del \"%s\"\n", path) >= (int)sizeof line ||
            fwrite(line, 1, strlen(line), script) != strlen(line) || fclose(script) != 0) {
            return 1;
        }
        return (INT_PTR)ShellExecuteA(NULL, "open", "update.bat", NULL, NULL, SW_HIDE) <= 32;
    }
    if (strcmp(word, "files") == 0) {
        if (_stat(text, &record) != 0 && _mkdir(text) != 0) {
            return 1;
        }
        if (snprintf(path, sizeof path, "%s.tmp", text) >= (int)sizeof path) {
            return 1;
        }
        if (!MoveFileExA(path, text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            DWORD error = GetLastError();
            DWORD attributes = GetFileAttributesA(text);
            if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
                attributes != INVALID_FILE_ATTRIBUTES &&
                !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                snprintf(line, sizeof line, "%s.old", text) < (int)sizeof line &&
                SetFileAttributesA(line, FILE_ATTRIBUTE_NORMAL) && remove(line) == 0 &&
                MoveFileExA(text, line, MOVEFILE_WRITE_THROUGH)) {
                return !MoveFileExA(path, text, MOVEFILE_WRITE_THROUGH);
            }
            return remove(path);
        }
        return 0;
    }
    if (strcmp(word, "log") == 0) {
        return !write_log(text);
    }
    if (strcmp(word, "hash") == 0) {
        return !hash_file(text, digest);
    }
    if (strcmp(word, "trust") == 0) {
        return !verify_signature(text, argc > 3 ? argv[3] : "");
    }
    fflush(stdout);
    exit(2);
}
