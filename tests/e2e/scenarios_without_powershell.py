"""Scenarios of a computer where PowerShell cannot download: the stand-in
PowerShell exits with status 1 and writes nothing, as it does where an
antivirus blocks it or constrained language mode refuses WebClient. The
program then fetches each file itself, through Wine's WinINet, from the same
nginx file store and update service; the update service's certificate is
trusted by Wine for the run (its CA in the bundle Wine reads) unless a
scenario says otherwise."""

import os
import time

import bridge
from e2e_checks import (Checks, check_ended, check_files_left, check_no_temp_files,
                        check_runtime_files)
from e2e_program import (CHECKING_FILES, EXIT_PROMPT, INSTALLER_FILE, PAUSE_OFFLINE, PUBLISHER,
                         RUNTIME_FILES, USER_AGENT, VERSION_CHECK)
from e2e_wine import banner, key, line, quit_from_menu, to_the_menu
from hostile_store import ENDLESS, HALF
from scenarios_self_update import hand_over_at_first_key
from scenarios_watch import (SIZE_STOP_S, STALL_WINDOW_S, failed_row, run_to_row_stop,
                             timed_log)

SKIPPED = "download: PowerShell skipped for the rest of this run"
FETCHING_WITHOUT = "download: PowerShell ended with status 1; fetching it without PowerShell"
# A stalled own download ends by the client's read time-out (30 s) or by the
# watch (60 s), whichever comes first. Under Wine the watch's stop then waits
# its whole second for a read that closing its handle does not cancel.
STALL_LATEST_S = STALL_WINDOW_S + 2.5 + 1


def block_powershell(s):
    """Every PowerShell the program starts exits with status 1 at once and
    writes nothing; the bridge still records each start."""
    work = s.bridge.dispatch

    def dispatch(inv):
        if inv.tool == "powershell":
            return bridge.Result(1)
        return work(inv)

    s.bridge.dispatch = dispatch


def log_texts(s):
    return [text for _ms, text in timed_log(s)]


def scenario_powershell_blocked_first_run(run):
    """A first run where PowerShell fails every time: the version check and
    row 1 are tried through PowerShell, then every file comes through the
    program's own download, checked as always, and the run reaches the menu.
    PowerShell is started exactly twice."""
    c = Checks()
    with run.session("powershell_blocked_first_run") as s:
        block_powershell(s)
        s.start_program()
        started = time.time()
        s.play(to_the_menu() + quit_from_menu())
        took = time.time() - started
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    c.equal("PowerShell starts", len(s.calls("powershell")), 2)
    c.equal("update service requests", [(r["path"], r["user_agent"]) for r in s.update.requests],
            [(VERSION_CHECK, USER_AGENT)])
    c.equal("file store requests", [(r["path"], r["user_agent"], r["status"])
                                    for r in s.store.requests],
            [(remote, USER_AGENT, 200) for _local, remote in RUNTIME_FILES])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    check_files_left(c, s)
    texts = log_texts(s)
    c.equal("log: PowerShell failures followed by the own download",
            texts.count(FETCHING_WITHOUT), 2)
    c.equal("log: the switch", texts.count(SKIPPED), 1)
    c.equal("log: HTTP 200 for each row", texts.count("download: HTTP 200"), 8)
    c.true("log: the version check's 404 by the own download",
           "update check: no program received, HTTP 404" in texts)
    c.true("the run took %.1f s, want under 60 s" % took, took < 60)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_powershell_blocked_row_404(run):
    """PowerShell blocked and the store without row 5: the own download
    gets the 404 too, and the run stops with "下载必要的运行文件失败5", as
    when PowerShell fails it."""
    c = Checks()
    remote = RUNTIME_FILES[4][1]
    with run.session("powershell_blocked_row_404", store_status={remote: 404}) as s:
        block_powershell(s)
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, failed_row(5), EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    check_ended(c, status, rest, want=1)
    c.equal("file store requests", [(r["path"], r["status"]) for r in s.store.requests],
            [(r, 200) for _l, r in RUNTIME_FILES[:4]] + [(remote, 404)])
    check_runtime_files(c, s, range(1, 5))
    check_no_temp_files(c, s)
    check_files_left(c, s, range(1, 5))
    c.true("log: the own download's 404", "download: HTTP 404" in log_texts(s))
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_powershell_blocked_update(run):
    """PowerShell blocked and a signed update on offer over HTTPS: the
    program fetches it itself, checks its signature and version, and hands
    over to update.bat as always (exit status 0 after the banner)."""
    c = Checks()
    new_program = run.update_programs()[PUBLISHER]
    with run.session("powershell_blocked_update", update=PUBLISHER) as s:
        block_powershell(s)
        s.start_program()
        hand_over_at_first_key(c, s)
        texts = log_texts(s)
    c.equal("PowerShell starts", len(s.calls("powershell")), 1)
    c.equal("update service requests", [r["status"] for r in s.update.requests], [200])
    with open(s.exe, "rb") as f:
        c.true("program file holds the signed new program", f.read() == new_program)
    c.true("log: fetched without PowerShell", FETCHING_WITHOUT in texts and SKIPPED in texts)
    c.true("log: handed over, %r" % texts[-6:],
           any(t.startswith("update check: handed over to update.bat") for t in texts))
    return c.failures


def scenario_powershell_blocked_untrusted_update(run):
    """The same, but the update service's certificate comes from a CA the
    computer does not trust: WinINet refuses it, no update, and the run goes
    on to the file check and the menu."""
    c = Checks()
    run.trust_in_wine(False)
    try:
        with run.session("powershell_blocked_untrusted_update", update=PUBLISHER) as s:
            block_powershell(s)
            s.put_runtime_files()
            s.start_program()
            s.play(to_the_menu() + quit_from_menu())
            status, rest = s.console.wait_end()
            texts = log_texts(s)
    finally:
        run.trust_in_wine(True)
    check_ended(c, status, rest)
    c.equal("update service requests", s.update.requests, [])
    c.true("log: the request refused for its certificate, %r"
           % [t for t in texts if t.startswith("download: request failed")],
           any(t.startswith("download: request failed, 120") for t in texts))
    c.true("log: no switch", SKIPPED not in texts)
    c.true("no installer left", not os.path.exists(os.path.join(s.work, INSTALLER_FILE)))
    check_no_temp_files(c, s)
    return c.failures


def blocked_and_stopped(run, name, row, kind, stop, min_s, max_s):
    """PowerShell blocked; the store answers `row` the hostile `kind` way.
    The own download is stopped as a PowerShell one is, with the row's fatal
    stop, nothing left running and no temp file."""
    c = Checks()
    s, seen = run_to_row_stop(c, run, name, row, kind, max_s, prepare=block_powershell)
    c.true("the fatal stop showed %.1f s after the file check began, want %.1f to %.1f s"
           % (seen, min_s, max_s + 1), min_s - 1 <= seen <= max_s + 1)
    texts = log_texts(s)
    stops = [t for t in texts if stop(t)]
    c.true("log: the own download's end, %r" % texts[-12:], len(stops) == 1)
    # The version check's 404, then the row's own download.
    c.true("log: PowerShell tried for the version check and the row",
           texts.count(FETCHING_WITHOUT) == 2)
    ended = [t for t in texts if t.startswith("download: the request ended")]
    if ended:
        ms = int(ended[0].split()[4])
        c.true("the request ended %d ms after its stop, want at most 1000" % ms, ms <= 1000)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_powershell_blocked_endless_row(run):
    """Row 4 answered with zeros for ever, PowerShell blocked: the own
    download is stopped just past the pinned size."""
    pinned = format(len(run.store[RUNTIME_FILES[3][0]]), ",")
    return blocked_and_stopped(
        run, "powershell_blocked_endless_row", 4, ENDLESS,
        lambda t: t.startswith("download: stopped: ") and t.endswith(
            "bytes, more than the %s pinned" % pinned), 0, SIZE_STOP_S)


def scenario_powershell_blocked_half_then_silence(run):
    """Row 5 half at once, then nothing, PowerShell blocked: the own download
    ends by its read time-out (or the watch), with fatal stop 5."""
    return blocked_and_stopped(
        run, "powershell_blocked_half_then_silence", 5, HALF,
        lambda t: (t.startswith("download: stopped: 0 KiB in the last 60 s")
                   or t.startswith("download: request failed")
                   or t.startswith("download: HTTP 200, ")), 25, STALL_LATEST_S)
