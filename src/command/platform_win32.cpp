// The platform layer for quarlix.exe: the C runtime (msvcrt) and Win32.
#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <winver.h>

#include <direct.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// A read this large goes from the file straight into the chunk, past the C
// runtime's buffer; bench/run-bench finds it as fast as 1 MiB ReadFile blocks.
const std::size_t HASH_CHUNK_SIZE = 64 * 1024;
// The update file's path in UTF-16 with its NUL. Windows opens no longer
// path without a "\\?\" prefix for a program whose manifest does not ask for
// long paths, as ours does not, so a longer one could never be checked.
const int WIDE_PATH_SIZE = MAX_PATH;
// The publisher setting in UTF-16 with its NUL; the build refuses a longer
// one, so a signer name that does not fit cannot equal it.
const int SIGNER_NAME_SIZE = 256;

using OpenAlgorithmProviderFn = decltype(&BCryptOpenAlgorithmProvider);
using CreateHashFn = decltype(&BCryptCreateHash);
using HashDataFn = decltype(&BCryptHashData);
using FinishHashFn = decltype(&BCryptFinishHash);
using DestroyHashFn = decltype(&BCryptDestroyHash);
using CloseAlgorithmProviderFn = decltype(&BCryptCloseAlgorithmProvider);
using WinVerifyTrustFn = decltype(&WinVerifyTrust);
using ProvDataFromStateDataFn = decltype(&WTHelperProvDataFromStateData);
using GetProvSignerFromChainFn = decltype(&WTHelperGetProvSignerFromChain);
using CertGetNameStringFn = decltype(&CertGetNameStringW);
using GetFileVersionInfoSizeFn = decltype(&GetFileVersionInfoSizeW);
using GetFileVersionInfoFn = decltype(&GetFileVersionInfoW);
using VerQueryValueFn = decltype(&VerQueryValueW);
// ntdll's own, declared in the DDK only: the version Windows is, whatever the
// manifest of the calling program says.
using RtlGetVersionFn = LONG(WINAPI *)(OSVERSIONINFOW *);

// char16_t and wchar_t are both UTF-16 units here.
static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 wchar_t");

const wchar_t *as_wide(const char16_t *text) {
    return reinterpret_cast<const wchar_t *>(text);
}

wchar_t *as_wide(char16_t *text) {
    return reinterpret_cast<wchar_t *>(text);
}

FILE *file_of(ReadPipe *pipe) {
    return reinterpret_cast<FILE *>(pipe);
}

FILE *file_of(TextFile *file) {
    return reinterpret_cast<FILE *>(file);
}

HANDLE handle_of(LogFile *file) {
    return reinterpret_cast<HANDLE>(file);
}

unsigned long long ticks_of(const FILETIME &time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A statically imported bcrypt, wintrust, crypt32 or version would be searched
// for in the exe's own folder first, where a downloaded DLL may be waiting:
// imports are resolved before the program's first line can restrict the
// search.
HMODULE load_system_library(const wchar_t *name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function> bool load_function(HMODULE library, const char *name, Function *out) {
    // Going through void (*)() keeps the cast from FARPROC free of
    // -Wcast-function-type.
    auto address = reinterpret_cast<void (*)()>(GetProcAddress(library, name));
    *out = reinterpret_cast<Function>(address);
    return address != nullptr;
}

// False when the text is not valid in the code page or does not fit `size`
// UTF-16 units with its NUL.
bool convert_to_wide(unsigned code_page, const char *text, wchar_t *wide, int size) {
    return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, -1, wide, size) > 0;
}

bool hash_stream(HMODULE bcrypt, FILE *stream, unsigned char digest[32]) {
    OpenAlgorithmProviderFn open_algorithm_provider;
    CreateHashFn create_hash;
    HashDataFn hash_data;
    FinishHashFn finish_hash;
    DestroyHashFn destroy_hash;
    CloseAlgorithmProviderFn close_algorithm_provider;
    if (!load_function(bcrypt, "BCryptOpenAlgorithmProvider", &open_algorithm_provider) ||
        !load_function(bcrypt, "BCryptCreateHash", &create_hash) ||
        !load_function(bcrypt, "BCryptHashData", &hash_data) ||
        !load_function(bcrypt, "BCryptFinishHash", &finish_hash) ||
        !load_function(bcrypt, "BCryptDestroyHash", &destroy_hash) ||
        !load_function(bcrypt, "BCryptCloseAlgorithmProvider", &close_algorithm_provider)) {
        return false;
    }

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(open_algorithm_provider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool hashed = false;
    if (BCRYPT_SUCCESS(create_hash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        unsigned char chunk[HASH_CHUNK_SIZE];
        bool fed = true;
        std::size_t count;
        while (fed && (count = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
            fed = BCRYPT_SUCCESS(hash_data(hash, chunk, static_cast<ULONG>(count), 0));
        }
        hashed = fed && !std::ferror(stream) && BCRYPT_SUCCESS(finish_hash(hash, digest, 32, 0));
        destroy_hash(hash);
    }
    close_algorithm_provider(algorithm, 0);
    return hashed;
}

bool signer_name_equals(HMODULE crypt32, HMODULE wintrust, HANDLE state, const wchar_t *publisher) {
    ProvDataFromStateDataFn prov_data_from_state_data;
    GetProvSignerFromChainFn get_prov_signer_from_chain;
    CertGetNameStringFn cert_get_name_string;
    if (!load_function(wintrust, "WTHelperProvDataFromStateData", &prov_data_from_state_data) ||
        !load_function(wintrust, "WTHelperGetProvSignerFromChain", &get_prov_signer_from_chain) ||
        !load_function(crypt32, "CertGetNameStringW", &cert_get_name_string)) {
        return false;
    }

    CRYPT_PROVIDER_DATA *provider = prov_data_from_state_data(state);
    if (provider == nullptr) {
        return false;
    }
    CRYPT_PROVIDER_SGNR *signer = get_prov_signer_from_chain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) {
        return false;
    }
    PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
    if (certificate == nullptr) {
        return false;
    }

    DWORD count =
        cert_get_name_string(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (count <= 1 || count > static_cast<DWORD>(SIGNER_NAME_SIZE)) {
        return false;
    }
    wchar_t name[SIGNER_NAME_SIZE];
    if (cert_get_name_string(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, count) !=
        count) {
        return false;
    }
    // A NUL inside the name ("Tolvenar\0 evil") would end wcscmp early.
    if (std::wcslen(name) + 1 != count) {
        return false;
    }
    return std::wcscmp(name, publisher) == 0;
}

bool verify_signature(HMODULE crypt32, HMODULE wintrust, const wchar_t *path,
                      const wchar_t *publisher) {
    WinVerifyTrustFn win_verify_trust;
    if (!load_function(wintrust, "WinVerifyTrust", &win_verify_trust)) {
        return false;
    }

    WINTRUST_FILE_INFO file_info = {};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path;

    WINTRUST_DATA trust_data = {};
    trust_data.cbStruct = sizeof trust_data;
    trust_data.dwUIChoice = WTD_UI_NONE;
    trust_data.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust_data.dwUnionChoice = WTD_CHOICE_FILE;
    trust_data.pFile = &file_info;
    trust_data.dwStateAction = WTD_STATEACTION_VERIFY;
    // WTD_REVOKE_NONE alone still lets the policy provider check the chain
    // for revocation online; an offline user must not wait on that.
    trust_data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    HWND no_interactive_user = static_cast<HWND>(INVALID_HANDLE_VALUE);
    LONG status = win_verify_trust(no_interactive_user, &action, &trust_data);
    bool matches = status == ERROR_SUCCESS &&
                   signer_name_equals(crypt32, wintrust, trust_data.hWVTStateData, publisher);

    trust_data.dwStateAction = WTD_STATEACTION_CLOSE;
    win_verify_trust(no_interactive_user, &action, &trust_data);
    return matches;
}

// The text goes to the standard output handle as bytes, with "\n" stored as
// CR LF as the C runtime's text mode would. Some C runtimes (Wine's msvcrt
// among them) re-encode console text from the locale's code page instead,
// which garbles UTF-8 even with the console's output code page at 65001.
void write_console_text(const char *text) {
    std::fflush(stdout);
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

bool read_version_numbers(HMODULE version_library, const wchar_t *path, unsigned version[4]) {
    GetFileVersionInfoSizeFn get_size;
    GetFileVersionInfoFn get_info;
    VerQueryValueFn query_value;
    if (!load_function(version_library, "GetFileVersionInfoSizeW", &get_size) ||
        !load_function(version_library, "GetFileVersionInfoW", &get_info) ||
        !load_function(version_library, "VerQueryValueW", &query_value)) {
        return false;
    }
    DWORD ignored = 0;
    DWORD size = get_size(path, &ignored);
    if (size == 0) {
        return false;
    }
    void *data = std::malloc(size);
    if (data == nullptr) {
        return false;
    }
    bool found = false;
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    if (get_info(path, 0, size, data) &&
        query_value(data, L"\\", reinterpret_cast<void **>(&info), &length) && info != nullptr &&
        length >= sizeof *info && info->dwSignature == 0xFEEF04BD) {
        version[0] = HIWORD(info->dwFileVersionMS);
        version[1] = LOWORD(info->dwFileVersionMS);
        version[2] = HIWORD(info->dwFileVersionLS);
        version[3] = LOWORD(info->dwFileVersionLS);
        found = true;
    }
    std::free(data);
    return found;
}

// Whole or nothing: the path calls answer with the length without the NUL,
// or with the buffer's size or more when the path does not fit (XP even
// leaves a cut path without a NUL), so nothing usable is handed back then.
bool keep_whole_path(DWORD length, DWORD capacity, char16_t *buffer) {
    if (length == 0 || length >= capacity) {
        if (capacity > 0) {
            buffer[0] = 0;
        }
        return false;
    }
    return true;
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

bool get_program_path(char16_t *buffer, std::size_t size) {
    DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    return keep_whole_path(GetModuleFileNameW(nullptr, as_wide(buffer), capacity), capacity,
                           buffer);
}

bool get_working_directory(char16_t *buffer, std::size_t size) {
    DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    return keep_whole_path(GetCurrentDirectoryW(capacity, as_wide(buffer)), capacity, buffer);
}

bool get_windows_directory(char16_t *buffer, std::size_t size) {
    // Not GetWindowsDirectoryW: on a terminal server that can answer a
    // per-user folder of its own instead of the system's.
    UINT capacity = size > UINT_MAX ? UINT_MAX : static_cast<UINT>(size);
    return keep_whole_path(GetSystemWindowsDirectoryW(as_wide(buffer), capacity), capacity, buffer);
}

bool equal_ignoring_case(const char16_t *a, const char16_t *b, std::size_t length) {
    if (length > INT_MAX) {
        return false;
    }
    int count = static_cast<int>(length);
    return CompareStringOrdinal(as_wide(a), count, as_wide(b), count, TRUE) == CSTR_EQUAL;
}

void get_code_pages(unsigned *oem_code_page, unsigned *ansi_code_page) {
    *oem_code_page = GetOEMCP();
    *ansi_code_page = GetACP();
}

bool convert_to_ansi(const char16_t *text, char *buffer, std::size_t size) {
    if (size == 0 || size > INT_MAX) {
        return false;
    }
    BOOL used_default = FALSE;
    int written;
    if (GetACP() == CP_UTF8) {
        // With the system-wide UTF-8 option every character has its bytes;
        // this code page takes neither flag nor used-default pointer, and
        // only a lone surrogate fails.
        written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, as_wide(text), -1, buffer,
                                      static_cast<int>(size), nullptr, nullptr);
    } else {
        written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, as_wide(text), -1, buffer,
                                      static_cast<int>(size), nullptr, &used_default);
    }
    if (written <= 0 || used_default) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

bool is_replaceable_file(const char16_t *path) {
    DWORD attributes = GetFileAttributesW(as_wide(path));
    // del skips hidden and system files, and neither del nor move replaces a
    // read-only one.
    const DWORD REFUSED = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY |
                          FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & REFUSED) == 0;
}

bool probe_new_file(const char16_t *path) {
    // CREATE_NEW: a file that happens to have this name is never emptied.
    // FILE_FLAG_DELETE_ON_CLOSE: the system removes the probe when its last
    // handle goes, also when the process is killed, so none is ever left.
    HANDLE probe = CreateFileW(as_wide(path), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return false;
    }
    return CloseHandle(probe) != 0;
}

bool remove_wide_file(const char16_t *path) {
    return DeleteFileW(as_wide(path)) != 0;
}

bool can_open_for_deletion(const char16_t *path) {
    HANDLE file =
        CreateFileW(as_wide(path), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

bool get_volume_path(const char16_t *path, char16_t *buffer, std::size_t size) {
    DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    if (capacity == 0) {
        return false;
    }
    if (GetVolumePathNameW(as_wide(path), as_wide(buffer), capacity) == 0) {
        buffer[0] = 0;
        return false;
    }
    return true;
}

bool start_file_hidden(const char *file) {
    HINSTANCE result = ShellExecuteA(nullptr, "open", file, nullptr, nullptr, SW_HIDE);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

int query_path(const char *path) {
    struct _stat record = {};
    return _stat(path, &record) == 0 ? 0 : -1;
}

int make_directory(const char *path) {
    return _mkdir(path);
}

int remove_file(const char *path) {
    return std::remove(path);
}

bool make_writable(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return true;
    }
    return SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

bool is_folder(const char *path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

ReplaceResult replace_file(const char *from, const char *to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
        return ReplaceResult::REPLACED;
    }
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        return ReplaceResult::TARGET_REFUSED;
    }
    return ReplaceResult::FAILED;
}

bool rename_file(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

int read_small_file(const char *path, char *buffer, std::size_t size) {
    if (size == 0 || size > INT_MAX) {
        return -1;
    }
    FILE *stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return -1;
    }
    std::size_t length = std::fread(buffer, 1, size, stream);
    bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    if (failed || length >= size) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[length] = '\0';
    return static_cast<int>(length);
}

TextFile *create_text_file(const char *path) {
    return reinterpret_cast<TextFile *>(std::fopen(path, "w"));
}

bool write_text_file(TextFile *file, const char *data, std::size_t size) {
    return std::fwrite(data, 1, size, file_of(file)) == size;
}

bool close_text_file(TextFile *file) {
    return std::fclose(file_of(file)) == 0;
}

bool compute_file_sha256(const char *path, unsigned char digest[32]) {
    FILE *stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return false;
    }
    bool hashed = false;
    HMODULE bcrypt = load_system_library(L"bcrypt.dll");
    if (bcrypt != nullptr) {
        hashed = hash_stream(bcrypt, stream, digest);
        FreeLibrary(bcrypt);
    }
    std::fclose(stream);
    return hashed;
}

bool verify_update_signature(const char *path, const char *publisher) {
    wchar_t wide_path[WIDE_PATH_SIZE];
    wchar_t wide_publisher[SIGNER_NAME_SIZE];
    if (!convert_to_wide(CP_ACP, path, wide_path, WIDE_PATH_SIZE) ||
        !convert_to_wide(CP_UTF8, publisher, wide_publisher, SIGNER_NAME_SIZE) ||
        wide_publisher[0] == L'\0') {
        return false;
    }

    bool verified = false;
    HMODULE wintrust = load_system_library(L"wintrust.dll");
    HMODULE crypt32 = load_system_library(L"crypt32.dll");
    if (wintrust != nullptr && crypt32 != nullptr) {
        verified = verify_signature(crypt32, wintrust, wide_path, wide_publisher);
    }
    if (crypt32 != nullptr) {
        FreeLibrary(crypt32);
    }
    if (wintrust != nullptr) {
        FreeLibrary(wintrust);
    }
    return verified;
}

bool get_file_version(const char *path, unsigned version[4]) {
    wchar_t wide_path[WIDE_PATH_SIZE];
    wchar_t full_path[WIDE_PATH_SIZE];
    if (!convert_to_wide(CP_ACP, path, wide_path, WIDE_PATH_SIZE)) {
        return false;
    }
    // The version functions look for a name without a folder along the DLL
    // search path, which is the system folder only; the file lies in the
    // working directory.
    DWORD length = GetFullPathNameW(wide_path, WIDE_PATH_SIZE, full_path, nullptr);
    if (length == 0 || length >= static_cast<DWORD>(WIDE_PATH_SIZE)) {
        return false;
    }
    HMODULE version_library = load_system_library(L"version.dll");
    if (version_library == nullptr) {
        return false;
    }
    bool found = read_version_numbers(version_library, full_path, version);
    FreeLibrary(version_library);
    return found;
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
    if (ntdll == nullptr || !load_function(ntdll, "RtlGetVersion", &rtl_get_version)) {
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

unsigned long long get_milliseconds() {
    return GetTickCount64();
}

bool get_file_size(const char *path, unsigned long long *size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    *size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

LogFile *open_log_file(const char *path) {
    HANDLE file =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return reinterpret_cast<LogFile *>(file);
}

bool append_to_log_file(LogFile *file, const char *data, std::size_t size) {
    if (size > MAXDWORD) {
        return false;
    }
    DWORD written = 0;
    return WriteFile(handle_of(file), data, static_cast<DWORD>(size), &written, nullptr) != 0 &&
           written == size;
}

void exit_process(int status) {
    std::fflush(stdout);
    std::exit(status);
}
