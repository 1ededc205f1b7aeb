// The Windows platform layer's HTTP client: the program's own download
// through WinINet, for computers where PowerShell cannot download (an
// antivirus that blocks it, constrained language mode, an old TLS default).
// WinINet is the client Windows gives desktop programs, with the user's proxy
// settings as Internet Explorer and WebClient take them, and the system's
// TLS and certificate checks. It is loaded from the system folder when it is
// first needed: it is no KnownDLL, so a static import would take a
// wininet.dll lying beside the program.
#include "../platform.h"

#include "platform_win32.h"

#include <wininet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

const wchar_t *const USER_AGENT = L"Quarlix/1.0";
// The URLs the program fetches, and the temp paths it writes, with room.
const int WIDE_URL_SIZE = 1024;
const std::size_t PATH_SIZE = 512;
const DWORD READ_SIZE = 64 * 1024;
const int LENGTH_TEXT_SIZE = 32;
// Windows cancels a pending read when its handle is closed; Wine 8 does not
// (nor does it apply the receive time-out to a read), so a thread that has
// not ended by then is left to end on its own. It writes nothing more once
// end_transfer() has returned: the stop is set under the lock its writes
// take, and it holds the file open only while it writes.
const DWORD END_WAIT_MS = 1000;

using InternetOpenFn = decltype(&InternetOpenW);
using InternetSetOptionFn = decltype(&InternetSetOptionW);
using InternetOpenUrlFn = decltype(&InternetOpenUrlW);
using HttpQueryInfoFn = decltype(&HttpQueryInfoW);
using InternetQueryOptionFn = decltype(&InternetQueryOptionW);
using InternetReadFileFn = decltype(&InternetReadFile);
using InternetCloseHandleFn = decltype(&InternetCloseHandle);

struct WinInet {
    InternetOpenFn open;
    InternetSetOptionFn set_option;
    InternetOpenUrlFn open_url;
    HttpQueryInfoFn query_info;
    InternetQueryOptionFn query_option;
    InternetReadFileFn read_file;
    InternetCloseHandleFn close_handle;
};

bool load_wininet(WinInet *api) {
    HMODULE library = win32::load_system_library(L"wininet.dll");
    return library != nullptr && win32::load_function(library, "InternetOpenW", &api->open) &&
           win32::load_function(library, "InternetSetOptionW", &api->set_option) &&
           win32::load_function(library, "InternetOpenUrlW", &api->open_url) &&
           win32::load_function(library, "HttpQueryInfoW", &api->query_info) &&
           win32::load_function(library, "InternetQueryOptionW", &api->query_option) &&
           win32::load_function(library, "InternetReadFile", &api->read_file) &&
           win32::load_function(library, "InternetCloseHandle", &api->close_handle);
}

} // namespace

struct Transfer {
    wchar_t url[WIDE_URL_SIZE];
    char path[PATH_SIZE];
    WinInet api;
    HANDLE thread;
    // Set by end_transfer() under `writing`: the thread writes nothing more
    // once it is set.
    std::atomic<bool> stop;
    CRITICAL_SECTION writing;
    // Whoever takes a handle out of here closes it: the thread when it is
    // done with it, or end_transfer() to cancel a connection or a read that
    // is waiting (closing the handle is how WinINet cancels a call on it).
    std::atomic<HINTERNET> session;
    std::atomic<HINTERNET> request;
    TransferResult result;
    // False while the thread may still touch this.
    bool ended;
};

namespace {

void close_shared(Transfer *transfer, std::atomic<HINTERNET> &handle) {
    HINTERNET taken = handle.exchange(nullptr);
    if (taken != nullptr) {
        transfer->api.close_handle(taken);
    }
}

// Hands the handle over to where end_transfer() finds it; false when the
// transfer was ended meanwhile, and the handle is closed.
bool share_handle(Transfer *transfer, std::atomic<HINTERNET> &shared, HINTERNET handle) {
    shared.store(handle);
    if (transfer->stop.load()) {
        close_shared(transfer, shared);
        return false;
    }
    return true;
}

bool fail(Transfer *transfer, DWORD error) {
    transfer->result.error = error != 0 ? error : ERROR_INTERNET_INTERNAL_ERROR;
    return false;
}

// A body only ever comes from where the URL's scheme promised: a server that
// sends an https request on to plain http is refused, whatever the client
// would allow.
bool stays_secure(Transfer *transfer, HINTERNET request) {
    if (std::wcsncmp(transfer->url, L"https:", 6) != 0) {
        return true;
    }
    wchar_t final_url[WIDE_URL_SIZE];
    DWORD size = sizeof final_url;
    if (!transfer->api.query_option(request, INTERNET_OPTION_URL, final_url, &size)) {
        return false;
    }
    return std::wcsncmp(final_url, L"https:", 6) == 0;
}

long long query_announced_length(Transfer *transfer, HINTERNET request) {
    wchar_t text[LENGTH_TEXT_SIZE];
    DWORD size = sizeof text;
    DWORD index = 0;
    if (!transfer->api.query_info(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, &index)) {
        return -1;
    }
    wchar_t *end = nullptr;
    long long length = std::wcstoll(text, &end, 10);
    return end != text && *end == L'\0' && length >= 0 ? length : -1;
}

// Appends one piece to the temp file, opened for that write alone, so that
// the file can go while the thread waits in the network.
bool append_piece(Transfer *transfer, const char *piece, DWORD size) {
    EnterCriticalSection(&transfer->writing);
    bool written = false;
    if (transfer->stop.load()) {
        SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    } else {
        HANDLE file =
            CreateFileA(transfer->path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD put = 0;
            written = WriteFile(file, piece, size, &put, nullptr) && put == size;
            DWORD error = GetLastError();
            written = CloseHandle(file) && written;
            if (!written && error != 0) {
                SetLastError(error);
            }
        }
    }
    LeaveCriticalSection(&transfer->writing);
    return written;
}

bool write_body(Transfer *transfer, HINTERNET request) {
    static_assert(READ_SIZE <= 64 * 1024, "the buffer lives on the transfer's stack");
    char buffer[READ_SIZE];
    unsigned long long written = 0;
    for (;;) {
        DWORD got = 0;
        if (!transfer->api.read_file(request, buffer, READ_SIZE, &got)) {
            return fail(transfer, GetLastError());
        }
        if (transfer->stop.load()) {
            return fail(transfer, ERROR_INTERNET_OPERATION_CANCELLED);
        }
        if (got == 0) {
            break;
        }
        if (!append_piece(transfer, buffer, got)) {
            return fail(transfer, GetLastError());
        }
        written += got;
    }
    long long announced = transfer->result.announced;
    return announced < 0 || written == static_cast<unsigned long long>(announced);
}

bool fetch(Transfer *transfer) {
    HINTERNET session =
        transfer->api.open(USER_AGENT, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (session == nullptr) {
        return fail(transfer, GetLastError());
    }
    if (!share_handle(transfer, transfer->session, session)) {
        return fail(transfer, ERROR_INTERNET_OPERATION_CANCELLED);
    }
    DWORD timeout = TRANSFER_TIMEOUT_MS;
    const DWORD TIMEOUTS[] = {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                              INTERNET_OPTION_RECEIVE_TIMEOUT};
    for (DWORD option : TIMEOUTS) {
        if (!transfer->api.set_option(session, option, &timeout, sizeof timeout)) {
            return fail(transfer, GetLastError());
        }
    }
    const DWORD FLAGS = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                        INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_COOKIES |
                        INTERNET_FLAG_NO_UI;
    HINTERNET request = transfer->api.open_url(session, transfer->url, nullptr, 0, FLAGS, 0);
    if (request == nullptr) {
        return fail(transfer, GetLastError());
    }
    if (!share_handle(transfer, transfer->request, request)) {
        return fail(transfer, ERROR_INTERNET_OPERATION_CANCELLED);
    }
    if (!stays_secure(transfer, request)) {
        return fail(transfer, ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    DWORD index = 0;
    if (!transfer->api.query_info(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                                  &size, &index)) {
        return fail(transfer, GetLastError());
    }
    transfer->result.http_status = status;
    if (status != HTTP_STATUS_OK) {
        return false;
    }
    transfer->result.announced = query_announced_length(transfer, request);
    HANDLE file = CreateFileA(transfer->path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || !CloseHandle(file)) {
        return fail(transfer, GetLastError());
    }
    return write_body(transfer, request);
}

DWORD WINAPI run_transfer(void *argument) {
    Transfer *transfer = static_cast<Transfer *>(argument);
    if (!load_wininet(&transfer->api)) {
        fail(transfer, GetLastError());
        return 0;
    }
    transfer->result.complete = fetch(transfer);
    close_shared(transfer, transfer->request);
    close_shared(transfer, transfer->session);
    return 0;
}

void free_transfer(Transfer *transfer) {
    transfer->~Transfer();
    std::free(transfer);
}

} // namespace

Transfer *start_transfer(const char *url, const char *path) {
    // The C runtime's allocator: the C++ one would link libstdc++'s
    // operator new and its exception support, twice the program's size.
    void *memory = std::calloc(1, sizeof(Transfer));
    if (memory == nullptr) {
        return nullptr;
    }
    Transfer *transfer = new (memory) Transfer{};
    transfer->result = {0, 0, -1, false};
    // URLs are ASCII: anything else is refused rather than guessed at.
    bool ascii = true;
    for (const char *at = url; *at != '\0'; at++) {
        ascii = ascii && static_cast<unsigned char>(*at) < 0x80;
    }
    std::size_t path_length = std::strlen(path);
    if (!ascii || path_length >= PATH_SIZE ||
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, url, -1, transfer->url, WIDE_URL_SIZE) <=
            0) {
        free_transfer(transfer);
        return nullptr;
    }
    std::memcpy(transfer->path, path, path_length + 1);
    InitializeCriticalSection(&transfer->writing);
    // The body's buffer lives on this thread's stack.
    transfer->thread = CreateThread(nullptr, 256 * 1024, run_transfer, transfer, 0, nullptr);
    if (transfer->thread == nullptr) {
        DeleteCriticalSection(&transfer->writing);
        free_transfer(transfer);
        return nullptr;
    }
    return transfer;
}

bool wait_for_transfer(Transfer *transfer, unsigned milliseconds, TransferResult *result) {
    if (WaitForSingleObject(transfer->thread, milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    transfer->ended = true;
    *result = transfer->result;
    return true;
}

bool end_transfer(Transfer *transfer) {
    EnterCriticalSection(&transfer->writing);
    transfer->stop.store(true);
    LeaveCriticalSection(&transfer->writing);
    // The api is loaded once the handles are there; until then there is
    // nothing to close, and the thread sees `stop` at its next step.
    close_shared(transfer, transfer->request);
    close_shared(transfer, transfer->session);
    transfer->ended = WaitForSingleObject(transfer->thread, END_WAIT_MS) == WAIT_OBJECT_0;
    return transfer->ended;
}

void close_transfer(Transfer *transfer) {
    CloseHandle(transfer->thread);
    // A thread that has not ended still holds it: it stays for the rest of
    // the run.
    if (transfer->ended) {
        DeleteCriticalSection(&transfer->writing);
        free_transfer(transfer);
    }
}
