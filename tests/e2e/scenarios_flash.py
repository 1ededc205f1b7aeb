"""Scenarios of the flash: menu 1 then menu 2 on a fresh folder, menu 2 with
a stale mmi folder, the device lost between steps, during a push and during a
shell step, a damaged UI archive, a folder that takes no new file, and input
that ends at the menu."""

import contextlib
import os
import re
import shutil
import subprocess

import adb_device
from e2e_base import Failure
from e2e_checks import (Checks, check_device_flashed, check_downloads, check_ended,
                        check_files_left, check_flash_calls, check_log_downloads, check_log_flash,
                        check_log_header, check_runtime_files, check_version_check,
                        device_services, log_blocks, pushed_entry, read_log)
from e2e_program import (EXIT_PROMPT, M2_DONE, M2_FLASH, M2_HEADING, M3_DONE, M3_FLASH, M3_HEADING,
                         MENU, MENU_PROMPT, PAGETAB_ADOL, PAGETAB_M3, REBOOT_OUTCOME_UNKNOWN,
                         RUNTIME_FILES, UNPACK_FAILED, as_child_sees, in_run_order)
from e2e_store import damaged_zip, repinned, zip_files
from e2e_wine import end_of_input, key, line, menu, out, to_the_menu


def scenario_fresh_menu_1_then_menu_2(run):
    """Fresh working directory, menu 1: all eight files fetched in table
    order, then the device holds the M3 main program and UI, its page tabs
    and nv item changed, and it rebooted. Run again once it is back, menu 2:
    nothing fetched, and the device is as it left the factory again."""
    c = Checks()
    with run.session("fresh_menu_1_then_menu_2") as s:
        before = s.device_before
        s.start_program()
        s.play(to_the_menu() + menu(b"1\r\n")
               + line(M3_HEADING, M3_DONE, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
        check_ended(c, status, rest)
        check_version_check(c, s)
        check_downloads(c, s, range(1, 9))
        check_runtime_files(c, s, range(1, 9))
        check_flash_calls(c, s, M3_FLASH)
        check_files_left(c, s)
        blocks = log_blocks(c, read_log(s))
        c.equal("blocks in the log after menu 1", len(blocks), 1)
        for block in blocks[:1]:
            check_log_header(c, block, s)
            check_log_downloads(c, block, [local for local, _remote in RUNTIME_FILES])
            check_log_flash(c, s, block, M3_FLASH)
            c.equal("the block's last line", block[-1], "exit status 0")
        s.reconnect_device()
        flashed = s.device_after()
        check_device_flashed(c, s, before, flashed, "mod\\slm3_zte_mifi", "mod\\slm3_mmi.zip",
                             PAGETAB_ADOL, PAGETAB_M3)

        first_run, first_services = s.progress(), len(s.device.services)
        store_requests = len(s.store.requests)
        s.start_program()
        s.play(to_the_menu() + menu(b"2\r\n")
               + line(M2_HEADING, M2_DONE, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
        check_ended(c, status, rest, run=" of menu 2")
        c.equal("file store requests of menu 2", s.store.requests[store_requests:], [])
        check_flash_calls(c, s, M2_FLASH, since=first_run)
        blocks = log_blocks(c, read_log(s))
        c.equal("blocks in the log after menu 2", len(blocks), 2)
        for block in blocks[1:2]:
            check_log_downloads(c, block, [])
            check_log_flash(c, s, block, M2_FLASH, services_since=first_services)
        s.reconnect_device()
        restored = s.device_after()
    # The same bytes again, with the mode the client gives pushed files.
    ui = ["/etc_ro/mmi/" + name for name in zip_files(run.store["mod\\adol_mmi.zip"])]
    c.equal("UI files after both runs", [restored["files"].get(p) for p in ui],
            [pushed_entry(s, before["files"][p]) for p in ui])
    c.equal("changed on the device by both runs, UI files aside",
            [p for p in adb_device.changed_paths(before, restored) if p not in ui],
            ["/var/log/mount.log", "/var/log/reboot.log"])
    c.equal("nv store after both runs", (restored["nv_ram"], restored["nv_saved"]),
            (before["nv_ram"], before["nv_saved"]))
    c.equal("remounts and reboots of both runs", (restored["mount_log"], restored["reboot_log"]),
            (["-o remount,rw /"] * 2, ["reboot"] * 2))
    check_files_left(c, s)
    c.equal("adb protocol errors", s.device.protocol_errors, [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_stale_mmi_menu_2(run):
    """A device flashed to M3 earlier, every file present and an old mmi
    folder lying around, menu 2: nothing fetched, the M2 flash puts the
    device's M2 UI back, and the old folder never reaches the device."""
    c = Checks()
    with run.session("stale_mmi_menu_2", device_ui="slm3") as s:
        s.put_runtime_files()
        os.makedirs(os.path.join(s.work, "mmi", "old"))
        with open(os.path.join(s.work, "mmi", "old", "left_from_before.txt"), "wb") as f:
            f.write(b"must not reach the device\r\n")
        s.start_program()
        s.play(to_the_menu() + menu(b"2\r\n")
               + line(M2_HEADING, M2_DONE, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
        s.reconnect_device()
        after = s.device_after()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [])
    check_flash_calls(c, s, M2_FLASH)
    check_device_flashed(c, s, s.device_before, after, "mod\\adol_zte_mifi", "mod\\adol_mmi.zip",
                         PAGETAB_M3, PAGETAB_ADOL)
    c.true("the old folder stayed off the device",
           not any(p.startswith("/etc_ro/mmi/old") for p in after["files"]))
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


CABLE_ADVICE = "设备未重启，请确认设备已通过USB连接电脑并开机，然后重新运行本程序"
SAME_STEP_ADVICE = "如果每次都在同一步失败，可能是设备存储空间不足或文件只读"
PUSH_STEPS = (2, 6)


def failed_step(step, device_there=False):
    """What a flash prints after its heading when `step` failed: the step,
    the cable advice and, for a push refused by a device that is still
    listed, the advice for a failure that comes back at the same step (a
    shell step fails only through the link, and a device that is gone needs
    the cable)."""
    lines = ["\n[错误]刷机未完成，执行失败的步骤: %d" % step, CABLE_ADVICE]
    return lines + [SAME_STEP_ADVICE] if step in PUSH_STEPS and device_there else lines


def play_lost_flash(run, name, last_step, console, prepare=None, **device):
    """Menu 1 on a device that goes away during the flash (`device`: the
    session's lost_after or lost_during), or refuses a step (`prepare`, given
    the session, changes the device first): the console shows `console`
    after the heading, nothing is started after `last_step` but one more
    `bin\\adb devices` to see whether the device is still there, the device
    did not reboot, and the scratch folder is cleaned up all the same.
    Returns the checks and the session for what the device must show."""
    c = Checks()
    with run.session(name, **device) as s:
        s.put_runtime_files()
        if prepare:
            prepare(s)
        s.start_program()
        s.play(to_the_menu() + menu(b"1\r\n") + line(M3_HEADING, *console, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [])
    rows = [row for row in in_run_order(M3_FLASH, last=last_step) if row[2]]
    c.equal("adb and 7z started", s.tool_starts(),
            [("adb", "bin\\adb devices")]
            + [(argv[0][4:], as_child_sees(text)) for _step, text, argv in rows]
            + [("adb", "bin\\adb devices")])
    c.equal("reboots", s.device_after()["reboot_log"], [])
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c, s


def asked_until(last_step, ending):
    """The device services of the M3 flash up to `last_step` (in the order
    it runs them), the last of them ended as `ending`, the others done."""
    services = device_services(in_run_order(M3_FLASH, last=last_step))
    return [(service, "done") for service in services[:-1]] + [(services[-1], ending)]


def check_remount_and_main_program(c, s, main_program):
    """Only the first steps marked the device: the remount, and the main
    program as `main_program` (its snapshot entry; None: gone)."""
    after = s.device_after()
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, after),
            ["/sbin/zte_mifi", "/var/log/mount.log"])
    c.equal("/sbin/zte_mifi", after["files"].get("/sbin/zte_mifi"), main_program)


def scenario_flash_device_lost(run):
    """The device answers the first three device commands and is then gone
    (cable pulled), so step 6 fails: that one step is named, nothing more is
    sent to the device (no reboot). On the device only the first three
    steps left their mark."""
    c, s = play_lost_flash(run, "flash_device_lost", 6, failed_step(6), lost_after=3)
    c.equal("asked of the device, and how each ended", s.device.endings(),
            asked_until(3, "done"))
    blocks = log_blocks(c, read_log(s))
    c.equal("blocks in the log", len(blocks), 1)
    for block in blocks:
        check_log_header(c, block, s)
        check_log_flash(c, s, block, M3_FLASH, failed=6)
        c.equal("the block's last line", block[-1], "exit status 0")
    check_remount_and_main_program(c, s, adb_device.file_entry(run.store["mod\\slm3_zte_mifi"],
                                                               0o755))
    return c.failures


def scenario_link_lost_during_push(run):
    """The link goes in the middle of step 2, the push of the main program:
    step 2 is named and nothing more is sent (no reboot). The device removed
    the file it was writing, as adbd does, so only the remount and the
    missing main program show."""
    c, s = play_lost_flash(run, "link_lost_during_push", 2, failed_step(2), lost_during=2)
    c.equal("asked of the device, and how each ended", s.device.endings(),
            asked_until(2, "dropped"))
    check_remount_and_main_program(c, s, None)
    return c.failures


def scenario_link_lost_during_shell(run):
    """The link goes when step 9 (`nv set`) is asked of the device, before
    the command runs. The device has no shell_v2, so adb (either client)
    exits 0 there and the program finds out at step 10, which it names:
    nothing more reaches the device (no nv save, no reboot), the steps
    before left their mark and the nv store is as it was."""
    c, s = play_lost_flash(run, "link_lost_during_shell", 10, failed_step(10), lost_during=6)
    c.equal("asked of the device, and how each ended", s.device.endings(),
            asked_until(9, "dropped"))
    before, after = s.device_before, s.device_after()
    ui = {"/etc_ro/mmi/" + name for name in zip_files(run.store["mod\\slm3_mmi.zip"])}
    c.equal("changed on the device, UI files aside",
            [p for p in adb_device.changed_paths(before, after) if p not in ui],
            sorted(["/sbin/zte_mifi", "/var/log/mount.log"]
                   + [p for p in s.device_before_bytes if PAGETAB_ADOL.encode()
                      in s.device_before_bytes[p]]))
    c.equal("nv store, in use and saved", (after["nv_ram"], after["nv_saved"]),
            (before["nv_ram"], before["nv_saved"]))
    return c.failures


def scenario_damaged_ui_archive(run):
    """The M3 UI archive that the maker published and pinned is cut off in
    its last member: it is fetched and passes its pin, and then 7-Zip cannot
    unpack it whole (status 2, leaving most of mmi behind). Menu 1 says the
    UI files could not be unpacked, nothing at all reaches the device (no
    push, no reboot), and no mmi folder is left in the working directory."""
    c = Checks()
    local, remote = RUNTIME_FILES[5]
    damaged = damaged_zip("slm3")
    image = repinned(run.exe, run.store[local], damaged)
    with run.session("damaged_ui_archive", store_bodies={remote: damaged}) as s:
        s.put_runtime_files([name for name, _remote in RUNTIME_FILES if name != local])
        s.start_program(image=image)
        s.play(to_the_menu() + menu(b"1\r\n")
               + line(M3_HEADING, *UNPACK_FAILED, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
        before, after = s.device_before, s.device_after()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [6])
    c.true("the fetched archive is the published one", s.read(local) == damaged)
    unpack = [(argv[0][4:], as_child_sees(text)) for step, text, argv in M3_FLASH if step == 5]
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")] + unpack)
    c.equal("asked of the device", s.device.services, [])
    c.equal("reboots", after["reboot_log"][len(before["reboot_log"]):], [])
    c.equal("UI files on the device",
            {p: e for p, e in after["files"].items() if p.startswith("/etc_ro/mmi")},
            {p: e for p, e in before["files"].items() if p.startswith("/etc_ro/mmi")})
    c.equal("changed on the device", adb_device.changed_paths(before, after), [])
    check_files_left(c, s)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_menu_end_of_input(run):
    """Standard input ends at the menu prompt: no re-prompt, no device
    command, the exit prompt, whose pause returns at once, and status 0."""
    c = Checks()
    with run.session("menu_end_of_input") as s:
        s.put_runtime_files()
        before = s.tree()
        s.start_program()
        s.play(to_the_menu() + out(MENU, MENU_PROMPT) + [end_of_input()]
               + line(EXIT_PROMPT))
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [])
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
    c.equal("files in the working directory", s.tree(), before)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def chattr(flag, path):
    done = subprocess.run(["chattr", flag, path], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise Failure("chattr %s %s failed: %s" % (flag, path, done.stderr.strip()))


@contextlib.contextmanager
def unwritable(folder):
    """While it lasts nothing can be created in, removed from or renamed in
    `folder`, by anyone. The harness runs as root, for whom a missing write
    permission changes nothing on Linux: Wine's cmd.exe and the unpack create
    files in such a folder all the same. So the folder gets the immutable
    attribute. Files already in it stay as they are."""
    chattr("+i", folder)
    try:
        probe = os.path.join(folder, "write_probe.tmp")
        try:
            open(probe, "wb").close()
        except OSError:
            pass
        else:
            os.remove(probe)
            raise Failure("%s still takes new files with the immutable attribute" % folder)
        yield
    finally:
        chattr("-i", folder)


def scenario_read_only_folder_menu_1(run):
    """Menu 1 in a working folder that takes no new file, every runtime file
    present: the UI archive cannot be unpacked there, so the program says so
    before it touches the device. Nothing is pushed, the page tabs, the nv
    store and the saved nv store stay as they were, and there is no reboot."""
    c = Checks()
    with run.session("read_only_folder_menu_1") as s:
        s.put_runtime_files()
        before = s.tree()
        with unwritable(s.work):
            s.start_program()
            s.play(to_the_menu() + menu(b"1\r\n")
                   + line(M3_HEADING, "\n[错误]无法在当前文件夹解压界面文件，设备未做任何改动",
                          "请确认当前文件夹可以写入，然后重新运行本程序", EXIT_PROMPT) + [key()])
            status, rest = s.console.wait_end()
            s.end_program(kill=False)
        after = s.device_after()
    check_ended(c, status, rest)
    # The version check cannot even create its temp file here.
    check_downloads(c, s, [])
    # The device check found the device (the menu came); the unpack's
    # failure shows in the message above; nothing else ran.
    c.equal("adb and 7z started", s.tool_starts(),
            [("adb", "bin\\adb devices"), ("7z", as_child_sees(M3_FLASH[4][1]))])
    c.equal("asked of the device", s.device.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, after), [])
    for path, old in sorted(s.device_before_bytes.items()):
        c.equal("%s after the run" % path, s.device_file(path), old)
    c.equal("nv store, in use and saved", (after["nv_ram"], after["nv_saved"]),
            (s.device_before["nv_ram"], s.device_before["nv_saved"]))
    c.equal("remounts and reboots", (after["mount_log"], after["reboot_log"]),
            (s.device_before["mount_log"], s.device_before["reboot_log"]))
    c.equal("files in the working directory", s.tree(), before)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_flash_shell_step_lost(run):
    """The device is gone after step 6, so the shell command of step 8
    fails: that step is named with the cable advice only (a shell step
    fails through the link, not through the device's storage), and there is
    no reboot."""
    c, s = play_lost_flash(run, "flash_shell_step_lost", 8, failed_step(8), lost_after=4)
    c.equal("asked of the device, and how each ended", s.device.endings(),
            asked_until(6, "done"))
    return c.failures


def check_outcome_unknown_logged(c, s):
    """The log says what the reboot command returned, what the look at adb's
    list saw, and that the outcome is unknown; nothing says the flash is
    done."""
    blocks = log_blocks(c, read_log(s))
    for block in blocks[-1:]:
        c.true("the reboot command's failure in the log",
               any(re.fullmatch(r"flash: steps 1 to 3, 5, 6 and 8 to 10 returned 0 \(4 and 7 clear "
                                r"mmi, their status is not looked at\), the reboot command "
                                r"-?[1-9][0-9]*", line) for line in block))
        c.true("what the look saw in the log",
               any(line.startswith("flash: the device is not there: ") for line in block))
        c.true("the unknown outcome in the log",
               "flash: outcome unknown, the device went away at the reboot command" in block)
        c.true("no completion in the log", not any(line.startswith("flash: steps 1 to 3, 5, 6, 8")
                                                   for line in block))


def scenario_flash_reboot_lost(run):
    """The device is gone after step 10 (nv saved), so the reboot command
    fails and adb no longer lists it: a device that took the reboot and
    dropped USB before adb returned looks the same as one lost before the
    last steps took effect, so the outcome is said to be unknown, with the
    advice to run the same profile again once the device is back (which is
    safe). Before, "step 11 failed" and "not rebooted"."""
    c, s = play_lost_flash(run, "flash_reboot_lost", 11, REBOOT_OUTCOME_UNKNOWN, lost_after=7)
    c.equal("asked of the device, and how each ended", s.device.endings(),
            asked_until(10, "done"))
    check_outcome_unknown_logged(c, s)
    return c.failures


def scenario_link_lost_during_nv_save(run):
    """The link goes while step 10 (`nv save`) runs on the device. The
    device has no shell_v2, so adb exits 0 there and only the reboot command
    fails. Before, the program then said the flash was complete and asked
    for a restart by hand, and after it the old UI came back: the saved nv
    store still held the old page tabs. Now the device is looked for, is
    gone, and the outcome is said to be unknown; nothing says the flash is
    done, and a run of the same profile again finishes it."""
    c, s = play_lost_flash(run, "link_lost_during_nv_save", 11, REBOOT_OUTCOME_UNKNOWN,
                           lost_during=7)
    c.equal("asked of the device, and how each ended", s.device.endings(),
            asked_until(10, "dropped"))
    before, after = s.device_before, s.device_after()
    c.equal("nv store saved", after["nv_saved"], before["nv_saved"])
    check_outcome_unknown_logged(c, s)
    return c.failures


def scenario_push_refused_device_there(run):
    """The device refuses step 6's push (a file where the UI folder goes, as
    a full or read-only storage would refuse it) and stays connected: step 6
    is named with the cable advice and, since the device is still listed,
    the advice for a failure at the same step. Before, that advice came
    after every failed push, also when the device was simply gone."""
    def file_at_ui_folder(s):
        mmi = os.path.join(s.device_root, "etc_ro", "mmi")
        shutil.rmtree(mmi)
        with open(mmi, "wb") as f:
            f.write(b"in the way")

    c, s = play_lost_flash(run, "push_refused_device_there", 6, failed_step(6, device_there=True),
                           prepare=file_at_ui_folder)
    c.equal("asked of the device, and how each ended", s.device.endings(),
            asked_until(6, "failed"))
    blocks = log_blocks(c, read_log(s))
    for block in blocks[-1:]:
        c.true("the device still listed in the log",
               "flash: the device is still listed, ready" in block)
    return c.failures
