// The Windows platform layer's files and paths: the program's folders, code
// pages, file checks, moves and reads, text files and the log file.
#include "platform.h"

#include "platform_win32.h"

#include <direct.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// char16_t and wchar_t are both UTF-16 units here.
static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 wchar_t");

const wchar_t *as_wide(const char16_t *text) {
    return reinterpret_cast<const wchar_t *>(text);
}

wchar_t *as_wide(char16_t *text) {
    return reinterpret_cast<wchar_t *>(text);
}

// The log's paths in UTF-16 units with the NUL: far past MAX_PATH, and past
// any working folder a program is started in.
const DWORD LOG_PATH_SIZE = 1024;

FILE *file_of(TextFile *file) {
    return reinterpret_cast<FILE *>(file);
}

HANDLE handle_of(LogFile *file) {
    return reinterpret_cast<HANDLE>(file);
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

bool get_temp_directory(char16_t *buffer, std::size_t size) {
    DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    return keep_whole_path(GetTempPathW(capacity, as_wide(buffer)), capacity, buffer);
}

bool get_profile_directory(char16_t *buffer, std::size_t size) {
    DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    return keep_whole_path(GetEnvironmentVariableW(L"USERPROFILE", as_wide(buffer), capacity),
                           capacity, buffer);
}

bool get_long_path(const char16_t *path, char16_t *buffer, std::size_t size) {
    DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    return keep_whole_path(GetLongPathNameW(as_wide(path), as_wide(buffer), capacity), capacity,
                           buffer);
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
    // CREATE_NEW: only a file this call made answers for the folder; whatever
    // already holds the name (a leftover that could not be removed, a folder)
    // makes the probe fail instead of being opened and taken for it.
    // FILE_FLAG_DELETE_ON_CLOSE: the system removes the probe when its last
    // handle goes, also when the process is killed, so none is ever left.
    HANDLE probe = CreateFileW(as_wide(path), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return false;
    }
    return CloseHandle(probe) != 0;
}

int query_path(const char16_t *path) {
    return GetFileAttributesW(as_wide(path)) != INVALID_FILE_ATTRIBUTES ? 0 : -1;
}

bool make_writable(const char16_t *path) {
    DWORD attributes = GetFileAttributesW(as_wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return true;
    }
    return SetFileAttributesW(as_wide(path), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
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

bool get_volume_serial(const char16_t *path, unsigned *serial) {
    // No access beyond the attributes, and every kind of sharing: the
    // running program's own file opens too. FILE_FLAG_BACKUP_SEMANTICS is
    // what opens a folder at all; without FILE_FLAG_OPEN_REPARSE_POINT a
    // junction is followed to the volume its target lies on.
    HANDLE file = CreateFileW(as_wide(path), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    bool known = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    if (known) {
        *serial = information.dwVolumeSerialNumber;
    }
    return known;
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

bool remove_empty_folder(const char *path) {
    return RemoveDirectoryA(path) != 0;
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
    // Without FILE_WRITE_DATA every write lands at the end of the file,
    // whoever else appends to it.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA | DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return reinterpret_cast<LogFile *>(file);
}

bool get_log_file_size(LogFile *file, unsigned long long *size) {
    LARGE_INTEGER value;
    if (!GetFileSizeEx(handle_of(file), &value) || value.QuadPart < 0) {
        return false;
    }
    *size = static_cast<unsigned long long>(value.QuadPart);
    return true;
}

bool read_log_file(LogFile *file, unsigned long long offset, char *buffer, std::size_t size) {
    if (size > MAXDWORD) {
        return false;
    }
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(handle_of(file), buffer, static_cast<DWORD>(size), &read, &at) != 0 &&
           read == size;
}

bool rename_log_file(LogFile *file, const char *path) {
    // The new name as a full path, what the rename takes on every Windows,
    // in the "\\?\" form that no MAX_PATH limits: in a working folder
    // where bin\adb.exe just fits, "quarlix.log.1" does not.
    wchar_t wide[LOG_PATH_SIZE];
    wchar_t full[LOG_PATH_SIZE];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, LOG_PATH_SIZE) <= 0) {
        return false;
    }
    DWORD length = GetFullPathNameW(wide, LOG_PATH_SIZE, full, nullptr);
    if (length == 0 || length >= LOG_PATH_SIZE) {
        return false;
    }
    // "C:\..." becomes "\\?\C:\...", "\\server\share\..." becomes
    // "\\?\UNC\server\share\..."; a path already in that form stays.
    const wchar_t *prefix = L"\\\\?\\";
    const wchar_t *rest = full;
    if (std::wcsncmp(full, L"\\\\?\\", 4) == 0) {
        prefix = L"";
    } else if (std::wcsncmp(full, L"\\\\", 2) == 0) {
        prefix = L"\\\\?\\UNC\\";
        rest = full + 2;
    }
    std::size_t prefix_length = std::wcslen(prefix);
    std::size_t rest_length = std::wcslen(rest);
    // FILE_RENAME_INFO ends in a one-unit array: room for the whole name.
    const std::size_t NAME_SIZE = 2 * LOG_PATH_SIZE;
    const std::size_t SIZE = sizeof(FILE_RENAME_INFO) + NAME_SIZE * sizeof(wchar_t);
    if (prefix_length + rest_length >= NAME_SIZE) {
        return false;
    }
    alignas(FILE_RENAME_INFO) unsigned char storage[SIZE] = {};
    FILE_RENAME_INFO *rename = reinterpret_cast<FILE_RENAME_INFO *>(storage);
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>((prefix_length + rest_length) * sizeof(wchar_t));
    std::memcpy(rename->FileName, prefix, prefix_length * sizeof(wchar_t));
    std::memcpy(rename->FileName + prefix_length, rest, (rest_length + 1) * sizeof(wchar_t));
    return SetFileInformationByHandle(handle_of(file), FileRenameInfo, rename,
                                      static_cast<DWORD>(SIZE)) != 0;
}

bool empty_log_file(LogFile *file) {
    // The log's own handle appends only (no FILE_WRITE_DATA), which is not
    // enough to set the end of the file; a second handle on the very same
    // file is.
    HANDLE writer = ReOpenFile(handle_of(file), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writer == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = 0;
    bool emptied = SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end) != 0;
    CloseHandle(writer);
    return emptied;
}

void close_log_file(LogFile *file) {
    CloseHandle(handle_of(file));
}

bool append_to_log_file(LogFile *file, const char *data, std::size_t size) {
    if (size > MAXDWORD) {
        return false;
    }
    DWORD written = 0;
    return WriteFile(handle_of(file), data, static_cast<DWORD>(size), &written, nullptr) != 0 &&
           written == size;
}
