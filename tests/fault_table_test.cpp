// Every platform operation failing at each place the program calls it: what
// the program answers, what the user reads, how the process ends, and what is
// left in the working directory.
//
// QUARLIX_PRINT_TABLES=1 prints every row with what happened, measured
// against the same run without the fault.

#include "command/command.h"
#include "directory_view.h"
#include "test_support.h"
#include "wizard_texts.h"

#include <cstdlib>
#include <iostream>

// The program's entry point, called in-process by run_wizard() with one argument in place of a
// separate process, so every platform call it makes is recorded and can be failed by the fake.
int quarlix_main(int argc, char **argv);

namespace {

using namespace texts;

const char *const PROGRAM_PATH = "C:\\Quarlix\\quarlix.exe";
// The name the location check tries beside the program; rows fail its "stat", "writable",
// "remove_wide" and "probe" calls, or leave a file here before the run, to see each branch of that
// check.
const char *const PROBE_PATH = "C:\\Quarlix\\quarlix_update_probe.tmp";
// The fake's default temp folder; it ends with a backslash so that appending a relative name, as
// PROGRAM_IN_TEMP does, gives a full path.
const std::string TEMP_FOLDER = "C:\\Users\\user\\AppData\\Local\\Temp\\";
const std::string SCRIPT_LINES_1_TO_3 =
    "@echo off\r\n"
    "timeout /t 2 /nobreak >nul\r\n"
    "move /y \"quarlix_installer.tmp\" \"C:\\Quarlix\\quarlix.exe\" >nul\r\n";
// The whole five-line update script, as update.bat holds it after a hand-over that reached the
// start of the script.
const std::string UPDATE_SCRIPT = SCRIPT_LINES_1_TO_3 +
                                  "start \"\" \"C:\\Quarlix\\quarlix.exe\"\r\n"
                                  "del %0\r\n";
// A path of 1023 units: it fits, but the probe's name beside it does not.
const std::string LONGEST_PATH = "C:\\" + [] {
    // Ten folders of 99 'p' plus a backslash give 1000 units; with the 3 units of "C:\" and the 20
    // of the file name the path is 1023 units, one short of a 1024-unit buffer with its NUL, while
    // the 24-unit probe name in place of the file name would need 1027.
    std::string folders;
    for (int i = 0; i < 10; i++) {
        folders += std::string(99, 'p') + "\\";
    }
    return folders;
}() + "quarlix_program1.exe";

// Where a run starts.
enum class Start {
    READY,   // every runtime file present, no update on offer
    FRESH,   // empty working directory: all eight files are fetched
    UPDATE,  // every runtime file present, a signed update on offer
    HELPERS, // the command helpers, which no stage of the wizard calls
};

// The start's short name, printed in brackets before each row when the tables are printed.
const char *name_of(Start start) {
    switch (start) {
    case Start::READY:
        return "ready";
    case Start::FRESH:
        return "fresh";
    case Start::UPDATE:
        return "update";
    case Start::HELPERS:
        return "helpers";
    }
    // Reached only by a value outside the four enumerators; it keeps every path of the function
    // returning a string.
    return "";
}

// One row of the table: where the fault strikes and what it is, the start state, the faults to
// inject, and the expected result text, exact console text and directory tree after the run.
struct FaultRow {
    std::string place;
    std::string fault;
    Start start;
    // Called after prepare() has built the start state, so it can overwrite files placed there or
    // add scripted answers ahead of the default ones.
    std::function<void()> inject;
    // "exit N" for a wizard run, whether main returned or exit_process() was called; for a helper
    // row, the helper's answer as text.
    std::string result;
    std::string console;
    // The sorted entries of the working directory after the run, in the host form with '/' that
    // snapshot() compares against.
    Tree after;
    // A recorded call that must not happen, by the start of its text.
    const char *never = nullptr;
    // How often each injected fault fired, in the order injected; empty
    // means once each.
    std::vector<int> hits = {};
    // For Start::HELPERS: the call, answering with its result as text.
    std::function<std::string()> helper = nullptr;
};

// --- building the expected directory -----------------------------------------

std::string file(const std::string &path, const std::string &content) {
    // A short alias for file_entry(), so the table rows stay readable.
    return file_entry(path, content);
}

// Concatenates the parts and sorts them, so parts can be listed in any order and still equal a
// snapshot, which is sorted; for example tree({BIN, PROGRAM}) puts "C/" before "bin/" because
// upper case sorts first. Entries named twice stay twice.
Tree tree(std::initializer_list<Tree> parts) {
    Tree all;
    for (const Tree &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end());
    return all;
}

// The program file and the two folders above it, with the drive written as a folder "C/" as
// host_path() lays drives out below the working directory.
const Tree PROGRAM = {"C/", "C/Quarlix/", file("C/Quarlix/quarlix.exe", "old program")};
// Only the folder; the runtime files inside it are added by rows().
const Tree BIN = {"bin/"};
const Tree MOD = {"mod/"};

// Turns a program path into the tree's form: "bin\adb.exe" becomes "bin/adb.exe".
std::string host_name(const char *local_path) {
    std::string name = local_path;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// The runtime files of these rows, each with its pinned content.
Tree rows(std::initializer_list<int> numbers) {
    // Row numbers count from 1 while RUNTIME_ROWS counts from 0, so row 1 is RUNTIME_ROWS[0]; each
    // file carries the content its pin accepts.
    Tree files;
    for (int row : numbers) {
        files.push_back(file(host_name(RUNTIME_ROWS[row - 1].local_path),
                             pinned_content(RUNTIME_ROWS[row - 1])));
    }
    return files;
}

// Every row before this one, the files a fresh run has already fetched when row `row` stops it:
// rows_before(1) is empty, rows_before(5) holds rows 1 to 4.
Tree rows_before(int row) {
    Tree files;
    for (int earlier = 1; earlier < row; earlier++) {
        Tree one = rows({earlier});
        files.insert(files.end(), one.begin(), one.end());
    }
    return files;
}

// What a run that ends well leaves: the program, both folders and all eight runtime files with
// their pinned content.
const Tree READY_TREE = tree({PROGRAM, BIN, MOD, rows({1, 2, 3, 4, 5, 6, 7, 8})});
// The downloaded program under the name the update script moves over the old one, after the
// download's own .tmp.tmp file took that name.
const Tree INSTALLER = {file("quarlix_installer.tmp", "new program")};
// The version handed over to the update script, for the next start to check.
const Tree PENDING = {file("quarlix_update.pending", "2026.1.15.0")};
// A record of a hand-over to this very version: the script did its work.
const Tree PENDING_DONE = {file("quarlix_update.pending", "2025.12.2.0")};

// Returns an action, so that the record is written after reset() has made a fresh working
// directory rather than when the table is built.
std::function<void()> write_pending(const std::string &version) {
    return [version] { fake::write_file("quarlix_update.pending", version); };
}

// bin\adb.exe is not the pinned one (an older adb), and the adb server of an
// earlier run still runs from it.
void hold_old_adb() {
    // The content differs from the pinned one, so the file check fetches adb again; the hold makes
    // the replace fail, so the old file has to be renamed aside first.
    fake::write_file("bin\\adb.exe", "older adb");
    fake::hold_file("bin\\adb.exe");
}
// Where the held adb ends up after a successful rename aside, content unchanged.
const Tree OLD_ADB_ASIDE = {file("bin/adb.exe.old", "older adb")};

// A copy of the program an archiver put in the temp folder.
const std::string PROGRAM_IN_TEMP = TEMP_FOLDER + "Temp1_quarlix.zip\\quarlix.exe";
// Every folder on the way down to the copy in the temp folder is listed, because place_program()
// writes the file and list_tree() reports each folder above it.
const Tree IN_TEMP_TREE =
    tree({READY_TREE,
          {"C/Users/", "C/Users/user/", "C/Users/user/AppData/", "C/Users/user/AppData/Local/",
           "C/Users/user/AppData/Local/Temp/", "C/Users/user/AppData/Local/Temp/Temp1_quarlix.zip/",
           file("C/Users/user/AppData/Local/Temp/Temp1_quarlix.zip/quarlix.exe", "old program")}});

// --- the expected console -----------------------------------------------------

const std::string AFTER_FILES = CONNECT_PROMPT + CONNECTED + MENU + M3_RUN + GOODBYE;
// The console of a run with no fault: banner, file check, device found, menu, the flash and the
// exit prompt.
const std::string READY_CONSOLE = BANNER + FILES_CHECKED + AFTER_FILES;

// A fatal stop right after the banner, the console of every row that stops the run during the file
// check.
std::string stopped(const std::string &message) {
    return BANNER + fatal_stop(message);
}

// The refusal of a program inside the temp folder, right after the banner.
const std::string TEMP_REFUSED_CONSOLE =
    BANNER.substr(0, BANNER.rfind("\n\n") + 1) + TEMP_FOLDER_REFUSED + GOODBYE;

// A warning printed between the banner and the file check, as the self-update rows that give up on
// the update show it, the run then going on as usual.
std::string warned(const std::string &warning) {
    return BANNER + warning + FILES_CHECKED + AFTER_FILES;
}

// The first device check fails with `first_check`, the retry prompt follows, and the second check
// finds the device.
std::string device_found_on_retry(const std::string &first_check) {
    return BANNER + FILES_CHECKED + CONNECT_PROMPT + first_check + RETRY + CONNECTED + MENU +
           M3_RUN + GOODBYE;
}

// The flash stops at unpacking: only the heading is printed, then the unpack failure and the exit
// prompt.
std::string unpack_failed() {
    return BANNER + FILES_CHECKED + CONNECT_PROMPT + CONNECTED + MENU + M3_HEADING + UNPACK_FAILED +
           GOODBYE;
}

// Builds the flash failure console for a step number given as text, which is printed after
// FLASH_FAILED on its own line.
std::string flash_failed(const std::string &steps) {
    // Only a failed step 2 or 6 adds the storage advice: flash_failed("6") ends with it before
    // GOODBYE, flash_failed("8") does not.
    bool push = steps == "2" || steps == "6";
    return BANNER + FILES_CHECKED + CONNECT_PROMPT + CONNECTED + MENU + M3_HEADING + FLASH_FAILED +
           steps + "\n" + NOT_REBOOTED + (push ? STORAGE_ADVICE : "") + GOODBYE;
}

// The stop message of a runtime row: a fixed text with the row number appended, so row 3's message
// ends in "3".
std::string row_message(int row) {
    return "下载必要的运行文件失败" + std::to_string(row);
}

// --- faults -------------------------------------------------------------------

std::function<void()> fail(const std::string &call, int k = 0, int status = -1) {
    // Deferred into an action because run_row() calls fake::reset() first, which clears every
    // fault; k of 0 fails every matching call, k of 2 only the second.
    return [=] { fake::fail_call(call, k, status); };
}

// Runs the two actions in order; nesting both() combines three, as the row that fails two renames
// after hold_old_adb does.
std::function<void()> both(std::function<void()> first, std::function<void()> second) {
    return [=] {
        first();
        second();
    };
}

// The recorded text of the PowerShell job that fetches a row into its temp name: row 1's local
// path bin\adb.exe gives a job writing bin\adb.exe.tmp.
std::string download_of(int row) {
    const RuntimeRow &r = RUNTIME_ROWS[row - 1];
    return "job " + download_line(r.url, std::string(r.local_path) + ".tmp");
}

// The installer is fetched into quarlix_installer.tmp.tmp, the download's temp name for the
// installer's own name quarlix_installer.tmp.
const std::string VERCHECK_DOWNLOAD =
    "job " + download_line(VERCHECK_URL, "quarlix_installer.tmp.tmp");

// Neither way of fetching can start: no job for PowerShell, no thread for
// the program's own download.
std::function<void()> fail_both_ways(const std::string &job, const std::string &url) {
    // Fails every PowerShell job with this text and every own download of the URL, so no attempt
    // at this file can begin.
    return [=] {
        fake::fail_call(job);
        fake::fail_call("transfer " + url);
    };
}

// The same for a runtime row, by its job text and URL.
std::function<void()> fail_both_ways(int row) {
    return fail_both_ways(download_of(row), RUNTIME_ROWS[row - 1].url);
}

// The k-th occurrence of a flash step's line among all flash lines run (the
// clean-up line of steps 4 and 7 is the same text).
std::function<void()> fail_step(int step) {
    // The clean-up line of step 4 is the same text as step 7's, so step 7 is the second run of
    // that line (k = 2) and every other step the first.
    int k = step == 7 ? 2 : 1;
    return fail("system " + M3_LINES[step - 1], k);
}

// Points the program path there and creates the file, so that checks on the program file find it;
// the tree expected must then list the file and its folders.
std::function<void()> place_program(const std::string &path) {
    return [path] {
        fake::set_program_path(path);
        fake::write_file(path, "old program");
    };
}

// --- running a row ------------------------------------------------------------

void prepare(Start start) {
    // Helper rows call a command helper directly, so nothing is placed and no input is given.
    if (start == Start::HELPERS) {
        return;
    }
    // The program file must exist for the self-update's checks on it; the input holds a single
    // menu answer line, "1".
    fake::write_file(PROGRAM_PATH, "old program");
    fake::set_input("1\n");
    // Served first, so that a row's inject, which runs later, comes after these answers.
    serve_runtime_files();
    // A fresh start leaves bin and mod empty, so all eight files are fetched.
    if (start != Start::FRESH) {
        place_runtime_files();
    }
    // Only the update start offers a new program and accepts its signature; the other starts get
    // no answer for the version check.
    if (start == Start::UPDATE) {
        fake::serve(VERCHECK_URL, "new program");
        fake::set_signature_valid(true);
    }
}

// Answers a row may put in front of: the device, and 7-Zip unpacking mmi.
void add_default_answers() {
    // A single device in the device state, so the first device check succeeds unless a row
    // scripted an earlier answer.
    fake::on_pipe("bin\\adb devices", "List of devices attached\nR58M\tdevice\n");
    // The unpack succeeds by writing one file under mmi, so later steps find mmi there and a
    // failed clean-up leaves mmi/res/page.png behind.
    fake::on_command("bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1", [] {
        fake::write_file("mmi\\res\\page.png", "png");
        return 0;
    });
}

// Both ways the program can end give the same "exit N" text, so a row need not know whether main
// returned or exit_process() was called.
std::string run_wizard() {
    // Writable arrays because main takes char **, with argv[argc] null as in a real start.
    char name[] = "quarlix.exe";
    char *argv[] = {name, nullptr};
    try {
        return "exit " + std::to_string(quarlix_main(1, argv));
    } catch (const fake::ExitCalled &exit) {
        return "exit " + std::to_string(exit.status);
    }
}

// What one run produced; `before` is kept only for the printed change of the directory.
struct Outcome {
    std::string result;
    std::string console;
    Tree before;
    Tree after;
};

// The order matters: reset clears the last row's state, prepare builds the start, inject adds the
// faults, then the default answers and a snapshot before the run.
Outcome run_row(const FaultRow &row) {
    fake::reset();
    prepare(row.start);
    // After prepare(), so hold_old_adb can overwrite the placed adb and a fault is not cleared by
    // anything that follows.
    row.inject();
    // Scripted answers are used in order and the last repeats: a row's empty device list from
    // inject answers the first check, and this device line answers the retry and every check after
    // it.
    add_default_answers();
    Outcome outcome;
    // Taken after every file the row places, so the printed change shows only what the run did.
    outcome.before = snapshot();
    // Helper rows answer with the helper's text instead of a wizard run, with no program file and
    // no input.
    outcome.result = row.helper ? row.helper() : run_wizard();
    outcome.console = fake::console();
    outcome.after = snapshot();
    return outcome;
}

// Quotes the text so an empty answer "\"\"" can be told apart from a null answer "null".
std::string text_of(const char *answer) {
    return answer == nullptr ? "null" : "\"" + std::string(answer) + "\"";
}

// execute_system_command hands over a buffer the caller frees.
std::string system_command_result(const char *command_line) {
    // Freed after copying, so a helper row leaks nothing whether the answer is null or not.
    char *answer = execute_system_command(command_line);
    std::string text = text_of(answer);
    std::free(answer);
    return text;
}

// The table, built fresh for each test run; each entry's inject is deferred so nothing touches the
// fake until run_row().
std::vector<FaultRow> fault_rows() {
    std::vector<FaultRow> table = {
        // Runs without a fault, for reference.
        {"-", "none", Start::READY, [] {}, "exit 0", READY_CONSOLE, READY_TREE},
        {"-", "none", Start::FRESH, [] {}, "exit 0", READY_CONSOLE, READY_TREE},
        {"-", "none", Start::UPDATE, [] {}, "exit 0", BANNER,
         tree({READY_TREE, INSTALLER, PENDING, {file("update.bat", UPDATE_SCRIPT)}})},

        // Before anything else: the DLL search order, then the Windows folder.
        {"start: library search order", "cannot be set", Start::READY, fail("library_search"),
         "exit 0", READY_CONSOLE, READY_TREE},
        // The log's header asks for the working folder too.
        {"start: working directory", "cannot be had", Start::READY, fail("working_directory"),
         "exit 0", READY_CONSOLE, READY_TREE, nullptr, {2}},
        // The temp-folder check asks for it too (a temp folder at or above
        // it is no temp folder to refuse).
        {"start: Windows folder", "cannot be had", Start::READY, fail("windows_directory"),
         "exit 0", READY_CONSOLE, READY_TREE, nullptr, {2}},
        {"start: comparing the two", "fails", Start::READY, fail("compare_names"), "exit 0",
         READY_CONSOLE, READY_TREE},
        // Then the temp folder: without it, or without a long form, the
        // paths are compared as they are.
        {"start: temp folder", "cannot be had", Start::READY, fail("temp_directory"), "exit 0",
         READY_CONSOLE, READY_TREE, "long_path"},
        // Without the profile folder, a temp folder above it is not seen as
        // such: an ordinary one still refuses a program inside it.
        {"start: profile folder", "cannot be had", Start::READY, fail("profile_directory"),
         "exit 0", READY_CONSOLE, READY_TREE},
        {"start: profile folder", "cannot be had, the program in the temp folder", Start::READY,
         both(place_program(PROGRAM_IN_TEMP),
              fail("profile_directory")),
         "exit 1", TEMP_REFUSED_CONSOLE, IN_TEMP_TREE, "open_log"},
        {"start: long form of the program path", "cannot be had", Start::READY,
         fail(std::string("long_path ") + PROGRAM_PATH), "exit 0", READY_CONSOLE, READY_TREE},
        {"start: long form of the temp folder", "cannot be had", Start::READY,
         fail("long_path " + TEMP_FOLDER), "exit 0", READY_CONSOLE, READY_TREE},
        {"start: long form of the temp folder", "cannot be had, the program inside it",
         Start::READY,
         both(place_program(PROGRAM_IN_TEMP),
              fail("long_path " + TEMP_FOLDER)),
         "exit 1", TEMP_REFUSED_CONSOLE, IN_TEMP_TREE, "open_log"},

        // Console set-up and pauses: no result is looked at.
        {"console set-up: chcp", "interpreter cannot start (-1)", Start::READY,
         fail("system chcp 65001 >nul"), "exit 0", READY_CONSOLE, READY_TREE},
        {"console set-up: mode", "interpreter cannot start (-1)", Start::READY,
         fail("system mode con: cols=68 lines=30 >nul 2>&1"), "exit 0", READY_CONSOLE, READY_TREE},
        {"console set-up: color", "interpreter cannot start (-1)", Start::READY,
         fail("system color 02"), "exit 0", READY_CONSOLE, READY_TREE},
        {"first pause", "interpreter cannot start (-1)", Start::READY, fail("system pause >nul", 1),
         "exit 0", READY_CONSOLE, READY_TREE},
        {"second pause", "interpreter cannot start (-1)", Start::READY,
         fail("system pause >nul", 2), "exit 0", READY_CONSOLE, READY_TREE},
        {"retry pause of the device wait", "interpreter cannot start (-1)", Start::READY,
         both([] { fake::on_pipe("bin\\adb devices", "List of devices attached\n"); },
              fail("system pause >nul", 3)),
         "exit 0", device_found_on_retry(NOT_CONNECTED), READY_TREE},
        {"exit pause", "interpreter cannot start (-1)", Start::READY, fail("system pause >nul", 3),
         "exit 0", READY_CONSOLE, READY_TREE},
        {"pause of the fatal stop", "interpreter cannot start (-1)", Start::FRESH,
         both([] { fake::serve_with_status(RUNTIME_ROWS[0].url, 1); },
              fail("system pause >nul", 2)),
         "exit 1", stopped(row_message(1)), tree({PROGRAM, BIN})},

        // Self-update.
        {"self-update: record of the last hand-over", "unreadable", Start::UPDATE,
         both(write_pending("2025.12.2.0"), fail("read_file quarlix_update.pending")), "exit 0",
         warned(LOCATION_WARNING), READY_TREE, "job powershell"},
        // A record that stays would keep the next hand-over from being recorded.
        {"self-update: record of the last hand-over", "removal fails (hand-over worked)",
         Start::UPDATE, both(write_pending("2025.12.2.0"), fail("remove quarlix_update.pending")),
         "exit 0", warned(LOCATION_WARNING), tree({READY_TREE, PENDING_DONE}), "job powershell"},
        {"self-update: record of the last hand-over", "removal fails (hand-over failed)",
         Start::UPDATE, both(write_pending("2026.1.15.0"), fail("remove quarlix_update.pending")),
         "exit 0", warned(LOCATION_WARNING), tree({READY_TREE, PENDING}), "job powershell"},
        // The temp-folder check and the log's header ask for the program path
        // first.
        {"self-update: program path", "fails", Start::UPDATE, fail("program_path"), "exit 0",
         READY_CONSOLE, READY_TREE, "job powershell", {3}},
        {"self-update: program path", "fills the buffer (1024 bytes)", Start::UPDATE,
         [] { fake::set_program_path("C:\\" + std::string(1021, 'p')); }, "exit 0", READY_CONSOLE,
         READY_TREE, "job powershell"},
        {"self-update: program path", "1023 units: fits, no room for the probe beside it",
         Start::UPDATE, place_program(LONGEST_PATH), "exit 0", warned(LOCATION_WARNING),
         tree({READY_TREE,
               [] {
                   // The ten nested folders of LONGEST_PATH, each listed with its whole path from
                   // C/, then the program file in the deepest one.
                   Tree folders;
                   std::string path = "C/";
                   for (int i = 0; i < 10; i++) {
                       path += std::string(99, 'p') + "/";
                       folders.push_back(path);
                   }
                   folders.push_back(file(path + "quarlix_program1.exe", "old program"));
                   return folders;
               }()}),
         "probe"},
        {"self-update: program path", "a folder the ANSI code page cannot hold", Start::UPDATE,
         both(place_program("C:\\工具\\quarlix.exe"), [] { fake::set_code_pages(437, 1252); }),
         "exit 0", warned(LOCATION_WARNING),
         tree({READY_TREE, {"C/工具/", file("C/工具/quarlix.exe", "old program")}}), "probe"},
        {"self-update: version check", "neither way can start", Start::UPDATE,
         fail_both_ways(VERCHECK_DOWNLOAD, VERCHECK_URL), "exit 0", READY_CONSOLE, READY_TREE},
        {"self-update: version check", "PowerShell cannot start, the own download can",
         Start::UPDATE, fail(VERCHECK_DOWNLOAD), "exit 0", BANNER,
         tree({READY_TREE, INSTALLER, PENDING, {file("update.bat", UPDATE_SCRIPT)}})},
        {"self-update: version check", "connection drops half way", Start::UPDATE,
         [] { fake::serve_cut_off(VERCHECK_URL, "new program"); }, "exit 0", READY_CONSOLE,
         READY_TREE},
        {"self-update: temp file removal", "fails after a dropped connection", Start::UPDATE,
         both([] { fake::serve_cut_off(VERCHECK_URL, "new program"); },
              fail("remove quarlix_installer.tmp.tmp", 3)),
         "exit 0", READY_CONSOLE, tree({READY_TREE, {file("quarlix_installer.tmp.tmp", "new p")}})},
        {"self-update: replace", "fails", Start::UPDATE,
         fail("replace quarlix_installer.tmp.tmp -> quarlix_installer.tmp"), "exit 0",
         READY_CONSOLE, READY_TREE},
        {"self-update: temp file removal", "fails after a failed replace", Start::UPDATE,
         both(fail("replace quarlix_installer.tmp.tmp -> quarlix_installer.tmp"),
              fail("remove quarlix_installer.tmp.tmp", 2)),
         "exit 0", READY_CONSOLE,
         tree({READY_TREE, {file("quarlix_installer.tmp.tmp", "new program")}})},
        {"self-update: signature check", "error", Start::UPDATE,
         fail("verify quarlix_installer.tmp Tolvenar"), "exit 0", warned(SIGNATURE_WARNING),
         READY_TREE, "create"},
        {"self-update: installer removal", "fails after a refused signature", Start::UPDATE,
         both(fail("verify quarlix_installer.tmp Tolvenar"), fail("remove quarlix_installer.tmp")),
         "exit 0", warned(SIGNATURE_WARNING), tree({READY_TREE, INSTALLER}), "create"},
        {"self-update: version of the installer", "none", Start::UPDATE,
         fail("version quarlix_installer.tmp"), "exit 0", READY_CONSOLE, READY_TREE, "ansi"},
        {"self-update: installer removal", "fails after an installer that is not newer",
         Start::UPDATE,
         both(fail("version quarlix_installer.tmp"), fail("remove quarlix_installer.tmp")),
         "exit 0", READY_CONSOLE, tree({READY_TREE, INSTALLER}), "create"},
        {"self-update: record of the hand-over", "cannot be opened", Start::UPDATE,
         fail("create quarlix_update.pending.tmp"), "exit 0", READY_CONSOLE,
         READY_TREE, "start"},
        {"self-update: record of the hand-over", "write fails", Start::UPDATE,
         fail("write quarlix_update.pending.tmp"), "exit 0", READY_CONSOLE,
         READY_TREE, "start"},
        {"self-update: record of the hand-over", "close fails (disk full)", Start::UPDATE,
         fail("close quarlix_update.pending.tmp"), "exit 0", READY_CONSOLE,
         READY_TREE, "start"},
        {"self-update: record of the hand-over", "cannot take its name", Start::UPDATE,
         fail("replace quarlix_update.pending.tmp -> quarlix_update.pending"), "exit 0",
         READY_CONSOLE, READY_TREE, "start"},
        {"self-update: record of the hand-over removal", "fails after a failed start",
         Start::UPDATE, both(fail("start update.bat"), fail("remove quarlix_update.pending")),
         "exit 0", READY_CONSOLE, tree({READY_TREE, PENDING})},
        {"self-update: conversion to the ANSI code page", "not exact", Start::UPDATE,
         fail("ansi C:\\Quarlix\\quarlix.exe"), "exit 0", warned(LOCATION_WARNING), READY_TREE,
         "probe"},
        {"self-update: program file attributes", "read-only", Start::UPDATE,
         fail("replaceable C:\\Quarlix\\quarlix.exe"), "exit 0", warned(LOCATION_WARNING),
         READY_TREE, "probe"},
        {"self-update: program file opened for deletion", "refused (access rule, held)",
         Start::UPDATE, fail("open_for_deletion C:\\Quarlix\\quarlix.exe"), "exit 0",
         warned(LOCATION_WARNING), READY_TREE, "probe"},
        {"self-update: volume of the program", "cannot be had", Start::UPDATE,
         fail("volume_serial C:\\Quarlix\\quarlix.exe"), "exit 0", warned(LOCATION_WARNING),
         READY_TREE, "probe"},
        {"self-update: volume of the working folder", "cannot be had", Start::UPDATE,
         fail("volume_serial C:\\Quarlix"), "exit 0", warned(LOCATION_WARNING), READY_TREE,
         "probe"},
        {"self-update: status of the probe's name", "fails (nothing taken to be there)",
         Start::UPDATE, fail(std::string("stat ") + PROBE_PATH), "exit 0", BANNER,
         tree({READY_TREE, INSTALLER, PENDING, {file("update.bat", UPDATE_SCRIPT)}}),
         "remove_wide"},
        {"self-update: read-only attribute of a probe left behind", "cannot be taken off",
         Start::UPDATE,
         both(
             [] {
                 // A probe left behind with the read-only attribute, so the check must take the
                 // attribute off before it can remove the file; the failure of that call leaves
                 // the probe where it is.
                 fake::write_file(PROBE_PATH, "");
                 fake::set_read_only(PROBE_PATH);
             },
             fail(std::string("writable ") + PROBE_PATH)),
         "exit 0", warned(LOCATION_WARNING), tree({READY_TREE, {file("C/Quarlix/quarlix_update_probe.tmp", "")}}),
         "probe"},
        {"self-update: removal of a probe left behind", "fails", Start::UPDATE,
         both([] { fake::write_file(PROBE_PATH, ""); },
              fail(std::string("remove_wide ") + PROBE_PATH)),
         "exit 0", warned(LOCATION_WARNING),
         tree({READY_TREE, {file("C/Quarlix/quarlix_update_probe.tmp", "")}}), "probe"},
        {"self-update: probe beside the program", "cannot be made or removed", Start::UPDATE,
         fail(std::string("probe ") + PROBE_PATH), "exit 0", warned(LOCATION_WARNING), READY_TREE,
         "create"},
        {"self-update: installer removal", "fails after a refused location", Start::UPDATE,
         both(fail(std::string("probe ") + PROBE_PATH), fail("remove quarlix_installer.tmp")),
         "exit 0", warned(LOCATION_WARNING), tree({READY_TREE, INSTALLER}), "create"},
        {"self-update: update script", "cannot be opened", Start::UPDATE,
         fail("create update.bat.tmp"), "exit 0", READY_CONSOLE, READY_TREE,
         "start"},
        {"self-update: update script line 1", "write fails", Start::UPDATE,
         fail("write update.bat.tmp", 1), "exit 0", READY_CONSOLE, READY_TREE,
         "start"},
        {"self-update: update script line 2", "write fails", Start::UPDATE,
         fail("write update.bat.tmp", 2), "exit 0", READY_CONSOLE, READY_TREE,
         "start"},
        {"self-update: update script line 3", "write fails", Start::UPDATE,
         fail("write update.bat.tmp", 3), "exit 0", READY_CONSOLE, READY_TREE,
         "start"},
        {"self-update: update script line 4", "write fails", Start::UPDATE,
         fail("write update.bat.tmp", 4), "exit 0", READY_CONSOLE, READY_TREE,
         "start"},
        {"self-update: update script line 5", "write fails", Start::UPDATE,
         fail("write update.bat.tmp", 5), "exit 0", READY_CONSOLE, READY_TREE,
         "start"},
        {"self-update: update script", "close fails (disk full)", Start::UPDATE,
         fail("close update.bat.tmp"), "exit 0", READY_CONSOLE, READY_TREE,
         "start"},
        {"self-update: update script removal", "fails after line 4 failed", Start::UPDATE,
         both(fail("write update.bat.tmp", 4), fail("remove update.bat.tmp")), "exit 0",
         READY_CONSOLE,
         tree({READY_TREE, {file("update.bat.tmp", SCRIPT_LINES_1_TO_3)}}),
         "start"},
        {"self-update: update script", "cannot take its name", Start::UPDATE,
         fail("replace update.bat.tmp -> update.bat"), "exit 0", READY_CONSOLE, READY_TREE,
         "start"},
        {"self-update: start of the script", "fails", Start::UPDATE, fail("start update.bat"),
         "exit 0", READY_CONSOLE, READY_TREE},
        {"self-update: update script removal", "fails after a failed start", Start::UPDATE,
         both(fail("start update.bat"), fail("remove update.bat")), "exit 0", READY_CONSOLE,
         tree({READY_TREE, {file("update.bat", UPDATE_SCRIPT)}})},
        {"self-update: installer removal", "fails after a failed start", Start::UPDATE,
         both(fail("start update.bat"), fail("remove quarlix_installer.tmp")), "exit 0",
         READY_CONSOLE, tree({READY_TREE, INSTALLER})},
        {"self-update: installer removal", "fails after a record that cannot be written",
         Start::UPDATE,
         both(fail("create quarlix_update.pending.tmp"), fail("remove quarlix_installer.tmp")),
         "exit 0", READY_CONSOLE, tree({READY_TREE, INSTALLER}), "start"},
        // What a failed hand-over of an earlier build left: it must go before
        // the download, or the download could never take its name.
        {"self-update: removal of an installer left behind", "fails", Start::UPDATE,
         both([] { fake::write_file("quarlix_installer.tmp", "an earlier installer"); },
              fail("remove quarlix_installer.tmp")),
         "exit 0", warned(LOCATION_WARNING),
         tree({READY_TREE, {file("quarlix_installer.tmp", "an earlier installer")}}),
         "job powershell"},
        {"self-update: status of the installer's name", "fails (nothing taken to be there)",
         Start::UPDATE, fail("stat quarlix_installer.tmp"), "exit 0", BANNER,
         tree({READY_TREE, INSTALLER, PENDING, {file("update.bat", UPDATE_SCRIPT)}}), nullptr,
         {2}},

        // Runtime file check.
        {"file check: status of bin", "fails (bin is there)", Start::READY, fail("stat bin"),
         "exit 1", stopped("创建bin目录失败"), READY_TREE},
        {"file check: status of mod", "fails (mod is there)", Start::READY, fail("stat mod"),
         "exit 1", stopped("创建mod目录失败"), READY_TREE},
        {"file check: making bin", "fails", Start::FRESH, fail("mkdir bin"), "exit 1",
         stopped("创建bin目录失败"), PROGRAM},
        {"file check: making mod", "fails", Start::FRESH, fail("mkdir mod"), "exit 1",
         stopped("创建mod目录失败"), tree({PROGRAM, BIN, rows({1, 2, 3, 4})})},
        {"download of row 1", "neither way can start", Start::FRESH, fail_both_ways(1),
         "exit 1", stopped(row_message(1)), tree({PROGRAM, BIN})},
        {"download of row 2", "neither way can start", Start::FRESH, fail_both_ways(2),
         "exit 1", stopped(row_message(2)), tree({PROGRAM, BIN, rows_before(2)})},
        {"download of row 3", "neither way can start", Start::FRESH, fail_both_ways(3),
         "exit 1", stopped(row_message(3)), tree({PROGRAM, BIN, rows_before(3)})},
        {"download of row 4", "neither way can start", Start::FRESH, fail_both_ways(4),
         "exit 1", stopped(row_message(4)), tree({PROGRAM, BIN, rows_before(4)})},
        {"download of row 5", "neither way can start", Start::FRESH, fail_both_ways(5),
         "exit 1", stopped(row_message(5)), tree({PROGRAM, BIN, MOD, rows_before(5)})},
        {"download of row 6", "neither way can start", Start::FRESH, fail_both_ways(6),
         "exit 1", stopped(row_message(6)), tree({PROGRAM, BIN, MOD, rows_before(6)})},
        {"download of row 7", "neither way can start", Start::FRESH, fail_both_ways(7),
         "exit 1", stopped(row_message(7)), tree({PROGRAM, BIN, MOD, rows_before(7)})},
        {"download of row 8", "neither way can start", Start::FRESH, fail_both_ways(8),
         "exit 1", stopped(row_message(8)), tree({PROGRAM, BIN, MOD, rows_before(8)})},
        {"download of row 1", "PowerShell cannot start, the own download can", Start::FRESH,
         fail(download_of(1)), "exit 0", READY_CONSOLE, READY_TREE},
        {"download of row 1", "connection drops half way", Start::FRESH,
         [] { fake::serve_cut_off(RUNTIME_ROWS[0].url, pinned_content(RUNTIME_ROWS[0])); },
         "exit 1", stopped(row_message(1)), tree({PROGRAM, BIN})},
        {"download of row 5", "connection drops half way", Start::FRESH,
         [] { fake::serve_cut_off(RUNTIME_ROWS[4].url, pinned_content(RUNTIME_ROWS[4])); },
         "exit 1", stopped(row_message(5)), tree({PROGRAM, BIN, MOD, rows_before(5)})},
        {"download: temp file removal", "fails after a dropped connection", Start::FRESH,
         both([] { fake::serve_cut_off(RUNTIME_ROWS[0].url, pinned_content(RUNTIME_ROWS[0])); },
              fail("remove bin\\adb.exe.tmp", 3)),
         "exit 1", stopped(row_message(1)),
         tree({PROGRAM, BIN, {file("bin/adb.exe.tmp", "content of ")}})},
        {"download: digest of row 1", "file unreadable", Start::FRESH,
         fail("sha256 bin\\adb.exe.tmp"), "exit 1", stopped(row_message(1)), tree({PROGRAM, BIN})},
        {"download: digest of row 6", "file unreadable", Start::FRESH,
         fail("sha256 mod\\slm3_mmi.zip.tmp"), "exit 1", stopped(row_message(6)),
         tree({PROGRAM, BIN, MOD, rows_before(6)})},
        {"download: temp file removal", "fails after a digest mismatch", Start::FRESH,
         both([] { fake::serve(RUNTIME_ROWS[0].url, "tampered"); },
              fail("remove bin\\adb.exe.tmp", 2)),
         "exit 1", stopped(row_message(1)),
         tree({PROGRAM, BIN, {file("bin/adb.exe.tmp", "tampered")}})},
        {"download: replace of row 1", "fails", Start::FRESH,
         fail("replace bin\\adb.exe.tmp -> bin\\adb.exe"), "exit 1", stopped(row_message(1)),
         tree({PROGRAM, BIN})},
        {"download: temp file removal", "fails after a failed replace", Start::FRESH,
         both(fail("replace bin\\adb.exe.tmp -> bin\\adb.exe"),
              fail("remove bin\\adb.exe.tmp", 2)),
         "exit 1", stopped(row_message(1)),
         tree({PROGRAM, BIN, {file("bin/adb.exe.tmp", "content of bin\\adb.exe")}})},
        {"download: replace of row 2", "fails over an old copy", Start::READY,
         [] {
             // Without adb, row 1 is fetched again, and adb brings fresh libraries, so row 2 is
             // fetched too and its replace meets the old copy written next.
             std::filesystem::remove(fake::host_path("bin\\adb.exe"));
             fake::write_file("bin\\AdbWinApi.dll", "old copy");
             fake::fail_call("replace bin\\AdbWinApi.dll.tmp -> bin\\AdbWinApi.dll");
         },
         "exit 1", stopped(row_message(2)),
         tree({PROGRAM,
               BIN,
               MOD,
               rows({1, 3, 4, 5, 6, 7, 8}),
               {file("bin/AdbWinApi.dll", "old copy")}})},
        {"download: replace of row 1", "held by a running adb server", Start::READY,
         hold_old_adb, "exit 0", READY_CONSOLE, tree({READY_TREE, OLD_ADB_ASIDE}), nullptr, {}},
        {"download: moving row 1 aside", "fails", Start::READY,
         both(hold_old_adb, fail("rename bin\\adb.exe -> bin\\adb.exe.old")), "exit 1",
         stopped(row_message(1)),
         tree({PROGRAM, BIN, MOD, rows({2, 3, 4, 5, 6, 7, 8}), {file("bin/adb.exe", "older adb")}})},
        {"download: moving row 1 in after moving the old one aside", "fails", Start::READY,
         both(hold_old_adb, fail("rename bin\\adb.exe.tmp -> bin\\adb.exe")), "exit 1",
         stopped(row_message(1)),
         tree({PROGRAM, BIN, MOD, rows({2, 3, 4, 5, 6, 7, 8}), {file("bin/adb.exe", "older adb")}})},
        {"download: moving the old row 1 back", "fails", Start::READY,
         both(hold_old_adb, both(fail("rename bin\\adb.exe.tmp -> bin\\adb.exe"),
                                 fail("rename bin\\adb.exe.old -> bin\\adb.exe"))),
         "exit 1", stopped(row_message(1)),
         tree({PROGRAM, BIN, MOD, rows({2, 3, 4, 5, 6, 7, 8}), OLD_ADB_ASIDE})},
        {"file check: file moved aside at an earlier start", "removal fails (still held)",
         Start::READY,
         both([] { fake::write_file("bin\\adb.exe.old", "older adb"); },
              fail("remove bin\\adb.exe.old")),
         "exit 0", READY_CONSOLE, tree({READY_TREE, OLD_ADB_ASIDE})},
        {"file check: putting back row 1 found only aside", "fails", Start::READY,
         both([] { std::filesystem::rename(fake::host_path("bin\\adb.exe"),
                                            fake::host_path("bin\\adb.exe.old")); },
              fail("rename bin\\adb.exe.old -> bin\\adb.exe")),
         "exit 0", READY_CONSOLE,
         tree({READY_TREE, {file("bin/adb.exe.old", pinned_content(RUNTIME_ROWS[0]))}})},
        // An empty folder at a row's temp name goes before its download; one
        // that cannot go stops the row before anything is fetched.
        {"download of row 6: an empty folder at its temp name", "cannot be removed",
         Start::READY,
         both(
             [] {
                 // Row 6 is missing, so it must be fetched, and its temp name is already taken by
                 // an empty folder that has to go first.
                 std::filesystem::remove(fake::host_path("mod\\slm3_mmi.zip"));
                 fake::make_dir("mod\\slm3_mmi.zip.tmp");
             },
             fail("rmdir mod\\slm3_mmi.zip.tmp")),
         "exit 1", stopped(row_message(6)),
         tree({PROGRAM, BIN, MOD, rows({1, 2, 3, 4, 5, 7, 8}), {"mod/slm3_mmi.zip.tmp/"}}),
         "job powershell -Command \"$wc=New-Object Net.WebClient;$wc.Headers.Add('User-Agent',"
         "'Quarlix/1.0');$wc.DownloadFile('http://files.quarlix.test:88/quarlix/fw/mod/"
         "slm3_mmi.zip'"},
        {"download of row 3 (adb present, library missing)", "neither way can start",
         Start::READY,
         both([] { std::filesystem::remove(fake::host_path("bin\\AdbWinUsbApi.dll")); },
              fail_both_ways(3)),
         "exit 1", stopped(row_message(3)), tree({PROGRAM, BIN, MOD, rows({1, 2, 4, 5, 6, 7, 8})})},

        // The log: whatever becomes of it, the run is the one without it, and
        // a write that failed is not tried again.
        {"log: quarlix.log", "cannot be opened (held by another program)", Start::READY,
         fail("open_log quarlix.log"), "exit 0", READY_CONSOLE, READY_TREE, "append"},
        {"log: quarlix.log", "read-only", Start::READY,
         [] {
             fake::write_file("quarlix.log", "an earlier block\r\n");
             fake::set_read_only("quarlix.log");
         },
         "exit 0", READY_CONSOLE, READY_TREE, "append"},
        {"log: quarlix.log", "a folder", Start::READY, [] { fake::make_dir("quarlix.log"); },
         "exit 0", READY_CONSOLE, READY_TREE, "append"},
        {"log: every line", "cannot be written (disk full)", Start::READY,
         fail("append quarlix.log"), "exit 0", READY_CONSOLE, READY_TREE},
        {"log: the 20th line", "cannot be written", Start::READY, fail("append quarlix.log", 20),
         "exit 0", READY_CONSOLE, READY_TREE},
        {"log: every line", "cannot be written, then a fatal stop", Start::FRESH,
         both([] { fake::serve_with_status(RUNTIME_ROWS[0].url, 1); },
              fail("append quarlix.log")),
         "exit 1", stopped(row_message(1)), tree({PROGRAM, BIN})},
        // A log whose size is unknown could grow without bound: none this run.
        {"log: size of quarlix.log", "cannot be had", Start::READY, fail("log_size quarlix.log"),
         "exit 0", READY_CONSOLE, READY_TREE, "append"},
        // A full log that stays where it is still gets the run's block; one
        // past twice the bound that cannot be emptied either would grow
        // without bound: none this run.
        {"log: moving a full quarlix.log aside", "fails", Start::READY,
         both([] { fake::write_file("quarlix.log", std::string(1024 * 1024, 'x')); },
              fail("rename_log quarlix.log -> quarlix.log.1")),
         "exit 0", READY_CONSOLE, READY_TREE, "empty_log"},
        {"log: emptying a quarlix.log past 2 MiB that cannot be moved aside", "fails",
         Start::READY,
         both([] { fake::write_file("quarlix.log", std::string(2 * 1024 * 1024, 'x')); },
              both(fail("rename_log quarlix.log -> quarlix.log.1"), fail("empty_log quarlix.log"))),
         "exit 0", READY_CONSOLE, READY_TREE, "append"},
        {"log: the fresh log after moving a full one aside", "cannot be opened", Start::READY,
         both([] { fake::write_file("quarlix.log", std::string(1024 * 1024, 'x')); },
              fail("open_log quarlix.log", 2)),
         "exit 0", READY_CONSOLE, READY_TREE, "append"},
        {"log: the end of an earlier block", "cannot be read", Start::READY,
         both([] { fake::write_file("quarlix.log", "an earlier block\r\n"); },
              fail("log_read quarlix.log")),
         "exit 0", READY_CONSOLE, READY_TREE},

        // Device wait.
        {"device wait: pipe", "cannot be opened", Start::READY, fail("popen bin\\adb devices", 1),
         "exit 0", device_found_on_retry(ADB_CANNOT_RUN), READY_TREE},
        {"device wait: read of the header", "read error", Start::READY,
         fail("read bin\\adb devices", 1), "exit 0", device_found_on_retry(NOT_CONNECTED),
         READY_TREE},
        {"device wait: read of the device line", "read error", Start::READY,
         fail("read bin\\adb devices", 2), "exit 0", device_found_on_retry(NOT_CONNECTED),
         READY_TREE},
        {"device wait: pipe close", "reports failure (-1)", Start::READY, fail("pclose"), "exit 0",
         READY_CONSOLE, READY_TREE},

        // Menu.
        {"menu read", "read error", Start::READY, fail("read_line", 1), "exit 0",
         BANNER + FILES_CHECKED + CONNECT_PROMPT + CONNECTED + MENU + GOODBYE, READY_TREE,
         "system bin\\adb"},
        {"menu re-prompt read", "read error", Start::READY,
         both([] { fake::set_input("\n1\n"); }, fail("read_line", 2)), "exit 0",
         BANNER + FILES_CHECKED + CONNECT_PROMPT + CONNECTED + MENU + REPROMPT + GOODBYE,
         READY_TREE, "system bin\\adb"},

        // QuickEdit off for the run: the console text and the flash stay the
        // same whatever the console answers.
        {"console mode at the start", "cannot be read (no console)", Start::READY,
         fail("get_console_mode"), "exit 0", READY_CONSOLE, READY_TREE, "set_console_mode"},
        {"console mode: QuickEdit off", "cannot be set", Start::READY,
         fail("set_console_mode 0x1b7"), "exit 0", READY_CONSOLE, READY_TREE,
         "set_console_mode 0x1f7"},
        {"console mode: put back at the end", "cannot be set", Start::READY,
         fail("set_console_mode 0x1f7"), "exit 0", READY_CONSOLE, READY_TREE},
        {"console mode: handler that puts it back on Ctrl+C", "cannot be installed",
         Start::READY, fail("interrupt_handler"), "exit 0", READY_CONSOLE, READY_TREE},

        // Ctrl+C held off during the flash, and the computer kept awake while
        // the file check fetches and the flash runs: neither changes the run
        // when the system refuses.
        {"flash: ignoring Ctrl+C", "refused", Start::READY, fail("ignore_ctrl_c on"), "exit 0",
         READY_CONSOLE, READY_TREE, "ignore_ctrl_c off"},
        {"flash: letting Ctrl+C through again", "refused", Start::READY,
         fail("ignore_ctrl_c off"), "exit 0", READY_CONSOLE, READY_TREE},
        // The flash only: every file is there, and the update check keeps
        // nothing awake.
        {"keeping the computer awake", "refused", Start::READY, fail("awake on"), "exit 0",
         READY_CONSOLE, READY_TREE},
        // At the end of the file check, and after the flash.
        {"letting the computer sleep again", "refused", Start::READY, fail("awake off"), "exit 0",
         READY_CONSOLE, READY_TREE, nullptr, {2}},

        // Flash steps.
        {"flash step 1", "interpreter cannot start (-1)", Start::READY, fail_step(1), "exit 0",
         flash_failed("1"), READY_TREE, "system bin\\adb shell \"reboot\""},
        {"flash step 2", "interpreter cannot start (-1)", Start::READY, fail_step(2), "exit 0",
         flash_failed("2"), READY_TREE, "system bin\\adb shell \"reboot\""},
        {"flash step 3", "interpreter cannot start (-1)", Start::READY, fail_step(3), "exit 0",
         flash_failed("3"), READY_TREE, "system bin\\adb shell \"reboot\""},
        {"flash step 4 (no mmi there)", "interpreter cannot start (-1)", Start::READY, fail_step(4),
         "exit 0", READY_CONSOLE, READY_TREE},
        {"flash step 5", "interpreter cannot start (-1)", Start::READY, fail_step(5), "exit 0",
         unpack_failed(), READY_TREE, "system bin\\adb"},
        {"flash step 6", "interpreter cannot start (-1)", Start::READY, fail_step(6), "exit 0",
         flash_failed("6"), READY_TREE, "system bin\\adb shell \"reboot\""},
        {"flash step 7", "interpreter cannot start (-1)", Start::READY, fail_step(7), "exit 0",
         READY_CONSOLE, tree({READY_TREE, {"mmi/", "mmi/res/", file("mmi/res/page.png", "png")}})},
        {"flash step 8", "interpreter cannot start (-1)", Start::READY, fail_step(8), "exit 0",
         flash_failed("8"), READY_TREE, "system bin\\adb shell \"reboot\""},
        {"flash step 9", "interpreter cannot start (-1)", Start::READY, fail_step(9), "exit 0",
         flash_failed("9"), READY_TREE, "system bin\\adb shell \"reboot\""},
        {"flash step 10", "interpreter cannot start (-1)", Start::READY, fail_step(10), "exit 0",
         flash_failed("10"), READY_TREE, "system bin\\adb shell \"reboot\""},
        {"flash step 11 (reboot)", "interpreter cannot start (-1)", Start::READY, fail_step(11),
         "exit 0",
         BANNER + FILES_CHECKED + CONNECT_PROMPT + CONNECTED + MENU + M3_RUN + REBOOT_BY_HAND +
             GOODBYE,
         READY_TREE},
        {"flash step 4: status of mmi", "fails", Start::READY, fail("stat mmi", 1), "exit 0",
         READY_CONSOLE, READY_TREE},
        {"flash step 5: status of mmi", "fails", Start::READY, fail("stat mmi", 2), "exit 0",
         unpack_failed(), READY_TREE, "system bin\\adb"},

        // The command helpers.
        {"execute_adb_command: pipe",
         "cannot be opened",
         Start::HELPERS,
         fail("popen bin\\adb get-state"),
         "null",
         "",
         {},
         "title",
         {},
         [] { return text_of(execute_adb_command("get-state")); }},
        {"execute_adb_command: read",
         "read error",
         Start::HELPERS,
         both([] { fake::on_pipe("bin\\adb get-state", "device\n"); },
              fail("read bin\\adb get-state")),
         "\"\"",
         "",
         {},
         nullptr,
         {},
         [] { return text_of(execute_adb_command("get-state")); }},
        {"execute_adb_command: pipe close",
         "reports failure (-1)",
         Start::HELPERS,
         both([] { fake::on_pipe("bin\\adb get-state", "device\n"); }, fail("pclose")),
         "\"device\"",
         "",
         {},
         nullptr,
         {},
         [] { return text_of(execute_adb_command("get-state")); }},
        {"execute_adb_silent",
         "interpreter cannot start (-1)",
         Start::HELPERS,
         fail("system bin\\adb kill-server"),
         "-1",
         "",
         {},
         nullptr,
         {},
         [] { return std::to_string(execute_adb_silent("kill-server")); }},
        {"execute_system_command: pipe",
         "cannot be opened",
         Start::HELPERS,
         fail("popen ver"),
         "null",
         "",
         {},
         nullptr,
         {},
         [] { return system_command_result("ver"); }},
        {"execute_system_command: buffer",
         "malloc fails",
         Start::HELPERS,
         both([] { fake::on_pipe("ver", "Microsoft Windows\n"); }, fake::fail_next_allocation),
         "null",
         "",
         {},
         nullptr,
         {},
         [] { return system_command_result("ver"); }},
        {"execute_system_command: pipe close",
         "reports failure (-1)",
         Start::HELPERS,
         both([] { fake::on_pipe("ver", "Microsoft Windows\n"); }, fail("pclose")),
         "\"Microsoft Windows\"",
         "",
         {},
         nullptr,
         {},
         [] { return system_command_result("ver"); }},
        {"execute_system_command: read",
         "read error",
         Start::HELPERS,
         both([] { fake::on_pipe("ver", "Microsoft Windows\n"); }, fail("read ver")),
         "\"\"",
         "",
         {},
         nullptr,
         {},
         [] { return system_command_result("ver"); }},
    };
    // A present runtime file that cannot be read is fetched again, as one
    // failing its pin would be; adb comes with fresh libraries.
    for (int row = 1; row <= 8; row++) {
        // One row for each of the eight runtime files: the digest of a present file cannot be
        // computed, so it is fetched again and the run ends as a run without a fault.
        table.push_back({"file check: digest of row " + std::to_string(row),
                         "file unreadable (file is there)", Start::READY,
                         fail(std::string("sha256 ") + RUNTIME_ROWS[row - 1].local_path), "exit 0",
                         READY_CONSOLE, READY_TREE});
    }
    // Returned by value: each test run builds its own rows.
    return table;
}

// --- printing what happened ---------------------------------------------------

std::string one_line(const std::string &text) {
    // Keeps a console text on one printed line: "\n" becomes "/" and "\r" the two characters "\r",
    // so "a\r\nb" is shown as a\r/b.
    std::string shown;
    for (char c : text) {
        if (c == '\n') {
            shown += "/";
        } else if (c == '\r') {
            shown += "\\r";
        } else {
            shown += c;
        }
    }
    return shown;
}

// The console as a list of named blocks; any other text is quoted.
std::string console_blocks(const std::string &console) {
    // At each position the first block whose whole text matches there wins, so the order decides
    // between two blocks that start alike.
    const std::pair<std::string, const char *> blocks[] = {
        {BANNER, "banner"},
        {FILES_CHECKED, "files checked"},
        {CHECKING_FILES, "checking files"},
        {CONNECT_PROMPT, "connect prompt"},
        {CONNECTED, "adb: device"},
        {NOT_CONNECTED, "adb: no device"},
        {SEVERAL_DEVICES, "adb: several devices"},
        {UNPACK_FAILED, "unpack failed"},
        {ADB_CANNOT_RUN, "adb: cannot run"},
        {RETRY, "retry"},
        {MENU, "menu"},
        {REPROMPT, "re-prompt"},
        {M3_RUN, "M3 done"},
        {M3_HEADING, "M3 heading"},
        {FLASH_FAILED, "flash failed at"},
        {NOT_REBOOTED, "not rebooted"},
        {STORAGE_ADVICE, "storage advice"},
        {REBOOT_BY_HAND, "reboot by hand"},
        {SIGNATURE_WARNING, "signature warning"},
        {LOCATION_WARNING, "location warning"},
        {GOODBYE, "exit prompt"},
        {TEMP_FOLDER_REFUSED, "temp folder refused"},
    };
    std::string shown;
    std::string other;
    // Adds the characters no block matched as one quoted piece, separated by a comma unless it is
    // the first piece.
    auto flush_other = [&] {
        if (!other.empty()) {
            shown += (shown.empty() ? "\"" : ", \"") + one_line(other) + "\"";
            other.clear();
        }
    };
    std::size_t position = 0;
    // Each step either consumes a whole block or one character into `other`: BANNER + "x" +
    // GOODBYE gives: banner, "x", exit prompt.
    while (position < console.size()) {
        bool matched = false;
        for (const auto &[text, name] : blocks) {
            // compare() takes at most what is left of the console, so a block cut short at the end
            // does not match and its characters are quoted.
            if (console.compare(position, text.size(), text) == 0) {
                flush_other();
                shown += (shown.empty() ? "" : ", ") + std::string(name);
                position += text.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            other += console[position++];
        }
    }
    flush_other();
    // A helper row writes nothing to the console and prints as "(nothing)".
    return shown.empty() ? "(nothing)" : shown;
}

// Any other value, or none, leaves the printing off.
bool printing_requested() {
    const char *flag = std::getenv("QUARLIX_PRINT_TABLES");
    return flag != nullptr && std::string(flag) == "1";
}

// The shared fixture of the fake platform tests; this test adds nothing to it.
class FaultTableTest : public FakePlatformTest {};

// All rows run in one test, each starting from fake::reset(), so one row's files, scripts and
// faults never reach the next.
TEST_F(FaultTableTest, EveryOperationFailingAtEachPlace) {
    std::vector<FaultRow> table = fault_rows();
    int number = 0;
    for (const FaultRow &row : table) {
        number++;
        // Numbered from 1, the same number the printed table shows, so a failure points at its
        // printed row.
        std::string label = std::to_string(number) + " " + row.place + ": " + row.fault;
        Outcome outcome = run_row(row);
        EXPECT_EQ(outcome.result, row.result) << label;
        EXPECT_EQ(outcome.console, row.console) << label;
        EXPECT_EQ(outcome.after, row.after) << label;
        // Every pipe the run opened, even one whose read failed, must be closed by the end of the
        // row.
        EXPECT_EQ(fake::open_pipe_count(), 0) << label;
        if (row.never != nullptr) {
            // The call that must not happen, matched by the start of its recorded text.
            EXPECT_TRUE(fake::calls_of(row.never).empty()) << label << ": " << row.never;
        }
        // A fault that never fired proves nothing about its row.
        std::vector<int> hits = fake::fault_hits();
        // Without expected hits, each fault asked for must fire exactly once: a row made with
        // both() of two faults expects {1, 1}, and one with no fault expects nothing.
        std::vector<int> expected_hits =
            row.hits.empty() ? std::vector<int>(hits.size(), 1) : row.hits;
        EXPECT_EQ(hits, expected_hits) << label;
        // One line per row: start, place, fault, result, the console as named blocks, and the
        // change to the directory.
        if (printing_requested()) {
            std::cout << number << ". [" << name_of(row.start) << "] " << row.place << " | "
                      << row.fault << " | " << outcome.result << " | "
                      << console_blocks(outcome.console)
                      << " | directory:" << directory_change(outcome.before, outcome.after) << "\n";
        }
    }
}

} // namespace
