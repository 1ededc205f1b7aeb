// Putting a downloaded file in place, and what downloads leave behind: a
// target a running program holds goes aside as "<target>.old", leftovers go
// read-only or not, and a temp name is cleared before a download.
#include "download_steps.h"

#include "../command/format.h"
#include "../command/log.h"

#include <cstdio>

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

bool compose_aside_path(const char *path, char *buffer, std::size_t size) {
    return fits_buffer(std::snprintf(buffer, size, "%s.old", path), size);
}

int remove_leftover(const char *path) {
    // Windows refuses to delete a read-only file, so one that was read-only
    // when it was moved aside or written would otherwise stay for ever.
    make_writable(path);
    return remove_file(path);
}

bool clear_temp_path(const char *temp_path) {
    if (!is_folder(temp_path)) {
        // A temp file an earlier run left would count as received.
        remove_leftover(temp_path);
        return true;
    }
    // A folder under the name takes no download at all. An empty one goes as
    // a leftover file does; one that holds anything is the user's.
    if (remove_empty_folder(temp_path)) {
        log_line("%s: an empty folder, removed", temp_path);
        return true;
    }
    log_line("%s: a folder that cannot be removed, in the download's way", temp_path);
    return false;
}
