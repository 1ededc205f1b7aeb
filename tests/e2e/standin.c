// Stand-in for the Windows programs that Quarlix starts (adb, powershell, and
// timeout in its update script) when it runs under Wine on Linux, where they
// are missing or cannot be used (7-Zip runs as the real Windows program). The
// same executable is installed under each name; it forwards its invocation to
// bridge.py over loopback TCP, and the bridge does the real work on the Linux
// side and answers with what the program would have printed and its exit
// status.
//
// It has to be a Windows program: a Linux binary started from Wine's cmd.exe
// gets neither the redirected standard streams nor an exit status back to the
// caller, so `_popen` readers and ">nul 2>&1" would not see the truth.
//
// Wire format, all integers unsigned 32-bit little-endian:
//   request   "QXB1", field count N (at least 3), then N fields, each a byte
//             length followed by that many UTF-8 bytes:
//               0  tool name: the program's own file name, lower case, without
//                  ".exe" ("adb", "powershell", "timeout")
//               1  current directory, as Windows reports it
//               2  raw command line (GetCommandLineW)
//               3. the arguments as the C runtime split them, argv[0] first
//   answer    frames of one kind byte, a byte length and that many bytes:
//               'O'  bytes for standard output
//               'E'  bytes for standard error
//               'X'  4 bytes: the exit status; always the last frame
// The bridge's port comes from QUARLIX_BRIDGE_PORT (Wine hands the Unix
// environment through). Any failure to reach the bridge or a connection that
// ends without an 'X' frame ends the stand-in with STANDIN_FAILURE_STATUS and a
// line on standard error, so a broken harness never looks like a success.
//
// Build: x86_64-w64-mingw32-gcc-posix -O2 -static -s -municode -Wall -Wextra
//        -Werror -Wl,--no-insert-timestamp standin.c -lws2_32 -o standin.exe
// (no time stamp, so that the same source always gives the same bytes and the
// pinned digest of the stand-in file store stays valid between builds)
// winsock2.h must come before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STANDIN_FAILURE_STATUS 255
#define PORT_VARIABLE "QUARLIX_BRIDGE_PORT"
// A bridge that stops answering must not hold the program under test forever;
// the harness has its own, shorter limits on top of this one.
#define RECEIVE_TIMEOUT_MS 600000
#define MAX_FRAME_BYTES (64u * 1024u * 1024u)
#define PATH_CHARS 32768

struct Buffer {
    char *data;
    size_t size;
    size_t capacity;
};

static void fail(const char *what) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    char line[512];
    int n = snprintf(line, sizeof line, "standin: %s (error %lu)\r\n", what,
                     (unsigned long)GetLastError());
    DWORD written = 0;
    if (n > 0 && err != NULL && err != INVALID_HANDLE_VALUE) {
        WriteFile(err, line, (DWORD)strlen(line), &written, NULL);
    }
    ExitProcess(STANDIN_FAILURE_STATUS);
}

static void append_bytes(struct Buffer *buffer, const void *data, size_t size) {
    if (buffer->size + size > buffer->capacity) {
        size_t capacity = buffer->capacity ? buffer->capacity : 4096;
        while (capacity < buffer->size + size) {
            capacity *= 2;
        }
        char *grown = realloc(buffer->data, capacity);
        if (grown == NULL) {
            fail("out of memory");
        }
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->size, data, size);
    buffer->size += size;
}

static void append_u32(struct Buffer *buffer, unsigned long value) {
    unsigned char bytes[4] = {(unsigned char)(value & 0xff), (unsigned char)((value >> 8) & 0xff),
                              (unsigned char)((value >> 16) & 0xff),
                              (unsigned char)((value >> 24) & 0xff)};
    append_bytes(buffer, bytes, sizeof bytes);
}

static void append_wide_field(struct Buffer *buffer, const wchar_t *text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (size <= 0) {
        fail("cannot convert text to UTF-8");
    }
    char *utf8 = malloc((size_t)size);
    if (utf8 == NULL) {
        fail("out of memory");
    }
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, size, NULL, NULL) != size) {
        fail("cannot convert text to UTF-8");
    }
    append_u32(buffer, (unsigned long)(size - 1));
    append_bytes(buffer, utf8, (size_t)(size - 1));
    free(utf8);
}

// The tool is named by the file we were started as, so one binary serves as
// adb.exe, powershell.exe and timeout.exe.
static void find_tool_name(wchar_t *name, size_t chars) {
    static wchar_t path[PATH_CHARS];
    DWORD length = GetModuleFileNameW(NULL, path, PATH_CHARS);
    if (length == 0 || length >= PATH_CHARS) {
        fail("cannot get own file name");
    }
    const wchar_t *base = path;
    for (const wchar_t *p = path; *p; p++) {
        if (*p == L'\\' || *p == L'/') {
            base = p + 1;
        }
    }
    size_t n = wcslen(base);
    if (n >= 4 && _wcsicmp(base + n - 4, L".exe") == 0) {
        n -= 4;
    }
    if (n == 0 || n >= chars) {
        fail("unusable own file name");
    }
    for (size_t i = 0; i < n; i++) {
        wchar_t c = base[i];
        name[i] = (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c;
    }
    name[n] = 0;
}

static void build_request(struct Buffer *request, int argc, wchar_t **argv) {
    static wchar_t directory[PATH_CHARS];
    wchar_t tool[64];
    find_tool_name(tool, sizeof tool / sizeof tool[0]);
    DWORD length = GetCurrentDirectoryW(PATH_CHARS, directory);
    if (length == 0 || length >= PATH_CHARS) {
        fail("cannot get current directory");
    }
    append_bytes(request, "QXB1", 4);
    append_u32(request, (unsigned long)(3 + argc));
    append_wide_field(request, tool);
    append_wide_field(request, directory);
    append_wide_field(request, GetCommandLineW());
    for (int i = 0; i < argc; i++) {
        append_wide_field(request, argv[i]);
    }
}

static SOCKET connect_bridge(void) {
    char port_text[16];
    DWORD length = GetEnvironmentVariableA(PORT_VARIABLE, port_text, sizeof port_text);
    if (length == 0 || length >= sizeof port_text) {
        fail(PORT_VARIABLE " is not set");
    }
    char *end = NULL;
    long port = strtol(port_text, &end, 10);
    if (*end != 0 || port <= 0 || port > 65535) {
        fail(PORT_VARIABLE " is not a port number");
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        fail("WSAStartup failed");
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        fail("cannot create socket");
    }
    DWORD timeout = RECEIVE_TIMEOUT_MS;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr *)&address, sizeof address) != 0) {
        fail("cannot reach the bridge");
    }
    return s;
}

static void send_all(SOCKET s, const char *data, size_t size) {
    while (size > 0) {
        int chunk = size > 65536 ? 65536 : (int)size;
        int sent = send(s, data, chunk, 0);
        if (sent <= 0) {
            fail("cannot send to the bridge");
        }
        data += sent;
        size -= (size_t)sent;
    }
}

// Returns 0 when the bridge closed the connection before `size` bytes came.
static int receive_all(SOCKET s, char *data, size_t size) {
    while (size > 0) {
        int chunk = size > 65536 ? 65536 : (int)size;
        int got = recv(s, data, chunk, 0);
        if (got <= 0) {
            return 0;
        }
        data += got;
        size -= (size_t)got;
    }
    return 1;
}

static unsigned long read_u32(const unsigned char *bytes) {
    return (unsigned long)bytes[0] | ((unsigned long)bytes[1] << 8) |
           ((unsigned long)bytes[2] << 16) | ((unsigned long)bytes[3] << 24);
}

// A reader that has gone away (a `_popen` caller that closed its end after
// the line it wanted) is not our failure: keep draining the bridge.
static void write_handle(DWORD which, const char *data, size_t size) {
    HANDLE handle = GetStdHandle(which);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, (DWORD)size, &written, NULL) || written == 0) {
            return;
        }
        data += written;
        size -= written;
    }
}

static unsigned long relay_answer(SOCKET s) {
    char *payload = NULL;
    for (;;) {
        unsigned char header[5];
        if (!receive_all(s, (char *)header, sizeof header)) {
            fail("bridge closed the connection without an exit status");
        }
        unsigned long length = read_u32(header + 1);
        if (length > MAX_FRAME_BYTES) {
            fail("bridge sent an oversized frame");
        }
        payload = realloc(payload, length ? length : 1);
        if (payload == NULL) {
            fail("out of memory");
        }
        if (!receive_all(s, payload, length)) {
            fail("bridge closed the connection inside a frame");
        }
        if (header[0] == 'O') {
            write_handle(STD_OUTPUT_HANDLE, payload, length);
        } else if (header[0] == 'E') {
            write_handle(STD_ERROR_HANDLE, payload, length);
        } else if (header[0] == 'X' && length == 4) {
            unsigned long status = read_u32((const unsigned char *)payload);
            free(payload);
            return status;
        } else {
            fail("bridge sent an unknown frame");
        }
    }
}

int wmain(int argc, wchar_t **argv) {
    struct Buffer request = {NULL, 0, 0};
    build_request(&request, argc, argv);
    SOCKET s = connect_bridge();
    // The connection stays open both ways until the answer is in: the bridge
    // takes its end as this process being gone (window closed, killed) and
    // stops the work it was doing for it.
    send_all(s, request.data, request.size);
    unsigned long status = relay_answer(s);
    closesocket(s);
    WSACleanup();
    ExitProcess((UINT)status);
}
