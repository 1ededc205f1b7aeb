#include "provisioning.h"

#include "../command/command.h"
#include "../command/log.h"
#include "../command/platform.h"
#include "quarlix_config.h"
#include "quarlix_version.h"

#include <cstdio>
#include <cstring>

const char *const INSTALLER_DEVICE = "ADOL_TO_M3";
const char *const VERSION_NOW = QUARLIX_VERSION;

namespace {

const char *const INSTALLER_FILE = "quarlix_installer.tmp";
// The update check runs at every start, before anything the user came for:
// however steadily a slow service answers, it may hold the start this long,
// PowerShell's attempt and the program's own together.
const unsigned long long UPDATE_CHECK_TIME_LIMIT_MS = 90 * 1000;
// The download's temp name for it.
const char *const INSTALLER_TEMP = "quarlix_installer.tmp.tmp";
// Left by an earlier build, whose download could move an installer aside.
const char *const INSTALLER_ASIDE = "quarlix_installer.tmp.old";
const char *const UPDATE_SCRIPT = "update.bat";
const char *const UPDATE_SCRIPT_TEMP = "update.bat.tmp";
const char *const UPDATE_PROBE_NAME = "quarlix_update_probe.tmp";
// The hand-over record, written with the script: the version handed over to
// it. The program that starts next finds out from it whether the script put
// that version in place.
const char *const HAND_OVER_RECORD = "quarlix_update.pending";
const char *const HAND_OVER_RECORD_TEMP = "quarlix_update.pending.tmp";
const char *const LOCATION_WARNING = "[警告]无法在程序所在位置完成更新，已跳过更新";

// The numbers of this build's version resource.
const unsigned VERSION_NUMBERS[4] = {QUARLIX_FILE_VERSION};
// Four numbers of up to 65535, three dots and a line end fit, with room to
// spare: a longer text is not a version.
const std::size_t RECORD_TEXT_SIZE = 32;
const unsigned LARGEST_VERSION_NUMBER = 65535;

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

// The script must be able to replace the program; otherwise the old program
// would start again, find the same update and hand over once more, for ever.
// On success `script_path` holds the path as the script must name it: in the
// ANSI code page, converted exactly, "%" doubled.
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

bool is_newer(const unsigned version[4], const unsigned than[4]) {
    for (int part = 0; part < 4; part++) {
        if (version[part] != than[part]) {
            return version[part] > than[part];
        }
    }
    return false;
}

enum class LastHandOver {
    NONE_RECORDED,
    WORKED,
    FAILED,
};

// Reads the hand-over record and removes it. A hand-over that did not put
// the new program in place (another window of it still open, the installer
// quarantined) starts the old program again. It would find the same update
// and hand over again at every start, so the window would close and reopen
// at each key and the menu never come.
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

// The script and the hand-over record are written one after the other, the
// record first: no script is ever started without its record, since a failed
// hand-over would then be repeated at every start. (A kill between the two
// leaves only the record, which costs one warned start.)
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

// Nothing may stand under the installer's or the record's name, or every
// start would download the installer and then fail to take its name or to
// record the hand-over. An installer left behind (by a start killed before
// its hand-over, or an earlier build's hand-over that could not be recorded)
// goes, read-only or not; the record went when it was read. Whatever is
// still there (a folder, a file another program holds) is named in the log.
// An empty folder at the download's temp name goes, as the download would
// remove it; one that holds anything stays, and would make each start's
// download fail before it began.
bool update_names_are_free() {
    if (query_path(INSTALLER_FILE) == 0 && !is_folder(INSTALLER_FILE)) {
        bool removed = remove_leftover(INSTALLER_FILE) == 0;
        log_line("update check: %s left by an earlier start %s", INSTALLER_FILE,
                 removed ? "is removed" : "cannot be removed");
    }
    const char *const names[] = {INSTALLER_FILE, HAND_OVER_RECORD};
    for (const char *name : names) {
        if (query_path(name) == 0) {
            log_line("update check: not made, %s is in the way (%s)", name,
                     is_folder(name) ? "a folder" : "a file that cannot be removed");
            return false;
        }
    }
    if (is_folder(INSTALLER_TEMP) && !clear_temp_path(INSTALLER_TEMP)) {
        log_line("update check: not made, %s is in the way (a folder)", INSTALLER_TEMP);
        return false;
    }
    return true;
}

// What the version check came to when no program came of it, as far as it
// is known: PowerShell's status does not say whether the service answered
// "no update" (404) or was never reached; the program's own download does.
void log_version_check_failure(const DownloadReport &report) {
    switch (report.end) {
    case DownloadEnd::FAILED:
        if (report.http_status != 0) {
            log_line("update check: no program received, HTTP %u", report.http_status);
        } else if (report.error != 0) {
            log_line("update check: no program received, the request failed (%lu)", report.error);
        } else {
            log_line("update check: no program received, status %d", report.status);
        }
        break;
    case DownloadEnd::NOT_RUN:
        log_line("update check: no program received, the download did not run");
        break;
    case DownloadEnd::STOPPED:
        log_line("update check: no program received, the download was stopped");
        break;
    case DownloadEnd::OUT_OF_TIME:
        log_line("update check: stopped after %llu s", UPDATE_CHECK_TIME_LIMIT_MS / 1000);
        break;
    case DownloadEnd::REFUSED:
        log_line("update check: received, but refused");
        break;
    case DownloadEnd::NOT_PLACED:
        log_line("update check: received, but it could not take its name");
        break;
    case DownloadEnd::IN_PLACE:
        break;
    }
}

} // namespace

int self_update() {
    remove_leftover(INSTALLER_ASIDE);
    if (take_hand_over_record() == LastHandOver::FAILED) {
        // The service is not asked at this start, so the wizard is reached;
        // the next start asks again.
        log_line("update check: not made at this start");
        write_line(LOCATION_WARNING);
        remove_leftover(INSTALLER_FILE);
        return 0;
    }
    char16_t program_path[PATH_SIZE];
    // Without the whole path the script could not name the program it
    // replaces, so there is no point in asking for an update.
    if (!get_program_path(program_path, PATH_SIZE)) {
        log_line("update check: not made, the program's path cannot be had whole");
        return 0;
    }
    char url[URL_SIZE];
    if (!fits_buffer(std::snprintf(url, sizeof url,
                                   "https://" QUARLIX_UPDATE_HOST
                                   "/quarlix/fw/vercheck.php?dev=%s&ver=%s",
                                   INSTALLER_DEVICE, VERSION_NOW),
                     sizeof url)) {
        log_line("update check: not made, the URL is too long");
        return 0;
    }
    if (!update_names_are_free()) {
        write_line(LOCATION_WARNING);
        return 0;
    }
    Expected expected = {nullptr, SIZE_NOT_PINNED, INSTALLER_SIZE_LIMIT,
                         UPDATE_CHECK_TIME_LIMIT_MS};
    // Never moved aside: nothing runs from the installer's name, so a file
    // there that refuses to go is no reason to leave a second one beside it.
    DownloadReport report = {DownloadEnd::NOT_RUN, -1, 0, 0};
    if (download_file(url, INSTALLER_FILE, "正在检查更新", expected, InUse::FAIL, &report) != 1) {
        log_version_check_failure(report);
        return 0;
    }
    if (!verify_update_signature(INSTALLER_FILE, QUARLIX_UPDATE_PUBLISHER)) {
        log_line("update check: signature refused");
        write_line("[警告]新版本程序签名校验未通过，已跳过更新");
        remove_leftover(INSTALLER_FILE);
        return 0;
    }
    // Only a newer program goes in: the same version would be offered again
    // by a cache in front of the service, an older one would bring back
    // faults that were mended.
    unsigned offered[4];
    if (!get_file_version(INSTALLER_FILE, offered)) {
        log_line("update check: the offered program has no version");
        remove_leftover(INSTALLER_FILE);
        return 0;
    }
    if (!is_newer(offered, VERSION_NUMBERS)) {
        log_line("update check: offered %u.%u.%u.%u, not newer", offered[0], offered[1], offered[2],
                 offered[3]);
        remove_leftover(INSTALLER_FILE);
        return 0;
    }
    log_line("update check: offered %u.%u.%u.%u, newer", offered[0], offered[1], offered[2],
             offered[3]);
    char script_path[SCRIPT_PATH_SIZE];
    if (!can_replace_program(program_path, script_path, sizeof script_path)) {
        write_line(LOCATION_WARNING);
        remove_leftover(INSTALLER_FILE);
        return 0;
    }
    // A hand-over that does not happen leaves no installer: nothing would
    // ever start it, and the next start fetches the update again.
    if (!write_hand_over(script_path, offered)) {
        log_line("update check: the hand-over cannot be written");
        remove_leftover(INSTALLER_FILE);
        return 0;
    }
    if (!start_file_hidden(UPDATE_SCRIPT)) {
        log_line("update check: update.bat cannot be started");
        remove_file(UPDATE_SCRIPT);
        remove_leftover(HAND_OVER_RECORD);
        remove_leftover(INSTALLER_FILE);
        return 0;
    }
    log_line("update check: handed over to update.bat, version %u.%u.%u.%u", offered[0], offered[1],
             offered[2], offered[3]);
    end_process(0);
}
