"""Scenarios of the runtime files: a file the store lacks or serves
tampered, a library or adb.exe missing or empty, an adb.exe held by a running
program, adb's three files held by the server of an earlier run, a window
closed in the middle of a download; and a start in the Windows folder or
from the temp folder, where no runtime file may go."""

import contextlib
import getpass
import os
import select
import shutil
import subprocess
import time

import adb_device
import e2e_adb
from e2e_base import HERE, Failure, build_pe, wait_for
from e2e_checks import (Checks, check_device_flashed, check_downloads, check_ended,
                        check_files_left, check_flash_calls, check_no_temp_files,
                        check_runtime_files, check_version_check, log_blocks, read_log)
from e2e_program import (CHECKING_FILES, EXIT_PROMPT, M3_DONE, M3_FLASH, M3_HEADING,
                         PAGETAB_ADOL, PAGETAB_M3, PAUSE_OFFLINE, RUNTIME_FILES,
                         TEMP_FOLDER_REFUSED, VERSION_NOW, WINDOWS_FOLDER_REFUSED)
from e2e_store import repin
from e2e_wine import (banner, drive_letter, key, line, menu, quit_from_menu, to_the_menu,
                      windows_path)

# The store's pace in the scenario that closes the program mid-download.
SLOW_STORE_BYTES_PER_S = 1 << 20

# A program that only waits: what holds bin\adb.exe in use.
HOLDER_SOURCE = os.path.join(HERE, "holder.c")

# Wine's own background programs, which it starts as a prefix wakes up
# (and, after a Wine update, to bring the prefix up to date).
WINE_OWN = {"wineboot.exe", "winemenubuilder.exe", "services.exe", "explorer.exe",
            "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe"}


def scenario_store_404_row_5(run):
    """The file store has no row 5: numbered message, key, exit status 1."""
    c = Checks()
    with run.session("store_404_row_5", store_status={RUNTIME_FILES[4][1]: 404}) as s:
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, "下载必要的运行文件失败5", EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, want=1)
    check_version_check(c, s)
    check_downloads(c, s, range(1, 6), failed_row=5)
    check_runtime_files(c, s, range(1, 5))
    check_no_temp_files(c, s)
    check_files_left(c, s, range(1, 5))
    c.equal("adb and 7z started", s.tool_starts(), [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_store_tampered_row_6(run):
    """The store serves other bytes for row 6 than the program pins: the same
    stop as a failed download, and the tampered file is not kept."""
    c = Checks()
    tampered = {RUNTIME_FILES[5][1]: b"PK\x03\x04 not the archive the maker published"}
    with run.session("store_tampered_row_6", store_bodies=tampered) as s:
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, "下载必要的运行文件失败6", EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, want=1)
    check_downloads(c, s, range(1, 7))
    check_runtime_files(c, s, range(1, 6))
    check_no_temp_files(c, s)
    check_files_left(c, s, range(1, 6))
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_adb_present_dll_missing(run):
    """adb.exe is there but one of its libraries is not (an earlier run was
    stopped between them): only that library is fetched."""
    c = Checks()
    with run.session("adb_present_dll_missing") as s:
        s.put_runtime_files([local for local, _ in RUNTIME_FILES
                             if local != "bin\\AdbWinUsbApi.dll"])
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [3])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    check_files_left(c, s)
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_window_closed_mid_download(run):
    """The window is closed while the file store sends the large row 5 file
    slowly. The partial file never takes the real name, and the next run, from
    the folder left behind, fetches the rest (row 5 again, whole) and leaves
    no temp file."""
    c = Checks()
    big = RUNTIME_FILES[4]
    size = len(run.store[big[0]])
    with run.session("window_closed_mid_download", store_rate=SLOW_STORE_BYTES_PER_S) as s:
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()] + line(CHECKING_FILES))
        partial = os.path.join(s.work, big[0].replace("\\", "/") + ".tmp")
        sending = wait_for(lambda: os.path.exists(partial)
                           and 0 < os.path.getsize(partial) < size // 2, run.timeout)
        c.true("row 5 was on its way before the window closed", sending)
        s.close_window()
        got = os.path.getsize(partial) if os.path.exists(partial) else None
        time.sleep(1.5)
        after = os.path.getsize(partial) if os.path.exists(partial) else None
        c.true("the download stopped with the window (%r then %r of %d bytes)"
               % (got, after, size), got is not None and got == after and got < size)
        c.equal("left by the closed window",
                sorted(p for p in s.tree() if p.startswith("mod/")), ["mod/slm3_zte_mifi.tmp"])
        first_requests = len(s.store.requests)
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, run=" of the second run")
    c.equal("file store requests, both runs", [r["path"] for r in s.store.requests],
            [remote for _local, remote in RUNTIME_FILES[:5]]
            + [remote for _local, remote in RUNTIME_FILES[4:]])
    c.equal("second run's answers", [(r["status"], r["bytes"])
                                     for r in s.store.requests[first_requests:]],
            [(200, len(run.store[local])) for local, _remote in RUNTIME_FILES[4:]])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_adb_empty_healed(run):
    """bin\\adb.exe is there but empty (an interrupted copy, an antivirus
    stub), every other file present: the start fetches adb.exe again, with
    both its libraries, and the device wait then finds the device."""
    c = Checks()
    with run.session("adb_empty_healed") as s:
        s.put_runtime_files()
        open(os.path.join(s.work, "bin", "adb.exe"), "wb").close()
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [1, 2, 3])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    check_files_left(c, s)
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
    c.equal("asked of the device", s.device.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, s.device_after()),
            [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def listing(folder):
    """Every file and folder below `folder`, relative, with each file's size."""
    found = {}
    for root, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = (None if os.path.isdir(path)
                                                    else os.path.getsize(path))
    return found


def scenario_system_folder_refused(run):
    """Started with the prefix's C:\\windows\\system32 as its working
    directory (as "Run as administrator" starts a program): after the banner
    the two lines of the refusal, the exit prompt, a key and exit status 1.
    Nothing is asked of the update service or the file store, nothing is
    created in that folder, and no program starts beyond the console set-up
    and the one pause."""
    c = Checks()
    system32 = os.path.join(run.wine.prefix, "drive_c", "windows", "system32")
    before = listing(system32)
    with run.session("system_folder_refused") as s:
        s.start_program(cwd=system32)
        s.play(banner() + line(*WINDOWS_FOLDER_REFUSED, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, want=1)
    after = listing(system32)
    c.equal("new in system32", sorted(set(after) - set(before)), [])
    c.equal("changed in system32", sorted(p for p in before if after.get(p) != before[p]), [])
    check_refused_before_work(c, s)
    return c.failures


def check_refused_before_work(c, s):
    """A start refused right after the banner: nothing asked of the update
    service or the file store, and no program started beyond the console
    set-up and the one pause for the key."""
    c.equal("update service requests", s.update.requests, [])
    c.equal("file store requests", s.store.requests, [])
    # With Wine's 32-bit part installed, the loader starts the program as a
    # child of its own, so the trace shows the program's own start too; only
    # what the program started counts.
    c.equal("command lines run", [cmdline for image, cmdline in s.started()
                                  if image.rsplit("\\", 1)[-1].lower() not in WINE_OWN
                                  and not image.lower().endswith("\\quarlix.exe")],
            # chcp gets its line without the redirection, the blank kept.
            ["C:\\windows\\system32\\cmd.exe /c chcp 65001 >nul", "chcp 65001 ",
             "C:\\windows\\system32\\cmd.exe /c mode con: cols=68 lines=30 >nul 2>&1",
             "C:\\windows\\system32\\cmd.exe /c color 02",
             "C:\\windows\\system32\\cmd.exe /c pause >nul"])
    c.true("processes of the prefix ended", not s.left_running)


def scenario_temp_folder_refused(run):
    """Opened from inside the zip: a copy of quarlix.exe in a folder of the
    prefix's temp folder (C:\\users\\<user>\\Temp, which GetTempPathW
    answers), named as Explorer names the copy of a file it opens from a
    zip, and started with that folder as its working directory. After the
    banner the two lines of the refusal, the exit prompt, a key and exit
    status 1; nothing asked, nothing created beside the program, no log."""
    c = Checks()
    temp = os.path.join(run.wine.prefix, "drive_c", "users", getpass.getuser(), "Temp")
    if not os.path.isdir(temp):
        raise Failure("the prefix has no temp folder at %s" % temp)
    folder = os.path.join(temp, "Temp1_quarlix-%s-win64.zip" % VERSION_NOW)
    try:
        with run.session("temp_folder_refused") as s:
            os.makedirs(folder)
            exe = os.path.join(folder, "quarlix.exe")
            with open(exe, "wb") as f:
                f.write(s.program_image())
            before = listing(folder)
            s.start([exe], cwd=folder)
            s.play(banner() + line(*TEMP_FOLDER_REFUSED, EXIT_PROMPT) + [key()])
            status, rest = s.console.wait_end()
        check_ended(c, status, rest, want=1)
        c.equal("left beside the program", listing(folder), before)
        check_refused_before_work(c, s)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return c.failures


def start_through_batch(s, lines):
    """Starts a batch file of `lines` (after "@echo off") through Wine's
    cmd.exe, with the console on pipes: the way to give the program TMP and
    TEMP of a scenario's own, since Wine sets both from its registry,
    whatever the environment says."""
    path = os.path.join(s.dir, "start.bat")
    with open(path, "wb") as f:
        f.write("".join(text + "\r\n" for text in ["@echo off"] + lines).encode("ascii"))
    return s.start(["cmd", "/c", windows_path(path)])


def only_block(c, s):
    """The one block of the run's log: its four header lines and the texts
    of its timed lines."""
    blocks = log_blocks(c, read_log(s))
    c.equal("blocks in the log", len(blocks), 1)
    return blocks[0] if blocks else [""] * 4


def scenario_temp_at_drive_root(run):
    """TMP and TEMP at a drive root (R:, as a RAM disk is), set by a batch
    file that then starts the program from R:\\prog with R:\\work as its
    working folder. Every program on that drive lies "in the temp folder",
    yet that is no temp folder to refuse: the run reaches the menu, and its
    log says that the check was skipped and why. Before, the refusal."""
    c = Checks()
    with run.session("temp_at_drive_root") as s:
        s.put_runtime_files()
        s.program_copy()
        with drive_letter(run.wine, "r", s.dir):
            start_through_batch(s, ["set TMP=R:\\", "set TEMP=R:\\", "cd /d R:\\work",
                                    "R:\\prog\\quarlix.exe"])
            s.play(to_the_menu() + quit_from_menu())
            status, rest = s.console.wait_end()
            # Before the drive goes with the prefix's server.
            ended = s.end_program(kill=False)
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [])
    check_files_left(c, s)
    block = only_block(c, s)
    c.equal("the log's paths", block[2:4],
            ["working folder: R:\\work", "program: R:\\prog\\quarlix.exe"])
    c.equal("the log's word on the temp folder",
            [t for t in block[4:] if t.startswith("temp folder")],
            ["temp folder check: skipped, the temp folder is a drive root: R:\\"])
    c.true("processes of the prefix ended", ended)
    return c.failures


def scenario_temp_at_profile_folder(run):
    """TMP and TEMP at the user's profile folder (where Windows' temp folder
    falls back to when neither is set), set by a batch file that then starts
    the program from a folder of the profile (C:\\users\\<user>\\Quarlix-e2e;
    not the Desktop, which Wine links to the Linux home). The run reaches the
    menu, and its log says that the check was skipped and why. Before, the
    refusal."""
    c = Checks()
    user = getpass.getuser()
    profile = "C:\\users\\" + user
    folder = os.path.join(run.wine.prefix, "drive_c", "users", user, "Quarlix-e2e")
    try:
        with run.session("temp_at_profile_folder") as s:
            s.put_runtime_files()
            os.makedirs(folder)
            exe = os.path.join(folder, "quarlix.exe")
            with open(exe, "wb") as f:
                f.write(s.program_image())
            s.exe = exe
            start_through_batch(s, ["set TMP=" + profile, "set TEMP=" + profile,
                                    "cd /d " + windows_path(s.work),
                                    profile + "\\Quarlix-e2e\\quarlix.exe"])
            s.play(to_the_menu() + quit_from_menu())
            status, rest = s.console.wait_end()
        c.equal("left beside the program", sorted(os.listdir(folder)), ["quarlix.exe"])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [])
    check_files_left(c, s)
    block = only_block(c, s)
    c.equal("the log's paths", block[2:4],
            ["working folder: " + windows_path(s.work),
             "program: " + profile + "\\Quarlix-e2e\\quarlix.exe"])
    c.equal("the log's word on the temp folder",
            [t for t in block[4:] if t.startswith("temp folder")],
            ["temp folder check: skipped, the temp folder is the user's profile folder or lies "
             "above it: " + profile + "\\"])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_row_temp_empty_folder(run):
    """Row 6's file is missing and an empty folder stands at its temp name
    (mod\\slm3_mmi.zip.tmp). The folder goes before the download, as a
    leftover file would, the row is fetched, and the run reaches the menu;
    the log names the folder. Before, row 6 failed at every start, the log
    saying only "status 1"."""
    c = Checks()
    row = RUNTIME_FILES[5][0]
    with run.session("row_temp_empty_folder") as s:
        s.put_runtime_files([local for local, _remote in RUNTIME_FILES if local != row])
        os.makedirs(os.path.join(s.work, row.replace("\\", "/") + ".tmp"))
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [6])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    check_files_left(c, s)
    texts = only_block(c, s)[4:]
    start = texts.index("download of " + row) if "download of " + row in texts else len(texts)
    c.equal("the log's lines of row 6's download",
            [t for t in texts[start:] if t.startswith((row, "download of", "download: fetched",
                                                       "replace of"))],
            ["download of " + row, row + ".tmp: an empty folder, removed", "download: fetched",
             "replace of %s: in place" % row])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


@contextlib.contextmanager
def holding(run, path):
    """A copy of holder.c's program at `path`, started from there in the run's
    prefix and running until the block ends (then killed): the file is held
    as a running adb server holds bin\\adb.exe."""
    with open(build_pe(HOLDER_SOURCE, "holder.exe", run.args.build_dir), "rb") as f:
        image = f.read()
    with open(path, "wb") as f:
        f.write(image)
    holder = subprocess.Popen(["wine", path], cwd=os.path.dirname(path),
                              env=dict(run.wine.env, WINEDEBUG="-all"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        ready, _w, _x = select.select([holder.stdout], [], [], run.timeout)
        if not ready or holder.stdout.readline() != b"holding\r\n":
            raise Failure("the holder did not start from %s" % path)
        yield image
    finally:
        holder.kill()
        holder.wait(10)
        holder.stdout.close()


def scenario_adb_held_repinned(run):
    """bin\\adb.exe is there but fails its pin (the program pins another
    adb) and is held by a running program started from it, as an adb server
    of an earlier run holds it. The start fetches rows 1, 2 and 3; the held
    file cannot be replaced, so it is moved aside to bin\\adb.exe.old and the
    new one put in its place, and the wizard goes on to the device wait (with
    the new adb) and the menu. Once the holder has ended, the next start
    removes bin\\adb.exe.old, with no word on the console and no download."""
    c = Checks()
    with run.session("adb_held_repinned") as s:
        s.put_runtime_files()
        with holding(run, os.path.join(s.work, "bin", "adb.exe")) as held:
            s.start_program()
            s.play(to_the_menu() + quit_from_menu())
            status, rest = s.console.wait_end()
            check_ended(c, status, rest, run=" of the first run")
            check_version_check(c, s)
            check_downloads(c, s, [1, 2, 3])
            check_runtime_files(c, s, range(1, 9))
            check_no_temp_files(c, s)
            c.equal("files in bin while the old adb.exe is held",
                    sorted(p for p in s.tree() if p.startswith("bin/")),
                    ["bin/7z.exe", "bin/AdbWinApi.dll", "bin/AdbWinUsbApi.dll", "bin/adb.exe",
                     "bin/adb.exe.old"])
            c.true("bin\\adb.exe.old holds the held program", s.read("bin\\adb.exe.old") == held)
            c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, run=" of the second run")
    c.equal("file store requests, both runs", [r["path"] for r in s.store.requests],
            [remote for _local, remote in RUNTIME_FILES[:3]])
    # PowerShell's 404 and the program's own, at each start.
    c.equal("update service requests, both runs", len(s.update.requests), 4)
    check_runtime_files(c, s, range(1, 9))
    check_files_left(c, s)
    c.equal("adb and 7z started, both runs", s.tool_starts(), [("adb", "bin\\adb devices")] * 2)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_adb_server_held_repinned(run):
    """With the real client. An earlier run's adb server still runs from
    bin\\adb.exe, with both libraries loaded (adb servers outlive the client
    that started them), and the program pins other bytes for rows 1 to 3, as
    a newer program for a newer adb would. The start fetches all three; none
    can be replaced while the server runs, so each is moved aside to .old
    and the new file put in its place. The device wait and a flash then work
    through the old server. Once it has ended, the next start removes the
    three .old files, with no word on the console and no download."""
    c = Checks()
    rows = RUNTIME_FILES[:3]
    # The same programs with a few bytes after their end, which Windows
    # ignores: other digests, still a working client.
    newer = {local: run.store[local] + b"\0newer adb\0" for local, _remote in rows}
    with open(run.exe, "rb") as f:
        image = f.read()
    for local, data in newer.items():
        image = repin(image, run.store[local], data)
    # The program runs in the prefix where the server can run (it makes a
    # window), as the same Windows session on a user's computer.
    with run.session("adb_server_held_repinned", wine=run.adb_wine,
                     store_bodies={remote: newer[local] for local, remote in rows}) as s:
        s.put_runtime_files()
        s.adb_server.stop()
        s.adb_server = e2e_adb.real_server(os.path.join(s.dir, "old-adb-server"),
                                           os.path.join(s.work, "bin", "adb.exe"), run.adb_wine)
        s.switch_device("device")
        old_server = s.adb_server.process
        s.start_program(image=image)
        s.play(to_the_menu() + menu(b"1\r\n") + line(M3_HEADING, M3_DONE, EXIT_PROMPT)
               + [key()])
        status, rest = s.console.wait_end()
        check_ended(c, status, rest, run=" of the first run")
        check_downloads(c, s, [1, 2, 3])
        c.true("the old server still runs", old_server.poll() is None)
        c.equal("files in bin while the old server runs",
                sorted(p for p in s.tree() if p.startswith("bin/")),
                ["bin/7z.exe", "bin/AdbWinApi.dll", "bin/AdbWinApi.dll.old",
                 "bin/AdbWinUsbApi.dll", "bin/AdbWinUsbApi.dll.old", "bin/adb.exe",
                 "bin/adb.exe.old"])
        for local, _remote in rows:
            c.true("%s holds the newer bytes" % local, s.read(local) == newer[local])
            c.true("%s.old holds the old bytes" % local,
                   s.read(local + ".old") == run.store[local])
        check_flash_calls(c, s, M3_FLASH)
        s.reconnect_device()
        check_device_flashed(c, s, s.device_before, s.device_after(), "mod\\slm3_zte_mifi",
                             "mod\\slm3_mmi.zip", PAGETAB_ADOL, PAGETAB_M3)

        first_run, store_requests = s.progress(), len(s.store.requests)
        s.adb_server.stop()
        s.adb_server = e2e_adb.start_server("real", os.path.join(s.dir, "adb-server-after"), run)
        s.switch_device("device")
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
        # Its server runs in the program's prefix, which must be idle when
        # the session ends.
        s.adb_server.stop()
    check_ended(c, status, rest, run=" of the second run")
    c.equal("file store requests of the second run", s.store.requests[store_requests:], [])
    c.equal("adb and 7z started by the second run", s.tool_starts()[first_run[1]:],
            [("adb", "bin\\adb devices")])
    for local, _remote in rows:
        c.true("%s holds the newer bytes after the second run" % local,
               s.read(local) == newer[local])


def scenario_adb_folder_at_row_1(run):
    """A folder stands where bin\\adb.exe belongs (a user's own, with a file
    in it). Row 1 is fetched and passes its pin, but a folder is never
    replaced and never moved aside: the numbered message of row 1, a key and
    exit status 1, and the folder is left as it was."""
    c = Checks()
    with run.session("adb_folder_at_row_1") as s:
        s.put_runtime_files([local for local, _remote in RUNTIME_FILES[1:]])
        os.makedirs(os.path.join(s.work, "bin", "adb.exe"))
        with open(os.path.join(s.work, "bin", "adb.exe", "notes.txt"), "wb") as f:
            f.write(b"the user's own\r\n")
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, "下载必要的运行文件失败1", EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, want=1)
    check_version_check(c, s)
    check_downloads(c, s, [1])
    check_no_temp_files(c, s)
    c.equal("files in bin", sorted(p for p in s.tree() if p.startswith("bin/")),
            ["bin/7z.exe", "bin/AdbWinApi.dll", "bin/AdbWinUsbApi.dll", "bin/adb.exe",
             "bin/adb.exe/notes.txt"])
    c.equal("the folder's file", s.read("bin\\adb.exe\\notes.txt"), b"the user's own\r\n")
    c.equal("adb and 7z started", s.tool_starts(), [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_row_only_aside_offline(run):
    """A start was killed between moving bin\\adb.exe aside and moving the new
    one in: the good adb is there only as bin\\adb.exe.old, and the store
    cannot serve row 1. The next start puts it back, finds it matching its
    pin and reaches the menu without any download."""
    c = Checks()
    local, remote = RUNTIME_FILES[0]
    with run.session("row_only_aside_offline", store_status={remote: 404}) as s:
        s.put_runtime_files()
        os.rename(os.path.join(s.work, "bin", "adb.exe"),
                  os.path.join(s.work, "bin", "adb.exe.old"))
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [])
    check_runtime_files(c, s, range(1, 9))
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_adb_folder_aside(run):
    """A folder stands at bin\\adb.exe.old (the user's own, with a file in
    it), and bin\\adb.exe is missing. The folder is no copy of adb: it is
    neither put back (it would stand where adb.exe belongs, and no download
    could replace it) nor removed. Row 1 is fetched with fresh libraries and
    the wizard reaches the menu; the next start finds every file in place and
    fetches nothing. The folder is as it was, and the log says it was left
    alone."""
    c = Checks()
    with run.session("adb_folder_aside") as s:
        s.put_runtime_files([local for local, _remote in RUNTIME_FILES[1:]])
        os.makedirs(os.path.join(s.work, "bin", "adb.exe.old"))
        with open(os.path.join(s.work, "bin", "adb.exe.old", "notes.txt"), "wb") as f:
            f.write(b"the user's own\r\n")
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
        check_ended(c, status, rest, run=" of the first run")
        check_downloads(c, s, [1, 2, 3])
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, run=" of the second run")
    c.equal("file store requests, both runs", [r["path"] for r in s.store.requests],
            [remote for _local, remote in RUNTIME_FILES[:3]])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    c.equal("files in bin", sorted(p for p in s.tree() if p.startswith("bin/")),
            ["bin/7z.exe", "bin/AdbWinApi.dll", "bin/AdbWinUsbApi.dll", "bin/adb.exe",
             "bin/adb.exe.old", "bin/adb.exe.old/notes.txt"])
    c.equal("the folder's file", s.read("bin\\adb.exe.old\\notes.txt"), b"the user's own\r\n")
    log = (s.read("quarlix.log") or b"").decode("utf-8", "replace")
    c.equal("log lines on the folder, both runs",
            log.count("bin\\adb.exe.old: a folder, left alone"), 2)
    c.equal("adb and 7z started, both runs", s.tool_starts(), [("adb", "bin\\adb devices")] * 2)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures
