// The hand-over to the update script: the record of the version handed
// over, written before the script and read and removed at the next start,
// and the script itself; each file only ever exists whole under its name.
#include "self_update_steps.h"

#include "provisioning.h"

#include "../command/format.h"
#include "../command/log.h"
#include "../command/platform.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const UPDATE_SCRIPT_TEMP = "update.bat.tmp";
const char *const HAND_OVER_RECORD_TEMP = "quarlix_update.pending.tmp";
// Four numbers of up to 65535, three dots and a line end fit, with room to
// spare: a longer text is not a version.
const std::size_t RECORD_TEXT_SIZE = 32;
const unsigned LARGEST_VERSION_NUMBER = 65535;
const std::size_t SCRIPT_LINE_SIZE = SCRIPT_PATH_SIZE + 64;

// Four decimal numbers of at most 65535 joined by dots, then at most one
// line end. `length` counts every byte read, so a NUL inside is no end.
bool parse_version(const char *text, std::size_t length, unsigned version[4]) {
    std::size_t at = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (at >= length || text[at] != '.') {
                return false;
            }
            at++;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        for (; at < length && text[at] >= '0' && text[at] <= '9'; at++, digits++) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            if (value > LARGEST_VERSION_NUMBER) {
                return false;
            }
        }
        if (digits == 0) {
            return false;
        }
        version[part] = value;
    }
    if (at + 2 == length && text[at] == '\r' && text[at + 1] == '\n') {
        return true;
    }
    if (at + 1 == length && text[at] == '\n') {
        return true;
    }
    return at == length;
}

} // namespace

bool is_newer(const unsigned version[4], const unsigned than[4]) {
    for (int part = 0; part < 4; part++) {
        if (version[part] != than[part]) {
            return version[part] > than[part];
        }
    }
    return false;
}

LastHandOver take_hand_over_record() {
    if (query_path(HAND_OVER_RECORD) == -1) {
        log_line("hand-over record: none");
        return LastHandOver::NONE_RECORDED;
    }
    // A folder of that name is no record: it tells nothing of a hand-over,
    // and it is the user's, so it stays.
    if (is_folder(HAND_OVER_RECORD)) {
        log_line("hand-over record: none, a folder of that name is left alone");
        return LastHandOver::NONE_RECORDED;
    }
    char text[RECORD_TEXT_SIZE];
    int length = read_small_file(HAND_OVER_RECORD, text, sizeof text);
    if (length < 0) {
        log_line("hand-over record: cannot be read");
    } else {
        log_bytes("hand-over record", text, static_cast<std::size_t>(length));
    }
    unsigned handed_over[4];
    bool failed = length < 0 ||
                  !parse_version(text, static_cast<std::size_t>(length), handed_over) ||
                  is_newer(handed_over, VERSION_NUMBERS);
    bool removed = remove_leftover(HAND_OVER_RECORD) == 0;
    log_line("hand-over: %s; the record %s",
             failed ? "failed, this program is not the version handed over"
                    : "worked, this program is the version handed over or newer",
             removed ? "is removed" : "cannot be removed");
    return failed ? LastHandOver::FAILED : LastHandOver::WORKED;
}

namespace {

bool write_line_to(TextFile *script, const char *line) {
    return write_text_file(script, line, std::strlen(line));
}

// Closes a file written under a temp name and gives it its real name in one
// step, so that name only ever holds a whole file (not one cut short by a
// full disk or a closed window); on any failure the temp file goes.
bool put_written_file_in_place(TextFile *file, bool written, const char *temp_name,
                               const char *name) {
    bool closed = close_text_file(file);
    if (!written || !closed || replace_file(temp_name, name) != ReplaceResult::REPLACED) {
        remove_file(temp_name);
        return false;
    }
    return true;
}

// Writes the five lines; "update.bat" only ever exists whole. The program file is
// replaced by one move or not at all: when the installer is gone by then
// (quarantined, say) the old program stays and starts.
bool write_update_script(const char *script_path) {
    char move_line[SCRIPT_LINE_SIZE];
    char start_line[SCRIPT_LINE_SIZE];
    if (!fits_buffer(std::snprintf(move_line, sizeof move_line, "move /y \"%s\" \"%s\" >nul\n",
                                   INSTALLER_FILE, script_path),
                     sizeof move_line) ||
        !fits_buffer(
            std::snprintf(start_line, sizeof start_line, "start \"\" \"%s\"\n", script_path),
            sizeof start_line)) {
        return false;
    }

    TextFile *script = create_text_file(UPDATE_SCRIPT_TEMP);
    if (script == nullptr) {
        return false;
    }
    bool written = write_line_to(script, "@echo off\n") &&
                   write_line_to(script, "timeout /t 2 /nobreak >nul\n") &&
                   write_line_to(script, move_line) && write_line_to(script, start_line) &&
                   write_line_to(script, "del %0\n");
    return put_written_file_in_place(script, written, UPDATE_SCRIPT_TEMP, UPDATE_SCRIPT);
}

// The hand-over record: the version the script is to put in place.
bool write_hand_over_record(const unsigned version[4]) {
    char text[RECORD_TEXT_SIZE];
    int written = std::snprintf(text, sizeof text, "%u.%u.%u.%u", version[0], version[1],
                                version[2], version[3]);
    if (!fits_buffer(written, sizeof text)) {
        return false;
    }
    TextFile *file = create_text_file(HAND_OVER_RECORD_TEMP);
    if (file == nullptr) {
        return false;
    }
    return put_written_file_in_place(file, write_line_to(file, text), HAND_OVER_RECORD_TEMP,
                                     HAND_OVER_RECORD);
}

} // namespace

bool write_hand_over(const char *script_path, const unsigned version[4]) {
    if (!write_hand_over_record(version)) {
        return false;
    }
    if (!write_update_script(script_path)) {
        remove_leftover(HAND_OVER_RECORD);
        return false;
    }
    return true;
}
