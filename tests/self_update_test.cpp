#include "provisioning/provisioning.h"
#include "test_support.h"

namespace {

const char *const VERCHECK_URL =
    "https://update.quarlix.test/quarlix/fw/vercheck.php?dev=ADOL_TO_M3&ver=2025.12.02";
const char *const SIGNATURE_WARNING = "[警告]新版本程序签名校验未通过，已跳过更新\n";
const char *const LOCATION_WARNING = "[警告]无法在程序所在位置完成更新，已跳过更新\n";

class SelfUpdateTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        fake::set_program_path("C:\\Quarlix Tools\\quarlix.exe");
        fake::make_dir("C:\\Quarlix Tools");
    }

    void offer_signed_update() {
        fake::serve(VERCHECK_URL, "new program");
        fake::set_signature_valid(true);
    }
};

TEST_F(SelfUpdateTest, NoUpdateOnOfferLeavesNothingBehind) {
    EXPECT_EQ(self_update(), 0);
    EXPECT_EQ(fake::calls_of("system "),
              std::vector<std::string>{download_line(VERCHECK_URL, "quarlix_installer.tmp.tmp")});
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp"));
    EXPECT_FALSE(fake::exists("quarlix_installer.tmp.tmp"));
    EXPECT_FALSE(fake::exists("update.bat"));
    EXPECT_EQ(fake::console(), "");
}

// A path that is cut, or holds what no file name can hold ("?" is what a
// character outside the ANSI code page comes back as), names no program.
TEST_F(SelfUpdateTest, WithoutTheWholeProgramPathNothingIsAsked) {
    for (const std::string &path :
         {std::string(), std::string(1024, 'C'), std::string("C:\\Tools\\quarlix?v2.exe"),
          std::string("C:\\Tools\\*.exe"), std::string("C:\\To\"ols\\quarlix.exe"),
          std::string("C:\\To|ols\\quarlix.exe"), std::string("C:\\To\tols\\quarlix.exe")}) {
        fake::reset();
        fake::set_program_path(path);
        offer_signed_update();
        EXPECT_EQ(self_update(), 0);
        EXPECT_TRUE(fake::calls_of("system").empty()) << path;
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
    EXPECT_EQ(fake::read_file("update.bat"), "@echo off\r\n"
                                             "timeout /t 2 /nobreak >nul\r\n"
                                             "del \"C:\\Quarlix Tools\\quarlix.exe\"\r\n"
                                             "move \"quarlix_installer.tmp\" \"C:\\Quarlix "
                                             "Tools\\quarlix.exe\"\r\n"
                                             "start \"\" \"C:\\Quarlix Tools\\quarlix.exe\"\r\n"
                                             "del %0\r\n");
    EXPECT_EQ(fake::read_file("quarlix_installer.tmp"), "new program");
    EXPECT_EQ(fake::calls_of("verify "),
              std::vector<std::string>{"quarlix_installer.tmp Tolvenar"});
    EXPECT_EQ(fake::calls_of("start "), std::vector<std::string>{"update.bat"});
    // Written whole under a temp name, then given its name in one step.
    EXPECT_EQ(fake::calls_of("replace update.bat.tmp"), std::vector<std::string>{" -> update.bat"});
    EXPECT_FALSE(fake::exists("update.bat.tmp"));
    EXPECT_EQ(fake::calls().back(), "exit 0");
    EXPECT_EQ(fake::console(), "");
    // The probe that showed the folder takes new files is gone again.
    EXPECT_FALSE(fake::exists("C:\\Quarlix Tools\\quarlix_update_probe.tmp"));
}

TEST_F(SelfUpdateTest, PercentSignsOfThePathStandForThemselves) {
    fake::set_program_path("C:\\100%\\%PATH%\\quarlix.exe");
    fake::make_dir("C:\\100%\\%PATH%");
    offer_signed_update();
    EXPECT_EQ(exit_status_of(self_update), 0);
    EXPECT_EQ(fake::read_file("update.bat"), "@echo off\r\n"
                                             "timeout /t 2 /nobreak >nul\r\n"
                                             "del \"C:\\100%%\\%%PATH%%\\quarlix.exe\"\r\n"
                                             "move \"quarlix_installer.tmp\" "
                                             "\"C:\\100%%\\%%PATH%%\\quarlix.exe\"\r\n"
                                             "start \"\" \"C:\\100%%\\%%PATH%%\\quarlix.exe\"\r\n"
                                             "del %0\r\n");
}

struct RefusedCase {
    const char *name;
    std::function<void()> script;
    const char *warning;
};

TEST_F(SelfUpdateTest, RefusedUpdatesAreRemovedAndTheWizardGoesOn) {
    const RefusedCase cases[] = {
        {"not signed by the publisher", [] { fake::set_signature_valid(false); },
         SIGNATURE_WARNING},
        {"folder takes no new file",
         [] { fake::fail_create_text_file("C:\\Quarlix Tools\\quarlix_update_probe.tmp"); },
         LOCATION_WARNING},
        {"path outside the OEM code page",
         [] {
             fake::set_program_path("C:\\Programme\\Gr\xfc\xdf\\quarlix.exe");
             fake::make_dir("C:\\Programme\\Gr\xfc\xdf");
             fake::set_code_pages(850, 1252);
         },
         LOCATION_WARNING},
    };
    for (const RefusedCase &c : cases) {
        fake::reset();
        fake::set_program_path("C:\\Quarlix Tools\\quarlix.exe");
        fake::make_dir("C:\\Quarlix Tools");
        offer_signed_update();
        c.script();
        EXPECT_EQ(exit_status_of(self_update), -1) << c.name;
        EXPECT_EQ(fake::console(), c.warning) << c.name;
        EXPECT_FALSE(fake::exists("quarlix_installer.tmp")) << c.name;
        EXPECT_FALSE(fake::exists("update.bat")) << c.name;
        EXPECT_TRUE(fake::calls_of("start").empty()) << c.name;
    }
}

TEST_F(SelfUpdateTest, NonAsciiPathIsFineWhenBothCodePagesAgree) {
    fake::set_program_path("C:\\工具\\quarlix.exe");
    fake::make_dir("C:\\工具");
    fake::set_code_pages(936, 936);
    offer_signed_update();
    EXPECT_EQ(exit_status_of(self_update), 0);
    EXPECT_NE(fake::read_file("update.bat").find("del \"C:\\工具\\quarlix.exe\"\r\n"),
              std::string::npos);
}

struct ScriptFailureCase {
    const char *name;
    std::function<void()> script;
    bool installer_kept;
};

TEST_F(SelfUpdateTest, ScriptFailuresLeaveNoScriptAndKeepTheOldProgramRunning) {
    const ScriptFailureCase cases[] = {
        {"script cannot be opened", [] { fake::fail_create_text_file("update.bat.tmp"); }, true},
        {"script cannot be written", [] { fake::fail_write_text_file("update.bat.tmp"); }, true},
        {"script cannot be closed", [] { fake::fail_close_text_file("update.bat.tmp"); }, true},
        {"script cannot take its name",
         [] { fake::fail_call("replace update.bat.tmp -> update.bat"); }, true},
        {"script cannot be started", [] { fake::set_start_succeeds(false); }, true},
    };
    for (const ScriptFailureCase &c : cases) {
        fake::reset();
        fake::set_program_path("C:\\Quarlix Tools\\quarlix.exe");
        fake::make_dir("C:\\Quarlix Tools");
        offer_signed_update();
        c.script();
        EXPECT_EQ(exit_status_of([] { EXPECT_EQ(self_update(), 0); }), -1) << c.name;
        EXPECT_FALSE(fake::exists("update.bat")) << c.name;
        EXPECT_FALSE(fake::exists("update.bat.tmp")) << c.name;
        EXPECT_EQ(fake::exists("quarlix_installer.tmp"), c.installer_kept) << c.name;
        EXPECT_EQ(fake::console(), "") << c.name;
    }
}

} // namespace
