#include "provisioning.h"

#include "../command/command.h"
#include "../command/log.h"
#include "../command/platform.h"

#include <cstdio>
#include <cstring>

namespace {

const std::size_t PATH_SIZE = 512;
const std::size_t COMMAND_SIZE = 512;

// A file that a running program holds (an adb server started from
// bin\adb.exe by an earlier run keeps it and its DLL mapped, and outlives
// us) can be neither replaced nor deleted, but it can be renamed. So it goes
// aside and the new file takes its name; the old one is removed at a later
// start, once nothing holds it. Nothing is stopped and nothing unchecked runs.
bool put_in_place(const char *from, const char *to, InUse in_use) {
    ReplaceResult result = replace_file(from, to);
    if (result == ReplaceResult::REPLACED) {
        log_line("replace of %s: in place", to);
        return true;
    }
    // A folder refuses like a file in use, and is never moved.
    char aside[PATH_SIZE];
    if (result != ReplaceResult::TARGET_REFUSED || in_use != InUse::MOVE_ASIDE || is_folder(to) ||
        !compose_aside_path(to, aside, sizeof aside)) {
        log_line("replace of %s: failed", to);
        return false;
    }
    // One left by an earlier run would stop the rename; if it is still held
    // itself, the rename fails and the target stays as it is.
    make_writable(aside);
    remove_file(aside);
    if (!rename_file(to, aside)) {
        log_line("replace of %s: failed, the file refuses and cannot be moved aside", to);
        return false;
    }
    if (rename_file(from, to)) {
        log_line("replace of %s: moved aside to %s", to, aside);
        return true;
    }
    // The target is back under its name, unless this rename fails too: then
    // it waits as "<target>.old", and the next start puts it back.
    bool back = rename_file(aside, to);
    log_line("replace of %s: failed after moving it aside; %s", to,
             back ? "the old file is back" : "the old file stays aside");
    return false;
}

} // namespace

bool compose_aside_path(const char *path, char *buffer, std::size_t size) {
    return fits_buffer(std::snprintf(buffer, size, "%s.old", path), size);
}

int remove_leftover(const char *path) {
    // Windows refuses to delete a read-only file, so one that was read-only
    // when it was moved aside or written would otherwise stay for ever.
    make_writable(path);
    return remove_file(path);
}

bool file_matches_sha256(const char *path, const char *expected_sha256, char received[65]) {
    unsigned char digest[32];
    if (!compute_file_sha256(path, digest)) {
        received[0] = '\0';
        return false;
    }
    for (int i = 0; i < 32; i++) {
        std::snprintf(received + 2 * i, 3, "%02x", digest[i]);
    }
    return std::strcmp(received, expected_sha256) == 0;
}

int download_file(const char *url, const char *target, const char *expected_sha256, InUse in_use) {
    // The URL and the path stand between single quotes inside a double-quoted
    // script; a quote of either kind would change what runs.
    log_line("download of %s", target);
    if (std::strpbrk(url, "'\"") != nullptr || std::strpbrk(target, "'\"") != nullptr) {
        log_line("download: not run, a quote in the URL or the path");
        return 0;
    }
    char temp_path[PATH_SIZE];
    if (!fits_buffer(std::snprintf(temp_path, sizeof temp_path, "%s.tmp", target),
                     sizeof temp_path)) {
        log_line("download: not run, the path is too long");
        return 0;
    }
    char command_line[COMMAND_SIZE];
    int written = std::snprintf(command_line, sizeof command_line,
                                "powershell -Command \"$wc=New-Object Net.WebClient;"
                                "$wc.Headers.Add('User-Agent','Quarlix/1.0');"
                                "$wc.DownloadFile('%s', '%s')\" >nul 2>&1",
                                url, temp_path);
    if (!fits_buffer(written, sizeof command_line)) {
        log_line("download: not run, the command line is too long");
        return 0;
    }

    int status = run_logged(command_line);
    set_window_title();
    if (status != 0) {
        log_line("download: failed, status %d", status);
        remove_file(temp_path);
        return 0;
    }
    char received[65];
    if (expected_sha256 != nullptr && !file_matches_sha256(temp_path, expected_sha256, received)) {
        log_line("download: refused, expected %s, received %s", expected_sha256,
                 received[0] != '\0' ? received : "a file that cannot be read");
        remove_file(temp_path);
        return 0;
    }
    log_line("download: fetched");
    // One step, so a failure can never leave the old file gone and the new one
    // not in its place.
    if (!put_in_place(temp_path, target, in_use)) {
        remove_file(temp_path);
        return 0;
    }
    return 1;
}
