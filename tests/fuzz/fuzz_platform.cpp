#include "fuzz_platform.h"

#include "command/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ReadPipe {
    std::FILE *stream;
    std::string command_line;
    std::string data;
};

struct TextFile {
    std::string path;
    std::string content;
};

namespace fuzz {
namespace {

std::FILE *input_stream = nullptr;
std::string input_copy;

// fmemopen() reads from the buffer it is given, so the buffer must outlive
// the stream.
std::FILE *open_memory(std::string &data) {
    std::FILE *stream = fmemopen(data.data(), data.size(), "r");
    if (stream == nullptr) {
        fail("the fuzz platform can open a memory stream", "fmemopen failed");
    }
    return stream;
}

bool exists(const std::string &path) {
    const std::vector<std::string> &present = world().present;
    return std::find(present.begin(), present.end(), path) != present.end();
}

} // namespace

World &world() {
    static World instance;
    return instance;
}

void reset() {
    if (input_stream != nullptr) {
        std::fclose(input_stream);
        input_stream = nullptr;
    }
    world() = World();
}

void fail(const char *property, const std::string &detail) {
    std::fprintf(stderr, "\nPROPERTY BROKEN: %s\n%s\n", property, detail.c_str());
    std::abort();
}

std::string shown(const std::string &bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    return text;
}

} // namespace fuzz

using fuzz::world;

void prepare_child_environment() {}

int run_command_line(const char *command_line) {
    std::string line = command_line;
    world().events.push_back("system " + line);
    // The one download script: PowerShell fetches the URL into the temp path.
    std::size_t path = line.find("', '");
    if (line.rfind("powershell ", 0) == 0 && path != std::string::npos) {
        std::string temp = line.substr(path + 4, line.find("')", path + 4) - path - 4);
        world().files[temp] = "downloaded";
        world().present.push_back(temp);
    }
    return 0;
}

ReadPipe *open_read_pipe(const char *command_line) {
    world().events.push_back(std::string("popen ") + command_line);
    auto output = world().pipe_output.find(command_line);
    if (output == world().pipe_output.end()) {
        return nullptr;
    }
    ReadPipe *pipe = new ReadPipe{nullptr, command_line, output->second};
    pipe->stream = fuzz::open_memory(pipe->data);
    world().open_pipes++;
    return pipe;
}

bool read_pipe_line(ReadPipe *pipe, char *buffer, int size) {
    return std::fgets(buffer, size, pipe->stream) != nullptr;
}

int close_read_pipe(ReadPipe *pipe) {
    world().events.push_back("pclose");
    world().consumed[pipe->command_line] = std::ftell(pipe->stream);
    std::fclose(pipe->stream);
    delete pipe;
    world().open_pipes--;
    return 0;
}

void set_console_title(const char *) {
    world().events.push_back("title");
}

void set_console_output_code_page(unsigned) {}

void write_line(const char *text) {
    world().console += text;
    world().console += "\n";
}

void write_prompt(const char *text) {
    world().console += text;
}

bool read_console_line(char *buffer, int size) {
    if (fuzz::input_stream == nullptr) {
        fuzz::input_copy = world().input;
        fuzz::input_stream = fuzz::open_memory(fuzz::input_copy);
    }
    world().events.push_back("read_line");
    return std::fgets(buffer, size, fuzz::input_stream) != nullptr;
}

bool get_program_path(char *buffer, std::size_t size) {
    const std::string &path = world().program_path;
    if (path.empty()) {
        return false;
    }
    if (path.size() >= size) {
        // Cut and not terminated, as Windows XP leaves it.
        std::memcpy(buffer, path.data(), size);
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

void get_code_pages(unsigned *oem_code_page, unsigned *ansi_code_page) {
    *oem_code_page = world().oem_code_page;
    *ansi_code_page = world().ansi_code_page;
}

bool start_file_hidden(const char *file) {
    world().events.push_back(std::string("start ") + file);
    return true;
}

int query_path(const char *path) {
    return fuzz::exists(path) ? 0 : -1;
}

int make_directory(const char *path) {
    world().present.push_back(path);
    return 0;
}

int remove_file(const char *path) {
    world().events.push_back(std::string("remove ") + path);
    std::vector<std::string> &present = world().present;
    present.erase(std::remove(present.begin(), present.end(), path), present.end());
    return world().files.erase(path) == 1 ? 0 : -1;
}

bool replace_file(const char *from, const char *to) {
    auto moved = world().files.find(from);
    if (moved == world().files.end()) {
        return false;
    }
    world().files[to] = moved->second;
    world().files.erase(from);
    world().present.push_back(to);
    return true;
}

TextFile *create_text_file(const char *path) {
    world().files[path] = "";
    world().present.push_back(path);
    return new TextFile{path, ""};
}

bool write_text_file(TextFile *file, const char *data, std::size_t size) {
    // Text mode stores each "\n" as CR LF.
    for (std::size_t i = 0; i < size; i++) {
        if (data[i] == '\n') {
            file->content += '\r';
        }
        file->content += data[i];
    }
    return true;
}

bool close_text_file(TextFile *file) {
    world().files[file->path] = file->content;
    delete file;
    return true;
}

bool compute_file_sha256(const char *, unsigned char[32]) {
    fuzz::fail("no pinned download happens in a fuzz target", "compute_file_sha256 called");
}

bool verify_update_signature(const char *path, const char *) {
    return world().files.count(path) == 1 && world().signature_valid;
}

void exit_process(int status) {
    world().events.push_back("exit " + std::to_string(status));
    throw fuzz::Exited{status};
}
