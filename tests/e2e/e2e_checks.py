"""The checks the scenarios share: a collector of failures, and what the
peers must have seen of a start (downloads, version check, runtime files) and
of a flash (tools started, device services and how each ended, the device
after). What they say about adb comes from Wine's process trace, the
simulated device's own record and the console, never from the bridge, so
that they hold for either adb client."""

import os
import re

import adb_device
import e2e_adb
from e2e_program import (DOWNLOAD_LINE, EDITION, FILE_VERSION_NOW, RUNTIME_FILES, USER_AGENT,
                         VERSION_CHECK, as_child_sees, in_run_order)
from e2e_store import zip_files
from e2e_wine import windows_path


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got == want:
            return
        detail = ""
        if isinstance(got, list) and isinstance(want, list):
            for i, (g, w) in enumerate(zip(got, want)):
                if g != w:
                    detail = "\n      first difference, item %d:\n      got  %r\n      want %r" % (
                        i, g, w)
                    break
            else:
                detail = "\n      got %d items, want %d" % (len(got), len(want))
        self.failures.append("%s:\n      got  %r\n      want %r%s" % (what, got, want, detail))

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)


def check_ended(c, status, rest, want=0, after="the exit prompt", run=""):
    """The program (in the session's run `run`, if it ran more than once)
    ended with status `want` and printed nothing after `after`."""
    c.equal("exit status" + run, status, want)
    c.equal("output after %s%s" % (after, run), rest, b"")


def check_files_left(c, s, rows=range(1, 9)):
    """The working directory holds the runtime files of `rows` (1-based, table
    order) in their folders, and nothing else."""
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {RUNTIME_FILES[r - 1][0].replace("\\", "/") for r in rows})


def check_downloads(c, s, rows, failed_row=None, update_status=1):
    """The file store saw `rows` (1-based, table order) and nothing else, each
    asked for by our User-Agent; every fetch went through the exact download
    line, into the row's temp file. The version check comes first and fails
    (status 1) unless the scenario serves an update. A download that
    PowerShell failed is asked for once more by the program's own download
    (the 404 of `failed_row`)."""
    want = []
    for r in rows:
        want += [RUNTIME_FILES[r - 1][1]] * (2 if r == failed_row else 1)
    c.equal("file store requests", [r["path"] for r in s.store.requests], want)
    c.equal("file store User-Agents", {r["user_agent"] for r in s.store.requests},
            {USER_AGENT} if rows else set())
    answers = []
    for r in rows:
        answers += [404, 404] if r == failed_row else [200]
    c.equal("file store answers", [r["status"] for r in s.store.requests], answers)
    want_lines = [as_child_sees(DOWNLOAD_LINE % ("https://127.0.0.1" + VERSION_CHECK,
                                                  "quarlix_installer.tmp.tmp"))]
    for r in rows:
        local, remote = RUNTIME_FILES[r - 1]
        want_lines.append(as_child_sees(DOWNLOAD_LINE % ("http://127.0.0.1:88" + remote,
                                                         local + ".tmp")))
    calls = s.calls("powershell")
    c.equal("download command lines", [p["cmdline"] for p in calls], want_lines)
    c.equal("download statuses", [p["status"] for p in calls],
            [update_status] + [1 if r == failed_row else 0 for r in rows])


def check_version_check(c, s):
    """The update service was asked for the version: once when PowerShell
    fetched an update (200), twice when it offered nothing (PowerShell's 404
    is followed by the program's own download)."""
    offered = bool(s.update.requests) and s.update.requests[0]["status"] == 200
    c.equal("update service requests",
            [(r["path"], r["user_agent"]) for r in s.update.requests],
            [(VERSION_CHECK, USER_AGENT)] * (1 if offered else 2))


def check_runtime_files(c, s, rows):
    for r in rows:
        local = RUNTIME_FILES[r - 1][0]
        c.true("%s holds the store's bytes" % local, s.read(local) == s.files[local])


def check_no_temp_files(c, s):
    c.equal("temp files left", sorted(p for p in s.tree() if p.endswith(".tmp")), [])


def check_flash_calls(c, s, table, since=(0, 0)):
    """After one device check, the profile's command lines started 7-Zip and
    adb exactly, in the order the flash runs them, and the device was asked
    each adb step's service, in that order, and saw each one through (from
    where Session.progress() was at `since`). 7-Zip's own status shows in
    what reached the device."""
    rows = [row for row in in_run_order(table) if row[2]]
    want = [("adb", "bin\\adb devices")]
    want += [(argv[0][4:], as_child_sees(text)) for _step, text, argv in rows]
    c.equal("adb and 7z started", s.tool_starts()[since[1]:], want)
    c.equal("asked of the device, and how each ended", s.device.endings()[since[0]:],
            [(service, "done") for service in device_services(in_run_order(table))])


def pushed_entry(s, entry):
    """A device file's snapshot entry once the session's adb client has
    pushed the same bytes over it: the real client asks for mode 0666,
    Debian's sends the local file's mode (the same as the device's here)."""
    mode = e2e_adb.PUSHED_MODE[s.client]
    return entry if mode is None else (entry[0], mode, entry[2])


def device_services(table, steps=None):
    """What the device must have been asked, step by step: every shell
    command exactly as typed in the profile (quotes and backticks included),
    and one sync session per push."""
    services = []
    for step, _text, argv in table:
        if argv and argv[0] == "bin\\adb" and (steps is None or step in steps):
            services.append("shell:" + argv[2] if argv[1] == "shell" else "sync:")
    return services


def check_device_flashed(c, s, before, after, payload, archive, pagetab_from, pagetab_to,
                         rebooted=True):
    """The device holds the profile's main program (mode 755) and the
    archive's UI files; exactly the settings files that held `pagetab_from`
    now hold `pagetab_to` instead and are otherwise unchanged; the nv item is
    set and saved; the root was remounted once and the device rebooted; and
    nothing else on it changed."""
    files = after["files"]
    c.equal("/sbin/zte_mifi", files.get("/sbin/zte_mifi"),
            adb_device.file_entry(s.run.store[payload], 0o755))
    ui = zip_files(s.run.store[archive])
    c.equal("/etc_ro/mmi files", {name: files.get("/etc_ro/mmi/" + name, (None,) * 3)[2]
                                  for name in ui}, ui)
    settings = [p for p, entry in before["files"].items()
                if p.startswith("/etc_ro/default/") and entry[0] == "file"]
    edited = []
    for path in sorted(settings):
        old = s.device_before_bytes[path]
        want = old.replace(pagetab_from.encode() + b"\n", pagetab_to.encode() + b"\n")
        if want != old:
            edited.append(path)
        c.equal("%s after the flash" % path, s.device_file(path), want)
    c.true("some settings files held the line before", edited)
    nv_want = dict(before["nv_saved"], mmi_show_pagetab=pagetab_to.split("=", 1)[1])
    c.equal("nv store, saved", after["nv_saved"], nv_want)
    c.equal("nv store, in use after the restart", after["nv_ram"], nv_want)
    c.equal("remounts", after["mount_log"][len(before["mount_log"]):], ["-o remount,rw /"])
    c.equal("reboots", after["reboot_log"][len(before["reboot_log"]):],
            ["reboot"] if rebooted else [])
    ui_paths = {"/etc_ro/mmi/" + name for name in ui}
    ui_paths |= {os.path.dirname(p) for p in ui_paths}
    allowed = ({"/sbin/zte_mifi", "/etc/nv/ram", "/etc/nv/saved", "/var/log/mount.log",
                "/var/log/reboot.log"} | set(edited) | ui_paths)
    c.equal("other changes on the device",
            [p for p in adb_device.changed_paths(before, after) if p not in allowed], [])


def log_blocks(c, data):
    """quarlix.log's bytes as its blocks, each a list of lines: the four
    header lines as they are, then the text of each timed line without its
    milliseconds. The file must be UTF-8 without a byte order mark, every
    line ending in CR LF."""
    c.true("the log starts with no byte order mark", not data.startswith(b"\xef\xbb\xbf"))
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        c.failures.append("the log is not UTF-8: %s" % e)
        return []
    c.true("the log ends with a whole line", text == "" or text.endswith("\r\n"))
    lines = text.split("\r\n")[:-1] if text else []
    c.true("no line feed without its carriage return in the log",
           all("\n" not in line and "\r" not in line for line in lines))
    blocks = []
    # The block of each run's tag: two windows' lines may alternate, and
    # each line belongs to the block whose header names its tag.
    by_tag = {}
    for line in lines:
        if line.startswith("=== "):
            blocks.append([line])
            tag = re.search(r", lines tagged ([0-9a-f]{4})$", line)
            if tag:
                by_tag[tag.group(1)] = blocks[-1]
        elif not blocks:
            c.failures.append("a line before the first block's header: %r" % line)
        else:
            # The milliseconds, then the tag the block's header names; a
            # header's other lines have no tag.
            match = re.fullmatch(r" *[0-9]+ ([0-9a-f]{4}) (.*)", line)
            block = by_tag.get(match.group(1)) if match else None
            if block is not None and len(block) >= 4:
                block.append(match.group(2))
            elif len(blocks[-1]) < 4:
                blocks[-1].append(line)
            else:
                c.failures.append("not a timed line of a block's tag: %r" % line)
                blocks[-1].append(line)
    return blocks


def check_log_header(c, block, s):
    """The header: local time with its offset, version and edition, Windows
    version and code pages (Wine's, under LANG=C.UTF-8), the working folder
    and the program's full path."""
    c.true("header line %r" % block[0], re.fullmatch(
        r"=== [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{2}:[0-9]{2}, "
        r"Quarlix %s, %s, process [0-9]+, lines tagged [0-9a-f]{4}"
        % (re.escape(FILE_VERSION_NOW), EDITION), block[0]) is not None)
    c.true("system line %r" % block[1], re.fullmatch(
        r"Windows [0-9]+\.[0-9]+ build [0-9]+, ANSI code page 1252, OEM code page 437",
        block[1]) is not None)
    c.equal("working folder line", block[2], "working folder: " + windows_path(s.work))
    c.equal("program line", block[3], "program: " + windows_path(s.exe))


def logged_commands(block):
    """The command lines a block names, in order, each with the text of the
    status line after it (None when the command never returned)."""
    commands = []
    for i, text in enumerate(block):
        for kind in ("run: ", "pipe: "):
            if text.startswith(kind):
                status = None
                for later in block[i + 1:]:
                    if later.startswith("status "):
                        status = re.sub(r" after [0-9]+ ms$", "", later)
                        break
                    if later.startswith(("run: ", "pipe: ")):
                        break
                commands.append((text[len(kind):], status))
    return commands


def logged_flash(block):
    """(step, command line, status text) of each flash step a block names,
    in order; the status is None when the command never returned."""
    steps = []
    for i, text in enumerate(block):
        match = re.fullmatch(r"flash step ([0-9]+)", text)
        if not match or i + 1 >= len(block) or not block[i + 1].startswith("run: "):
            continue
        status = None
        for later in block[i + 2:]:
            if later.startswith("status "):
                status = re.sub(r" after [0-9]+ ms$", "", later)
                break
            if later.startswith(("run: ", "pipe: ", "flash step ")):
                break
        steps.append((int(match.group(1)), block[i + 1][len("run: "):], status))
    return steps


def check_log_flash(c, s, block, table, failed=None, services_since=0):
    """The block names the profile's steps in the order the flash ran them,
    each with its command line exactly as the program ran it and a status,
    up to the step that failed: 0 for each step before it, not 0 for it (its
    value is the adb client's own). The adb commands that worked are the ones
    the device saw, in the same order; only the device's services from
    `services_since` on count (an earlier run's are not this block's)."""
    ran = in_run_order(table, last=failed or 11)
    if failed is not None and failed < 7:
        ran.append([row for row in table if row[0] == 7][0])
    logged = logged_flash(block)
    c.equal("flash steps and command lines in the log", [(step, text) for step, text, _ in logged],
            [(step, text) for step, text, _argv in ran])
    want = []
    for step, _text, argv in ran:
        if argv is None:
            want.append(None)  # rd: cmd.exe's own status, whatever it is
        else:
            want.append("failed" if step == failed else "status 0")
    got = []
    for (_step, _text, status), w in zip(logged, want):
        if w is None:
            got.append(None)
        elif w == "failed" and re.fullmatch(r"status -?[1-9][0-9]*", status or ""):
            got.append("failed")
        else:
            got.append(status)
    c.equal("flash step statuses in the log", got, want)
    c.true("every flash step has a status in the log",
           all(re.fullmatch(r"status -?[0-9]+", status or "") for _s, _t, status in logged))
    by_text = {text: argv for _step, text, argv in table}
    services = []
    for _step, text, status in logged:
        argv = by_text.get(text)
        if argv and argv[0] == "bin\\adb" and status == "status 0":
            services.append("shell:" + argv[2] if argv[1] == "shell" else "sync:")
    c.equal("adb commands that worked in the log, against what the device saw", services,
            s.device.services[services_since:])
    if failed is None:
        c.true("the flash's last line",
               "flash: steps 1 to 3, 5, 6, 8 to 10 and the reboot command returned 0 (4 and 7 "
               "clear mmi, their status is not looked at)" in block)
    else:
        c.true("the failed step in the log",
               any(re.fullmatch(r"flash: step %d failed with status -?[1-9][0-9]*; the device is "
                                r"not rebooted" % failed, line) for line in block))


def check_log_downloads(c, block, targets):
    """The block's downloads, in order, after the version check's: each
    target fetched and put in place."""
    c.equal("downloads in the log",
            [t[len("download of "):] for t in block if t.startswith("download of ")],
            ["quarlix_installer.tmp"] + list(targets))
    c.equal("downloads fetched and put in place",
            [t for t in block if t.startswith(("download: fetched", "replace of "))],
            [x for target in targets
             for x in ("download: fetched", "replace of %s: in place" % target)])


def read_log(s):
    path = os.path.join(s.work, "quarlix.log")
    if not os.path.isfile(path):
        return b""
    with open(path, "rb") as f:
        return f.read()
