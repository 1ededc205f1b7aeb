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

const std::size_t PATH_SIZE = 1024;
const std::size_t URL_SIZE = 1024;
// Room for a program path with every byte doubled, plus the text around it.
const std::size_t SCRIPT_LINE_SIZE = 2 * PATH_SIZE + 64;

// Inside a batch file "%" starts a variable reference, so every percent sign
// of the path is written twice to stand for itself.
bool escape_for_batch(const char *path, char *escaped, std::size_t size) {
    std::size_t used = 0;
    for (const char *c = path; *c != '\0'; c++) {
        std::size_t needed = *c == '%' ? 2 : 1;
        if (used + needed >= size) {
            return false;
        }
        escaped[used++] = *c;
        if (*c == '%') {
            escaped[used++] = '%';
        }
    }
    escaped[used] = '\0';
    return true;
}

// GetModuleFileNameA writes "?" for a character outside the ANSI code page,
// and no Windows file name holds it or the other characters below. Such a
// path names no file; in the script "?" and "*" would even match other files
// and delete them.
bool names_a_file(const char *path) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c != 0; c++) {
        if (*c < 32 || std::strchr("\"*<>?|", *c) != nullptr) {
            return false;
        }
    }
    return true;
}

bool is_plain_ascii(const char *text) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != 0; c++) {
        if (*c >= 128) {
            return false;
        }
    }
    return true;
}

// The script must be able to replace the program; otherwise the old program
// would start again, find the same update and hand over once more, for ever.
bool can_replace_program(const char *program_path) {
    unsigned oem_code_page = 0;
    unsigned ansi_code_page = 0;
    get_code_pages(&oem_code_page, &ansi_code_page);
    // cmd.exe reads the script in the OEM code page, but the path comes in
    // the ANSI code page.
    if (!is_plain_ascii(program_path) && oem_code_page != ansi_code_page) {
        return false;
    }
    const char *last_separator = std::strrchr(program_path, '\\');
    if (last_separator == nullptr) {
        return false;
    }
    char probe_path[PATH_SIZE];
    int folder_length = static_cast<int>(last_separator - program_path);
    if (!fits_buffer(std::snprintf(probe_path, sizeof probe_path, "%.*s\\%s", folder_length,
                                   program_path, UPDATE_PROBE_NAME),
                     sizeof probe_path)) {
        return false;
    }
    TextFile *probe = create_text_file(probe_path);
    if (probe == nullptr) {
        return false;
    }
    bool closed = close_text_file(probe);
    bool removed = remove_file(probe_path) == 0;
    return closed && removed;
}

bool write_line_to(TextFile *script, const char *line) {
    return write_text_file(script, line, std::strlen(line));
}

// Writes the six lines under a temp name and gives them the script's name
// in one step, so "update.bat" only ever exists whole: a half-written script
// started by hand could delete the program without moving the new one in.
bool write_update_script(const char *program_path) {
    char escaped[SCRIPT_LINE_SIZE];
    if (!escape_for_batch(program_path, escaped, sizeof escaped)) {
        return false;
    }
    char delete_line[SCRIPT_LINE_SIZE];
    char move_line[SCRIPT_LINE_SIZE];
    char start_line[SCRIPT_LINE_SIZE];
    if (!fits_buffer(std::snprintf(delete_line, sizeof delete_line, "del \"%s\"\n", escaped),
                     sizeof delete_line) ||
        !fits_buffer(std::snprintf(move_line, sizeof move_line, "move \"%s\" \"%s\"\n",
                                   INSTALLER_FILE, escaped),
                     sizeof move_line) ||
        !fits_buffer(std::snprintf(start_line, sizeof start_line, "start \"\" \"%s\"\n", escaped),
                     sizeof start_line)) {
        return false;
    }

    TextFile *script = create_text_file(UPDATE_SCRIPT_TEMP);
    if (script == nullptr) {
        return false;
    }
    bool written = write_line_to(script, "@echo off\n") &&
                   write_line_to(script, "timeout /t 2 /nobreak >nul\n") &&
                   write_line_to(script, delete_line) && write_line_to(script, move_line) &&
                   write_line_to(script, start_line) && write_line_to(script, "del %0\n");
    bool closed = close_text_file(script);
    if (!written || !closed || !replace_file(UPDATE_SCRIPT_TEMP, UPDATE_SCRIPT)) {
        remove_file(UPDATE_SCRIPT_TEMP);
        return false;
    }
    return true;
}

} // namespace

int self_update() {
    char program_path[PATH_SIZE];
    // Without the whole path the script could not name the program it
    // replaces, so there is no point in asking for an update.
    if (!get_program_path(program_path, sizeof program_path) || !names_a_file(program_path)) {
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
    if (!can_replace_program(program_path)) {
        write_line("[警告]无法在程序所在位置完成更新，已跳过更新");
        remove_file(INSTALLER_FILE);
        return 0;
    }
    if (!write_update_script(program_path)) {
        return 0;
    }
    if (!start_file_hidden(UPDATE_SCRIPT)) {
        remove_file(UPDATE_SCRIPT);
        return 0;
    }
    exit_process(0);
}
