"""Scenarios of the runtime files: a file the store lacks or serves
tampered, a library or adb.exe missing or empty, and a window closed in the
middle of a download."""

import os
import re
import time

import adb_device
from e2e_base import wait_for
from e2e_checks import (Checks, check_downloads, check_ended, check_files_left,
                        check_no_temp_files, check_runtime_files, check_version_check)
from e2e_program import CHECKING_FILES, EXIT_PROMPT, PAUSE_OFFLINE, RUNTIME_FILES
from e2e_wine import banner, key, line, quit_from_menu, to_the_menu

# The store's pace in the scenario that closes the program mid-download.
SLOW_STORE_BYTES_PER_S = 1 << 20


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
    adb_calls = [t for t in s.calls() if t["tool"] != "powershell"]
    c.equal("adb and 7z invocations", [(t["tool"], t["cmdline"], t["status"]) for t in adb_calls],
            [("adb", "bin\\adb devices", 0)])
    c.equal("states adb listed", [re.findall(r"\t(\S+)", t["stdout"]) for t in adb_calls],
            [["device"]])
    c.equal("asked of the device", s.device.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, s.device_after()),
            [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures
