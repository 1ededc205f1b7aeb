"""Scenarios of the wait for the device: unauthorized then offline before
it is ready, and a second device besides the one to flash."""

import os

import adb_device
from e2e_checks import (Checks, check_downloads, check_ended, check_runtime_files,
                        check_version_check)
from e2e_program import (ADB_ADVICE, ADB_CONNECTED, ADB_MISSING, ADB_MULTIPLE, ADB_MULTIPLE_ADVICE,
                         CHECKING_ADB, CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT, PAUSE_OFFLINE,
                         RETRY)
from e2e_wine import banner, key, line, quit_from_menu


def scenario_unauthorized_offline_then_device(run):
    """The device is first listed unauthorized (the user has not allowed the
    computer), then offline, then ready: two retries, then the menu; menu 3
    ends without touching the device. Keeps the bridge: the real adb server
    never lists a device over TCP as unauthorized or offline."""
    c = Checks()
    with run.session("unauthorized_offline_then_device", device_mode="unauthorized") as s:
        s.put_runtime_files()
        before = s.tree()
        listed = [s.adb_server.devices()]
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT) + [key()]
               + line(CHECKING_ADB, ADB_MISSING, ADB_ADVICE, RETRY))
        s.switch_device("offline")
        listed.append(s.adb_server.devices())
        s.play([key()] + line(CHECKING_ADB, ADB_MISSING, ADB_ADVICE, RETRY))
        s.switch_device("device")
        listed.append(s.adb_server.devices())
        s.play([key()] + line(CHECKING_ADB, ADB_CONNECTED) + quit_from_menu())
        status, rest = s.console.wait_end()
    check_ended(c, status, rest)
    c.equal("retry lines", s.console.transcript().count(RETRY), 2)
    check_version_check(c, s)
    check_downloads(c, s, [])
    check_runtime_files(c, s, range(1, 9))
    c.equal("files in the working directory", s.tree(), before)
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")] * 3)
    c.equal("states the adb server listed at each device check", listed,
            [{s.device.serial: state} for state in ("unauthorized", "offline", "device")])
    c.equal("asked of the device", s.device.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, s.device_after()),
            [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def second_device_then_menu(run, name, other_states):
    """Besides the device to flash, the adb server knows another one (a phone
    with USB debugging), in each of `other_states` in turn: each device
    check prints the multiple-device lines, whatever the other's state. Once
    it is disconnected, a key brings the check again and the menu. Nothing
    is asked of either device."""
    c = Checks()
    with run.session(name) as s:
        other = adb_device.AdbDevice(
            adb_device.make_device_root(os.path.join(s.dir, "other-device-root")),
            product="sdk_phone", model="Phone", device="phone").start()
        try:
            s.put_runtime_files()
            before = s.tree()
            two_devices = line(CHECKING_ADB, ADB_MULTIPLE, ADB_MULTIPLE_ADVICE, RETRY)
            listed = []
            for number, state in enumerate(other_states):
                adb_device.switch_mode(s.adb_server, other, state)
                if number == 0:
                    other_before = adb_device.snapshot_device(other.root)
                    s.start_program()
                    s.play(banner() + line(PAUSE_OFFLINE) + [key()]
                           + line(CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT))
                listed.append(s.adb_server.devices())
                s.play([key()] + two_devices)
            adb_device.switch_mode(s.adb_server, other, "absent")
            listed.append(s.adb_server.devices())
            s.play([key()] + line(CHECKING_ADB, ADB_CONNECTED) + quit_from_menu())
            status, rest = s.console.wait_end()
            other_after = adb_device.snapshot_device(other.root)
        finally:
            other.close()
    check_ended(c, status, rest)
    c.equal("multiple-device lines", s.console.transcript().count(ADB_MULTIPLE),
            len(other_states))
    check_version_check(c, s)
    check_downloads(c, s, [])
    c.equal("files in the working directory", s.tree(), before)
    c.equal("adb and 7z started", s.tool_starts(),
            [("adb", "bin\\adb devices")] * (len(other_states) + 1))
    c.equal("devices the adb server listed at each device check", listed,
            [{s.device.serial: "device", other.serial: state} for state in other_states]
            + [{s.device.serial: "device"}])
    c.equal("asked of the device", s.device.services, [])
    c.equal("asked of the other device", other.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, s.device_after()),
            [])
    c.equal("changed on the other device", adb_device.changed_paths(other_before, other_after),
            [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_second_device_then_menu(run):
    """The other device ready, then unauthorized. Keeps the bridge: the
    real adb server never lists a device over TCP as unauthorized."""
    return second_device_then_menu(run, "second_device_then_menu", ("device", "unauthorized"))


def scenario_two_devices_then_menu(run):
    """With the real client: the other device ready, then disconnected."""
    return second_device_then_menu(run, "two_devices_then_menu", ("device",))
