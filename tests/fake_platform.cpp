#include "fake_platform.h"

#include "command/platform.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

struct ReadPipe {
    std::string data;
    std::size_t position = 0;
};

struct TextFile {
    std::FILE *file = nullptr;
    std::string path;
};

namespace fake {
namespace detail {

struct CommandAnswer {
    std::function<int()> action;
};

struct PipeAnswer {
    bool opens = true;
    std::string output;
};

struct State {
    std::string root;
    std::vector<std::string> calls;
    std::string console;
    std::map<std::string, std::deque<CommandAnswer>> commands;
    std::map<std::string, std::deque<PipeAnswer>> pipes;
    std::map<std::string, std::function<int(const std::string &)>> served;
    std::string input;
    std::size_t input_position = 0;
    std::string program_path = "C:\\Quarlix\\quarlix.exe";
    unsigned oem_code_page = 936;
    unsigned ansi_code_page = 936;
    bool signature_valid = false;
    bool start_succeeds = true;
    int open_pipes = 0;
    std::set<std::string> failing_make_directory;
    std::set<std::string> failing_replace;
    std::set<std::string> failing_create;
    std::set<std::string> failing_write;
    std::set<std::string> failing_close;
    std::set<std::string> failing_sha256;
};

State &state() {
    static State instance;
    return instance;
}

void record(const std::string &call) {
    state().calls.push_back(call);
}

template <typename T> T next_answer(std::deque<T> &queue) {
    T answer = queue.front();
    if (queue.size() > 1) {
        queue.pop_front();
    }
    return answer;
}

// fgets(): at most size - 1 bytes, up to and including the first line feed.
bool read_line_from(const std::string &data, std::size_t &position, char *buffer, int size) {
    if (size <= 0 || position >= data.size()) {
        return false;
    }
    int used = 0;
    while (used < size - 1 && position < data.size()) {
        char c = data[position++];
        buffer[used++] = c;
        if (c == '\n') {
            break;
        }
    }
    buffer[used] = '\0';
    return true;
}

const char *const DOWNLOAD_PREFIX = "powershell -Command \"$wc=New-Object Net.WebClient;"
                                    "$wc.Headers.Add('User-Agent','Quarlix/1.0');"
                                    "$wc.DownloadFile('";
const char *const DOWNLOAD_SUFFIX = "')\" >nul 2>&1";

// Plays PowerShell for the one script the program sends: GET the URL into the
// path, exit 0 only when the whole body was written.
bool run_download(const std::string &line, int &status) {
    if (line.rfind(DOWNLOAD_PREFIX, 0) != 0 || line.size() < std::strlen(DOWNLOAD_SUFFIX) ||
        line.compare(line.size() - std::strlen(DOWNLOAD_SUFFIX), std::string::npos,
                     DOWNLOAD_SUFFIX) != 0) {
        return false;
    }
    std::string arguments =
        line.substr(std::strlen(DOWNLOAD_PREFIX),
                    line.size() - std::strlen(DOWNLOAD_PREFIX) - std::strlen(DOWNLOAD_SUFFIX));
    std::size_t separator = arguments.find("', '");
    if (separator == std::string::npos) {
        status = 1;
        return true;
    }
    std::string url = arguments.substr(0, separator);
    std::string path = arguments.substr(separator + 4);
    auto served = state().served.find(url);
    status = served == state().served.end() ? 1 : served->second(path);
    return true;
}

} // namespace detail

using namespace detail;

void reset() {
    State &s = state();
    if (!s.root.empty()) {
        std::error_code ignored;
        fs::remove_all(s.root, ignored);
    }
    s = State();
    char pattern[] = "/tmp/quarlix-test-XXXXXX";
    char *made = mkdtemp(pattern);
    if (made == nullptr) {
        std::abort();
    }
    s.root = made;
}

void remove_root() {
    if (!state().root.empty()) {
        std::error_code ignored;
        fs::remove_all(state().root, ignored);
        state().root.clear();
    }
}

std::string host_path(const std::string &path) {
    std::string relative = path;
    if (relative.size() >= 3 && relative[1] == ':' && relative[2] == '\\') {
        relative = std::string(1, relative[0]) + "\\" + relative.substr(3);
    }
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return state().root + "/" + relative;
}

void write_file(const std::string &path, const std::string &bytes) {
    fs::path host = host_path(path);
    fs::create_directories(host.parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string &path) {
    std::ifstream in(host_path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool exists(const std::string &path) {
    std::error_code ignored;
    return fs::exists(host_path(path), ignored);
}

void make_dir(const std::string &path) {
    fs::create_directories(host_path(path));
}

std::vector<std::string> list_tree() {
    std::vector<std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(state().root)) {
        entries.push_back(fs::relative(entry.path(), state().root).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

const std::vector<std::string> &calls() {
    return state().calls;
}

std::vector<std::string> calls_of(const std::string &prefix) {
    std::vector<std::string> matching;
    for (const std::string &call : state().calls) {
        if (call.rfind(prefix, 0) == 0) {
            matching.push_back(call.substr(prefix.size()));
        }
    }
    return matching;
}

const std::string &console() {
    return state().console;
}

int open_pipe_count() {
    return state().open_pipes;
}

void on_command(const std::string &line, int status) {
    on_command(line, [status] { return status; });
}

void on_command(const std::string &line, std::function<int()> action) {
    state().commands[line].push_back(CommandAnswer{std::move(action)});
}

void on_pipe(const std::string &line, const std::string &output) {
    state().pipes[line].push_back(PipeAnswer{true, output});
}

void on_pipe_failure(const std::string &line) {
    state().pipes[line].push_back(PipeAnswer{false, ""});
}

void serve(const std::string &url, const std::string &bytes) {
    state().served[url] = [bytes](const std::string &path) {
        std::FILE *out = std::fopen(host_path(path).c_str(), "wb");
        if (out == nullptr) {
            return 1;
        }
        bool whole = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        return std::fclose(out) == 0 && whole ? 0 : 1;
    };
}

void serve_with_status(const std::string &url, int status) {
    state().served[url] = [status](const std::string &) { return status; };
}

void set_input(const std::string &bytes) {
    state().input = bytes;
    state().input_position = 0;
}

void set_program_path(const std::string &path) {
    state().program_path = path;
}

void set_code_pages(unsigned oem, unsigned ansi) {
    state().oem_code_page = oem;
    state().ansi_code_page = ansi;
}

void set_signature_valid(bool valid) {
    state().signature_valid = valid;
}

void set_start_succeeds(bool succeeds) {
    state().start_succeeds = succeeds;
}

void fail_make_directory(const std::string &path) {
    state().failing_make_directory.insert(path);
}

void fail_replace(const std::string &to) {
    state().failing_replace.insert(to);
}

void fail_create_text_file(const std::string &path) {
    state().failing_create.insert(path);
}

void fail_write_text_file(const std::string &path) {
    state().failing_write.insert(path);
}

void fail_close_text_file(const std::string &path) {
    state().failing_close.insert(path);
}

void fail_sha256(const std::string &path) {
    state().failing_sha256.insert(path);
}

} // namespace fake

using fake::detail::record;
using fake::detail::state;

void prepare_child_environment() {
    record("environment");
}

int run_command_line(const char *command_line) {
    std::string line = command_line;
    record("system " + line);
    auto scripted = state().commands.find(line);
    if (scripted != state().commands.end()) {
        return fake::detail::next_answer(scripted->second).action();
    }
    int status = 0;
    if (fake::detail::run_download(line, status)) {
        return status;
    }
    // cmd.exe's rd really removes the scratch folder.
    if (line == "rd /s /q mmi >nul 2>&1") {
        std::error_code ignored;
        fs::remove_all(fake::host_path("mmi"), ignored);
    }
    return 0;
}

ReadPipe *open_read_pipe(const char *command_line) {
    std::string line = command_line;
    record("popen " + line);
    fake::detail::PipeAnswer answer;
    auto scripted = state().pipes.find(line);
    if (scripted != state().pipes.end()) {
        answer = fake::detail::next_answer(scripted->second);
    }
    if (!answer.opens) {
        return nullptr;
    }
    state().open_pipes++;
    return new ReadPipe{answer.output, 0};
}

bool read_pipe_line(ReadPipe *pipe, char *buffer, int size) {
    return fake::detail::read_line_from(pipe->data, pipe->position, buffer, size);
}

int close_read_pipe(ReadPipe *pipe) {
    record("pclose");
    state().open_pipes--;
    delete pipe;
    return 0;
}

void set_console_title(const char *title) {
    record(std::string("title ") + title);
}

void set_console_output_code_page(unsigned code_page) {
    record("output_code_page " + std::to_string(code_page));
}

void write_line(const char *text) {
    record(std::string("line ") + text);
    state().console += text;
    state().console += "\n";
}

void write_prompt(const char *text) {
    record(std::string("prompt ") + text);
    state().console += text;
}

bool read_console_line(char *buffer, int size) {
    record("read_line");
    return fake::detail::read_line_from(state().input, state().input_position, buffer, size);
}

bool get_program_path(char *buffer, std::size_t size) {
    record("program_path");
    const std::string &path = state().program_path;
    if (path.empty() || path.size() >= size) {
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

void get_code_pages(unsigned *oem_code_page, unsigned *ansi_code_page) {
    record("code_pages");
    *oem_code_page = state().oem_code_page;
    *ansi_code_page = state().ansi_code_page;
}

bool start_file_hidden(const char *file) {
    record(std::string("start ") + file);
    return state().start_succeeds;
}

int query_path(const char *path) {
    record(std::string("stat ") + path);
    return fake::exists(path) ? 0 : -1;
}

int make_directory(const char *path) {
    record(std::string("mkdir ") + path);
    if (state().failing_make_directory.count(path) != 0) {
        return -1;
    }
    return mkdir(fake::host_path(path).c_str(), 0777) == 0 ? 0 : -1;
}

int remove_file(const char *path) {
    record(std::string("remove ") + path);
    // Like the Windows remove(): files only, never a folder.
    return unlink(fake::host_path(path).c_str()) == 0 ? 0 : -1;
}

bool replace_file(const char *from, const char *to) {
    record(std::string("replace ") + from + " -> " + to);
    if (state().failing_replace.count(to) != 0) {
        return false;
    }
    std::error_code ignored;
    if (!fs::is_regular_file(fake::host_path(from), ignored) ||
        fs::is_directory(fake::host_path(to), ignored)) {
        return false;
    }
    return std::rename(fake::host_path(from).c_str(), fake::host_path(to).c_str()) == 0;
}

TextFile *create_text_file(const char *path) {
    record(std::string("create ") + path);
    if (state().failing_create.count(path) != 0) {
        return nullptr;
    }
    std::FILE *file = std::fopen(fake::host_path(path).c_str(), "wb");
    if (file == nullptr) {
        return nullptr;
    }
    return new TextFile{file, path};
}

bool write_text_file(TextFile *file, const char *data, std::size_t size) {
    record("write " + file->path);
    if (state().failing_write.count(file->path) != 0) {
        return false;
    }
    // Text mode on Windows stores each "\n" as CR LF.
    for (std::size_t i = 0; i < size; i++) {
        if (data[i] == '\n' && std::fputc('\r', file->file) == EOF) {
            return false;
        }
        if (std::fputc(data[i], file->file) == EOF) {
            return false;
        }
    }
    return true;
}

bool close_text_file(TextFile *file) {
    record("close " + file->path);
    bool closed = std::fclose(file->file) == 0;
    bool failing = state().failing_close.count(file->path) != 0;
    delete file;
    return closed && !failing;
}

bool compute_file_sha256(const char *path, unsigned char digest[32]) {
    record(std::string("sha256 ") + path);
    if (state().failing_sha256.count(path) != 0) {
        return false;
    }
    std::ifstream in(fake::host_path(path), std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string content = bytes.str();
    unsigned int length = 0;
    return EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) ==
               1 &&
           length == 32;
}

bool verify_update_signature(const char *path, const char *publisher) {
    record(std::string("verify ") + path + " " + publisher);
    return fake::exists(path) && state().signature_valid;
}

void exit_process(int status) {
    record("exit " + std::to_string(status));
    throw fake::ExitCalled{status};
}
