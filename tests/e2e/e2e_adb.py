"""adb as the program meets it in these runs, kept apart so that it can be
swapped: the store's bin\\adb.exe is the stand-in (standin.c) with two
placeholder libraries, and the bridge answers each start of it with Debian's
adb client talking to the session's own adb server. The real Windows client
(tools/fetch-windows-peers fetches it) is made of 32-bit programs, which
Wine runs only on a kernel that executes 32-bit programs; the virtual
machine these runs are made on refuses them ("Exec format error")."""

import json

import bridge


def runtime_files(standin_exe):
    """The store's adb rows: local path -> bytes."""
    with open(standin_exe, "rb") as f:
        standin = f.read()
    return {
        "bin\\adb.exe": standin,
        "bin\\AdbWinApi.dll": b"MZ stand-in AdbWinApi.dll\r\n",
        "bin\\AdbWinUsbApi.dll": b"MZ stand-in AdbWinUsbApi.dll\r\n",
    }


def bridge_adb(adb_server):
    """What the bridge runs for a start of the stand-in bin\\adb.exe."""
    return bridge.RealAdb(adb_server.env)


def probe_adb(inv):
    """adb for the stand-in check: echoes what it received, so the check sees
    the invocation from inside; `fail N` exits with N."""
    report = json.dumps({"cmdline": inv.cmdline, "argv": inv.argv}, ensure_ascii=False)
    status = int(inv.argv[2]) if inv.argv[1:2] == ["fail"] else 0
    return bridge.Result(status, ("PROBE " + report + "\r\n").encode(),
                         ("probe stderr %s\r\n" % inv.argv[1]).encode())
