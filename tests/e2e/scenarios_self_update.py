"""Scenarios of the self-update: a signed new version put in place by the
update script, versions refused (unsigned, other signers, no place to put
them), hand-overs that fail (an installer taken away while the script waits,
the program still open in another window) and are not repeated, and what the
new program does with the record of a hand-over that worked."""

import contextlib
import os
import shutil
import stat
import subprocess

from e2e_base import Failure, wait_for
from e2e_checks import Checks, check_downloads, check_ended, check_version_check
from e2e_program import (ADB_CONNECTED, CHECKING_ADB, CHECKING_FILES, FILE_VERSION_NOW,
                         FILES_CHECKED, INSTALLER_FILE, LOCATION_WARNING, NEWER_FILE_VERSION,
                         PAUSE_CONNECT, PAUSE_OFFLINE, HAND_OVER_RECORD, PUBLISHER, SIGNATURE_WARNING,
                         VERSION_CHECK)
from e2e_update_service import NEW_VERSION_MARKER
from e2e_wine import (banner, drive_letter, key, line, quit_from_menu, to_the_menu,
                      windows_path)

# The update script sleeps 2 s before it touches the program file.
UPDATE_SCRIPT_TIMEOUT_S = 20

# Code page 1252 (and 437) cannot hold these characters.
FOLDER_OUTSIDE_ANSI = "工具"


def update_script(program):
    """update.bat as the program must write it to replace `program` (a Linux
    path; ASCII, so the same bytes in every ANSI code page): "%" doubled,
    CR LF line ends, one move that replaces the program or leaves it."""
    path = windows_path(program).replace("%", "%%")
    return ("@echo off\r\n"
            "timeout /t 2 /nobreak >nul\r\n"
            "move /y \"quarlix_installer.tmp\" \"%s\" >nul\r\n"
            "start \"\" \"%s\"\r\n"
            "del %%0\r\n" % (path, path)).encode("ascii")


def hand_over_at_first_key(c, s):
    """The program ends right after the first key, having handed over; its
    script then starts the new program and removes itself."""
    s.play(banner() + line(PAUSE_OFFLINE) + [key()])
    status, rest = s.console.wait_end()
    script_done = wait_for(
        lambda: NEW_VERSION_MARKER in s.tree() and "update.bat" not in s.tree(),
        UPDATE_SCRIPT_TIMEOUT_S)
    check_ended(c, status, rest, after="the first key")
    c.true("update script done (new program ran, script gone) within %d s"
           % UPDATE_SCRIPT_TIMEOUT_S, script_done)


def keep_update_script(s):
    """Copies update.bat as it stands while the script waits (it deletes
    itself when done); returns the list the copies go to."""
    scripts = []
    s.before_tool("timeout", lambda _inv: scripts.append(s.read("update.bat")))
    return scripts


def scenario_self_update_signed(run):
    """The update service serves a newer program signed by the publisher. The
    program ends right after the first key; its script (checked byte for byte
    while it waits), run from a program folder whose name holds a "%", puts
    the new file in the program's place, starts it in the working directory
    and removes itself and the temp file. The record of the hand-over,
    written with the script, holds the new version's four numbers for the
    new program to find (this stand-in for it leaves the record alone)."""
    c = Checks()
    new_program = run.update_programs()[PUBLISHER]
    with run.session("self_update_signed", update=PUBLISHER) as s:
        scripts = keep_update_script(s)
        s.start_program("prog 100%")
        hand_over_at_first_key(c, s)
    check_version_check(c, s)
    check_downloads(c, s, [], update_status=0)
    with open(s.exe, "rb") as f:
        c.true("program file holds the signed new program", f.read() == new_program)
    c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
    # One line: the new program ran once, as the program file, and in the
    # working directory (where the marker lies).
    c.equal("marker of the new program", s.read(NEW_VERSION_MARKER),
            (windows_path(s.exe) + "\r\n").encode("utf-8"))
    c.equal("files left in the working directory", s.tree(), {NEW_VERSION_MARKER, HAND_OVER_RECORD})
    c.equal("record of the hand-over", s.read(HAND_OVER_RECORD), NEWER_FILE_VERSION.encode("ascii"))
    c.equal("the script's wait", [(t["argv"], t["status"], t.get("slept"))
                                  for t in s.calls("timeout")],
            [(["timeout", "/t", "2", "/nobreak"], 0, 2)])
    c.equal("update.bat during its wait", scripts, [update_script(s.exe)])
    c.equal("adb and 7z started", s.tool_starts(), [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_self_update_refused(run, name, program, warning=SIGNATURE_WARNING, folder="prog",
                                 read_only=False):
    """The update service serves a program that is unsigned or signed by
    someone else, or a good one that no script could put in the program's
    place (from `folder`, or with the program file read-only): one warning,
    the download is thrown away, no script is written, the program file stays
    as it was and the wizard goes on to the device and the menu."""
    c = Checks()
    with run.session(name, update=program) as s:
        s.put_runtime_files()
        before = s.tree()
        if read_only:
            prog = os.path.join(s.dir, folder)
            os.makedirs(prog)
            shutil.copyfile(run.exe, os.path.join(prog, "quarlix.exe"))
            # Wine shows a file without write permission as read-only.
            os.chmod(os.path.join(prog, "quarlix.exe"), 0o444)
        s.start_program(folder)
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(warning, CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT) + [key()]
               + line(CHECKING_ADB, ADB_CONNECTED) + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [], update_status=0)
    with open(run.exe, "rb") as f:
        old_program = f.read()
    with open(s.exe, "rb") as f:
        c.true("program file unchanged", f.read() == old_program)
    c.equal("program file's permissions", stat.S_IMODE(os.stat(s.exe).st_mode) & 0o222 == 0,
            read_only)
    c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
    c.equal("files in the working directory", s.tree(), before)
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
    c.equal("update scripts run", s.calls("timeout"), [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def refused_update(name, program):
    return name, lambda run: scenario_self_update_refused(run, name, program)


def scenario_self_update_folder_outside_ansi(run):
    """A signed update for a program in a folder whose name the ANSI code page
    cannot hold (Wine answers code page 1252 under LANG=C.UTF-8): no script
    could name the program, so the location warning, and the wizard goes on."""
    return scenario_self_update_refused(run, "self_update_folder_outside_ansi", PUBLISHER,
                                        warning=LOCATION_WARNING, folder=FOLDER_OUTSIDE_ANSI)


def scenario_self_update_read_only_program(run):
    """A signed update for a read-only program file (as archive tools and
    copies from read-only media leave it): the script could neither delete nor
    replace it, so the location warning, and the wizard goes on."""
    return scenario_self_update_refused(run, "self_update_read_only_program", PUBLISHER,
                                        warning=LOCATION_WARNING, read_only=True)


def started_by_script(s):
    """What Wine's trace shows started from the first start of update.bat on.
    Whether it shows the scenario's own starts of the program (from Linux)
    depends on the machine: with Wine's 32-bit part installed, the loader
    starts a 64-bit program as a child of its own, which is traced."""
    started = s.started()
    for i, (_image, cmdline) in enumerate(started):
        if "update.bat" in cmdline.lower():
            return started[i + 1:]
    return []


def program_starts(s):
    """The command lines of every start of the session's program file by the
    update script. Wine's start.exe adds a blank at the end; it is dropped
    here."""
    exe = windows_path(s.exe).lower()
    return [cmdline.rstrip(" ") for image, cmdline in started_by_script(s)
            if image.lower() == exe]


# What the program runs when the update script starts it once more after a
# failed move, as Wine's trace shows its command lines: the console set-up,
# the first pause (its console has no input, so each pause returns at once),
# no version check, the second pause, the device wait and, after the menu
# read got end of input, the exit pause.
ONCE_MORE = ["chcp 65001 >nul", "mode con: cols=68 lines=30 >nul 2>&1", "color 02", "pause >nul",
             "pause >nul", "bin\\adb devices", "pause >nul"]


def once_more(s):
    """The command lines (cmd.exe's) run after the update script started the
    program file, in order."""
    started = started_by_script(s)
    exe = windows_path(s.exe).lower()
    starts = [i for i, (image, _cmdline) in enumerate(started) if image.lower() == exe]
    if not starts:
        return []
    return [cmdline.split(" /c ", 1)[1] for image, cmdline in started[starts[0] + 1:]
            if image.lower().endswith("\\cmd.exe") and " /c " in cmdline]


def hand_over_settled(s):
    """The update script is gone, and the program it started once more has
    read the record of the hand-over and has gone on to its end."""
    tree = s.tree()
    return "update.bat" not in tree and HAND_OVER_RECORD not in tree and once_more(s) == ONCE_MORE


def check_failed_hand_over(c, s, waits, before, old_program):
    """After one hand-over whose move failed: the script waited once, with
    the old program file, the script and the record as they must be; the old
    program was started once more by it (and by nothing else) and, without
    asking the update service, checked the files (all present: no download),
    waited for the device and came to its end through the menu (its warning
    and menu go to a console of its own, which no test reads); the program
    file is unchanged, and the installer, the record and the script are
    gone."""
    c.equal("program file, update.bat and record at the script's wait", waits,
            [(True, update_script(s.exe), NEWER_FILE_VERSION.encode("ascii"))])
    c.equal("the script's wait", [(t["argv"], t["status"]) for t in s.calls("timeout")],
            [(["timeout", "/t", "2", "/nobreak"], 0)])
    c.equal("starts of the program file by the script", program_starts(s),
            ['"%s"' % windows_path(s.exe)])
    c.equal("command lines of the start once more", once_more(s), ONCE_MORE)
    check_version_check(c, s)
    check_downloads(c, s, [], update_status=0)
    c.equal("adb and 7z started (the device wait of the start once more)", s.tool_starts(),
            [("adb", "bin\\adb devices")])
    with open(s.exe, "rb") as f:
        c.true("program file unchanged", f.read() == old_program)
    c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
    c.equal("files in the working directory", s.tree(), before)


def note_script_wait(s, waits, old_program, take_installer=False):
    """A hook for the script's wait: notes what the script finds when it is
    about to move (whether the program file is still the old one, the script,
    the record), and may take the installer away then, as an antivirus
    quarantining it would."""
    def note(_inv):
        with open(s.exe, "rb") as f:
            waits.append((f.read() == old_program, s.read("update.bat"), s.read(HAND_OVER_RECORD)))
        if take_installer:
            os.remove(os.path.join(s.work, INSTALLER_FILE))
    return note


def scenario_update_installer_taken(run):
    """A signed update, and the downloaded installer is taken away (as an
    antivirus quarantines a fresh download) while the update script waits:
    its move fails, the old program file stays as it was, and the script
    starts it once more. That start finds the record of a hand-over to a
    newer version than its own: it warns, removes the record, does not ask
    the update service, and goes on through the file check and the device
    wait to the menu (its console has no input, so its pauses return at once
    and the menu read gets end of input) and ends. No third start."""
    c = Checks()
    with open(run.exe, "rb") as f:
        old_program = f.read()
    with run.session("update_installer_taken", update=PUBLISHER) as s:
        s.put_runtime_files()
        before = s.tree()
        waits = []
        s.before_tool("timeout", note_script_wait(s, waits, old_program, take_installer=True))
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()])
        status, rest = s.console.wait_end()
        settled = wait_for(lambda: hand_over_settled(s), 2 * UPDATE_SCRIPT_TIMEOUT_S)
    check_ended(c, status, rest, after="the first key")
    c.true("the start once more came to its end within %d s"
           % (2 * UPDATE_SCRIPT_TIMEOUT_S), settled)
    check_failed_hand_over(c, s, waits, before, old_program)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_hand_over_program_open(run):
    """A signed update, while a first window of the same program file is
    still open (left at its first pause). A second start hands over; the
    script's move fails (the program file is in use), so it starts the old
    program once more, which reads the record, does not ask the update
    service, removes the installer and the record and goes on to its end
    through the menu: no third start, no second hand-over. Once the first
    window is closed, the next start asks again and hands over, and this time
    the new program is put in place and runs once; the record then names its
    version, for it to find."""
    c = Checks()
    with open(run.exe, "rb") as f:
        old_program = f.read()
    new_program = run.update_programs()[PUBLISHER]
    with run.session("hand_over_program_open", update=PUBLISHER) as s:
        s.put_runtime_files()
        before = s.tree()
        waits = []
        s.before_tool("timeout", note_script_wait(s, waits, old_program))
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE))
        first_window = s.set_aside()
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()])
        status, rest = s.console.wait_end()
        check_ended(c, status, rest, after="the first key", run=" of the second window")
        settled = wait_for(lambda: hand_over_settled(s), 2 * UPDATE_SCRIPT_TIMEOUT_S)
        c.true("the start once more came to its end within %d s"
               % (2 * UPDATE_SCRIPT_TIMEOUT_S), settled)
        check_failed_hand_over(c, s, waits, before, old_program)
        c.true("the first window still waits at its pause", first_window[0].poll() is None)

        s.bring_back(first_window)
        s.close_window()
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()])
        status, rest = s.console.wait_end()
        handed_over = wait_for(
            lambda: NEW_VERSION_MARKER in s.tree() and "update.bat" not in s.tree(),
            UPDATE_SCRIPT_TIMEOUT_S)
    check_ended(c, status, rest, after="the first key", run=" of the start after")
    c.true("the new program ran and the script was gone within %d s" % UPDATE_SCRIPT_TIMEOUT_S,
           handed_over)
    c.equal("update service requests, in all", [(r["path"], r["status"])
                                                for r in s.update.requests],
            [(VERSION_CHECK, 200)] * 2)
    c.equal("program file, update.bat and record at the second script's wait", waits[1:],
            [(True, update_script(s.exe), NEWER_FILE_VERSION.encode("ascii"))])
    with open(s.exe, "rb") as f:
        c.true("program file holds the signed new program", f.read() == new_program)
    c.equal("marker of the new program", s.read(NEW_VERSION_MARKER),
            (windows_path(s.exe) + "\r\n").encode("utf-8"))
    c.equal("record of the hand-over", s.read(HAND_OVER_RECORD), NEWER_FILE_VERSION.encode("ascii"))
    c.equal("files in the working directory", s.tree(),
            before | {NEW_VERSION_MARKER, HAND_OVER_RECORD})
    c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_hand_over_worked(run):
    """What a successful hand-over leaves for the new program: the record
    names the version of the program that now runs (the real quarlix.exe,
    2025.12.2.0), and the service has nothing newer. The program removes the
    record without a word, asks the update service as at every start, and
    the wizard goes on to the menu."""
    c = Checks()
    with run.session("hand_over_worked") as s:
        s.put_runtime_files()
        before = s.tree()
        with open(os.path.join(s.work, HAND_OVER_RECORD), "wb") as f:
            f.write(FILE_VERSION_NOW.encode("ascii"))
        s.start_program()
        s.play(to_the_menu() + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    check_downloads(c, s, [])
    c.equal("files in the working directory", s.tree(), before)
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_self_update_leftover_probe(run, name="self_update_leftover_probe", read_only=False):
    """An earlier build's location probe was left beside the program (killed
    between creating and removing it), read-only when `read_only` (as a copy
    from read-only media or an archive tool leaves it; Windows' DeleteFileW
    refuses such a file). The next signed newer update is still handed over:
    the probe's leftover loses its attribute and is removed first, and no
    probe is left afterwards."""
    c = Checks()
    with run.session(name, update=PUBLISHER) as s:
        prog = os.path.join(s.dir, "prog")
        os.makedirs(prog)
        shutil.copyfile(run.exe, os.path.join(prog, "quarlix.exe"))
        probe = os.path.join(prog, "quarlix_update_probe.tmp")
        with open(probe, "wb"):
            pass
        if read_only:
            # Wine shows a file without write permission as read-only.
            os.chmod(probe, 0o444)
        s.start_program()
        hand_over_at_first_key(c, s)
    with open(s.exe, "rb") as f:
        c.true("program file holds the signed new program",
               f.read() == run.update_programs()[PUBLISHER])
    c.equal("program folder", sorted(os.listdir(prog)), ["quarlix.exe"])
    c.true("the log says the leftover probe was removed",
           "update check: quarlix_update_probe.tmp left beside the program is removed"
           in (s.read("quarlix.log") or b"").decode("utf-8", "replace"))
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_self_update_read_only_probe(run):
    return scenario_self_update_leftover_probe(run, "self_update_read_only_probe",
                                               read_only=True)


def log_text(s):
    return (s.read("quarlix.log") or b"").decode("utf-8", "replace")


def keep_log(s):
    """The log of a working folder on a volume that goes with the scenario,
    kept beside the session's other records for a look afterwards."""
    with open(os.path.join(s.dir, "quarlix.log"), "wb") as f:
        f.write(s.read("quarlix.log") or b"")


def play_folder_in_the_way(run, name, folder, logged):
    """A folder (the user's, with a file in it) stands at `folder`, one of
    the names the update needs, and the service offers a newer signed
    program. Right after the first key the location warning, no request to
    the update service, nothing fetched and nothing left (no installer, no
    script), the folder and the program file as they were, the wizard on to
    the menu, and the log says each of `logged`."""
    c = Checks()
    with run.session(name, update=PUBLISHER) as s:
        s.put_runtime_files()
        os.makedirs(os.path.join(s.work, folder))
        with open(os.path.join(s.work, folder, "notes.txt"), "wb") as f:
            f.write(b"the user's own\r\n")
        before = s.tree()
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(LOCATION_WARNING, CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT) + [key()]
               + line(CHECKING_ADB, ADB_CONNECTED) + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    c.equal("update service requests", s.update.requests, [])
    c.equal("download command lines", [p["cmdline"] for p in s.calls("powershell")], [])
    c.equal("files in the working directory", s.tree(), before)
    c.equal("the folder's file", s.read(folder + "\\notes.txt"), b"the user's own\r\n")
    with open(run.exe, "rb") as f:
        old_program = f.read()
    with open(s.exe, "rb") as f:
        c.true("program file unchanged", f.read() == old_program)
    c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
    for text in logged:
        c.true("the log says: " + text, text in log_text(s))
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
    c.equal("update scripts run", s.calls("timeout"), [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_update_record_folder(run):
    """A folder stands at the hand-over record's name: no hand-over could be
    recorded, so none is tried (play_folder_in_the_way)."""
    return play_folder_in_the_way(
        run, "update_record_folder", HAND_OVER_RECORD,
        ["update check: not made, quarlix_update.pending is in the way (a folder)"])


def scenario_installer_temp_folder(run):
    """A folder with a file in it stands at the installer's temp name,
    quarlix_installer.tmp.tmp: no download could write there, so none is
    tried, as for a folder at the installer's own name (play_folder_in_the_way).
    Before, every start's update check failed with "status 1" and nothing
    else."""
    return play_folder_in_the_way(
        run, "installer_temp_folder", INSTALLER_FILE + ".tmp",
        ["quarlix_installer.tmp.tmp: a folder that cannot be removed, in the download's way",
         "update check: not made, quarlix_installer.tmp.tmp is in the way (a folder)"])


# The drive letter of the file system of its own that a volume scenario
# mounts.
OWN_DRIVE = "e"
OWN_VOLUME_SIZE = "64m"


@contextlib.contextmanager
def own_volume(run, folder):
    """A small tmpfs at `folder`: a file system of its own, as a second
    volume is on Windows, with the drive letter OWN_DRIVE in the run's prefix.
    Wine 8 reports for a file the serial number of the drive whose root lies
    nearest above it on the same Linux file system (the drive's letter in the
    top byte: E: gives 45000000), so two drive letters on one file system
    can report one volume, and a folder of Z: that is a second drive's root
    reports that drive; a tmpfs holds apart whatever is in it. Mounting needs
    root."""
    os.makedirs(folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + OWN_VOLUME_SIZE, "tmpfs",
                              folder], capture_output=True, text=True)
    if mounted.returncode != 0:
        raise Failure("cannot mount a tmpfs at %s (it needs root): %s"
                      % (folder, mounted.stderr.strip()))
    try:
        with drive_letter(run.wine, OWN_DRIVE, folder):
            yield
    finally:
        subprocess.run(["umount", "-l", folder], capture_output=True)


def copy_program(s, path):
    """The session's quarlix.exe at `path` (a Linux path), as the session's
    program file."""
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(s.program_image())
    s.exe = path


def play_location_refused(c, s, before):
    """A signed newer update that no script may put in place: the warning
    after the first key, the download thrown away, no script, the program
    file as it was, and the wizard on to the menu."""
    s.play(banner() + line(PAUSE_OFFLINE) + [key()]
           + line(LOCATION_WARNING, CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT) + [key()]
           + line(CHECKING_ADB, ADB_CONNECTED) + quit_from_menu())
    status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    check_version_check(c, s)
    with open(s.exe, "rb") as f:
        c.true("program file unchanged", f.read() == s.program_image())
    c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
    c.equal("files in the working directory", s.tree(), before)
    c.equal("update scripts run", s.calls("timeout"), [])


def scenario_self_update_other_volume(run):
    """The program lies on a drive of its own (E:, a tmpfs), the working
    folder on Z:. A signed newer update: the script's move would copy across
    volumes, so the location warning and the wizard goes on. The log names
    both volumes' serial numbers as Wine reported them."""
    c = Checks()
    name = "self_update_other_volume"
    volume = os.path.join(run.dir, name + "-volume")
    with own_volume(run, volume), run.session(name, update=PUBLISHER) as s:
        s.put_runtime_files()
        before = s.tree()
        copy_program(s, os.path.join(volume, "prog", "quarlix.exe"))
        s.start(["%s:\\prog\\quarlix.exe" % OWN_DRIVE.upper()])
        play_location_refused(c, s, before)
    c.true("the log names two volumes",
           "update check: location refused, the program lies on volume 45000000, the working "
           "folder on volume 5A000000" in log_text(s))
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_self_update_same_volume_two_names(run):
    """One volume under two names: the working folder is E:\\work on a
    drive of its own (a tmpfs), and the program is started as a file of Z:
    that lies on that same tmpfs. The serial numbers agree, so the update is
    handed over, and the script's move (a rename on that file system) puts
    the new program in place."""
    c = Checks()
    name = "self_update_same_volume_two_names"
    volume = os.path.join(run.dir, name + "-volume")
    with own_volume(run, volume), run.session(name, update=PUBLISHER) as s:
        s.work = os.path.join(volume, "work")
        os.makedirs(s.work)
        s.put_runtime_files()
        copy_program(s, os.path.join(volume, "prog", "quarlix.exe"))
        s.start([windows_path(s.exe)])
        hand_over_at_first_key(c, s)
        with open(s.exe, "rb") as f:
            c.true("program file holds the signed new program",
                   f.read() == run.update_programs()[PUBLISHER])
        c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
        c.equal("record of the hand-over", s.read(HAND_OVER_RECORD),
                NEWER_FILE_VERSION.encode("ascii"))
        log = log_text(s)
        keep_log(s)
    c.true("the log shows the working folder on E: and the program on Z:",
           "working folder: %s:\\work\r\n" % OWN_DRIVE.upper() in log
           and "program: %s\r\n" % windows_path(s.exe) in log)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_self_update_junction_other_volume(run):
    """The working folder is a link (a junction, on Windows) onto a drive of
    its own (a tmpfs), reached by its name on Z:, where the program lies too.
    By name both are on Z:; by what the opened folder reports, the working
    folder is on another volume, where the script's move would copy. So the
    location warning at once, and the wizard goes on."""
    c = Checks()
    name = "self_update_junction_other_volume"
    volume = os.path.join(run.dir, name + "-volume")
    with own_volume(run, volume), run.session(name, update=PUBLISHER) as s:
        os.makedirs(os.path.join(volume, "work"))
        os.rmdir(s.work)
        os.symlink(os.path.join(volume, "work"), s.work)
        s.put_runtime_files()
        before = s.tree()
        s.start_program()
        play_location_refused(c, s, before)
        log = log_text(s)
        keep_log(s)
    c.true("the log shows the working folder by its name on Z:",
           "working folder: %s\r\n" % windows_path(s.work) in log)
    c.true("the log names two volumes",
           "update check: location refused, the program lies on volume 5A000000, the working "
           "folder on volume 45000000" in log)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures
