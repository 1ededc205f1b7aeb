// The Windows platform layer's log file: one handle that appends, shared
// with other programs and windows, and that measures, renames and empties
// the very file it holds.
#include "../platform.h"

#include "platform_win32.h"

#include <cstring>
#include <cwchar>

namespace {

// The log's paths in UTF-16 units with the NUL: far past MAX_PATH, and past
// any working folder a program is started in.
const DWORD LOG_PATH_SIZE = 1024;

HANDLE handle_of(LogFile *file) {
    return reinterpret_cast<HANDLE>(file);
}

} // namespace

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
