#include "provisioning.h"

#include "../command/command.h"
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
        return true;
    }
    // A folder refuses like a file in use, and is never moved.
    char aside[PATH_SIZE];
    if (result != ReplaceResult::TARGET_REFUSED || in_use != InUse::MOVE_ASIDE || is_folder(to) ||
        !compose_aside_path(to, aside, sizeof aside)) {
        return false;
    }
    // One left by an earlier run would stop the rename; if it is still held
    // itself, the rename fails and the target stays as it is.
    make_writable(aside);
    remove_file(aside);
    if (!rename_file(to, aside)) {
        return false;
    }
    if (rename_file(from, to)) {
        return true;
    }
    // The target is back under its name, unless this rename fails too: then
    // it waits as "<target>.old", and the next start puts it back.
    rename_file(aside, to);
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

bool file_matches_sha256(const char *path, const char *expected_sha256) {
    unsigned char digest[32];
    if (!compute_file_sha256(path, digest)) {
        return false;
    }
    char hex[65];
    for (int i = 0; i < 32; i++) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::strcmp(hex, expected_sha256) == 0;
}

int download_file(const char *url, const char *target, const char *expected_sha256, InUse in_use) {
    // The URL and the path stand between single quotes inside a double-quoted
    // script; a quote of either kind would change what runs.
    if (std::strpbrk(url, "'\"") != nullptr || std::strpbrk(target, "'\"") != nullptr) {
        return 0;
    }
    char temp_path[PATH_SIZE];
    if (!fits_buffer(std::snprintf(temp_path, sizeof temp_path, "%s.tmp", target),
                     sizeof temp_path)) {
        return 0;
    }
    char command_line[COMMAND_SIZE];
    int written = std::snprintf(command_line, sizeof command_line,
                                "powershell -Command \"$wc=New-Object Net.WebClient;"
                                "$wc.Headers.Add('User-Agent','Quarlix/1.0');"
                                "$wc.DownloadFile('%s', '%s')\" >nul 2>&1",
                                url, temp_path);
    if (!fits_buffer(written, sizeof command_line)) {
        return 0;
    }

    int status = run_command_line(command_line);
    set_window_title();
    if (status != 0) {
        remove_file(temp_path);
        return 0;
    }
    if (expected_sha256 != nullptr && !file_matches_sha256(temp_path, expected_sha256)) {
        remove_file(temp_path);
        return 0;
    }
    // One step, so a failure can never leave the old file gone and the new one
    // not in its place.
    if (!put_in_place(temp_path, target, in_use)) {
        remove_file(temp_path);
        return 0;
    }
    return 1;
}
