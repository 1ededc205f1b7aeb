// The platform layer for the fuzz targets: the world a target sets up before
// each input, and what the program did to it. Reads go through the C
// library's own fgets() on an in-memory stream, so the program sees bytes as
// the Windows C runtime hands them out, NUL bytes included.
//
// The world also answers the Windows facts a target's model needs (which
// names can name a file, how a code page maps characters), so the program and
// the model meet the same Windows, never each other's rules.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fuzz {

// Thrown by exit_process().
struct Exited {
    int status;
};

// File attribute bits as GetFileAttributesW reports them.
const unsigned ATTRIBUTE_READ_ONLY = 0x01;
const unsigned ATTRIBUTE_HIDDEN = 0x02;
const unsigned ATTRIBUTE_SYSTEM = 0x04;
const unsigned ATTRIBUTE_DIRECTORY = 0x10;
const unsigned ATTRIBUTE_ARCHIVE = 0x20;

struct World {
    // What each command line prints when opened as a read pipe.
    std::map<std::string, std::string> pipe_output;
    std::string input;
    // Paths in the working directory that exist; everything else does not.
    std::vector<std::string> present;
    // What GetModuleFileNameW answers. Empty: it fails.
    std::u16string program_path;
    unsigned oem_code_page = 936;
    unsigned ansi_code_page = 936;
    // The attributes of the file the program path names, when it names one.
    unsigned program_attributes = ATTRIBUTE_ARCHIVE;
    // Whether the folder of the program file takes new files. The working
    // directory always does.
    bool program_folder_takes_files = true;
    // Whether the program file opens for deletion (no access rule denies it,
    // no program holds it without delete sharing).
    bool program_opens_for_deletion = true;
    // Whether the program file lies on another volume than the working
    // directory.
    bool program_on_other_volume = false;
    bool signature_valid = true;
    // The version resource of every downloaded program; empty: none.
    std::vector<unsigned> offered_version = {2026, 1, 15, 0};
    // Files that are there but cannot be read (held by another process).
    std::vector<std::string> unreadable;
    // Text files that cannot be created (the disk is full, say).
    std::vector<std::string> not_creatable;
    bool script_starts = true;
    // What GetCurrentDirectoryW and GetSystemWindowsDirectoryW answer.
    std::u16string working_directory = u"D:\\Quarlix";
    std::u16string windows_directory = u"C:\\Windows";

    // What the program did.
    std::vector<std::string> events;
    std::string console;
    std::map<std::string, std::string> files;
    // What the program wrote to quarlix.log, which always opens.
    std::string log;
    // Bytes of each pipe's output the program had read when it closed it.
    std::map<std::string, long> consumed;
    int open_pipes = 0;
    // Whether the program keeps the computer awake now.
    bool awake = false;
};

World &world();
void reset();

// Bytes as printable ASCII, everything else as \xNN, for failure messages.
std::string shown(const std::string &bytes);
// UTF-16 units as printable ASCII, everything else as \uNNNN.
std::string shown(const std::u16string &text);

// Stops the target with a message naming the broken property.
[[noreturn]] void fail(const char *property, const std::string &detail);

// WideCharToMultiByte into the code page with no best-fit substitute: false
// when a unit has no exact counterpart (a lone surrogate has none).
bool encode_exactly(const std::u16string &text, unsigned code_page, std::string &bytes);
// MultiByteToWideChar from the code page, as cmd.exe reads a batch file:
// false when the bytes are not valid text there.
bool decode(const std::string &bytes, unsigned code_page, std::u16string &text);

// Whether Windows can take the text as the full path of a file: a drive
// ("X:\") or a share ("\\server\share\"), optionally behind "\\?\", then
// names that are not empty and hold no character that Windows refuses in a
// name (control characters and < > : " / \ | ? *).
bool is_full_file_path(const std::u16string &path);
// Whether "move /y" can put another file in place of a file with these
// attributes. The world takes the careful view that the platform layer
// documents: not a folder, and not read-only, hidden or system.
bool move_can_replace(unsigned attributes);

} // namespace fuzz
