/*
 * Implements the platform functions over one in-memory World that each run builds and checks, so
 * the program can be fuzzed without a real system. Commands, pipes, console text, files and the
 * log all read or write fields of world(), and most calls also append an event string that a run
 * can compare afterwards. run_command_line acts out only a few known lines (a PowerShell download,
 * rd of mmi, a 7-Zip unpack). Pipes serve canned output from memory streams, and code pages are
 * converted with iconv's CP tables. reset() must come between runs so the console input stream is
 * reopened on the new world, and a broken property prints and aborts.
 */
#include "fuzz_platform.h"

#include "command/platform.h"

#include <openssl/evp.h>

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// The stream reads from data, so data must live as long as the stream; command_line names the
// entry in consumed at close.
struct ReadPipe {
    std::FILE *stream;
    std::string command_line;
    std::string data;
};

// Writes collect in content and reach world().files only at close, so until then the file reads as
// empty.
struct TextFile {
    std::string path;
    std::string content;
};

namespace fuzz {
namespace {

// Opened on the first read_console_line of a run; reset() closes it so the next run reads its own
// input.
std::FILE *input_stream = nullptr;
// The buffer the input stream reads from, kept apart from world().input because reset() replaces
// the world.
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
    // Only the present list counts: a path held in files but not in present is taken as absent.
    const std::vector<std::string> &present = world().present;
    return std::find(present.begin(), present.end(), path) != present.end();
}

void forget(const std::string &path) {
    std::vector<std::string> &present = world().present;
    // Erase-remove drops every copy of path, since paths may be pushed into present more than
    // once.
    present.erase(std::remove(present.begin(), present.end(), path), present.end());
}

// glibc's "CP<number>" tables have no best fit: a character without an exact
// counterpart fails the conversion, as WideCharToMultiByte does with
// WC_NO_BEST_FIT_CHARS and the used-default flag. Opening a converter loads
// its table, so each pair is opened once for the whole run (and kept past
// the static destructors, so the leak check at exit still finds it).
bool convert(const std::string &from, const std::string &to, const std::string &in,
             std::string &out) {
    // Allocated with new and never deleted, so the map outlives static destructors; keyed by the
    // (from, to) pair.
    static std::map<std::pair<std::string, std::string>, iconv_t> &converters =
        *new std::map<std::pair<std::string, std::string>, iconv_t>;
    auto found = converters.find({from, to});
    if (found == converters.end()) {
        iconv_t opened = iconv_open(to.c_str(), from.c_str());
        // iconv_open reports failure as (iconv_t)-1; fail() aborts, so nothing below runs with a
        // bad converter.
        if (opened == reinterpret_cast<iconv_t>(-1)) {
            fail("the fuzz platform knows every code page it is given", from + " to " + to);
        }
        found = converters.emplace(std::make_pair(from, to), opened).first;
    }
    iconv_t converter = found->second;
    // Resets the converter's shift state so a previous conversion cannot affect this one.
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    std::string input = in;
    // Four bytes per input byte plus 16 leaves room for any output here; for example 3 input bytes
    // get a 28-byte buffer. Running out makes iconv fail, which returns false.
    std::string buffer(4 * in.size() + 16, '\0');
    char *source = input.data();
    std::size_t source_left = input.size();
    char *target = buffer.data();
    std::size_t target_left = buffer.size();
    // Any error, such as a character with no exact counterpart or a cut sequence, fails the whole
    // conversion; leftover input is rejected too, and out is then left untouched.
    if (iconv(converter, &source, &source_left, &target, &target_left) ==
            static_cast<std::size_t>(-1) ||
        source_left != 0) {
        return false;
    }
    // The bytes written are the buffer's size minus what is left of it.
    out.assign(buffer.data(), buffer.size() - target_left);
    return true;
}

// Code page 936 gives "CP936", the glibc name for its table.
std::string charset_of(unsigned code_page) {
    return "CP" + std::to_string(code_page);
}

// Only ASCII a to z are folded; every other character compares exactly.
char16_t folded(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// Windows compares names without regard to case.
bool same_name(const std::u16string &a, const std::u16string &b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return folded(x) == folded(y); });
}

// An empty name, a control character below 32, or any of the reserved characters rejects the name;
// "a?b" fails.
bool is_name(const std::u16string &name) {
    if (name.empty()) {
        return false;
    }
    for (char16_t c : name) {
        if (c < 32 || std::u16string(u"<>:\"/\\|?*").find(c) != std::u16string::npos) {
            return false;
        }
    }
    return true;
}

// Empty pieces are kept: "a\\\\b" splits into "a", "" and "b", and a trailing backslash gives an
// empty last name, which is_name then rejects.
std::vector<std::u16string> split_names(const std::u16string &text) {
    std::vector<std::u16string> names;
    std::size_t start = 0;
    std::size_t end;
    while ((end = text.find(u'\\', start)) != std::u16string::npos) {
        names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    names.push_back(text.substr(start));
    return names;
}

// "C:\\x\\y.exe" gives "C:\\x"; a path without a backslash has no folder and gives an empty
// string.
std::u16string folder_of(const std::u16string &path) {
    std::size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? u"" : path.substr(0, cut);
}

std::u16string name_of(const std::u16string &path) {
    std::size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

std::u16string text_of(const char16_t *text) {
    return text;
}

// Whether a path handed to a wide file function names the program file, the
// one file the world has outside the working directory.
bool names_program_file(const std::u16string &path) {
    // The program path is compared without regard to case, and only a full path can match.
    return is_full_file_path(path) && same_name(path, world().program_path);
}

} // namespace

World &world() {
    static World instance;
    return instance;
}

// The stream is closed before the world is replaced; input_copy is refilled when the stream is
// next opened.
void reset() {
    if (input_stream != nullptr) {
        std::fclose(input_stream);
        input_stream = nullptr;
    }
    world() = World();
}

// Aborting lets the fuzzing engine record the input that broke the property.
void fail(const char *property, const std::string &detail) {
    std::fprintf(stderr, "\nPROPERTY BROKEN: %s\n%s\n", property, detail.c_str());
    std::abort();
}

std::string shown(const std::u16string &text) {
    std::string shown_text;
    for (char16_t c : text) {
        if (c >= 32 && c < 127 && c != u'\\') {
            shown_text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            shown_text += escaped;
        }
    }
    return shown_text;
}

// The UTF-16 units are handed to iconv as raw bytes labelled UTF-16LE; bytes is filled only when
// every character has an exact counterpart.
bool encode_exactly(const std::u16string &text, unsigned code_page, std::string &bytes) {
    return convert("UTF-16LE", charset_of(code_page),
                   std::string(reinterpret_cast<const char *>(text.data()), 2 * text.size()),
                   bytes);
}

bool decode(const std::string &bytes, unsigned code_page, std::u16string &text) {
    std::string units;
    if (!convert(charset_of(code_page), "UTF-16LE", bytes, units)) {
        return false;
    }
    text.assign(units.size() / 2, u'\0');
    std::memcpy(text.data(), units.data(), units.size());
    return true;
}

// Accepts "X:\\name..." or "\\\\server\\share\\name...", after stripping a "\\\\?\\" prefix and
// turning "\\\\?\\UNC\\" into "\\\\". "C:\\" alone fails because its one name is empty, and
// "\\\\srv\\share" fails with only two names.
bool is_full_file_path(const std::u16string &path) {
    std::u16string rest = path;
    if (rest.rfind(u"\\\\?\\", 0) == 0) {
        // Taken as it stands: the prefix only turns off the usual clean-up.
        rest.erase(0, 4);
        if (rest.rfind(u"UNC\\", 0) == 0) {
            rest.replace(0, 4, u"\\\\");
        }
    }
    std::vector<std::u16string> names;
    if (rest.size() >= 3 && folded(rest[0]) >= u'A' && folded(rest[0]) <= u'Z' && rest[1] == u':' &&
        rest[2] == u'\\') {
        names = split_names(rest.substr(3));
    } else if (rest.rfind(u"\\\\", 0) == 0) {
        names = split_names(rest.substr(2));
        // The server and the share come before the file's own names.
        if (names.size() < 3) {
            return false;
        }
    } else {
        return false;
    }
    return std::all_of(names.begin(), names.end(), is_name);
}

// Any of the directory, read-only, hidden or system bits blocks a replacing move.
bool move_can_replace(unsigned attributes) {
    return (attributes &
            (ATTRIBUTE_DIRECTORY | ATTRIBUTE_READ_ONLY | ATTRIBUTE_HIDDEN | ATTRIBUTE_SYSTEM)) == 0;
}

// Same scheme as the wide form but per byte, so 0xff shows as "\\xff".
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

void restrict_library_search() {}

void prepare_child_environment() {}

// The event is recorded first, so every command appears in the events whatever it returns.
int run_command_line(const char *command_line) {
    std::string line = command_line;
    world().events.push_back("system " + line);
    // The one download script: PowerShell fetches the URL into the temp path.
    std::size_t path = line.find("', '");
    // The temp path is the text between "', '" and the next "')"; it is created as a present file
    // holding "downloaded".
    if (line.rfind("powershell ", 0) == 0 && path != std::string::npos) {
        std::string temp = line.substr(path + 4, line.find("')", path + 4) - path - 4);
        world().files[temp] = "downloaded";
        world().present.push_back(temp);
        return 0;
    }
    // Windows' rd fails on a folder that is not there.
    if (line == "rd /s /q mmi >nul 2>&1") {
        // Returns 2 when mmi is absent, as the test files expect of Windows.
        if (!fuzz::exists("mmi")) {
            return 2;
        }
        fuzz::forget("mmi");
        return 0;
    }
    // 7-Zip unpacks an archive that is there into mmi.
    const std::string unpack = "bin\\7z x -y ";
    // The archive is the text up to the next space and must be in files; success only marks mmi
    // present and writes nothing inside it.
    if (line.rfind(unpack, 0) == 0) {
        std::string archive =
            line.substr(unpack.size(), line.find(' ', unpack.size()) - unpack.size());
        if (world().files.count(archive) == 0) {
            return 2;
        }
        world().present.push_back("mmi");
        return 0;
    }
    // Every other command line succeeds without effect.
    return 0;
}

// A job runs its command line when it is first waited for, to its end.
struct Job {
    std::string command_line;
};

// Nothing runs at start; the command runs inside wait_for_job.
Job *start_job(const char *command_line) {
    return new Job{command_line};
}

// The timeout is ignored and the wait always finishes; each call runs the line again and records
// another event.
bool wait_for_job(Job *job, unsigned, int *status) {
    *status = run_command_line(job->command_line.c_str());
    return true;
}

void end_job(Job *) {}

void close_job(Job *job) {
    delete job;
}

// The program's own download fetches as PowerShell does here: at once.
struct Transfer {
    std::string path;
};

// The file exists as soon as the transfer starts, before any wait.
Transfer *start_transfer(const char *url, const char *path) {
    world().events.push_back(std::string("transfer ") + url);
    world().files[path] = "downloaded";
    world().present.push_back(path);
    return new Transfer{path};
}

// Every wait reports the same fixed result at once.
bool wait_for_transfer(Transfer *, unsigned, TransferResult *result) {
    *result = {200, 0, -1, true};
    return true;
}

bool end_transfer(Transfer *) {
    return true;
}

void close_transfer(Transfer *transfer) {
    delete transfer;
}

// Standard output is memory here, never a console.
bool is_console_output() {
    return false;
}

bool get_console_columns(unsigned *) {
    return false;
}

void post_console_text(const char *text) {
    world().console += text;
}

// The event is recorded even for a command with no canned output; that command gets nullptr, as a
// popen that cannot start would.
ReadPipe *open_read_pipe(const char *command_line) {
    world().events.push_back(std::string("popen ") + command_line);
    auto output = world().pipe_output.find(command_line);
    if (output == world().pipe_output.end()) {
        return nullptr;
    }
    // The pipe is built on the heap before its stream, so the data buffer the stream reads keeps
    // its address.
    ReadPipe *pipe = new ReadPipe{nullptr, command_line, output->second};
    pipe->stream = fuzz::open_memory(pipe->data);
    // open_pipes rises here and falls in close_read_pipe, letting a run check that each pipe it
    // opened was closed.
    world().open_pipes++;
    return pipe;
}

bool read_pipe_line(ReadPipe *pipe, char *buffer, int size) {
    return std::fgets(buffer, size, pipe->stream) != nullptr;
}

int close_read_pipe(ReadPipe *pipe) {
    world().events.push_back("pclose");
    // ftell records how many bytes of the canned output the caller read before closing.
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

// Standard input is bytes in memory here, never a console: its mode cannot be
// read, as with a redirected input on Windows.
bool get_console_input_mode(unsigned *) {
    world().events.push_back("get_console_mode");
    return false;
}

bool set_console_input_mode(unsigned) {
    world().events.push_back("set_console_mode");
    return false;
}

bool set_interrupt_handler(void (*)()) {
    world().events.push_back("interrupt_handler");
    return true;
}

bool ignore_ctrl_c(bool ignore) {
    world().events.push_back(ignore ? "ignore_ctrl_c on" : "ignore_ctrl_c off");
    return true;
}

// The previous state goes out through was_awake before the new one is stored.
bool keep_system_awake(bool awake, bool *was_awake) {
    world().events.push_back(awake ? "awake on" : "awake off");
    *was_awake = world().awake;
    world().awake = awake;
    return true;
}

void write_line(const char *text) {
    world().console += text;
    world().console += "\n";
}

void write_prompt(const char *text) {
    world().console += text;
}

// End of the input bytes makes fgets return null, so the caller sees false as end of input.
bool read_console_line(char *buffer, int size) {
    if (fuzz::input_stream == nullptr) {
        fuzz::input_copy = world().input;
        fuzz::input_stream = fuzz::open_memory(fuzz::input_copy);
    }
    world().events.push_back("read_line");
    return std::fgets(buffer, size, fuzz::input_stream) != nullptr;
}

// size counts char16_t units. An empty path or zero size fails; a path of size units or more
// copies exactly size units, no terminator, and returns false.
bool get_program_path(char16_t *buffer, std::size_t size) {
    world().events.push_back("program_path");
    const std::u16string &path = world().program_path;
    if (path.empty() || size == 0) {
        return false;
    }
    if (path.size() >= size) {
        // Cut and not terminated, as Windows XP leaves it.
        std::memcpy(buffer, path.data(), 2 * size);
        return false;
    }
    std::memcpy(buffer, path.c_str(), 2 * (path.size() + 1));
    return true;
}

namespace {

// There must be room for the terminator: a 5-unit path needs size 6.
bool copy_folder(const std::u16string &path, char16_t *buffer, std::size_t size) {
    if (path.empty() || path.size() >= size) {
        return false;
    }
    std::memcpy(buffer, path.c_str(), 2 * (path.size() + 1));
    return true;
}

} // namespace

bool get_working_directory(char16_t *buffer, std::size_t size) {
    return copy_folder(world().working_directory, buffer, size);
}

bool get_windows_directory(char16_t *buffer, std::size_t size) {
    return copy_folder(world().windows_directory, buffer, size);
}

// Only the wizard asks, to see whether the program runs from there; the
// menu target's world has no program path, so it never does.
bool get_temp_directory(char16_t *buffer, std::size_t size) {
    // A fixed path; it ends in a backslash, which callers comparing folders must allow for.
    return copy_folder(u"C:\\Users\\user\\AppData\\Local\\Temp\\", buffer, size);
}

bool get_profile_directory(char16_t *buffer, std::size_t size) {
    return copy_folder(u"C:\\Users\\user", buffer, size);
}

// Short 8.3 names are not part of the world: every path is already long.
bool get_long_path(const char16_t *path, char16_t *buffer, std::size_t size) {
    // Returns the path unchanged, subject only to copy_folder's size rule.
    return copy_folder(fuzz::text_of(path), buffer, size);
}

// Compares exactly length units and does not stop at a null character.
bool equal_ignoring_case(const char16_t *a, const char16_t *b, std::size_t length) {
    for (std::size_t i = 0; i < length; i++) {
        if (fuzz::folded(a[i]) != fuzz::folded(b[i])) {
            return false;
        }
    }
    return true;
}

void get_code_pages(unsigned *oem_code_page, unsigned *ansi_code_page) {
    *oem_code_page = world().oem_code_page;
    *ansi_code_page = world().ansi_code_page;
}

// Fails unless the text encodes exactly and its bytes plus terminator fit; on failure a nonempty
// buffer is left as an empty string.
bool convert_to_ansi(const char16_t *text, char *buffer, std::size_t size) {
    std::string bytes;
    bool converted = fuzz::encode_exactly(fuzz::text_of(text), world().ansi_code_page, bytes) &&
                     bytes.size() < size;
    if (converted) {
        std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
    } else if (size > 0) {
        buffer[0] = '\0';
    }
    return converted;
}

bool is_replaceable_file(const char16_t *path) {
    std::u16string text = fuzz::text_of(path);
    world().events.push_back("replaceable " + fuzz::shown(text));
    // The path must name the program file, and its attributes must allow a replacing move.
    return fuzz::names_program_file(text) && fuzz::move_can_replace(world().program_attributes);
}

// A plain name is accepted when valid; a path is accepted only in the program's folder, never as
// the program file itself, and then only if program_folder_takes_files.
bool probe_new_file(const char16_t *path) {
    std::u16string probe = fuzz::text_of(path);
    world().events.push_back("probe " + fuzz::shown(probe));
    if (probe.find(u'\\') == std::u16string::npos) {
        // A plain name lands in the working directory.
        return fuzz::is_name(probe);
    }
    const std::u16string &program = world().program_path;
    if (!fuzz::is_full_file_path(probe) || !fuzz::is_full_file_path(program) ||
        !fuzz::same_name(fuzz::folder_of(probe), fuzz::folder_of(program))) {
        // The only folder outside the working directory is the program's.
        return false;
    }
    if (fuzz::same_name(fuzz::name_of(probe), fuzz::name_of(program))) {
        // The running program's file cannot be opened for writing.
        return false;
    }
    return world().program_folder_takes_files;
}

// Returns 0 for the program file and -1 for every other wide path.
int query_path(const char16_t *path) {
    std::u16string text = fuzz::text_of(path);
    world().events.push_back("stat " + fuzz::shown(text));
    // Nothing but the program file itself is ever under a full path here.
    return fuzz::names_program_file(text) ? 0 : -1;
}

bool make_writable(const char16_t *path) {
    std::u16string text = fuzz::text_of(path);
    world().events.push_back("writable " + fuzz::shown(text));
    return fuzz::names_program_file(text);
}

bool remove_wide_file(const char16_t *path) {
    world().events.push_back("remove_wide " + fuzz::shown(fuzz::text_of(path)));
    // Nothing is ever left under the probe's name in this world.
    return false;
}

bool can_open_for_deletion(const char16_t *path) {
    std::u16string text = fuzz::text_of(path);
    world().events.push_back("open_for_deletion " + fuzz::shown(text));
    // Only the program file can be opened for deletion, and only when the world allows it.
    return fuzz::names_program_file(text) && world().program_opens_for_deletion;
}

// Two volumes: the working directory's, and the one the program lies on
// when the input puts it elsewhere.
bool get_volume_serial(const char16_t *path, unsigned *serial) {
    std::u16string text = fuzz::text_of(path);
    // The comparison here is exact and case-sensitive, unlike names_program_file; every path
    // reports success.
    bool other = text == world().program_path && world().program_on_other_volume;
    *serial = other ? 0x2222 : 0x1111;
    return true;
}

bool start_file_hidden(const char *file) {
    world().events.push_back(std::string("start ") + file);
    return world().script_starts;
}

// Narrow paths exist only through the present list.
int query_path(const char *path) {
    return fuzz::exists(path) ? 0 : -1;
}

// Always succeeds; making the same folder twice adds the path twice.
int make_directory(const char *path) {
    world().present.push_back(path);
    return 0;
}

// The path is dropped from present either way, but 0 comes back only for a path in files, so
// removing a folder such as mmi returns -1.
int remove_file(const char *path) {
    world().events.push_back(std::string("remove ") + path);
    fuzz::forget(path);
    return world().files.erase(path) == 1 ? 0 : -1;
}

bool make_writable(const char *path) {
    return world().files.count(path) != 0;
}

bool is_folder(const char *) {
    return false;
}

// The world holds no folder but its working folder.
bool remove_empty_folder(const char *) {
    return false;
}

// An existing target is overwritten; forgetting to before pushing it keeps one entry for it in
// present.
ReplaceResult replace_file(const char *from, const char *to) {
    auto moved = world().files.find(from);
    if (moved == world().files.end()) {
        return ReplaceResult::FAILED;
    }
    world().files[to] = moved->second;
    world().files.erase(from);
    fuzz::forget(from);
    fuzz::forget(to);
    world().present.push_back(to);
    return ReplaceResult::REPLACED;
}

// Unlike replace_file, an existing target, present or in files, makes the rename fail.
bool rename_file(const char *from, const char *to) {
    if (fuzz::exists(to) || world().files.count(to) != 0) {
        return false;
    }
    return replace_file(from, to) == ReplaceResult::REPLACED;
}

// Content must leave room for the terminator: 10 bytes need size 11. Paths listed in unreadable
// fail even when present.
int read_small_file(const char *path, char *buffer, std::size_t size) {
    auto file = world().files.find(path);
    const std::vector<std::string> &unreadable = world().unreadable;
    if (file == world().files.end() || file->second.size() >= size ||
        std::find(unreadable.begin(), unreadable.end(), path) != unreadable.end()) {
        return -1;
    }
    std::memcpy(buffer, file->second.data(), file->second.size());
    buffer[file->second.size()] = '\0';
    return static_cast<int>(file->second.size());
}

// The offered version must have exactly four parts, and the file must be in files.
bool get_file_version(const char *path, unsigned version[4]) {
    if (world().files.count(path) == 0 || world().offered_version.size() != 4) {
        return false;
    }
    std::copy(world().offered_version.begin(), world().offered_version.end(), version);
    return true;
}

// The file is stored empty at once, so it exists before any write reaches it.
TextFile *create_text_file(const char *path) {
    const std::vector<std::string> &refused = world().not_creatable;
    if (std::find(refused.begin(), refused.end(), path) != refused.end()) {
        return nullptr;
    }
    world().files[path] = "";
    world().present.push_back(path);
    return new TextFile{path, ""};
}

// "a\nb" is stored as "a\r\nb".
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

// Fails for a file not in files, and for a digest that is not 32 bytes long.
bool compute_file_sha256(const char *path, unsigned char digest[32]) {
    auto file = world().files.find(path);
    unsigned int length = 0;
    return file != world().files.end() &&
           EVP_Digest(file->second.data(), file->second.size(), digest, &length, EVP_sha256(),
                      nullptr) == 1 &&
           length == 32;
}

// The second argument is ignored; the outcome depends only on the file's presence and
// signature_valid.
bool verify_update_signature(const char *path, const char *) {
    return world().files.count(path) == 1 && world().signature_valid;
}

// Throwing instead of exiting unwinds to the fuzz driver; the event is recorded before the throw.
void exit_process(int status) {
    world().events.push_back("exit " + std::to_string(status));
    throw fuzz::Exited{status};
}

// A fixed time, so every log line carries the same stamp.
bool get_local_time(LocalTime *time) {
    *time = LocalTime{2026, 1, 15, 9, 30, 5, 480};
    return true;
}

bool get_windows_version(unsigned *major, unsigned *minor, unsigned *build) {
    *major = 10;
    *minor = 0;
    *build = 19045;
    return true;
}

// Always 0, so any elapsed time the program measures is zero.
unsigned long long get_milliseconds() {
    return 0;
}

bool get_file_size(const char *, unsigned long long *) {
    return false;
}

LogFile *open_log_file(const char *) {
    // Any handle but null: the world has one log.
    static char log;
    // The address of a function-local static is stable and non-null; the handle itself is never
    // read.
    return reinterpret_cast<LogFile *>(&log);
}

bool get_log_file_size(LogFile *, unsigned long long *size) {
    *size = world().log.size();
    return true;
}

bool read_log_file(LogFile *, unsigned long long offset, char *buffer, std::size_t size) {
    // offset is checked first, so the subtraction in the second test cannot wrap; a read reaching
    // past the end fails.
    if (offset > world().log.size() || size > world().log.size() - offset) {
        return false;
    }
    std::memcpy(buffer, world().log.data() + offset, size);
    return true;
}

// The world's one log is never full enough to be moved aside.
bool rename_log_file(LogFile *, const char *) {
    return false;
}

bool empty_log_file(LogFile *) {
    world().log.clear();
    return true;
}

void close_log_file(LogFile *) {}

unsigned get_process_id() {
    return 0x1234;
}

bool append_to_log_file(LogFile *, const char *data, std::size_t size) {
    // Every append goes to world().log, whatever handle is given.
    world().log.append(data, size);
    return true;
}
