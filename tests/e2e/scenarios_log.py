"""Scenarios of the program's log, quarlix.log: a log the program cannot
write changes nothing on the console, a full one is moved aside (also in a
working folder where its old name is past MAX_PATH) or, where a folder takes
that name, written to all the same, and a window closed during the device
wait loses no line written before it."""

import os
import re
import stat
import subprocess

from e2e_base import wait_for
from e2e_checks import Checks, check_ended, check_log_header, logged_commands, log_blocks
from e2e_program import (ADB_ADVICE, ADB_MISSING, CHECKING_ADB, CHECKING_FILES, FILES_CHECKED,
                         LOG_FILE, OLD_LOG_FILE, PAUSE_CONNECT, PAUSE_OFFLINE, RETRY,
                         RUNTIME_FILES)
from e2e_wine import banner, key, line, quit_from_menu, to_the_menu, windows_path
from scenarios_flash import chattr

MEBIBYTE = 1024 * 1024


def read_bytes(path):
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def run_to_menu_3(s):
    """One run with every file present: to the menu, 3, the exit prompt.
    Returns the exit status and the whole transcript."""
    s.start_program()
    s.play(to_the_menu() + quit_from_menu())
    status, rest = s.console.wait_end()
    return status, rest, s.console.transcript()


def scenario_log_read_only(run):
    """A read-only quarlix.log: the run's console is byte for byte that of
    a run with no log at all, its exit status the same, and the file is left
    as it was. The run after it, with the file gone, writes a fresh log."""
    c = Checks()
    with run.session("log_read_only") as s:
        s.put_runtime_files()
        log = os.path.join(s.work, LOG_FILE)
        old = b"=== an earlier block\r\n"
        with open(log, "wb") as f:
            f.write(old)
        # Wine shows a file without write permission as read-only, but run
        # as root it opens it for appending all the same (measured), where
        # Windows refuses a read-only file. The immutable attribute makes
        # the open fail here too.
        os.chmod(log, 0o444)
        chattr("+i", log)
        try:
            status, rest, read_only = run_to_menu_3(s)
        finally:
            chattr("-i", log)
        check_ended(c, status, rest, run=" with a read-only log")
        c.equal("read-only log after the run", read_bytes(log), old)
        c.true("the log is still read-only", stat.S_IMODE(os.stat(log).st_mode) & 0o222 == 0)
        os.remove(log)
        status, rest, without = run_to_menu_3(s)
        check_ended(c, status, rest, run=" with no log")
    c.equal("console with a read-only log, against the one with none", read_only, without)
    blocks = log_blocks(c, read_bytes(log) or b"")
    c.equal("blocks in the log written by the second run", len(blocks), 1)
    if blocks:
        check_log_header(c, blocks[0], s)
        c.equal("last line of the block", blocks[0][-1], "exit status 0")
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_log_rotated(run):
    """A quarlix.log of more than 1 MiB at the start becomes quarlix.log.1,
    replacing an older one, and the run's block starts a fresh quarlix.log."""
    c = Checks()
    with run.session("log_rotated") as s:
        s.put_runtime_files()
        full = full_log()
        with open(os.path.join(s.work, LOG_FILE), "wb") as f:
            f.write(full)
        with open(os.path.join(s.work, OLD_LOG_FILE), "wb") as f:
            f.write(b"an older log\r\n")
        status, rest, _transcript = run_to_menu_3(s)
    check_ended(c, status, rest)
    c.true("quarlix.log.1 holds the full log", read_bytes(os.path.join(s.work, OLD_LOG_FILE)) == full)
    data = read_bytes(os.path.join(s.work, LOG_FILE)) or b""
    c.true("the fresh log starts with the run's header", data.startswith(b"=== "))
    blocks = log_blocks(c, data)
    c.equal("blocks in the fresh log", len(blocks), 1)
    if blocks:
        check_log_header(c, blocks[0], s)
        c.equal("menu answer and choice",
                [t for t in blocks[0] if t.startswith("menu")],
                ["menu answer: 3\\x0a", "menu: no profile"])
    c.equal("files in the working directory", s.tree(with_log=True) - s.tree(),
            {LOG_FILE, OLD_LOG_FILE})
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def full_log():
    """A log of more than 1 MiB, as many runs leave it."""
    full = b"".join(b"%7d an earlier line\r\n" % i for i in range(45000))
    assert len(full) > MEBIBYTE
    return full


def scenario_log_old_name_folder(run):
    """A quarlix.log of more than 1 MiB, and a folder (the user's, with a
    file in it) at quarlix.log.1, where the full log would go: the run's
    block is added to the full log, its first line after the header saying
    that the log stays and why, and the folder is left as it was. Before,
    nothing was written, at every start, without a word."""
    c = Checks()
    full = full_log()
    with run.session("log_old_name_folder") as s:
        s.put_runtime_files()
        with open(os.path.join(s.work, LOG_FILE), "wb") as f:
            f.write(full)
        os.makedirs(os.path.join(s.work, OLD_LOG_FILE))
        with open(os.path.join(s.work, OLD_LOG_FILE, "notes.txt"), "wb") as f:
            f.write(b"the user's own\r\n")
        status, rest, _transcript = run_to_menu_3(s)
    check_ended(c, status, rest)
    data = read_bytes(os.path.join(s.work, LOG_FILE)) or b""
    c.true("the full log is kept as it was", data.startswith(full))
    blocks = log_blocks(c, data[len(full):])
    c.equal("blocks after the full log", len(blocks), 1)
    for block in blocks[:1]:
        check_log_header(c, block, s)
        c.equal("the block's first line after the header", block[4:5],
                ["log: %d bytes at the start, not moved aside: quarlix.log.1 is a folder; this "
                 "block is added to the full log" % len(full)])
        c.equal("the block's last line", block[-1], "exit status 0")
    c.equal("the folder at quarlix.log.1", sorted(os.listdir(os.path.join(s.work, OLD_LOG_FILE))),
            ["notes.txt"])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


# A working folder this long (as Windows names it): "bin\adb.exe" in it is
# 258 characters and fits MAX_PATH with its NUL; "quarlix.log.1" is 260
# and does not.
LONG_FOLDER_LENGTH = 246


def scenario_log_rotated_long_folder(run):
    """A working folder of 246 characters, where bin\\adb.exe still fits in
    260 (and adb runs) but quarlix.log.1 does not, holding a quarlix.log of
    more than 1 MiB: the full log is moved aside to quarlix.log.1 as in any
    other folder, and the run's block starts a fresh quarlix.log. Before,
    the rotation needed more room than the program's other names, failed,
    and the log was never written again."""
    c = Checks()
    full = full_log()
    with run.session("log_rotated_long_folder") as s:
        folder = s.work
        while len(windows_path(folder)) < LONG_FOLDER_LENGTH:
            room = LONG_FOLDER_LENGTH - len(windows_path(folder)) - 1
            folder = os.path.join(folder, "l" * min(room, 100))
        c.equal("the working folder's length", len(windows_path(folder)), LONG_FOLDER_LENGTH)
        c.equal("bin\\adb.exe's full path and quarlix.log.1's",
                [len(windows_path(os.path.join(folder, name))) for name in ("bin/adb.exe",
                                                                           OLD_LOG_FILE)],
                [258, 260])
        for local, _remote in RUNTIME_FILES:
            path = os.path.join(folder, local.replace("\\", "/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(s.files[local])
        with open(os.path.join(folder, LOG_FILE), "wb") as f:
            f.write(full)
        s.start_program(cwd=folder)
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    c.true("quarlix.log.1 holds the full log",
           read_bytes(os.path.join(folder, OLD_LOG_FILE)) == full)
    data = read_bytes(os.path.join(folder, LOG_FILE)) or b""
    fresh = data.startswith(b"=== ")
    c.true("the fresh log starts with the run's header", fresh)
    # Not the full log's 45,000 lines, each one a failure.
    blocks = log_blocks(c, data) if fresh else []
    c.equal("blocks in the fresh log", len(blocks), 1)
    for block in blocks[:1]:
        c.equal("working folder line", block[2], "working folder: " + windows_path(folder))
        c.equal("device check in the log", [t for t in block if t.startswith("verdict: ")],
                ["verdict: one device, ready"])
        c.equal("the block's last line", block[-1], "exit status 0")
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_log_kill_in_device_wait(run):
    """No device: two checks, each with its retry line, then the window is
    closed during the retry pause. Every line the log held before the close
    is still there, whole; every check the console showed is in it (its
    command line and status; adb's answer and the verdict once, since the
    second answer is the first one again, and the count of repeats comes
    only when the answer changes or the wait ends); and the pause the window
    was closed in shows as a command line without a status."""
    c = Checks()
    with run.session("log_kill_in_device_wait", device_mode="absent") as s:
        s.put_runtime_files()
        s.start_program()
        no_device = line(CHECKING_ADB, ADB_MISSING, ADB_ADVICE, RETRY)
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT) + [key()]
               + no_device + [key()] + no_device)
        log = os.path.join(s.work, LOG_FILE)
        c.true("the retry pause is in the log before the window closes",
               wait_for(lambda: (read_bytes(log) or b"").endswith(b" run: pause >nul\r\n"),
                        run.timeout))
        before = read_bytes(log) or b""
        transcript = s.close_window()
        after = read_bytes(log) or b""
    c.true("every byte written before the close is still there", after.startswith(before))
    blocks = log_blocks(c, after)
    c.equal("blocks in the log", len(blocks), 1)
    if not blocks:
        return c.failures
    block = blocks[0]
    check_log_header(c, block, s)
    checks = transcript.count(CHECKING_ADB)
    c.equal("device checks on the console", checks, 2)
    c.equal("device checks in the log",
            [t for t in block if t.startswith(("pipe: ", "verdict: "))],
            ["pipe: bin\\adb devices", "verdict: no device"]
            + ["pipe: bin\\adb devices"] * (checks - 1))
    c.equal("adb's lines in the log",
            [t for t in block if t.startswith("adb devices: ")],
            ["adb devices: List of devices attached\\x0a", "adb devices: \\x0a"])
    commands = logged_commands(block)
    c.equal("the last command line: the pause the window was closed in",
            commands[-1:], [("pause >nul", None)])
    c.equal("statuses of the device checks",
            [status for command, status in commands if command == "bin\\adb devices"],
            ["status 0"] * checks)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_log_two_windows(run):
    """Two windows of the program at once, in the same working folder: the
    first reaches the menu, the second is started and reaches it too, then
    each ends with menu 3. Both blocks are in the log, whole: two headers,
    every line of each run (the same lines, in each run's own order), none
    cut or run into another, however the two runs' lines alternate."""
    c = Checks()
    with run.session("log_two_windows") as s:
        s.put_runtime_files()
        s.start_program()
        s.play(to_the_menu())
        first = s.set_aside()
        s.start_program()
        s.play(to_the_menu())
        second = s.set_aside()
        for window in (first, second):
            s.bring_back(window)
            s.play(quit_from_menu())
            status, rest = s.console.wait_end()
            check_ended(c, status, rest)
    data = read_bytes(os.path.join(s.work, LOG_FILE)) or b""
    # UTF-8 without a byte order mark, CR LF line ends; the blocks may
    # interleave, so they are counted line by line below.
    log_blocks(c, data)
    lines = data.decode("utf-8", "replace").split("\r\n")[:-1]
    c.equal("headers in the log", sum(line.startswith("=== ") for line in lines), 2)
    # Each window's lines carry the tag its header names, so the two runs
    # can be told apart however their lines alternate.
    tags = [re.search(r", lines tagged ([0-9a-f]{4})$", line).group(1)
            for line in lines if line.startswith("=== ")
            and re.search(r", lines tagged ([0-9a-f]{4})$", line)]
    c.equal("two different tags in the headers", len(set(tags)), 2)
    timed = [re.fullmatch(r" *[0-9]+ ([0-9a-f]{4}) (.*)", line) for line in lines]
    timed = [(m.group(1), m.group(2)) for m in timed if m]
    for tag in tags:
        texts = [text for line_tag, text in timed if line_tag == tag]
        for text in ("exit status 0", "menu answer: 3\\x0a", "verdict: one device, ready",
                     "stage: first pause"):
            c.equal("lines %r tagged %s" % (text, tag), texts.count(text), 1)
    c.equal("every line of the log whole", [line for line in lines if not (
        line.startswith(("=== ", "Windows ", "working folder: ", "program: "))
        or re.fullmatch(r" *[0-9]+ [0-9a-f]{4} [a-z].*", line))], [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def fill_up(folder):
    """Writes a file into `folder` until its file system has no byte left;
    returns the file's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                if f.write(b"\0" * 4096) == 0:
                    break
            except OSError:
                break
    return path


def scenario_log_disk_full(run):
    """The disk fills while a run writes its block: the log ends in the
    middle of a line (Wine's WriteFile writes what fits). The console is
    unchanged. With room again, the next run's header starts on a line of
    its own: before, it was glued onto the cut line, so the next block could
    not be found."""
    # The disk fills at a page's end, which may fall right after a line by
    # chance: then the run is made again with the earlier log a byte longer,
    # which moves the page's end into a line.
    for padding in (b"", b"+"):
        c = Checks()
        outcome = disk_full_runs(c, run, padding)
        if outcome != "cut at a line's end":
            break
    return c.failures


def disk_full_runs(c, run, padding):
    """The two runs of log_disk_full: the first on a full disk, the second
    with room again. Returns "cut at a line's end" when the first run's
    block ended whole, so the scenario showed nothing."""
    with run.session("log_disk_full" + ("_padded" if padding else "")) as s:
        size = sum(len(s.files[local]) for local, _remote in RUNTIME_FILES)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % (size // 1024 + 256),
                        "tmpfs", s.work], check=True, timeout=30)
        try:
            s.put_runtime_files()
            log = os.path.join(s.work, LOG_FILE)
            earlier = b"".join(b"%7d an earlier line\r\n" % i for i in range(89))
            earlier += b"%7d an earlier line%s\r\n" % (89, padding)
            with open(log, "wb") as f:
                f.write(earlier)
            filler = fill_up(s.work)
            status, rest, full_disk = run_to_menu_3(s)
            check_ended(c, status, rest, run=" on a full disk")
            cut = read_bytes(log) or b""
            if not padding and cut.endswith(b"\r\n"):
                return "cut at a line's end"
            c.true("the block was cut short in a line", len(cut) > len(earlier)
                   and not cut.endswith(b"\r\n"))
            os.remove(filler)
            status, rest, with_room = run_to_menu_3(s)
            check_ended(c, status, rest, run=" with room again")
            c.equal("the console on a full disk and with room", full_disk, with_room)
            data = read_bytes(log) or b""
        finally:
            subprocess.run(["umount", "-l", s.work], timeout=30)
    c.true("the second block starts on a line of its own",
           data.startswith(cut) and data[len(cut):].startswith(b"\r\n=== "))
    second = data[len(cut) + 2:]
    blocks = log_blocks(c, second)
    c.equal("blocks after the cut", len(blocks), 1)
    if blocks:
        check_log_header(c, blocks[0], s)
        c.equal("the second block's last line", blocks[0][-1], "exit status 0")
    return "shown"
