"""Scenarios of the download watch: a file store that sends a row for ever,
half a row and then nothing, or a byte now and then; a version check that
answers with zeros for ever; a slow but steady line; and a run on a
terminal, where Wine gives the program a real console, with its progress
line and its console input mode.

Each download runs in a job of its own. A stopped one must leave nothing
running: no PowerShell (the stand-in, seen in the prefix's process list at
the prompt that follows) and no transfer on the bridge (its call ends with
"caller gone" as soon as the job ended), and no temp file."""

import os
import re
import threading
import time

import bridge
from e2e_base import HERE, build_pe
from e2e_checks import (Checks, check_ended, check_files_left, check_no_temp_files,
                        check_runtime_files)
from e2e_program import (ADB_CONNECTED, CHECKING_ADB, CHECKING_FILES, DOWNLOAD_LINE,
                         EXIT_PROMPT, FILES_CHECKED, INSTALLER_FILE, LOG_FILE, PAUSE_CONNECT,
                         PAUSE_OFFLINE, RUNTIME_FILES, USER_AGENT, VERSION_CHECK, as_child_sees)
from e2e_terminal import columns_of, lines_match, shown_lines
from e2e_wine import banner, key, line, quit_from_menu, to_the_menu, windows_path
from hostile_store import (ENDLESS, ENDLESS_BYTES_PER_S, HALF, SLOW, SLOW_BYTES_PER_S, TRICKLE,
                           TRICKLE_EVERY_S)

# The program's bounds, as its users are promised them.
STALL_WINDOW_S = 60
STALL_MINIMUM_BYTES = 120 * 1024
INSTALLER_BOUND_BYTES = 16 << 20
# A stall is judged once a second, from the 60th second on; the judgement
# that ends it may come up to two seconds later (a second's step, and the
# first second that may still hold what a half-file brought at once), and
# Wine takes a little to end the job.
STALL_LATEST_S = STALL_WINDOW_S + 2.5
# A size bound is read ten times a second; Wine needs a little to end the job.
SIZE_STOP_S = 5
# How much the endless answer may send beyond a bound before the stop: a
# few tenths of a second of it.
OVERSHOOT_BYTES = ENDLESS_BYTES_PER_S // 2
# How far the bridge's end of a stopped download may lie from the program's
# stop (the bridge looks for its caller every 0.1 s).
BRIDGE_LAG_S = 1.5

# The slow but steady line: the file's head at full speed, then its last
# part at 3 KiB/s (half again the slowest rate the watch accepts), for longer
# than the watch's window.
STEADY_ROW = 5
STEADY_BYTES_PER_S = 3 * 1024
STEADY_TAIL_BYTES = 210 * 1024
# The line of the run on the terminal: fast enough for a short run, slow
# enough for a progress line or more per row of some size.
TERMINAL_STORE_BYTES_PER_S = 2 << 20

WATCH_SOURCE = os.path.join(HERE, "input_mode_watch.c")
QUICK_EDIT = 0x40

CHECK_PATH = VERSION_CHECK.split("?", 1)[0]
INSTALLER_TEMP = INSTALLER_FILE + ".tmp"


def failed_row(row):
    return "下载必要的运行文件失败%d" % row


def timed_log(s):
    """The program's log as (ms, text) of its timed lines."""
    path = os.path.join(s.work, LOG_FILE)
    if not os.path.isfile(path):
        return []
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    timed = []
    for raw in text.split("\r\n"):
        # The milliseconds, the run's tag, the text.
        match = re.fullmatch(r" *([0-9]+) [0-9a-f]{4} (.*)", raw)
        if match:
            timed.append((int(match.group(1)), match.group(2)))
    return timed


def logged_download(log, target):
    """The log's lines of the download of `target`, from "download of" up to
    the next line that is not the download's own, as (ms, text)."""
    for i, (_ms, text) in enumerate(log):
        if text == "download of " + target:
            lines = [log[i]]
            for ms, later in log[i + 1:]:
                # The first download keeps the computer awake: that line
                # comes before its job.
                if later.startswith("computer kept awake"):
                    continue
                if not later.startswith(("job: ", "status ", "download: ", "replace of ")):
                    break
                lines.append((ms, later))
            return lines
    return []


def prefix_processes(wine):
    """The processes of a Wine prefix now, as their command lines (Wine
    shows a Windows program's path and arguments there)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        if ("WINEPREFIX=" + wine.prefix).encode() in environ and cmdline:
            found.append(cmdline)
    return found


# When a Windows process ends (its job reports no active process), Wine may
# still be tearing its Linux process down, longer on a loaded machine.
TEARDOWN_WAIT_S = 5


def check_nothing_left_running(c, s, when):
    """While the program waits at a prompt: its own process is there (so the
    list is the prefix's), no PowerShell and no command interpreter of a
    download, once Wine has had a few seconds to tear down what has ended;
    one still there then is left running."""
    deadline = time.time() + TEARDOWN_WAIT_S
    while True:
        running = prefix_processes(s.wine)
        left = [p for p in running
                if re.search(r"(^|[\\/])powershell(\.exe)?(\s|$)", p, re.I) or "DownloadFile" in p]
        if not left or time.time() >= deadline:
            break
        time.sleep(0.1)
    c.true("the program itself in the prefix's processes %s: %r" % (when, running),
           any(p.lower().endswith("quarlix.exe") for p in running))
    c.equal("PowerShell or a download's cmd.exe still running %s" % when, left, [])


def download_line(local, remote):
    return DOWNLOAD_LINE % ("http://127.0.0.1:88" + remote, local + ".tmp")


def check_stopped_download(c, s, target, command_line, stop, min_s, max_s):
    """The log has the download of `target` started with `command_line` in a
    job and stopped as `stop` (a pattern) between `min_s` and `max_s` after
    its start, with no status (the job was ended, nothing ended by itself);
    the stand-in's call on the bridge ended as the caller went, at that
    moment; the hostile answer saw its reader go then too. Returns the
    stop's line (None when there is none)."""
    lines = logged_download(timed_log(s), target)
    texts = [text for _ms, text in lines]
    c.equal("the download's first two lines in the log", texts[:2],
            ["download of " + target, "job: " + command_line])
    stopped = [(ms, text) for ms, text in lines if re.fullmatch(stop, text)]
    c.true("the download's stop in the log, like %r: %r" % (stop, texts), len(stopped) == 1)
    c.equal("a status of the stopped download in the log",
            [t for t in texts if t.startswith("status ")], [])
    if len(lines) < 2 or len(stopped) != 1:
        return None
    seconds = (stopped[0][0] - lines[1][0]) / 1000.0
    c.true("stopped %.1f s after the start, want %.1f to %.1f s" % (seconds, min_s, max_s),
           min_s <= seconds <= max_s)
    calls = [p for p in s.calls("powershell") if p["cmdline"] == as_child_sees(command_line)]
    c.equal("the stand-in's calls for the download", len(calls), 1)
    if calls:
        c.true("the bridge's transfer ended with its caller: %r" % calls[0],
               calls[0].get("caller_gone") is True
               and abs(calls[0]["seconds"] - seconds) <= BRIDGE_LAG_S)
    answers = s.hostile_store.answers_given()
    c.equal("hostile answers", len(answers), 1)
    if answers:
        c.true("the hostile answer's reader went with the stop: %r" % answers[0],
               answers[0]["ended"] == "reader gone"
               and abs(answers[0]["seconds"] - seconds) <= BRIDGE_LAG_S)
    return stopped[0][1]


def run_to_row_stop(c, run, name, row, kind, max_s, prepare=None):
    """Rows before `row` are present; the store answers `row` the hostile
    `kind` way (`prepare(session)` first, where given). The run goes to the
    row's fatal stop, which must leave nothing running and no temp file, and
    ends with a key and exit status 1. Returns the session and the seconds
    from the file check's start to the stop."""
    local, remote = RUNTIME_FILES[row - 1]
    body = None if kind == ENDLESS else run.store[local]
    with run.session(name, hostile={remote: (kind, body)}) as s:
        if prepare:
            prepare(s)
        s.put_runtime_files([present for present, _r in RUNTIME_FILES[:row - 1]])
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()] + line(CHECKING_FILES))
        started = time.time()
        s.console.timeout = max_s + run.timeout
        s.play(line(failed_row(row), EXIT_PROMPT))
        seen = time.time() - started
        s.console.timeout = run.timeout
        check_nothing_left_running(c, s, "at the fatal stop's prompt")
        c.equal("temp file at the fatal stop's prompt",
                sorted(p for p in s.tree() if p.endswith(".tmp")), [])
        s.play([key()])
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, want=1)
    return s, seen


def stopped_row(run, name, row, kind, stop, min_s, max_s):
    """Rows before `row` are present; the store answers `row` the `kind`
    way. The program must stop it (`stop`, a pattern of the log's line, in
    `min_s` to `max_s`), with that row's fatal stop, a key and exit status 1,
    nothing left running and no temp file. Returns the checks and the log's
    line of the stop."""
    c = Checks()
    local, remote = RUNTIME_FILES[row - 1]
    s, seen = run_to_row_stop(c, run, name, row, kind, max_s)
    c.true("the fatal stop showed %.1f s after the file check began, want at most %.1f s"
           % (seen, max_s + 1), seen <= max_s + 1)
    stop_line = check_stopped_download(c, s, local, download_line(local, remote), stop, min_s,
                                       max_s)
    c.equal("file store requests", [(r["path"], r["user_agent"]) for r in s.store.requests],
            [(remote, USER_AGENT)])
    check_runtime_files(c, s, range(1, row))
    present = {earlier.replace("\\", "/") for earlier, _r in RUNTIME_FILES[:row - 1]}
    c.equal("files left in the working directory", s.tree(),
            present | {os.path.dirname(p) for p in present} | ({"mod"} if row > 4 else set()))
    c.true("processes of the prefix ended", not s.left_running)
    return c, stop_line


def scenario_watch_endless_row(run):
    """Row 4 (7-Zip, its size pinned) is answered with zeros for ever, 16
    MiB a second: stopped as soon as the temp file passes the pinned size,
    within seconds, with fatal stop 4."""
    row = 4
    pinned = len(run.store[RUNTIME_FILES[row - 1][0]])
    c, stop_line = stopped_row(run, "watch_endless_row", row, ENDLESS,
                               r"download: stopped: [0-9,]+ bytes, more than the %s pinned"
                               % format(pinned, ","), 0, SIZE_STOP_S)
    check_overshoot(c, stop_line, pinned)
    return c.failures


def check_overshoot(c, stop_line, bound):
    """The stop's line names a size past the bound, but by no more than a
    few tenths of a second of the endless answer."""
    match = re.match(r"download: stopped: ([0-9,]+) bytes", stop_line or "")
    if match:
        size = int(match.group(1).replace(",", ""))
        c.true("stopped at %d bytes, want just past %d" % (size, bound),
               bound < size <= bound + OVERSHOOT_BYTES)


def scenario_watch_half_then_silence(run):
    """Row 5 (4 MiB) comes half at once, then nothing, the connection held
    open: stopped about 60 s after the start, when the last 60 s brought
    nothing, with fatal stop 5."""
    row = 5
    half = len(run.store[RUNTIME_FILES[row - 1][0]]) // 2
    c, _stop_line = stopped_row(run, "watch_half_then_silence", row, HALF,
                        r"download: stopped: 0 KiB in the last 60 s, %s bytes in all"
                        % format(half, ","), STALL_WINDOW_S, STALL_LATEST_S)
    return c.failures


def scenario_watch_trickle(run):
    """Row 6 comes one byte every 3 s: stopped about 60 s after the start,
    with fatal stop 6."""
    c, _stop_line = stopped_row(run, "watch_trickle", 6, TRICKLE,
                        r"download: stopped: 0 KiB in the last 60 s, [0-9]{1,2} bytes in all",
                        STALL_WINDOW_S, STALL_LATEST_S)
    return c.failures


def scenario_watch_endless_installer(run):
    """The version check is answered over HTTPS with status 200 and zeros
    for ever: stopped at 16 MiB, no installer file left, and the run goes on
    as when the check fails: file check, device, menu, exit status 0."""
    c = Checks()
    with run.session("watch_endless_installer", hostile={CHECK_PATH: (ENDLESS, None)}) as s:
        s.put_runtime_files()
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()])
        started = time.time()
        s.play(line(CHECKING_FILES))
        seen = time.time() - started
        s.play(line(FILES_CHECKED, PAUSE_CONNECT) + [key()] + line(CHECKING_ADB, ADB_CONNECTED))
        check_nothing_left_running(c, s, "at the menu")
        s.play(quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    c.true("the file check began %.1f s after the first key, want at most %d s"
           % (seen, SIZE_STOP_S + 1), seen <= SIZE_STOP_S + 1)
    command_line = DOWNLOAD_LINE % ("https://127.0.0.1" + VERSION_CHECK, INSTALLER_TEMP)
    stop_line = check_stopped_download(
        c, s, INSTALLER_FILE, command_line,
        r"download: stopped: [0-9,]+ bytes, more than the %s allowed"
        % format(INSTALLER_BOUND_BYTES, ","), 0, SIZE_STOP_S)
    check_overshoot(c, stop_line, INSTALLER_BOUND_BYTES)
    texts = [text for _ms, text in timed_log(s)]
    c.equal("the log's first line, with the console on pipes", texts[:1],
            ["console input mode: cannot be read, left alone"])
    c.equal("update check in the log", [t for t in texts if t.startswith("update check")],
            ["update check: no program received, the download was stopped"])
    c.equal("update service requests", [(r["path"], r["user_agent"], r["status"])
                                        for r in s.update.requests],
            [(VERSION_CHECK, USER_AGENT, 200)])
    c.equal("file store requests", s.store.requests, [])
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


# However steadily the update service answers, the check has this long.
UPDATE_CHECK_LIMIT_S = 90


def scenario_watch_slow_update_check(run):
    """The version check is answered with zeros for ever at 3 KiB/s, above
    the rate's floor, so the watch's rate never stops it: the update check
    ends 90 s after it began, found nothing, and the run goes on to the file
    check, the menu and exit status 0."""
    c = Checks()
    with run.session("watch_slow_update_check", hostile={CHECK_PATH: (SLOW, None)}) as s:
        s.put_runtime_files()
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()])
        started = time.time()
        s.console.timeout = UPDATE_CHECK_LIMIT_S + run.timeout
        s.play(line(CHECKING_FILES))
        seen = time.time() - started
        s.console.timeout = run.timeout
        s.play(line(FILES_CHECKED, PAUSE_CONNECT) + [key()] + line(CHECKING_ADB, ADB_CONNECTED))
        check_nothing_left_running(c, s, "at the menu")
        s.play(quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    c.true("the file check began %.1f s after the first key, want %d to %d s"
           % (seen, UPDATE_CHECK_LIMIT_S, UPDATE_CHECK_LIMIT_S + 4),
           UPDATE_CHECK_LIMIT_S - 0.5 <= seen <= UPDATE_CHECK_LIMIT_S + 4)
    texts = [text for _ms, text in timed_log(s)]
    stops = [t for t in texts if t.startswith("download: stopped: ")]
    c.true("log: stopped for its time, %r" % stops,
           len(stops) == 1 and stops[0].endswith("bytes in 90 s, the time it is allowed"))
    c.equal("update check in the log", [t for t in texts if t.startswith("update check")],
            ["update check: stopped after 90 s"])
    # PowerShell got data, so the program's own download is not tried.
    c.equal("update service requests", [(r["path"], r["status"]) for r in s.update.requests],
            [(VERSION_CHECK, 200)])
    answers = s.hostile_store.answers_given()
    c.true("the slow answer sent about 90 s of %d B/s: %r" % (SLOW_BYTES_PER_S, answers),
           len(answers) == 1 and 80 * SLOW_BYTES_PER_S <= answers[0]["sent"]
           <= 95 * SLOW_BYTES_PER_S)
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


class SizeWatch:
    """The size of a file, read every half second from another thread."""

    def __init__(self, path):
        self.path = path
        self.readings = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)

    def read(self):
        while not self.done.wait(0.5):
            try:
                size = os.path.getsize(self.path)
            except OSError:
                # Not there yet, or already moved into place.
                size = None
            self.readings.append((time.time(), size))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        return False

    def fewest_in_a_window(self, seconds):
        """The fewest bytes that arrived in any `seconds` while the file
        grew, over windows that start a second into its growth and lie
        wholly within it; None when it grew for less than that."""
        growing = [(t, size) for t, size in self.readings if size is not None]
        if not growing:
            return None
        first = growing[0][0] + 1
        fewest = None
        for t, size in growing:
            if t < first:
                continue
            later = [s for u, s in growing if u >= t + seconds]
            if later:
                got = later[0] - size
                fewest = got if fewest is None else min(fewest, got)
        return fewest


def scenario_watch_slow_steady(run):
    """Row 5 comes at full speed up to its last 210 KiB, then at 3 KiB/s: a
    download of more than a minute that never falls below the watch's rate,
    so it is not stopped; the run goes through the device wait to the menu
    as any other. Nothing extra shows on the console (standard output is a
    pipe)."""
    c = Checks()
    local, remote = RUNTIME_FILES[STEADY_ROW - 1]
    size = len(run.store[local])
    paced = {remote: (STEADY_BYTES_PER_S, size - STEADY_TAIL_BYTES)}
    with run.session("watch_slow_steady", store_paced=paced) as s:
        s.put_runtime_files([other for other, _r in RUNTIME_FILES if other != local])
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()] + line(CHECKING_FILES))
        temp = os.path.join(s.work, local.replace("\\", "/") + ".tmp")
        with SizeWatch(temp) as sizes:
            s.console.timeout = STEADY_TAIL_BYTES / STEADY_BYTES_PER_S + run.timeout
            s.play(line(FILES_CHECKED))
        s.console.timeout = run.timeout
        s.play(line(PAUSE_CONNECT) + [key()] + line(CHECKING_ADB, ADB_CONNECTED)
               + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    fewest = sizes.fewest_in_a_window(STALL_WINDOW_S)
    c.true("the line was slow, yet above the bound: fewest bytes in a minute %r, want "
           "between %d and twice that" % (fewest, STALL_MINIMUM_BYTES),
           fewest is not None and STALL_MINIMUM_BYTES < fewest < 2 * STALL_MINIMUM_BYTES)
    lines = logged_download(timed_log(s), local)
    texts = [text for _ms, text in lines]
    c.equal("the download in the log, its times and rate as N and R",
            [re.sub(r"after [0-9]+ ms$", "after N ms",
                    re.sub(r"in [0-9]+\.[0-9] s, [0-9,]+ KiB/s$", "in N s, R KiB/s", t))
             for t in texts],
            ["download of " + local, "job: " + download_line(local, remote), "status 0 after N ms",
             "download: %s bytes in N s, R KiB/s" % format(size, ","), "download: fetched",
             "replace of %s: in place" % local])
    took = [int(m.group(1)) for m in (re.fullmatch(r"status 0 after ([0-9]+) ms", t)
                                      for t in texts) if m]
    c.true("the download ran past the watch's first minute: %r ms" % took,
           bool(took) and took[0] > (STALL_WINDOW_S + 5) * 1000)
    c.equal("file store answers", [(r["path"], r["status"], r["bytes"])
                                   for r in s.store.requests], [(remote, 200, size)])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def read_input_modes(path):
    """input_mode_watch's record: the modes read while the program ran, in
    order (None where none could be read), and the mode after its end."""
    modes, after = [], None
    if os.path.isfile(path):
        with open(path, encoding="ascii") as f:
            for text in f:
                fields = text.split()
                if fields[1:2] == ["end"]:
                    after = int(fields[2], 16) if fields[2] != "none" else None
                else:
                    modes.append(int(fields[1], 16) if fields[1] != "none" else None)
    return modes, after


def progress_seen(shown, label):
    """The progress texts among the lines the terminal showed for `label`:
    (megabytes done, megabytes in all or None)."""
    found = []
    for text in shown:
        match = re.fullmatch(r"%s  ([0-9]+\.[0-9]) MB(?: / ([0-9]+\.[0-9]) MB)?"
                             % re.escape(label), text)
        if match:
            found.append((float(match.group(1)), match.group(2) and float(match.group(2))))
    return found


def scenario_watch_terminal(run):
    """A first run on a terminal, where Wine gives the program a real
    console, under a watcher of the console's input mode: the version check
    (zeros for ever, stopped at 16 MiB) shows its progress line, each large
    row its own with the whole size, and each is cleared when its download
    ends, so that the screen at the end holds exactly the lines of a run on
    pipes (and the menu's answer, echoed). QuickEdit is off from the first
    console step until the exit prompt is answered, and the console's mode
    is the one from before the start once the program has ended."""
    c = Checks()
    watch = os.path.abspath(build_pe(WATCH_SOURCE, "input_mode_watch.exe", run.args.build_dir))
    with run.session("watch_terminal", hostile={CHECK_PATH: (ENDLESS, None)},
                     store_rate=TERMINAL_STORE_BYTES_PER_S) as s:
        record = os.path.join(s.dir, "input-modes.txt")
        terminal = s.start_on_terminal([watch, windows_path(record),
                                        windows_path(s.program_copy())])
        terminal.play(to_the_menu())
        check_nothing_left_running(c, s, "at the menu")
        terminal.play(quit_from_menu())
        status = terminal.wait_end()
        screen = terminal.screen
    c.equal("exit status", status, 0)
    c.true("the screen at the end, against the lines of the steps:\n      %s"
           % "\n      ".join(screen.lines()),
           lines_match(screen.lines(), shown_lines(terminal.played)))
    c.equal("escape sequences the screen did not know", screen.unknown, [])
    check_progress(c, s, screen.shown)
    check_input_modes(c, s, record)
    check_stopped_download(c, s, INSTALLER_FILE, DOWNLOAD_LINE % (
        "https://127.0.0.1" + VERSION_CHECK, INSTALLER_TEMP),
        r"download: stopped: [0-9,]+ bytes, more than the %s allowed"
        % format(INSTALLER_BOUND_BYTES, ","), 0, SIZE_STOP_S)
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_watch_narrow_terminal(run):
    """A first run on terminals narrower than the program's 68 columns: on
    60 columns each progress line is at most 59 wide, so the cursor never
    wraps and no line is left behind; on 39 columns none is shown at all.
    Either way the run reaches the menu and ends with status 0."""
    c = Checks()
    for columns, width in ((60, 59), (39, 0)):
        name = "watch_narrow_terminal_%d" % columns
        with run.session(name, store_rate=TERMINAL_STORE_BYTES_PER_S) as s:
            terminal = s.start_on_terminal([s.program_copy()], columns=columns)
            terminal.play(to_the_menu() + quit_from_menu())
            status = terminal.wait_end()
            screen = terminal.screen
        c.equal("exit status on %d columns" % columns, status, 0)
        texts = [text for _ms, text in timed_log(s)]
        decided = [t for t in texts if t.startswith(("download: a progress line of",
                                                      "download: no progress line"))]
        want = ("download: a progress line of %d columns" % width if width else
                "download: no progress line, the console has %d columns" % columns)
        c.true("log on %d columns: %r" % (columns, decided[:2]),
               decided and all(t == want for t in decided))
        labels = ("正在下载", "正在检查更新")
        progress = [t for t in screen.shown if t.startswith(labels)]
        c.true("progress lines on %d columns: %d, each at most %d wide: %r"
               % (columns, len(progress), width, progress[:3]),
               (bool(progress) if width else not progress)
               and all(sum(columns_of(ch) for ch in t) <= width for t in progress))
        left = [row for row in screen.lines() if labels[0] in row or labels[1] in row]
        c.equal("progress lines left on the screen on %d columns" % columns, left, [])
        check_runtime_files(c, s, range(1, 9))
        c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def check_progress(c, s, shown):
    """The version check's progress without a total; every row of half a
    megabyte or more with its own, its total the row's size; no count past
    its total."""
    check = progress_seen(shown, "正在检查更新")
    c.true("the version check's progress, without a total: %r" % check,
           check and all(total is None for _done, total in check))
    for local, _remote in RUNTIME_FILES:
        size = len(s.files[local])
        seen = progress_seen(shown, "正在下载 " + local)
        whole = size * 10 // (1 << 20) / 10
        if size >= 1 << 19:
            c.true("progress of %s: %r" % (local, seen), seen)
        c.true("progress of %s within %.1f MB: %r" % (local, whole, seen),
               all(total == whole and done <= total for done, total in seen))


def check_input_modes(c, s, record):
    """What the console reported: QuickEdit on before the start (Wine's
    default), off from the program's first console step to its end, the
    mode of before once it has ended; and the log's two lines say the same
    modes."""
    modes, after = read_input_modes(record)
    c.true("input modes recorded: %r, after the end %r" % (modes, after),
           bool(modes) and after is not None)
    if not modes or after is None or modes[0] is None:
        return
    before = modes[0]
    during = modes[1:]
    while during and during[-1] == before:
        # The mode put back as the program ended, before it was gone.
        during.pop()
    c.true("QuickEdit on before the start: 0x%x" % before, before & QUICK_EDIT)
    c.true("QuickEdit off while the program ran: %s" % ", ".join(
        "0x%x" % m if m is not None else "none" for m in during),
        during and all(m is not None and not m & QUICK_EDIT for m in during))
    c.equal("input mode after the end", "0x%x" % after, "0x%x" % before)
    texts = [text for _ms, text in timed_log(s)]
    switched = [t for t in texts if t.startswith("console input mode")]
    off = [m for m in during if m]
    c.equal("the log's lines on the console input mode", switched,
            ["console input mode 0x%x: QuickEdit off (0x%x) for the run"
             % (before, off[0] if off else 0), "console input mode 0x%x: put back" % before])
    c.equal("the log's last two lines", texts[-2:],
            ["console input mode 0x%x: put back" % before, "exit status 0"])


def scenario_bridge_download_as_it_comes(run):
    """The stand-in PowerShell's download, on its own (no Wine): it writes
    what arrives at once (a half-file is on disk while its answer still
    runs, one byte of a trickle as it comes), it does not end a stalled
    answer itself, and when its caller goes it stops within a moment:
    nothing more is written, and the server sees its reader go."""
    c = Checks()
    half_local, half_remote = RUNTIME_FILES[4]
    trickle_local, trickle_remote = RUNTIME_FILES[5]
    hostile = {half_remote: (HALF, run.store[half_local]),
               trickle_remote: (TRICKLE, run.store[trickle_local])}
    caller_leaves_s = TRICKLE_EVERY_S + 1
    with run.session("bridge_download_as_it_comes", hostile=hostile) as s:
        for local, remote, arrived in ((half_local, half_remote, len(run.store[half_local]) // 2),
                                       (trickle_local, trickle_remote, 1)):
            path = os.path.join(s.dir, local.replace("\\", "/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            started = time.time()
            notes = {}
            with SizeWatch(path) as sizes:
                result = bridge.download("http://127.0.0.1:88" + remote, path, run.ca_file,
                                         lambda: time.time() > started + caller_leaves_s, notes)
                ended = time.time() - started
                # Past the next byte a trickle would have brought.
                time.sleep(TRICKLE_EVERY_S + 0.5)
            during = [size for t, size in sizes.readings
                      if t < started + caller_leaves_s and size is not None]
            after = [size for t, size in sizes.readings if t > started + ended]
            c.equal("%s: on disk while its answer ran" % remote, max(during or [None]), arrived)
            c.equal("%s: the result" % remote, (result.status, result.stderr, notes),
                    (1, b"DownloadFile: stopped, caller gone\r\n",
                     {"caller_gone": True, "written": arrived}))
            c.true("%s: ended %.2f s after the start, its caller left at %d s"
                   % (remote, ended, caller_leaves_s),
                   caller_leaves_s <= ended <= caller_leaves_s + 0.5)
            c.equal("%s: on disk after the end" % remote, sorted(set(after)), [arrived])
        c.equal("what the hostile store saw", [(a["path"], a["sent"], a["ended"])
                                               for a in s.hostile_store.answers_given()],
                [(half_remote, len(run.store[half_local]) // 2, "reader gone"),
                 (trickle_remote, 1, "reader gone")])
    return c.failures
