"""The session's simulated device: its root as the factory or an M3 flash
left it, the bytes of its settings files, and what a person trying the
program is shown of it afterwards."""

import hashlib
import io
import os
import shutil
import zipfile

import adb_device
from e2e_program import PAGETAB_ADOL, PAGETAB_M3
from e2e_store import zip_files


def make_root(directory, store, ui):
    """A device root as it left the factory (ui "adol": the adol M2 main
    program and UI files of the store) or as an M3 flash left it (ui "slm3");
    returns its path."""
    root = adb_device.make_device_root(directory)
    with open(os.path.join(root, "sbin", "zte_mifi"), "wb") as f:
        f.write(store["mod\\%s_zte_mifi" % ui])
    mmi = os.path.join(root, "etc_ro", "mmi")
    shutil.rmtree(mmi)
    with zipfile.ZipFile(io.BytesIO(store["mod\\%s_mmi.zip" % ui])) as archive:
        archive.extractall(os.path.dirname(mmi))
    if ui == "slm3":
        for folder, _dirs, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        data = f.read()
                    line = (PAGETAB_ADOL + "\n").encode()
                    if line in data and ("/etc_ro/default/" in path or "/etc/nv/" in path):
                        with open(path, "wb") as f:
                            f.write(data.replace(line, (PAGETAB_M3 + "\n").encode()))
    return root


def read_file(root, path):
    with open(os.path.join(root, path.lstrip("/")), "rb") as f:
        return f.read()


def settings_bytes(root, snapshot):
    """The bytes of the device's settings files, to compare after."""
    return {p: read_file(root, p) for p, entry in snapshot["files"].items()
            if p.startswith("/etc_ro/default/") and entry[0] == "file"}


def describe_device(s, before, after):
    """What a person trying the program wants to see on the device: the page
    tab lines, the nv store, the UI files and the main program, and what
    changed."""
    known = {}
    for local in ("mod\\slm3_zte_mifi", "mod\\adol_zte_mifi"):
        known[hashlib.sha256(s.run.store[local]).hexdigest()] = local
    for archive in ("mod\\slm3_mmi.zip", "mod\\adol_mmi.zip"):
        for name, digest in zip_files(s.run.store[archive]).items():
            known.setdefault(digest, "%s:mmi/%s" % (archive, name))
    lines = ["--- the simulated device (root %s):" % s.device_root]
    lines.append("    page tabs in /etc_ro/default/:")
    for path in sorted(p for p in after["files"] if p.startswith("/etc_ro/default/")):
        if after["files"][path][0] == "file":
            for text in s.device_file(path).decode("utf-8", "replace").splitlines():
                if text.startswith("mmi_show_pagetab="):
                    lines.append("        %s: %s" % (path, text))
    for store in ("nv_saved", "nv_ram"):
        lines.append("    nv store (%s): mmi_show_pagetab=%s" % (
            "saved" if store == "nv_saved" else "in use", after[store].get("mmi_show_pagetab")))
    for path in sorted(p for p in after["files"]
                       if p == "/sbin/zte_mifi" or p.startswith("/etc_ro/mmi/")):
        entry = after["files"][path]
        if entry[0] == "file":
            lines.append("    %s  mode %o  = %s" % (path, entry[1],
                                                     known.get(entry[2], "(not from the store)")))
    lines.append("    remounts: %d, reboots: %d" % (len(after["mount_log"]),
                                                    len(after["reboot_log"])))
    changed = adb_device.changed_paths(before, after)
    lines.append("    changed by this run: %s" % (", ".join(changed) if changed else "nothing"))
    return lines
