// The self-update against any program path on any Windows it may meet, and
// against any record of an earlier hand-over and any offered version: a
// failed hand-over is reported and nothing else happens at this start;
// otherwise the version check is made exactly when the path can be had, and
// a script is written exactly when it can replace the program and the offered
// program is newer, and then cmd.exe reads its lines as naming the program's
// file and no other, and the record holds the version handed over; otherwise
// the user is warned where the update cannot be applied and nothing is left
// behind.
//
// Input: byte 0 picks the code pages (bits 0-2 the ANSI one; bit 3 set: the
// OEM one is the same, else bits 4-6 pick it; bit 7 puts the program on
// another volume than the working directory), byte 1 holds the program
// file's attribute bits (0x37 of it), 0x40 for a folder that takes no new
// file and 0x80 for an update whose signature fails. Then comes the path
// GetModuleFileNameW hands back, written in UTF-8 up to a NUL (a surrogate
// written on its own stands for a lone one; "/" reads as "\", as the loader
// writes its paths). When nine more bytes follow the NUL:
// - a byte of flags: 0x01 the offered program has no version resource; 0x02
//   "quarlix_update.pending" is there at the start, 0x04 and cannot be read;
//   0x08 an installer left by an earlier start is there; 0x10 the script
//   cannot be started; 0x20 "update.bat.tmp" and 0x40
//   "quarlix_update.pending.tmp" cannot be created; 0x80 the program file
//   cannot be opened for deletion;
// - the offered program's version: four numbers of two bytes each, most
//   significant first;
// - the rest is the record's content, any bytes.
// An input without them offers version 2026.1.15.0, has no record, and every
// file can be written and started.
//
// The record, from the rule of the hand-over: it names a version when it is
// four decimal numbers of at most 65535 joined by dots, then nothing, or one
// CR LF, or one LF (a NUL is a byte like any other). The hand-over worked
// when it names a version no newer than the running program's; a record that
// names a newer one, names none or cannot be read tells of a failed one.
// Versions compare number by number, most significant first.
//
// When a script can replace the program, derived from what Windows and
// cmd.exe do, not from the program's checks:
// - the path names a file (Windows' naming rules) that "move /y" can replace
//   (its attributes allow it, it opens for deletion, and it lies on the
//   working directory's volume, so the move is a rename), and its folder
//   takes a new file;
// - a non-ASCII path needs the OEM code page (in which cmd.exe reads the
//   script) to be the ANSI one;
// - the script's move and start lines, written as the format says (the path
//   with "%" doubled), convert to the ANSI code page exactly, come back as
//   the same text when read in the OEM code page, and cmd.exe reads them as
//   moving the installer onto that very path and starting it.
// Three cases may go either way (see may_refuse and may_be_unreadable), and
// there only the outcome's correctness is checked.
//
// cmd.exe's reading of a batch line, as far as these lines need it (delayed
// expansion off, its default):
//   0. The line's bytes become UTF-16 through the OEM code page before
//      anything else, so the trail byte of a double-byte character (0x5C,
//      0x7C) is no "\" or "|".
//   1. Percent expansion, inside quotes too: "%%" gives "%"; "%0" to "%9" and
//      "%*" give the script's arguments (%0 is the script's name, the rest
//      are empty); "%NAME%" gives a variable's value; a lone "%" is dropped.
//   2. Splitting into words: a double quote opens or closes a quoted part;
//      outside one, blanks, TAB, "," ";" and "=" separate words, "<" and ">"
//      redirect to the word after them (a digit right before ">" names the
//      handle), and "&", "|", "(", ")" and "^" have a meaning of their own.
//   3. move takes "?" and "*" in a name as wildcards.

#include "fuzz_platform.h"
#include "provisioning/provisioning.h"
#include "quarlix_version.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The program path buffer holds this many UTF-16 units with the NUL.
const std::size_t PATH_UNITS = 1024;
const unsigned ANSI_PAGES[] = {1252, 936, 950, 932, 949, 1251, 1250, 874};
const unsigned OEM_PAGES[] = {437, 850, 866, 852, 936, 950, 932, 949};
// Windows' MAX_PATH.
const std::size_t MAX_PATH_UNITS = 260;
const std::u16string INSTALLER = u"quarlix_installer.tmp";
const std::u16string PROBE_NAME = u"quarlix_update_probe.tmp";
const char *const LOCATION_WARNING = "[警告]无法在程序所在位置完成更新，已跳过更新\n";
const char *const SIGNATURE_WARNING = "[警告]新版本程序签名校验未通过，已跳过更新\n";
const std::string RECORD = "quarlix_update.pending";
const std::string RECORD_TEMP = "quarlix_update.pending.tmp";
// The running program's version, as its version resource holds it.
const std::array<unsigned, 4> OWN_VERSION = {QUARLIX_FILE_VERSION};
// Offered when the input chooses nothing.
const std::array<unsigned, 4> DEFAULT_OFFERED = {2026, 1, 15, 0};
// "65535.65535.65535.65535" and CR LF: a longer version text has leading
// zeros, which no program writes; a platform may refuse to read a record that
// long, and a record that cannot be read tells of a failed hand-over.
const std::size_t LONGEST_PLAIN_VERSION_TEXT = 25;

// The bytes of a UTF-8 sequence that starts with this byte; 0 for a byte that
// starts none.
std::size_t sequence_length(unsigned lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xC2) {
        return 0;
    }
    if (lead < 0xE0) {
        return 2;
    }
    return lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
}

// UTF-8 as the input writes the path, lone surrogates allowed, up to a NUL
// or the end; `end` is where it stopped. False for bytes that are no such
// text.
bool read_path(const std::uint8_t *data, std::size_t size, std::u16string &path, std::size_t &end) {
    std::size_t i = 0;
    while (i < size && data[i] != 0) {
        unsigned lead = data[i];
        std::size_t length = sequence_length(lead);
        if (length == 0 || i + length > size) {
            return false;
        }
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; k++) {
            if ((data[i + k] & 0xC0) != 0x80) {
                return false;
            }
            code = code << 6 | (data[i + k] & 0x3F);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF) {
            return false;
        }
        if (code >= 0x10000) {
            path += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            path += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            path += code == U'/' ? u'\\' : static_cast<char16_t>(code);
        }
        i += length;
    }
    end = i;
    return true;
}

struct Reading {
    bool plain = true; // nothing but words and redirections to a file
    std::vector<std::u16string> words;
    std::vector<std::u16string> redirections; // as "1>nul"
};

// Step 1. Any expansion other than "%%" makes the line mean something other
// than its text; a defined variable is taken to hold its own name in
// brackets, an undefined one nothing.
std::u16string expand_percent_signs(const std::u16string &line, bool &plain) {
    std::u16string out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != u'%') {
            out += line[i++];
            continue;
        }
        if (i + 1 < line.size() && line[i + 1] == u'%') {
            out += u'%';
            i += 2;
            continue;
        }
        plain = false;
        if (i + 1 < line.size() &&
            ((line[i + 1] >= u'0' && line[i + 1] <= u'9') || line[i + 1] == u'*')) {
            out += line[i + 1] == u'0' ? u"update.bat" : u"";
            i += 2;
            continue;
        }
        std::size_t close = line.find(u'%', i + 1);
        if (close == std::u16string::npos) {
            i++;
            continue;
        }
        out += u"[" + line.substr(i + 1, close - i - 1) + u"]";
        i = close + 1;
    }
    return out;
}

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

bool separates(char16_t c) {
    return is_blank(c) || c == u',' || c == u';' || c == u'=';
}

bool has_meaning(char16_t c) {
    return c == u'&' || c == u'|' || c == u'(' || c == u')' || c == u'^';
}

// Steps 1 and 2.
Reading read_like_cmd(const std::u16string &line) {
    Reading reading;
    std::u16string text = expand_percent_signs(line, reading.plain);
    bool quoted = false;
    std::u16string word;
    auto end_word = [&]() {
        if (!word.empty()) {
            reading.words.push_back(word);
            word.clear();
        }
    };
    for (std::size_t i = 0; i < text.size(); i++) {
        char16_t c = text[i];
        if (c == u'"') {
            quoted = !quoted;
            word += c;
            continue;
        }
        if (quoted) {
            word += c;
            continue;
        }
        if (c == u'>' || c == u'<') {
            std::u16string handle = c == u'>' ? u"1" : u"0";
            if (word.size() == 1 && word[0] >= u'0' && word[0] <= u'9') {
                handle = word;
                word.clear();
            }
            end_word();
            std::u16string redirection = handle + c;
            while (i + 1 < text.size() && (text[i + 1] == u'>' || text[i + 1] == u'&')) {
                redirection += text[++i];
            }
            while (i + 1 < text.size() && is_blank(text[i + 1])) {
                i++;
            }
            std::u16string target;
            bool target_quoted = false;
            while (i + 1 < text.size() &&
                   (target_quoted || !(separates(text[i + 1]) || has_meaning(text[i + 1]) ||
                                       text[i + 1] == u'<' || text[i + 1] == u'>'))) {
                if (text[i + 1] == u'"') {
                    target_quoted = !target_quoted;
                }
                target += text[++i];
            }
            if (target.empty() || target_quoted) {
                reading.plain = false;
            }
            reading.redirections.push_back(redirection + target);
            continue;
        }
        if (has_meaning(c)) {
            reading.plain = false;
        }
        if (separates(c)) {
            end_word();
            continue;
        }
        word += c;
    }
    end_word();
    if (quoted) {
        reading.plain = false;
    }
    return reading;
}

// A word that is one quoted part and names exactly this file; for move (step
// 3) a wildcard would match other files.
bool names_exactly(const std::u16string &word, const std::u16string &file, bool wildcards_count) {
    if (word.size() < 2 || word.front() != u'"' || word.back() != u'"' ||
        word.find(u'"', 1) != word.size() - 1 || word.substr(1, word.size() - 2) != file) {
        return false;
    }
    return !wildcards_count || file.find_first_of(u"?*") == std::u16string::npos;
}

// Whether cmd.exe takes the two lines as moving the installer onto the path,
// with the move's output sent to nul, and then starting the path.
bool reads_as_replacing(const std::u16string &move_line, const std::u16string &start_line,
                        const std::u16string &path) {
    Reading move = read_like_cmd(move_line);
    Reading start = read_like_cmd(start_line);
    return move.plain && start.plain && move.words.size() == 4 && move.words[0] == u"move" &&
           move.words[1] == u"/y" && names_exactly(move.words[2], INSTALLER, true) &&
           names_exactly(move.words[3], path, true) &&
           move.redirections == std::vector<std::u16string>{u"1>nul"} && start.words.size() == 3 &&
           start.words[0] == u"start" && start.words[1] == u"\"\"" &&
           names_exactly(start.words[2], path, false) && start.redirections.empty();
}

// Step 0, and back: what cmd.exe reads from the bytes a line is stored as.
bool read_back(const std::u16string &line, std::u16string &read) {
    const fuzz::World &world = fuzz::world();
    std::string bytes;
    return fuzz::encode_exactly(line, world.ansi_code_page, bytes) &&
           fuzz::decode(bytes, world.oem_code_page, read);
}

bool is_ascii(const std::u16string &text) {
    for (char16_t c : text) {
        if (c >= 128) {
            return false;
        }
    }
    return true;
}

// Empty when a script can replace the program; otherwise why not.
std::string why_no_script(const std::u16string &path) {
    const fuzz::World &world = fuzz::world();
    if (!fuzz::is_full_file_path(path)) {
        return "the path names no file";
    }
    if (!fuzz::move_can_replace(world.program_attributes)) {
        return "move cannot replace the program file";
    }
    if (!world.program_opens_for_deletion) {
        return "the program file cannot be opened for deletion";
    }
    if (world.program_on_other_volume) {
        return "the program lies on another volume than the working directory";
    }
    if (!world.program_folder_takes_files) {
        return "the folder takes no new file";
    }
    if (!is_ascii(path) && world.oem_code_page != world.ansi_code_page) {
        return "cmd.exe reads the script in another code page";
    }
    std::u16string escaped;
    for (char16_t c : path) {
        escaped += c == u'%' ? u"%%" : std::u16string(1, c);
    }
    std::u16string move_line = u"move /y \"" + INSTALLER + u"\" \"" + escaped + u"\" >nul";
    std::u16string start_line = u"start \"\" \"" + escaped + u"\"";
    std::u16string move_read;
    std::u16string start_read;
    if (!read_back(move_line, move_read) || !read_back(start_line, start_read) ||
        move_read != move_line || start_read != start_line) {
        return "the path does not come back from the ANSI code page as it was";
    }
    if (!reads_as_replacing(move_read, start_read, path)) {
        return "cmd.exe does not read the lines as naming the path";
    }
    return "";
}

// Where refusing is as right as updating, so only the outcome's correctness
// is checked: a path of MAX_PATH units or more, which cmd.exe and the shell
// do not handle without long-path support, and a program file that bears the
// probe's name, which cannot be opened for writing while it runs.
bool may_refuse(const std::u16string &path) {
    std::u16string name = path.substr(path.rfind(u'\\') + 1);
    for (char16_t &c : name) {
        c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    return path.size() >= MAX_PATH_UNITS || name == PROBE_NAME;
}

// The record's version by the rule above; false when it names none.
bool read_record_version(const std::string &record, std::array<unsigned, 4> &version) {
    std::string text = record;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    } else if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::vector<std::string> numbers;
    std::size_t start = 0;
    for (std::size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1) {
        numbers.push_back(text.substr(start, dot - start));
    }
    numbers.push_back(text.substr(start));
    if (numbers.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; i++) {
        const std::string &digits = numbers[i];
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        std::size_t first = digits.find_first_not_of('0');
        std::string significant = first == std::string::npos ? "0" : digits.substr(first);
        if (significant.size() > 5 || std::stoul(significant) > 65535) {
            return false;
        }
        version[i] = static_cast<unsigned>(std::stoul(significant));
    }
    return true;
}

// Four numbers of 16 bits each in one that orders as the versions do.
std::uint64_t ordinal(const std::array<unsigned, 4> &version) {
    std::uint64_t value = 0;
    for (unsigned number : version) {
        value = value << 16 | number;
    }
    return value;
}

bool is_newer_than_own(const std::array<unsigned, 4> &version) {
    return ordinal(version) > ordinal(OWN_VERSION);
}

std::string version_text(const std::array<unsigned, 4> &version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

enum class HandOver { NONE, WORKED, FAILED, EITHER };

// What a record at the start tells. A version text with leading zeros beyond
// the longest plain one may be taken as unreadable (see
// LONGEST_PLAIN_VERSION_TEXT).
HandOver judge_record(bool recorded, bool readable, const std::string &record) {
    if (!recorded) {
        return HandOver::NONE;
    }
    std::array<unsigned, 4> version{};
    if (!readable || !read_record_version(record, version) || is_newer_than_own(version)) {
        return HandOver::FAILED;
    }
    return record.size() > LONGEST_PLAIN_VERSION_TEXT ? HandOver::EITHER : HandOver::WORKED;
}

std::vector<std::string> split_lines(const std::string &text, bool &ended) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    ended = start == text.size();
    return lines;
}

bool started_anything() {
    for (const std::string &event : fuzz::world().events) {
        if (event.rfind("start ", 0) == 0) {
            return true;
        }
    }
    return false;
}

bool asked_for_update() {
    for (const std::string &event : fuzz::world().events) {
        if (event.rfind("system powershell ", 0) == 0) {
            return true;
        }
    }
    return false;
}

bool record_left() {
    const fuzz::World &world = fuzz::world();
    return world.files.count(RECORD) != 0 || world.files.count(RECORD_TEMP) != 0 ||
           std::find(world.present.begin(), world.present.end(), RECORD) != world.present.end();
}

void check_script(const std::u16string &path, const std::array<unsigned, 4> &offered, bool exited,
                  const std::string &detail) {
    const fuzz::World &world = fuzz::world();
    auto script = world.files.find("update.bat");
    if (!exited || script == world.files.end()) {
        fuzz::fail("a script that can replace the program is written and started, and the "
                   "process ends with status 0",
                   detail + "\nconsole: " + world.console);
    }
    std::string shown_script = detail + "\nscript: " + fuzz::shown(script->second);
    bool ended = false;
    std::vector<std::string> lines = split_lines(script->second, ended);
    if (!ended || lines.size() != 5 || lines[0] != "@echo off" ||
        lines[1] != "timeout /t 2 /nobreak >nul" || lines[4] != "del %0") {
        fuzz::fail("the script has five CR LF lines", shown_script);
    }
    std::u16string move_line;
    std::u16string start_line;
    if (!fuzz::decode(lines[2], world.oem_code_page, move_line) ||
        !fuzz::decode(lines[3], world.oem_code_page, start_line) ||
        !reads_as_replacing(move_line, start_line, path)) {
        fuzz::fail("cmd.exe reads lines 3 and 4 as moving the installer onto the program's "
                   "path and starting it",
                   shown_script);
    }
    if (world.files.count("quarlix_installer.tmp") != 1 ||
        world.files.count("update.bat.tmp") != 0 || !world.console.empty() ||
        world.events.back() != "exit 0") {
        fuzz::fail("the installer waits for the script, nothing is printed, and the process ends "
                   "right after starting the script",
                   shown_script + "\nconsole: " + world.console);
    }
    auto record = world.files.find(RECORD);
    if (record == world.files.end() || record->second != version_text(offered) ||
        world.files.count(RECORD_TEMP) != 0) {
        fuzz::fail("the record of the hand-over holds exactly the offered version",
                   shown_script + "\nrecord: " +
                       (record == world.files.end() ? "none" : fuzz::shown(record->second)));
    }
}

// What is left when no script may be written: the warning, and nothing of
// the update. An installer left by an earlier start is only sure to go once
// a new one came.
void check_no_script(const std::string &warning, bool installer_checked, bool exited,
                     const std::string &detail) {
    const fuzz::World &world = fuzz::world();
    if (exited || world.files.count("update.bat") != 0 ||
        world.files.count("update.bat.tmp") != 0 ||
        (installer_checked && world.files.count("quarlix_installer.tmp") != 0) ||
        started_anything() || world.console != warning || record_left()) {
        fuzz::fail("an update that cannot be applied is reported, removed and nothing is started; "
                   "no record of a hand-over is left",
                   detail + "\nconsole: " + world.console);
    }
}

// A hand-over whose script cannot be written or started leaves neither the
// script, nor its record, nor an installer nothing would start, and the
// wizard goes on.
void check_not_handed_over(bool refusing_allowed, bool exited, const std::string &detail) {
    const fuzz::World &world = fuzz::world();
    bool console_right =
        world.console.empty() || (refusing_allowed && world.console == LOCATION_WARNING);
    if (exited || world.files.count("update.bat") != 0 ||
        world.files.count("update.bat.tmp") != 0 || record_left() ||
        world.files.count("quarlix_installer.tmp") != 0 || !console_right) {
        fuzz::fail("a script that cannot be written or started leaves neither script, record nor "
                   "installer, and the process goes on",
                   detail + "\nconsole: " + world.console);
    }
}

// The last hand-over failed: its warning, and nothing else at this start.
void check_failed_hand_over(bool exited, const std::string &detail) {
    const fuzz::World &world = fuzz::world();
    if (exited || asked_for_update() || started_anything() || world.console != LOCATION_WARNING ||
        world.files.count("update.bat") != 0 || world.files.count("update.bat.tmp") != 0 ||
        world.files.count("quarlix_installer.tmp") != 0 || record_left()) {
        fuzz::fail("a failed hand-over is reported, its record and any installer removed, and "
                   "no update is asked for at this start",
                   detail + "\nconsole: " + world.console);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::u16string path;
    std::size_t path_end = 0;
    if (!read_path(data + 2, size - 2, path, path_end)) {
        return 0;
    }
    fuzz::reset();
    fuzz::World &world = fuzz::world();
    world.ansi_code_page = ANSI_PAGES[data[0] & 7];
    world.oem_code_page = (data[0] & 8) != 0 ? world.ansi_code_page : OEM_PAGES[(data[0] >> 4) & 7];
    world.program_attributes = data[1] & 0x37;
    world.program_folder_takes_files = (data[1] & 0x40) == 0;
    world.signature_valid = (data[1] & 0x80) == 0;
    world.program_on_other_volume = (data[0] & 0x80) != 0;
    world.program_path = path;

    // What follows the path's NUL.
    std::size_t tail = 2 + path_end + 1;
    unsigned flags = 0;
    std::array<unsigned, 4> offered = DEFAULT_OFFERED;
    std::string record;
    if (tail + 9 <= size) {
        flags = data[tail];
        for (std::size_t i = 0; i < 4; i++) {
            offered[i] =
                static_cast<unsigned>(data[tail + 1 + 2 * i] << 8 | data[tail + 2 + 2 * i]);
        }
        record.assign(reinterpret_cast<const char *>(data + tail + 9), size - tail - 9);
    }
    bool has_version = (flags & 0x01) == 0;
    bool recorded = (flags & 0x02) != 0;
    bool readable = (flags & 0x04) == 0;
    bool installer_left = (flags & 0x08) != 0;
    world.offered_version.assign(offered.begin(), offered.end());
    if (!has_version) {
        world.offered_version.clear();
    }
    if (recorded) {
        world.files[RECORD] = record;
        world.present.push_back(RECORD);
        if (!readable) {
            world.unreadable.push_back(RECORD);
        }
    }
    if (installer_left) {
        world.files["quarlix_installer.tmp"] = "left by an earlier start";
        world.present.push_back("quarlix_installer.tmp");
    }
    world.script_starts = (flags & 0x10) == 0;
    world.program_opens_for_deletion = (flags & 0x80) == 0;
    if ((flags & 0x20) != 0) {
        world.not_creatable.push_back("update.bat.tmp");
    }
    if ((flags & 0x40) != 0) {
        world.not_creatable.push_back(RECORD_TEMP);
    }

    bool exited = false;
    try {
        self_update();
    } catch (const fuzz::Exited &exit) {
        exited = exit.status == 0;
    }

    std::string detail =
        "path: " + fuzz::shown(path) + "\ncode pages: ANSI " +
        std::to_string(world.ansi_code_page) + ", OEM " + std::to_string(world.oem_code_page) +
        "; attributes " + std::to_string(world.program_attributes) +
        (world.program_folder_takes_files ? "" : "; folder takes no file") +
        (world.program_opens_for_deletion ? "" : "; not to be opened for deletion") +
        (world.program_on_other_volume ? "; on another volume" : "") +
        (world.signature_valid ? "" : "; signature fails") +
        "\noffered: " + (has_version ? version_text(offered) : "no version resource") +
        "; record: " +
        (recorded ? (readable ? "\"" + fuzz::shown(record) + "\"" : "unreadable") : "none") +
        (installer_left ? "; an installer left" : "") +
        (world.script_starts ? "" : "; the script cannot be started") +
        ((flags & 0x20) != 0 ? "; no update.bat.tmp can be created" : "") +
        ((flags & 0x40) != 0 ? "; no record can be created" : "");

    HandOver hand_over = judge_record(recorded, readable, record);
    if (hand_over == HandOver::FAILED || (hand_over == HandOver::EITHER && !asked_for_update() &&
                                          world.console == LOCATION_WARNING)) {
        check_failed_hand_over(exited, detail);
        return 0;
    }
    bool had = !path.empty() && path.size() < PATH_UNITS;
    if (asked_for_update() != had) {
        fuzz::fail("the version check is made exactly when the program path can be had and no "
                   "failed hand-over is recorded",
                   detail);
    }
    if (!had) {
        check_no_script("", !installer_left, exited, detail);
        return 0;
    }
    if (!world.signature_valid) {
        check_no_script(SIGNATURE_WARNING, true, exited, detail);
        return 0;
    }
    if (!has_version || !is_newer_than_own(offered)) {
        check_no_script("", true, exited,
                        detail +
                            "\nno script: the offered program is not newer (or has no version)");
        return 0;
    }
    std::string why = why_no_script(path);
    bool hand_over_fails = !world.script_starts || !world.not_creatable.empty();
    if (why.empty() && hand_over_fails) {
        check_not_handed_over(may_refuse(path), exited, detail);
    } else if (why.empty() && may_refuse(path) && world.files.count("update.bat") == 0) {
        check_no_script(LOCATION_WARNING, true, exited,
                        detail + "\nrefused where refusing is safe");
    } else if (why.empty()) {
        check_script(path, offered, exited, detail);
    } else {
        check_no_script(LOCATION_WARNING, true, exited, detail + "\nno script: " + why);
    }
    return 0;
}
