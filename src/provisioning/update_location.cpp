// Where the program lies, judged before an update is handed over: a path a
// batch file can name exactly, a program file that can be replaced, one
// volume for it and the working folder, and a folder that takes new files.
#include "self_update_steps.h"

#include "../command/log.h"
#include "../command/platform.h"

namespace {

const char *const UPDATE_PROBE_NAME = "quarlix_update_probe.tmp";

// No Windows file name holds these, and in the script "?" and "*" would even
// match other files. A path that comes back with one of them (the "\\?\"
// form, say) is not written into a script.
bool names_a_file(const char16_t *path) {
    for (const char16_t *c = path; *c != 0; c++) {
        if (*c < 32 || *c == u'"' || *c == u'*' || *c == u'<' || *c == u'>' || *c == u'?' ||
            *c == u'|') {
            return false;
        }
    }
    return true;
}

bool is_plain_ascii(const char16_t *text) {
    for (const char16_t *c = text; *c != 0; c++) {
        if (*c >= 128) {
            return false;
        }
    }
    return true;
}

// Inside a batch file "%" starts a variable reference, so every percent sign
// of the path is written twice to stand for itself. Done on the UTF-16 text:
// in a double-byte code page a byte of the converted path may be part of a
// character.
bool escape_for_batch(const char16_t *path, char16_t *escaped, std::size_t size) {
    std::size_t used = 0;
    for (const char16_t *c = path; *c != 0; c++) {
        std::size_t needed = *c == u'%' ? 2 : 1;
        if (used + needed >= size) {
            return false;
        }
        escaped[used++] = *c;
        if (*c == u'%') {
            escaped[used++] = u'%';
        }
    }
    escaped[used] = 0;
    return true;
}

// The folder part of the path with the probe's name after it.
bool compose_probe_path(const char16_t *program_path, char16_t *probe_path, std::size_t size) {
    std::size_t folder_length = 0;
    std::size_t length = 0;
    for (; program_path[length] != 0; length++) {
        if (program_path[length] == u'\\') {
            folder_length = length + 1;
        }
    }
    if (folder_length == 0) {
        return false;
    }
    std::size_t used = 0;
    for (; used < folder_length; used++) {
        if (used + 1 >= size) {
            return false;
        }
        probe_path[used] = program_path[used];
    }
    for (const char *c = UPDATE_PROBE_NAME; *c != '\0'; c++) {
        if (used + 1 >= size) {
            return false;
        }
        probe_path[used++] = static_cast<char16_t>(*c);
    }
    probe_path[used] = 0;
    return true;
}

// The script's move must be a rename on one volume: across volumes it
// copies, and a copy cut short by a full disk would leave no program at all.
// Names cannot tell: one volume has many (a second drive letter, a
// "\\?\Volume{...}" path), and a folder on one drive can lead to another
// volume (a junction, a volume mounted there). What the opened file and
// folder report can.
bool lies_on_working_volume(const char16_t *program_path) {
    char16_t working_directory[PATH_SIZE];
    unsigned program_volume = 0;
    unsigned working_volume = 0;
    if (!get_working_directory(working_directory, PATH_SIZE) ||
        !get_volume_serial(program_path, &program_volume) ||
        !get_volume_serial(working_directory, &working_volume)) {
        log_line("update check: location refused, the volume of the program or of the working "
                 "folder cannot be had");
        return false;
    }
    if (program_volume != working_volume) {
        log_line("update check: location refused, the program lies on volume %08X, the working "
                 "folder on volume %08X",
                 program_volume, working_volume);
        return false;
    }
    return true;
}

// The folder takes new files. A probe left by an earlier build (one without
// delete-on-close, killed at the wrong moment) is removed first, read-only
// or not; a folder of that name, or a file that cannot be removed, is named
// in the log, since the folder itself may well take new files.
bool folder_takes_new_files(const char16_t *program_path) {
    char16_t probe_path[PATH_SIZE];
    if (!compose_probe_path(program_path, probe_path, PATH_SIZE)) {
        log_line("update check: location refused, no room for the probe's path");
        return false;
    }
    if (query_path(probe_path) == 0) {
        make_writable(probe_path);
        if (!remove_wide_file(probe_path)) {
            log_line("update check: location refused, %s beside the program (a leftover, or a "
                     "folder) cannot be removed",
                     UPDATE_PROBE_NAME);
            return false;
        }
        log_line("update check: %s left beside the program is removed", UPDATE_PROBE_NAME);
    }
    if (!probe_new_file(probe_path)) {
        log_line("update check: location refused, the program's folder takes no new file");
        return false;
    }
    return true;
}

} // namespace

bool can_replace_program(const char16_t *program_path, char *script_path, std::size_t size) {
    if (!names_a_file(program_path)) {
        log_line("update check: location refused, the path holds a character no file name has");
        return false;
    }
    char16_t escaped[ESCAPED_PATH_SIZE];
    // A path that does not convert exactly would name another file, or none.
    if (!escape_for_batch(program_path, escaped, ESCAPED_PATH_SIZE) ||
        !convert_to_ansi(escaped, script_path, size)) {
        log_line("update check: location refused, the path has no exact ANSI form");
        return false;
    }
    unsigned oem_code_page = 0;
    unsigned ansi_code_page = 0;
    get_code_pages(&oem_code_page, &ansi_code_page);
    // cmd.exe reads the script in the OEM code page.
    if (!is_plain_ascii(program_path) && oem_code_page != ansi_code_page) {
        log_line("update check: location refused, a path that is not ASCII and two code pages");
        return false;
    }
    // The attributes show a read-only file; an access rule that denies
    // deleting it, or a program holding it without delete sharing, shows
    // only when the file is opened as the script's move will need it.
    if (!is_replaceable_file(program_path)) {
        log_line("update check: location refused, the program file is read-only, hidden, "
                 "system or no file");
        return false;
    }
    if (!can_open_for_deletion(program_path)) {
        log_line("update check: location refused, the program file cannot be opened for deletion");
        return false;
    }
    return lies_on_working_volume(program_path) && folder_takes_new_files(program_path);
}
