"""The checks the scenarios share: a collector of failures, and what the
peers must have seen of a start (downloads, version check, runtime files) and
of a flash (tools started, device services and how each ended, the device
after). What they say about adb comes from Wine's process trace, the
simulated device's own record and the console, never from the bridge, so
that they hold for either adb client."""

import os

import adb_device
import e2e_adb
from e2e_program import (DOWNLOAD_LINE, RUNTIME_FILES, USER_AGENT, VERSION_CHECK, as_child_sees,
                         in_run_order)
from e2e_store import zip_files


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
    (status 1) unless the scenario serves an update."""
    want = [RUNTIME_FILES[r - 1][1] for r in rows]
    c.equal("file store requests", [r["path"] for r in s.store.requests], want)
    c.equal("file store User-Agents", {r["user_agent"] for r in s.store.requests},
            {USER_AGENT} if rows else set())
    c.equal("file store answers", [r["status"] for r in s.store.requests],
            [404 if r == failed_row else 200 for r in rows])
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
    c.equal("update service requests",
            [(r["path"], r["user_agent"]) for r in s.update.requests],
            [(VERSION_CHECK, USER_AGENT)])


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
