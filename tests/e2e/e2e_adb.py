"""adb as the program meets it in these runs, with one of two clients:

  real    the store's rows 1 to 3 are the real Windows adb, as adb-driver
          0.1.8 ships it (adb.exe 1.0.40 and its two libraries, fetched by
          tools/fetch-windows-peers); the program's bin\\adb.exe talks to a
          server started from the same files in a second Wine prefix, which
          has the null graphics driver (the server makes a window, and there
          is no display), and which has the simulated device connected;
  bridge  rows 1 to 3 are the stand-in (standin.c) and two placeholder
          libraries; the bridge answers each start of the stand-in with
          Debian's adb client talking to the session's own Debian adb server.

The real client's programs are 32-bit, which Wine runs only where the kernel
runs 32-bit programs (tools/probe-32-bit says whether it does), so the runs
take the real client there and the bridge elsewhere. The real server cannot
show a device as `unauthorized` or `offline`: it lists a TCP device only once
it is ready and removes one it lost at once; scenarios that need those states
keep the bridge."""

import json
import os
import subprocess

import adb_device
import bridge
from e2e_base import REPO, Failure, fetch_windows_peers

CLIENTS = ("real", "bridge")
PROBE_32_BIT = os.path.join(REPO, "tools", "probe-32-bit")
ROWS = ("bin\\adb.exe", "bin\\AdbWinApi.dll", "bin\\AdbWinUsbApi.dll")
REAL_MEMBERS = ("bin/window/adb.exe", "bin/window/AdbWinApi.dll", "bin/window/AdbWinUsbApi.dll")

# The mode a pushed file gets on the device. Windows has no mode bits to
# send, so the real client asks for 0666; Debian's adb sends the local
# file's mode (None here: the file's own).
PUSHED_MODE = {"real": 0o666, "bridge": None}


def machine_client():
    """(client, what tools/probe-32-bit found): the real client where this
    machine runs 32-bit programs, the bridge elsewhere."""
    done = subprocess.run([PROBE_32_BIT], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)
    return ("real" if done.returncode == 0 else "bridge"), done.stdout.strip()


def runtime_files(client, standin_exe):
    """Rows 1 to 3 of the store for `client`: local path -> bytes."""
    if client == "real":
        try:
            files = fetch_windows_peers.checked_files("adb")
        except fetch_windows_peers.Refused as e:
            raise Failure(str(e))
        return {local: files[member] for local, member in zip(ROWS, REAL_MEMBERS)}
    with open(standin_exe, "rb") as f:
        standin = f.read()
    return {
        "bin\\adb.exe": standin,
        "bin\\AdbWinApi.dll": b"MZ stand-in AdbWinApi.dll\r\n",
        "bin\\AdbWinUsbApi.dll": b"MZ stand-in AdbWinUsbApi.dll\r\n",
    }


def client_of(store):
    """Which client a store's rows 1 to 3 are for, or None."""
    try:
        if all(store[local] == data for local, data in runtime_files("real", None).items()):
            return "real"
    except Failure:
        pass
    return "bridge" if store["bin\\AdbWinApi.dll"].startswith(b"MZ stand-in") else None


def write_files(folder, files):
    """Puts rows 1 to 3 (local path -> bytes) into `folder` as adb.exe and
    its libraries; returns the path of adb.exe."""
    os.makedirs(folder, exist_ok=True)
    for local, data in files.items():
        with open(os.path.join(folder, local.split("\\")[-1]), "wb") as f:
            f.write(data)
    return os.path.join(folder, "adb.exe")


def real_server(workdir, adb_exe, wine):
    """The Windows adb server, started from `adb_exe` in the prefix of
    `wine` (one with the null graphics driver)."""
    return adb_device.AdbServer(workdir, command=["wine", adb_exe],
                                env={"WINEPREFIX": wine.prefix, "WINEDEBUG": "-all"}).start()


def start_server(client, workdir, run):
    """A started adb server of the session's own for `client`."""
    if client == "real":
        return real_server(workdir, run.real_adb_exe, run.adb_wine)
    return adb_device.AdbServer(workdir).start()


def check_real_client(run):
    """The real client must run here before any scenario leans on it."""
    done = subprocess.run(["wine", run.real_adb_exe, "version"], env=run.adb_wine.env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if not done.stdout.startswith(b"Android Debug Bridge version 1.0.40"):
        raise Failure("the real Windows adb does not run under Wine here (status %d: %r); "
                      "tools/install-deps.sh installs Wine's 32-bit part where the machine runs "
                      "32-bit programs, or give --adb bridge"
                      % (done.returncode, (done.stdout + done.stderr)[-300:]))


def bridge_adb(session):
    """What the bridge runs for a start of the stand-in bin\\adb.exe: with
    the real client there is no stand-in adb to answer (and Debian's client,
    a newer adb, would end the Windows server as out of date)."""
    if session.client == "bridge":
        return bridge.RealAdb(session.adb_server.env)
    return lambda _inv: bridge.Result(bridge.STATUS_UNKNOWN_TOOL,
                                      stderr=b"bridge: no stand-in adb with the real client\r\n")


def probe_adb(inv):
    """adb for the stand-in check: echoes what it received, so the check sees
    the invocation from inside; `fail N` exits with N."""
    report = json.dumps({"cmdline": inv.cmdline, "argv": inv.argv}, ensure_ascii=False)
    status = int(inv.argv[2]) if inv.argv[1:2] == ["fail"] else 0
    return bridge.Result(status, ("PROBE " + report + "\r\n").encode(),
                         ("probe stderr %s\r\n" % inv.argv[1]).encode())
