// The download of one file: the command line and temp name made, the
// fetch run, what came checked against its pinned size and digest, and the
// file put in place; the caller told how it ended.
#include "provisioning.h"

#include "download_steps.h"

#include "../command/format.h"
#include "../command/log.h"
#include "../command/platform.h"

#include <cstdio>
#include <cstring>

namespace {

const std::size_t COMMAND_SIZE = 512;

// The caller's answer, and what it may want to tell.
int end_download(DownloadReport *report, DownloadEnd end, const Attempt &attempt) {
    if (report != nullptr) {
        report->end = end;
        report->status = attempt.status;
        report->http_status = attempt.http_status;
        report->error = attempt.error;
    }
    return end == DownloadEnd::IN_PLACE ? 1 : 0;
}

int end_download(DownloadReport *report, DownloadEnd end) {
    return end_download(report, end, {Attempt::Fetched::NOT_STARTED, -1, false, 0, 0});
}

} // namespace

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

int download_file(const char *url, const char *target, const char *label, const Expected &expected,
                  InUse in_use, DownloadReport *report) {
    // The URL and the path stand between single quotes inside a double-quoted
    // script; a quote of either kind would change what runs.
    log_line("download of %s", target);
    if (std::strpbrk(url, "'\"") != nullptr || std::strpbrk(target, "'\"") != nullptr) {
        log_line("download: not run, a quote in the URL or the path");
        return end_download(report, DownloadEnd::NOT_RUN);
    }
    char temp_path[PATH_SIZE];
    if (!fits_buffer(std::snprintf(temp_path, sizeof temp_path, "%s.tmp", target),
                     sizeof temp_path)) {
        log_line("download: not run, the path is too long");
        return end_download(report, DownloadEnd::NOT_RUN);
    }
    char command_line[COMMAND_SIZE];
    int written = std::snprintf(command_line, sizeof command_line,
                                "powershell -Command \"$wc=New-Object Net.WebClient;"
                                "$wc.Headers.Add('User-Agent','Quarlix/1.0');"
                                "$wc.DownloadFile('%s', '%s')\" >nul 2>&1",
                                url, temp_path);
    if (!fits_buffer(written, sizeof command_line)) {
        log_line("download: not run, the command line is too long");
        return end_download(report, DownloadEnd::NOT_RUN);
    }

    if (!clear_temp_path(temp_path)) {
        log_line("download: not run, a folder at its temp name");
        return end_download(report, DownloadEnd::NOT_RUN);
    }
    Watch watch = {};
    watch.temp_path = temp_path;
    watch.label = label;
    watch.total = expected.size;
    watch.bound = expected.size != SIZE_NOT_PINNED ? static_cast<unsigned long long>(expected.size)
                                                   : expected.limit;
    watch.time_limit_ms = expected.time_limit_ms;
    Attempt attempt = fetch(url, command_line, watch);
    switch (attempt.fetched) {
    case Attempt::Fetched::NOT_STARTED:
        return end_download(report, DownloadEnd::NOT_RUN, attempt);
    case Attempt::Fetched::STOPPED:
        return end_download(
            report, attempt.out_of_time ? DownloadEnd::OUT_OF_TIME : DownloadEnd::STOPPED, attempt);
    case Attempt::Fetched::FAILED:
        return end_download(report, DownloadEnd::FAILED, attempt);
    case Attempt::Fetched::RECEIVED:
        break;
    }
    if (expected.size != SIZE_NOT_PINNED &&
        watch.size != static_cast<unsigned long long>(expected.size)) {
        char bytes[COUNT_SIZE];
        char pinned[COUNT_SIZE];
        format_count(watch.size, bytes);
        format_count(static_cast<unsigned long long>(expected.size), pinned);
        log_line("download: refused, %s bytes, %s pinned", bytes, pinned);
        remove_leftover(temp_path);
        return end_download(report, DownloadEnd::REFUSED, attempt);
    }
    char received[65];
    if (expected.sha256 != nullptr && !file_matches_sha256(temp_path, expected.sha256, received)) {
        log_line("download: refused, expected %s, received %s", expected.sha256,
                 received[0] != '\0' ? received : "a file that cannot be read");
        remove_leftover(temp_path);
        return end_download(report, DownloadEnd::REFUSED, attempt);
    }
    log_line("download: fetched");
    // A failure leaves the old file in its place, or, when even putting it
    // back failed, aside under "<target>.old", where the next start finds it.
    if (!put_in_place(temp_path, target, in_use)) {
        remove_leftover(temp_path);
        return end_download(report, DownloadEnd::NOT_PLACED, attempt);
    }
    return end_download(report, DownloadEnd::IN_PLACE, attempt);
}
