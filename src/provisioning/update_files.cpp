#include "provisioning.h"

#include "../command/command.h"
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

void fetch_row_unless_in_place(int row) {
    if (!is_in_place(row)) {
        fetch_row(row);
    }
}

// A file that was held by a running program when its replacement came was
// moved aside (see download_file). Once its row's file is in place it can go;
// one still held stays until a later start. When the row's file is missing
// (a kill between the two renames of a replace), the one aside is the last
// copy: it is put back, and the check below judges it like any present file.
void tidy_files_moved_aside() {
    for (const RuntimeFile &file : RUNTIME_FILES) {
        char aside[ASIDE_PATH_SIZE];
        if (!compose_aside_path(file.local_path, aside, sizeof aside) || is_missing(aside)) {
            continue;
        }
        if (is_missing(file.local_path)) {
            bool back = rename_file(aside, file.local_path);
            log_line("%s: %s", aside,
                     back ? "put back, its row's file was missing"
                          : "its row's file is missing, and it cannot be put back");
        } else {
            bool removed = remove_leftover(aside) == 0;
            log_line("%s: %s", aside, removed ? "removed" : "cannot be removed yet");
        }
    }
}

} // namespace

void update_files() {
    write_line("正在检查文件......");
    tidy_files_moved_aside();
    ensure_directory("bin", "创建bin目录失败");
    if (!is_in_place(1)) {
        // A fresh adb comes with fresh copies of its own libraries.
        fetch_row(1);
        log_line("runtime rows 2 and 3: fetched with a fresh adb, whatever is there");
        fetch_row(2);
        fetch_row(3);
    } else {
        // adb cannot start without its libraries, so a run that was stopped
        // between them must still be able to complete the set.
        fetch_row_unless_in_place(2);
        fetch_row_unless_in_place(3);
    }
    fetch_row_unless_in_place(4);
    ensure_directory("mod", "创建mod目录失败");
    for (int row = 5; row <= 8; row++) {
        fetch_row_unless_in_place(row);
    }
    write_line("文件检查完成");
}
