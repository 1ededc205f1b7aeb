// The Windows platform layer's files and paths: the program's folders, code
// pages, file checks, moves and reads, and text files.
#include "../platform.h"

#include "platform_win32.h"

#include <direct.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>

namespace {

// char16_t and wchar_t are both UTF-16 units here.
static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 wchar_t");

const wchar_t *as_wide(const char16_t *text) {
    return reinterpret_cast<const wchar_t *>(text);
}

wchar_t *as_wide(char16_t *text) {
    return reinterpret_cast<wchar_t *>(text);
}

FILE *file_of(TextFile *file) {
    return reinterpret_cast<FILE *>(file);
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
