#include "provisioning/provisioning.h"
#include "test_support.h"

#include <filesystem>

namespace {

const char *const START_LINE = "正在检查文件......\n";
const char *const DONE_LINE = "文件检查完成\n";

std::vector<std::string> fetched_urls() {
    std::vector<std::string> urls;
    for (const std::string &line : fake::calls_of("job powershell")) {
        std::size_t start = line.find("DownloadFile('") + 14;
        urls.push_back(line.substr(start, line.find('\'', start) - start));
    }
    return urls;
}

std::vector<std::string> urls_of_rows(std::initializer_list<int> rows) {
    std::vector<std::string> urls;
    for (int row : rows) {
        urls.push_back(RUNTIME_ROWS[row - 1].url);
    }
    return urls;
}

bool no_temp_files_left() {
    for (const std::string &entry : fake::list_tree()) {
        if (entry.size() >= 4 && entry.compare(entry.size() - 4, 4, ".tmp") == 0) {
            return false;
        }
    }
    return true;
}

using UpdateFilesTest = FakePlatformTest;

TEST_F(UpdateFilesTest, EverythingPresentStartsNothing) {
    place_runtime_files();
    update_files();
    EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE);
    EXPECT_TRUE(fake::calls_of("job").empty());
    EXPECT_TRUE(fake::calls_of("mkdir").empty());
}

TEST_F(UpdateFilesTest, EmptyDirectoryFetchesEveryRowInOrder) {
    serve_runtime_files();
    update_files();
    EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE);
    EXPECT_EQ(fetched_urls(), urls_of_rows({1, 2, 3, 4, 5, 6, 7, 8}));
    for (const RuntimeRow &row : RUNTIME_ROWS) {
        EXPECT_EQ(fake::read_file(row.local_path), pinned_content(row));
    }
    // bin is made before the first fetch, mod only after row 4.
    std::vector<std::string> order;
    for (const std::string &call : fake::calls()) {
        if (call.rfind("mkdir", 0) == 0 || call.rfind("job ", 0) == 0) {
            order.push_back(call.rfind("mkdir", 0) == 0 ? call : "fetch");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"mkdir bin", "fetch", "fetch", "fetch", "fetch",
                                               "mkdir mod", "fetch", "fetch", "fetch", "fetch"}));
    EXPECT_TRUE(no_temp_files_left());
}

struct PartialCase {
    const char *name;
    std::vector<int> present_rows;
    std::vector<std::string> expected_urls;
};

TEST_F(UpdateFilesTest, OnlyMissingFilesAreFetched) {
    const PartialCase cases[] = {
        {"adb present, both libraries missing", {1, 4, 5, 6, 7, 8}, urls_of_rows({2, 3})},
        {"adb present, one library missing", {1, 2, 4, 5, 6, 7, 8}, urls_of_rows({3})},
        {"adb missing, libraries present: fresh copies",
         {2, 3, 4, 5, 6, 7, 8},
         urls_of_rows({1, 2, 3})},
        {"payloads missing", {1, 2, 3, 4, 6}, urls_of_rows({5, 7, 8})},
    };
    for (const PartialCase &c : cases) {
        fake::reset();
        for (int row : c.present_rows) {
            fake::write_file(RUNTIME_ROWS[row - 1].local_path,
                             pinned_content(RUNTIME_ROWS[row - 1]));
        }
        serve_runtime_files();
        update_files();
        EXPECT_EQ(fetched_urls(), c.expected_urls) << c.name;
        for (const RuntimeRow &row : RUNTIME_ROWS) {
            EXPECT_EQ(fake::read_file(row.local_path), pinned_content(row))
                << c.name << " " << row.local_path;
        }
    }
}

TEST_F(UpdateFilesTest, LibrariesAreReplacedWhenAdbIsFetched) {
    fake::write_file("bin\\AdbWinApi.dll", pinned_content(RUNTIME_ROWS[1]));
    fake::write_file("bin\\AdbWinUsbApi.dll", "old copy");
    serve_runtime_files();
    update_files();
    EXPECT_EQ(fetched_urls(), urls_of_rows({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(fake::read_file("bin\\AdbWinUsbApi.dll"), pinned_content(RUNTIME_ROWS[2]));
}

// A file that is there but not the pinned one is treated as a missing one,
// in the same order and with the same rule for adb's libraries.
struct BrokenCase {
    const char *name;
    std::function<void()> script;
    std::vector<std::string> expected_urls;
};

TEST_F(UpdateFilesTest, BrokenPresentFilesAreFetchedLikeMissingOnes) {
    const BrokenCase cases[] = {
        {"empty adb.exe: adb with fresh libraries", [] { fake::write_file("bin\\adb.exe", ""); },
         urls_of_rows({1, 2, 3})},
        {"other bytes in a library", [] { fake::write_file("bin\\AdbWinUsbApi.dll", "MZ old"); },
         urls_of_rows({3})},
        {"unreadable 7z.exe", [] { fake::fail_sha256("bin\\7z.exe"); }, urls_of_rows({4})},
        {"cut payload and empty archive",
         [] {
             fake::write_file("mod\\slm3_zte_mifi", "cont");
             fake::write_file("mod\\adol_mmi.zip", "");
         },
         urls_of_rows({5, 8})},
    };
    for (const BrokenCase &c : cases) {
        fake::reset();
        place_runtime_files();
        serve_runtime_files();
        c.script();
        update_files();
        EXPECT_EQ(fetched_urls(), c.expected_urls) << c.name;
        EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE) << c.name;
        for (const RuntimeRow &row : RUNTIME_ROWS) {
            EXPECT_EQ(fake::read_file(row.local_path), pinned_content(row))
                << c.name << " " << row.local_path;
        }
        EXPECT_TRUE(no_temp_files_left()) << c.name;
    }
}

// A folder cannot be replaced by a file: the row's own message, and the folder
// is left as it was.
TEST_F(UpdateFilesTest, AFolderAtARowsPathStopsWithTheRowsMessage) {
    place_runtime_files();
    serve_runtime_files();
    std::filesystem::remove(fake::host_path("bin\\7z.exe"));
    fake::write_file("bin\\7z.exe\\7z.dll", "a folder of the user's");
    EXPECT_EQ(exit_status_of(update_files), 1);
    EXPECT_EQ(fake::console(),
              std::string(START_LINE) + "下载必要的运行文件失败4\n\n按任意键退出\n");
    EXPECT_EQ(fetched_urls(), urls_of_rows({4}));
    EXPECT_EQ(fake::read_file("bin\\7z.exe\\7z.dll"), "a folder of the user's");
    EXPECT_TRUE(no_temp_files_left());
}

// A failed fetch of row N (not served, or content failing its pin) stops
// with row N's message; what was fetched before stays, nothing partial does.
TEST_F(UpdateFilesTest, FailedFetchStopsWithTheRowsMessage) {
    for (int failing = 1; failing <= 8; failing++) {
        for (bool tampered : {false, true}) {
            fake::reset();
            serve_runtime_files();
            const RuntimeRow &row = RUNTIME_ROWS[failing - 1];
            if (tampered) {
                fake::serve(row.url, "tampered");
            } else {
                fake::serve_with_status(row.url, 1);
            }
            EXPECT_EQ(exit_status_of(update_files), 1);
            EXPECT_EQ(fake::console(), std::string(START_LINE) + "下载必要的运行文件失败" +
                                           std::to_string(failing) + "\n\n按任意键退出\n");
            EXPECT_EQ(fake::calls_of("system ").back(), "pause >nul");
            EXPECT_EQ(fake::calls().back(), "exit 1");
            for (int other = 1; other <= 8; other++) {
                EXPECT_EQ(fake::exists(RUNTIME_ROWS[other - 1].local_path), other < failing)
                    << failing << " " << other;
            }
            EXPECT_EQ(fake::exists("mod"), failing > 4) << failing;
            EXPECT_TRUE(no_temp_files_left()) << failing;
            // Only the downloads restore the title; the stop does not.
            EXPECT_EQ(fake::calls_of("title").size(), static_cast<std::size_t>(failing));
        }
    }
}

TEST_F(UpdateFilesTest, NextRunAfterAStopFetchesOnlyWhatIsMissing) {
    serve_runtime_files();
    fake::serve_with_status(RUNTIME_ROWS[2].url, 1);
    EXPECT_EQ(exit_status_of(update_files), 1);
    serve_runtime_files();
    std::size_t before = fake::calls_of("job powershell").size();
    update_files();
    std::vector<std::string> urls = fetched_urls();
    urls.erase(urls.begin(), urls.begin() + static_cast<long>(before));
    EXPECT_EQ(urls, urls_of_rows({3, 4, 5, 6, 7, 8}));
}

struct DirectoryCase {
    const char *name;
    std::function<void()> script;
    const char *message;
};

TEST_F(UpdateFilesTest, DirectoryProblemsStopWithTheirMessage) {
    const DirectoryCase cases[] = {
        {"bin cannot be made", [] { fake::fail_make_directory("bin"); }, "创建bin目录失败"},
        {"mod cannot be made", [] { fake::fail_make_directory("mod"); }, "创建mod目录失败"},
        {"a plain file named bin", [] { fake::write_file("bin", "x"); }, "下载必要的运行文件失败1"},
        {"a plain file named mod", [] { fake::write_file("mod", "x"); }, "下载必要的运行文件失败5"},
    };
    for (const DirectoryCase &c : cases) {
        fake::reset();
        serve_runtime_files();
        c.script();
        EXPECT_EQ(exit_status_of(update_files), 1) << c.name;
        EXPECT_EQ(fake::console(), std::string(START_LINE) + c.message + "\n" + "\n按任意键退出\n")
            << c.name;
        EXPECT_TRUE(no_temp_files_left()) << c.name;
    }
}

} // namespace

namespace {

// A re-pinned adb while the server of an earlier run still runs from
// bin\\adb.exe (and has its DLL loaded): the new files go in, the held ones
// aside, and a later start removes them once nothing holds them.
TEST_F(UpdateFilesTest, FilesHeldByARunningAdbAreMovedAsideAndTidiedLater) {
    place_runtime_files();
    serve_runtime_files();
    fake::write_file("bin\\adb.exe", "older adb");
    fake::write_file("bin\\AdbWinApi.dll", "older library");
    fake::hold_file("bin\\adb.exe");
    fake::hold_file("bin\\AdbWinApi.dll");
    update_files();
    EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE);
    EXPECT_EQ(fetched_urls(), urls_of_rows({1, 2, 3}));
    for (int row : {1, 2, 3}) {
        EXPECT_EQ(fake::read_file(RUNTIME_ROWS[row - 1].local_path),
                  pinned_content(RUNTIME_ROWS[row - 1]))
            << row;
    }
    EXPECT_EQ(fake::read_file("bin\\adb.exe.old"), "older adb");
    EXPECT_EQ(fake::read_file("bin\\AdbWinApi.dll.old"), "older library");
    EXPECT_FALSE(fake::exists("bin\\AdbWinUsbApi.dll.old"));
    EXPECT_TRUE(no_temp_files_left());

    // Next start, the server still running: the held files stay, nothing
    // else happens and nothing is said.
    fake::restart();
    fake::hold_file("bin\\adb.exe.old");
    fake::hold_file("bin\\AdbWinApi.dll.old");
    update_files();
    EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE);
    EXPECT_TRUE(fake::calls_of("job").empty());
    EXPECT_TRUE(fake::exists("bin\\adb.exe.old"));
    EXPECT_TRUE(fake::exists("bin\\AdbWinApi.dll.old"));

    // The server has ended.
    fake::restart();
    update_files();
    EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE);
    EXPECT_FALSE(fake::exists("bin\\adb.exe.old"));
    EXPECT_FALSE(fake::exists("bin\\AdbWinApi.dll.old"));
}

// Every row's leftover is looked for, and nothing else is touched.
TEST_F(UpdateFilesTest, OnlyTheRowsLeftoversAreRemoved) {
    place_runtime_files();
    for (const RuntimeRow &row : RUNTIME_ROWS) {
        fake::write_file(std::string(row.local_path) + ".old", "left aside");
    }
    fake::write_file("bin\\other.old", "not ours");
    fake::write_file("mod\\slm3_mmi.zip.older", "not ours either");
    update_files();
    for (const RuntimeRow &row : RUNTIME_ROWS) {
        EXPECT_FALSE(fake::exists(std::string(row.local_path) + ".old")) << row.local_path;
    }
    EXPECT_TRUE(fake::exists("bin\\other.old"));
    EXPECT_TRUE(fake::exists("mod\\slm3_mmi.zip.older"));
    EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE);
}

struct TidyCase {
    const char *name;
    std::function<void()> script;
    // What bin\\adb.exe holds afterwards, and whether a download was asked.
    std::string adb_after;
    bool fetched;
};

// At the start, a row's "<path>.old" is the last copy when the row's own file
// is missing (a kill between the two renames of a replace): it is put back and
// judged like any present file. Only one whose row file is there goes, even
// read-only. The store serves nothing here, as when offline.
TEST_F(UpdateFilesTest, TheStartPutsBackOrRemovesWhatWasMovedAside) {
    const std::string good = pinned_content(RUNTIME_ROWS[0]);
    const TidyCase cases[] = {
        {"missing file, good copy aside",
         [&] {
             fake::remove_path("bin\\adb.exe");
             fake::write_file("bin\\adb.exe.old", good);
         },
         good, false},
        {"missing file, damaged copy aside",
         [&] {
             fake::remove_path("bin\\adb.exe");
             fake::write_file("bin\\adb.exe.old", "damaged adb");
             fake::serve(RUNTIME_ROWS[0].url, good);
             fake::serve(RUNTIME_ROWS[1].url, pinned_content(RUNTIME_ROWS[1]));
             fake::serve(RUNTIME_ROWS[2].url, pinned_content(RUNTIME_ROWS[2]));
         },
         good, true},
        {"file present, older copy aside",
         [] { fake::write_file("bin\\adb.exe.old", "older adb"); }, good, false},
        {"file present, read-only copy aside",
         [] {
             fake::write_file("bin\\adb.exe.old", "older adb");
             fake::set_read_only("bin\\adb.exe.old");
         },
         good, false},
    };
    for (const TidyCase &c : cases) {
        fake::reset();
        place_runtime_files();
        c.script();
        update_files();
        EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE) << c.name;
        EXPECT_EQ(fake::read_file("bin\\adb.exe"), c.adb_after) << c.name;
        EXPECT_FALSE(fake::exists("bin\\adb.exe.old")) << c.name;
        EXPECT_EQ(fetched_urls().empty(), !c.fetched) << c.name;
    }
}

// A read-only file that fails its pin refuses to be replaced: it goes aside
// with its attribute, and the next start still removes it.
TEST_F(UpdateFilesTest, AReadOnlyFileMovedAsideIsRemovedAtTheNextStart) {
    place_runtime_files();
    serve_runtime_files();
    fake::write_file("bin\\7z.exe", "older 7-Zip");
    fake::set_read_only("bin\\7z.exe");
    update_files();
    EXPECT_EQ(fake::read_file("bin\\7z.exe"), pinned_content(RUNTIME_ROWS[3]));
    EXPECT_EQ(fake::read_file("bin\\7z.exe.old"), "older 7-Zip");
    fake::restart();
    update_files();
    EXPECT_FALSE(fake::exists("bin\\7z.exe.old"));
    EXPECT_TRUE(fake::calls_of("job").empty());
}

} // namespace

namespace {

struct AsideCase {
    const char *name;
    // The row, its file ("" for none) and its copy aside.
    int row;
    std::string file;
    std::string aside;
    bool served;
    // 0: the check completes; otherwise the row whose message stops it.
    int stopped_at;
    // What the row's file and its copy aside hold afterwards ("" for none).
    std::string file_after;
    std::string aside_after;
    // Whether the row was asked of the store.
    bool asked;
};

// A copy moved aside is judged with its row: it goes only once the row's
// file has passed its pin, and when that file fails while the copy matches,
// the copy comes back instead of a download (the store may be out of reach).
TEST_F(UpdateFilesTest, TheCopyAsideIsJudgedWithItsRow) {
    const std::string adb = pinned_content(RUNTIME_ROWS[0]);
    const std::string archive = pinned_content(RUNTIME_ROWS[5]);
    const AsideCase cases[] = {
        {"a stub in place, the good copy aside, offline", 1, "antivirus stub", adb, false, 0, adb,
         "", false},
        {"a stub in place, the good copy aside, a payload row", 6, "antivirus stub", archive, false,
         0, archive, "", false},
        {"a stub in place, a damaged copy aside, offline", 1, "antivirus stub", "damaged", false, 1,
         "antivirus stub", "damaged", true},
        {"a stub in place, a damaged copy aside, fetched", 1, "antivirus stub", "damaged", true, 0,
         adb, "damaged", true},
        {"the file missing, a damaged copy aside, offline", 1, "", "damaged", false, 1, "damaged",
         "", true},
        {"the good file in place, an older copy aside", 1, adb, "older adb", false, 0, adb, "",
         false},
    };
    for (const AsideCase &c : cases) {
        fake::reset();
        place_runtime_files();
        const RuntimeRow &row = RUNTIME_ROWS[c.row - 1];
        const std::string aside = std::string(row.local_path) + ".old";
        fake::remove_path(row.local_path);
        if (!c.file.empty()) {
            fake::write_file(row.local_path, c.file);
        }
        fake::write_file(aside, c.aside);
        if (c.served) {
            serve_runtime_files();
        }
        int status = exit_status_of(update_files);
        if (c.stopped_at == 0) {
            EXPECT_EQ(status, -1) << c.name;
            EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE) << c.name;
        } else {
            EXPECT_EQ(status, 1) << c.name;
            EXPECT_EQ(fake::console(), std::string(START_LINE) + "下载必要的运行文件失败" +
                                           std::to_string(c.stopped_at) + "\n\n按任意键退出\n")
                << c.name;
        }
        EXPECT_EQ(fake::exists(row.local_path) ? fake::read_file(row.local_path) : "", c.file_after)
            << c.name;
        EXPECT_EQ(fake::exists(aside) ? fake::read_file(aside) : "", c.aside_after) << c.name;
        EXPECT_EQ(fetched_urls().empty(), !c.asked) << c.name;
        if (c.stopped_at == 0 && !c.aside_after.empty()) {
            // A copy left beside a fetched file goes at the next start, once
            // that file has passed.
            fake::restart();
            update_files();
            EXPECT_FALSE(fake::exists(aside)) << c.name;
            EXPECT_TRUE(fake::calls_of("job").empty()) << c.name;
        }
    }
}

struct FolderAsideCase {
    const char *name;
    const char *row_file; // the row's file, or null when it is missing
    bool served;
    int stopped_at;
};

// A folder named like a row's copy aside is the user's, not a copy: it is
// never put back (a folder where bin\adb.exe belongs stops every start) and
// never removed, whatever the row's file is.
TEST_F(UpdateFilesTest, AFolderAsideIsNeverPutBackNorRemoved) {
    const FolderAsideCase cases[] = {
        {"the row's file missing, the store serving", nullptr, true, 0},
        {"the row's file missing, offline", nullptr, false, 1},
        {"the row's file failing its pin, the store serving", "antivirus stub", true, 0},
        {"the row's file in place", "", false, 0},
    };
    for (const FolderAsideCase &c : cases) {
        fake::reset();
        place_runtime_files();
        if (c.row_file == nullptr) {
            fake::remove_path("bin\\adb.exe");
        } else if (c.row_file[0] != '\0') {
            fake::write_file("bin\\adb.exe", c.row_file);
        }
        fake::write_file("bin\\adb.exe.old\\notes.txt", "the user's own");
        if (c.served) {
            serve_runtime_files();
        }
        int status = exit_status_of(update_files);
        EXPECT_EQ(status, c.stopped_at == 0 ? -1 : 1) << c.name;
        EXPECT_EQ(fake::read_file("bin\\adb.exe.old\\notes.txt"), "the user's own") << c.name;
        EXPECT_TRUE(fake::calls_of("rename bin\\adb.exe.old").empty()) << c.name;
        if (c.stopped_at == 0) {
            EXPECT_EQ(fake::console(), std::string(START_LINE) + DONE_LINE) << c.name;
            EXPECT_EQ(fake::read_file("bin\\adb.exe"), pinned_content(RUNTIME_ROWS[0])) << c.name;
        } else {
            EXPECT_EQ(fake::console(),
                      std::string(START_LINE) + "下载必要的运行文件失败1\n\n按任意键退出\n")
                << c.name;
            EXPECT_FALSE(fake::exists("bin\\adb.exe")) << c.name;
        }
    }
}

} // namespace
