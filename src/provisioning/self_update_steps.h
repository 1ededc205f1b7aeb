// The self-update's steps, shared by the files that hold them: whether the
// program's location lets the update script replace it, and the hand-over
// to that script with its record. self_update() runs them in order.
#pragma once

#include "quarlix_version.h"

#include <cstddef>

const char *const INSTALLER_FILE = "quarlix_installer.tmp";
const char *const UPDATE_SCRIPT = "update.bat";
// The hand-over record, written with the script: the version handed over to
// it. The program that starts next finds out from it whether the script put
// that version in place.
const char *const HAND_OVER_RECORD = "quarlix_update.pending";

// The numbers of this build's version resource.
const unsigned VERSION_NUMBERS[4] = {QUARLIX_FILE_VERSION};

// The program path in UTF-16 units, as Windows gives it.
const std::size_t PATH_SIZE = 1024;
// Room for the path with every unit doubled (each "%"), and then for that
// text in a double-byte code page.
const std::size_t ESCAPED_PATH_SIZE = 2 * PATH_SIZE;
const std::size_t SCRIPT_PATH_SIZE = 2 * ESCAPED_PATH_SIZE;

// The script must be able to replace the program; otherwise the old program
// would start again, find the same update and hand over once more, for ever.
// On success `script_path` holds the path as the script must name it: in the
// ANSI code page, converted exactly, "%" doubled.
bool can_replace_program(const char16_t *program_path, char *script_path, std::size_t size);

// Whether `version` comes after `than`, number by number.
bool is_newer(const unsigned version[4], const unsigned than[4]);

enum class LastHandOver {
    NONE_RECORDED,
    WORKED,
    FAILED,
};

// Reads the hand-over record and removes it. A hand-over that did not put
// the new program in place (another window of it still open, the installer
// quarantined) starts the old program again. It would find the same update
// and hand over again at every start, so the window would close and reopen
// at each key and the menu never come.
LastHandOver take_hand_over_record();

// The script and the hand-over record are written one after the other, the
// record first: no script is ever started without its record, since a failed
// hand-over would then be repeated at every start. (A kill between the two
// leaves only the record, which costs one warned start.)
bool write_hand_over(const char *script_path, const unsigned version[4]);
