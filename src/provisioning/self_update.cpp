// The update check at every start: leftovers of an earlier one cleared, the
// service asked for a newer signed program, and that program handed over
// to the update script when the location allows it.
#include "provisioning.h"

#include "self_update_steps.h"

#include "../command/command.h"
#include "../command/console_session.h"
#include "../command/log.h"
#include "../command/platform.h"
#include "quarlix_config.h"
#include "quarlix_version.h"

#include <cstdio>
#include <cstring>

const char *const INSTALLER_DEVICE = "ADOL_TO_M3";
const char *const VERSION_NOW = QUARLIX_VERSION;

namespace {

// The update check runs at every start, before anything the user came for:
// however steadily a slow service answers, it may hold the start this long,
// PowerShell's attempt and the program's own together.
const unsigned long long UPDATE_CHECK_TIME_LIMIT_MS = 90 * 1000;
// The download's temp name for it.
const char *const INSTALLER_TEMP = "quarlix_installer.tmp.tmp";
// Left by an earlier build, whose download could move an installer aside.
const char *const INSTALLER_ASIDE = "quarlix_installer.tmp.old";
const char *const LOCATION_WARNING = "[警告]无法在程序所在位置完成更新，已跳过更新";

const std::size_t URL_SIZE = 1024;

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
