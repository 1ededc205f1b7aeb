#!/usr/bin/env python3
"""End-to-end runs of quarlix.exe under Wine, driven through its console.

Each scenario gets a fresh working directory and real peers around it:
  - nginx on 127.0.0.1:88 as the file store and on 127.0.0.1:443 (TLS, a CA
    made for the run and trusted by the bridge only) as the update service,
    both published with the maker's tools (tools/make-file-store,
    tools/make-update-service); by default the service offers only the running
    version, so the version check answers 404;
  - a simulated legacy adb device (adb_device.py: busybox in a chroot of a
    device-like root) and a real adb server of the session's own, connected to
    it; the program's bin\adb.exe is the real Windows adb where this machine
    runs 32-bit programs, and elsewhere a stand-in that reaches Debian's adb
    client through the bridge (e2e_adb.py; --adb chooses);
  - the bridge for the stand-in programs (bridge.py, standin.c) of PowerShell
    and timeout, and of adb where the stand-in is used; bin\7z.exe is the
    real 7-Zip for Windows (tools/fetch-windows-peers);
  - for the scenarios of the download watch, hostile_store.py behind nginx,
    answering some paths as a broken server or a failing line would;
  - `wine quarlix.exe` started in the working directory, with Wine's process
    trace on, which shows every program started and its command line.
The console is driven like a person would: a key or the menu line is sent only
once the prompt before it has appeared, and every wait has a time limit; a hung
run is killed with `wineserver -k`. The checks look at what the peers saw (the
access logs, the device's services, the programs Wine started) and at the state
left behind (the working directory, the device's files, settings and nv store).

Usage:
  run_e2e.py --make-store DIR          write the stand-in file store and
                                       DIR/runtime.sha256, then stop
  run_e2e.py --exe build-win/quarlix.exe --store DIR
                                       run every scenario against the program
                                       (configured with DIR/runtime.sha256)
  run_e2e.py --standin-only            check only the stand-in and the bridge
  --adb real|bridge|auto               the adb client (auto, the default: the
                                       real one where this machine runs 32-bit
                                       programs); the store must serve its rows
The program may also be named by QUARLIX_EXE. Without --store a fresh store is
made for the run; it is byte for byte the one --make-store writes, as long as
standin.c and the compiler are unchanged.

Scenarios run with the run's client, except those that need a device state
the real adb server never shows (they keep the bridge) and those that only
the real client can show (left out with the bridge). Before its summary a run
says how the scenarios with the real Windows adb went.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree

import e2e_adb  # noqa: E402
from e2e_base import REPO, Failure  # noqa: E402
from e2e_device import describe_device  # noqa: E402
from e2e_program import FILE_STORE_PORT  # noqa: E402
from e2e_session import Run, hold_ports  # noqa: E402
from e2e_store import build_standin, make_store, warn_unless_pinned  # noqa: E402
from e2e_wine import PROMPT_TIMEOUT_S  # noqa: E402
from scenarios_device_wait import (  # noqa: E402
    scenario_second_device_then_menu, scenario_two_devices_then_menu,
    scenario_unauthorized_offline_then_device)
from scenarios_flash import (  # noqa: E402
    scenario_damaged_ui_archive, scenario_flash_device_lost, scenario_flash_reboot_lost,
    scenario_link_lost_during_nv_save, scenario_push_refused_device_there,
    scenario_flash_shell_step_lost, scenario_fresh_menu_1_then_menu_2,
    scenario_link_lost_during_push, scenario_link_lost_during_shell, scenario_menu_end_of_input,
    scenario_read_only_folder_menu_1, scenario_stale_mmi_menu_2)
from scenarios_without_powershell import (  # noqa: E402
    scenario_powershell_blocked_endless_row, scenario_powershell_blocked_first_run,
    scenario_powershell_blocked_half_then_silence, scenario_powershell_blocked_row_404,
    scenario_powershell_blocked_untrusted_update, scenario_powershell_blocked_update)
from scenarios_log import (  # noqa: E402
    scenario_log_disk_full, scenario_log_kill_in_device_wait, scenario_log_old_name_folder,
    scenario_log_read_only, scenario_log_rotated, scenario_log_rotated_long_folder,
    scenario_log_two_windows)
from scenarios_harness import (  # noqa: E402
    scenario_seven_zip_through_cmd, scenario_standin_through_cmd)
from scenarios_provisioning import (  # noqa: E402
    scenario_adb_empty_healed, scenario_adb_folder_aside, scenario_adb_folder_at_row_1,
    scenario_adb_held_repinned,
    scenario_adb_present_dll_missing, scenario_adb_server_held_repinned,
    scenario_row_only_aside_offline, scenario_row_temp_empty_folder, scenario_store_404_row_5,
    scenario_store_tampered_row_6, scenario_system_folder_refused, scenario_temp_at_drive_root,
    scenario_temp_at_profile_folder, scenario_temp_folder_refused,
    scenario_window_closed_mid_download)
from scenarios_self_update import (  # noqa: E402
    refused_update, scenario_hand_over_program_open, scenario_hand_over_worked,
    scenario_installer_temp_folder,
    scenario_self_update_folder_outside_ansi, scenario_self_update_junction_other_volume,
    scenario_self_update_leftover_probe, scenario_self_update_other_volume,
    scenario_self_update_read_only_probe, scenario_self_update_read_only_program,
    scenario_self_update_same_volume_two_names, scenario_self_update_signed,
    scenario_update_installer_taken, scenario_update_record_folder)
from scenarios_watch import (  # noqa: E402
    scenario_bridge_download_as_it_comes, scenario_watch_endless_installer,
    scenario_watch_endless_row, scenario_watch_half_then_silence, scenario_watch_slow_steady,
    scenario_watch_narrow_terminal, scenario_watch_slow_update_check, scenario_watch_terminal,
    scenario_watch_trickle)

# The scenarios by name, each list in the order a run takes it; the harness's
# own checks come first. A third item names the adb client a scenario always
# takes: the bridge for states the real server never shows (and for the
# harness's own checks, which need no adb server), the real client for what
# only it can show (left out where the run has the bridge).
PROGRAM_SCENARIOS = [
    ("fresh_menu_1_then_menu_2", scenario_fresh_menu_1_then_menu_2),
    ("store_404_row_5", scenario_store_404_row_5),
    ("store_tampered_row_6", scenario_store_tampered_row_6),
    ("unauthorized_offline_then_device", scenario_unauthorized_offline_then_device, "bridge"),
    ("stale_mmi_menu_2", scenario_stale_mmi_menu_2),
    ("self_update_signed", scenario_self_update_signed),
    refused_update("self_update_unsigned", "unsigned"),
    refused_update("self_update_wrong_signer", "Tolvenar2"),
    refused_update("self_update_signer_case", "tolvenar"),
    ("flash_device_lost", scenario_flash_device_lost),
    ("link_lost_during_push", scenario_link_lost_during_push),
    ("link_lost_during_shell", scenario_link_lost_during_shell),
    ("damaged_ui_archive", scenario_damaged_ui_archive),
    ("menu_end_of_input", scenario_menu_end_of_input),
    ("adb_present_dll_missing", scenario_adb_present_dll_missing),
    ("window_closed_mid_download", scenario_window_closed_mid_download),
    ("adb_empty_healed", scenario_adb_empty_healed),
    ("read_only_folder_menu_1", scenario_read_only_folder_menu_1),
    ("second_device_then_menu", scenario_second_device_then_menu, "bridge"),
    ("two_devices_then_menu", scenario_two_devices_then_menu, "real"),
    ("self_update_folder_outside_ansi", scenario_self_update_folder_outside_ansi),
    ("self_update_read_only_program", scenario_self_update_read_only_program),
    ("update_installer_taken", scenario_update_installer_taken),
    ("hand_over_program_open", scenario_hand_over_program_open),
    ("hand_over_worked", scenario_hand_over_worked),
    ("adb_held_repinned", scenario_adb_held_repinned),
    ("adb_server_held_repinned", scenario_adb_server_held_repinned, "real"),
    ("system_folder_refused", scenario_system_folder_refused),
    ("temp_folder_refused", scenario_temp_folder_refused),
    ("temp_at_drive_root", scenario_temp_at_drive_root),
    ("temp_at_profile_folder", scenario_temp_at_profile_folder),
    ("row_temp_empty_folder", scenario_row_temp_empty_folder),
    ("adb_folder_at_row_1", scenario_adb_folder_at_row_1),
    ("row_only_aside_offline", scenario_row_only_aside_offline),
    ("self_update_leftover_probe", scenario_self_update_leftover_probe),
    ("self_update_read_only_probe", scenario_self_update_read_only_probe),
    ("update_record_folder", scenario_update_record_folder),
    ("installer_temp_folder", scenario_installer_temp_folder),
    ("adb_folder_aside", scenario_adb_folder_aside),
    ("self_update_other_volume", scenario_self_update_other_volume),
    ("self_update_same_volume_two_names", scenario_self_update_same_volume_two_names),
    ("self_update_junction_other_volume", scenario_self_update_junction_other_volume),
    ("flash_shell_step_lost", scenario_flash_shell_step_lost),
    ("flash_reboot_lost", scenario_flash_reboot_lost),
    ("link_lost_during_nv_save", scenario_link_lost_during_nv_save),
    ("push_refused_device_there", scenario_push_refused_device_there),
    ("log_read_only", scenario_log_read_only),
    ("log_rotated", scenario_log_rotated),
    ("log_old_name_folder", scenario_log_old_name_folder),
    ("log_rotated_long_folder", scenario_log_rotated_long_folder),
    ("log_disk_full", scenario_log_disk_full),
    ("log_kill_in_device_wait", scenario_log_kill_in_device_wait),
    ("log_two_windows", scenario_log_two_windows),
    ("watch_endless_row", scenario_watch_endless_row),
    ("watch_endless_installer", scenario_watch_endless_installer),
    ("watch_half_then_silence", scenario_watch_half_then_silence),
    ("watch_trickle", scenario_watch_trickle),
    ("watch_slow_steady", scenario_watch_slow_steady),
    ("watch_terminal", scenario_watch_terminal),
    ("watch_slow_update_check", scenario_watch_slow_update_check),
    ("watch_narrow_terminal", scenario_watch_narrow_terminal),
    ("powershell_blocked_first_run", scenario_powershell_blocked_first_run),
    ("powershell_blocked_row_404", scenario_powershell_blocked_row_404),
    ("powershell_blocked_update", scenario_powershell_blocked_update),
    ("powershell_blocked_untrusted_update", scenario_powershell_blocked_untrusted_update),
    ("powershell_blocked_endless_row", scenario_powershell_blocked_endless_row),
    ("powershell_blocked_half_then_silence", scenario_powershell_blocked_half_then_silence),
]
HARNESS_SCENARIOS = [
    ("standin_through_cmd", scenario_standin_through_cmd, "bridge"),
    ("seven_zip_through_cmd", scenario_seven_zip_through_cmd, "bridge"),
    ("bridge_download_as_it_comes", scenario_bridge_download_as_it_comes, "bridge"),
]


def run_interactive(args):
    """Runs quarlix.exe under Wine in this terminal, for a person to answer,
    with the same nginx file store and update service, real adb server and
    simulated device as the scenarios; then shows what changed on the
    device."""
    run = Run(args)
    try:
        print("==> Starting Wine, nginx, an adb server and the simulated device:", flush=True)
        run.prepare()
        with run.session("try") as session:
            prog = os.path.join(session.dir, "prog")
            os.makedirs(prog)
            exe = os.path.join(prog, "quarlix.exe")
            shutil.copyfile(run.exe, exe)
            print("--- adb: %s" % CLIENT_TEXT[run.client])
            print("--- simulated device %s listed by adb as %r; store on 127.0.0.1:%d"
                  % (session.device.serial, session.adb_server.devices().get(
                      session.device.serial), FILE_STORE_PORT))
            status = subprocess.call(["wine", exe], cwd=session.work, env=session.program_env())
            run.wine.wait_idle()
            print("\n--- quarlix.exe ended with exit status %d" % status)
            print("--- the update service (nginx access log):")
            for request in session.update.requests:
                print("    %s %s  %s" % (request["status"], request["path"],
                                         request["user_agent"]))
            print("--- files fetched from the file store (nginx access log):")
            for request in session.store.requests:
                print("    %s %s  %s" % (request["status"], request["path"],
                                         request["user_agent"]))
            print("--- device commands run through adb, and how each ended:")
            for service, ending in session.device.endings():
                print("    %s  (%s)" % (service, ending))
            for text in describe_device(session, session.device_before, session.device_after()):
                print(text)
            print("--- working directory afterwards:")
            for entry in sorted(session.tree()):
                print("    " + entry)
        return status
    finally:
        run.stop()
        if args.keep:
            print("run folder kept: %s" % run.dir)
        else:
            shutil.rmtree(run.dir, ignore_errors=True)


def with_clients(table):
    """A scenario table's entries as (name, function, the adb client it
    always takes or None)."""
    return [(entry[0], entry[1], entry[2] if len(entry) > 2 else None) for entry in table]


CLIENT_TEXT = {
    "real": "the real Windows adb (adb-driver 0.1.8), its server in a prefix of its own",
    "bridge": "the stand-in bin\\adb.exe, answered through the bridge by Debian's adb",
}


def choose_client(args):
    """Resolves --adb: the real client where this machine runs 32-bit
    programs, the bridge elsewhere, unless the command line chose. Returns
    why the real client is left out, or None when it runs."""
    if args.adb == "auto":
        args.adb, _found = e2e_adb.machine_client()
        return None if args.adb == "real" else "this machine runs no 32-bit program"
    return None if args.adb == "real" else "--adb bridge"


def in_own_mount_namespace():
    """Starts this run again in a mount namespace of its own, where the
    system's certificate bundle can be replaced for its processes alone
    (e2e_update_service.trust_for_wine). Only root can; elsewhere the run
    goes on as it is. Returns the exit status of the run started again, or
    None to go on here."""
    from e2e_update_service import OWN_MOUNTS
    if os.environ.get(OWN_MOUNTS) or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    env = dict(os.environ, **{OWN_MOUNTS: "1"})
    return subprocess.call(["unshare", "--mount", "--propagation", "private", "--",
                            sys.executable] + sys.argv, env=env)


def main():
    status = in_own_mount_namespace()
    if status is not None:
        return status
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", default=os.environ.get("QUARLIX_EXE",
                                                         os.path.join(REPO, "build-win",
                                                                      "quarlix.exe")))
    parser.add_argument("--store", help="serve this store (made by --make-store)")
    parser.add_argument("--make-store", metavar="DIR", help="write a store and its manifest")
    parser.add_argument("--build-dir", default=os.path.join(tempfile.gettempdir(),
                                                            "quarlix-e2e-build"))
    parser.add_argument("--adb", choices=("auto",) + e2e_adb.CLIENTS, default="auto",
                        help="the adb client: the real Windows one or the bridge (auto: the "
                             "real one where this machine runs 32-bit programs)")
    parser.add_argument("--standin-only", action="store_true")
    parser.add_argument("--only", action="append", help="run only this scenario (repeatable)")
    parser.add_argument("--timeout", type=float, default=PROMPT_TIMEOUT_S,
                        help="seconds to wait for each expected text")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    parser.add_argument("--interactive", action="store_true",
                        help="run quarlix.exe in this terminal instead of the scenarios")
    args = parser.parse_args()
    real_skipped = choose_client(args)

    if args.interactive:
        lock = hold_ports()  # noqa: F841 (held until the process ends)
        return run_interactive(args)

    if args.make_store:
        directory = os.path.abspath(args.make_store)
        try:
            make_store(directory, build_standin(args.build_dir), args.adb)
        except Failure as e:
            print("run_e2e.py: no store made: %s" % e, file=sys.stderr)
            return 1
        manifest = os.path.join(directory, "runtime.sha256")
        print("wrote %s (adb client: %s)" % (manifest, args.adb))
        print("configure quarlix.exe with -DQUARLIX_RUNTIME_DIGESTS=%s "
              "-DQUARLIX_UPDATE_HOST=127.0.0.1 -DQUARLIX_FILE_STORE_HOST=127.0.0.1" % manifest)
        return 0

    scenarios = with_clients(HARNESS_SCENARIOS)
    if not args.standin_only:
        scenarios += with_clients(PROGRAM_SCENARIOS)
    if args.only:
        scenarios = [entry for entry in scenarios if entry[0] in args.only]
    have_exe = os.path.isfile(args.exe)
    lock = hold_ports()  # noqa: F841 (held until the process ends)
    print("adb: %s" % CLIENT_TEXT[args.adb], flush=True)
    run = Run(args)
    setup_error = None
    try:
        run.prepare()
        if have_exe:
            warn_unless_pinned(args.exe, run.store)
    except (Failure, OSError, subprocess.SubprocessError) as e:
        setup_error = "cannot set up the run: %s" % e
    passed = failed = 0
    real = {"passed": 0, "failed": 0}
    program_functions = [entry[1] for entry in PROGRAM_SCENARIOS]
    try:
        for name, function, client in scenarios:
            if client == "real" and args.adb != "real":
                print("skip %s (needs the real Windows adb)" % name)
                continue
            run.client_now = client or args.adb
            started = time.time()
            if setup_error:
                failures = [setup_error]
            elif function in program_functions and not have_exe:
                failures = ["quarlix.exe not found at %s (give --exe or QUARLIX_EXE)" % args.exe]
            else:
                try:
                    failures = function(run)
                except Failure as e:
                    failures = [str(e)]
                except Exception:
                    failures = ["harness error:\n" + traceback.format_exc()]
            outcome = "failed" if failures else "passed"
            if run.client_now == "real":
                real[outcome] += 1
            if failures:
                failed += 1
                print("FAIL %s (%.1f s)" % (name, time.time() - started))
                for failure in failures:
                    print("    " + failure)
            else:
                passed += 1
                print("ok   %s (%.1f s)" % (name, time.time() - started))
    finally:
        run.stop()
        if args.keep or failed:
            print("run folder kept: %s" % run.dir)
        else:
            shutil.rmtree(run.dir, ignore_errors=True)
    if real_skipped:
        print("real Windows adb: skipped (%s)" % real_skipped)
    else:
        print("real Windows adb: %d passed, %d failed" % (real["passed"], real["failed"]))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
