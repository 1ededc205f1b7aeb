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
    it; the program's bin\adb.exe reaches the real adb client through the
    bridge;
  - the bridge for the stand-in programs (bridge.py, standin.c) of adb and
    PowerShell; bin\7z.exe is the real 7-Zip for Windows (tools/fetch-7zip);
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
The program may also be named by QUARLIX_EXE. Without --store a fresh store is
made for the run; it is byte for byte the one --make-store writes, as long as
standin.c and the compiler are unchanged.
"""

import argparse
import contextlib
import fcntl
import hashlib
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree

import adb_device  # noqa: E402
import bridge  # noqa: E402
import nginx  # noqa: E402


def load_tool(path):
    loader = importlib.machinery.SourceFileLoader(os.path.basename(path).replace("-", "_"), path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


fetch_7zip = load_tool(os.path.join(REPO, "tools", "fetch-7zip"))

MAKE_FILE_STORE = os.path.join(REPO, "tools", "make-file-store")
# Digests of the stand-in store's files that are the same bytes on every
# machine, so the release build knows a stand-in manifest wherever it lies.
STAND_IN_PINS = os.path.join(HERE, "stand-in-store.sha256")
MAKE_UPDATE_SERVICE = os.path.join(REPO, "tools", "make-update-service")
STANDIN_SOURCE = os.path.join(HERE, "standin.c")
NEW_VERSION_SOURCE = os.path.join(HERE, "new_version.c")
NEW_VERSION_RESOURCES = os.path.join(HERE, "new_version.rc")
COMPILER = "x86_64-w64-mingw32-gcc-posix"
RESOURCE_COMPILER = "x86_64-w64-mingw32-windres"
# No PE time stamp and no symbols: the same source gives the same bytes, so a
# digest pinned into quarlix.exe stays valid when the stand-in is rebuilt.
COMPILE_FLAGS = [
    "-O2", "-static", "-s", "-municode", "-Wall", "-Wextra", "-Werror",
    "-Wl,--no-insert-timestamp",
]

PROMPT_TIMEOUT_S = 60
EXIT_TIMEOUT_S = 30
PREFIX_TIMEOUT_S = 180
PREFIX_IDLE_TIMEOUT_S = 30
EOF_GRACE_S = 10
# The update script sleeps 2 s before it touches the program file.
UPDATE_SCRIPT_TIMEOUT_S = 20

LARGE_PAYLOAD_BYTES = 4 << 20
# The store's pace in the scenario that closes the program mid-download.
SLOW_STORE_BYTES_PER_S = 1 << 20

FILE_STORE_PORT = 88
UPDATE_PORT = 443
USER_AGENT = "Quarlix/1.0"
EDITION = "ADOL_TO_M3"
VERSION_NOW = "2025.12.02"
# What the update service offers when a scenario serves an update.
NEWER_VERSION = "2026.01.15"
VERSION_CHECK = "/quarlix/fw/vercheck.php?dev=%s&ver=%s" % (EDITION, VERSION_NOW)
# quarlix.exe is built to trust this signer name only; the others are near
# misses that a loose comparison would let through.
PUBLISHER = "Tolvenar"
UPDATE_SIGNERS = (PUBLISHER, "Tolvenar2", "tolvenar")
NEW_VERSION_MARKER = "quarlix_new_version_ran.txt"

# The runtime file table: local path, path on the file store.
RUNTIME_FILES = [
    ("bin\\adb.exe", "/quarlix/fw/bin/adb.exe"),
    ("bin\\AdbWinApi.dll", "/quarlix/fw/bin/AdbWinApi.dll"),
    ("bin\\AdbWinUsbApi.dll", "/quarlix/fw/bin/AdbWinUsbApi.dll"),
    ("bin\\7z.exe", "/quarlix/fw/bin/7z.exe"),
    ("mod\\slm3_zte_mifi", "/quarlix/fw/mod/slm3_zte_mifi"),
    ("mod\\slm3_mmi.zip", "/quarlix/fw/mod/slm3_mmi.zip"),
    ("mod\\adol_zte_mifi", "/quarlix/fw/mod/adol_zte_mifi"),
    ("mod\\adol_mmi.zip", "/quarlix/fw/mod/adol_mmi.zip"),
]

DOWNLOAD_LINE = (
    "powershell -Command \"$wc=New-Object Net.WebClient;"
    "$wc.Headers.Add('User-Agent','Quarlix/1.0');$wc.DownloadFile('%s', '%s')\" >nul 2>&1"
)

# Console texts, as the program must print them.
RULE = "=" * 68
PAUSE_OFFLINE = "\n如果您的设备当前没有联网，请断开与电脑的连接，按任意键继续......"
CHECKING_FILES = "正在检查文件......"
FILES_CHECKED = "文件检查完成"
PAUSE_CONNECT = "\n请通过USB将您的设备与电脑连接并确定已开机，按任意键继续......"
CHECKING_ADB = "正在检测 ADB 连接状态......"
ADB_CONNECTED = "[成功]ADB已连接设备"
ADB_MISSING = "[错误]ADB未检测到设备"
ADB_ADVICE = "请确认设备已通过USB连接电脑并开机"
RETRY = "按任意键重新检测"
ADB_MULTIPLE = "[错误]ADB检测到多台设备"
ADB_MULTIPLE_ADVICE = "请只连接需要刷机的设备，断开其他手机或模拟器"
MENU = "\n请输入要继续的操作:\n1. 刷成信翼M3屏幕UI\n2. 刷回a豆M2屏幕UI\n3. 退出程序\n"
MENU_PROMPT = "\n请输入选择 (1 或 2 或 3): "
M3_HEADING = "\n华硕a豆M2刷成信翼M3屏幕UI，显示流量及按键切卡"
M3_DONE = "\n已完成，设备自动重启，请用按键切换一遍eSim/Sim"
EXIT_PROMPT = "\n按任意键退出"
# What a flash prints after its heading when 7-Zip cannot unpack the UI
# archive (or the folder cannot be written): nothing has reached the device.
UNPACK_FAILED = (
    "\n[错误]无法在当前文件夹解压界面文件，设备未做任何改动",
    "请确认当前文件夹可以写入，然后重新运行本程序",
)

SIGNATURE_WARNING = "[警告]新版本程序签名校验未通过，已跳过更新"
LOCATION_WARNING = "[警告]无法在程序所在位置完成更新，已跳过更新"
# Code page 1252 (and 437) cannot hold these characters.
FOLDER_OUTSIDE_ANSI = "工具"

PAGETAB_ADOL = "mmi_show_pagetab=page1+page3"
PAGETAB_M3 = "mmi_show_pagetab=page0+page1+page2+page3+page4+page5"

# The M3 profile's eleven command lines, and the arguments each outside program
# must receive (the C runtime's split of what cmd.exe hands over). Steps 4 and 7
# are cmd.exe built-ins and reach no program.
M3_FLASH = [
    (1, 'bin\\adb shell "mount -o remount,rw /" >nul 2>&1',
     ["bin\\adb", "shell", "mount -o remount,rw /"]),
    (2, "bin\\adb push  mod\\slm3_zte_mifi /sbin/zte_mifi >nul 2>&1",
     ["bin\\adb", "push", "mod\\slm3_zte_mifi", "/sbin/zte_mifi"]),
    (3, 'bin\\adb shell "chmod 755 /sbin/zte_mifi" >nul 2>&1',
     ["bin\\adb", "shell", "chmod 755 /sbin/zte_mifi"]),
    (4, "rd /s /q mmi >nul 2>&1", None),
    (5, "bin\\7z x -y mod\\slm3_mmi.zip >nul 2>&1",
     ["bin\\7z", "x", "-y", "mod\\slm3_mmi.zip"]),
    (6, "bin\\adb push mmi /etc_ro/ >nul 2>&1",
     ["bin\\adb", "push", "mmi", "/etc_ro/"]),
    (7, "rd /s /q mmi >nul 2>&1", None),
    (8, "bin\\adb shell \"sed -i 's/mmi_show_pagetab=page1+page3/mmi_show_pagetab="
        "page0+page1+page2+page3+page4+page5/g' `grep -rl . /etc_ro/default/`\" >nul 2>&1",
     ["bin\\adb", "shell", "sed -i 's/mmi_show_pagetab=page1+page3/mmi_show_pagetab="
      "page0+page1+page2+page3+page4+page5/g' `grep -rl . /etc_ro/default/`"]),
    (9, 'bin\\adb shell "nv set mmi_show_pagetab=page0+page1+page2+page3+page4+page5" >nul 2>&1',
     ["bin\\adb", "shell", "nv set mmi_show_pagetab=page0+page1+page2+page3+page4+page5"]),
    (10, 'bin\\adb shell "nv save" >nul 2>&1', ["bin\\adb", "shell", "nv save"]),
    (11, 'bin\\adb shell "reboot" >nul 2>&1', ["bin\\adb", "shell", "reboot"]),
]
# The order a flash runs its steps in: the two on the computer first, so that a
# folder that cannot be written or an archive that does not unpack leaves the
# device untouched, then the device steps (step 7 clears mmi after the push).
RUN_ORDER = [4, 5, 1, 2, 3, 6, 7, 8, 9, 10, 11]


def in_run_order(table, last=11):
    """The rows of a flash table, in the order the flash runs them, up to and
    with step `last`."""
    rows = {row[0]: row for row in table}
    return [rows[step] for step in RUN_ORDER[:RUN_ORDER.index(last) + 1]]


M2_HEADING = "\n华硕a豆M2刷回a豆M2屏幕UI"
M2_DONE = "\n已完成，设备自动重启"
M2_FLASH = [
    (1, 'bin\\adb shell "mount -o remount,rw /" >nul 2>&1',
     ["bin\\adb", "shell", "mount -o remount,rw /"]),
    (2, "bin\\adb push  mod\\adol_zte_mifi /sbin/zte_mifi >nul 2>&1",
     ["bin\\adb", "push", "mod\\adol_zte_mifi", "/sbin/zte_mifi"]),
    (3, 'bin\\adb shell "chmod 755 /sbin/zte_mifi" >nul 2>&1',
     ["bin\\adb", "shell", "chmod 755 /sbin/zte_mifi"]),
    (4, "rd /s /q mmi >nul 2>&1", None),
    (5, "bin\\7z x -y mod\\adol_mmi.zip >nul 2>&1",
     ["bin\\7z", "x", "-y", "mod\\adol_mmi.zip"]),
    (6, "bin\\adb push mmi /etc_ro/ >nul 2>&1",
     ["bin\\adb", "push", "mmi", "/etc_ro/"]),
    (7, "rd /s /q mmi >nul 2>&1", None),
    (8, "bin\\adb shell \"sed -i 's/mmi_show_pagetab=page0+page1+page2+page3+page4+page5/"
        "mmi_show_pagetab=page1+page3/g' `grep -rl . /etc_ro/default/`\" >nul 2>&1",
     ["bin\\adb", "shell", "sed -i 's/mmi_show_pagetab=page0+page1+page2+page3+page4+page5/"
      "mmi_show_pagetab=page1+page3/g' `grep -rl . /etc_ro/default/`"]),
    (9, 'bin\\adb shell "nv set mmi_show_pagetab=page1+page3" >nul 2>&1',
     ["bin\\adb", "shell", "nv set mmi_show_pagetab=page1+page3"]),
    (10, 'bin\\adb shell "nv save" >nul 2>&1', ["bin\\adb", "shell", "nv save"]),
    (11, 'bin\\adb shell "reboot" >nul 2>&1', ["bin\\adb", "shell", "reboot"]),
]


# The order in which a flash profile runs its steps: the two that work on the
# computer (clear and unpack the UI folder) before anything reaches the device,
# which still gets its commands in the table's order.
FLASH_RUN_ORDER = (4, 5, 1, 2, 3, 6, 7, 8, 9, 10, 11)


def in_run_order(table, last=11):
    """The rows of a profile's table in the order they run, ending with step
    `last`."""
    rows = {row[0]: row for row in table}
    order = FLASH_RUN_ORDER[:FLASH_RUN_ORDER.index(last) + 1]
    return [rows[step] for step in order]


class Failure(Exception):
    pass


def as_console(text):
    return text.replace("\n", "\r\n").encode("utf-8")


def as_child_sees(line):
    """The command line a program receives from Wine's cmd.exe for `line`.

    cmd.exe takes each redirection out of the line but leaves the blank before
    it, so "X >nul 2>&1" reaches the program as "X" and two blanks."""
    assert line.endswith(" >nul 2>&1"), line
    return line[: -len(" >nul 2>&1")] + "  "


# --- the stand-in program and the file store -------------------------------


def build_pe(source, name, build_dir, libraries=()):
    exe = os.path.join(build_dir, name)
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(source):
        return exe
    os.makedirs(build_dir, exist_ok=True)
    command = [COMPILER] + COMPILE_FLAGS + [source] + list(libraries) + ["-o", exe + ".new"]
    subprocess.run(command, check=True, timeout=300)
    os.replace(exe + ".new", exe)
    return exe


def build_standin(build_dir):
    return build_pe(STANDIN_SOURCE, "standin.exe", build_dir, ["-lws2_32"])


def make_zip(variant):
    """A UI archive: a top-level folder mmi/ with a couple of files."""
    members = [
        ("mmi/", None),
        ("mmi/mmi.ini", ("variant=%s\nmmi_show_pagetab=fixed\n" % variant).encode()),
        ("mmi/res/", None),
        # The same names in both archives, so that flashing one over the
        # other replaces every file.
        ("mmi/res/tab.bin", bytes(range(64)) * 4 + variant.encode()),
    ]
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_STORED) as archive:
        for name, content in members:
            info = zipfile.ZipInfo(name, date_time=(2025, 12, 2, 0, 0, 0))
            info.create_system = 3
            if content is None:
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
            else:
                info.external_attr = 0o100644 << 16
                archive.writestr(info, content)
    return data.getvalue()


def zip_files(data):
    """The files an archive unpacks to below mmi/, with their digests."""
    files = {}
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        for name in archive.namelist():
            if not name.endswith("/"):
                files[name[len("mmi/"):]] = hashlib.sha256(archive.read(name)).hexdigest()
    return files


def large_payload(title, size):
    """A main program of a realistic size (several megabytes, so a slow store
    takes seconds to send it), the same bytes on every machine."""
    head = b"\x7fELF stand-in zte_mifi for the %s\n" % title
    blocks = [head]
    counter = 0
    while sum(len(b) for b in blocks) < size:
        blocks.append(hashlib.sha256(head + counter.to_bytes(8, "little")).digest() * 64)
        counter += 1
    return b"".join(blocks)[:size]


def damaged_zip(variant):
    """A UI archive cut off in the middle of its last member, as an upload
    that broke off leaves it."""
    data = make_zip(variant)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        last = archive.infolist()[-1]
    start = last.header_offset + 30 + len(last.filename.encode()) + len(last.extra)
    return data[:start + last.compress_size // 2]


def real_7zip():
    """The 7-Zip console program for Windows, checked against its pin."""
    try:
        return fetch_7zip.checked_program()
    except fetch_7zip.Refused as e:
        raise Failure(str(e))


def store_contents(standin_exe):
    with open(standin_exe, "rb") as f:
        standin = f.read()
    return {
        "bin\\adb.exe": standin,
        "bin\\AdbWinApi.dll": b"MZ stand-in AdbWinApi.dll\r\n",
        "bin\\AdbWinUsbApi.dll": b"MZ stand-in AdbWinUsbApi.dll\r\n",
        "bin\\7z.exe": real_7zip(),
        "mod\\slm3_zte_mifi": large_payload(b"M3 screen UI", LARGE_PAYLOAD_BYTES),
        "mod\\slm3_mmi.zip": make_zip("slm3"),
        "mod\\adol_zte_mifi": b"\x7fELF stand-in zte_mifi for the adol M2 screen UI\n" * 3,
        "mod\\adol_mmi.zip": make_zip("adol"),
    }


def read_manifest(path):
    """local path -> digest, from a manifest in sha256sum form."""
    pins = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                digest, local = line.rstrip("\n").split("  ", 1)
                pins[local] = digest
    return pins


def check_stand_in_pins(contents):
    """The committed digests of the stand-in files must be theirs: the release
    build refuses a manifest that holds one of them."""
    for local, digest in read_manifest(STAND_IN_PINS).items():
        got = hashlib.sha256(contents[local]).hexdigest()
        if got != digest:
            raise Failure("the stand-in %s has SHA-256 %s, but %s lists %s; write the new "
                          "digest there" % (local, got, STAND_IN_PINS, digest))


def make_store(directory, standin_exe):
    """Publishes the stand-in runtime files with the maker's own tool, which
    writes the store tree and DIR/runtime.sha256; returns local path -> bytes."""
    contents = store_contents(standin_exe)
    check_stand_in_pins(contents)
    files = tempfile.mkdtemp(prefix="quarlix-runtime-files-")
    try:
        for local, data in contents.items():
            path = os.path.join(files, local.replace("\\", "/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        done = subprocess.run([sys.executable, MAKE_FILE_STORE, "--files", files,
                               "--out", directory], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise Failure("make-file-store failed:\n" + done.stdout + done.stderr)
    finally:
        shutil.rmtree(files, ignore_errors=True)
    return contents


def load_store(directory):
    """Reads a store made earlier and checks it against its own manifest."""
    pins = read_manifest(os.path.join(directory, "runtime.sha256"))
    contents = {}
    for local, remote in RUNTIME_FILES:
        with open(os.path.join(directory, remote.lstrip("/")), "rb") as f:
            contents[local] = f.read()
        if hashlib.sha256(contents[local]).hexdigest() != pins.get(local):
            raise Failure("store file %s does not match %s/runtime.sha256" % (local, directory))
    if contents["bin\\7z.exe"] != real_7zip():
        raise Failure("the store in %s serves another bin\\7z.exe than the real 7-Zip; "
                      "make it again (tools/build-local.sh)" % directory)
    return contents


def repinned(exe, old, new):
    """The bytes of program `exe` with its pin `old` (hex) replaced by `new`:
    the program as the build makes it from a manifest that differs in that
    one line. The pin must be in the image exactly once, in one of the forms
    a build may hold it in."""
    with open(exe, "rb") as f:
        image = f.read()
    forms = [(bytes.fromhex(old), bytes.fromhex(new)), (old.encode(), new.encode()),
             (old.upper().encode(), new.upper().encode())]
    found = [(was, now) for was, now in forms if was in image]
    if sum(image.count(was) for was, _now in forms) != 1:
        raise Failure("the pin %s is not in %s exactly once" % (old, exe))
    return image.replace(*found[0])


def warn_unless_pinned(exe, contents):
    """quarlix.exe fetches nothing whose digest was not compiled in; say so
    early when the program seems to have been built with another manifest."""
    with open(exe, "rb") as f:
        image = f.read()
    missing = []
    for local, data in contents.items():
        digest = hashlib.sha256(data)
        forms = [digest.digest(), digest.hexdigest().encode(), digest.hexdigest().upper().encode()]
        if not any(form in image for form in forms):
            missing.append(local)
    if missing:
        print("warning: %s does not seem to hold the digests of %s; was it configured with "
              "this store's runtime.sha256?" % (exe, ", ".join(missing)))


# --- servers ------------------------------------------------------------------


class RequestLog:
    """The requests one of nginx's servers logged, as path (with the whole
    query), User-Agent and status."""

    def __init__(self, read):
        self.read = read

    @property
    def requests(self):
        return [{"path": r["uri"], "user_agent": r["user_agent"], "status": r["status"],
                 "bytes": r["bytes"]} for r in self.read()]


def make_tls(directory):
    """A CA for this run only, and a certificate for 127.0.0.1 signed by it.
    Only the bridge's HTTP client is told to trust the CA."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)

    ca_key, ca_pem = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, pem = (os.path.join(directory, n) for n in ("host.key", "host.csr", "host.pem"))
    ext = os.path.join(directory, "host.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Quarlix e2e throwaway CA", "-keyout", ca_key, "-out", ca_pem)
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-extfile", ext, "-out", pem)
    return ca_pem, (pem, key)


def make_signers(directory):
    """Throwaway self-signed code-signing certificates, one per name of
    UPDATE_SIGNERS: name -> (certificate, key)."""
    os.makedirs(directory, exist_ok=True)
    signers = {}
    for number, name in enumerate(UPDATE_SIGNERS):
        key, cert = (os.path.join(directory, "signer%d.%s" % (number, n)) for n in ("key", "pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + name, "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        signers[name] = (cert, key)
    return signers


def sign(exe, signer, signed):
    subprocess.run(["osslsigncode", "sign", "-certs", signer[0], "-key", signer[1], "-in", exe,
                    "-out", signed], check=True, capture_output=True, timeout=60)
    with open(exe, "rb") as f, open(signed, "rb") as g:
        if f.read() == g.read():
            raise Failure("osslsigncode left %s unchanged" % exe)


def build_program_of_version(version, build_dir):
    """new_version.c with a version resource that says `version`: the update
    service's publishing tool reads it, as it reads quarlix.exe's."""
    os.makedirs(build_dir, exist_ok=True)
    resources = os.path.join(build_dir, "new_version-%s.res" % version)
    numbers = ",".join(str(int(part)) for part in version.split(".")) + ",0"
    subprocess.run([RESOURCE_COMPILER, "-DVERSION_TEXT=" + version, "-DVERSION_NUMBERS=" + numbers,
                    NEW_VERSION_RESOURCES, "-O", "coff", "-o", resources], check=True, timeout=300)
    exe = os.path.join(build_dir, "new_version-%s.exe" % version)
    subprocess.run([COMPILER] + COMPILE_FLAGS + [NEW_VERSION_SOURCE, resources, "-o", exe],
                   check=True, timeout=300)
    return exe


def make_update_programs(directory, build_dir, signers):
    """What the update service may hand out as the new program: one small PE
    (new_version.c) of NEWER_VERSION, unsigned and signed by each of
    `signers`; and one of VERSION_NOW signed by the publisher, for the
    service that has nothing newer. Returns "unsigned", the signer name or
    "current" -> the file's bytes."""
    exe = build_program_of_version(NEWER_VERSION, build_dir)
    os.makedirs(directory, exist_ok=True)
    with open(exe, "rb") as f:
        programs = {"unsigned": f.read()}
    for number, (name, signer) in enumerate(signers.items()):
        signed = os.path.join(directory, "new_version_signer%d.exe" % number)
        sign(exe, signer, signed)
        with open(signed, "rb") as f:
            programs[name] = f.read()
    current = os.path.join(directory, "current_version.exe")
    sign(build_program_of_version(VERSION_NOW, build_dir), signers[PUBLISHER], current)
    with open(current, "rb") as f:
        programs["current"] = f.read()
    return programs


def publish_update_service(directory, program, version, signer_name, signer):
    """Lays out one release and has the maker's tool write the update
    service's nginx snippet for it; returns the snippet's path."""
    release = os.path.join(directory, "releases", EDITION, version)
    os.makedirs(release)
    shutil.copyfile(program, os.path.join(release, "quarlix.exe"))
    snippet = os.path.join(directory, "update-service.conf")
    done = subprocess.run([sys.executable, MAKE_UPDATE_SERVICE,
                           "--releases", os.path.join(directory, "releases"),
                           "--publisher", signer_name, "--ca", signer[0], "--out", snippet],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise Failure("make-update-service failed:\n" + done.stdout + done.stderr)
    return snippet


# --- Wine --------------------------------------------------------------------


def windows_path(linux_path):
    return "Z:" + os.path.abspath(linux_path).replace("/", "\\")


# One process creation in Wine's process trace (WINEDEBUG +process): the
# image started and its command line, as debugstr_w writes them; a text cut
# short ends in "...".
PROCESS_TRACE = re.compile(
    r'trace:process:NtCreateUserProcess L"(?:[^"\\]|\\.)*" '
    r'image L"((?:[^"\\]|\\.)*)" cmdline L"((?:[^"\\]|\\.)*)"(\.\.\.)? ')
TRACE_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def trace_text(text):
    return re.sub(r"\\([0-9a-f]{4}|.)", lambda m: TRACE_ESCAPES.get(m.group(1))
                  or chr(int(m.group(1), 16)), text)


def started_programs(trace):
    """(image, command line) of every process creation in a trace, in order.
    A command line the trace cut short ends in "..."."""
    return [(trace_text(m.group(1)), trace_text(m.group(2)) + (m.group(3) or ""))
            for m in PROCESS_TRACE.finditer(trace)]


class Wine:
    def __init__(self, run_dir, standin_exe, trace_processes=True):
        self.prefix = os.path.join(run_dir, "prefix")
        self.winpath = os.path.join(run_dir, "winpath")
        os.makedirs(self.winpath)
        shutil.copyfile(standin_exe, os.path.join(self.winpath, "powershell.exe"))
        # Wine 8's cmd.exe has no timeout command ("Can't recognize"), so the
        # update script's 2-second wait would not happen and its del would race
        # the ending program.
        shutil.copyfile(standin_exe, os.path.join(self.winpath, "timeout.exe"))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QUARLIX_BRIDGE_PORT")
                    and not k.startswith("LC_")}
        self.env.update(
            # A locale every Debian has (and no LC_* to override it): Wine
            # then answers ANSI code page 1252 and OEM 437 and opens paths
            # with any characters; with a locale that is not installed it
            # cannot open non-ASCII ones.
            LANG="C.UTF-8",
            WINEPREFIX=self.prefix,
            # The process trace is how a run sees which programs were started,
            # 7-Zip among them, with which command line.
            WINEDEBUG="-all,+process" if trace_processes else "-all",
            # No Mono or Gecko installer in a headless throwaway prefix.
            WINEDLLOVERRIDES="mscoree,mshtml=",
            # Wine puts WINEPATH before the system folders in PATH.
            WINEPATH=windows_path(self.winpath),
        )

    def create_prefix(self):
        subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=self.env, cwd=self.winpath,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=PREFIX_TIMEOUT_S)
        # Wine ships a powershell.exe that does nothing and exits 0, so any
        # download through it would look successful. Take it out of this
        # throwaway prefix, so that a stand-in missing from the path shows up
        # as "not recognized" instead.
        windows = os.path.join(self.prefix, "drive_c", "windows")
        for root, _dirs, names in os.walk(windows):
            for name in names:
                if name.lower() == "powershell.exe":
                    os.remove(os.path.join(root, name))
        self.wait_idle()

    def kill(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)

    def wait_idle(self):
        """Waits until no process of the prefix is left; kills them if they
        outstay the limit. Returns False when it had to kill."""
        try:
            subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True,
                           timeout=PREFIX_IDLE_TIMEOUT_S)
            return True
        except subprocess.TimeoutExpired:
            self.kill()
            return False


class Console:
    """The program's standard output, read as it comes, and its input."""

    def __init__(self, process, timeout):
        self.process = process
        self.timeout = timeout
        self.data = bytearray()
        self.errors = bytearray()
        self.cursor = 0
        self.eof = False
        self.cond = threading.Condition()
        self.readers = [
            threading.Thread(target=self.pump, args=(process.stdout, self.data, True), daemon=True),
            threading.Thread(target=self.pump, args=(process.stderr, self.errors, False),
                             daemon=True),
        ]
        for reader in self.readers:
            reader.start()

    def pump(self, stream, into, is_stdout):
        while True:
            try:
                chunk = os.read(stream.fileno(), 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    if is_stdout:
                        self.eof = True
                    self.cond.notify_all()
                    return
                into += chunk
                self.cond.notify_all()

    def seen(self):
        return bytes(self.data[self.cursor:self.cursor + 400]).decode("utf-8", "replace")

    def expect(self, want):
        """The next output must be exactly `want` (bytes)."""
        deadline = time.time() + self.timeout
        with self.cond:
            while True:
                have = bytes(self.data[self.cursor:self.cursor + len(want)])
                if have == want:
                    self.cursor += len(want)
                    return
                if not want.startswith(have) or self.eof:
                    raise Failure("expected %r, got %r" % (want.decode("utf-8"), self.seen()))
                left = deadline - time.time()
                if left <= 0:
                    raise Failure("no %r within %d s; got %r"
                                  % (want.decode("utf-8"), self.timeout, self.seen()))
                self.cond.wait(left)

    def expect_line(self, pattern):
        """The next output must be one line (CR LF) that matches `pattern`."""
        deadline = time.time() + self.timeout
        with self.cond:
            while True:
                end = self.data.find(b"\r\n", self.cursor)
                if end >= 0:
                    line = bytes(self.data[self.cursor:end]).decode("utf-8", "replace")
                    if not re.fullmatch(pattern, line):
                        raise Failure("expected a line like %r, got %r" % (pattern, line))
                    self.cursor = end + 2
                    return
                left = deadline - time.time()
                if self.eof or left <= 0:
                    raise Failure("no line like %r; got %r" % (pattern, self.seen()))
                self.cond.wait(left)

    def send(self, data):
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
        except OSError:
            raise Failure("the program no longer reads its input; got %r" % self.seen())

    def close_input(self):
        """End of input, as when the user's input file or pipe runs out."""
        try:
            self.process.stdin.close()
        except OSError:
            raise Failure("the program no longer reads its input; got %r" % self.seen())

    def join_readers(self):
        for reader in self.readers:
            reader.join(EOF_GRACE_S)

    def wait_end(self):
        """Waits for the process to end and its output to close; returns the
        exit status and whatever was printed after the last expected text."""
        try:
            status = self.process.wait(EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %d s after its last prompt; got %r"
                          % (EXIT_TIMEOUT_S, self.seen()))
        deadline = time.time() + EOF_GRACE_S
        with self.cond:
            while not self.eof and time.time() < deadline:
                self.cond.wait(deadline - time.time())
            return status, bytes(self.data[self.cursor:])

    def transcript(self):
        return bytes(self.data).decode("utf-8", "replace")


# --- scenarios -----------------------------------------------------------------


def key():
    # Any key: `pause` takes exactly one byte from a pipe.
    return ("in", b" ")


def out(*texts):
    return [("out", as_console(text)) for text in texts]


def line(*texts):
    return [("out", as_console(text + "\n")) for text in texts]


def banner():
    # Line 6 ends in the product page's address, which is the program's own.
    return (line(RULE,
                 "Quarlix 中兴微4G模块调试工具(中兴微高级后台)",
                 "华硕a豆M2刷成信翼M3屏幕UI，显示流量及按键切卡",
                 "请使用 Win10 或 Win11 电脑运行本程序",
                 "本程序由 Tolvenar 开发")
            + [("line", r"更多信息 \S+")]
            + line(RULE))


def to_the_menu():
    """The plain way in: banner, both pauses, every file present or
    fetched, the device found."""
    return (banner() + line(PAUSE_OFFLINE) + [key()]
            + line(CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT) + [key()]
            + line(CHECKING_ADB, ADB_CONNECTED))


def menu(answer):
    return out(MENU, MENU_PROMPT) + [("in", answer)]


def end_of_input():
    return ("close", None)


def wait_for(condition, timeout):
    """Polls `condition` until it holds or `timeout` seconds have passed."""
    deadline = time.time() + timeout
    while not condition():
        if time.time() >= deadline:
            return False
        time.sleep(0.2)
    return True


class Session:
    """One run of a Windows program in a fresh working directory, with the
    file store, the update service and the bridge around it."""

    def __init__(self, run, name, device_mode="device", lost_after=None, device_ui="adol",
                 store_status=None, update=None, store_bodies=None, store_rate=None):
        self.run = run
        self.dir = os.path.join(run.dir, name)
        self.work = os.path.join(self.dir, "work")
        os.makedirs(self.work)
        self.calls_log = os.path.join(self.dir, "calls.jsonl")
        self.device_mode = device_mode
        self.lost_after = lost_after
        self.device_ui = device_ui
        self.device = None
        self.adb_server = None
        self.store_status = store_status
        # Store paths answered with other bytes than the store holds.
        self.store_bodies = store_bodies
        # The update service offers a new version signed by this name (or
        # "unsigned"); None: it offers only the running version.
        self.update_offer = update
        self.store_rate = store_rate
        self.console = None
        self.process = None
        self.web = None
        # Standard output and error of the session's earlier runs.
        self.outputs = [b"", b""]
        self.bridge = None

    def put_runtime_files(self, locals_=None):
        for local, _remote in RUNTIME_FILES:
            if locals_ is None or local in locals_:
                path = os.path.join(self.work, local.replace("\\", "/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(self.run.store[local])

    def store_root(self):
        """The run's store, or this session's copy of it with the scenario's
        changes: a 404 is a file taken away, other bodies are other bytes."""
        if not self.store_status and not self.store_bodies:
            return self.run.store_dir
        root = os.path.join(self.dir, "store")
        shutil.copytree(os.path.join(self.run.store_dir, "quarlix"),
                        os.path.join(root, "quarlix"))
        for path, status in (self.store_status or {}).items():
            if status != 404:
                raise Failure("the store can only leave a file out (404), not answer %d" % status)
            os.remove(os.path.join(root, path.lstrip("/")))
        for path, body in (self.store_bodies or {}).items():
            with open(os.path.join(root, path.lstrip("/")), "wb") as f:
                f.write(body)
        return root

    def __enter__(self):
        try:
            with self.run.step("the update service's signed program"):
                service = self.run.update_service(self.update_offer)
            with self.run.step("nginx: file store on 127.0.0.1:%d, update service on "
                               "127.0.0.1:%d" % (FILE_STORE_PORT, UPDATE_PORT)):
                self.web = nginx.Nginx(os.path.join(self.dir, "nginx"), self.store_root(),
                                       service, self.run.tls, FILE_STORE_PORT, UPDATE_PORT,
                                       self.store_rate)
                self.web.start()
            self.store = RequestLog(self.web.store_requests)
            self.update = RequestLog(self.web.update_requests)
            with self.run.step("the simulated device and an adb server connected to it"):
                self.start_device()
            self.bridge = bridge.Bridge(self.calls_log, bridge.RealAdb(self.adb_server.env),
                                        self.run.ca_file, self.run.wine.prefix)
            self.bridge.start()
        except BaseException:
            self.stop_servers()
            raise
        return self

    def start_device(self):
        """The simulated device, as it left the factory (the adol M2 main
        program and UI files of the store) or as an M3 flash left it
        (device_ui "slm3"), and a real adb server of the session's own that
        is connected to it unless it starts absent."""
        ui = self.device_ui
        self.device_root = adb_device.make_device_root(os.path.join(self.dir, "device-root"))
        with open(os.path.join(self.device_root, "sbin", "zte_mifi"), "wb") as f:
            f.write(self.run.store["mod\\%s_zte_mifi" % ui])
        mmi = os.path.join(self.device_root, "etc_ro", "mmi")
        shutil.rmtree(mmi)
        with zipfile.ZipFile(io.BytesIO(self.run.store["mod\\%s_mmi.zip" % ui])) as archive:
            archive.extractall(os.path.dirname(mmi))
        if ui == "slm3":
            for folder, _dirs, names in os.walk(self.device_root):
                for name in names:
                    path = os.path.join(folder, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            data = f.read()
                        line = (PAGETAB_ADOL + "\n").encode()
                        if line in data and ("/etc_ro/default/" in path or "/etc/nv/" in path):
                            with open(path, "wb") as f:
                                f.write(data.replace(line, (PAGETAB_M3 + "\n").encode()))
        self.device = adb_device.AdbDevice(self.device_root, lost_after=self.lost_after).start()
        self.adb_server = adb_device.AdbServer(os.path.join(self.dir, "adb-server")).start()
        self.switch_device(self.device_mode)
        self.device_before = adb_device.snapshot_device(self.device_root)
        remember_device(self)

    def switch_device(self, mode):
        adb_device.switch_mode(self.adb_server, self.device, mode)

    def device_after(self):
        return adb_device.snapshot_device(self.device_root)

    def reconnect_device(self):
        """After the device rebooted: connect again at once, as a user who
        waits for it and runs the program again would find it."""
        adb_device.reconnect(self.adb_server, self.device)

    def device_file(self, path):
        with open(os.path.join(self.device_root, path.lstrip("/")), "rb") as f:
            return f.read()

    def stop_servers(self):
        if self.bridge:
            self.bridge.stop()
        if self.adb_server:
            self.adb_server.stop()
        if self.device:
            self.device.close()
        if self.web:
            self.web.stop()

    def start(self, program_args):
        self.keep_output()
        env = dict(self.run.wine.env, QUARLIX_BRIDGE_PORT=str(self.bridge.port))
        self.process = subprocess.Popen(["wine"] + program_args, cwd=self.work, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.console = Console(self.process, self.run.timeout)
        return self.console

    def start_program(self, folder="prog", image=None):
        """Starts a copy of quarlix.exe (or of the program `image`) that lies
        in its own folder beside the working directory, as when a user runs it
        from a downloads folder. Started again, it is the same copy."""
        prog = os.path.join(self.dir, folder)
        self.exe = os.path.join(prog, "quarlix.exe")
        if not os.path.exists(self.exe):
            os.makedirs(prog)
            if image is None:
                shutil.copyfile(self.run.exe, self.exe)
            else:
                with open(self.exe, "wb") as f:
                    f.write(image)
        return self.start([self.exe])

    def close_window(self):
        """Ends the program and everything it started at once, as closing its
        console window does; returns the transcript up to then."""
        self.end_program(kill=True)
        transcript = self.console.transcript()
        self.keep_output()
        self.process = None
        return transcript

    def end_program(self, kill):
        """Ends the current run (at once when `kill`, else only if it still
        runs) and releases its streams. False when processes of the prefix
        outstayed the limit and had to be killed."""
        if self.process and (kill or self.process.poll() is None):
            self.run.wine.kill()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        if self.console:
            self.console.join_readers()
        if self.process:
            for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        return self.run.wine.wait_idle()

    def keep_output(self):
        if self.console:
            self.outputs[0] += bytes(self.console.data)
            self.outputs[1] += bytes(self.console.errors)
            self.console = None

    def play(self, steps):
        for kind, value in steps:
            if kind == "out":
                self.console.expect(value)
            elif kind == "line":
                self.console.expect_line(value)
            elif kind == "close":
                self.console.close_input()
            else:
                self.console.send(value)

    def __exit__(self, kind, value, tb):
        self.left_running = not self.end_program(kill=False)
        self.stop_servers()
        # Kept for a look after a failure (and for the benchmark, which
        # counts child processes in Wine's trace on standard error).
        last = [bytes(self.console.data), bytes(self.console.errors)] if self.console else [b"", b""]
        with open(os.path.join(self.dir, "stdout.txt"), "wb") as f:
            f.write(self.outputs[0] + last[0])
        with open(os.path.join(self.dir, "stderr.txt"), "wb") as f:
            f.write(self.outputs[1] + last[1])
        return False

    def before_tool(self, tool, action):
        """Has `action(invocation)` run each time a stand-in for `tool` is
        started, before the bridge does that tool's work: a way to change the
        world at an exact point of the program's flow (the update script's
        wait, say)."""
        work = self.bridge.dispatch

        def dispatch(inv):
            if inv.tool == tool:
                action(inv)
            return work(inv)

        self.bridge.dispatch = dispatch

    def calls(self, tool=None):
        return [c for c in bridge.read_log(self.calls_log) if tool is None or c["tool"] == tool]

    def tool_starts(self):
        """bin\\adb and bin\\7z as Wine started them in this session, in order,
        as (tool, command line). Either name started from anywhere but the
        working directory's bin folder is listed by its whole path."""
        errors = self.outputs[1] + (bytes(self.console.errors) if self.console else b"")
        own = windows_path(os.path.join(self.work, "bin")).lower() + "\\"
        starts = []
        for image, cmdline in started_programs(errors.decode("utf-8", "replace")):
            name = image.rsplit("\\", 1)[-1].lower()
            if name in ("adb.exe", "7z.exe"):
                starts.append((name[:-4] if image.lower() == own + name else image, cmdline))
        return starts

    def progress(self):
        """How far the session's logs are, for checks of what came later."""
        return len(self.calls()), len(self.tool_starts())

    def tree(self):
        """Every file and folder left in the working directory, relative."""
        found = set()
        for root, dirs, names in os.walk(self.work):
            for name in dirs + names:
                found.add(os.path.relpath(os.path.join(root, name), self.work).replace(os.sep, "/"))
        return found

    def read(self, local):
        path = os.path.join(self.work, local.replace("\\", "/"))
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()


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
        c.true("%s holds the store's bytes" % local, s.read(local) == s.run.store[local])


def check_no_temp_files(c, s):
    c.equal("temp files left", sorted(p for p in s.tree() if p.endswith(".tmp")), [])


def check_flash_calls(c, s, table, since=(0, 0)):
    """After one device check, the profile's command lines started 7-Zip and
    adb exactly, in the order the flash runs them, and every adb call
    succeeded (from where Session.progress() was at `since`). 7-Zip's own
    status shows in what reached the device."""
    rows = [row for row in in_run_order(table) if row[2]]
    want = [("adb", "bin\\adb devices")]
    want += [(argv[0][4:], as_child_sees(text)) for _step, text, argv in rows]
    c.equal("adb and 7z started", s.tool_starts()[since[1]:], want)
    adb = [t for t in s.calls()[since[0]:] if t["tool"] == "adb"]
    want = [(["bin\\adb", "devices"], 0)]
    want += [(argv, 0) for _step, _text, argv in rows if argv[0] == "bin\\adb"]
    c.equal("adb arguments and statuses", [(t["argv"], t["status"]) for t in adb], want)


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


def remember_device(s):
    """Keeps the bytes of the device's settings files, to compare after."""
    s.device_before_bytes = {
        p: s.device_file(p) for p, entry in s.device_before["files"].items()
        if p.startswith("/etc_ro/default/") and entry[0] == "file"}


def scenario_fresh_menu_1_then_menu_2(run):
    """Fresh working directory, menu 1: all eight files fetched in table
    order, then the device holds the M3 main program and UI, its page tabs
    and nv item changed, and it rebooted. Run again once it is back, menu 2:
    nothing fetched, and the device is as it left the factory again."""
    c = Checks()
    with run.session("fresh_menu_1_then_menu_2") as s:
        before = s.device_before
        s.start_program()
        s.play(to_the_menu() + menu(b"1\r\n")
               + line(M3_HEADING, M3_DONE, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
        c.equal("exit status", status, 0)
        c.equal("output after the exit prompt", rest, b"")
        check_version_check(c, s)
        check_downloads(c, s, range(1, 9))
        check_runtime_files(c, s, range(1, 9))
        check_flash_calls(c, s, M3_FLASH)
        c.equal("asked of the device", s.device.services, device_services(M3_FLASH))
        c.equal("files left in the working directory", s.tree(),
                {"bin", "mod"} | {local.replace("\\", "/") for local, _ in RUNTIME_FILES})
        s.reconnect_device()
        flashed = s.device_after()
        check_device_flashed(c, s, before, flashed, "mod\\slm3_zte_mifi", "mod\\slm3_mmi.zip",
                             PAGETAB_ADOL, PAGETAB_M3)

        first_run, first_services = s.progress(), len(s.device.services)
        store_requests = len(s.store.requests)
        s.start_program()
        s.play(to_the_menu() + menu(b"2\r\n")
               + line(M2_HEADING, M2_DONE, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
        c.equal("exit status of menu 2", status, 0)
        c.equal("output after the exit prompt of menu 2", rest, b"")
        c.equal("file store requests of menu 2", s.store.requests[store_requests:], [])
        check_flash_calls(c, s, M2_FLASH, since=first_run)
        c.equal("asked of the device by menu 2", s.device.services[first_services:],
                device_services(M2_FLASH))
        s.reconnect_device()
        restored = s.device_after()
    c.equal("changed on the device by both runs", adb_device.changed_paths(before, restored),
            ["/var/log/mount.log", "/var/log/reboot.log"])
    c.equal("nv store after both runs", (restored["nv_ram"], restored["nv_saved"]),
            (before["nv_ram"], before["nv_saved"]))
    c.equal("remounts and reboots of both runs", (restored["mount_log"], restored["reboot_log"]),
            (["-o remount,rw /"] * 2, ["reboot"] * 2))
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {local.replace("\\", "/") for local, _ in RUNTIME_FILES})
    c.equal("adb protocol errors", s.device.protocol_errors, [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_store_404_row_5(run):
    """The file store has no row 5: numbered message, key, exit status 1."""
    c = Checks()
    with run.session("store_404_row_5", store_status={RUNTIME_FILES[4][1]: 404}) as s:
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, "下载必要的运行文件失败5", EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    c.equal("exit status", status, 1)
    c.equal("output after the exit prompt", rest, b"")
    check_version_check(c, s)
    check_downloads(c, s, range(1, 6), failed_row=5)
    check_runtime_files(c, s, range(1, 5))
    check_no_temp_files(c, s)
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {local.replace("\\", "/") for local, _ in RUNTIME_FILES[:4]})
    c.equal("adb and 7z started", s.tool_starts(), [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_store_tampered_row_6(run):
    """The store serves other bytes for row 6 than the program pins: the same
    stop as a failed download, and the tampered file is not kept."""
    c = Checks()
    tampered = {RUNTIME_FILES[5][1]: b"PK\x03\x04 not the archive the maker published"}
    with run.session("store_tampered_row_6", store_bodies=tampered) as s:
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, "下载必要的运行文件失败6", EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    c.equal("exit status", status, 1)
    c.equal("output after the exit prompt", rest, b"")
    check_downloads(c, s, range(1, 7))
    check_runtime_files(c, s, range(1, 6))
    check_no_temp_files(c, s)
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {local.replace("\\", "/") for local, _ in RUNTIME_FILES[:5]})
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_unauthorized_offline_then_device(run):
    """The device is first listed unauthorized (the user has not allowed the
    computer), then offline, then ready: two retries, then the menu; menu 3
    ends without touching the device."""
    c = Checks()
    with run.session("unauthorized_offline_then_device", device_mode="unauthorized") as s:
        s.put_runtime_files()
        before = s.tree()
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()]
               + line(CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT) + [key()]
               + line(CHECKING_ADB, ADB_MISSING, ADB_ADVICE, RETRY))
        s.switch_device("offline")
        s.play([key()] + line(CHECKING_ADB, ADB_MISSING, ADB_ADVICE, RETRY))
        s.switch_device("device")
        s.play([key()] + line(CHECKING_ADB, ADB_CONNECTED) + menu(b"3\r\n")
               + line(EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    c.equal("retry lines", s.console.transcript().count(RETRY), 2)
    check_version_check(c, s)
    check_downloads(c, s, [])
    check_runtime_files(c, s, range(1, 9))
    c.equal("files in the working directory", s.tree(), before)
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")] * 3)
    adb_calls = s.calls("adb")
    c.equal("adb invocations", [(t["cmdline"], t["argv"], t["status"]) for t in adb_calls],
            [("bin\\adb devices", ["bin\\adb", "devices"], 0)] * 3)
    c.equal("states adb listed", [re.findall(r"\t(\S+)", t["stdout"]) for t in adb_calls],
            [["unauthorized"], ["offline"], ["device"]])
    c.equal("asked of the device", s.device.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, s.device_after()),
            [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_stale_mmi_menu_2(run):
    """A device flashed to M3 earlier, every file present and an old mmi
    folder lying around, menu 2: nothing fetched, the M2 flash puts the
    device's M2 UI back, and the old folder never reaches the device."""
    c = Checks()
    with run.session("stale_mmi_menu_2", device_ui="slm3") as s:
        s.put_runtime_files()
        os.makedirs(os.path.join(s.work, "mmi", "old"))
        with open(os.path.join(s.work, "mmi", "old", "left_from_before.txt"), "wb") as f:
            f.write(b"must not reach the device\r\n")
        s.start_program()
        s.play(to_the_menu() + menu(b"2\r\n")
               + line(M2_HEADING, M2_DONE, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
        s.reconnect_device()
        after = s.device_after()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    check_version_check(c, s)
    check_downloads(c, s, [])
    check_flash_calls(c, s, M2_FLASH)
    c.equal("asked of the device", s.device.services, device_services(M2_FLASH))
    check_device_flashed(c, s, s.device_before, after, "mod\\adol_zte_mifi", "mod\\adol_mmi.zip",
                         PAGETAB_M3, PAGETAB_ADOL)
    c.true("the old folder stayed off the device",
           not any(p.startswith("/etc_ro/mmi/old") for p in after["files"]))
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {local.replace("\\", "/") for local, _ in RUNTIME_FILES})
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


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
    and removes itself and the temp file."""
    c = Checks()
    new_program = run.update_programs()[PUBLISHER]
    with run.session("self_update_signed", update=PUBLISHER) as s:
        scripts = keep_update_script(s)
        s.start_program("prog 100%")
        s.play(banner() + line(PAUSE_OFFLINE) + [key()])
        status, rest = s.console.wait_end()
        script_done = wait_for(
            lambda: NEW_VERSION_MARKER in s.tree() and "update.bat" not in s.tree(),
            UPDATE_SCRIPT_TIMEOUT_S)
    c.equal("exit status", status, 0)
    c.equal("output after the first key", rest, b"")
    c.true("update script done (new program ran, script gone) within %d s"
           % UPDATE_SCRIPT_TIMEOUT_S, script_done)
    check_version_check(c, s)
    check_downloads(c, s, [], update_status=0)
    with open(s.exe, "rb") as f:
        c.true("program file holds the signed new program", f.read() == new_program)
    c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
    # One line: the new program ran once, as the program file, and in the
    # working directory (where the marker lies).
    c.equal("marker of the new program", s.read(NEW_VERSION_MARKER),
            (windows_path(s.exe) + "\r\n").encode("utf-8"))
    c.equal("files left in the working directory", s.tree(), {NEW_VERSION_MARKER})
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
               + line(CHECKING_ADB, ADB_CONNECTED) + menu(b"3\r\n")
               + line(EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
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


def scenario_update_installer_taken(run):
    """A signed update, and the downloaded installer is taken away (as an
    antivirus quarantines a fresh download) while the update script waits:
    its move fails, the old program file stays as it was, and the script
    starts it. The old program runs again and asks for the version check
    again (its pause returns at once: it has no console input), gets the
    same update and hands over once more; that script, left alone, puts the
    new program in place, and it runs once."""
    c = Checks()
    with open(run.exe, "rb") as f:
        old_program = f.read()
    new_program = run.update_programs()[PUBLISHER]
    with run.session("update_installer_taken", update=PUBLISHER) as s:
        waits = []

        def take_installer_once(_inv):
            # The program file and the script as they stand while the script
            # waits, before its move.
            with open(s.exe, "rb") as f:
                waits.append((f.read() == old_program, s.read("update.bat")))
            if len(waits) == 1:
                os.remove(os.path.join(s.work, "quarlix_installer.tmp"))

        s.before_tool("timeout", take_installer_once)
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()])
        status, rest = s.console.wait_end()
        # Ends when the new program has run, or when a script left no
        # program at all.
        settled = wait_for(
            lambda: "update.bat" not in s.tree() and (NEW_VERSION_MARKER in s.tree()
                                                      or not os.path.exists(s.exe)),
            2 * UPDATE_SCRIPT_TIMEOUT_S)
    c.equal("exit status", status, 0)
    c.equal("output after the first key", rest, b"")
    c.true("the program file is still there", os.path.exists(s.exe))
    c.true("update scripts done (the new program ran, no script left) within %d s"
           % (2 * UPDATE_SCRIPT_TIMEOUT_S), settled)
    c.equal("program file and update.bat at each script's wait", waits,
            [(True, update_script(s.exe))] * 2)
    c.equal("update service requests", [(r["path"], r["user_agent"], r["status"])
                                        for r in s.update.requests],
            [(VERSION_CHECK, USER_AGENT, 200)] * 2)
    c.equal("downloads", [(p["cmdline"], p["status"]) for p in s.calls("powershell")],
            [(as_child_sees(DOWNLOAD_LINE % ("https://127.0.0.1" + VERSION_CHECK,
                                              "quarlix_installer.tmp.tmp")), 0)] * 2)
    if os.path.exists(s.exe):
        with open(s.exe, "rb") as f:
            c.true("program file holds the signed new program", f.read() == new_program)
    c.equal("marker of the new program", s.read(NEW_VERSION_MARKER),
            (windows_path(s.exe) + "\r\n").encode("utf-8"))
    c.equal("program folder", sorted(os.listdir(os.path.dirname(s.exe))), ["quarlix.exe"])
    c.equal("files left in the working directory", s.tree(), {NEW_VERSION_MARKER})
    c.equal("adb and 7z started", s.tool_starts(), [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_flash_device_lost(run):
    """The device answers the first three device commands and is then gone
    (cable pulled), so step 6 fails: that one step is named, nothing more is
    sent to the device (no reboot), and the scratch folder is cleaned up all
    the same. On the device only the first three steps left their mark."""
    c = Checks()
    with run.session("flash_device_lost", lost_after=3) as s:
        s.put_runtime_files()
        before = s.tree()
        s.start_program()
        s.play(to_the_menu() + menu(b"1\r\n")
               + line(M3_HEADING,
                      "\n[错误]刷机未完成，执行失败的步骤: 6",
                      "设备未重启，请确认设备已通过USB连接电脑并开机，然后重新运行本程序",
                      EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    check_version_check(c, s)
    check_downloads(c, s, [])
    rows = [row for row in in_run_order(M3_FLASH, last=6) if row[2]]
    c.equal("adb and 7z started", s.tool_starts(),
            [("adb", "bin\\adb devices")]
            + [(argv[0][4:], as_child_sees(text)) for _step, text, argv in rows])
    c.equal("adb invocations and statuses", [(t["cmdline"], t["status"]) for t in s.calls("adb")],
            [("bin\\adb devices", 0)]
            + [(as_child_sees(text), 1 if step == 6 else 0) for step, text, argv in rows
               if argv[0] == "bin\\adb"])
    c.true("no reboot reached adb", not any("reboot" in t["argv"][2:] for t in s.calls("adb")))
    c.equal("asked of the device", s.device.services,
            device_services([row for row in M3_FLASH if row[0] <= 3]))
    after = s.device_after()
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, after),
            ["/sbin/zte_mifi", "/var/log/mount.log"])
    c.equal("/sbin/zte_mifi", after["files"].get("/sbin/zte_mifi"),
            adb_device.file_entry(run.store["mod\\slm3_zte_mifi"], 0o755))
    c.equal("reboots", after["reboot_log"], [])
    c.equal("files in the working directory", s.tree(), before)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_damaged_ui_archive(run):
    """The M3 UI archive that the maker published and pinned is cut off in
    its last member: it is fetched and passes its pin, and then 7-Zip cannot
    unpack it whole (status 2, leaving most of mmi behind). Menu 1 says the
    UI files could not be unpacked, nothing at all reaches the device (no
    push, no reboot), and no mmi folder is left in the working directory."""
    c = Checks()
    local, remote = RUNTIME_FILES[5]
    damaged = damaged_zip("slm3")
    image = repinned(run.exe, hashlib.sha256(run.store[local]).hexdigest(),
                     hashlib.sha256(damaged).hexdigest())
    with run.session("damaged_ui_archive", store_bodies={remote: damaged}) as s:
        s.put_runtime_files([name for name, _remote in RUNTIME_FILES if name != local])
        s.start_program(image=image)
        s.play(to_the_menu() + menu(b"1\r\n")
               + line(M3_HEADING, *UNPACK_FAILED, EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
        before, after = s.device_before, s.device_after()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    check_version_check(c, s)
    check_downloads(c, s, [6])
    c.true("the fetched archive is the published one", s.read(local) == damaged)
    unpack = [(argv[0][4:], as_child_sees(text)) for step, text, argv in M3_FLASH if step == 5]
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")] + unpack)
    c.equal("asked of the device", s.device.services, [])
    c.equal("reboots", after["reboot_log"][len(before["reboot_log"]):], [])
    c.equal("UI files on the device",
            {p: e for p, e in after["files"].items() if p.startswith("/etc_ro/mmi")},
            {p: e for p, e in before["files"].items() if p.startswith("/etc_ro/mmi")})
    c.equal("changed on the device", adb_device.changed_paths(before, after), [])
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {name.replace("\\", "/") for name, _remote in RUNTIME_FILES})
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_menu_end_of_input(run):
    """Standard input ends at the menu prompt: no re-prompt, no device
    command, the exit prompt, whose pause returns at once, and status 0."""
    c = Checks()
    with run.session("menu_end_of_input") as s:
        s.put_runtime_files()
        before = s.tree()
        s.start_program()
        s.play(to_the_menu() + out(MENU, MENU_PROMPT) + [end_of_input()]
               + line(EXIT_PROMPT))
        status, rest = s.console.wait_end()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    check_version_check(c, s)
    check_downloads(c, s, [])
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
    c.equal("files in the working directory", s.tree(), before)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_adb_present_dll_missing(run):
    """adb.exe is there but one of its libraries is not (an earlier run was
    stopped between them): only that library is fetched."""
    c = Checks()
    with run.session("adb_present_dll_missing") as s:
        s.put_runtime_files([local for local, _ in RUNTIME_FILES
                             if local != "bin\\AdbWinUsbApi.dll"])
        s.start_program()
        s.play(to_the_menu() + menu(b"3\r\n")
               + line(EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    check_version_check(c, s)
    check_downloads(c, s, [3])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {local.replace("\\", "/") for local, _ in RUNTIME_FILES})
    c.equal("adb and 7z started", s.tool_starts(), [("adb", "bin\\adb devices")])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_window_closed_mid_download(run):
    """The window is closed while the file store sends the large row 5 file
    slowly. The partial file never takes the real name, and the next run, from
    the folder left behind, fetches the rest (row 5 again, whole) and leaves
    no temp file."""
    c = Checks()
    big = RUNTIME_FILES[4]
    size = len(run.store[big[0]])
    with run.session("window_closed_mid_download", store_rate=SLOW_STORE_BYTES_PER_S) as s:
        s.start_program()
        s.play(banner() + line(PAUSE_OFFLINE) + [key()] + line(CHECKING_FILES))
        partial = os.path.join(s.work, big[0].replace("\\", "/") + ".tmp")
        sending = wait_for(lambda: os.path.exists(partial)
                           and 0 < os.path.getsize(partial) < size // 2, run.timeout)
        c.true("row 5 was on its way before the window closed", sending)
        s.close_window()
        got = os.path.getsize(partial) if os.path.exists(partial) else None
        time.sleep(1.5)
        after = os.path.getsize(partial) if os.path.exists(partial) else None
        c.true("the download stopped with the window (%r then %r of %d bytes)"
               % (got, after, size), got is not None and got == after and got < size)
        c.equal("left by the closed window",
                sorted(p for p in s.tree() if p.startswith("mod/")), ["mod/slm3_zte_mifi.tmp"])
        first_requests = len(s.store.requests)
        s.start_program()
        s.play(to_the_menu() + menu(b"3\r\n")
               + line(EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    c.equal("exit status of the second run", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    c.equal("file store requests, both runs", [r["path"] for r in s.store.requests],
            [remote for _local, remote in RUNTIME_FILES[:5]]
            + [remote for _local, remote in RUNTIME_FILES[4:]])
    c.equal("second run's answers", [(r["status"], r["bytes"])
                                     for r in s.store.requests[first_requests:]],
            [(200, len(run.store[local])) for local, _remote in RUNTIME_FILES[4:]])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {local.replace("\\", "/") for local, _ in RUNTIME_FILES})
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_adb_empty_healed(run):
    """bin\\adb.exe is there but empty (an interrupted copy, an antivirus
    stub), every other file present: the start fetches adb.exe again, with
    both its libraries, and the device wait then finds the device."""
    c = Checks()
    with run.session("adb_empty_healed") as s:
        s.put_runtime_files()
        open(os.path.join(s.work, "bin", "adb.exe"), "wb").close()
        s.start_program()
        s.play(to_the_menu() + menu(b"3\r\n")
               + line(EXIT_PROMPT) + [key()])
        status, rest = s.console.wait_end()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    check_version_check(c, s)
    check_downloads(c, s, [1, 2, 3])
    check_runtime_files(c, s, range(1, 9))
    check_no_temp_files(c, s)
    c.equal("files left in the working directory", s.tree(),
            {"bin", "mod"} | {local.replace("\\", "/") for local, _ in RUNTIME_FILES})
    adb_calls = [t for t in s.calls() if t["tool"] != "powershell"]
    c.equal("adb and 7z invocations", [(t["tool"], t["cmdline"], t["status"]) for t in adb_calls],
            [("adb", "bin\\adb devices", 0)])
    c.equal("states adb listed", [re.findall(r"\t(\S+)", t["stdout"]) for t in adb_calls],
            [["device"]])
    c.equal("asked of the device", s.device.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, s.device_after()),
            [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def chattr(flag, path):
    done = subprocess.run(["chattr", flag, path], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise Failure("chattr %s %s failed: %s" % (flag, path, done.stderr.strip()))


@contextlib.contextmanager
def unwritable(folder):
    """While it lasts nothing can be created in, removed from or renamed in
    `folder`, by anyone. The harness runs as root, for whom a missing write
    permission changes nothing on Linux: Wine's cmd.exe and the unpack create
    files in such a folder all the same. So the folder gets the immutable
    attribute. Files already in it stay as they are."""
    chattr("+i", folder)
    try:
        probe = os.path.join(folder, "write_probe.tmp")
        try:
            open(probe, "wb").close()
        except OSError:
            pass
        else:
            os.remove(probe)
            raise Failure("%s still takes new files with the immutable attribute" % folder)
        yield
    finally:
        chattr("-i", folder)


def scenario_read_only_folder_menu_1(run):
    """Menu 1 in a working folder that takes no new file, every runtime file
    present: the UI archive cannot be unpacked there, so the program says so
    before it touches the device. Nothing is pushed, the page tabs, the nv
    store and the saved nv store stay as they were, and there is no reboot."""
    c = Checks()
    with run.session("read_only_folder_menu_1") as s:
        s.put_runtime_files()
        before = s.tree()
        with unwritable(s.work):
            s.start_program()
            s.play(to_the_menu() + menu(b"1\r\n")
                   + line(M3_HEADING, "\n[错误]无法在当前文件夹解压界面文件，设备未做任何改动",
                          "请确认当前文件夹可以写入，然后重新运行本程序", EXIT_PROMPT) + [key()])
            status, rest = s.console.wait_end()
            s.end_program(kill=False)
        after = s.device_after()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    # The version check cannot even create its temp file here.
    check_downloads(c, s, [])
    c.equal("adb invocations and statuses", [(t["cmdline"], t["status"]) for t in s.calls("adb")],
            [("bin\\adb devices", 0)])
    # The unpack's failure shows in the message above; nothing else ran.
    c.equal("adb and 7z started", s.tool_starts(),
            [("adb", "bin\\adb devices"), ("7z", as_child_sees(M3_FLASH[4][1]))])
    c.equal("asked of the device", s.device.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, after), [])
    for path, old in sorted(s.device_before_bytes.items()):
        c.equal("%s after the run" % path, s.device_file(path), old)
    c.equal("nv store, in use and saved", (after["nv_ram"], after["nv_saved"]),
            (s.device_before["nv_ram"], s.device_before["nv_saved"]))
    c.equal("remounts and reboots", (after["mount_log"], after["reboot_log"]),
            (s.device_before["mount_log"], s.device_before["reboot_log"]))
    c.equal("files in the working directory", s.tree(), before)
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_second_device_then_menu(run):
    """Besides the device to flash, the adb server knows another one (a phone
    with USB debugging), first ready, then unauthorized: each device check
    prints the multiple-device lines, whatever the other's state. Once it is
    gone, a key brings the check again and the menu. Nothing is asked of
    either device."""
    c = Checks()
    with run.session("second_device_then_menu") as s:
        other = adb_device.AdbDevice(
            adb_device.make_device_root(os.path.join(s.dir, "other-device-root")),
            product="sdk_phone", model="Phone", device="phone").start()
        try:
            adb_device.switch_mode(s.adb_server, other, "device")
            other_before = adb_device.snapshot_device(other.root)
            s.put_runtime_files()
            before = s.tree()
            two_devices = line(CHECKING_ADB, ADB_MULTIPLE, ADB_MULTIPLE_ADVICE, RETRY)
            s.start_program()
            s.play(banner() + line(PAUSE_OFFLINE) + [key()]
                   + line(CHECKING_FILES, FILES_CHECKED, PAUSE_CONNECT) + [key()]
                   + two_devices)
            adb_device.switch_mode(s.adb_server, other, "unauthorized")
            s.play([key()] + two_devices)
            adb_device.switch_mode(s.adb_server, other, "absent")
            s.play([key()] + line(CHECKING_ADB, ADB_CONNECTED) + menu(b"3\r\n")
                   + line(EXIT_PROMPT) + [key()])
            status, rest = s.console.wait_end()
            other_after = adb_device.snapshot_device(other.root)
        finally:
            other.close()
    c.equal("exit status", status, 0)
    c.equal("output after the exit prompt", rest, b"")
    c.equal("multiple-device lines", s.console.transcript().count(ADB_MULTIPLE), 2)
    check_version_check(c, s)
    check_downloads(c, s, [])
    c.equal("files in the working directory", s.tree(), before)
    adb_calls = [t for t in s.calls() if t["tool"] != "powershell"]
    c.equal("adb and 7z invocations",
            [(t["tool"], t["cmdline"], t["argv"], t["status"]) for t in adb_calls],
            [("adb", "bin\\adb devices", ["bin\\adb", "devices"], 0)] * 3)
    c.equal("devices adb listed", [sorted(re.findall(r"^(\S+)\t(\S+)\r$", t["stdout"], re.M))
                                   for t in adb_calls],
            [sorted([(s.device.serial, "device"), (other.serial, "device")]),
             sorted([(s.device.serial, "device"), (other.serial, "unauthorized")]),
             [(s.device.serial, "device")]])
    c.equal("asked of the device", s.device.services, [])
    c.equal("asked of the other device", other.services, [])
    c.equal("changed on the device", adb_device.changed_paths(s.device_before, s.device_after()),
            [])
    c.equal("changed on the other device", adb_device.changed_paths(other_before, other_after),
            [])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def probe_adb(inv):
    """adb for the stand-in check: echoes what it received, so the check sees
    the invocation from inside; `fail N` exits with N."""
    report = json.dumps({"cmdline": inv.cmdline, "argv": inv.argv}, ensure_ascii=False)
    status = int(inv.argv[2]) if inv.argv[1:2] == ["fail"] else 0
    return bridge.Result(status, ("PROBE " + report + "\r\n").encode(),
                         ("probe stderr %s\r\n" % inv.argv[1]).encode())


def scenario_standin_through_cmd(run):
    """The stand-in and the bridge carry command line, arguments, output,
    error output and exit status through Wine's cmd.exe unchanged."""
    c = Checks()
    sed = "bin\\adb shell \"sed -i 's/a+b/c/g' `grep -rl . /etc_ro/default/`\""
    download = DOWNLOAD_LINE
    s = run.session("standin_through_cmd", store_status={"/quarlix/fw/mod/slm3_zte_mifi": 404})
    absolute_c = windows_path(os.path.join(s.work, "got", "c.tmp"))
    # Each line is followed by its status, so a status that does not come
    # through shows up as the wrong number in the list below.
    lines = [
        (sed, "0"),
        ("bin\\adb fail 7 >nul 2>&1", "7"),
        ("bin\\adb fail 3", "3"),
        ("for /f \"delims=\" %%L in ('bin\\adb devices') do echo piped=[%%L]", None),
        (download % ("http://127.0.0.1:88/quarlix/fw/bin/AdbWinApi.dll", "got\\a.tmp"), "0"),
        (download % ("http://127.0.0.1:88/quarlix/fw/mod/slm3_zte_mifi", "got\\b.tmp"), "1"),
        (download % ("https://127.0.0.1/quarlix/fw/bin/7z.exe", absolute_c), "1"),
        (download.replace("Quarlix/1.0", "Other/1.0") % ("http://127.0.0.1:88/x", "got\\d.tmp"),
         "64"),
        ("timeout /t 0 /nobreak >nul", "0"),
        ("timeout /t two >nul 2>&1", "1"),
    ]
    batch = ["@echo off"]
    for text, status in lines:
        batch.append(text)
        if status is not None:
            batch.append("echo status=%errorlevel%")
    batch.append("exit /b 5")
    with s:
        s.bridge.adb = probe_adb
        s.put_runtime_files(["bin\\adb.exe"])
        os.makedirs(os.path.join(s.work, "got"))
        with open(os.path.join(s.work, "check.bat"), "wb") as f:
            f.write(("\r\n".join(batch) + "\r\n").encode())
        console = s.start(["cmd", "/c", "check.bat"])
        status, _rest = console.wait_end()
    stdout = console.transcript()
    stderr = bytes(console.errors).decode("utf-8", "replace")
    c.equal("exit status of cmd.exe through wine", status, 5)
    c.equal("statuses", re.findall(r"status=(\d+)", stdout),
            [want for _text, want in lines if want is not None])
    probes = [json.loads(m) for m in re.findall(r"^PROBE (\{.*\})\r$", stdout, re.M)]
    c.equal("what adb received, output on the console", probes, [
        {"cmdline": sed,
         "argv": ["bin\\adb", "shell", "sed -i 's/a+b/c/g' `grep -rl . /etc_ro/default/`"]},
        {"cmdline": "bin\\adb fail 3", "argv": ["bin\\adb", "fail", "3"]},
    ])
    piped = [json.loads(m) for m in re.findall(r"^piped=\[PROBE (\{.*\})\]\r$", stdout, re.M)]
    c.equal("what a read pipe of cmd.exe got from adb", [p["argv"] for p in piped],
            [["bin\\adb", "devices"]])
    c.equal("error output on the console", re.findall(r"probe stderr \S+", stderr),
            ["probe stderr shell", "probe stderr fail", "probe stderr devices"])
    c.equal("downloaded over HTTP", s.read("got\\a.tmp"), run.store["bin\\AdbWinApi.dll"])
    # Left on purpose, so that the program's own clean-up is what a scenario sees.
    c.equal("target of a failed download", s.read("got\\b.tmp"), b"")
    c.equal("file store requests",
            [(r["path"], r["user_agent"], r["status"]) for r in s.store.requests],
            [("/quarlix/fw/bin/AdbWinApi.dll", USER_AGENT, 200),
             ("/quarlix/fw/mod/slm3_zte_mifi", USER_AGENT, 404)])
    c.equal("update service requests",
            [(r["path"], r["user_agent"], r["status"]) for r in s.update.requests],
            [("/quarlix/fw/bin/7z.exe", USER_AGENT, 404)])
    c.equal("download targets as mapped", [p.get("path") for p in s.calls("powershell")],
            [os.path.join(s.work, "got", n) for n in ("a.tmp", "b.tmp", "c.tmp")] + [None])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_seven_zip_through_cmd(run):
    """The real 7-Zip for Windows, run through Wine's cmd.exe the way the
    flash runs it: status 0 and the whole folder for a good archive; status 2
    and nothing for a missing one; status 2 for an archive cut off in its
    last member, which still leaves the members before the cut whole and the
    cut one with the bytes before the cut."""
    c = Checks()
    good = run.store["mod\\slm3_mmi.zip"]
    damaged = damaged_zip("slm3")
    cases = [("mod\\slm3_mmi.zip", "0"), ("mod\\missing.zip", "2"), ("mod\\damaged.zip", "2")]
    batch = ["@echo off"]
    for number, (archive, _status) in enumerate(cases):
        # Each unpack's folder is put aside, so the next one starts without.
        batch += ["bin\\7z x -y %s >nul 2>&1" % archive, "echo status=%errorlevel%",
                  "if exist mmi ren mmi left%d" % number]
    batch.append("exit /b 5")
    with run.session("seven_zip_through_cmd") as s:
        s.put_runtime_files(["bin\\7z.exe", "mod\\slm3_mmi.zip"])
        with open(os.path.join(s.work, "mod", "damaged.zip"), "wb") as f:
            f.write(damaged)
        with open(os.path.join(s.work, "check.bat"), "wb") as f:
            f.write(("\r\n".join(batch) + "\r\n").encode())
        console = s.start(["cmd", "/c", "check.bat"])
        status, _rest = console.wait_end()
    stdout = console.transcript()
    c.equal("exit status of cmd.exe through wine", status, 5)
    c.equal("statuses", re.findall(r"status=(\d+)", stdout), [want for _a, want in cases])
    c.true("nothing of 7-Zip's redirected output on the console",
           "7-Zip" not in stdout + bytes(console.errors).decode("utf-8", "replace"))
    c.equal("7-Zip started from bin as typed", s.tool_starts(),
            [("7z", "bin\\7z x -y %s  " % archive) for archive, _status in cases])

    def left(folder):
        files = {}
        for path in sorted(s.tree()):
            if path.startswith(folder + "/") and os.path.isfile(os.path.join(s.work, path)):
                files[path[len(folder) + 1:]] = s.read(path)
        return files

    with zipfile.ZipFile(io.BytesIO(good)) as archive:
        whole = {name[len("mmi/"):]: archive.read(name) for name in archive.namelist()
                 if not name.endswith("/")}
    c.equal("unpacked from the good archive", left("left0"), whole)
    c.true("nothing unpacked from the missing archive", not any(
        p.startswith("left1") for p in s.tree()))
    with zipfile.ZipFile(io.BytesIO(good)) as archive:
        last = archive.infolist()[-1]
    cut = last.filename[len("mmi/"):]
    kept = len(damaged) - (last.header_offset + 30 + len(last.filename.encode()))
    c.equal("left by the cut-off archive", left("left2"),
            dict(whole, **{cut: whole[cut][:kept]}))
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


PROGRAM_SCENARIOS = [
    ("fresh_menu_1_then_menu_2", scenario_fresh_menu_1_then_menu_2),
    ("store_404_row_5", scenario_store_404_row_5),
    ("store_tampered_row_6", scenario_store_tampered_row_6),
    ("unauthorized_offline_then_device", scenario_unauthorized_offline_then_device),
    ("stale_mmi_menu_2", scenario_stale_mmi_menu_2),
    ("self_update_signed", scenario_self_update_signed),
    refused_update("self_update_unsigned", "unsigned"),
    refused_update("self_update_wrong_signer", "Tolvenar2"),
    refused_update("self_update_signer_case", "tolvenar"),
    ("flash_device_lost", scenario_flash_device_lost),
    ("damaged_ui_archive", scenario_damaged_ui_archive),
    ("menu_end_of_input", scenario_menu_end_of_input),
    ("adb_present_dll_missing", scenario_adb_present_dll_missing),
    ("window_closed_mid_download", scenario_window_closed_mid_download),
    ("adb_empty_healed", scenario_adb_empty_healed),
    ("read_only_folder_menu_1", scenario_read_only_folder_menu_1),
    ("second_device_then_menu", scenario_second_device_then_menu),
    ("self_update_folder_outside_ansi", scenario_self_update_folder_outside_ansi),
    ("self_update_read_only_program", scenario_self_update_read_only_program),
    ("update_installer_taken", scenario_update_installer_taken),
]
HARNESS_SCENARIOS = [
    ("standin_through_cmd", scenario_standin_through_cmd),
    ("seven_zip_through_cmd", scenario_seven_zip_through_cmd),
]


class Run:
    """What the scenarios of one run share: the stand-in, the store, the TLS
    material and one Wine prefix (its creation takes several seconds)."""

    def __init__(self, args):
        self.args = args
        self.timeout = args.timeout
        self.exe = args.exe
        self.dir = tempfile.mkdtemp(prefix="quarlix-e2e-")
        self.wine = None
        self.programs = None
        self.signers = None
        self.services = {}

    @contextlib.contextmanager
    def step(self, text):
        """One step of getting ready, told to a person at the terminal (in an
        interactive run only), with the time it took."""
        if not self.args.interactive:
            yield
            return
        print("    %s ... " % text, end="", flush=True)
        started = time.time()
        try:
            yield
        except BaseException:
            print("failed", flush=True)
            raise
        print("done (%.0f s)" % (time.time() - started), flush=True)

    def prepare(self):
        with self.step("the stand-in programs and the file store"):
            self.standin = build_standin(self.args.build_dir)
            if self.args.store:
                self.store_dir = os.path.abspath(self.args.store)
                self.store = load_store(self.store_dir)
            else:
                self.store_dir = os.path.join(self.dir, "store")
                self.store = make_store(self.store_dir, self.standin)
        with self.step("certificates for this run (TLS and code signing)"):
            self.ca_file, self.tls = make_tls(self.dir)
            self.signers = make_signers(os.path.join(self.dir, "signing"))
        with self.step("a throwaway Wine prefix"):
            # A person at the terminal gets Wine's trace out of the way.
            self.wine = Wine(self.dir, self.standin, trace_processes=not self.args.interactive)
            self.wine.create_prefix()

    def session(self, name, **kwargs):
        return Session(self, name, **kwargs)

    def update_programs(self):
        if self.programs is None:
            self.programs = make_update_programs(os.path.join(self.dir, "signing"),
                                                 self.args.build_dir, self.signers)
        return self.programs

    def update_service(self, offer):
        """The update service's nginx snippet, published with the maker's
        tool: by default the running version only, signed by the publisher
        (so the check answers 404); or a newer version signed by `offer`.
        "unsigned" is published signed, and the file is then swapped on the
        server for the unsigned one, as an intruder on the server would."""
        if offer in self.services:
            return self.services[offer]
        folder = os.path.join(self.dir, "update-service", offer or "current")
        if offer is None:
            # Never handed out (the program asks with this very version), so
            # any file of this version signed by the publisher stands for it.
            program = os.path.join(self.dir, "signing", "current.exe")
            with open(program, "wb") as f:
                f.write(self.update_programs()["current"])
            snippet = publish_update_service(folder, program, VERSION_NOW, PUBLISHER,
                                             self.signers[PUBLISHER])
        else:
            signer_name = PUBLISHER if offer == "unsigned" else offer
            program = os.path.join(self.dir, "signing", "offer-%s.exe" % signer_name)
            with open(program, "wb") as f:
                f.write(self.update_programs()[signer_name])
            snippet = publish_update_service(folder, program, NEWER_VERSION, signer_name,
                                             self.signers[signer_name])
            if offer == "unsigned":
                served = os.path.join(folder, "releases", EDITION, NEWER_VERSION, "quarlix.exe")
                with open(served, "wb") as f:
                    f.write(self.update_programs()["unsigned"])
        self.services[offer] = snippet
        return snippet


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
            env = dict(run.wine.env, QUARLIX_BRIDGE_PORT=str(session.bridge.port))
            print("--- simulated device %s listed by adb as %r; store on 127.0.0.1:%d"
                  % (session.device.serial, session.adb_server.devices().get(
                      session.device.serial), FILE_STORE_PORT))
            status = subprocess.call(["wine", exe], cwd=session.work, env=env)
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
            print("--- device commands run through adb:")
            for service in session.device.services:
                print("    " + service)
            for text in describe_device(session, session.device_before, session.device_after()):
                print(text)
            print("--- working directory afterwards:")
            for entry in sorted(session.tree()):
                print("    " + entry)
        return status
    finally:
        if run.wine:
            run.wine.kill()
        if args.keep:
            print("run folder kept: %s" % run.dir)
        else:
            shutil.rmtree(run.dir, ignore_errors=True)


def hold_ports():
    """One run at a time on this machine: the file store and the update
    service have fixed ports. A second run waits for the first to end."""
    lock = open(os.path.join(tempfile.gettempdir(), "quarlix-e2e-ports.lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("waiting for another end-to-end run on this machine to end...", flush=True)
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exe", default=os.environ.get("QUARLIX_EXE",
                                                         os.path.join(REPO, "build-win",
                                                                      "quarlix.exe")))
    parser.add_argument("--store", help="serve this store (made by --make-store)")
    parser.add_argument("--make-store", metavar="DIR", help="write a store and its manifest")
    parser.add_argument("--build-dir", default=os.path.join(tempfile.gettempdir(),
                                                            "quarlix-e2e-build"))
    parser.add_argument("--standin-only", action="store_true")
    parser.add_argument("--only", action="append", help="run only this scenario (repeatable)")
    parser.add_argument("--timeout", type=float, default=PROMPT_TIMEOUT_S,
                        help="seconds to wait for each expected text")
    parser.add_argument("--keep", action="store_true", help="keep the run folder")
    parser.add_argument("--interactive", action="store_true",
                        help="run quarlix.exe in this terminal instead of the scenarios")
    args = parser.parse_args()

    if args.interactive:
        lock = hold_ports()  # noqa: F841 (held until the process ends)
        return run_interactive(args)

    if args.make_store:
        directory = os.path.abspath(args.make_store)
        try:
            make_store(directory, build_standin(args.build_dir))
        except Failure as e:
            print("run_e2e.py: no store made: %s" % e, file=sys.stderr)
            return 1
        manifest = os.path.join(directory, "runtime.sha256")
        print("wrote %s" % manifest)
        print("configure quarlix.exe with -DQUARLIX_RUNTIME_DIGESTS=%s "
              "-DQUARLIX_UPDATE_HOST=127.0.0.1 -DQUARLIX_FILE_STORE_HOST=127.0.0.1" % manifest)
        return 0

    scenarios = list(HARNESS_SCENARIOS)
    if not args.standin_only:
        scenarios += PROGRAM_SCENARIOS
    if args.only:
        scenarios = [(n, f) for n, f in scenarios if n in args.only]
    have_exe = os.path.isfile(args.exe)
    lock = hold_ports()  # noqa: F841 (held until the process ends)
    run = Run(args)
    setup_error = None
    try:
        run.prepare()
        if have_exe:
            warn_unless_pinned(args.exe, run.store)
    except (Failure, OSError, subprocess.SubprocessError) as e:
        setup_error = "cannot set up the run: %s" % e
    passed = failed = 0
    try:
        for name, function in scenarios:
            started = time.time()
            if setup_error:
                failures = [setup_error]
            elif function in [f for _n, f in PROGRAM_SCENARIOS] and not have_exe:
                failures = ["quarlix.exe not found at %s (give --exe or QUARLIX_EXE)" % args.exe]
            else:
                try:
                    failures = function(run)
                except Failure as e:
                    failures = [str(e)]
                except Exception:
                    failures = ["harness error:\n" + traceback.format_exc()]
            if failures:
                failed += 1
                print("FAIL %s (%.1f s)" % (name, time.time() - started))
                for failure in failures:
                    print("    " + failure)
            else:
                passed += 1
                print("ok   %s (%.1f s)" % (name, time.time() - started))
    finally:
        if run.wine:
            run.wine.kill()
        if args.keep or failed:
            print("run folder kept: %s" % run.dir)
        else:
            shutil.rmtree(run.dir, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
