// The update script against any program path: when a script is written,
// cmd.exe's reading of lines 3 to 5 names exactly the program's path; when
// the path cannot be named that way, no script is written and nothing is
// started.
//
// Input: the first byte picks the code pages (odd: OEM and ANSI agree), the
// rest up to a NUL is the path GetModuleFileNameA hands back.
//
// cmd.exe's reading of a batch line, as far as these lines need it (delayed
// expansion off, its default):
//   1. Percent expansion, before anything else and inside quotes too: "%%"
//      gives "%"; "%0" to "%9" and "%*" give the script's arguments (%0 is
//      the script's name, the rest are empty); "%~" starts an argument
//      modifier; "%NAME%" gives a variable's value; a lone "%" is dropped.
//   2. Splitting into words: a double quote opens or closes a quoted part;
//      outside one, blanks, TAB, "," ";" and "=" separate words, and "&",
//      "|", "<", ">", "(", ")" and "^" have a meaning of their own.
//   3. del and move take "?" and "*" in a name as wildcards.

#include "fuzz_platform.h"
#include "provisioning/provisioning.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::size_t PATH_BUFFER = 1024;
const std::string PROBE_NAME = "quarlix_update_probe.tmp";
const std::string INSTALLER = "quarlix_installer.tmp";

struct Reading {
    bool literal = true; // every character stands for itself
    std::vector<std::string> words;
};

// Step 1. Any expansion other than "%%" makes the line mean something other
// than its text; a defined variable is taken to hold its own name in
// brackets, an undefined one nothing.
std::string expand_percent_signs(const std::string &line, bool &literal) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '%') {
            out += line[i++];
            continue;
        }
        if (i + 1 < line.size() && line[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        literal = false;
        if (i + 1 < line.size() &&
            ((line[i + 1] >= '0' && line[i + 1] <= '9') || line[i + 1] == '*')) {
            out += line[i + 1] == '0' ? "update.bat" : "";
            i += 2;
            continue;
        }
        std::size_t close = line.find('%', i + 1);
        if (close == std::string::npos) {
            i++;
            continue;
        }
        out += "[" + line.substr(i + 1, close - i - 1) + "]";
        i = close + 1;
    }
    return out;
}

// Steps 1 and 2.
Reading read_like_cmd(const std::string &line) {
    Reading reading;
    std::string expanded = expand_percent_signs(line, reading.literal);
    bool quoted = false;
    std::string word;
    bool in_word = false;
    for (char c : expanded) {
        if (c == '"') {
            quoted = !quoted;
            word += c;
            in_word = true;
            continue;
        }
        if (!quoted && std::string("&|<>()^").find(c) != std::string::npos) {
            reading.literal = false;
        }
        if (!quoted && std::string(" \t,;=").find(c) != std::string::npos) {
            if (in_word) {
                reading.words.push_back(word);
                word.clear();
                in_word = false;
            }
            continue;
        }
        word += c;
        in_word = true;
    }
    if (in_word) {
        reading.words.push_back(word);
    }
    if (quoted) {
        reading.literal = false;
    }
    return reading;
}

// A whole quoted word naming one file: its text without the quotes, or
// nothing when it is not exactly one quoted part.
bool unquote(const std::string &word, std::string &name) {
    if (word.size() < 2 || word.front() != '"' || word.back() != '"' ||
        word.find('"', 1) != word.size() - 1) {
        return false;
    }
    name = word.substr(1, word.size() - 2);
    return true;
}

bool names_exactly(const std::string &word, const std::string &path, bool wildcards_count) {
    std::string name;
    if (!unquote(word, name) || name != path) {
        return false;
    }
    // Step 3.
    return !wildcards_count || name.find_first_of("?*") == std::string::npos;
}

// Whether a script can name the program at all: the whole path, in the code
// page cmd.exe reads, characters a file name can hold, a folder to put the
// probe in.
bool script_expected(const std::string &path, bool code_pages_agree) {
    if (path.empty() || path.size() >= PATH_BUFFER) {
        return false;
    }
    bool ascii = true;
    for (unsigned char c : path) {
        if (c < 32 || std::string("\"*<>?|").find(static_cast<char>(c)) != std::string::npos) {
            return false;
        }
        ascii = ascii && c < 128;
    }
    std::size_t separator = path.rfind('\\');
    if (separator == std::string::npos || separator + 1 + PROBE_NAME.size() >= PATH_BUFFER) {
        return false;
    }
    return ascii || code_pages_agree;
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

void check_script(const std::string &path, const std::string &detail) {
    const fuzz::World &world = fuzz::world();
    auto script = world.files.find("update.bat");
    if (script == world.files.end()) {
        fuzz::fail("a path that can be named gets its script", detail);
    }
    bool ended = false;
    std::vector<std::string> lines = split_lines(script->second, ended);
    if (!ended || lines.size() != 6 || lines[0] != "@echo off" ||
        lines[1] != "timeout /t 2 /nobreak >nul" || lines[5] != "del %0") {
        fuzz::fail("the script has six CR LF lines",
                   detail + "\nscript: " + fuzz::shown(script->second));
    }
    Reading del = read_like_cmd(lines[2]);
    Reading move = read_like_cmd(lines[3]);
    Reading start = read_like_cmd(lines[4]);
    bool ok = del.literal && move.literal && start.literal && del.words.size() == 2 &&
              del.words[0] == "del" && names_exactly(del.words[1], path, true) &&
              move.words.size() == 3 && move.words[0] == "move" &&
              names_exactly(move.words[1], INSTALLER, true) &&
              names_exactly(move.words[2], path, true) && start.words.size() == 3 &&
              start.words[0] == "start" && start.words[1] == "\"\"" &&
              names_exactly(start.words[2], path, false);
    if (!ok) {
        fuzz::fail("cmd.exe's reading of lines 3 to 5 names exactly the program's path",
                   detail + "\nscript: " + fuzz::shown(script->second));
    }
    if (world.events.empty() || world.events.back() != "exit 0") {
        fuzz::fail("after the script is started the process ends with status 0", detail);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    fuzz::reset();
    fuzz::World &world = fuzz::world();
    bool code_pages_agree = (data[0] & 1) != 0;
    world.oem_code_page = code_pages_agree ? 936 : 437;
    world.ansi_code_page = code_pages_agree ? 936 : 1252;
    std::string path(reinterpret_cast<const char *>(data + 1), size - 1);
    path = path.substr(0, path.find('\0'));
    world.program_path = path;

    bool exited = false;
    try {
        self_update();
    } catch (const fuzz::Exited &exit) {
        exited = exit.status == 0;
    }
    std::string detail =
        "path: " + fuzz::shown(path) + (code_pages_agree ? " (code pages agree)" : "");
    if (script_expected(path, code_pages_agree)) {
        if (!exited) {
            fuzz::fail("a path that can be named gets its update", detail);
        }
        check_script(path, detail);
        return 0;
    }
    if (exited || world.files.count("update.bat") != 0 || world.files.count(INSTALLER) != 0) {
        fuzz::fail("a path that cannot be named gets no script, and no installer is left", detail);
    }
    for (const std::string &event : world.events) {
        if (event.rfind("start ", 0) == 0) {
            fuzz::fail("a path that cannot be named starts nothing", detail);
        }
    }
    return 0;
}
