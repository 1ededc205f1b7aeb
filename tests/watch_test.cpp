// A download is watched while it runs: bounded in size and in rate, ended
// with everything it started, and shown on a console.
#include "command/log.h"
#include "provisioning/provisioning.h"
#include "test_support.h"

#include <algorithm>

namespace {

const char *const URL = "http://files.quarlix.test:88/quarlix/fw/bin/adb.exe";
const char *const TARGET = "bin\\adb.exe";
const char *const TEMP = "bin\\adb.exe.tmp";
const char *const LABEL = "正在下载 bin\\adb.exe";
const unsigned long long KIB = 1024;
const unsigned long long MIB = 1024 * 1024;

// A body of the given size whose digest is left unpinned, so that only the
// watch can refuse it.
std::string body_of(unsigned long long size) {
    return std::string(size, 'q');
}

// The program's clock when the download ended: the fake's clock only moves
// by the waits for a paced download, which is what a stop is timed by.
unsigned long long seconds_waited() {
    unsigned long long waits =
        fake::calls_of("wait ").size() + fake::calls_of("wait_transfer ").size();
    return waits * 100 / 1000;
}

std::string log_text() {
    return fake::exists("quarlix.log") ? fake::read_file("quarlix.log") : "";
}

struct WatchCase {
    const char *name;
    unsigned long long body_size;
    fake::Pace pace;
    long long pinned_size;
    unsigned long long limit;
    int result;
    // When it ended, in whole seconds of the download's own time (its waits
    // of 100 ms). The program's clock also counts each platform call as a
    // millisecond, so a bound of 60 s falls a little earlier here.
    unsigned long long seconds_from;
    unsigned long long seconds_to;
    // What the log says of how it ended.
    const char *logged;
    // The whole download's time limit, as the update check has one.
    unsigned long long time_limit_ms = 0;
    // The clock moves only by the waits: exact tenths of a second, for the
    // rows that test a bound exactly.
    bool exact_clock = false;
};

class WatchTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        fake::make_dir("bin");
    }
};

// The table of the watch: each download either completes on its own or is
// ended by the bound it broke, and a stopped one leaves no temp file and no
// process, and fails.
TEST_F(WatchTest, EachDownloadIsStoppedByTheBoundItBreaksAndOnlyThen) {
    fake::Pace endless_fast;
    endless_fast.bytes_per_second = 10 * MIB;
    endless_fast.endless = true;
    fake::Pace nothing;
    fake::Pace stall_after_half;
    stall_after_half.bytes_per_second = 100 * KIB;
    stall_after_half.stall_after = 512 * KIB;
    fake::Pace trickle;
    trickle.bytes_per_second = 1 * KIB;
    fake::Pace slow;
    slow.bytes_per_second = 3 * KIB;
    fake::Pace fast;
    fast.bytes_per_second = 1 * MIB;
    fake::Pace asleep;
    asleep.bytes_per_second = 10 * KIB;
    asleep.asleep_at = 30000;
    asleep.asleep_for = 600000;
    fake::Pace at_floor;
    at_floor.bytes_per_second = 2048;
    fake::Pace under_floor;
    under_floor.bytes_per_second = 2040;
    fake::Pace late_two_seconds;
    late_two_seconds.every_wait_late_by = 1900;
    fake::Pace starved;
    starved.every_wait_late_by = 2900;
    fake::Pace stalled_then_asleep = stall_after_half;
    stalled_then_asleep.asleep_at = 50000;
    stalled_then_asleep.asleep_for = 600000;

    const WatchCase cases[] = {
        {"over its pinned size", 22, endless_fast, 22, ROW_SIZE_LIMIT, 0, 0, 0,
         "download: stopped: 1,048,576 bytes, more than the 22 pinned"},
        {"over the limit, no size pinned", 22, endless_fast, SIZE_NOT_PINNED, ROW_SIZE_LIMIT, 0, 6,
         7, "download: stopped: 68,157,440 bytes, more than the 67,108,864 allowed"},
        {"the installer over its limit", 22, endless_fast, SIZE_NOT_PINNED, INSTALLER_SIZE_LIMIT, 0,
         1, 2, "download: stopped: 17,825,792 bytes, more than the 16,777,216 allowed"},
        {"nothing from the start", 22, nothing, 22, ROW_SIZE_LIMIT, 0, 57, 60,
         "download: stopped: 0 KiB in the last 60 s, 0 bytes in all"},
        {"half, then nothing", 1 * MIB, stall_after_half, 1 * MIB, ROW_SIZE_LIMIT, 0, 61, 65,
         "KiB in the last 60 s, 524,288 bytes in all"},
        {"a trickle below 2 KiB/s", 1 * MIB, trickle, 1 * MIB, ROW_SIZE_LIMIT, 0, 57, 60,
         "KiB in the last 60 s"},
        {"slow, but above the rate, for minutes", 600 * KIB, slow, 600 * KIB, ROW_SIZE_LIMIT, 1,
         199, 200, "download: 614,400 bytes in "},
        {"an ordinary download", 3 * MIB, fast, 3 * MIB, ROW_SIZE_LIMIT, 1, 2, 3,
         "download: 3,145,728 bytes in "},
        // Asleep, the computer runs nothing: the download is not to blame.
        {"the computer sleeps for ten minutes", 1 * MIB, asleep, 1 * MIB, ROW_SIZE_LIMIT, 1, 102,
         103, "download: no reading for 6001"},
        // The bounds exactly: 122,880 bytes in the last 60 s, judged from
        // the 60th second on.
        {"exactly the floor, 2,048 B/s, for minutes", 250 * KIB, at_floor, 250 * KIB,
         ROW_SIZE_LIMIT, 1, 125, 125, "download: 256,000 bytes in 124.9 s", 0, true},
        {"just under the floor, 2,040 B/s", 1 * MIB, under_floor, 1 * MIB, ROW_SIZE_LIMIT, 0, 60,
         60, "download: stopped: 119 KiB in the last 60 s, 122,400 bytes in all", 0, true},
        // A reading 2 s after the one before is an ordinary one; only a later
        // one is a gap, which counts as one second however long it was.
        {"nothing, each reading exactly 2,000 ms late", 22, late_two_seconds, 22, ROW_SIZE_LIMIT, 0,
         3, 3, "download: stopped: 0 KiB in the last 60 s", 0, true},
        {"nothing, starved: each reading 3 s late", 22, starved, 22, ROW_SIZE_LIMIT, 0, 6, 6,
         "download: no reading for 3000 ms, counted as one second of the rate", 0, true},
        // The seconds before a sleep stay in the window.
        {"half, then nothing, then a sleep", 1 * MIB, stalled_then_asleep, 1 * MIB, ROW_SIZE_LIMIT,
         0, 64, 66, "KiB in the last 60 s, 524,288 bytes in all", 0, true},
        // However steadily it comes, the update check has 90 s.
        {"steady, past a time limit of 90 s", 16 * MIB, slow, SIZE_NOT_PINNED, INSTALLER_SIZE_LIMIT,
         0, 90, 90, "download: stopped: 276,480 bytes in 90 s, the time it is allowed", 90000,
         true},
    };
    // Each case through PowerShell, and through the program's own download
    // where PowerShell is blocked: the same bounds hold either way. Only a
    // PowerShell that received nothing at all is followed by the own
    // download, which the same answer then stops again.
    for (fake::PowerShell powershell : {fake::PowerShell::AS_SERVED, fake::PowerShell::FAILS}) {
        bool own = powershell == fake::PowerShell::FAILS;
        for (const WatchCase &c : cases) {
            std::string name = std::string(c.name) + (own ? ", PowerShell blocked" : "");
            fake::reset();
            fake::make_dir("bin");
            fake::write_file("quarlix.log", "");
            open_log("TEST");
            fake::set_powershell(powershell);
            fake::set_clock_by_waits_only(c.exact_clock);
            fake::serve_paced(URL, body_of(c.body_size), c.pace);
            Expected expected = {nullptr, c.pinned_size, c.limit, c.time_limit_ms};
            EXPECT_EQ(download_file(URL, TARGET, LABEL, expected, InUse::MOVE_ASIDE), c.result)
                << name;
            EXPECT_FALSE(fake::exists(TEMP)) << name;
            EXPECT_EQ(fake::open_job_count(), 0) << name;
            EXPECT_EQ(fake::open_transfer_count(), 0) << name;
            bool stopped = c.result == 0;
            bool nothing = c.pace.bytes_per_second == 0;
            std::size_t jobs_ended = stopped && !own ? 1 : 0;
            std::size_t transfers_ended = stopped && (own || nothing) ? 1 : 0;
            EXPECT_EQ(fake::ended_jobs().size(), jobs_ended) << name;
            EXPECT_EQ(fake::ended_transfers().size(), transfers_ended) << name;
            EXPECT_EQ(fake::exists(TARGET), !stopped) << name;
            if (!stopped) {
                EXPECT_EQ(fake::read_file(TARGET), body_of(c.body_size)) << name;
            }
            unsigned long long attempts = jobs_ended + transfers_ended > 1 ? 2 : 1;
            EXPECT_GE(seconds_waited(), c.seconds_from * attempts) << name;
            EXPECT_LE(seconds_waited(), c.seconds_to * attempts) << name;
            EXPECT_NE(log_text().find(c.logged), std::string::npos) << name << "\n" << log_text();
            if (stopped) {
                // Ended first, then closed, and only then the temp file goes.
                const char *end = own ? "end_transfer " : "end_job ";
                const char *close = own ? "close_transfer " : "close_job ";
                const std::vector<std::string> &calls = fake::calls();
                std::size_t ended = calls.size();
                std::size_t closed = calls.size();
                std::size_t removed = calls.size();
                for (std::size_t i = 0; i < calls.size(); i++) {
                    if (calls[i].rfind(end, 0) == 0 && ended == calls.size()) {
                        ended = i;
                    } else if (calls[i].rfind(close, 0) == 0 && closed == calls.size()) {
                        closed = i;
                    } else if (calls[i] == std::string("remove ") + TEMP && closed < i &&
                               removed == calls.size()) {
                        removed = i;
                    }
                }
                EXPECT_LT(ended, closed) << name;
                EXPECT_LT(closed, removed) << name;
                EXPECT_LT(removed, calls.size()) << name;
            }
        }
    }
}

// How far the download got when it was stopped for its size: past the bound
// by no more than one reading's worth (a tenth of a second).
TEST_F(WatchTest, ASizeBoundOvershootsByOneReadingAtMost) {
    fake::Pace endless;
    endless.bytes_per_second = 100 * MIB;
    endless.endless = true;
    fake::write_file("quarlix.log", "");
    open_log("TEST");
    fake::serve_paced(URL, "", endless);
    Expected expected = {nullptr, 1 * MIB, ROW_SIZE_LIMIT};
    EXPECT_EQ(download_file(URL, TARGET, LABEL, expected, InUse::MOVE_ASIDE), 0);
    // Ten readings a second: the first one, after 100 ms, finds 10 MiB.
    EXPECT_EQ(fake::calls_of("wait ").size(), 1u);
    EXPECT_NE(log_text().find("stopped: 10,485,760 bytes, more than the 1,048,576 pinned"),
              std::string::npos)
        << log_text();
}

// A stopped runtime file stops the run with its row's message; a stopped
// installer download only means that no update came.
TEST_F(WatchTest, AStoppedDownloadFailsLikeAnyOther) {
    fake::Pace endless;
    endless.bytes_per_second = 10 * MIB;
    endless.endless = true;
    place_runtime_files();
    fake::remove_path(RUNTIME_ROWS[5].local_path);
    fake::serve_paced(RUNTIME_ROWS[5].url, "", endless);
    try {
        update_files();
        ADD_FAILURE() << "the file check went on";
    } catch (const fake::ExitCalled &exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_NE(fake::console().find("下载必要的运行文件失败6\n"), std::string::npos);
    EXPECT_FALSE(fake::exists("mod\\slm3_mmi.zip.tmp"));
    EXPECT_EQ(fake::open_job_count(), 0);

    fake::reset();
    fake::set_program_path("C:\\Quarlix\\quarlix.exe");
    fake::write_file("C:\\Quarlix\\quarlix.exe", "running program");
    fake::serve_paced(VERCHECK_URL, "", endless);
    fake::set_signature_valid(true);
    EXPECT_EQ(self_update(), 0);
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp"));
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp.tmp"));
    EXPECT_EQ(fake::ended_jobs().size(), 1u);
    EXPECT_EQ(fake::open_job_count(), 0);
    EXPECT_EQ(fake::console(), "");
}

// A job that cannot be made runs nothing of PowerShell; the program's own
// download is then the one that runs, and without it the download fails.
TEST_F(WatchTest, WithoutItsJobNoPowerShellRuns) {
    for (bool own_starts : {true, false}) {
        fake::reset();
        fake::make_dir("bin");
        fake::serve(URL, "content of bin\\adb.exe");
        fake::fail_call("job " + download_line(URL, TEMP));
        if (!own_starts) {
            fake::fail_call(std::string("transfer ") + URL);
        }
        Expected expected = {nullptr, SIZE_NOT_PINNED, ROW_SIZE_LIMIT};
        EXPECT_EQ(download_file(URL, TARGET, LABEL, expected, InUse::MOVE_ASIDE), own_starts);
        EXPECT_TRUE(fake::calls_of("wait ").empty());
        EXPECT_EQ(fake::calls_of("wait_transfer ").size(), own_starts ? 1u : 0u);
        EXPECT_EQ(fake::exists(TARGET), own_starts);
        EXPECT_FALSE(fake::exists(TEMP));
    }
}

// The text with blanks up to 67 columns.
std::string padded(const std::string &text) {
    return text + std::string(67 - count_columns(text.c_str()), ' ');
}

// What a console window shows once the text is drawn: a carriage return
// goes back to the start of the line, and what follows covers what was
// there, column by column (a CJK character takes two). Trailing blanks are
// dropped.
std::string render(const std::string &console) {
    std::string shown;
    // One cell per column: a character, or empty where the wide character
    // before it reaches.
    std::vector<std::string> cells;
    std::size_t column = 0;
    auto finish = [&shown, &cells] {
        std::string line;
        for (const std::string &cell : cells) {
            line += cell;
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        shown += line;
    };
    for (std::size_t i = 0; i < console.size();) {
        unsigned char lead = static_cast<unsigned char>(console[i]);
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        std::string character = console.substr(i, length);
        i += length;
        if (character == "\r") {
            column = 0;
        } else if (character == "\n") {
            finish();
            shown += '\n';
            cells.clear();
            column = 0;
        } else {
            std::size_t width = count_columns(character.c_str());
            for (std::size_t k = 0; k < width; k++) {
                std::string cell = k == 0 ? character : "";
                if (column < cells.size()) {
                    cells[column] = cell;
                } else {
                    cells.push_back(cell);
                }
                column++;
            }
        }
    }
    finish();
    return shown;
}

// On a console one line shows how far the download is, about twice a
// second, always as wide as the console less one column; it is cleared at
// the end, so the window reads as if it had never been there. Without a
// console nothing extra is written.
TEST_F(WatchTest, TheProgressLineIsShownOnAConsoleOnlyAndLeavesNoTrace) {
    fake::Pace pace;
    pace.bytes_per_second = 100 * KIB;
    for (bool console : {false, true}) {
        fake::reset();
        place_runtime_files();
        fake::remove_path("mod\\slm3_zte_mifi");
        const RuntimeRow &row = RUNTIME_ROWS[4];
        fake::serve_paced(row.url, pinned_content(row), pace);
        fake::set_console_output(console);
        update_files();
        std::vector<std::string> posts = fake::calls_of("post ");
        if (!console) {
            EXPECT_TRUE(posts.empty());
            EXPECT_EQ(fake::console(), "正在检查文件......\n文件检查完成\n");
            continue;
        }
        // The body is tiny: it is there at the first reading.
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts.back(), "\r" + std::string(67, ' ') + "\r");
        EXPECT_EQ(render(fake::console()), "正在检查文件......\n文件检查完成\n");
    }

    // A download of 3 s: a line at the start, then every half second.
    fake::reset();
    fake::make_dir("bin");
    fake::set_console_output(true);
    fake::serve_paced(URL, body_of(300 * KIB), pace);
    Expected expected = {nullptr, 300 * KIB, ROW_SIZE_LIMIT};
    EXPECT_EQ(download_file(URL, TARGET, LABEL, expected, InUse::MOVE_ASIDE), 1);
    std::vector<std::string> posts = fake::calls_of("post ");
    ASSERT_GE(posts.size(), 6u);
    EXPECT_LE(posts.size(), 8u);
    EXPECT_EQ(posts.front(), "\r" + padded("正在下载 bin\\adb.exe  0.0 MB / 0.2 MB"));
    EXPECT_EQ(posts[posts.size() - 2], "\r" + padded("正在下载 bin\\adb.exe  0.2 MB / 0.2 MB"));
    for (const std::string &post : posts) {
        EXPECT_EQ(count_columns(post.c_str() + 1), (post == posts.back() ? 68u : 67u)) << post;
    }
    EXPECT_EQ(render(fake::console()), "");
}

// Whatever the row and the sizes, the line fits the console: 67 columns,
// the label first.
TEST_F(WatchTest, TheProgressLineNeverOutgrowsTheConsole) {
    const unsigned long long received[] = {0, 1, 1048575, 1258291, 64 * MIB, 999999999999999ULL};
    const long long totals[] = {SIZE_NOT_PINNED, 0, 6186598, 999999999999999LL};
    std::vector<std::string> labels = {"正在检查更新"};
    for (const RuntimeRow &row : RUNTIME_ROWS) {
        labels.push_back(std::string("正在下载 ") + row.local_path);
    }
    for (const std::string &label : labels) {
        for (unsigned long long bytes : received) {
            for (long long total : totals) {
                char line[256];
                ASSERT_TRUE(
                    compose_progress_line(label.c_str(), bytes, total, 67, line, sizeof line));
                EXPECT_EQ(line[0], '\r');
                EXPECT_EQ(count_columns(line + 1), 67u) << line + 1;
                EXPECT_EQ(std::string(line + 1).substr(0, label.size()), label);
            }
        }
    }
    char line[256];
    ASSERT_TRUE(
        compose_progress_line("正在下载 bin\\adb.exe", 1258291, 6186598, 67, line, sizeof line));
    EXPECT_EQ(std::string(line), "\r" + padded("正在下载 bin\\adb.exe  1.2 MB / 5.9 MB"));
    ASSERT_TRUE(
        compose_progress_line("正在检查更新", 1258291, SIZE_NOT_PINNED, 67, line, sizeof line));
    EXPECT_EQ(std::string(line), "\r" + padded("正在检查更新  1.2 MB"));
    // A buffer too small is refused, never overrun.
    char small[40];
    EXPECT_FALSE(compose_progress_line("正在下载 bin\\adb.exe", 1, 2, 67, small, sizeof small));
}

// The progress line reads UTF-8 by the log's strict rules: what the log
// writes as \xNN counts one column a byte, and is copied into the line as it
// is, so the padding still ends at the console's last column but one.
TEST(ProgressLineText, ABytePastStrictUtf8CountsOneColumn) {
    struct Case {
        const char *what;
        const char *text;
        std::size_t columns;
    } cases[] = {
        {"CJK, two each", "中文", 4},
        {"past the Basic Multilingual Plane, wide", "\xf0\xa0\x80\x80", 2},
        {"a lone continuation byte",
         "a\x80"
         "b",
         3},
        {"a cut sequence", "\xe4\xb8", 2},
        {"an overlong two-byte slash", "\xc0\xaf", 2},
        {"an overlong three-byte slash", "\xe0\x80\xaf", 3},
        {"a surrogate", "\xed\xa0\x80", 3},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 4},
        {"a five-byte lead", "\xf8\x88\x80\x80\x80", 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(count_columns(c.text), c.columns) << c.what;
        char line[256];
        ASSERT_TRUE(compose_progress_line(c.text, 0, SIZE_NOT_PINNED, 67, line, sizeof line))
            << c.what;
        std::string expected = std::string(c.text) + "  0.0 MB";
        expected += std::string(67 - c.columns - 8, ' ');
        EXPECT_EQ(std::string(line), "\r" + expected) << c.what;
    }
}

// The line is one column narrower than the console's rows, so the cursor
// never wraps to the next row; a console too narrow for it gets none.
TEST_F(WatchTest, TheProgressLineFitsTheWindow) {
    struct WidthCase {
        unsigned console_columns;
        // Columns of each line; 0 for no line at all.
        std::size_t line_columns;
    };
    const WidthCase cases[] = {{120, 67}, {68, 67}, {60, 59}, {40, 39}, {39, 0}, {1, 0}};
    fake::Pace pace;
    pace.bytes_per_second = 100 * KIB;
    for (const WidthCase &c : cases) {
        fake::reset();
        fake::make_dir("bin");
        fake::set_console_output(true);
        fake::set_console_columns(c.console_columns);
        fake::serve_paced(URL, body_of(300 * KIB), pace);
        Expected expected = {nullptr, 300 * KIB, ROW_SIZE_LIMIT};
        EXPECT_EQ(download_file(URL, TARGET, LABEL, expected, InUse::MOVE_ASIDE), 1);
        std::vector<std::string> posts = fake::calls_of("post ");
        EXPECT_EQ(posts.empty(), c.line_columns == 0) << c.console_columns;
        for (const std::string &post : posts) {
            // The clearing line ends in a second carriage return.
            std::size_t ends = post.back() == '\r' ? 1 : 0;
            EXPECT_EQ(count_columns(post.c_str() + 1), c.line_columns + ends)
                << c.console_columns << ": " << post;
            EXPECT_LT(count_columns(post.c_str() + 1) - ends, c.console_columns);
        }
        EXPECT_EQ(render(fake::console()), "") << c.console_columns;
    }
}

// Every runtime file in place but `row`'s, with the log open, for a file
// check that fetches that row alone.
void leave_out_row(int row) {
    place_runtime_files();
    fake::remove_path(RUNTIME_ROWS[row - 1].local_path);
    fake::write_file("quarlix.log", "");
    open_log("TEST");
}

// A row without a pinned size may grow to 64 MiB, not the installer's 16;
// a row with one is refused by its size when it comes short, before its
// digest is looked at.
TEST_F(WatchTest, EachRowIsBoundByItsPinOrTheRowLimit) {
    fake::Pace endless;
    endless.bytes_per_second = 10 * MIB;
    endless.endless = true;
    leave_out_row(8);
    fake::serve_paced(RUNTIME_ROWS[7].url, "", endless);
    EXPECT_EQ(exit_status_of([] { update_files(); }), 1);
    std::string log = log_text();
    EXPECT_NE(log.find("more than the 67,108,864 allowed"), std::string::npos) << log;
    EXPECT_NE(fake::console().find("下载必要的运行文件失败8\n"), std::string::npos);

    fake::reset();
    leave_out_row(1);
    std::string content = pinned_content(RUNTIME_ROWS[0]);
    fake::serve(RUNTIME_ROWS[0].url, content.substr(0, content.size() - 1));
    EXPECT_EQ(exit_status_of([] { update_files(); }), 1);
    log = log_text();
    EXPECT_NE(log.find("download: refused, 21 bytes, 22 pinned"), std::string::npos) << log;
    EXPECT_EQ(fake::calls_of("sha256 bin\\adb.exe.tmp").size(), 0u);
}

// A pinned size of 0 still shows as the whole: "/ 0.0 MB".
TEST_F(WatchTest, AZeroPinShowsAsTheWhole) {
    char line[256];
    ASSERT_TRUE(compose_progress_line("正在下载 bin\\adb.exe", 0, 0, 67, line, sizeof line));
    EXPECT_EQ(std::string(line), "\r" + padded("正在下载 bin\\adb.exe  0.0 MB / 0.0 MB"));
}

} // namespace
