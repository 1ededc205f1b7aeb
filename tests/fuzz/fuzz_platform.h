// The platform layer for the fuzz targets: the world a target sets up before
// each input, and what the program did to it. Reads go through the C
// library's own fgets() on an in-memory stream, so the program sees bytes as
// the Windows C runtime hands them out, NUL bytes included.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fuzz {

// Thrown by exit_process().
struct Exited {
    int status;
};

struct World {
    // What each command line prints when opened as a read pipe.
    std::map<std::string, std::string> pipe_output;
    std::string input;
    // Paths that exist; everything else does not.
    std::vector<std::string> present;
    // Empty: the program path cannot be had.
    std::string program_path;
    unsigned oem_code_page = 936;
    unsigned ansi_code_page = 936;
    bool signature_valid = true;

    // What the program did.
    std::vector<std::string> events;
    std::string console;
    std::map<std::string, std::string> files;
    // Bytes of each pipe's output the program had read when it closed it.
    std::map<std::string, long> consumed;
    int open_pipes = 0;
};

World &world();
void reset();

// Bytes as printable ASCII, everything else as \xNN, for failure messages.
std::string shown(const std::string &bytes);

// Stops the target with a message naming the broken property.
[[noreturn]] void fail(const char *property, const std::string &detail);

} // namespace fuzz
