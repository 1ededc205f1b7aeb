// The two ways a download fetches its file: the PowerShell line in a job of
// its own, and the program's own download through Windows' HTTP client;
// which one runs, and why the second one gets its try.
#include "download_steps.h"

#include "../command/command.h"
#include "../command/format.h"
#include "../command/log.h"

#include <cstdio>

namespace {

// Once PowerShell has failed where the program's own download worked, it is
// not tried again in this run: whatever blocks it (an antivirus, a locked-down
// PowerShell, an old TLS default) will block the next file too.
bool powershell_skipped = false;

// The same bounds for both ways: a stopped download leaves no temp file.
Attempt stop_attempt(Watched watched, const Watch &watch) {
    log_stopped(watched, watch);
    remove_leftover(watch.temp_path);
    return {Attempt::Fetched::STOPPED, -1, watched == Watched::TOO_LONG, 0, 0};
}

Attempt fetch_with_powershell(const char *command_line, Watch &watch) {
    unsigned long long started = log_command("job", command_line);
    Running running = {start_job(command_line), nullptr, -1, {}};
    if (running.job == nullptr) {
        set_window_title();
        log_line("download: not run, it cannot be started in a job of its own");
        return {Attempt::Fetched::NOT_STARTED, -1, false, 0, 0};
    }
    start_watch(watch);
    Watched watched = watch_running(running, watch);
    if (watched != Watched::ENDED) {
        end_job(running.job);
    }
    close_job(running.job);
    end_watch(watch, true);
    if (watched != Watched::ENDED) {
        return stop_attempt(watched, watch);
    }
    log_status(running.status, started);
    log_received(watch);
    if (running.status != 0) {
        log_line("download: failed, status %d", running.status);
        remove_leftover(watch.temp_path);
        return {Attempt::Fetched::FAILED, running.status, false, 0, 0};
    }
    return {Attempt::Fetched::RECEIVED, 0, false, 0, 0};
}

// "12029 ERROR_INTERNET_CANNOT_CONNECT", or the number alone for an error
// without a known name.
void log_request_error(const char *what, unsigned long error) {
    const char *name = name_windows_error(error);
    log_line("download: %s, %lu%s%s", what, error, name != nullptr ? " " : "",
             name != nullptr ? name : "");
}

void log_transfer_failure(const TransferResult &result, const Watch &watch) {
    if (result.http_status == 0) {
        log_request_error("request failed", result.error);
    } else if (result.http_status != 200) {
        log_line("download: HTTP %u", result.http_status);
    } else if (result.announced >= 0 &&
               watch.size < static_cast<unsigned long long>(result.announced)) {
        char bytes[COUNT_SIZE];
        char announced[COUNT_SIZE];
        format_count(watch.size, bytes);
        format_count(static_cast<unsigned long long>(result.announced), announced);
        log_line("download: HTTP 200, cut short: %s of %s bytes announced", bytes, announced);
    } else {
        log_request_error("HTTP 200, the body failed", result.error);
    }
}

// `title`: whether this is the one attempt of the download, so that the
// console title is put back once, as after a PowerShell download.
Attempt fetch_without_powershell(const char *url, Watch &watch, bool title) {
    log_line("download: GET %s without PowerShell", url);
    Running running = {nullptr, start_transfer(url, watch.temp_path), -1, {}};
    if (running.transfer == nullptr) {
        end_watch(watch, title);
        log_line("download: not run, the request cannot be started");
        return {Attempt::Fetched::NOT_STARTED, -1, false, 0, 0};
    }
    start_watch(watch);
    Watched watched = watch_running(running, watch);
    if (watched != Watched::ENDED) {
        unsigned long long asked = get_milliseconds();
        if (end_transfer(running.transfer)) {
            log_line("download: the request ended %llu ms after it was stopped",
                     get_milliseconds() - asked);
        } else {
            log_line("download: the request still waits in the network; it writes nothing more");
        }
    }
    close_transfer(running.transfer);
    end_watch(watch, title);
    if (watched != Watched::ENDED) {
        return stop_attempt(watched, watch);
    }
    const TransferResult &result = running.result;
    if (!result.complete) {
        log_transfer_failure(result, watch);
        remove_leftover(watch.temp_path);
        return {Attempt::Fetched::FAILED, -1, false, result.http_status, result.error};
    }
    log_line("download: HTTP 200");
    log_received(watch);
    return {Attempt::Fetched::RECEIVED, -1, false, 200, 0};
}

// Why PowerShell's attempt says nothing about the line or the file, so that
// the program's own download is worth its try; null when it does. A status
// cannot tell a blocked start, a locked-down PowerShell or a refused TLS
// version from a 404, so every failed status counts; a download the watch
// stopped after data came failed on the line, not in PowerShell.
const char *name_powershell_failure(const Attempt &attempt, const Watch &watch, char *buffer,
                                    std::size_t size) {
    switch (attempt.fetched) {
    case Attempt::Fetched::FAILED:
        return fits_buffer(std::snprintf(buffer, size, "ended with status %d", attempt.status),
                           size)
                   ? buffer
                   : "ended with an error";
    case Attempt::Fetched::NOT_STARTED:
        return "could not be started in a job";
    case Attempt::Fetched::STOPPED:
        return watch.size == 0 && !attempt.out_of_time ? "received nothing in a minute" : nullptr;
    case Attempt::Fetched::RECEIVED:
        break;
    }
    return nullptr;
}

} // namespace

Attempt fetch(const char *url, const char *command_line, Watch &watch) {
    if (powershell_skipped) {
        return fetch_without_powershell(url, watch, true);
    }
    Attempt attempt = fetch_with_powershell(command_line, watch);
    char why[LINE_SIZE];
    const char *failure = name_powershell_failure(attempt, watch, why, sizeof why);
    if (failure == nullptr) {
        return attempt;
    }
    log_line("download: PowerShell %s; fetching it without PowerShell", failure);
    attempt = fetch_without_powershell(url, watch, false);
    if (attempt.fetched == Attempt::Fetched::RECEIVED) {
        powershell_skipped = true;
        log_line("download: PowerShell skipped for the rest of this run");
    }
    return attempt;
}

void forget_powershell_failure() {
    powershell_skipped = false;
}

const char *name_windows_error(unsigned long error) {
    struct Named {
        unsigned long error;
        const char *name;
    };
    static const Named NAMES[] = {
        {2, "ERROR_FILE_NOT_FOUND"},
        {3, "ERROR_PATH_NOT_FOUND"},
        {5, "ERROR_ACCESS_DENIED"},
        {8, "ERROR_NOT_ENOUGH_MEMORY"},
        {32, "ERROR_SHARING_VIOLATION"},
        {112, "ERROR_DISK_FULL"},
        {126, "ERROR_MOD_NOT_FOUND"},
        {127, "ERROR_PROC_NOT_FOUND"},
        {12002, "ERROR_INTERNET_TIMEOUT"},
        {12004, "ERROR_INTERNET_INTERNAL_ERROR"},
        {12005, "ERROR_INTERNET_INVALID_URL"},
        {12006, "ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
        {12007, "ERROR_INTERNET_NAME_NOT_RESOLVED"},
        {12017, "ERROR_INTERNET_OPERATION_CANCELLED"},
        {12029, "ERROR_INTERNET_CANNOT_CONNECT"},
        {12030, "ERROR_INTERNET_CONNECTION_ABORTED"},
        {12031, "ERROR_INTERNET_CONNECTION_RESET"},
        {12037, "ERROR_INTERNET_SEC_CERT_DATE_INVALID"},
        {12038, "ERROR_INTERNET_SEC_CERT_CN_INVALID"},
        {12040, "ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR"},
        {12045, "ERROR_INTERNET_INVALID_CA"},
        {12055, "ERROR_INTERNET_SEC_CERT_ERRORS"},
        {12056, "ERROR_INTERNET_SEC_CERT_NO_REV"},
        {12057, "ERROR_INTERNET_SEC_CERT_REV_FAILED"},
        {12152, "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {12156, "ERROR_HTTP_REDIRECT_FAILED"},
        {12157, "ERROR_INTERNET_SECURITY_CHANNEL_ERROR"},
        {12165, "ERROR_INTERNET_PROXY_SERVER_UNREACHABLE"},
        {12169, "ERROR_INTERNET_SEC_INVALID_CERT"},
        {12170, "ERROR_INTERNET_SEC_CERT_REVOKED"},
    };
    for (const Named &named : NAMES) {
        if (named.error == error) {
            return named.name;
        }
    }
    return nullptr;
}
