// A run ended abruptly at any platform call, as a closed console window or
// Ctrl+C would end it, and then run again with the same answers from the
// directory it left, finishes as an uninterrupted run would, and fetches no
// file the first run had already put in place.
//
// QUARLIX_PRINT_TABLES=1 prints every kill point with what it left behind.

#include "directory_view.h"
#include "test_support.h"
#include "wizard_texts.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

int quarlix_main(int argc, char **argv);

namespace {

const char *const UNPACK_LINE = "bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1";

struct Scenario {
    const char *name;
    // The working directory before the first run only.
    std::function<void()> prepare_directory;
    // The world's answers, the same for every run.
    std::function<void()> script_answers;
};

void answer_as_usual() {
    serve_runtime_files();
    fake::on_pipe("bin\\adb devices", "List of devices attached\nR58M\tdevice\n");
    // 7-Zip unpacks two files; killed half way it has written only the first.
    fake::on_command(
        UNPACK_LINE,
        [] {
            fake::write_file("mmi\\res\\page.png", "png");
            fake::write_file("mmi\\res\\tab.png", "png");
            return 0;
        },
        [] { fake::write_file("mmi\\res\\page.png", "png"); });
    fake::set_input("1\n");
}

const Scenario SCENARIOS[] = {
    {"fresh directory, menu 1", [] { fake::write_file("C:\\Quarlix\\quarlix.exe", "old"); },
     answer_as_usual},
    {"self-update",
     [] {
         fake::write_file("C:\\Quarlix\\quarlix.exe", "old");
         place_runtime_files();
     },
     [] {
         answer_as_usual();
         fake::serve(VERCHECK_URL, "new program");
         fake::set_signature_valid(true);
     }},
};

struct RunRecord {
    bool killed = false;
    std::string ending;
    std::string console;
    std::vector<std::string> trace;
    std::vector<std::string> system_lines;
};

RunRecord run_wizard() {
    RunRecord run;
    char name[] = "quarlix.exe";
    char *argv[] = {name, nullptr};
    try {
        run.ending = "exit " + std::to_string(quarlix_main(1, argv));
    } catch (const fake::ExitCalled &exit) {
        run.ending = "exit " + std::to_string(exit.status);
    } catch (const fake::Killed &) {
        run.killed = true;
        run.ending = "killed";
    }
    run.console = fake::console();
    run.trace = fake::trace();
    // Command lines in the order they ran, downloads (each in a job of its
    // own) among them.
    for (const std::string &call : fake::calls()) {
        for (const char *prefix : {"system ", "job "}) {
            if (call.rfind(prefix, 0) == 0) {
                run.system_lines.push_back(call.substr(std::strlen(prefix)));
            }
        }
    }
    return run;
}

bool is_download(const std::string &line) {
    return line.rfind("powershell ", 0) == 0;
}

std::vector<std::string> without_downloads(const std::vector<std::string> &lines) {
    std::vector<std::string> kept;
    for (const std::string &line : lines) {
        if (!is_download(line)) {
            kept.push_back(line);
        }
    }
    return kept;
}

// The runtime rows a run fetched, by their download lines.
std::set<int> fetched_rows(const std::vector<std::string> &lines) {
    std::set<int> rows;
    for (const std::string &line : lines) {
        for (int row = 1; row <= 8; row++) {
            if (line == download_line(RUNTIME_ROWS[row - 1].url,
                                      std::string(RUNTIME_ROWS[row - 1].local_path) + ".tmp")) {
                rows.insert(row);
            }
        }
    }
    return rows;
}

// Rows whose file lies in place, whole and pinned.
std::set<int> rows_in_place() {
    std::set<int> rows;
    for (int row = 1; row <= 8; row++) {
        const RuntimeRow &r = RUNTIME_ROWS[row - 1];
        if (fake::exists(r.local_path) && fake::read_file(r.local_path) == pinned_content(r)) {
            rows.insert(row);
        }
    }
    return rows;
}

// A call as it reads in a list: downloads by their temp file, text cut short.
std::string short_call(const std::string &call) {
    std::size_t download = call.find("DownloadFile('");
    if (download != std::string::npos) {
        std::size_t path = call.find("', '", download) + 4;
        return "download -> " + call.substr(path, call.find("')", path) - path);
    }
    std::string shown;
    for (char c : call) {
        shown += c == '\n' ? '/' : c;
    }
    const std::size_t LIMIT = 60;
    if (shown.size() > LIMIT) {
        std::size_t cut = LIMIT;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
            cut--;
        }
        shown = shown.substr(0, cut) + "...";
    }
    return shown;
}

// What a kill left: runtime rows in place by number, everything else by name.
std::string leftover(const Tree &start, const Tree &now, const std::set<int> &rows) {
    Tree start_rest;
    Tree now_rest;
    auto is_row_file = [](const std::string &entry) {
        for (const RuntimeRow &row : RUNTIME_ROWS) {
            std::string path = row.local_path;
            std::replace(path.begin(), path.end(), '\\', '/');
            if (entry == file_entry(path, pinned_content(row))) {
                return true;
            }
        }
        return false;
    };
    for (const std::string &entry : start) {
        if (!is_row_file(entry)) {
            start_rest.push_back(entry);
        }
    }
    for (const std::string &entry : now) {
        if (!is_row_file(entry)) {
            now_rest.push_back(entry);
        }
    }
    std::string text;
    std::set<int> start_rows;
    for (int row = 1; row <= 8; row++) {
        const RuntimeRow &r = RUNTIME_ROWS[row - 1];
        std::string path = r.local_path;
        std::replace(path.begin(), path.end(), '\\', '/');
        if (std::find(start.begin(), start.end(), file_entry(path, pinned_content(r))) !=
            start.end()) {
            start_rows.insert(row);
        }
    }
    if (rows != start_rows) {
        text += " rows";
        for (int row : rows) {
            text += " " + std::to_string(row);
        }
    }
    std::string rest = directory_change(start_rest, now_rest);
    if (rest != " unchanged") {
        text += rest;
    }
    return text.empty() ? " nothing" : text;
}

std::size_t line_count(const std::string &log) {
    std::size_t lines = 0;
    for (std::size_t at = log.find("\r\n"); at != std::string::npos;
         at = log.find("\r\n", at + 2)) {
        lines++;
    }
    return lines;
}

bool ends_with_whole_line(const std::string &log) {
    return log.empty() || (log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0);
}

bool printing_requested() {
    const char *flag = std::getenv("QUARLIX_PRINT_TABLES");
    return flag != nullptr && std::string(flag) == "1";
}

class CrashConsistencyTest : public FakePlatformTest {};

TEST_F(CrashConsistencyTest, EveryKillPointRecoversOnTheNextRun) {
    for (const Scenario &scenario : SCENARIOS) {
        fake::reset();
        scenario.prepare_directory();
        Tree start = snapshot();
        scenario.script_answers();
        RunRecord whole = run_wizard();
        ASSERT_FALSE(whole.killed);
        Tree finished = snapshot();
        const std::string whole_log = fake::read_file("quarlix.log");
        if (printing_requested()) {
            std::cout << "== " << scenario.name << ": " << whole.trace.size()
                      << " platform calls, uninterrupted: " << whole.ending << ","
                      << leftover(start, finished, rows_in_place()) << "\n";
        }

        for (std::size_t n = 1; n <= whole.trace.size(); n++) {
            std::string left[2];
            for (fake::KillMode mode : {fake::KillMode::DURING, fake::KillMode::AFTER}) {
                std::string label = std::string(scenario.name) + ", call " + std::to_string(n) +
                                    " (" + whole.trace[n - 1] + ")" +
                                    (mode == fake::KillMode::DURING ? " during" : " after");
                fake::reset();
                scenario.prepare_directory();
                scenario.script_answers();
                fake::kill_at(static_cast<int>(n), mode);
                RunRecord first = run_wizard();
                // The same answers give the same calls, so the kill lands on
                // the call the uninterrupted run made at n.
                ASSERT_EQ(first.trace.size(), n) << label;
                EXPECT_EQ(first.trace.back(), whole.trace[n - 1]) << label;
                EXPECT_TRUE(first.killed || first.ending == whole.ending) << label;
                std::set<int> kept = rows_in_place();
                left[mode == fake::KillMode::DURING ? 0 : 1] = leftover(start, snapshot(), kept);
                // The log holds every line written before the kill, whole,
                // as the uninterrupted run wrote them; a line whose write
                // the kill stopped is not there at all.
                std::string killed_log = fake::read_file("quarlix.log");
                std::size_t appends = static_cast<std::size_t>(
                    std::count(first.trace.begin(), first.trace.end(), "append quarlix.log"));
                if (mode == fake::KillMode::DURING && first.trace.back() == "append quarlix.log") {
                    appends--;
                }
                EXPECT_EQ(whole_log.compare(0, killed_log.size(), killed_log), 0) << label;
                EXPECT_EQ(line_count(killed_log), appends) << label;
                EXPECT_TRUE(ends_with_whole_line(killed_log)) << label;

                bool hand_over_recorded = fake::exists("quarlix_update.pending");
                fake::restart();
                scenario.script_answers();
                RunRecord second = run_wizard();
                if (hand_over_recorded) {
                    // Killed after the record of a hand-over was written and
                    // before the script could run: the next start takes it
                    // for a failed hand-over, warns once without asking the
                    // service and reaches the wizard; the start after that
                    // asks again.
                    EXPECT_EQ(second.ending, "exit 0") << label;
                    EXPECT_NE(second.console.find(texts::LOCATION_WARNING), std::string::npos)
                        << label;
                    EXPECT_TRUE(std::none_of(second.system_lines.begin(), second.system_lines.end(),
                                             is_download))
                        << label;
                    EXPECT_FALSE(fake::exists("quarlix_update.pending")) << label;
                    EXPECT_FALSE(fake::exists("quarlix_installer.tmp")) << label;
                    fake::restart();
                    scenario.script_answers();
                    second = run_wizard();
                }
                EXPECT_FALSE(second.killed) << label;
                EXPECT_EQ(second.ending, whole.ending) << label;
                EXPECT_EQ(second.console, whole.console) << label;
                EXPECT_EQ(snapshot(), finished) << label;
                EXPECT_EQ(fake::open_pipe_count(), 0) << label;
                // Everything but the downloads happens as in an uninterrupted
                // run: console set-up, pauses, the whole flash or hand-over.
                EXPECT_EQ(without_downloads(second.system_lines),
                          without_downloads(whole.system_lines))
                    << label;
                // Files already in place are not fetched again; a fresh adb
                // brings fresh copies of its two libraries. Rows the
                // uninterrupted run never fetches are not fetched either.
                std::set<int> fetched = fetched_rows(second.system_lines);
                std::set<int> fetched_whole = fetched_rows(whole.system_lines);
                for (int row = 1; row <= 8; row++) {
                    bool library_with_new_adb = (row == 2 || row == 3) && kept.count(1) == 0;
                    bool expected = fetched_whole.count(row) != 0 &&
                                    (kept.count(row) == 0 || library_with_new_adb);
                    EXPECT_EQ(fetched.count(row) != 0, expected) << label << ", row " << row;
                }
            }
            if (printing_requested()) {
                std::cout << n << ". " << short_call(whole.trace[n - 1]) << " ->";
                if (left[0] == left[1]) {
                    std::cout << left[0] << "\n";
                } else {
                    std::cout << " during:" << left[0] << " | after:" << left[1] << "\n";
                }
            }
        }
    }
}

} // namespace
