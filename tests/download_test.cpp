/*
 * Tests download_file against the fake platform, whose recorded calls, files and log let each test
 * check the exact steps taken and what they leave on disk. A download first clears the target's
 * ".tmp" name, then runs a PowerShell line writing to that temp name inside a job, checks the
 * result against its SHA-256 pin when one is given, and replaces the target with it. A target that
 * refuses replacement goes aside to ".old" when InUse::MOVE_ASIDE is passed. When PowerShell fails
 * in certain ways, the program's own download (the "transfer" calls) runs instead, and once that
 * succeeds the rest of the run skips PowerShell. Most loops call fake::reset per case, so nothing
 * carries over between cases.
 */
#include "command/log.h"
#include "provisioning/provisioning.h"
#include "test_support.h"

namespace {

const char *const URL = "http://files.quarlix.test:88/quarlix/fw/bin/adb.exe";
// CONTENT follows the "content of <path>" form for bin\adb.exe.
// APinDifferingInAnyOneDigitIsRefused confirms that file_matches_sha256 accepts DIGEST for it.
const char *const CONTENT = "content of bin\\adb.exe";
const char *const DIGEST = "ba2b11b0e0d7fc64016918396ed304a0617644b1c4608285e83d864c93634abf";
// A well-formed 64-digit pin that CONTENT does not match, as
// ContentFailingItsPinIsRejectedEvenWhenItLooksRight relies on.
const char *const OTHER_DIGEST = "0000000000000000000000000000000000000000000000000000000000000000";
const char *const LABEL = "正在下载 bin\\adb.exe";

// Pins only the digest; passing nullptr pins nothing, and no sha256 call is then made (see
// WithoutAPinAnyContentIsTaken).
Expected pinned(const char *sha256) {
    return {sha256, SIZE_NOT_PINNED, ROW_SIZE_LIMIT};
}

class DownloadTest : public FakePlatformTest {
  protected:
    // The temp file is created next to the target inside bin, so the folder must exist first;
    // loops that call fake::reset make it again themselves.
    void SetUp() override {
        FakePlatformTest::SetUp();
        fake::make_dir("bin");
    }
};

TEST_F(DownloadTest, SuccessRunsTheExactCommandLineAndPlacesTheFile) {
    fake::serve(URL, CONTENT);
    EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(DIGEST), InUse::MOVE_ASIDE), 1);
    EXPECT_EQ(fake::read_file("bin\\adb.exe"), CONTENT);
    EXPECT_FALSE(fake::exists("bin\\adb.exe.tmp"));
    // The target's ".tmp" name is what WebClient writes to, and all output is discarded. The URL
    // sits inside single quotes within a double-quoted argument, which is why quotes are refused
    // in UnsafeOrOversizedTextRunsNothing.
    const std::string line =
        "powershell -Command \"$wc=New-Object Net.WebClient;$wc.Headers.Add("
        "'User-Agent','Quarlix/1.0');$wc.DownloadFile('http://files.quarlix.test:88/"
        "quarlix/fw/bin/adb.exe', 'bin\\adb.exe.tmp')\" >nul 2>&1";
    // A leftover temp file goes first (a folder of that name would be
    // asked to go as a folder); the line runs in a job of its own, watched
    // until it ends; the title comes back once the job is closed. Keeping
    // the computer awake is the caller's business.
    EXPECT_EQ(
        fake::calls(),
        (std::vector<std::string>{
            "is_folder bin\\adb.exe.tmp", "writable bin\\adb.exe.tmp", "remove bin\\adb.exe.tmp",
            "job " + line, "is_console_output", "wait " + line, "size bin\\adb.exe.tmp",
            "close_job " + line, "title Quarlix 华硕a豆M2刷成信翼M3屏幕UI",
            "sha256 bin\\adb.exe.tmp", "replace bin\\adb.exe.tmp -> bin\\adb.exe"}));
    // Every job opened for the download is closed again before download_file returns.
    EXPECT_EQ(fake::open_job_count(), 0);
    // A successful download prints nothing to the console.
    EXPECT_EQ(fake::console(), "");
}

TEST_F(DownloadTest, ExistingTargetAndStaleTempFileAreReplaced) {
    fake::write_file("bin\\adb.exe", "old");
    // A temp file from an interrupted run must not block the download, and it is gone afterwards.
    fake::write_file("bin\\adb.exe.tmp", "left by an interrupted run");
    fake::serve(URL, CONTENT);
    EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(DIGEST), InUse::MOVE_ASIDE), 1);
    EXPECT_EQ(fake::read_file("bin\\adb.exe"), CONTENT);
    EXPECT_FALSE(fake::exists("bin\\adb.exe.tmp"));
}

TEST_F(DownloadTest, WithoutAPinAnyContentIsTaken) {
    fake::serve(URL, "anything");
    EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(nullptr), InUse::MOVE_ASIDE), 1);
    EXPECT_EQ(fake::read_file("bin\\adb.exe"), "anything");
    // calls_of returns the recorded calls that start with the given prefix.
    EXPECT_TRUE(fake::calls_of("sha256").empty());
}

struct FailureCase {
    const char *name;
    // Runs after the standard setup of each case, so it can override what is served or make one
    // platform call fail.
    std::function<void()> script;
};

// Every failure leaves the target exactly as it was, present or absent, and
// no temp file, even one left by an earlier run.
TEST_F(DownloadTest, FailuresLeaveTheTargetAsItWas) {
    // The first case's script does nothing, so URL is never served. The remaining cases use
    // statuses whose meaning comes only from their case names.
    const FailureCase cases[] = {
        {"not served (404)", [] {}},
        {"interpreter cannot start", [] { fake::serve_with_status(URL, -1); }},
        {"PowerShell missing", [] { fake::serve_with_status(URL, 9009); }},
        {"content does not match its pin", [] { fake::serve(URL, "tampered"); }},
        {"digest cannot be computed",
         [] {
             fake::serve(URL, CONTENT);
             fake::fail_sha256("bin\\adb.exe.tmp");
         }},
        {"replace fails",
         [] {
             fake::serve(URL, CONTENT);
             fake::fail_replace("bin\\adb.exe");
         }},
    };
    for (const FailureCase &c : cases) {
        for (bool target_present : {false, true}) {
            fake::reset();
            fake::make_dir("bin");
            if (target_present) {
                fake::write_file("bin\\adb.exe", "old");
            }
            // A stale temp file is present in every case, which proves that failure paths remove
            // it as well.
            fake::write_file("bin\\adb.exe.tmp", "stale");
            c.script();
            EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(DIGEST), InUse::MOVE_ASIDE),
                      0)
                << c.name;
            EXPECT_EQ(fake::exists("bin\\adb.exe"), target_present) << c.name;
            if (target_present) {
                EXPECT_EQ(fake::read_file("bin\\adb.exe"), "old") << c.name;
            }
            EXPECT_FALSE(fake::exists("bin\\adb.exe.tmp")) << c.name;
            const std::vector<std::string> &calls = fake::calls();
            // Finds the first close_job call, so the title check below is tied to the moment the
            // job is closed.
            auto closed = std::find_if(calls.begin(), calls.end(), [](const std::string &call) {
                return call.rfind("close_job ", 0) == 0;
            });
            ASSERT_NE(closed, calls.end()) << c.name;
            // The console title comes back immediately after the job closes and is set exactly
            // once, on every failure path.
            EXPECT_EQ(*(closed + 1), "title Quarlix 华硕a豆M2刷成信翼M3屏幕UI") << c.name;
            EXPECT_EQ(fake::calls_of("title ").size(), 1u) << c.name;
            EXPECT_EQ(fake::open_job_count(), 0) << c.name;
            // Handles of the own download, where it ran, are closed too.
            EXPECT_EQ(fake::open_transfer_count(), 0) << c.name;
            EXPECT_EQ(fake::console(), "") << c.name;
        }
    }
}

struct LeftoverCase {
    const char *name;
    std::function<void()> script;
    // Whether the PowerShell job runs at all; when it does not, the target keeps "old" and the
    // obstacle stays in place.
    bool fetched;
    // The log's lines about the temp name, in order.
    std::vector<std::string> logged;
};

// What lies at the temp name before the download: a file an earlier run
// left (read-only or not) and an empty folder go; a folder that holds
// anything is the user's, stays, and the download does not run. The log
// names each folder.
TEST_F(DownloadTest, WhatLiesAtTheTempNameGoesOrIsNamed) {
    const LeftoverCase cases[] = {
        {"a leftover file", [] { fake::write_file("bin\\adb.exe.tmp", "half"); }, true, {}},
        {"a read-only leftover file",
         [] {
             fake::write_file("bin\\adb.exe.tmp", "half");
             // Read-only does not keep a leftover file: the "writable" call seen in the first test
             // clears it before removal.
             fake::set_read_only("bin\\adb.exe.tmp");
         },
         true,
         {}},
        {"an empty folder",
         [] { fake::make_dir("bin\\adb.exe.tmp"); },
         true,
         {"bin\\adb.exe.tmp: an empty folder, removed"}},
        {"a folder with a file in it",
         [] { fake::write_file("bin\\adb.exe.tmp\\notes.txt", "the user's"); },
         false,
         {"bin\\adb.exe.tmp: a folder that cannot be removed, in the download's way",
          "download: not run, a folder at its temp name"}},
        {"an empty folder that cannot be removed",
         [] {
             fake::make_dir("bin\\adb.exe.tmp");
             // An empty folder whose removal fails is treated as being in the way, just like a
             // folder that holds a file.
             fake::fail_call("rmdir bin\\adb.exe.tmp");
         },
         false,
         {"bin\\adb.exe.tmp: a folder that cannot be removed, in the download's way",
          "download: not run, a folder at its temp name"}},
    };
    for (const LeftoverCase &c : cases) {
        fake::reset();
        fake::make_dir("bin");
        fake::write_file("bin\\adb.exe", "old");
        fake::serve(URL, CONTENT);
        c.script();
        // The log is opened after the script has run, so only the download's own lines follow.
        open_log("TEST");
        EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(DIGEST), InUse::MOVE_ASIDE),
                  c.fetched ? 1 : 0)
            << c.name;
        EXPECT_EQ(fake::read_file("bin\\adb.exe"), c.fetched ? CONTENT : "old") << c.name;
        EXPECT_EQ(fake::calls_of("job ").size(), c.fetched ? 1u : 0u) << c.name;
        if (c.fetched) {
            EXPECT_FALSE(fake::exists("bin\\adb.exe.tmp")) << c.name;
        } else {
            EXPECT_TRUE(fake::exists("bin\\adb.exe.tmp")) << c.name;
        }
        // The timed lines' texts, after the milliseconds and the run's tag.
        std::vector<std::string> logged;
        std::string log = fake::read_file("quarlix.log");
        // Walks the log line by line on CRLF; any trailing text without a CRLF is not read.
        for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            std::string text = log.substr(start, end - start);
            // The run's tag in each timed line. The text after it starts 6 characters on, the
            // length of " 1234 ".
            std::size_t tag = text.find(" 1234 ");
            // Only lines about a temp name or the refusal to run are kept, so other log lines do
            // not upset the comparison.
            if (tag != std::string::npos &&
                (text.find(".tmp: ", tag) != std::string::npos ||
                 text.find("download: not run", tag) != std::string::npos)) {
                logged.push_back(text.substr(tag + 6));
            }
        }
        EXPECT_EQ(logged, c.logged) << c.name;
        EXPECT_EQ(fake::console(), "") << c.name;
    }
}

TEST_F(DownloadTest, ContentFailingItsPinIsRejectedEvenWhenItLooksRight) {
    fake::serve(URL, CONTENT);
    EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(OTHER_DIGEST), InUse::MOVE_ASIDE),
              0);
    EXPECT_FALSE(fake::exists("bin\\adb.exe"));
}

// A comparison cut short anywhere would let a file differing in the
// remaining digits pass.
TEST_F(DownloadTest, APinDifferingInAnyOneDigitIsRefused) {
    // Checks the first, a middle and the last of the 64 hex digits. A digit that is already 'f'
    // becomes 'e', so the pin always differs from DIGEST.
    for (std::size_t digit : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
        std::string pin = DIGEST;
        pin[digit] = pin[digit] == 'f' ? 'e' : 'f';
        fake::reset();
        fake::make_dir("bin");
        fake::write_file("bin\\adb.exe", CONTENT);
        // Room for 64 hex digits and the terminating NUL.
        char received[65];
        EXPECT_FALSE(file_matches_sha256("bin\\adb.exe", pin.c_str(), received)) << digit;
        EXPECT_TRUE(file_matches_sha256("bin\\adb.exe", DIGEST, received)) << digit;
        fake::serve(URL, CONTENT);
        // Uses a different target so the adb.exe written above takes no part in the download; the
        // refused file must not appear.
        EXPECT_EQ(
            download_file(URL, "bin\\AdbWinApi.dll", LABEL, pinned(pin.c_str()), InUse::MOVE_ASIDE),
            0)
            << digit;
        EXPECT_FALSE(fake::exists("bin\\AdbWinApi.dll")) << digit;
    }
}

struct InUseCase {
    const char *name;
    std::function<void()> script;
    // download_file's expected return value; an empty target or aside string means that file must
    // not exist afterwards.
    int result;
    // What bin\adb.exe and bin\adb.exe.old hold afterwards ("" for none).
    const char *target;
    const char *aside;
};

// The adb server of an earlier run holds bin\adb.exe: it cannot be replaced,
// but it can be renamed, so it goes aside and the new file takes its place.
TEST_F(DownloadTest, ATargetInUseIsMovedAside) {
    // hold_file makes a file behave like a running image: replace fails but rename works. An older
    // ".old" is replaced unless it is held too, in which case nothing moves and the download
    // fails. When moving the new file in fails, the old one is renamed back; if that fails as
    // well, the target is left absent with the old copy waiting aside. A read-only target also
    // goes aside, while a replace failure scripted by fail_call moves nothing.
    const InUseCase cases[] = {
        {"not in use", [] {}, 1, CONTENT, ""},
        {"in use", [] { fake::hold_file("bin\\adb.exe"); }, 1, CONTENT, "old adb"},
        {"in use, an older copy aside already",
         [] {
             fake::hold_file("bin\\adb.exe");
             fake::write_file("bin\\adb.exe.old", "oldest adb");
         },
         1, CONTENT, "old adb"},
        {"in use, the older copy aside still held too",
         [] {
             fake::hold_file("bin\\adb.exe");
             fake::write_file("bin\\adb.exe.old", "oldest adb");
             fake::hold_file("bin\\adb.exe.old");
         },
         0, "old adb", "oldest adb"},
        {"in use, moving it aside fails",
         [] {
             fake::hold_file("bin\\adb.exe");
             fake::fail_call("rename bin\\adb.exe -> bin\\adb.exe.old");
         },
         0, "old adb", ""},
        {"in use, moving the new file in fails: the old one comes back",
         [] {
             fake::hold_file("bin\\adb.exe");
             fake::fail_call("rename bin\\adb.exe.tmp -> bin\\adb.exe");
         },
         0, "old adb", ""},
        {"in use, moving the new file in and the old one back both fail: it waits aside",
         [] {
             fake::hold_file("bin\\adb.exe");
             fake::fail_call("rename bin\\adb.exe.tmp -> bin\\adb.exe");
             fake::fail_call("rename bin\\adb.exe.old -> bin\\adb.exe");
         },
         0, "", "old adb"},
        {"read-only", [] { fake::set_read_only("bin\\adb.exe"); }, 1, CONTENT, "old adb"},
        {"in use, a read-only older copy aside already",
         [] {
             fake::hold_file("bin\\adb.exe");
             fake::write_file("bin\\adb.exe.old", "oldest adb");
             fake::set_read_only("bin\\adb.exe.old");
         },
         1, CONTENT, "old adb"},
        {"failing for another reason: nothing is moved",
         [] { fake::fail_call("replace bin\\adb.exe.tmp -> bin\\adb.exe"); }, 0, "old adb", ""},
    };
    for (const InUseCase &c : cases) {
        fake::reset();
        // No make_dir here: writing bin\adb.exe is what gives these cases the bin folder.
        fake::write_file("bin\\adb.exe", "old adb");
        fake::serve(URL, CONTENT);
        c.script();
        EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(DIGEST), InUse::MOVE_ASIDE),
                  c.result)
            << c.name;
        EXPECT_EQ(fake::exists("bin\\adb.exe"), *c.target != '\0') << c.name;
        // For an absent target this expects read_file to give "", matching the empty target field.
        EXPECT_EQ(fake::read_file("bin\\adb.exe"), c.target) << c.name;
        EXPECT_EQ(fake::exists("bin\\adb.exe.old"), *c.aside != '\0') << c.name;
        if (*c.aside != '\0') {
            EXPECT_EQ(fake::read_file("bin\\adb.exe.old"), c.aside) << c.name;
        }
        EXPECT_FALSE(fake::exists("bin\\adb.exe.tmp")) << c.name;
        // Whatever happened, the running program keeps its file.
        if (c.result == 1 && std::string(c.name).rfind("in use", 0) == 0) {
            EXPECT_TRUE(fake::is_held("bin\\adb.exe.old")) << c.name;
        }
        EXPECT_EQ(fake::console(), "") << c.name;
    }
}

// A folder refuses to be replaced just as a file in use does, and is never
// moved.
TEST_F(DownloadTest, AFolderAtTheTargetIsNeverMovedAside) {
    fake::write_file("bin\\adb.exe\\notes.txt", "a folder of the user's");
    fake::serve(URL, CONTENT);
    EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(DIGEST), InUse::MOVE_ASIDE), 0);
    // Exactly one replace is tried, and its remainder after the prefix names the folder, which is
    // neither renamed nor emptied.
    EXPECT_EQ(fake::calls_of("replace bin\\adb.exe.tmp -> "),
              std::vector<std::string>{"bin\\adb.exe"});
    EXPECT_TRUE(fake::calls_of("rename").empty());
    EXPECT_FALSE(fake::exists("bin\\adb.exe.old"));
    EXPECT_EQ(fake::read_file("bin\\adb.exe\\notes.txt"), "a folder of the user's");
    EXPECT_FALSE(fake::exists("bin\\adb.exe.tmp"));
}

// Only runtime files go aside: an installer that refuses to be replaced
// makes the download fail.
TEST_F(DownloadTest, AnInstallerInUseIsNeverMovedAside) {
    fake::write_file("quarlix_installer.tmp", "held installer");
    fake::hold_file("quarlix_installer.tmp");
    fake::serve(URL, CONTENT);
    // InUse::FAIL keeps a held target in place: there is no rename and no ".old", and the temp
    // name is the target's name plus ".tmp".
    EXPECT_EQ(download_file(URL, "quarlix_installer.tmp", LABEL, pinned(nullptr), InUse::FAIL), 0);
    EXPECT_TRUE(fake::calls_of("rename").empty());
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp.old"));
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp.tmp"));
    EXPECT_EQ(fake::read_file("quarlix_installer.tmp"), "held installer");
}

TEST_F(DownloadTest, QueryWithAmpersandReachesPowerShellWhole) {
    const char *url = "https://update.quarlix.test/quarlix/fw/vercheck.php?dev=A&ver=B";
    fake::serve(url, "new");
    EXPECT_EQ(download_file(url, "quarlix_installer.tmp", LABEL, pinned(nullptr), InUse::FAIL), 1);
    // The '&' reaches PowerShell inside the double-quoted argument; download_line builds the line
    // expected for that URL and temp name.
    EXPECT_EQ(fake::calls_of("job "),
              std::vector<std::string>{download_line(url, "quarlix_installer.tmp.tmp")});
}

TEST_F(DownloadTest, UnsafeOrOversizedTextRunsNothing) {
    const std::string long_url = "http://h/" + std::string(420, 'a');
    const std::string long_target(508, 'b');
    const std::pair<std::string, std::string> cases[] = {
        {"http://h/it's", "bin\\x"}, {"http://h/\"&calc", "bin\\x"}, {"http://h/x", "bin\\x'"},
        {"http://h/x", "bin\\\"x"},  {long_url, "bin\\x"},           {"http://h/x", long_target},
    };
    for (const auto &[url, target] : cases) {
        fake::reset();
        EXPECT_EQ(
            download_file(url.c_str(), target.c_str(), LABEL, pinned(nullptr), InUse::MOVE_ASIDE),
            0)
            << url << " " << target;
        // A refused input makes no platform call at all, not even the temp-name check.
        EXPECT_TRUE(fake::calls().empty()) << url << " " << target;
    }
}

TEST_F(DownloadTest, CommandLineFillingItsBufferRunsOneByteMoreDoesNot) {
    // 511 bytes and the NUL fill the 512-byte command line buffer exactly.
    const std::size_t room = 511 - download_line("http://h/", "bin\\file.tmp").size();
    for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        fake::reset();
        fake::make_dir("bin");
        const std::string url = "http://h/" + std::string(room + extra, 'u');
        fake::serve(url, "ok");
        EXPECT_EQ(
            download_file(url.c_str(), "bin\\file", LABEL, pinned(nullptr), InUse::MOVE_ASIDE),
            extra == 0 ? 1 : 0);
        EXPECT_EQ(fake::calls_of("job ").size(), extra == 0 ? 1u : 0u);
    }
}

} // namespace

namespace {

struct ReportCase {
    const char *name;
    std::function<void()> script;
    const char *url;
    Expected expected;
    DownloadEnd end;
    // The status and HTTP status expected in the report.
    int status;
    unsigned http_status;
};

// What a caller is told of how a download ended: enough to say what came of
// it, and no more than is known (a status other than 0 is not "nothing on
// offer").
TEST_F(DownloadTest, TheReportSaysHowTheDownloadEnded) {
    // Used as the size in the stopped case's Expected, unlike pinned, which leaves the size
    // unpinned.
    const unsigned long long mib = 1024 * 1024;
    const ReportCase cases[] = {
        {"in place", [] { fake::serve(URL, CONTENT); }, URL, pinned(DIGEST), DownloadEnd::IN_PLACE,
         0, 0},
        {"not run: a quote in the URL", [] {}, "http://h/it's", pinned(DIGEST),
         DownloadEnd::NOT_RUN, -1, 0},
        {"not run: no job, and no thread for the own download",
         [] {
             // Both the job and the own download's thread are refused, so neither path runs and
             // the report says NOT_RUN.
             fake::fail_call("job " + download_line(URL, "bin\\adb.exe.tmp"));
             fake::fail_call(std::string("transfer ") + URL);
         },
         URL, pinned(DIGEST), DownloadEnd::NOT_RUN, -1, 0},
        {"no job, then the own download's answer",
         [] { fake::fail_call("job " + download_line(URL, "bin\\adb.exe.tmp")); }, URL,
         pinned(DIGEST), DownloadEnd::FAILED, -1, 404},
        {"stopped by the watch",
         [] {
             fake::Pace endless;
             endless.bytes_per_second = 100 * 1024 * 1024;
             endless.endless = true;
             fake::serve_paced(URL, "", endless);
         },
         URL,
         {nullptr, static_cast<long long>(mib), ROW_SIZE_LIMIT},
         DownloadEnd::STOPPED,
         -1,
         0},
        {"failed with its status, then the own download's 404",
         [] { fake::serve_with_status(URL, 9009); }, URL, pinned(DIGEST), DownloadEnd::FAILED, -1,
         404},
        {"failed with its status, then the own download's error",
         [] {
             fake::serve_with_status(URL, 9009);
             fake::fail_transfer(URL, 12029);
         },
         URL, pinned(DIGEST), DownloadEnd::FAILED, -1, 0},
        {"received, refused by its pin", [] { fake::serve(URL, "tampered"); }, URL, pinned(DIGEST),
         DownloadEnd::REFUSED, 0, 0},
        {"not run: a folder that holds a file at the temp name",
         [] { fake::write_file("bin\\adb.exe.tmp\\notes.txt", "the user's"); }, URL, pinned(DIGEST),
         DownloadEnd::NOT_RUN, -1, 0},
        {"received, but a folder holds the name",
         [] {
             fake::serve(URL, CONTENT);
             // A folder at the target name blocks placing even a good download; InUse::FAIL keeps
             // it from being moved.
             fake::make_dir("bin\\adb.exe");
         },
         URL, pinned(DIGEST), DownloadEnd::NOT_PLACED, 0, 0},
    };
    for (const ReportCase &c : cases) {
        fake::reset();
        fake::make_dir("bin");
        c.script();
        // Anything but what the download must write.
        DownloadReport report = {c.end == DownloadEnd::IN_PLACE ? DownloadEnd::NOT_PLACED
                                                                : DownloadEnd::IN_PLACE,
                                 12345, 777, 888};
        int result = download_file(c.url, "bin\\adb.exe", LABEL, c.expected, InUse::FAIL, &report);
        EXPECT_EQ(result, c.end == DownloadEnd::IN_PLACE ? 1 : 0) << c.name;
        EXPECT_EQ(report.end, c.end) << c.name;
        EXPECT_EQ(report.status, c.status) << c.name;
        EXPECT_EQ(report.http_status, c.http_status) << c.name;
    }
}

} // namespace

namespace {

// What PowerShell's attempt comes to.
enum class Shell { FETCHES, FAILS, NO_JOB, HELD, STALLS_AFTER_DATA, SENDS_TAMPERED };
// What the program's own download would come to.
enum class Own { WORKS, FAILS, STOPPED };

struct RouteCase {
    const char *name;
    Shell shell;
    Own own;
    int result;
    // Whether the program's own download ran, and whether the rest of the
    // run skips PowerShell afterwards.
    bool own_ran;
    // Whether the rest of the run goes straight to the own download; in every case this is own_ran
    // with a successful result.
    bool switched;
    // What the log says of why the own download ran; null when it did not.
    const char *why;
};

// A second address, used for a later download in the same run.
const char *const OTHER_URL = "http://files.quarlix.test:88/quarlix/fw/bin/7z.exe";

// Own is scripted first. Both attempts read what fake::serve gave URL, so the two Shell cases that
// serve URL again replace the content for both; that is harmless, because the own download must
// not run in those cases.
void script_route(const RouteCase &c) {
    const unsigned long long mib = 1024 * 1024;
    switch (c.own) {
    case Own::WORKS:
        fake::serve(URL, CONTENT);
        break;
    case Own::FAILS:
        fake::serve(URL, CONTENT);
        fake::fail_transfer(URL, 12029);
        break;
    case Own::STOPPED: {
        fake::Pace endless;
        // A stream that never ends, which the watch stops.
        endless.bytes_per_second = 10 * mib;
        endless.endless = true;
        fake::serve_paced(URL, "", endless);
        break;
    }
    }
    switch (c.shell) {
    case Shell::FETCHES:
        break;
    case Shell::FAILS:
        fake::set_powershell(fake::PowerShell::FAILS);
        break;
    case Shell::NO_JOB:
        // Only URL's job line fails, so a later download of OTHER_URL still gets its job.
        fake::fail_call("job " + download_line(URL, "bin\\adb.exe.tmp"));
        break;
    case Shell::HELD:
        fake::set_powershell(fake::PowerShell::HANGS);
        break;
    case Shell::STALLS_AFTER_DATA: {
        fake::Pace half;
        half.bytes_per_second = 100 * 1024;
        half.stall_after = 10;
        fake::serve_paced(URL, CONTENT, half);
        break;
    }
    case Shell::SENDS_TAMPERED:
        fake::serve(URL, "tampered");
        break;
    }
}

// Each way PowerShell's attempt can end, against each way the program's own
// download can: the own download runs only where PowerShell failed without a
// word on the line or the file, and only its success makes the rest of the
// run skip PowerShell.
TEST_F(DownloadTest, TheOwnDownloadRunsWherePowerShellFailedAndOnlyThere) {
    // The first case takes neither the fallback nor the switch. Each failure mode is paired with
    // each way the own download can end, and the log line gives the reason for the fallback.
    const RouteCase cases[] = {
        {"PowerShell fetches it", Shell::FETCHES, Own::WORKS, 1, false, false, nullptr},
        {"PowerShell fails, the own download works", Shell::FAILS, Own::WORKS, 1, true, true,
         "download: PowerShell ended with status 1; fetching it without PowerShell"},
        {"PowerShell fails, the own download fails", Shell::FAILS, Own::FAILS, 0, true, false,
         "download: PowerShell ended with status 1; fetching it without PowerShell"},
        {"PowerShell fails, the own download is stopped", Shell::FAILS, Own::STOPPED, 0, true,
         false, "download: PowerShell ended with status 1; fetching it without PowerShell"},
        {"no job, the own download works", Shell::NO_JOB, Own::WORKS, 1, true, true,
         "download: PowerShell could not be started in a job; fetching it without PowerShell"},
        {"no job, the own download fails", Shell::NO_JOB, Own::FAILS, 0, true, false,
         "download: PowerShell could not be started in a job; fetching it without PowerShell"},
        {"no job, the own download is stopped", Shell::NO_JOB, Own::STOPPED, 0, true, false,
         "download: PowerShell could not be started in a job; fetching it without PowerShell"},
        {"PowerShell held, the own download works", Shell::HELD, Own::WORKS, 1, true, true,
         "download: PowerShell received nothing in a minute; fetching it without PowerShell"},
        {"PowerShell held, the own download fails", Shell::HELD, Own::FAILS, 0, true, false,
         "download: PowerShell received nothing in a minute; fetching it without PowerShell"},
        {"PowerShell held, the own download is stopped", Shell::HELD, Own::STOPPED, 0, true, false,
         "download: PowerShell received nothing in a minute; fetching it without PowerShell"},
        // The line or the content failed, not PowerShell: asking again
        // through another client would only hide it.
        {"PowerShell stopped after data came", Shell::STALLS_AFTER_DATA, Own::WORKS, 0, false,
         false, nullptr},
        {"PowerShell's content refused", Shell::SENDS_TAMPERED, Own::WORKS, 0, false, false,
         nullptr},
    };
    for (const RouteCase &c : cases) {
        fake::reset();
        fake::make_dir("bin");
        // Emptying the log before open_log means the searches below see only this case.
        fake::write_file("quarlix.log", "");
        open_log("TEST");
        script_route(c);
        EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(DIGEST), InUse::MOVE_ASIDE),
                  c.result)
            << c.name;
        EXPECT_EQ(fake::exists("bin\\adb.exe"), c.result == 1) << c.name;
        EXPECT_FALSE(fake::exists("bin\\adb.exe.tmp")) << c.name;
        // The own download either runs exactly once or not at all.
        EXPECT_EQ(fake::calls_of("transfer ").size(), c.own_ran ? 1u : 0u) << c.name;
        EXPECT_EQ(fake::open_transfer_count(), 0) << c.name;
        EXPECT_EQ(fake::open_job_count(), 0) << c.name;
        // The title is restored once per download whichever path it took.
        EXPECT_EQ(fake::calls_of("title ").size(), 1u) << c.name;
        EXPECT_EQ(fake::console(), "") << c.name;
        std::string log = fake::read_file("quarlix.log");
        if (c.why != nullptr) {
            EXPECT_NE(log.find(c.why), std::string::npos) << c.name << "\n" << log;
        }
        EXPECT_EQ(log.find("PowerShell skipped for the rest of this run") != std::string::npos,
                  c.switched)
            << c.name << "\n"
            << log;

        // The next download of the run: straight to the own download once
        // the switch is made, PowerShell first otherwise.
        fake::serve(OTHER_URL, "any");
        std::size_t jobs_before = fake::calls_of("job ").size();
        // The second download, of OTHER_URL, within the same run.
        download_file(OTHER_URL, "bin\\7z.exe", LABEL, pinned(nullptr), InUse::MOVE_ASIDE);
        // When switched, no new job is started.
        EXPECT_EQ(fake::calls_of("job ").size() == jobs_before, c.switched) << c.name;
        // OTHER_URL is fetched by the own download when switched, or when PowerShell's scripted
        // failure applies to this download as well. Shell::NO_JOB failed only URL's line, so it
        // does not fall back here.
        EXPECT_EQ(fake::calls_of(std::string("transfer ") + OTHER_URL).size() == 1,
                  c.switched || c.shell == Shell::FAILS || c.shell == Shell::HELD)
            << c.name;
    }
}

// Once switched, a run stays switched, even where the own download later
// fails; a new run (a new process) tries PowerShell first again.
TEST_F(DownloadTest, TheSwitchHoldsForTheRunAndNoLonger) {
    fake::set_powershell(fake::PowerShell::FAILS);
    fake::serve(URL, CONTENT);
    // PowerShell fails and the own download succeeds, so the switch is made.
    EXPECT_EQ(download_file(URL, "bin\\adb.exe", LABEL, pinned(DIGEST), InUse::MOVE_ASIDE), 1);
    fake::set_powershell(fake::PowerShell::AS_SERVED);
    // PowerShell works again, yet the run stays switched: the own download fails, and the single
    // job recorded is still the first one.
    fake::fail_transfer(OTHER_URL, 12029);
    fake::serve(OTHER_URL, "any");
    EXPECT_EQ(download_file(OTHER_URL, "bin\\7z.exe", LABEL, pinned(nullptr), InUse::MOVE_ASIDE),
              0);
    EXPECT_EQ(fake::calls_of("job ").size(), 1u);

    // A new run: the recorded calls start over and the switch is cleared, so the next download
    // uses a PowerShell job and no transfer.
    fake::restart();
    fake::serve(OTHER_URL, "any");
    EXPECT_EQ(download_file(OTHER_URL, "bin\\7z.exe", LABEL, pinned(nullptr), InUse::MOVE_ASIDE),
              1);
    EXPECT_EQ(fake::calls_of("job ").size(), 1u);
    EXPECT_TRUE(fake::calls_of("transfer ").empty());
}

// The names the log gives the errors a request may meet.
TEST_F(DownloadTest, WindowsErrorsAreNamedWhereKnown) {
    EXPECT_STREQ(name_windows_error(12029), "ERROR_INTERNET_CANNOT_CONNECT");
    EXPECT_STREQ(name_windows_error(12002), "ERROR_INTERNET_TIMEOUT");
    EXPECT_STREQ(name_windows_error(12045), "ERROR_INTERNET_INVALID_CA");
    EXPECT_STREQ(name_windows_error(12057), "ERROR_INTERNET_SEC_CERT_REV_FAILED");
    // Zero and codes without a known name give null.
    EXPECT_EQ(name_windows_error(0), nullptr);
    EXPECT_EQ(name_windows_error(12345), nullptr);
}

} // namespace
