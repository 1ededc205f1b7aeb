// The runtime file check: bin\ and mod\ made, and each of the eight runtime
// files fetched unless the one in place (or a copy an earlier replace left
// aside) matches its pin.
#include "provisioning.h"

#include "../command/command.h"
#include "../command/console_session.h"
#include "../command/log.h"
#include "../command/platform.h"
#include "quarlix_config.h"

#include <cstdio>

namespace {

const std::size_t ASIDE_PATH_SIZE = 64;
const std::size_t LABEL_SIZE = 64;

#define FILE_STORE "http://" QUARLIX_FILE_STORE_HOST ":88/quarlix/fw/"

struct RuntimeFile {
    const char *local_path;
    const char *url;
    const char *sha256;
    long long size;
    const char *failure_message;
};

// The row number of each file is the digit of its failure message.
const RuntimeFile RUNTIME_FILES[8] = {
    {"bin\\adb.exe", FILE_STORE "bin/adb.exe", QUARLIX_DIGEST_1, QUARLIX_SIZE_1,
     "下载必要的运行文件失败1"},
    {"bin\\AdbWinApi.dll", FILE_STORE "bin/AdbWinApi.dll", QUARLIX_DIGEST_2, QUARLIX_SIZE_2,
     "下载必要的运行文件失败2"},
    {"bin\\AdbWinUsbApi.dll", FILE_STORE "bin/AdbWinUsbApi.dll", QUARLIX_DIGEST_3, QUARLIX_SIZE_3,
     "下载必要的运行文件失败3"},
    {"bin\\7z.exe", FILE_STORE "bin/7z.exe", QUARLIX_DIGEST_4, QUARLIX_SIZE_4,
     "下载必要的运行文件失败4"},
    {"mod\\slm3_zte_mifi", FILE_STORE "mod/slm3_zte_mifi", QUARLIX_DIGEST_5, QUARLIX_SIZE_5,
     "下载必要的运行文件失败5"},
    {"mod\\slm3_mmi.zip", FILE_STORE "mod/slm3_mmi.zip", QUARLIX_DIGEST_6, QUARLIX_SIZE_6,
     "下载必要的运行文件失败6"},
    {"mod\\adol_zte_mifi", FILE_STORE "mod/adol_zte_mifi", QUARLIX_DIGEST_7, QUARLIX_SIZE_7,
     "下载必要的运行文件失败7"},
    {"mod\\adol_mmi.zip", FILE_STORE "mod/adol_mmi.zip", QUARLIX_DIGEST_8, QUARLIX_SIZE_8,
     "下载必要的运行文件失败8"},
};

#undef FILE_STORE

bool is_missing(const char *path) {
    return query_path(path) == -1;
}

void ensure_directory(const char *path, const char *failure_message) {
    if (is_missing(path)) {
        if (make_directory(path) != 0) {
            log_line("folder %s: cannot be made", path);
            stop_fatally(failure_message);
        }
        log_line("folder %s: made", path);
    }
}

void fetch_row(int row) {
    const RuntimeFile &file = RUNTIME_FILES[row - 1];
    char label[LABEL_SIZE];
    if (!fits_buffer(std::snprintf(label, sizeof label, "正在下载 %s", file.local_path),
                     sizeof label)) {
        label[0] = '\0';
    }
    Expected expected = {file.sha256, file.size, ROW_SIZE_LIMIT};
    // From the check's first download to its end; the fatal stop lets go
    // before its prompt.
    keep_computer_awake();
    if (download_file(file.url, file.local_path, label, expected, InUse::MOVE_ASIDE) != 1) {
        stop_fatally(file.failure_message);
    }
}

// A file that is there but not the pinned one (an interrupted copy, an
// antivirus stub, a folder of that name) is no better than a missing one.
bool is_in_place(int row) {
    const RuntimeFile &file = RUNTIME_FILES[row - 1];
    // A size that differs says enough, without reading the whole file.
    unsigned long long size = 0;
    if (file.size != SIZE_NOT_PINNED && get_file_size(file.local_path, &size) &&
        size != static_cast<unsigned long long>(file.size)) {
        log_line("runtime row %d, %s: not matching its pin, %llu bytes, %lld pinned", row,
                 file.local_path, size, file.size);
        return false;
    }
    char received[65];
    if (file_matches_sha256(file.local_path, file.sha256, received)) {
        log_line("runtime row %d, %s: present and matching", row, file.local_path);
        return true;
    }
    if (received[0] != '\0') {
        log_line("runtime row %d, %s: not matching its pin, expected %s, found %s", row,
                 file.local_path, file.sha256, received);
    } else if (is_missing(file.local_path)) {
        // Only now is it worth asking why.
        log_line("runtime row %d, %s: missing", row, file.local_path);
    } else {
        log_line("runtime row %d, %s: there, but cannot be read as a file", row, file.local_path);
    }
    return false;
}

// What lies under a row's "<path>.old": a file a replace moved aside (see
// download_file), or a folder of that name, which is no copy of anything.
enum class Aside {
    NONE,
    FILE,
    FOLDER,
};

Aside look_aside(const RuntimeFile &file, char *aside, std::size_t size) {
    if (!compose_aside_path(file.local_path, aside, size) || is_missing(aside)) {
        return Aside::NONE;
    }
    if (is_folder(aside)) {
        // Put back, it would stand where the row's file belongs, and no
        // download can replace a folder.
        log_line("%s: a folder, left alone", aside);
        return Aside::FOLDER;
    }
    return Aside::FILE;
}

// Whether the row's file is the pinned one, once the copy a replace moved
// aside has been judged with it. That copy goes only after the row's file has
// passed its pin: while the file might still fail (an antivirus stub), the
// copy may be the only good one, and the store may be out of reach.
bool settle_row(int row) {
    const RuntimeFile &file = RUNTIME_FILES[row - 1];
    char aside[ASIDE_PATH_SIZE];
    Aside found = look_aside(file, aside, sizeof aside);
    if (is_in_place(row)) {
        if (found == Aside::FILE) {
            // One still held by a running program stays until a later start.
            bool removed = remove_leftover(aside) == 0;
            log_line("%s: %s", aside, removed ? "removed" : "cannot be removed yet");
        }
        return true;
    }
    if (found != Aside::FILE) {
        return false;
    }
    if (is_missing(file.local_path)) {
        // A kill between the two renames of a replace, or a rename back that
        // failed: the copy aside is the last one. Back under its name, it is
        // judged like any present file.
        bool back = rename_file(aside, file.local_path);
        log_line("%s: %s", aside,
                 back ? "put back, its row's file was missing"
                      : "its row's file is missing, and it cannot be put back");
        return back && is_in_place(row);
    }
    char received[65];
    if (!file_matches_sha256(aside, file.sha256, received)) {
        return false;
    }
    bool back = replace_file(aside, file.local_path) == ReplaceResult::REPLACED;
    log_line("%s: %s", aside,
             back ? "put back, it matches its pin and its row's file does not"
                  : "it matches its pin, but cannot be put back");
    return back;
}

void fetch_row_unless_settled(int row) {
    if (!settle_row(row)) {
        fetch_row(row);
    }
}

} // namespace

void update_files() {
    write_line("正在检查文件......");
    ensure_directory("bin", "创建bin目录失败");
    if (!settle_row(1)) {
        // A fresh adb comes with fresh copies of its own libraries.
        fetch_row(1);
        fetch_row(2);
        fetch_row(3);
        log_line("runtime rows 2 and 3: fetched with the fresh adb, whatever was there");
    } else {
        // adb cannot start without its libraries, so a run that was stopped
        // between them must still be able to complete the set.
        fetch_row_unless_settled(2);
        fetch_row_unless_settled(3);
    }
    fetch_row_unless_settled(4);
    ensure_directory("mod", "创建mod目录失败");
    for (int row = 5; row <= 8; row++) {
        fetch_row_unless_settled(row);
    }
    write_line("文件检查完成");
    // The second pause comes next, and may wait for hours.
    let_computer_sleep();
}
