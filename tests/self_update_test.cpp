#include "provisioning/provisioning.h"
#include "test_support.h"

#include <algorithm>

namespace {

const char *const SIGNATURE_WARNING = "[警告]新版本程序签名校验未通过，已跳过更新\n";
const char *const LOCATION_WARNING = "[警告]无法在程序所在位置完成更新，已跳过更新\n";

const char *const PROGRAM = "C:\\Quarlix Tools\\quarlix.exe";

// The program file itself, where the program was started from, from a
// folder on the same drive.
void place_program(const std::string &path) {
    fake::set_program_path(path);
    fake::write_file(path, "running program");
    if (path.size() >= 3 && path[1] == ':') {
        fake::set_working_directory(path.substr(0, 3) + "Users\\user\\Quarlix");
    }
}

std::string script_for(const std::string &script_path) {
    return "@echo off\r\n"
           "timeout /t 2 /nobreak >nul\r\n"
           "move /y \"quarlix_installer.tmp\" \"" +
           script_path +
           "\" >nul\r\n"
           "start \"\" \"" +
           script_path +
           "\"\r\n"
           "del %0\r\n";
}

bool version_check_made() {
    return fake::calls_of("job ") ==
           std::vector<std::string>{download_line(VERCHECK_URL, "quarlix_installer.tmp.tmp")};
}

class SelfUpdateTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        place_program(PROGRAM);
    }
};

void offer_signed_update() {
    fake::serve(VERCHECK_URL, "new program");
    fake::set_signature_valid(true);
}

TEST_F(SelfUpdateTest, NoUpdateOnOfferLeavesNothingBehind) {
    EXPECT_EQ(self_update(), 0);
    EXPECT_TRUE(version_check_made());
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp"));
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp.tmp"));
    EXPECT_FALSE(fake::exists("update.bat"));
    EXPECT_EQ(fake::console(), "");
}

// Without the whole path the script could not name the program.
TEST_F(SelfUpdateTest, WithoutTheWholeProgramPathNothingIsAsked) {
    for (const std::string &path : {std::string(), std::string(1024, 'C')}) {
        fake::reset();
        fake::set_program_path(path);
        offer_signed_update();
        EXPECT_EQ(self_update(), 0);
        EXPECT_TRUE(fake::calls_of("job").empty()) << path.size();
    }
}

TEST_F(SelfUpdateTest, SignedUpdateWritesTheScriptAndHandsOver) {
    fake::write_file("update.bat", "an old script that is longer than the new one, surely......"
                                   "....................................................."
                                   "....................................................."
                                   "....................................................."
                                   ".....................................................");
    offer_signed_update();
    EXPECT_EQ(exit_status_of(self_update), 0);
    EXPECT_EQ(fake::read_file("update.bat"), script_for(PROGRAM));
    EXPECT_EQ(fake::read_file("quarlix_installer.tmp"), "new program");
    // What the script hands over, for the next start to check; also written
    // whole under a temp name first.
    EXPECT_EQ(fake::read_file("quarlix_update.pending"), "2026.1.15.0");
    EXPECT_FALSE(fake::exists("quarlix_update.pending.tmp"));
    EXPECT_EQ(fake::calls_of("verify "),
              std::vector<std::string>{"quarlix_installer.tmp Tolvenar"});
    EXPECT_EQ(fake::calls_of("start "), std::vector<std::string>{"update.bat"});
    // Written whole under a temp name, then given its name in one step.
    EXPECT_EQ(fake::calls_of("replace update.bat.tmp"), std::vector<std::string>{" -> update.bat"});
    EXPECT_FALSE(fake::exists("update.bat.tmp"));
    EXPECT_EQ(fake::calls().back(), "exit 0");
    EXPECT_EQ(fake::console(), "");
    // The folder was shown to take new files, and the probe is gone again.
    EXPECT_EQ(fake::calls_of("probe "),
              std::vector<std::string>{"C:\\Quarlix Tools\\quarlix_update_probe.tmp"});
    EXPECT_FALSE(fake::exists("C:\\Quarlix Tools\\quarlix_update_probe.tmp"));
    EXPECT_EQ(fake::read_file(PROGRAM), "running program");
}

// A probe left by an earlier build (killed between creating and removing
// it) is removed, and the update goes ahead; the new probe never stays.
TEST_F(SelfUpdateTest, ALeftoverProbeIsRemovedAndTheUpdateGoesAhead) {
    fake::write_file("C:\\Quarlix Tools\\quarlix_update_probe.tmp", "");
    offer_signed_update();
    EXPECT_EQ(exit_status_of(self_update), 0);
    EXPECT_EQ(fake::read_file("update.bat"), script_for(PROGRAM));
    EXPECT_FALSE(fake::exists("C:\\Quarlix Tools\\quarlix_update_probe.tmp"));
    EXPECT_EQ(fake::console(), "");
}

// Both names point at the same drive however they are written.
TEST_F(SelfUpdateTest, TheSameDriveInAnotherCaseIsTheSameVolume) {
    fake::set_working_directory("c:\\Users\\user\\Quarlix");
    offer_signed_update();
    EXPECT_EQ(exit_status_of(self_update), 0);
    EXPECT_EQ(fake::console(), "");
}

struct VolumeCase {
    const char *name;
    std::function<void()> script;
    bool handed_over;
};

// The script's move is a rename only on one volume. Which volume a path lies
// on is what the opened file and folder report, not what their names say:
// one volume has many names, and a folder of one drive can lead to another.
TEST_F(SelfUpdateTest, TheSameVolumeIsToldByItsSerialNumberNotByName) {
    const VolumeCase cases[] = {
        {"the working folder on the same volume under a second drive letter",
         [] {
             fake::set_volume("S:\\", fake::drive_serial('C'));
             fake::set_working_directory("S:\\Users\\user\\Quarlix");
         },
         true},
        {"the working folder named by the volume's GUID path",
         [] {
             fake::set_volume("\\\\?\\Volume{5e1f}\\", fake::drive_serial('C'));
             fake::set_working_directory("\\\\?\\Volume{5e1f}\\Users\\user\\Quarlix");
         },
         true},
        {"the working folder a junction onto another volume",
         [] { fake::set_volume("C:\\Users\\user\\Quarlix", fake::drive_serial('D')); }, false},
        {"the program in a folder another volume is mounted on",
         [] { fake::set_volume("C:\\Quarlix Tools\\", 0x5A5A0001); }, false},
        {"the working folder in a folder another volume is mounted on",
         [] { fake::set_volume("C:\\Users\\", 0x5A5A0001); }, false},
        {"the program's volume unknown",
         [] { fake::fail_call("volume_serial C:\\Quarlix Tools\\quarlix.exe"); }, false},
        {"the working folder's volume unknown",
         [] { fake::fail_call("volume_serial C:\\Users\\user\\Quarlix"); }, false},
    };
    for (const VolumeCase &c : cases) {
        fake::reset();
        place_program(PROGRAM);
        offer_signed_update();
        c.script();
        int status = exit_status_of(self_update);
        EXPECT_TRUE(version_check_made()) << c.name;
        // Asked of the opened program file, never worked out from its name.
        EXPECT_EQ(fake::calls_of("volume_serial ").front(), PROGRAM) << c.name;
        if (c.handed_over) {
            EXPECT_EQ(status, 0) << c.name;
            EXPECT_EQ(fake::console(), "") << c.name;
            EXPECT_EQ(fake::read_file("update.bat"), script_for(PROGRAM)) << c.name;
        } else {
            EXPECT_EQ(status, -1) << c.name;
            EXPECT_EQ(fake::console(), LOCATION_WARNING) << c.name;
            EXPECT_FALSE(fake::exists("update.bat")) << c.name;
            EXPECT_FALSE(fake::exists("quarlix_installer.tmp")) << c.name;
        }
    }
}

TEST_F(SelfUpdateTest, PercentSignsOfThePathStandForThemselves) {
    place_program("C:\\100%\\%PATH%\\quarlix.exe");
    offer_signed_update();
    EXPECT_EQ(exit_status_of(self_update), 0);
    EXPECT_EQ(fake::read_file("update.bat"), script_for("C:\\100%%\\%%PATH%%\\quarlix.exe"));
}

// In the double-byte code pages the second byte of a character can be "\" or
// "|". The path is judged and split as UTF-16 and reaches the script as the
// code page's exact bytes.
struct CodePageCase {
    const char *name;
    unsigned code_page;
    const char *path;
    const char *script_path; // the path's bytes in that code page
    const char *probe;
};

TEST_F(SelfUpdateTest, MultibytePathsAreJudgedAsCharacters) {
    const CodePageCase cases[] = {
        {"936: 東 is 96 7C", 936, "D:\\廣東\\quarlix.exe", "D:\\\x8f\x56\x96\x7c\\quarlix.exe",
         "D:\\廣東\\quarlix_update_probe.tmp"},
        {"950: 功 is A5 5C", 950, "D:\\Tools\\功能.exe", "D:\\Tools\\\xa5\x5c\xaf\xe0.exe",
         "D:\\Tools\\quarlix_update_probe.tmp"},
        {"932: ソ and 表 end in 5C", 932, "D:\\ソフト\\表.exe",
         "D:\\\x83\x5c\x83\x74\x83\x67\\\x95\x5c.exe", "D:\\ソフト\\quarlix_update_probe.tmp"},
        {"65001: the system-wide UTF-8 option", 65001, "D:\\工具\\quarlix.exe",
         "D:\\工具\\quarlix.exe", "D:\\工具\\quarlix_update_probe.tmp"},
    };
    for (const CodePageCase &c : cases) {
        fake::reset();
        fake::set_code_pages(c.code_page, c.code_page);
        place_program(c.path);
        offer_signed_update();
        EXPECT_EQ(exit_status_of(self_update), 0) << c.name;
        EXPECT_TRUE(version_check_made()) << c.name;
        EXPECT_EQ(fake::calls_of("probe "), std::vector<std::string>{c.probe}) << c.name;
        EXPECT_EQ(fake::read_file("update.bat"), script_for(c.script_path)) << c.name;
        EXPECT_EQ(fake::console(), "") << c.name;
    }
}

struct RefusedCase {
    const char *name;
    std::function<void()> script;
    const char *warning;
};

// Each refused update is asked for, then removed, and the wizard goes on.
TEST_F(SelfUpdateTest, RefusedUpdatesAreRemovedAndTheWizardGoesOn) {
    const RefusedCase cases[] = {
        {"not signed by the publisher", [] { fake::set_signature_valid(false); },
         SIGNATURE_WARNING},
        {"folder takes no new file",
         [] { fake::fail_call("probe C:\\Quarlix Tools\\quarlix_update_probe.tmp"); },
         LOCATION_WARNING},
        {"program file read-only", [] { fake::set_read_only(PROGRAM); }, LOCATION_WARNING},
        {"path outside the OEM code page",
         [] {
             place_program("C:\\Programme\\Grüß\\quarlix.exe");
             fake::set_code_pages(850, 1252);
         },
         LOCATION_WARNING},
        {"folder the ANSI code page cannot hold",
         [] {
             place_program("C:\\工具\\quarlix.exe");
             fake::set_code_pages(437, 1252);
         },
         LOCATION_WARNING},
        {"path with ?", [] { place_program("C:\\Tools\\quarlix?v2.exe"); }, LOCATION_WARNING},
        {"path with *", [] { place_program("C:\\Tools\\*.exe"); }, LOCATION_WARNING},
        {"path with a quote", [] { place_program("C:\\To\"ols\\quarlix.exe"); }, LOCATION_WARNING},
        {"path with |", [] { place_program("C:\\To|ols\\quarlix.exe"); }, LOCATION_WARNING},
        {"path with a TAB", [] { place_program("C:\\To\tols\\quarlix.exe"); }, LOCATION_WARNING},
        {"path without a folder", [] { place_program("quarlix.exe"); }, LOCATION_WARNING},
        // An access rule that denies deleting it, or a program holding it
        // without delete sharing: the script's move would fail.
        {"program file cannot be opened for deletion",
         [] { fake::fail_call("open_for_deletion C:\\Quarlix Tools\\quarlix.exe"); },
         LOCATION_WARNING},
        // The script's move would copy across volumes.
        {"started from another drive",
         [] { fake::set_working_directory("D:\\Users\\user\\Quarlix"); }, LOCATION_WARNING},
        {"volume of the program cannot be had",
         [] { fake::fail_call("volume_serial C:\\Quarlix Tools\\quarlix.exe"); }, LOCATION_WARNING},
        {"volume of the working folder cannot be had",
         [] { fake::fail_call("volume_serial C:\\Users\\user\\Quarlix"); }, LOCATION_WARNING},
        {"working folder cannot be had", [] { fake::set_working_directory(""); }, LOCATION_WARNING},
        {"a folder of the probe's name",
         [] { fake::make_dir("C:\\Quarlix Tools\\quarlix_update_probe.tmp"); }, LOCATION_WARNING},
        {"a file of the probe's name that cannot be removed",
         [] {
             fake::write_file("C:\\Quarlix Tools\\quarlix_update_probe.tmp", "held");
             fake::fail_call("remove_wide C:\\Quarlix Tools\\quarlix_update_probe.tmp");
         },
         LOCATION_WARNING},
        {"a read-only probe left behind whose attribute stays",
         [] {
             fake::write_file("C:\\Quarlix Tools\\quarlix_update_probe.tmp", "");
             fake::set_read_only("C:\\Quarlix Tools\\quarlix_update_probe.tmp");
             fake::fail_call("writable C:\\Quarlix Tools\\quarlix_update_probe.tmp");
         },
         LOCATION_WARNING},
    };
    for (const RefusedCase &c : cases) {
        fake::reset();
        place_program(PROGRAM);
        offer_signed_update();
        c.script();
        EXPECT_EQ(exit_status_of(self_update), -1) << c.name;
        EXPECT_TRUE(version_check_made()) << c.name;
        EXPECT_EQ(fake::console(), c.warning) << c.name;
        EXPECT_FALSE(fake::exists("quarlix_installer.tmp")) << c.name;
        EXPECT_FALSE(fake::exists("update.bat")) << c.name;
        EXPECT_FALSE(fake::exists("update.bat.tmp")) << c.name;
        EXPECT_TRUE(fake::calls_of("start").empty()) << c.name;
    }
}

// Best fit would turn ＱＬ into QL: a folder that exists and takes a file,
// holding another program that the script would replace and start.
TEST_F(SelfUpdateTest, BestFitWouldNameAnotherProgram) {
    place_program("D:\\ＱＬ\\quarlix.exe");
    fake::write_file("D:\\QL\\quarlix.exe", "another program");
    fake::set_code_pages(1252, 1252);
    offer_signed_update();
    EXPECT_EQ(exit_status_of(self_update), -1);
    EXPECT_EQ(fake::console(), LOCATION_WARNING);
    EXPECT_FALSE(fake::exists("update.bat"));
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp"));
    EXPECT_EQ(fake::read_file("D:\\QL\\quarlix.exe"), "another program");
    EXPECT_TRUE(fake::calls_of("probe").empty());
}

TEST_F(SelfUpdateTest, NonAsciiPathIsFineWhenBothCodePagesAgree) {
    place_program("C:\\工具\\quarlix.exe");
    fake::set_code_pages(936, 936);
    offer_signed_update();
    EXPECT_EQ(exit_status_of(self_update), 0);
    EXPECT_EQ(fake::read_file("update.bat"), script_for("C:\\\xb9\xa4\xbe\xdf\\quarlix.exe"));
}

struct ScriptFailureCase {
    const char *name;
    std::function<void()> script;
};

// A hand-over that does not happen leaves nothing of the update: no script,
// no record, and no installer that nothing would ever start.
TEST_F(SelfUpdateTest, ScriptFailuresLeaveNothingAndKeepTheOldProgramRunning) {
    const ScriptFailureCase cases[] = {
        {"script cannot be opened", [] { fake::fail_create_text_file("update.bat.tmp"); }},
        {"script cannot be written", [] { fake::fail_write_text_file("update.bat.tmp"); }},
        {"script cannot be closed", [] { fake::fail_close_text_file("update.bat.tmp"); }},
        {"script cannot take its name",
         [] { fake::fail_call("replace update.bat.tmp -> update.bat"); }},
        {"script cannot be started", [] { fake::set_start_succeeds(false); }},
        {"record cannot be opened",
         [] { fake::fail_create_text_file("quarlix_update.pending.tmp"); }},
        {"record cannot be written",
         [] { fake::fail_write_text_file("quarlix_update.pending.tmp"); }},
        {"record cannot take its name",
         [] { fake::fail_call("replace quarlix_update.pending.tmp -> quarlix_update.pending"); }},
    };
    for (const ScriptFailureCase &c : cases) {
        fake::reset();
        place_program(PROGRAM);
        offer_signed_update();
        c.script();
        EXPECT_EQ(exit_status_of([] { EXPECT_EQ(self_update(), 0); }), -1) << c.name;
        EXPECT_FALSE(fake::exists("update.bat")) << c.name;
        EXPECT_FALSE(fake::exists("update.bat.tmp")) << c.name;
        // Without a hand-over there is nothing for the next start to check.
        EXPECT_FALSE(fake::exists("quarlix_update.pending")) << c.name;
        EXPECT_FALSE(fake::exists("quarlix_update.pending.tmp")) << c.name;
        EXPECT_FALSE(fake::exists("quarlix_installer.tmp")) << c.name;
        EXPECT_EQ(fake::console(), "") << c.name;
    }
}

struct VersionCase {
    const char *name;
    std::vector<unsigned> offered; // empty: no version resource
    bool installed;
};

// This build is 2025.12.2.0. Only a newer program is handed over; any other
// is removed without a word, as when the service has no update.
TEST_F(SelfUpdateTest, OnlyANewerProgramIsInstalled) {
    const VersionCase cases[] = {
        {"newer", {2026, 1, 15, 0}, true},
        {"newer by the fourth number", {2025, 12, 2, 1}, true},
        {"newer by the second number, smaller third", {2025, 13, 0, 0}, true},
        {"the same", {2025, 12, 2, 0}, false},
        {"older", {2025, 11, 30, 0}, false},
        {"older by the first number, larger others", {2024, 65535, 65535, 65535}, false},
        {"no version resource", {}, false},
    };
    for (const VersionCase &c : cases) {
        fake::reset();
        place_program(PROGRAM);
        offer_signed_update();
        fake::set_file_version("quarlix_installer.tmp", c.offered);
        int status = exit_status_of(self_update);
        EXPECT_TRUE(version_check_made()) << c.name;
        EXPECT_EQ(fake::console(), "") << c.name;
        if (c.installed) {
            EXPECT_EQ(status, 0) << c.name;
            EXPECT_TRUE(fake::exists("update.bat")) << c.name;
        } else {
            EXPECT_EQ(status, -1) << c.name;
            EXPECT_FALSE(fake::exists("quarlix_installer.tmp")) << c.name;
            EXPECT_FALSE(fake::exists("update.bat")) << c.name;
            EXPECT_FALSE(fake::exists("quarlix_update.pending")) << c.name;
            EXPECT_TRUE(fake::calls_of("start").empty()) << c.name;
        }
    }
}

// The signature is judged first: an unsigned program gets its warning
// whatever version it claims.
TEST_F(SelfUpdateTest, TheSignatureIsCheckedBeforeTheVersion) {
    fake::serve(VERCHECK_URL, "new program");
    fake::set_signature_valid(false);
    fake::set_file_version("quarlix_installer.tmp", {2025, 1, 1, 0});
    EXPECT_EQ(exit_status_of(self_update), -1);
    EXPECT_EQ(fake::console(), SIGNATURE_WARNING);
    EXPECT_TRUE(fake::calls_of("version").empty());
}

struct RecordCase {
    const char *name;
    bool has_record;
    std::string record;
    bool hand_over_failed;
};

// The record of the last hand-over tells the program that starts next
// whether the script put the new version in place. The new program finds
// its own version (or an older one); the old program, started again by a
// script whose move failed, finds a newer one.
TEST_F(SelfUpdateTest, ARecordedHandOverThatFailedIsNotRepeated) {
    using namespace std::string_literals;
    const RecordCase cases[] = {
        {"no record", false, "", false},
        {"worked: this very version", true, "2025.12.2.0", false},
        {"worked: with CR LF", true, "2025.12.2.0\r\n", false},
        {"worked: with LF", true, "2025.12.2.0\n", false},
        {"an older version", true, "2025.1.1.0", false},
        {"failed: a newer version", true, "2026.1.15.0", true},
        {"failed: newer by the fourth number", true, "2025.12.2.1", true},
        {"not a version: empty", true, "", true},
        {"not a version: three numbers", true, "2025.12.2", true},
        {"not a version: five numbers", true, "2025.12.2.0.0", true},
        // Older but for the number that is out of range.
        {"not a version: a number too large", true, "2025.12.1.65536", true},
        {"not a version: two line ends", true, "2025.12.2.0\n\n", true},
        {"not a version: a blank", true, "2025.12.2.0 ", true},
        {"not a version: a NUL inside", true, "2025.12.2.0\0x"s, true},
        // This very version but for zeros no version text needs.
        {"not a version: longer than any version", true, std::string(30, '0') + "2025.12.2.0",
         true},
    };
    for (const RecordCase &c : cases) {
        fake::reset();
        place_program(PROGRAM);
        offer_signed_update();
        fake::write_file("quarlix_installer.tmp", "installer of the failed hand-over");
        if (c.has_record) {
            fake::write_file("quarlix_update.pending", c.record);
        }
        int status = exit_status_of(self_update);
        if (c.hand_over_failed) {
            EXPECT_EQ(status, -1) << c.name;
            EXPECT_EQ(fake::console(), LOCATION_WARNING) << c.name;
            // The service is not asked at this start; the next one asks.
            EXPECT_TRUE(fake::calls_of("job").empty()) << c.name;
            EXPECT_FALSE(fake::exists("quarlix_installer.tmp")) << c.name;
            EXPECT_FALSE(fake::exists("quarlix_update.pending")) << c.name;
            EXPECT_FALSE(fake::exists("update.bat")) << c.name;
        } else {
            EXPECT_EQ(status, 0) << c.name;
            EXPECT_TRUE(version_check_made()) << c.name;
            EXPECT_EQ(fake::console(), "") << c.name;
            EXPECT_EQ(fake::read_file("quarlix_update.pending"), "2026.1.15.0") << c.name;
        }
    }
}

// A record that cannot be read counts as a failed hand-over: asking again
// could only repeat it.
TEST_F(SelfUpdateTest, AnUnreadableRecordCountsAsAFailedHandOver) {
    offer_signed_update();
    fake::write_file("quarlix_update.pending", "2025.12.2.0");
    fake::fail_call("read_file quarlix_update.pending");
    EXPECT_EQ(exit_status_of(self_update), -1);
    EXPECT_EQ(fake::console(), LOCATION_WARNING);
    EXPECT_TRUE(fake::calls_of("job").empty());
    EXPECT_FALSE(fake::exists("quarlix_update.pending"));
}

// A read-only record is still removed, so it tells its story once.
TEST_F(SelfUpdateTest, AReadOnlyRecordIsStillRemoved) {
    struct Case {
        const char *name;
        std::string record;
        const char *console;
        bool handed_over;
    };
    const Case cases[] = {
        {"the hand-over worked", "2025.12.2.0", "", true},
        {"the hand-over failed", "2026.1.15.0", LOCATION_WARNING, false},
    };
    for (const Case &c : cases) {
        fake::reset();
        place_program(PROGRAM);
        offer_signed_update();
        fake::write_file("quarlix_update.pending", c.record);
        fake::set_read_only("quarlix_update.pending");
        int status = exit_status_of(self_update);
        EXPECT_EQ(status, c.handed_over ? 0 : -1) << c.name;
        EXPECT_EQ(fake::console(), c.console) << c.name;
        EXPECT_EQ(fake::exists("update.bat"), c.handed_over) << c.name;
        if (c.handed_over) {
            EXPECT_EQ(fake::read_file("quarlix_update.pending"), "2026.1.15.0") << c.name;
            continue;
        }
        // The next start is not stopped by it again: it asks the service,
        // and warns of nothing.
        fake::restart();
        place_program(PROGRAM);
        offer_signed_update();
        EXPECT_EQ(exit_status_of(self_update), 0) << c.name;
        EXPECT_TRUE(version_check_made()) << c.name;
        EXPECT_EQ(fake::console(), "") << c.name;
    }
}

struct LeftoverCase {
    const char *name;
    std::function<void()> script;
    // Handed over; otherwise the location warning, and the service is not
    // asked.
    bool handed_over;
    // What is left of the leftover: "" when it is gone.
    const char *left;
    // A folder under one of the names: never made writable, never removed
    // as a file (a folder is the user's, not a leftover).
    const char *folder = nullptr;
};

// What an earlier start, an earlier build or the user left under the names
// the update needs. A file goes, read-only or not, and the update is made.
// Whatever cannot go (a folder, a file another program holds) gets the
// location warning at once, with nothing asked and nothing fetched: it would
// keep the installer from taking its name or the hand-over from being
// recorded, at every start.
TEST_F(SelfUpdateTest, LeftoversUnderTheUpdatesNamesGoOrGetTheWarning) {
    const char *const PROBE = "C:\\Quarlix Tools\\quarlix_update_probe.tmp";
    const LeftoverCase cases[] = {
        {"a read-only probe left beside the program",
         [PROBE] {
             fake::write_file(PROBE, "");
             fake::set_read_only(PROBE);
         },
         true, ""},
        {"a read-only installer left by a hand-over that was not recorded",
         [] {
             fake::write_file("quarlix_installer.tmp", "installer of an earlier start");
             fake::set_read_only("quarlix_installer.tmp");
         },
         true, ""},
        {"an installer left behind that another program holds",
         [] {
             fake::write_file("quarlix_installer.tmp", "installer of an earlier start");
             fake::hold_file("quarlix_installer.tmp");
         },
         false, "quarlix_installer.tmp"},
        {"a folder at the installer's name",
         [] { fake::write_file("quarlix_installer.tmp\\notes.txt", "a folder"); }, false,
         "quarlix_installer.tmp\\notes.txt", "quarlix_installer.tmp"},
        {"an empty folder at the installer's name", [] { fake::make_dir("quarlix_installer.tmp"); },
         false, "quarlix_installer.tmp", "quarlix_installer.tmp"},
        {"a folder at the record's name",
         [] { fake::write_file("quarlix_update.pending\\notes.txt", "a folder"); }, false,
         "quarlix_update.pending\\notes.txt", "quarlix_update.pending"},
        // The download's temp name: an empty folder goes as a leftover file
        // does; one that holds anything would make every download fail.
        {"an empty folder at the installer's temp name",
         [] { fake::make_dir("quarlix_installer.tmp.tmp"); }, true, ""},
        {"a folder with a file in it at the installer's temp name",
         [] { fake::write_file("quarlix_installer.tmp.tmp\\notes.txt", "a folder"); }, false,
         "quarlix_installer.tmp.tmp\\notes.txt", "quarlix_installer.tmp.tmp"},
        {"a record of a hand-over that worked, which cannot be removed",
         [] {
             fake::write_file("quarlix_update.pending", "2025.12.2.0");
             fake::hold_file("quarlix_update.pending");
         },
         false, "quarlix_update.pending"},
    };
    for (const LeftoverCase &c : cases) {
        fake::reset();
        place_program(PROGRAM);
        offer_signed_update();
        c.script();
        std::string before = c.left[0] != '\0' ? fake::read_file(c.left) : "";
        int status = exit_status_of(self_update);
        if (c.handed_over) {
            EXPECT_EQ(status, 0) << c.name;
            EXPECT_EQ(fake::console(), "") << c.name;
            EXPECT_TRUE(version_check_made()) << c.name;
            EXPECT_EQ(fake::read_file("update.bat"), script_for(PROGRAM)) << c.name;
            EXPECT_EQ(fake::read_file("quarlix_installer.tmp"), "new program") << c.name;
            EXPECT_FALSE(fake::exists(PROBE)) << c.name;
            continue;
        }
        EXPECT_EQ(status, -1) << c.name;
        EXPECT_EQ(fake::console(), LOCATION_WARNING) << c.name;
        EXPECT_TRUE(fake::calls_of("job").empty()) << c.name;
        EXPECT_FALSE(fake::exists("update.bat")) << c.name;
        EXPECT_TRUE(fake::calls_of("start").empty()) << c.name;
        EXPECT_TRUE(fake::exists(c.left)) << c.name;
        EXPECT_EQ(fake::read_file(c.left), before) << c.name;
        if (c.folder != nullptr) {
            for (const char *verb : {"writable ", "remove "}) {
                EXPECT_EQ(std::count(fake::calls().begin(), fake::calls().end(),
                                     verb + std::string(c.folder)),
                          0)
                    << c.name << ": " << verb;
            }
        }
        // And so at every start while it stays: a warning, never a download.
        fake::restart();
        place_program(PROGRAM);
        offer_signed_update();
        c.script();
        EXPECT_EQ(exit_status_of(self_update), -1) << c.name;
        EXPECT_EQ(fake::console(), LOCATION_WARNING) << c.name;
        EXPECT_TRUE(fake::calls_of("job").empty()) << c.name;
    }
}

// Only the eight runtime files go aside when they refuse to be replaced. A
// file that takes the installer's name while it downloads (another window,
// say) is no adb server's: the update is not made, and nothing is left
// beside it.
TEST_F(SelfUpdateTest, TheInstallerIsNeverMovedAside) {
    offer_signed_update();
    fake::on_command(download_line(VERCHECK_URL, "quarlix_installer.tmp.tmp"), [] {
        fake::write_file("quarlix_installer.tmp.tmp", "new program");
        fake::write_file("quarlix_installer.tmp", "another window's installer");
        fake::hold_file("quarlix_installer.tmp");
        return 0;
    });
    EXPECT_EQ(exit_status_of([] { EXPECT_EQ(self_update(), 0); }), -1);
    EXPECT_TRUE(fake::calls_of("rename").empty());
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp.old"));
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp.tmp"));
    EXPECT_EQ(fake::read_file("quarlix_installer.tmp"), "another window's installer");
    EXPECT_FALSE(fake::exists("update.bat"));
    EXPECT_TRUE(fake::calls_of("start").empty());
    EXPECT_EQ(fake::console(), "");
}

// Leftovers of the installer go, read-only or not: one moved aside by an
// earlier build, and one a refused update leaves.
TEST_F(SelfUpdateTest, InstallerLeftoversGoEvenWhenReadOnly) {
    fake::write_file("quarlix_installer.tmp.old", "moved aside by an earlier build");
    fake::set_read_only("quarlix_installer.tmp.old");
    EXPECT_EQ(self_update(), 0);
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp.old"));

    fake::reset();
    place_program(PROGRAM);
    fake::write_file("quarlix_update.pending", "2026.1.15.0");
    fake::write_file("quarlix_installer.tmp", "installer of the failed hand-over");
    fake::set_read_only("quarlix_installer.tmp");
    EXPECT_EQ(exit_status_of(self_update), -1);
    EXPECT_EQ(fake::console(), LOCATION_WARNING);
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp"));
}

} // namespace
