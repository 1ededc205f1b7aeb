#!/usr/bin/env python3
"""The simulated device against the real Debian adb client and server.

Each test gets a fresh device root and device; one adb server on a port of its
own serves them all and is killed at the end. Needs root (the device's
commands run in their own namespaces), `adb` and `busybox-static`.

  python3 tests/e2e/test_adb_device.py [-v]
"""

import os
import shutil
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from adb_device import (AdbDevice, AdbServer, PAGETAB_FILES, changed_paths,  # noqa: E402
                        file_entry, make_device_root, reconnect, snapshot_device, switch_mode)

NEW_PAGETAB = "mmi_show_pagetab=page0+page1+page2+page3+page4+page5"
OLD_PAGETAB = "mmi_show_pagetab=page1+page3"
# The device commands exactly as adb receives them from the program once the
# command interpreter has removed the outer double quotes.
MOUNT_COMMAND = "mount -o remount,rw /"
CHMOD_COMMAND = "chmod 755 /sbin/zte_mifi"
SED_COMMAND = ("sed -i 's/%s/%s/g' `grep -rl . /etc_ro/default/`" % (OLD_PAGETAB, NEW_PAGETAB))
NV_SET_COMMAND = "nv set " + NEW_PAGETAB

TEMP = None
SERVER = None


def setUpModule():
    global TEMP, SERVER
    TEMP = tempfile.mkdtemp(prefix="adb-device-test-")
    SERVER = AdbServer(os.path.join(TEMP, "adb"))
    try:
        SERVER.start()
    except BaseException:
        tearDownModule()
        raise


def processes_rooted_in(folder):
    """Processes whose root or working directory is inside folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for link in ("root", "cwd"):
            try:
                target = os.readlink("/proc/%s/%s" % (pid, link))
            except OSError:
                continue
            if target == folder or target.startswith(folder + "/"):
                found.append(int(pid))
                break
    return found


def tearDownModule():
    global TEMP, SERVER
    left = []
    if SERVER is not None:
        SERVER.stop()
        SERVER = None
    if TEMP is not None:
        left = processes_rooted_in(TEMP)
        shutil.rmtree(TEMP)
        TEMP = None
    if left:
        raise AssertionError("processes left in the test folder: %s" % left)


class DeviceTest(unittest.TestCase):
    reboot_seconds = 0.2

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=TEMP)
        self.root = make_device_root(os.path.join(self.dir, "root"))
        self.pc = os.path.join(self.dir, "pc")
        os.makedirs(self.pc)
        self.device = AdbDevice(self.root, reboot_seconds=self.reboot_seconds).start()
        self.addCleanup(self.cleanup)
        self.assertEqual(self.adb("connect", self.device.serial).stdout,
                         "connected to %s\n" % self.device.serial)
        SERVER.wait_state(self.device.serial, "device")

    def cleanup(self):
        self.device.close()
        SERVER.run("disconnect", self.device.serial)
        self.assertEqual(self.device.protocol_errors, [])
        self.assertEqual(processes_rooted_in(self.dir), [])
        shutil.rmtree(self.dir)

    def adb(self, *args, cwd=None):
        return SERVER.run(*args, cwd=cwd)

    def shell(self, command):
        return self.adb("shell", command)

    def read(self, path):
        with open(os.path.join(self.root, path.lstrip("/")), "rb") as f:
            return f.read()

    def mode_of(self, path):
        return stat.S_IMODE(os.lstat(os.path.join(self.root, path.lstrip("/"))).st_mode)

    def make_pc_file(self, relative, data, mode=0o644):
        path = os.path.join(self.pc, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path


class ModeTest(DeviceTest):
    def test_each_mode_is_listed_as_adb_lists_a_real_device(self):
        serial = self.device.serial
        # mode, what `adb connect` printed (None: not run), `adb devices` line
        cases = [
            ("unauthorized", "failed to authenticate to %s\n" % serial,
             serial + "\tunauthorized"),
            ("device", "connected to %s\n" % serial, serial + "\tdevice"),
            # Dropped while listed: the server keeps it as offline and its own
            # reconnection reaches a device that never answers.
            ("offline", None, serial + "\toffline"),
            ("absent", "failed to connect to '%s': Connection refused\n" % serial, None),
            ("device", "connected to %s\n" % serial, serial + "\tdevice"),
        ]
        for mode, connect_output, line in cases:
            with self.subTest(mode=mode):
                result = switch_mode(SERVER, self.device, mode)
                self.assertEqual(None if result is None else result.stdout, connect_output)
                listing = [l for l in self.adb("devices").stdout.splitlines() if "\t" in l]
                self.assertEqual(listing, [line] if line else [])
                status = self.shell("echo alive")
                if mode == "device":
                    self.assertEqual((status.returncode, status.stdout), (0, "alive\n"))
                else:
                    self.assertNotEqual(status.returncode, 0, status)
        self.assertEqual(self.device.services, ["shell:echo alive"] * 2)
        self.assertEqual(len(self.device.public_keys), 1)

    def test_device_lost_after_k_services_fails_the_rest(self):
        self.device.set_lost_after(2)
        mifi = self.make_pc_file("slm3_zte_mifi", b"payload")
        self.assertEqual(self.shell(MOUNT_COMMAND).returncode, 0)
        self.assertEqual(self.adb("push", mifi, "/sbin/zte_mifi").returncode, 0)
        SERVER.wait_state(self.device.serial, "offline")
        for args in (("shell", CHMOD_COMMAND), ("push", mifi, "/etc_ro/"), ("shell", "reboot")):
            with self.subTest(args=args):
                self.assertNotEqual(self.adb(*args).returncode, 0)
        self.assertEqual(self.device.services, ["shell:" + MOUNT_COMMAND, "sync:"])
        self.assertEqual(self.read("/sbin/zte_mifi"), b"payload")
        self.assertEqual(snapshot_device(self.root)["reboot_log"], [])
        self.assertEqual(self.mode_of("/sbin/zte_mifi"), 0o644)

    def test_unknown_services_are_refused(self):
        for args in (("reboot",), ("root",), ("remount",)):
            with self.subTest(args=args):
                self.assertNotEqual(self.adb(*args).returncode, 0)
        self.assertEqual(self.device.refused_services, ["reboot:", "root:", "remount:"])
        self.assertEqual(snapshot_device(self.root)["reboot_log"], [])
        self.assertEqual(self.shell("echo still here").stdout, "still here\n")


class ShellTest(DeviceTest):
    def test_status_is_the_transports_not_the_commands(self):
        # A device without shell_v2 gives no remote status: only the output
        # (standard error merged in) tells that these failed.
        cases = [
            ("false", ""),
            ("exit 3", ""),
            ("cat /no/such/file", "cat: can't open '/no/such/file': No such file or directory\n"),
            ("nv get no_such_item", ""),
            ("no_such_command", "/bin/sh: no_such_command: not found\n"),
        ]
        for command, output in cases:
            with self.subTest(command=command):
                result = self.shell(command)
                self.assertEqual((result.returncode, result.stdout), (0, output))

    def test_long_output_arrives_whole_and_in_order(self):
        # Many WRTE packets, each sent only after the host acknowledged the
        # previous one.
        result = self.shell("awk 'BEGIN { for (i = 0; i < 40000; i++) print i }'")
        self.assertEqual(result.stdout, "".join("%d\n" % i for i in range(40000)))

    def test_quotes_and_backticks_reach_busybox_and_edit_only_matching_files(self):
        before = snapshot_device(self.root)
        result = self.shell(SED_COMMAND)
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        self.assertEqual(self.device.services, ["shell:" + SED_COMMAND])
        after = snapshot_device(self.root)
        self.assertEqual(changed_paths(before, after), sorted(PAGETAB_FILES))
        for path in PAGETAB_FILES:
            text = self.read(path).decode()
            self.assertIn(NEW_PAGETAB + "\n", text)
            self.assertNotIn(OLD_PAGETAB + "\n", text)
            self.assertEqual(self.mode_of(path), 0o644)
        # The line of one file, with its neighbours untouched.
        self.assertEqual(self.read("/etc_ro/default/default_parameter_sys"),
                         ("hw_version=M2_V1.0\n%s\nsim_switch=auto\n" % NEW_PAGETAB).encode())

    def test_mount_and_chmod_act_on_the_device_root_only(self):
        before = snapshot_device(self.root)
        self.assertEqual(self.shell(MOUNT_COMMAND).stdout, "")
        os.chmod(os.path.join(self.root, "sbin/zte_mifi"), 0o600)
        self.assertEqual(self.shell(CHMOD_COMMAND).stdout, "")
        after = snapshot_device(self.root)
        self.assertEqual(after["mount_log"], ["-o remount,rw /"])
        self.assertEqual(changed_paths(before, after), ["/var/log/mount.log"])

    def test_background_commands_end_with_the_shell(self):
        start = time.monotonic()
        result = self.shell("sleep 30 & echo started")
        self.assertEqual(result.stdout, "started\n")
        self.assertLess(time.monotonic() - start, 10)
        # cleanup() checks that no process is left in the device root.

    def test_nv_set_changes_the_working_copy_and_save_keeps_it(self):
        self.assertEqual(self.shell(NV_SET_COMMAND).stdout, "")
        state = snapshot_device(self.root)
        self.assertEqual(state["nv_ram"]["mmi_show_pagetab"], NEW_PAGETAB.split("=", 1)[1])
        self.assertEqual(state["nv_saved"]["mmi_show_pagetab"], "page1+page3")
        self.assertEqual(self.shell("nv get mmi_show_pagetab").stdout,
                         "page0+page1+page2+page3+page4+page5\n")
        self.assertEqual(self.shell("nv save").stdout, "")
        state = snapshot_device(self.root)
        self.assertEqual(state["nv_saved"], state["nv_ram"])
        self.assertEqual(list(state["nv_saved"]),
                         ["mmi_show_pagetab", "lan_ipaddr", "sim_select"])


class SyncTest(DeviceTest):
    def test_push_of_a_file_replaces_it_with_its_bytes_and_mode(self):
        payload = bytes(range(256)) * 40 + b"\r\n\x00end"
        mifi = self.make_pc_file("mod/slm3_zte_mifi", payload, mode=0o640)
        before = snapshot_device(self.root)
        result = self.adb("push", mifi, "/sbin/zte_mifi")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(self.read("/sbin/zte_mifi"), payload)
        self.assertEqual(self.mode_of("/sbin/zte_mifi"), 0o640)
        self.assertEqual(self.shell(CHMOD_COMMAND).returncode, 0)
        after = snapshot_device(self.root)
        self.assertEqual(changed_paths(before, after), ["/sbin/zte_mifi"])
        self.assertEqual(after["files"]["/sbin/zte_mifi"], file_entry(payload, 0o755))

    def test_push_creates_missing_parent_folders(self):
        # A mode that a umask would cut: the pushed mode is applied as sent.
        note = self.make_pc_file("note.txt", b"note\n", mode=0o666)
        result = self.adb("push", note, "/data/new/deep/note.txt")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(self.read("/data/new/deep/note.txt"), b"note\n")
        self.assertEqual(self.mode_of("/data/new/deep/note.txt"), 0o666)

    def test_push_of_a_folder_lands_inside_an_existing_remote_folder(self):
        files = {
            "mmi/mmi_config.ini": (b"[screen]\nlayout=m3\n", 0o644),
            "mmi/res/logo.bmp": (b"BM" + bytes(3000), 0o644),
            "mmi/res/pages/page5.bmp": (bytes(range(256)) * 300, 0o600),
        }
        for relative, (data, mode) in files.items():
            self.make_pc_file(relative, data, mode)
        before = snapshot_device(self.root)
        # Relative, from the folder that holds it, as the program runs it.
        result = self.adb("push", "mmi", "/etc_ro/", cwd=self.pc)
        self.assertEqual(result.returncode, 0, result)
        after = snapshot_device(self.root)
        for relative, (data, mode) in files.items():
            self.assertEqual(after["files"]["/etc_ro/" + relative], file_entry(data, mode))
        self.assertEqual(changed_paths(before, after), [
            "/etc_ro/mmi/mmi_config.ini", "/etc_ro/mmi/res/logo.bmp", "/etc_ro/mmi/res/pages",
            "/etc_ro/mmi/res/pages/page5.bmp"])
        # A file the archive does not hold is left as it was.
        self.assertEqual(after["files"]["/etc_ro/mmi/res/signal_4.bmp"],
                         before["files"]["/etc_ro/mmi/res/signal_4.bmp"])

    def test_push_that_cannot_create_its_file_fails(self):
        os.makedirs(os.path.join(self.root, "etc_ro/mmi/res/pages"))
        pages = self.make_pc_file("pages", b"not a folder")
        # target folder, the name adb sends, why the device refuses it
        cases = [
            ("/etc_ro/mmi/res/", "/etc_ro/mmi/res/pages", "Is a directory"),
            ("/sbin/zte_mifi/pages", "/sbin/zte_mifi/pages", "Not a directory"),
        ]
        before = snapshot_device(self.root)
        for remote, sent, reason in cases:
            with self.subTest(remote=remote):
                result = self.adb("push", pages, remote)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout.splitlines()[0],
                                 "adb: error: failed to copy '%s' to '%s': remote couldn't "
                                 "create file: %s" % (pages, sent, reason))
        self.assertEqual(changed_paths(before, snapshot_device(self.root)), [])
        self.assertEqual(self.shell("echo still here").stdout, "still here\n")
        self.assertEqual(self.device.endings(),
                         [("sync:", "failed")] * 2 + [("shell:echo still here", "done")])


class LostLinkTest(DeviceTest):
    def test_link_lost_during_a_push_or_a_shell_command(self):
        # More than one block of sync data, so the link goes mid-file.
        payload = bytes(range(256)) * 1000
        mifi = self.make_pc_file("slm3_zte_mifi", payload)
        before = snapshot_device(self.root)
        # what adb runs, its exit status (a device without shell_v2 gives
        # none for a shell), what the device was asked
        cases = [
            (("push", mifi, "/sbin/zte_mifi"), 1, "sync:"),
            (("shell", NV_SET_COMMAND), 0, "shell:" + NV_SET_COMMAND),
        ]
        for args, status, service in cases:
            with self.subTest(args=args[0]):
                switch_mode(SERVER, self.device, "device")
                self.device.set_lost_during(1)
                self.assertEqual(self.adb(*args).returncode, status)
                # adb may end before the device's thread has noted the drop.
                deadline = time.time() + 5
                while self.device.endings()[-1][1] == "running" and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.device.endings()[-1], (service, "dropped"))
                self.assertEqual(self.device.mode, "absent")
        after = snapshot_device(self.root)
        # The file being written is removed, as adbd removes it; the shell
        # command never ran.
        self.assertEqual(changed_paths(before, after), ["/sbin/zte_mifi"])
        self.assertNotIn("/sbin/zte_mifi", after["files"])
        self.assertEqual(after["nv_ram"], before["nv_ram"])


class RebootTest(DeviceTest):
    # Longer than the adb server takes to retry a dropped device by itself.
    reboot_seconds = 2
    def test_reboot_drops_the_connection_and_the_device_comes_back(self):
        self.assertEqual(self.shell(NV_SET_COMMAND).returncode, 0)
        self.assertEqual(self.shell("nv save").returncode, 0)
        self.assertEqual(self.shell("nv set sim_select=sim1").returncode, 0)
        result = self.shell("reboot")
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(SERVER.devices().get(self.device.serial), "offline")
        self.assertNotEqual(self.shell("echo up").returncode, 0)
        state = snapshot_device(self.root)
        self.assertEqual(state["reboot_log"], ["reboot"])
        self.assertEqual(self.device.reboots, 1)
        # Only what was saved survives the restart.
        self.assertEqual(state["nv_ram"], state["nv_saved"])
        self.assertEqual(state["nv_ram"]["sim_select"], "esim")
        self.assertEqual(state["nv_ram"]["mmi_show_pagetab"], NEW_PAGETAB.split("=", 1)[1])
        connect = reconnect(SERVER, self.device)
        self.assertEqual(connect.stdout, "connected to %s\n" % self.device.serial)
        self.assertEqual(self.shell("echo up").stdout, "up\n")


if __name__ == "__main__":
    unittest.main()
