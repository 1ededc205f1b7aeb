#include "provisioning.h"

#include "../command/command.h"
#include "../command/platform.h"
#include "quarlix_config.h"
#include "quarlix_version.h"

#include <cstdio>
#include <cstring>

const char *const INSTALLER_DEVICE = "ADOL_TO_M3";
const char *const VERSION_NOW = QUARLIX_VERSION;

namespace {

const char *const INSTALLER_FILE = "quarlix_installer.tmp";
const char *const UPDATE_SCRIPT = "update.bat";
const char *const UPDATE_SCRIPT_TEMP = "update.bat.tmp";
const char *const UPDATE_PROBE_NAME = "quarlix_update_probe.tmp";

// The program path in UTF-16 units, as Windows gives it.
const std::size_t PATH_SIZE = 1024;
const std::size_t URL_SIZE = 1024;
// Room for the path with every unit doubled (each "%"), and then for that
// text in a double-byte code page.
const std::size_t ESCAPED_PATH_SIZE = 2 * PATH_SIZE;
const std::size_t SCRIPT_PATH_SIZE = 2 * ESCAPED_PATH_SIZE;
const std::size_t SCRIPT_LINE_SIZE = SCRIPT_PATH_SIZE + 64;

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

// The script must be able to replace the program; otherwise the old program
// would start again, find the same update and hand over once more, for ever.
// On success `script_path` holds the path as the script must name it: in the
// ANSI code page, converted exactly, "%" doubled.
bool can_replace_program(const char16_t *program_path, char *script_path, std::size_t size) {
    if (!names_a_file(program_path)) {
        return false;
    }
    char16_t escaped[ESCAPED_PATH_SIZE];
    // A path that does not convert exactly would name another file, or none.
    if (!escape_for_batch(program_path, escaped, ESCAPED_PATH_SIZE) ||
        !convert_to_ansi(escaped, script_path, size)) {
        return false;
    }
    unsigned oem_code_page = 0;
    unsigned ansi_code_page = 0;
    get_code_pages(&oem_code_page, &ansi_code_page);
    // cmd.exe reads the script in the OEM code page.
    if (!is_plain_ascii(program_path) && oem_code_page != ansi_code_page) {
        return false;
    }
    if (!is_replaceable_file(program_path)) {
        return false;
    }
    char16_t probe_path[PATH_SIZE];
    return compose_probe_path(program_path, probe_path, PATH_SIZE) && probe_new_file(probe_path);
}

bool write_line_to(TextFile *script, const char *line) {
    return write_text_file(script, line, std::strlen(line));
}

// Writes the five lines under a temp name and gives them the script's name
// in one step, so "update.bat" only ever exists whole. The program file is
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
    bool closed = close_text_file(script);
    if (!written || !closed || !replace_file(UPDATE_SCRIPT_TEMP, UPDATE_SCRIPT)) {
        remove_file(UPDATE_SCRIPT_TEMP);
        return false;
    }
    return true;
}

} // namespace

int self_update() {
    char16_t program_path[PATH_SIZE];
    // Without the whole path the script could not name the program it
    // replaces, so there is no point in asking for an update.
    if (!get_program_path(program_path, PATH_SIZE)) {
        return 0;
    }
    char url[URL_SIZE];
    if (!fits_buffer(std::snprintf(url, sizeof url,
                                   "https://" QUARLIX_UPDATE_HOST
                                   "/quarlix/fw/vercheck.php?dev=%s&ver=%s",
                                   INSTALLER_DEVICE, VERSION_NOW),
                     sizeof url)) {
        return 0;
    }
    if (download_file(url, INSTALLER_FILE, nullptr) != 1) {
        return 0;
    }
    if (!verify_update_signature(INSTALLER_FILE, QUARLIX_UPDATE_PUBLISHER)) {
        write_line("[警告]新版本程序签名校验未通过，已跳过更新");
        remove_file(INSTALLER_FILE);
        return 0;
    }
    char script_path[SCRIPT_PATH_SIZE];
    if (!can_replace_program(program_path, script_path, sizeof script_path)) {
        write_line("[警告]无法在程序所在位置完成更新，已跳过更新");
        remove_file(INSTALLER_FILE);
        return 0;
    }
    if (!write_update_script(script_path)) {
        return 0;
    }
    if (!start_file_hidden(UPDATE_SCRIPT)) {
        remove_file(UPDATE_SCRIPT);
        return 0;
    }
    exit_process(0);
}
