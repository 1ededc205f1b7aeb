/*
 * Implements the program's platform layer as a scripted world kept in memory and in a temporary
 * host folder. Every platform function passes through begin_call, which adds the call to the
 * trace, may deliver a key press, kill the process or inject a failure. The function then acts on
 * files under the root folder or on answers the test scripted, and ends with end_call. Tests build
 * the world through the fake:: setters (served URLs, command and pipe answers, faults, paths, code
 * pages) and read calls(), trace() and console() back afterwards. All of it lives in one State
 * reached by state(). A kill throws Killed and an exit throws ExitCalled, so the test catches the
 * end of the process; reset() starts a fresh folder, while restart() keeps it as a disk outlives a
 * process.
 */
#include "fake_platform.h"

#include "command/platform.h"
#include "provisioning/provisioning.h"

#include <iconv.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// A pipe from open_read_pipe: the scripted output is held whole and handed out line by line from
// position, and command_line keys the per-line counters pipe_bytes and pipe_reads.
struct ReadPipe {
    std::string command_line;
    std::string data;
    std::size_t position = 0;
};

// A file from create_text_file, opened in binary so that the CR LF which write_text_file inserts
// reaches the disk unchanged; path is the program's own spelling, used in the call texts that
// faults match.
struct TextFile {
    std::FILE *file = nullptr;
    std::string path;
    // What the C runtime still holds in its buffer: it reaches the disk when
    // the buffer is full or the file is closed, and is lost when the process
    // dies first.
    std::string buffered;
};

// A command line started in a job: it plays its program when the program
// first waits for it, or, for a paced download, a little at every wait.
struct Job {
    std::string command_line;
    bool played = false;
    // Set only by end_job, for a job stopped before its program finished.
    bool ended = false;
    bool ended_from_outside = false;
    // Meaningful only once ended is set; wait_for_job hands it out only then.
    int status = 0;
    // How long it has run, by the scripted clock, and what it has written.
    unsigned long long elapsed_ms = 0;
    unsigned long long written = 0;
};

// The program's own download of a URL: it plays the server's answer when
// the program first waits for it, or, for a paced answer, a little at every
// wait.
struct Transfer {
    std::string url;
    // Where play_transfer or play_paced writes the body, in the program's Windows form, mapped
    // through host_path.
    std::string temp_path;
    bool ended = false;
    // Filled by play_transfer, a paced finish, end_transfer or an injected failure, and copied to
    // the caller only once ended is set.
    TransferResult result = {0, 0, -1, false};
    unsigned long long elapsed_ms = 0;
    unsigned long long written = 0;
};

namespace fake {
namespace detail {

// Bytes of write_text_file output reach the disk only in whole blocks of this size, so a kill
// loses whatever is short of the next 4096.
const std::size_t FILE_BUFFER_SIZE = 4096;
// 24 × 60 × 60 × 1000 = 86,400,000 ms; pass_wait ends a paced download whose scripted time passes
// it.
const unsigned long long DAY_MS = 24ULL * 60 * 60 * 1000;

// One scripted run of a command line: action gives the exit status, interrupted leaves the traces
// of a run cut short by a kill or a key. Either may be empty.
struct CommandAnswer {
    std::function<int()> action;
    std::function<void()> interrupted;
};

// A scripted popen answer. opens false makes open_read_pipe return null; the default opens with
// empty output, which is what an unscripted line gets.
struct PipeAnswer {
    bool opens = true;
    std::string output;
};

struct Served {
    std::string bytes;
    // Exit status of the PowerShell line; play_transfer also takes a nonzero status with a written
    // body as a connection that dropped half way.
    int status = 0;
    // How much of the body reaches the temp file; nothing at all for an
    // answer that is only a status.
    std::size_t written = 0;
    // False for serve_with_status: the temp file is left as it was, whatever status is given.
    bool writes = true;
    // Set for a download that takes time by the scripted clock.
    bool paced = false;
    Pace pace;
};

// An open quarlix.log: a real file descriptor opened for appending, as
// FILE_APPEND_DATA opens it, so each write lands whole at the file's end.
struct OpenLog {
    int descriptor;
    std::string path;
};

struct Fault {
    // Which occurrence of the call text fails, counted from 1 per text by begin_call; 0 fails
    // every occurrence. hits counts how often it fired, read back by fault_hits.
    int k;
    int status;
    int hits = 0;
};

struct State {
    std::string root;
    // What record() wrote, in order, read back through calls() and calls_of(). Pipe reads go into
    // the trace but never here.
    std::vector<std::string> calls;
    // Every call that passed begin_call, recorded or not; its length numbers the calls for kill_at
    // and moves get_milliseconds.
    std::vector<std::string> trace;
    // Everything written by write_line, write_prompt and post_console_text, concatenated.
    std::string console;
    // Answers by exact command line, taken in order by next_answer, which repeats the last one for
    // ever.
    std::map<std::string, std::deque<CommandAnswer>> commands;
    std::map<std::string, std::deque<PipeAnswer>> pipes;
    std::map<std::string, Served> served;
    // Bytes that read_console_line hands out line by line from input_position; set_input starts
    // again at 0.
    std::string input;
    std::size_t input_position = 0;
    unsigned console_mode = 0x1f7;
    unsigned process_id = 0x1234;
    int utc_offset_minutes = 480;
    std::string program_path = "C:\\Quarlix\\quarlix.exe";
    // Paths in the program's own spelling, compared as exact strings; the host files keep their
    // Unix permissions, so only these checks make a file read-only.
    std::set<std::string> read_only;
    unsigned oem_code_page = 936;
    unsigned ansi_code_page = 936;
    std::string working_directory = "C:\\Quarlix";
    std::string windows_directory = "C:\\Windows";
    // Volume serial numbers by path prefix, beyond the drives' own.
    std::map<std::string, unsigned> volumes;
    std::string temp_directory = "C:\\Users\\user\\AppData\\Local\\Temp\\";
    std::string profile_directory = "C:\\Users\\user";
    std::map<std::string, std::string> long_paths;
    bool ctrl_c_ignored = false;
    bool awake = false;
    // The program's handler from set_interrupt_handler, run by deliver_key before the process
    // ends.
    void (*interrupt_handler)() = nullptr;
    // A pending key: it fires on the key_occurrence-th call whose text equals this, then is
    // cleared; empty means none pending.
    std::string key_during;
    int key_occurrence = 0;
    Key key = Key::CTRL_C;
    // Paths a running process keeps open: remove_file, replace_file and rename_log_file refuse
    // them, and rename_file carries the mark to the new name.
    std::set<std::string> held;
    std::map<std::string, std::vector<unsigned>> file_versions;
    bool signature_valid = false;
    bool start_succeeds = true;
    bool console_output = false;
    unsigned console_columns = 68;
    // When set, get_milliseconds ignores the number of calls and moves only by waited_ms.
    bool clock_by_waits_only = false;
    // Added to the clock by the waits for a job.
    unsigned long long waited_ms = 0;
    // Every live handle of each kind, so release_handles can free them when the process ends;
    // close_job and friends remove their own.
    std::set<Job *> open_jobs;
    std::vector<std::string> ended_jobs;
    PowerShell powershell = PowerShell::AS_SERVED;
    // URLs whose own transfer ends at once with the given error instead of the served answer,
    // paced or not.
    std::map<std::string, unsigned long> failed_transfers;
    std::set<Transfer *> open_transfers;
    std::vector<std::string> ended_transfers;
    std::set<ReadPipe *> open_pipes;
    std::set<TextFile *> open_files;
    std::map<std::uintptr_t, OpenLog> open_logs;
    // Faults by exact call text as begin_call receives it; several may match one occurrence.
    std::map<std::string, std::vector<Fault>> faults;
    // The order in which the faults were asked for, as (call, index).
    std::vector<std::pair<std::string, std::size_t>> fault_order;
    // How many times each call text has begun, so a fault's k counts from 1 separately per text.
    std::map<std::string, int> occurrences;
    // One action per call text, run once at the next call of that text, then dropped.
    std::map<std::string, std::function<void()>> before_calls;
    std::map<std::string, std::size_t> pipe_bytes;
    std::map<std::string, int> pipe_reads;
    int largest_read_size = 0;
    // The trace length at which the process dies. 0 never matches: begin_call compares only after
    // adding the call, so the length is at least 1.
    int kill_at = 0;
    KillMode kill_mode = KillMode::DURING;
};

// One State for the whole test program, built on first use; reset and restart assign a fresh one
// in place, so references taken earlier stay valid.
State &state() {
    static State instance;
    return instance;
}

// How many Busy guards are live; above 0 the heap use is the fake's own, and __wrap_malloc never
// fails it.
int busy_depth = 0;
// Kept outside State: malloc() may run before any test has touched the fake.
bool allocation_fails = false;
// Log handles are numbers that are never handed out twice in a test
// program, so a handle kept by the program from an earlier process (the log
// state outlives a test's reset, as no real process does) names no file of
// this one.
std::uintptr_t last_log_handle = 0;

// Marks the time spent inside the fake, so its own heap use is not taken for
// the program's.
struct Busy {
    // Nests: a UTF-16 call that forwards to its narrow form raises the depth twice and lowers it
    // twice on the way out.
    Busy() {
        busy_depth++;
    }
    ~Busy() {
        busy_depth--;
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
};

// Only the calls list; begin_call adds the same call to the trace separately, and some calls are
// traced without being recorded.
void record(const std::string &call) {
    state().calls.push_back(call);
}

// Every platform function starts here: the call is counted, the process is
// killed here when the test asked for it (after `interrupted` has left its
// traces), and the answer tells whether a fault was injected into the call.
struct Injected {
    bool fails = false;
    // The status a caller returns for an injected failure, for the calls that return one; -1 when
    // no fault matched.
    int status = -1;
};

// A key pressed during this call: Ctrl+C while it is ignored changes
// nothing; anything else runs the program's handler, then ends the process
// as the system's default does.
void deliver_key(const std::string &text, const std::function<void()> &interrupted) {
    State &s = state();
    // The countdown runs only on matching calls: with an occurrence of 3 the key fires on the
    // third call of that text, with 1 on the first. It fires before the call is added to the
    // trace, so a call that ends the process this way is missing from it.
    if (s.key_during.empty() || s.key_during != text || --s.key_occurrence > 0) {
        return;
    }
    // Cleared before anything runs, so one press is delivered once even if the handler makes a
    // call of the same text.
    s.key_during.clear();
    if (s.key == Key::CTRL_C && s.ctrl_c_ignored) {
        record("ctrl_c ignored");
        return;
    }
    record(s.key == Key::CTRL_C ? "ctrl_c" : "ctrl_break");
    if (s.interrupt_handler != nullptr) {
        s.interrupt_handler();
    }
    if (interrupted) {
        interrupted();
    }
    // Killed unwinds through the program to the test as the end of the process; nothing after this
    // call runs.
    throw Killed{};
}

Injected begin_call(const std::string &text, const std::function<void()> &interrupted = nullptr) {
    State &s = state();
    deliver_key(text, interrupted);
    // The order matters: a key first, then the trace entry that kill_at and the clock count, then
    // the kill, then the one-shot action, and only then the occurrence count and faults, so a call
    // killed here never counts as an occurrence.
    s.trace.push_back(text);
    // With kill_at 5 the fifth call after a reset or restart dies before it does anything; under
    // AFTER, end_call kills it once it has acted.
    if (s.kill_at == static_cast<int>(s.trace.size()) && s.kill_mode == KillMode::DURING) {
        if (interrupted) {
            interrupted();
        }
        throw Killed{};
    }
    auto before = s.before_calls.find(text);
    if (before != s.before_calls.end()) {
        // Copied and erased before it runs, so an action that makes the same call does not run
        // itself again.
        std::function<void()> action = before->second;
        s.before_calls.erase(before);
        action();
    }
    int k = ++s.occurrences[text];
    Injected injected;
    auto found = s.faults.find(text);
    if (found != s.faults.end()) {
        // Every matching fault gets a hit; when several match one occurrence, the last one added
        // gives the status.
        for (Fault &fault : found->second) {
            if (fault.k == 0 || fault.k == k) {
                fault.hits++;
                injected.fails = true;
                injected.status = fault.status;
            }
        }
    }
    return injected;
}

// The call has done its work; the process may still die before the program
// sees the answer.
void end_call() {
    State &s = state();
    // Runs after the call's work, so under AFTER the effect (a renamed file, an appended log line)
    // stays although the program never sees the answer.
    if (s.kill_at == static_cast<int>(s.trace.size()) && s.kill_mode == KillMode::AFTER) {
        throw Killed{};
    }
}

template <typename T> T next_answer(std::deque<T> &queue) {
    // The last answer stays: with statuses 1 then 0 queued, runs give 1, 0, 0, 0. Callers reach a
    // queue only through a found map entry, and entries are only made by pushing an answer.
    T answer = queue.front();
    if (queue.size() > 1) {
        queue.pop_front();
    }
    return answer;
}

// fgets(): at most size - 1 bytes, up to and including the first line feed,
// then a NUL. Returns how many bytes were handed out; 0 means nothing read.
std::size_t read_line_from(const std::string &data, std::size_t &position, char *buffer, int size) {
    // With data "ab\ncd" and size 3, calls give "ab" (the limit of 2 bytes), then "\n", then "cd"
    // with no line feed, then 0.
    if (size <= 1 || position >= data.size()) {
        return 0;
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
    return static_cast<std::size_t>(used);
}

// parse_download takes a line for a download only when it starts with this text exactly and ends
// with DOWNLOAD_SUFFIX.
const char *const DOWNLOAD_PREFIX = "powershell -Command \"$wc=New-Object Net.WebClient;"
                                    "$wc.Headers.Add('User-Agent','Quarlix/1.0');"
                                    "$wc.DownloadFile('";
const char *const DOWNLOAD_SUFFIX = "')\" >nul 2>&1";

// Creates or truncates but makes no folders, so a temp path whose folder is missing makes the
// download fail.
bool write_host_file(const std::string &path, const std::string &bytes) {
    std::FILE *out = std::fopen(host_path(path).c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    bool whole = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && whole;
}

// The URL and temp path of the one script the program sends to PowerShell.
bool parse_download(const std::string &line, std::string &url, std::string &path) {
    if (line.rfind(DOWNLOAD_PREFIX, 0) != 0 || line.size() < std::strlen(DOWNLOAD_SUFFIX) ||
        line.compare(line.size() - std::strlen(DOWNLOAD_SUFFIX), std::string::npos,
                     DOWNLOAD_SUFFIX) != 0) {
        return false;
    }
    std::string arguments =
        line.substr(std::strlen(DOWNLOAD_PREFIX),
                    line.size() - std::strlen(DOWNLOAD_PREFIX) - std::strlen(DOWNLOAD_SUFFIX));
    // For a middle part "U', 'P" the URL is U and the path P; a line without the separator is not
    // a download.
    std::size_t separator = arguments.find("', '");
    if (separator == std::string::npos) {
        return false;
    }
    url = arguments.substr(0, separator);
    path = arguments.substr(separator + 4);
    return true;
}

// Plays PowerShell: GET the URL into the path, exit 0 only when the whole body
// was written.
int run_download(const std::string &url, const std::string &path) {
    // Returns 1 when PowerShell is set to fail or the URL is not served, without touching the temp
    // file.
    if (state().powershell == PowerShell::FAILS) {
        return 1;
    }
    auto served = state().served.find(url);
    if (served == state().served.end()) {
        return 1;
    }
    const Served &answer = served->second;
    // serve writes the whole body and returns 0; serve_cut_off writes the first half and returns
    // 1; serve_with_status writes nothing and returns its status.
    if (answer.writes) {
        if (!write_host_file(path, answer.bytes.substr(0, answer.written))) {
            return 1;
        }
    }
    return answer.status;
}

// A transfer cut short by the end of the process leaves half the body.
void interrupt_download(const std::string &url, const std::string &path) {
    auto served = state().served.find(url);
    // Only a body leaves traces: a status-only answer has no bytes and leaves the temp file as it
    // was. A 9-byte body leaves 4 bytes.
    if (served != state().served.end() && !served->second.bytes.empty()) {
        write_host_file(path, served->second.bytes.substr(0, served->second.bytes.size() / 2));
    }
}

// Plays 7-Zip on a UI archive, which holds the folder mmi: an archive that
// is there unpacks to mmi\ui.bin with its bytes; a missing one is 7-Zip's
// fatal error 2. Any other line succeeds doing nothing.
int run_unpack(const std::string &line) {
    const std::string prefix = "bin\\7z x -y ";
    const std::string suffix = " >nul 2>&1";
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + suffix.size()) {
        return 0;
    }
    // The archive is the text between the prefix and the last ten characters, in the program's own
    // path form.
    std::string archive = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    std::error_code ignored;
    if (!fs::is_regular_file(fake::host_path(archive), ignored)) {
        return 2;
    }
    fs::create_directories(fake::host_path("mmi"), ignored);
    return write_host_file("mmi\\ui.bin", fake::read_file(archive)) ? 0 : 2;
}

// What the operating system does for a process that has ended: its handles
// are closed, and what its C runtime had not yet written is gone.
void release_handles() {
    State &s = state();
    for (Job *job : s.open_jobs) {
        delete job;
    }
    s.open_jobs.clear();
    for (Transfer *transfer : s.open_transfers) {
        delete transfer;
    }
    s.open_transfers.clear();
    for (ReadPipe *pipe : s.open_pipes) {
        delete pipe;
    }
    s.open_pipes.clear();
    // fclose sends only what flush_full_buffers already wrote and flushed; the text still in
    // buffered is dropped, as a dead process loses its C runtime buffer.
    for (TextFile *file : s.open_files) {
        std::fclose(file->file);
        delete file;
    }
    s.open_files.clear();
    // Log writes went straight to the descriptor, so closing it here loses nothing.
    for (const auto &[handle, log] : s.open_logs) {
        close(log.descriptor);
    }
    s.open_logs.clear();
}

bool flush_full_buffers(TextFile *file) {
    // With 9000 bytes buffered, two blocks of 4096 go out and 808 stay. Each block is flushed at
    // once so it is on disk even if the process dies next; on a write error the unwritten block
    // stays in buffered.
    while (file->buffered.size() >= FILE_BUFFER_SIZE) {
        if (std::fwrite(file->buffered.data(), 1, FILE_BUFFER_SIZE, file->file) !=
                FILE_BUFFER_SIZE ||
            std::fflush(file->file) != 0) {
            return false;
        }
        file->buffered.erase(0, FILE_BUFFER_SIZE);
    }
    return true;
}

// Converts with glibc's iconv, which has no best-fit tables: a character
// without an exact counterpart fails the whole conversion, as
// WideCharToMultiByte does with WC_NO_BEST_FIT_CHARS and the used-default
// flag.
bool convert_exactly(const char *from, const char *to, const std::string &in, std::string &out) {
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // iconv wants a writable source pointer, hence the copy.
    std::string input = in;
    // One pass into a fixed buffer: output longer than 8192 bytes stops iconv short, input is left
    // over and the conversion counts as failed.
    char buffer[8192];
    char *source = input.data();
    std::size_t source_left = input.size();
    char *target = buffer;
    std::size_t target_left = sizeof buffer;
    // An iconv error on an unconvertible or malformed sequence and leftover input both fail; out
    // is touched only on success.
    bool converted = iconv(converter, &source, &source_left, &target, &target_left) !=
                         static_cast<std::size_t>(-1) &&
                     source_left == 0;
    iconv_close(converter);
    if (converted) {
        out.assign(buffer, sizeof buffer - target_left);
    }
    return converted;
}

std::string utf8_of(const char16_t *text) {
    // Reads UTF-16 units up to the terminating 0 and converts their bytes. A lone surrogate such
    // as 0xD800 cannot convert, and the marker text comes back instead, so the call can still be
    // recorded.
    std::size_t length = 0;
    while (text[length] != 0) {
        length++;
    }
    std::string utf8;
    if (!convert_exactly("UTF-16LE", "UTF-8",
                         std::string(reinterpret_cast<const char *>(text), 2 * length), utf8)) {
        return "<not UTF-16>";
    }
    return utf8;
}

// UTF-8 to UTF-16. A surrogate written as three bytes (ED A0 80 for
// U+D800) stands for that unit alone, so a test can hand out a path that
// Windows allows and UTF-8 cannot carry.
std::u16string utf16_of(const std::string &utf8) {
    std::u16string text;
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        // For "é" (C3 A9) the lead 0xC3 gives length 2; 0xC3 & 0x1F = 0x03, then 0x03 << 6 | 0x29
        // = 0xE9.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        // Continuation bytes as leads, the overlong leads C0 and C1, leads above F4 and a sequence
        // running past the end all abort the test.
        if ((lead >= 0x80 && lead < 0xc2) || lead > 0xf4 || i + length > utf8.size()) {
            std::abort(); // a test wrote a path that is not UTF-8
        }
        // 0x7f >> length keeps the lead's payload bits: 5 for a two-byte lead, 4 for three, 3 for
        // four. ED A0 80 gives 0xD, then 0x360, then 0xD800, below 0x10000, so it stays one unit.
        unsigned long value = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; k++) {
            unsigned char next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xc0) != 0x80) {
                std::abort();
            }
            value = (value << 6) | (next & 0x3f);
        }
        // U+1F600 becomes 0xF600 after subtracting 0x10000: 0xF600 >> 10 = 0x3D gives 0xD83D, and
        // 0xF600 & 0x3FF = 0x200 gives 0xDE00.
        if (value >= 0x10000) {
            text += static_cast<char16_t>(0xd800 + ((value - 0x10000) >> 10));
            text += static_cast<char16_t>(0xdc00 + ((value - 0x10000) & 0x3ff));
        } else {
            text += static_cast<char16_t>(value);
        }
        i += length;
    }
    return text;
}

std::string charset_of(unsigned code_page) {
    // Names the iconv character set: 65001 maps to UTF-8, any other page to "CP" and its number,
    // such as CP1252; a page iconv lacks makes convert_exactly fail.
    return code_page == 65001 ? "UTF-8" : "CP" + std::to_string(code_page);
}

} // namespace detail

using namespace detail;

void reset() {
    release_handles();
    State &s = state();
    // The previous test's folder goes first, then the state, so no file or handle of one test
    // reaches the next.
    if (!s.root.empty()) {
        std::error_code ignored;
        fs::remove_all(s.root, ignored);
    }
    s = State();
    allocation_fails = false;
    forget_powershell_failure();
    // mkdtemp fills in the X's and creates the folder; every host path hangs off it, so a test
    // cannot run without it.
    char pattern[] = "/tmp/quarlix-test-XXXXXX";
    char *made = mkdtemp(pattern);
    if (made == nullptr) {
        std::abort();
    }
    s.root = made;
}

// Like reset but the folder survives, as a disk outlives a process: a second run sees the first
// run's files but none of its handles, answers, faults or settings.
void restart() {
    release_handles();
    std::string root = state().root;
    state() = State();
    state().root = root;
    allocation_fails = false;
    // What a run has learnt of PowerShell dies with its process.
    forget_powershell_failure();
}

void remove_root() {
    release_handles();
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
    // For test setup: it makes the parent folders and, not being a platform call, is neither
    // traced nor open to faults.
    fs::path host = host_path(path);
    fs::create_directories(host.parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string &path) {
    // A missing file gives an empty string.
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

void remove_path(const std::string &path) {
    std::error_code ignored;
    fs::remove_all(host_path(path), ignored);
}

std::vector<std::string> list_tree() {
    std::vector<std::string> entries;
    // Paths relative to the root, folders included, sorted so tests can compare whole lists. The
    // iterator throws when the root is gone.
    for (const auto &entry : fs::recursive_directory_iterator(state().root)) {
        entries.push_back(fs::relative(entry.path(), state().root).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

const std::vector<std::string> &calls() {
    return state().calls;
}

// calls_of("system ") gives each command line passed to run_command_line, with the prefix cut off.
std::vector<std::string> calls_of(const std::string &prefix) {
    std::vector<std::string> matching;
    for (const std::string &call : state().calls) {
        if (call.rfind(prefix, 0) == 0) {
            matching.push_back(call.substr(prefix.size()));
        }
    }
    return matching;
}

const std::vector<std::string> &trace() {
    return state().trace;
}

const std::string &console() {
    return state().console;
}

int open_pipe_count() {
    return static_cast<int>(state().open_pipes.size());
}

void on_command(const std::string &line, int status) {
    // A fixed status: every run of the line returns it.
    on_command(line, [status] { return status; });
}

void on_command(const std::string &line, std::function<int()> action,
                std::function<void()> interrupted) {
    // Each call adds one more answer to the line's queue; interrupted may be empty, and then a
    // kill during the line leaves nothing.
    state().commands[line].push_back(CommandAnswer{std::move(action), std::move(interrupted)});
}

void on_pipe(const std::string &line, const std::string &output) {
    state().pipes[line].push_back(PipeAnswer{true, output});
}

void on_pipe_failure(const std::string &line) {
    state().pipes[line].push_back(PipeAnswer{false, ""});
}

std::size_t pipe_bytes_handed_out(const std::string &line) {
    auto found = state().pipe_bytes.find(line);
    return found == state().pipe_bytes.end() ? 0 : found->second;
}

int pipe_reads(const std::string &line) {
    auto found = state().pipe_reads.find(line);
    return found == state().pipe_reads.end() ? 0 : found->second;
}

int largest_pipe_read_size() {
    return state().largest_read_size;
}

void serve(const std::string &url, const std::string &bytes) {
    // Fields in order: bytes, status, how much is written, whether anything is written, paced,
    // pace.
    state().served[url] = Served{bytes, 0, bytes.size(), true, false, {}};
}

void serve_with_status(const std::string &url, int status) {
    state().served[url] = Served{"", status, 0, false, false, {}};
}

void serve_cut_off(const std::string &url, const std::string &bytes) {
    // Half by integer division: a 7-byte body leaves 3 bytes; the PowerShell line returns 1 and
    // the program's own transfer reports itself incomplete.
    state().served[url] = Served{bytes, 1, bytes.size() / 2, true, false, {}};
}

void serve_paced(const std::string &url, const std::string &bytes, Pace pace) {
    // Only a paced answer grows over waits; the body and status are those of serve.
    state().served[url] = detail::Served{bytes, 0, bytes.size(), true, true, pace};
}

void before_call(const std::string &call, std::function<void()> action) {
    // Replaces any action already set for the same call text.
    state().before_calls[call] = std::move(action);
}

void set_utc_offset(int minutes) {
    state().utc_offset_minutes = minutes;
}

void set_process_id(unsigned id) {
    state().process_id = id;
}

void set_console_output(bool console) {
    state().console_output = console;
}

void set_clock_by_waits_only(bool only) {
    state().clock_by_waits_only = only;
}

void set_console_columns(unsigned columns) {
    state().console_columns = columns;
}

int open_job_count() {
    return static_cast<int>(state().open_jobs.size());
}

const std::vector<std::string> &ended_jobs() {
    return state().ended_jobs;
}

void set_powershell(PowerShell powershell) {
    state().powershell = powershell;
}

void fail_transfer(const std::string &url, unsigned long error) {
    state().failed_transfers[url] = error;
}

int open_transfer_count() {
    return static_cast<int>(state().open_transfers.size());
}

const std::vector<std::string> &ended_transfers() {
    return state().ended_transfers;
}

void set_input(const std::string &bytes) {
    state().input = bytes;
    state().input_position = 0;
}

void set_program_path(const std::string &path) {
    state().program_path = path;
}

void set_read_only(const std::string &path) {
    state().read_only.insert(path);
}

void set_code_pages(unsigned oem, unsigned ansi) {
    state().oem_code_page = oem;
    state().ansi_code_page = ansi;
}

void set_working_directory(const std::string &path) {
    state().working_directory = path;
}

void set_windows_directory(const std::string &path) {
    state().windows_directory = path;
}

void set_volume(const std::string &prefix, unsigned serial) {
    state().volumes[prefix] = serial;
}

unsigned drive_serial(char letter) {
    // 'c' and 'C' both give 0x43 << 24 = 0x43000000, and different letters never share a serial.
    return static_cast<unsigned>(std::toupper(static_cast<unsigned char>(letter))) << 24;
}

void hold_file(const std::string &path) {
    state().held.insert(path);
}

bool is_held(const std::string &path) {
    return state().held.count(path) != 0;
}

void set_file_version(const std::string &path, std::vector<unsigned> version) {
    // A version of other than four parts makes get_file_version fail for that path.
    state().file_versions[path] = std::move(version);
}

void set_console_mode(unsigned mode) {
    state().console_mode = mode;
}

unsigned console_mode() {
    return state().console_mode;
}

void set_temp_directory(const std::string &path) {
    state().temp_directory = path;
}

void set_profile_directory(const std::string &path) {
    state().profile_directory = path;
}

void set_long_path(const std::string &short_path, const std::string &long_path) {
    state().long_paths[short_path] = long_path;
}

bool ctrl_c_ignored() {
    return state().ctrl_c_ignored;
}

bool kept_awake() {
    return state().awake;
}

void press_during(const std::string &call, Key key, int occurrence) {
    // Replaces any key still pending.
    state().key_during = call;
    state().key_occurrence = occurrence;
    state().key = key;
}

void set_signature_valid(bool valid) {
    state().signature_valid = valid;
}

void set_start_succeeds(bool succeeds) {
    state().start_succeeds = succeeds;
}

void fail_call(const std::string &call, int k, int status) {
    // fault_order keeps the fault's index in its call's list, so fault_hits reports hits in the
    // order the test asked, across different calls.
    std::vector<Fault> &faults = state().faults[call];
    state().fault_order.emplace_back(call, faults.size());
    faults.push_back(Fault{k, status});
}

std::vector<int> fault_hits() {
    std::vector<int> hits;
    for (const auto &[call, index] : state().fault_order) {
        hits.push_back(state().faults[call][index].hits);
    }
    return hits;
}

void fail_next_allocation() {
    // The fault entry only serves fault_hits: malloc never passes begin_call, so the flag makes
    // __wrap_malloc fail the program's next allocation and count the hit there.
    fail_call("malloc", 1);
    allocation_fails = true;
}

void kill_at(int n, KillMode mode) {
    state().kill_at = n;
    state().kill_mode = mode;
}

bool in_platform_call() {
    return busy_depth > 0;
}

void fail_make_directory(const std::string &path) {
    fail_call("mkdir " + path);
}

void fail_replace(const std::string &to) {
    // The program only ever gives a download's temp file its target's name.
    fail_call("replace " + to + ".tmp -> " + to);
}

void fail_create_text_file(const std::string &path) {
    fail_call("create " + path);
}

void fail_write_text_file(const std::string &path) {
    fail_call("write " + path);
}

void fail_close_text_file(const std::string &path) {
    fail_call("close " + path);
}

void fail_sha256(const std::string &path) {
    fail_call("sha256 " + path);
}

} // namespace fake

using fake::detail::begin_call;
using fake::detail::Busy;
using fake::detail::end_call;
using fake::detail::record;
using fake::detail::state;

// The real malloc() under -Wl,--wrap=malloc, so that a test can make exactly
// one allocation of the program fail.
extern "C" void *__real_malloc(std::size_t size);
extern "C" void *__wrap_malloc(std::size_t size) {
    // With busy_depth above 0 the fake is allocating for itself and is never failed. The flag
    // drops before returning, and the hit goes to the first malloc fault in the list.
    if (fake::detail::busy_depth == 0 && fake::detail::allocation_fails) {
        fake::detail::allocation_fails = false;
        // find() takes no memory, so this cannot come back here.
        auto found = state().faults.find("malloc");
        if (found != state().faults.end() && !found->second.empty()) {
            found->second.front().hits++;
        }
        return nullptr;
    }
    return __real_malloc(size);
}

void restrict_library_search() {
    // Only traced and recorded: the call changes nothing here, but a kill or key can still land on
    // it.
    Busy busy;
    begin_call("library_search");
    record("library_search");
    end_call();
}

void prepare_child_environment() {
    Busy busy;
    begin_call("environment");
    record("environment");
    end_call();
}

namespace {

// What a command line leaves when the process is killed while it runs.
std::function<void()> interruption_of(const std::string &line) {
    std::string url;
    std::string temp_path;
    auto scripted = state().commands.find(line);
    // A scripted line's cut-short traces come from its next answer, the one play_command would
    // run.
    if (scripted != state().commands.end()) {
        return scripted->second.front().interrupted;
    }
    // An unscripted download line leaves half the served body when cut short.
    if (fake::detail::parse_download(line, url, temp_path)) {
        return [url, temp_path] { fake::detail::interrupt_download(url, temp_path); };
    }
    return nullptr;
}

// The command line's program, run to its end: its exit status.
int play_command(const std::string &line) {
    std::string url;
    std::string temp_path;
    bool download = fake::detail::parse_download(line, url, temp_path);
    auto scripted = state().commands.find(line);
    int status = 0;
    // Order of choice: a scripted answer wins even over a download line, then the PowerShell
    // download, then the rd line; any other line goes to run_unpack, which lets unknown lines
    // succeed.
    if (scripted != state().commands.end()) {
        status = fake::detail::next_answer(scripted->second).action();
    } else if (download) {
        status = fake::detail::run_download(url, temp_path);
    } else if (line == "rd /s /q mmi >nul 2>&1") {
        // cmd.exe's rd really removes the scratch folder.
        std::error_code ignored;
        fs::remove_all(fake::host_path("mmi"), ignored);
    } else {
        status = fake::detail::run_unpack(line);
    }
    return status;
}

// A paced download, the PowerShell line's or the program's own: grows its
// temp file by the time the wait lets pass, and ends once the whole body is
// there.
bool play_paced(const fake::detail::Served &served, const std::string &temp_path,
                unsigned milliseconds, unsigned long long &elapsed_ms,
                unsigned long long &written) {
    const fake::Pace &pace = served.pace;
    elapsed_ms += milliseconds;
    // With 1000 bytes per second and waits of 250 ms, due reaches 250, 500, 750 and 1000, so a
    // 1000-byte body ends on the fourth wait.
    unsigned long long due = pace.bytes_per_second * elapsed_ms / 1000;
    unsigned long long cap = pace.endless ? ~0ULL : served.bytes.size();
    // stall_after caps growth: a download stalled short of its body keeps its size and never ends
    // by itself.
    due = std::min({due, cap, pace.stall_after});
    if (due > written) {
        std::string host = fake::host_path(temp_path);
        // The first growth truncates, so an older temp file is replaced; later growths append.
        std::FILE *out = std::fopen(host.c_str(), written == 0 ? "wb" : "ab");
        if (out != nullptr) {
            if (written < served.bytes.size()) {
                unsigned long long end = std::min<unsigned long long>(due, served.bytes.size());
                std::fwrite(served.bytes.data() + written, 1, end - written, out);
            }
            std::fclose(out);
            // Beyond the body, an answer without end sends zeros.
            if (due > served.bytes.size()) {
                // truncate to a larger size pads with zeros, making the file exactly due bytes
                // long.
                if (truncate(host.c_str(), static_cast<off_t>(due)) != 0) {
                    return false;
                }
            }
        }
        // written follows the clock even when the file could not be opened.
        written = due;
    }
    // Finishes only for a body with an end that is not stalled short of it, once all of it is
    // written.
    return !pace.endless && pace.stall_after >= served.bytes.size() &&
           written >= served.bytes.size();
}

// The scripted clock moves by a wait the download does not end in; a
// sleeping computer adds its sleep. A watch that never stops a download
// would wait for ever: a day of the scripted clock ends it, so the test
// fails instead.
bool pass_wait(const fake::Pace &pace, unsigned long long elapsed_before, unsigned milliseconds,
               unsigned long long elapsed_ms) {
    // With asleep_at 1000, a wait of 200 ms from 900 crosses it and adds asleep_for once; later
    // waits start past it and add nothing.
    bool falls_asleep =
        elapsed_before < pace.asleep_at && elapsed_before + milliseconds >= pace.asleep_at;
    // Checked on the elapsed time after this wait, before the clock moves.
    if (elapsed_ms > fake::detail::DAY_MS) {
        std::fprintf(stderr, "fake: a download ran for a day and was ended\n");
        return false;
    }
    // waited_ms is what moves get_milliseconds; every_wait_late_by makes each wait take longer
    // than asked.
    state().waited_ms +=
        milliseconds + pace.every_wait_late_by + (falls_asleep ? pace.asleep_for : 0);
    return true;
}

} // namespace

int run_command_line(const char *command_line) {
    Busy busy;
    std::string line = command_line;
    // The interruption is worked out before begin_call, so a kill during the call leaves the
    // line's traces.
    fake::detail::Injected injected = begin_call("system " + line, interruption_of(line));
    record("system " + line);
    // An injected fault returns its status without running the line.
    if (injected.fails) {
        end_call();
        return injected.status;
    }
    int status = play_command(line);
    end_call();
    return status;
}

// Starting runs nothing: the line plays at the first wait. A fault returns null and no job exists.
Job *start_job(const char *command_line) {
    Busy busy;
    std::string line = command_line;
    fake::detail::Injected injected = begin_call("job " + line);
    record("job " + line);
    Job *job = nullptr;
    if (!injected.fails) {
        job = new Job{line};
        state().open_jobs.insert(job);
    }
    end_call();
    return job;
}

bool wait_for_job(Job *job, unsigned milliseconds, int *status) {
    Busy busy;
    fake::detail::Injected injected =
        begin_call("wait " + job->command_line, interruption_of(job->command_line));
    record("wait " + job->command_line);
    if (!job->ended) {
        std::string url;
        std::string temp_path;
        auto served = state().served.end();
        // A scripted answer for the same line outranks reading it as a download.
        if (state().commands.find(job->command_line) == state().commands.end() &&
            fake::detail::parse_download(job->command_line, url, temp_path)) {
            served = state().served.find(url);
        }
        // The fault applies to this wait only if the job has not already ended.
        if (injected.fails) {
            // The command ends with the injected status, having done nothing.
            job->ended = true;
            job->status = injected.status;
        } else if (served != state().served.end() &&
                   state().powershell == fake::PowerShell::HANGS) {
            // PowerShell held before it starts: nothing comes, nothing ends.
            fake::Pace still;
            unsigned long long before = job->elapsed_ms;
            job->elapsed_ms += milliseconds;
            // Counts only toward the day limit: a job under HANGS never finishes by itself.
            if (!pass_wait(still, before, milliseconds, job->elapsed_ms)) {
                // A day of scripted waiting ends the job with status -1, so the test fails instead
                // of hanging.
                job->ended = true;
                job->status = -1;
            }
        } else if (served != state().served.end() && served->second.paced &&
                   state().powershell == fake::PowerShell::AS_SERVED) {
            unsigned long long before = job->elapsed_ms;
            job->ended =
                play_paced(served->second, temp_path, milliseconds, job->elapsed_ms, job->written);
            if (job->ended) {
                job->status = served->second.status;
            } else if (!pass_wait(served->second.pace, before, milliseconds, job->elapsed_ms)) {
                job->ended = true;
                job->status = -1;
            }
        } else {
            // Any other line plays whole at the first wait, however short the wait asked for.
            job->status = play_command(job->command_line);
            job->ended = true;
        }
    }
    // status is written only for a finished job; a running job leaves it untouched.
    if (job->ended) {
        *status = job->status;
    }
    end_call();
    return job->ended;
}

// Ending a finished job keeps its status; ended_jobs lists every end_job call in order, finished
// or not.
void end_job(Job *job) {
    Busy busy;
    begin_call("end_job " + job->command_line);
    record("end_job " + job->command_line);
    if (!job->ended) {
        job->ended = true;
        job->ended_from_outside = true;
        job->status = 1;
    }
    state().ended_jobs.push_back(job->command_line);
    end_call();
}

// The job is freed here; the program must not use it afterwards, and release_handles no longer
// sees it.
void close_job(Job *job) {
    Busy busy;
    begin_call("close_job " + job->command_line);
    record("close_job " + job->command_line);
    state().open_jobs.erase(job);
    delete job;
    end_call();
}

namespace {

// The program's own download, run to its end: the server's answer as served,
// a 404 for a URL not served.
void play_transfer(Transfer *transfer) {
    transfer->ended = true;
    auto failed = state().failed_transfers.find(transfer->url);
    if (failed != state().failed_transfers.end()) {
        transfer->result.error = failed->second;
        return;
    }
    auto served = state().served.find(transfer->url);
    // A status-only answer reads as a missing file to the program's own HTTP download.
    if (served == state().served.end() || (served->second.status != 0 && !served->second.writes)) {
        transfer->result.http_status = 404;
        return;
    }
    const fake::detail::Served &answer = served->second;
    transfer->result.http_status = 200;
    // The announced size is always the whole body, even when less is written.
    transfer->result.announced = static_cast<long long>(answer.bytes.size());
    if (!fake::detail::write_host_file(transfer->temp_path,
                                       answer.bytes.substr(0, answer.written))) {
        // The 200 already set stays, but the error marks the transfer failed.
        transfer->result.error = 5;
        return;
    }
    // A connection that drops half way leaves less than announced.
    transfer->result.complete = answer.status == 0;
}

} // namespace

// Like start_job: nothing happens until the first wait, and a fault gives null.
Transfer *start_transfer(const char *url, const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("transfer ") + url);
    record(std::string("transfer ") + url);
    Transfer *transfer = nullptr;
    if (!injected.fails) {
        transfer = new Transfer{url, path};
        state().open_transfers.insert(transfer);
    }
    end_call();
    return transfer;
}

bool wait_for_transfer(Transfer *transfer, unsigned milliseconds, TransferResult *result) {
    Busy busy;
    std::string url = transfer->url;
    std::string temp_path = transfer->temp_path;
    // A kill during the wait leaves half the served body in the temp file; url and temp_path are
    // copied so the closure needs no transfer.
    fake::detail::Injected injected = begin_call("wait_transfer " + url, [url, temp_path] {
        fake::detail::interrupt_download(url, temp_path);
    });
    record("wait_transfer " + url);
    if (!transfer->ended) {
        auto served = state().served.find(url);
        // An injected fault ends the transfer with a fixed error code and no body.
        if (injected.fails) {
            transfer->ended = true;
            transfer->result.error = 12029;
        } else if (served != state().served.end() && served->second.paced &&
                   state().failed_transfers.count(url) == 0) {
            unsigned long long before = transfer->elapsed_ms;
            transfer->ended = play_paced(served->second, temp_path, milliseconds,
                                         transfer->elapsed_ms, transfer->written);
            if (transfer->ended) {
                unsigned long long size = served->second.bytes.size();
                transfer->result = {200, 0, static_cast<long long>(size), true};
            } else if (!pass_wait(served->second.pace, before, milliseconds,
                                  transfer->elapsed_ms)) {
                transfer->ended = true;
                transfer->result.error = 12002;
            }
        } else {
            play_transfer(transfer);
        }
    }
    if (transfer->ended) {
        *result = transfer->result;
    }
    end_call();
    return transfer->ended;
}

bool end_transfer(Transfer *transfer) {
    Busy busy;
    begin_call("end_transfer " + transfer->url);
    record("end_transfer " + transfer->url);
    // Always reports success; an unfinished transfer ends with an error code, a finished one keeps
    // its result.
    if (!transfer->ended) {
        transfer->ended = true;
        transfer->result.error = 12017;
    }
    state().ended_transfers.push_back(transfer->url);
    end_call();
    return true;
}

void close_transfer(Transfer *transfer) {
    Busy busy;
    begin_call("close_transfer " + transfer->url);
    record("close_transfer " + transfer->url);
    state().open_transfers.erase(transfer);
    delete transfer;
    end_call();
}

// The column count is written even when output is no console, and the return value tells whether
// to use it. It is written after end_call, so a kill AFTER this call leaves the caller's variable
// untouched.
bool get_console_columns(unsigned *columns) {
    Busy busy;
    begin_call("console_columns");
    record("console_columns");
    end_call();
    *columns = state().console_columns;
    return state().console_output;
}

bool is_console_output() {
    Busy busy;
    begin_call("is_console_output");
    record("is_console_output");
    end_call();
    return state().console_output;
}

void post_console_text(const char *text) {
    Busy busy;
    begin_call(std::string("post ") + text);
    record(std::string("post ") + text);
    // Unlike write_line, no line feed is added.
    state().console += text;
    end_call();
}

// An unscripted line opens with no output; a fault or on_pipe_failure gives null, and a fault does
// not use up a scripted answer.
ReadPipe *open_read_pipe(const char *command_line) {
    Busy busy;
    std::string line = command_line;
    fake::detail::Injected injected = begin_call("popen " + line);
    record("popen " + line);
    fake::detail::PipeAnswer answer;
    auto scripted = state().pipes.find(line);
    if (!injected.fails && scripted != state().pipes.end()) {
        answer = fake::detail::next_answer(scripted->second);
    }
    ReadPipe *pipe = nullptr;
    if (answer.opens && !injected.fails) {
        pipe = new ReadPipe{line, answer.output, 0};
        state().open_pipes.insert(pipe);
    }
    end_call();
    return pipe;
}

bool read_pipe_line(ReadPipe *pipe, char *buffer, int size) {
    Busy busy;
    fake::detail::Injected injected = begin_call("read " + pipe->command_line);
    // Traced but not recorded, so reads count for kill_at and the clock but stay out of calls();
    // the size asked for is kept even when nothing comes.
    state().largest_read_size = std::max(state().largest_read_size, size);
    std::size_t handed_out = 0;
    if (!injected.fails) {
        handed_out = fake::detail::read_line_from(pipe->data, pipe->position, buffer, size);
    }
    // Only reads that handed out bytes count in pipe_bytes and pipe_reads.
    if (handed_out > 0) {
        state().pipe_bytes[pipe->command_line] += handed_out;
        state().pipe_reads[pipe->command_line]++;
    }
    end_call();
    return handed_out > 0;
}

int close_read_pipe(ReadPipe *pipe) {
    Busy busy;
    fake::detail::Injected injected = begin_call("pclose");
    record("pclose");
    // The pipe is freed even under an injected fault; the fault only sets the status returned.
    state().open_pipes.erase(pipe);
    delete pipe;
    end_call();
    return injected.fails ? injected.status : 0;
}

void set_console_title(const char *title) {
    Busy busy;
    begin_call(std::string("title ") + title);
    record(std::string("title ") + title);
    end_call();
}

void set_console_output_code_page(unsigned code_page) {
    Busy busy;
    begin_call("output_code_page " + std::to_string(code_page));
    record("output_code_page " + std::to_string(code_page));
    end_call();
}

void write_line(const char *text) {
    Busy busy;
    begin_call(std::string("line ") + text);
    record(std::string("line ") + text);
    state().console += text;
    state().console += "\n";
    end_call();
}

void write_prompt(const char *text) {
    Busy busy;
    begin_call(std::string("prompt ") + text);
    record(std::string("prompt ") + text);
    state().console += text;
    end_call();
}

// Empty input or its end reads as false, and a fault does not move input_position.
bool read_console_line(char *buffer, int size) {
    Busy busy;
    fake::detail::Injected injected = begin_call("read_line");
    record("read_line");
    bool read = !injected.fails && fake::detail::read_line_from(
                                       state().input, state().input_position, buffer, size) > 0;
    end_call();
    return read;
}

// A fault leaves any earlier handler in place.
bool set_interrupt_handler(void (*on_interrupt)()) {
    Busy busy;
    fake::detail::Injected injected = begin_call("interrupt_handler");
    record("interrupt_handler");
    if (!injected.fails) {
        state().interrupt_handler = on_interrupt;
    }
    end_call();
    return !injected.fails;
}

bool ignore_ctrl_c(bool ignore) {
    Busy busy;
    const std::string text = ignore ? "ignore_ctrl_c on" : "ignore_ctrl_c off";
    fake::detail::Injected injected = begin_call(text);
    record(text);
    if (!injected.fails) {
        state().ctrl_c_ignored = ignore;
    }
    end_call();
    return !injected.fails;
}

bool keep_system_awake(bool awake, bool *was_awake) {
    Busy busy;
    const std::string text = awake ? "awake on" : "awake off";
    fake::detail::Injected injected = begin_call(text);
    record(text);
    // was_awake receives the setting from before this call, and only when the call succeeds.
    if (!injected.fails) {
        *was_awake = state().awake;
        state().awake = awake;
    }
    end_call();
    return !injected.fails;
}

bool get_console_input_mode(unsigned *mode) {
    Busy busy;
    fake::detail::Injected injected = begin_call("get_console_mode");
    record("get_console_mode");
    if (!injected.fails) {
        *mode = state().console_mode;
    }
    end_call();
    return !injected.fails;
}

bool set_console_input_mode(unsigned mode) {
    Busy busy;
    char text[32];
    // The recorded text shows the mode in lower-case hex after 0x.
    std::snprintf(text, sizeof text, "set_console_mode 0x%x", mode);
    fake::detail::Injected injected = begin_call(text);
    record(text);
    if (!injected.fails) {
        state().console_mode = mode;
    }
    end_call();
    return !injected.fails;
}

bool get_program_path(char16_t *buffer, std::size_t size) {
    Busy busy;
    fake::detail::Injected injected = begin_call("program_path");
    record("program_path");
    std::u16string path = fake::detail::utf16_of(state().program_path);
    // When the path does not fit with its terminator, the first size units are copied with no
    // terminator and false is returned; an empty path or a fault writes nothing.
    bool whole = !injected.fails && !path.empty() && path.size() < size;
    if (whole) {
        std::memcpy(buffer, path.c_str(), 2 * (path.size() + 1));
    } else if (!injected.fails && !path.empty()) {
        std::memcpy(buffer, path.data(), 2 * size);
    }
    end_call();
    return whole;
}

namespace {

// A fault, an empty path or one that does not fit with its terminator all give an empty buffer and
// false; size counts UTF-16 units.
bool get_folder(const char *call, const std::string &path, char16_t *buffer, std::size_t size) {
    fake::detail::Injected injected = begin_call(call);
    record(call);
    std::u16string text = fake::detail::utf16_of(path);
    bool whole = !injected.fails && !text.empty() && text.size() < size;
    if (whole) {
        std::memcpy(buffer, text.c_str(), 2 * (text.size() + 1));
    } else if (size > 0) {
        buffer[0] = 0;
    }
    end_call();
    return whole;
}

char16_t ascii_upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

} // namespace

bool get_working_directory(char16_t *buffer, std::size_t size) {
    Busy busy;
    return get_folder("working_directory", state().working_directory, buffer, size);
}

bool get_windows_directory(char16_t *buffer, std::size_t size) {
    Busy busy;
    return get_folder("windows_directory", state().windows_directory, buffer, size);
}

bool get_temp_directory(char16_t *buffer, std::size_t size) {
    Busy busy;
    return get_folder("temp_directory", state().temp_directory, buffer, size);
}

bool get_profile_directory(char16_t *buffer, std::size_t size) {
    Busy busy;
    return get_folder("profile_directory", state().profile_directory, buffer, size);
}

bool get_long_path(const char16_t *path, char16_t *buffer, std::size_t size) {
    Busy busy;
    std::string utf8 = fake::detail::utf8_of(path);
    fake::detail::Injected injected = begin_call("long_path " + utf8);
    record("long_path " + utf8);
    // A path with no long form set comes back as given, if it fits.
    auto found = state().long_paths.find(utf8);
    std::u16string text =
        fake::detail::utf16_of(found != state().long_paths.end() ? found->second : utf8);
    bool whole = !injected.fails && !text.empty() && text.size() < size;
    if (whole) {
        std::memcpy(buffer, text.c_str(), 2 * (text.size() + 1));
    } else if (size > 0) {
        buffer[0] = 0;
    }
    end_call();
    return whole;
}

// Windows folds every letter that has a simple upper-case form; the paths
// the tests use need only ASCII's.
bool equal_ignoring_case(const char16_t *a, const char16_t *b, std::size_t length) {
    Busy busy;
    fake::detail::Injected injected = begin_call("compare_names");
    record("compare_names");
    // A fault reports the names as different, so no letter is compared.
    bool equal = !injected.fails;
    for (std::size_t i = 0; equal && i < length; i++) {
        equal = ascii_upper(a[i]) == ascii_upper(b[i]);
    }
    end_call();
    return equal;
}

void get_code_pages(unsigned *oem_code_page, unsigned *ansi_code_page) {
    Busy busy;
    begin_call("code_pages");
    record("code_pages");
    *oem_code_page = state().oem_code_page;
    *ansi_code_page = state().ansi_code_page;
    end_call();
}

bool convert_to_ansi(const char16_t *text, char *buffer, std::size_t size) {
    Busy busy;
    std::string utf8 = fake::detail::utf8_of(text);
    fake::detail::Injected injected = begin_call("ansi " + utf8);
    record("ansi " + utf8);
    std::string ansi;
    // Fails for a character the ANSI page lacks, for a result that leaves no room for its NUL and
    // for a result holding a NUL byte; the buffer is then emptied.
    bool converted =
        !injected.fails &&
        fake::detail::convert_exactly(
            "UTF-8", fake::detail::charset_of(state().ansi_code_page).c_str(), utf8, ansi) &&
        ansi.size() < size && ansi.find('\0') == std::string::npos;
    if (converted) {
        std::memcpy(buffer, ansi.c_str(), ansi.size() + 1);
    } else if (size > 0) {
        buffer[0] = '\0';
    }
    end_call();
    return converted;
}

bool is_replaceable_file(const char16_t *path) {
    Busy busy;
    std::string utf8 = fake::detail::utf8_of(path);
    fake::detail::Injected injected = begin_call("replaceable " + utf8);
    record("replaceable " + utf8);
    std::error_code ignored;
    // Needs a regular file not marked read-only; a held file still counts as replaceable.
    bool replaceable = !injected.fails && state().read_only.count(utf8) == 0 &&
                       fs::is_regular_file(fake::host_path(utf8), ignored);
    end_call();
    return replaceable;
}

bool probe_new_file(const char16_t *path) {
    Busy busy;
    std::string utf8 = fake::detail::utf8_of(path);
    fake::detail::Injected injected = begin_call("probe " + utf8);
    record("probe " + utf8);
    bool probed = false;
    if (!injected.fails) {
        std::string host = fake::host_path(utf8);
        // CREATE_NEW: anything already there under that name makes it fail.
        // Delete-on-close: the file goes with its handle.
        std::error_code ignored;
        // exists() is checked first and "x" opens exclusively, so a file that appears in between
        // also fails the probe.
        std::FILE *file = fs::exists(host, ignored) ? nullptr : std::fopen(host.c_str(), "wbx");
        probed = file != nullptr && std::fclose(file) == 0 && unlink(host.c_str()) == 0;
    }
    end_call();
    return probed;
}

// The UTF-16 forms act and are recorded as the narrow ones, on the path in
// UTF-8.
int query_path(const char16_t *path) {
    // These add no call of their own: the narrow form begins, records and may fail it.
    return query_path(fake::detail::utf8_of(path).c_str());
}

bool make_writable(const char16_t *path) {
    return make_writable(fake::detail::utf8_of(path).c_str());
}

bool remove_wide_file(const char16_t *path) {
    Busy busy;
    std::string utf8 = fake::detail::utf8_of(path);
    fake::detail::Injected injected = begin_call("remove_wide " + utf8);
    record("remove_wide " + utf8);
    std::error_code ignored;
    // A folder, a missing file or a read-only file cannot be removed.
    bool removed = !injected.fails && state().read_only.count(utf8) == 0 &&
                   fs::is_regular_file(fake::host_path(utf8), ignored) &&
                   unlink(fake::host_path(utf8).c_str()) == 0;
    end_call();
    return removed;
}

bool can_open_for_deletion(const char16_t *path) {
    Busy busy;
    std::string utf8 = fake::detail::utf8_of(path);
    fake::detail::Injected injected = begin_call("open_for_deletion " + utf8);
    record("open_for_deletion " + utf8);
    std::error_code ignored;
    // Anything that exists, file or folder, opens; read-only and held marks play no part.
    bool opened = !injected.fails && fs::exists(fake::host_path(utf8), ignored);
    end_call();
    return opened;
}

namespace {

bool starts_ignoring_case(const std::string &text, const std::string &prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); i++) {
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

// The longest prefix set with set_volume() names the volume; otherwise a
// path lies on the drive its letter names. Any other path (no drive letter)
// has no volume anyone knows of.
bool get_volume_serial(const char16_t *path, unsigned *serial) {
    Busy busy;
    std::string utf8 = fake::detail::utf8_of(path);
    fake::detail::Injected injected = begin_call("volume_serial " + utf8);
    record("volume_serial " + utf8);
    bool known = false;
    std::size_t longest = 0;
    if (!injected.fails) {
        for (const auto &[prefix, volume] : state().volumes) {
            // With prefixes C:\Data and C:\Data\Sub set, c:\data\sub\x takes the longer one's
            // serial; on equal lengths >= lets the later one in map order win.
            if (prefix.size() >= longest && starts_ignoring_case(utf8, prefix)) {
                longest = prefix.size();
                *serial = volume;
                known = true;
            }
        }
        // Without a matching prefix, a drive path takes drive_serial of its letter; a relative or
        // UNC path has no serial and false is returned.
        if (!known && utf8.size() >= 3 && std::isalpha(static_cast<unsigned char>(utf8[0])) &&
            utf8[1] == ':' && utf8[2] == '\\') {
            *serial = fake::drive_serial(utf8[0]);
            known = true;
        }
    }
    end_call();
    return known;
}

bool start_file_hidden(const char *file) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("start ") + file);
    record(std::string("start ") + file);
    bool started = !injected.fails && state().start_succeeds;
    end_call();
    return started;
}

int query_path(const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("stat ") + path);
    record(std::string("stat ") + path);
    // 0 for anything that exists, file or folder; -1 otherwise.
    int result = !injected.fails && fake::exists(path) ? 0 : -1;
    end_call();
    return result;
}

int make_directory(const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("mkdir ") + path);
    record(std::string("mkdir ") + path);
    // One level only: a missing parent or an existing name fails.
    int result = !injected.fails && mkdir(fake::host_path(path).c_str(), 0777) == 0 ? 0 : -1;
    end_call();
    return result;
}

int remove_file(const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("remove ") + path);
    record(std::string("remove ") + path);
    // Like the Windows remove(): files only, never a folder, never a
    // read-only file, and never one that a running process holds.
    int result = !injected.fails && state().held.count(path) == 0 &&
                         state().read_only.count(path) == 0 &&
                         unlink(fake::host_path(path).c_str()) == 0
                     ? 0
                     : -1;
    end_call();
    return result;
}

bool make_writable(const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("writable ") + path);
    record(std::string("writable ") + path);
    std::error_code ignored;
    // Only a regular file can lose its read-only mark; a folder or a missing path fails.
    bool writable = !injected.fails && fs::is_regular_file(fake::host_path(path), ignored);
    if (writable) {
        state().read_only.erase(path);
    }
    end_call();
    return writable;
}

bool is_folder(const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("is_folder ") + path);
    record(std::string("is_folder ") + path);
    std::error_code ignored;
    bool folder = !injected.fails && fs::is_directory(fake::host_path(path), ignored);
    end_call();
    return folder;
}

bool remove_empty_folder(const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("rmdir ") + path);
    record(std::string("rmdir ") + path);
    // rmdir() refuses a file and a folder that holds anything, as
    // RemoveDirectoryA does.
    bool removed = !injected.fails && rmdir(fake::host_path(path).c_str()) == 0;
    end_call();
    return removed;
}

ReplaceResult replace_file(const char *from, const char *to) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("replace ") + from + " -> " + to);
    record(std::string("replace ") + from + " -> " + to);
    std::error_code ignored;
    ReplaceResult result = ReplaceResult::FAILED;
    // A missing source, or a source that is a folder, fails outright without a refused target.
    if (!injected.fails && fs::is_regular_file(fake::host_path(from), ignored)) {
        // Windows refuses a held or read-only target, and a folder, alike
        // (ERROR_ACCESS_DENIED).
        if (state().held.count(to) != 0 || state().read_only.count(to) != 0 ||
            fs::is_directory(fake::host_path(to), ignored)) {
            result = ReplaceResult::TARGET_REFUSED;
        } else if (std::rename(fake::host_path(from).c_str(), fake::host_path(to).c_str()) == 0) {
            result = ReplaceResult::REPLACED;
        }
    }
    end_call();
    return result;
}

// Unlike replace_file, an existing target fails, and the source may be a folder.
bool rename_file(const char *from, const char *to) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("rename ") + from + " -> " + to);
    record(std::string("rename ") + from + " -> " + to);
    std::error_code ignored;
    bool renamed = !injected.fails && fs::exists(fake::host_path(from), ignored) &&
                   !fs::exists(fake::host_path(to), ignored) &&
                   std::rename(fake::host_path(from).c_str(), fake::host_path(to).c_str()) == 0;
    if (renamed && state().held.erase(from) != 0) {
        state().held.insert(to);
    }
    // The read-only attribute goes with the file.
    if (renamed && state().read_only.erase(from) != 0) {
        state().read_only.insert(to);
    }
    end_call();
    return renamed;
}

int read_small_file(const char *path, char *buffer, std::size_t size) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("read_file ") + path);
    record(std::string("read_file ") + path);
    std::error_code ignored;
    int length = -1;
    if (!injected.fails && size > 0 && fs::is_regular_file(fake::host_path(path), ignored)) {
        std::string content = fake::read_file(path);
        // Needs room for a terminating NUL: 10 bytes of content need a size of at least 11, else
        // -1 and nothing is copied.
        if (content.size() < size) {
            std::memcpy(buffer, content.data(), content.size());
            buffer[content.size()] = '\0';
            length = static_cast<int>(content.size());
        }
    }
    end_call();
    return length;
}

TextFile *create_text_file(const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("create ") + path);
    record(std::string("create ") + path);
    TextFile *created = nullptr;
    // "wb" truncates an existing file, and the handle joins open_files so a kill drops its
    // buffered text.
    std::FILE *file = injected.fails ? nullptr : std::fopen(fake::host_path(path).c_str(), "wb");
    if (file != nullptr) {
        created = new TextFile{file, path, ""};
        state().open_files.insert(created);
    }
    end_call();
    return created;
}

bool write_text_file(TextFile *file, const char *data, std::size_t size) {
    Busy busy;
    fake::detail::Injected injected = begin_call("write " + file->path);
    record("write " + file->path);
    bool written = !injected.fails;
    if (written) {
        // Text mode on Windows stores each "\n" as CR LF.
        for (std::size_t i = 0; i < size; i++) {
            // "a\nb" goes in as "a\r\nb", 4 bytes; a fault buffers nothing.
            if (data[i] == '\n') {
                file->buffered += '\r';
            }
            file->buffered += data[i];
        }
        // False when a full block cannot reach the disk.
        written = fake::detail::flush_full_buffers(file);
    }
    end_call();
    return written;
}

bool close_text_file(TextFile *file) {
    Busy busy;
    fake::detail::Injected injected = begin_call("close " + file->path);
    record("close " + file->path);
    // A failing close is a full disk: what was still buffered never arrives.
    bool flushed = injected.fails || std::fwrite(file->buffered.data(), 1, file->buffered.size(),
                                                 file->file) == file->buffered.size();
    // The file is closed and freed on every path, so the handle is gone even when false is
    // returned.
    bool closed = std::fclose(file->file) == 0 && flushed && !injected.fails;
    state().open_files.erase(file);
    delete file;
    end_call();
    return closed;
}

bool compute_file_sha256(const char *path, unsigned char digest[32]) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("sha256 ") + path);
    record(std::string("sha256 ") + path);
    bool hashed = false;
    std::ifstream in(fake::host_path(path), std::ios::binary);
    std::error_code ignored;
    // Windows cannot open a folder as a file.
    if (!injected.fails && in && fs::is_regular_file(fake::host_path(path), ignored)) {
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::string content = bytes.str();
        unsigned int length = 0;
        // One-shot SHA-256 over the whole content; success also needs the 32-byte length.
        hashed = EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(),
                            nullptr) == 1 &&
                 length == 32;
    }
    end_call();
    return hashed;
}

bool verify_update_signature(const char *path, const char *publisher) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("verify ") + path + " " + publisher);
    record(std::string("verify ") + path + " " + publisher);
    // The publisher only appears in the call text; any existing path verifies exactly when the
    // test set the signature valid.
    bool verified = !injected.fails && fake::exists(path) && state().signature_valid;
    end_call();
    return verified;
}

bool get_file_version(const char *path, unsigned version[4]) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("version ") + path);
    record(std::string("version ") + path);
    // Every existing path has this version unless set_file_version gave it another.
    std::vector<unsigned> found = {2026, 1, 15, 0};
    auto set = state().file_versions.find(path);
    if (set != state().file_versions.end()) {
        found = set->second;
    }
    bool has = !injected.fails && fake::exists(path) && found.size() == 4;
    if (has) {
        std::copy(found.begin(), found.end(), version);
    }
    end_call();
    return has;
}

bool get_local_time(LocalTime *time) {
    Busy busy;
    fake::detail::Injected injected = begin_call("local_time");
    record("local_time");
    // A fixed local time; only the UTC offset can be set by the test.
    if (!injected.fails) {
        *time = LocalTime{2026, 1, 15, 9, 30, 5, state().utc_offset_minutes};
    }
    end_call();
    return !injected.fails;
}

bool get_windows_version(unsigned *major, unsigned *minor, unsigned *build) {
    Busy busy;
    fake::detail::Injected injected = begin_call("windows_version");
    record("windows_version");
    if (!injected.fails) {
        *major = 10;
        *minor = 0;
        *build = 19045;
    }
    end_call();
    return !injected.fails;
}

// Each platform call takes a millisecond, so a run's times depend only on
// its calls. Read for every log line, it is neither recorded nor counted: it
// changes nothing and cannot fail.
unsigned long long get_milliseconds() {
    // After 5 traced calls and 250 ms of waits it reads 1255, or 1250 with clock_by_waits_only; it
    // starts at 1000, never at 0.
    return 1000 + (state().clock_by_waits_only ? 0 : state().trace.size()) + state().waited_ms;
}

bool get_file_size(const char *path, unsigned long long *size) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("size ") + path);
    record(std::string("size ") + path);
    std::error_code error;
    bool known = !injected.fails && fs::is_regular_file(fake::host_path(path), error);
    if (known) {
        *size = fs::file_size(fake::host_path(path), error);
        known = !error;
    }
    end_call();
    return known;
}

LogFile *open_log_file(const char *path) {
    Busy busy;
    fake::detail::Injected injected = begin_call(std::string("open_log ") + path);
    record(std::string("open_log ") + path);
    LogFile *handle = nullptr;
    // A read-only file cannot be opened for appending; a folder cannot be
    // opened as a file at all.
    if (!injected.fails && state().read_only.count(path) == 0) {
        // O_APPEND puts each write at the current end, even after another handle wrote or the file
        // was emptied.
        int descriptor =
            open(fake::host_path(path).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            // The first handle of a test program is 1, so null stays the failure value.
            std::uintptr_t number = ++fake::detail::last_log_handle;
            state().open_logs[number] = fake::detail::OpenLog{descriptor, path};
            handle = reinterpret_cast<LogFile *>(number);
        }
    }
    end_call();
    return handle;
}

namespace {

// A handle not open in this process (closed, or from before a restart) gives null; callers then
// record ? as the path.
fake::detail::OpenLog *open_log_of(LogFile *file) {
    auto found = state().open_logs.find(reinterpret_cast<std::uintptr_t>(file));
    return found == state().open_logs.end() ? nullptr : &found->second;
}

} // namespace

bool get_log_file_size(LogFile *file, unsigned long long *size) {
    Busy busy;
    fake::detail::OpenLog *log = open_log_of(file);
    const std::string call = "log_size " + (log != nullptr ? log->path : std::string("?"));
    fake::detail::Injected injected = begin_call(call);
    record(call);
    struct stat status;
    // fstat sees the file itself, so bytes appended through other handles, and after a rename,
    // count.
    bool known = log != nullptr && !injected.fails && fstat(log->descriptor, &status) == 0;
    if (known) {
        *size = static_cast<unsigned long long>(status.st_size);
    }
    end_call();
    return known;
}

bool read_log_file(LogFile *file, unsigned long long offset, char *buffer, std::size_t size) {
    Busy busy;
    fake::detail::OpenLog *log = open_log_of(file);
    const std::string call = "log_read " + (log != nullptr ? log->path : std::string("?"));
    fake::detail::Injected injected = begin_call(call);
    record(call);
    bool read = false;
    if (log != nullptr && !injected.fails) {
        // Only an exact read counts: asking for bytes past the end returns false.
        read = pread(log->descriptor, buffer, size, static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(size);
    }
    end_call();
    return read;
}

// The file the handle holds moves, under whatever name it has by now: every
// handle on the same file follows it.
bool rename_log_file(LogFile *file, const char *path) {
    Busy busy;
    fake::detail::OpenLog *log = open_log_of(file);
    const std::string call =
        "rename_log " + (log != nullptr ? log->path : std::string("?")) + " -> " + path;
    fake::detail::Injected injected = begin_call(call);
    record(call);
    bool renamed = false;
    struct stat held;
    std::string now;
    // Windows refuses to replace a file that is open (another window's log
    // handle) or read-only.
    if (log != nullptr && !injected.fails && state().read_only.count(path) == 0 &&
        state().held.count(path) == 0 && fstat(log->descriptor, &held) == 0) {
        // Where the file is now: another program may have moved it.
        std::error_code ignored;
        // The search matches inode and device, so it finds the file under any name within the
        // root; a file moved out of the root is not found and the rename fails.
        for (const auto &entry : fs::recursive_directory_iterator(state().root, ignored)) {
            struct stat status;
            if (stat(entry.path().c_str(), &status) == 0 && status.st_ino == held.st_ino &&
                status.st_dev == held.st_dev) {
                now = entry.path().string();
                break;
            }
        }
    }
    // rename replaces an existing target that is neither held nor read-only.
    if (!now.empty() && rename(now.c_str(), fake::host_path(path).c_str()) == 0) {
        renamed = true;
        // Every handle on the same inode, this one included, takes the new name, so later call
        // texts show it.
        for (auto &[number, other] : state().open_logs) {
            struct stat status;
            if (fstat(other.descriptor, &status) == 0 && status.st_ino == held.st_ino &&
                status.st_dev == held.st_dev) {
                other.path = path;
            }
        }
    }
    end_call();
    return renamed;
}

bool empty_log_file(LogFile *file) {
    Busy busy;
    fake::detail::OpenLog *log = open_log_of(file);
    const std::string call = "empty_log " + (log != nullptr ? log->path : std::string("?"));
    fake::detail::Injected injected = begin_call(call);
    record(call);
    // Truncates through the handle; with O_APPEND the next append starts again at byte 0.
    bool emptied = log != nullptr && !injected.fails && ftruncate(log->descriptor, 0) == 0;
    end_call();
    return emptied;
}

void close_log_file(LogFile *file) {
    Busy busy;
    fake::detail::OpenLog *log = open_log_of(file);
    const std::string call = "close_log " + (log != nullptr ? log->path : std::string("?"));
    begin_call(call);
    record(call);
    // An unknown handle is still traced and recorded, with ? for the path, and otherwise ignored.
    if (log != nullptr) {
        close(log->descriptor);
        state().open_logs.erase(reinterpret_cast<std::uintptr_t>(file));
    }
    end_call();
}

unsigned get_process_id() {
    Busy busy;
    begin_call("process_id");
    record("process_id");
    end_call();
    return state().process_id;
}

bool append_to_log_file(LogFile *file, const char *data, std::size_t size) {
    Busy busy;
    auto found = state().open_logs.find(reinterpret_cast<std::uintptr_t>(file));
    // An unknown handle returns false before begin_call: it is not traced or recorded and moves
    // neither the clock nor kill_at.
    if (found == state().open_logs.end()) {
        return false;
    }
    const std::string call = "append " + found->second.path;
    fake::detail::Injected injected = begin_call(call);
    record(call);
    bool written = !injected.fails &&
                   write(found->second.descriptor, data, size) == static_cast<ssize_t>(size);
    end_call();
    return written;
}

void exit_process(int status) {
    Busy busy;
    // Throws before end_call, so a kill set AFTER this call never fires; the test catches
    // ExitCalled with the status.
    begin_call("exit " + std::to_string(status));
    record("exit " + std::to_string(status));
    throw fake::ExitCalled{status};
}
