#!/usr/bin/env python3
"""Tests of the maker's publishing tools: make-file-store, make-update-service
(served by a real nginx on loopback) and make-release-zip.

    python3 tests/tools/test_maker_tools.py

Some cases publish a real quarlix.exe: build/windows-local/quarlix.exe, which
tools/build-local.sh makes (or the one QUARLIX_EXE names).
"""

import hashlib
import importlib.machinery
import importlib.util
import io
import os
import random
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest
import unittest.mock
import urllib.error
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.dont_write_bytecode = True

import nginx  # noqa: E402

MAKE_FILE_STORE = os.path.join(REPO, "tools", "make-file-store")
MAKE_UPDATE_SERVICE = os.path.join(REPO, "tools", "make-update-service")
MAKE_RELEASE_ZIP = os.path.join(REPO, "tools", "make-release-zip")
NEW_VERSION_SOURCE = os.path.join(REPO, "tests", "e2e", "new_version.c")
NEW_VERSION_RESOURCES = os.path.join(REPO, "tests", "e2e", "new_version.rc")
QUARLIX_EXE = os.environ.get("QUARLIX_EXE",
                             os.path.join(REPO, "build", "windows-local", "quarlix.exe"))
COMPILER = "x86_64-w64-mingw32-gcc-posix"
RESOURCE_COMPILER = "x86_64-w64-mingw32-windres"
SETTINGS_CHECK = os.path.join(REPO, "tests", "cmake", "check_settings.cmake")


def load_tool(path):
    loader = importlib.machinery.SourceFileLoader(os.path.basename(path).replace("-", "_"), path)
    module_spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


update_tool = load_tool(MAKE_UPDATE_SERVICE)
store_tool = load_tool(MAKE_FILE_STORE)
release_tool = load_tool(MAKE_RELEASE_ZIP)


def ui_archive(members):
    """members: (name, content); content None makes a symbolic link member
    (Unix attributes) pointing at ../../outside."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        for name, content in members:
            if content is None:
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                archive.writestr(info, b"../../outside")
            else:
                archive.writestr(name, content)
    return data.getvalue()


def snapshot(*paths):
    """Everything below each path as it is on disk: kind, content digest or
    link target, for comparing before and after a run."""
    seen = {}
    for top in paths:
        if os.path.islink(top) or not os.path.isdir(top):
            seen[top] = describe(top)
            continue
        for root, dirs, names in os.walk(top):
            for name in dirs + names:
                path = os.path.join(root, name)
                seen[path] = describe(path)
    return seen


def describe(path):
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.isdir(path):
        return ("folder",)
    if not os.path.exists(path):
        return ("absent",)
    with open(path, "rb") as f:
        return ("file", hashlib.sha256(f.read()).hexdigest())


GOOD_FILES = {
    "bin/adb.exe": b"MZ adb",
    "bin/AdbWinApi.dll": b"MZ api",
    "bin/AdbWinUsbApi.dll": b"MZ usb",
    "bin/7z.exe": b"MZ 7z",
    "mod/slm3_zte_mifi": b"\x7fELF m3",
    "mod/slm3_mmi.zip": ui_archive([("mmi/a.ini", b"m3")]),
    "mod/adol_zte_mifi": b"\x7fELF adol",
    "mod/adol_mmi.zip": ui_archive([("mmi/", b""), ("mmi/res/a.bin", b"adol")]),
}


def run_tool(*args):
    return subprocess.run([sys.executable] + list(args), capture_output=True, text=True,
                          timeout=120)


def built_version():
    """The version the build gives quarlix.exe, read from the one place it is
    set (not from the exe, whose reading is under test)."""
    with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r'^set\(QUARLIX_VERSION "([0-9.]+)"\)$', f.read(), re.M)
    return match.group(1)


def real_quarlix_exe():
    if not os.path.isfile(QUARLIX_EXE):
        raise AssertionError("no %s: run tools/build-local.sh first (or name one with "
                             "QUARLIX_EXE)" % QUARLIX_EXE)
    return QUARLIX_EXE


def program_of_version(folder, version):
    """A small Windows program whose version resource says `version`, built by
    the MinGW tools as the release build writes quarlix.exe's."""
    exe = os.path.join(folder, "program-%s.exe" % version)
    if os.path.exists(exe):
        return exe
    numbers = ",".join(str(int(part)) for part in version.split(".")) + ",0"
    res = os.path.join(folder, "program-%s.res" % version)
    subprocess.run([RESOURCE_COMPILER, "-DVERSION_TEXT=" + version, "-DVERSION_NUMBERS=" + numbers,
                    NEW_VERSION_RESOURCES, "-O", "coff", "-o", res],
                   check=True, capture_output=True, timeout=120)
    subprocess.run([COMPILER, "-O2", "-s", "-municode", "-Wl,--no-insert-timestamp",
                    NEW_VERSION_SOURCE, res, "-o", exe], check=True, capture_output=True,
                   timeout=120)
    return exe


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MakeFileStoreTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quarlix-tools-test-")
        self.files = os.path.join(self.dir, "files")
        self.out = os.path.join(self.dir, "store")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def put(self, files):
        shutil.rmtree(self.files, ignore_errors=True)
        for name, data in files.items():
            path = os.path.join(self.files, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def test_lays_out_the_store_and_pins_every_file(self):
        self.put(GOOD_FILES)
        done = run_tool(MAKE_FILE_STORE, "--files", self.files, "--out", self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        pins = {}
        with open(os.path.join(self.out, "runtime.sha256"), encoding="ascii") as f:
            for line in f:
                if not line.startswith("#"):
                    digest, size, path = line.rstrip("\n").split(" ")
                    pins[path] = (digest, size)
        self.assertEqual(list(pins), [n.replace("/", "\\") for n in update_order()])
        for name, data in GOOD_FILES.items():
            with open(os.path.join(self.out, "quarlix", "fw", name), "rb") as f:
                self.assertEqual(f.read(), data, name)
            self.assertEqual(pins[name.replace("/", "\\")],
                             (hashlib.sha256(data).hexdigest(), str(len(data))))
        # The manifest is one the build takes as it is, every size pinned in
        # table order.
        check = subprocess.run(["cmake", "-DMANIFEST=" + os.path.join(self.out, "runtime.sha256"),
                                "-DOUT=" + os.path.join(self.dir, "config.h"),
                                "-P", SETTINGS_CHECK], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("DIGESTS OK 1=%s 8=%s" % (pins["bin\\adb.exe"][0],
                                                pins["mod\\adol_mmi.zip"][0]), check.stderr)
        self.assertIn("".join("#define QUARLIX_SIZE_%d %dLL\n" % (row, len(GOOD_FILES[name]))
                              for row, name in enumerate(update_order(), 1)), check.stderr)

    def test_refuses_a_wrong_set_and_keeps_the_old_store(self):
        self.put(GOOD_FILES)
        self.assertEqual(run_tool(MAKE_FILE_STORE, "--files", self.files,
                                  "--out", self.out).returncode, 0)
        with open(os.path.join(self.out, "runtime.sha256"), "rb") as f:
            manifest = f.read()
        cases = [
            ("missing", {k: v for k, v in GOOD_FILES.items() if k != "mod/adol_zte_mifi"},
             "missing: mod/adol_zte_mifi"),
            ("extra", dict(GOOD_FILES, **{"bin/7z.dll": b"MZ"}), "not a runtime file: bin/7z.dll"),
            ("not a program", dict(GOOD_FILES, **{"bin/7z.exe": b"#!/bin/sh"}), "bin/7z.exe"),
            ("empty", dict(GOOD_FILES, **{"mod/slm3_zte_mifi": b""}), "mod/slm3_zte_mifi is empty"),
            ("not a zip", dict(GOOD_FILES, **{"mod/slm3_mmi.zip": b"PK nope"}), "not a zip"),
            ("outside mmi", dict(GOOD_FILES, **{"mod/adol_mmi.zip": ui_archive(
                [("mmi/a", b"1"), ("readme.txt", b"2")])}), "readme.txt"),
            ("climbs out", dict(GOOD_FILES, **{"mod/adol_mmi.zip": ui_archive(
                [("mmi/../../x", b"1")])}), "mmi/../../x"),
            # Windows, and 7-Zip on it, read a backslash as a folder separator.
            ("climbs out with backslashes", dict(GOOD_FILES, **{"mod/slm3_mmi.zip": ui_archive(
                [("mmi/a", b"1"), ("mmi/..\\..\\evil.bat", b"2")])}), "mmi/..\\..\\evil.bat"),
            ("dots and a blank Windows reads as ..", dict(GOOD_FILES, **{
                "mod/slm3_mmi.zip": ui_archive([("mmi/.. /.. /evil.bat", b"1")])}),
             "mmi/.. /.. /evil.bat climbs out"),
            ("drive letter", dict(GOOD_FILES, **{"mod/slm3_mmi.zip": ui_archive(
                [("mmi/C:\\Users\\Public\\x.txt", b"1")])}), "mmi/C:\\Users\\Public\\x.txt"),
            ("colon (a stream of another file)", dict(GOOD_FILES, **{"mod/slm3_mmi.zip": ui_archive(
                [("mmi/a.ini", b"1"), ("mmi/a.ini:hidden", b"2")])}), "mmi/a.ini:hidden"),
            ("absolute with a backslash", dict(GOOD_FILES, **{"mod/slm3_mmi.zip": ui_archive(
                [("\\mmi\\a.ini", b"1")])}), "\\mmi\\a.ini"),
            ("symbolic link member", dict(GOOD_FILES, **{"mod/adol_mmi.zip": ui_archive(
                [("mmi/a", b"1"), ("mmi/res", None)])}), "mmi/res is a symbolic link"),
        ]
        for what, files, reason in cases:
            with self.subTest(what):
                self.put(files)
                done = run_tool(MAKE_FILE_STORE, "--files", self.files, "--out", self.out)
                self.assertEqual(done.returncode, 1)
                self.assertIn(reason, done.stderr)
                with open(os.path.join(self.out, "runtime.sha256"), "rb") as f:
                    self.assertEqual(f.read(), manifest)
                with open(os.path.join(self.out, "quarlix/fw/bin/7z.exe"), "rb") as f:
                    self.assertEqual(f.read(), GOOD_FILES["bin/7z.exe"])
        self.assertEqual(sorted(os.listdir(self.out)), ["quarlix", "runtime.sha256"])

    def test_takes_backslashes_below_mmi_as_folders(self):
        self.put(dict(GOOD_FILES, **{"mod/slm3_mmi.zip": ui_archive(
            [("mmi\\res\\a.bin", b"1"), ("mmi/b.ini", b"2")])}))
        done = run_tool(MAKE_FILE_STORE, "--files", self.files, "--out", self.out)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_publishes_regular_files_only(self):
        """A link among the runtime files would publish whatever it points at
        (a key, a password file) over plain HTTP."""
        secret = os.path.join(self.dir, "id_ed25519")
        with open(secret, "wb") as f:
            f.write(b"-----BEGIN OPENSSH PRIVATE KEY-----")
        elsewhere = os.path.join(self.dir, "elsewhere")

        def link_file():
            os.remove(os.path.join(self.files, "mod/slm3_zte_mifi"))
            os.symlink(secret, os.path.join(self.files, "mod/slm3_zte_mifi"))

        def link_folder():
            shutil.move(os.path.join(self.files, "bin"), elsewhere)
            os.symlink(elsewhere, os.path.join(self.files, "bin"))

        def fifo():
            os.remove(os.path.join(self.files, "bin/7z.exe"))
            os.mkfifo(os.path.join(self.files, "bin/7z.exe"))

        cases = [
            ("link to a file", link_file, "mod/slm3_zte_mifi is a symbolic link"),
            ("link to a folder on the way", link_folder, "bin is a symbolic link"),
            ("named pipe", fifo, "bin/7z.exe is not a regular file"),
        ]
        for what, spoil, reason in cases:
            with self.subTest(what):
                shutil.rmtree(elsewhere, ignore_errors=True)
                self.put(GOOD_FILES)
                spoil()
                done = run_tool(MAKE_FILE_STORE, "--files", self.files, "--out", self.out)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("make-file-store: refused: ", done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_refuses_a_store_it_cannot_replace_whole(self):
        """Refusals about the place of the store come before anything is
        written: the old tree, its pins and what a link points at stay."""
        self.put(GOOD_FILES)
        self.assertEqual(run_tool(MAKE_FILE_STORE, "--files", self.files,
                                  "--out", self.out).returncode, 0)
        self.put(dict(GOOD_FILES, **{"bin/adb.exe": b"MZ newer adb"}))
        real_tree = os.path.join(self.dir, "real-tree")
        shutil.move(os.path.join(self.out, "quarlix"), real_tree)
        os.symlink(real_tree, os.path.join(self.out, "quarlix"))
        before = snapshot(self.out, real_tree)
        done = run_tool(MAKE_FILE_STORE, "--files", self.files, "--out", self.out)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("quarlix is a symbolic link", done.stderr)
        self.assertEqual(snapshot(self.out, real_tree), before)

        os.remove(os.path.join(self.out, "quarlix"))
        shutil.move(real_tree, os.path.join(self.out, "quarlix"))
        before = snapshot(self.out)
        inside = os.path.join(self.out, "quarlix", "fw", "runtime.sha256")
        done = run_tool(MAKE_FILE_STORE, "--files", self.files, "--out", self.out,
                        "--manifest", inside)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("lies in the store tree", done.stderr)
        self.assertEqual(snapshot(self.out), before)

        # What an interrupted run leaves may hold the only copy of the store.
        os.makedirs(os.path.join(self.out, ".quarlix-publishing", "previous"))
        before = snapshot(self.out)
        done = run_tool(MAKE_FILE_STORE, "--files", self.files, "--out", self.out)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn(".quarlix-publishing is left from a run that was interrupted", done.stderr)
        self.assertEqual(snapshot(self.out), before)

    def test_a_failure_after_the_writes_began_leaves_the_previous_store(self):
        """Every step that writes fails in turn, each time from the same
        published store: a failed run leaves the previous tree and manifest
        exactly as they were and nothing beside them; a run that gets past
        the failure publishes both."""
        manifest_dir = os.path.join(self.dir, "pins")
        manifest = os.path.join(manifest_dir, "runtime.sha256")
        newer = dict(GOOD_FILES, **{"bin/adb.exe": b"MZ newer adb"})
        failed_runs = 0
        step = 0
        while True:
            step += 1
            shutil.rmtree(self.out, ignore_errors=True)
            shutil.rmtree(manifest_dir, ignore_errors=True)
            self.put(GOOD_FILES)
            store_tool.make_file_store(self.files, self.out, manifest)
            before = snapshot(self.out, manifest_dir)
            self.put(newer)
            with self.subTest(failing_step=step):
                with FailingStep(step) as steps:
                    try:
                        store_tool.make_file_store(self.files, self.out, manifest)
                        failure = None
                    except (OSError, store_tool.Refused) as e:
                        failure = e
                if failure is not None:
                    failed_runs += 1
                    self.assertIn("injected failure", str(failure))
                    self.assertEqual(snapshot(self.out, manifest_dir), before)
                else:
                    self.assert_published(newer, manifest)
            if steps.count < step:
                break
        # The tree's folders, its files, the manifest and the swap at least.
        self.assertGreater(failed_runs, 10)

    def assert_published(self, files, manifest):
        for name, data in files.items():
            with open(os.path.join(self.out, "quarlix/fw", name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        with open(manifest, encoding="ascii") as f:
            pins = f.read()
        for name, data in files.items():
            self.assertIn("%s %d %s\n" % (hashlib.sha256(data).hexdigest(), len(data),
                                          name.replace("/", "\\")), pins)
        self.assertEqual(sorted(os.listdir(self.out)), ["quarlix"])
        self.assertEqual(os.listdir(os.path.dirname(manifest)), ["runtime.sha256"])

    def test_leaves_what_it_did_not_make(self):
        """A quarlix.old beside the store is no part of it: an earlier tool
        left it, or the maker put it there; it is not removed."""
        self.put(GOOD_FILES)
        old = os.path.join(self.out, "quarlix.old", "fw")
        os.makedirs(old)
        with open(os.path.join(old, "kept.txt"), "wb") as f:
            f.write(b"the maker's")
        done = run_tool(MAKE_FILE_STORE, "--files", self.files, "--out", self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("quarlix.old is no part of the store; left as it is", done.stderr)
        with open(os.path.join(old, "kept.txt"), "rb") as f:
            self.assertEqual(f.read(), b"the maker's")
        self.assertEqual(sorted(os.listdir(self.out)), ["quarlix", "quarlix.old",
                                                        "runtime.sha256"])


class FailingStep:
    """Makes the n-th call that writes to the file system (creating a folder
    or a file, renaming, changing a mode) fail with an OSError; removing is
    left alone, so cleaning up after the failure can be seen to work."""

    def __init__(self, n):
        self.n = n
        self.count = 0
        self.patches = []

    def wrap(self, real):
        def step(*args, **kwargs):
            self.count += 1
            if self.count == self.n:
                raise OSError("injected failure at step %d (%s)" % (self.n, real.__name__))
            return real(*args, **kwargs)
        return step

    def opener(self, real):
        def step(file, mode="r", *args, **kwargs):
            if any(c in mode for c in "wax+"):
                return self.wrap(real)(file, mode, *args, **kwargs)
            return real(file, mode, *args, **kwargs)
        return step

    def opener_os(self, real):
        def step(path, flags, *args, **kwargs):
            if flags & (os.O_WRONLY | os.O_RDWR | os.O_CREAT):
                return self.wrap(real)(path, flags, *args, **kwargs)
            return real(path, flags, *args, **kwargs)
        return step

    def __enter__(self):
        for name in ("rename", "replace", "mkdir", "chmod", "link", "symlink"):
            self.patches.append(unittest.mock.patch.object(os, name, self.wrap(getattr(os, name))))
        self.patches.append(unittest.mock.patch.object(os, "open", self.opener_os(os.open)))
        self.patches.append(unittest.mock.patch("builtins.open", self.opener(open)))
        for p in self.patches:
            p.start()
        return self

    def __exit__(self, *exc):
        for p in reversed(self.patches):
            p.stop()
        return False


def update_order():
    return ["bin/adb.exe", "bin/AdbWinApi.dll", "bin/AdbWinUsbApi.dll", "bin/7z.exe",
            "mod/slm3_zte_mifi", "mod/slm3_mmi.zip", "mod/adol_zte_mifi", "mod/adol_mmi.zip"]


class OlderVersionsTest(unittest.TestCase):
    def test_matches_exactly_the_older_well_formed_versions(self):
        rng = random.Random(20251202)
        for newest in ["2025.12.02", "2026.01.15", "2019.10.10", "0000.00.01", "9999.99.99"]:
            pattern = re.compile("^%s$" % update_tool.older_versions_pattern(newest))
            samples = ["%04d.%02d.%02d" % (rng.randrange(10000), rng.randrange(100),
                                           rng.randrange(100)) for _ in range(5000)]
            # Every version next to the newest, one digit up or down.
            for i, ch in enumerate(newest):
                if ch.isdigit():
                    for d in "0123456789":
                        samples.append(newest[:i] + d + newest[i + 1:])
            for version in samples:
                self.assertEqual(bool(pattern.match(version)), version < newest,
                                 (newest, version))
            for malformed in [newest + "0", "x" + newest, newest.replace(".", "-"),
                              "2025.1.02", "", "2025.12.0"]:
                self.assertIsNone(pattern.match(malformed), (newest, malformed))
        self.assertIsNone(update_tool.older_versions_pattern("0000.00.00"))


class UpdateServiceTest(unittest.TestCase):
    """The snippet the tool writes, served by a real nginx."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quarlix-update-service-test-")
        cls.programs = os.path.join(cls.dir, "programs")
        os.makedirs(cls.programs)
        cls.signers = {}
        for name in ("Tolvenar", "Other"):
            key, cert = (os.path.join(cls.dir, "%s.%s" % (name, e)) for e in ("key", "pem"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-days", "2", "-subj", "/CN=" + name, "-addext",
                            "extendedKeyUsage=codeSigning", "-keyout", key, "-out", cert],
                           check=True, capture_output=True, timeout=60)
            cls.signers[name] = (cert, key)
        cls.tls = (os.path.join(cls.dir, "host.pem"), os.path.join(cls.dir, "host.key"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", cls.tls[1], "-out", cls.tls[0]],
                       check=True, capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def release(self, root, edition, version, signer, program=None):
        """Puts a program into root/edition/version/quarlix.exe, signed by
        `signer` (None: unsigned); by default one that carries `version`."""
        folder = os.path.join(root, edition, version)
        os.makedirs(folder)
        target = os.path.join(folder, "quarlix.exe")
        program = program or program_of_version(self.programs, version)
        if signer is None:
            shutil.copyfile(program, target)
        else:
            cert, key = self.signers[signer]
            subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key,
                            "-in", program, "-out", target],
                           check=True, capture_output=True, timeout=60)
        with open(target, "rb") as f:
            return f.read()

    def make(self, root, publisher="Tolvenar", ca=None, out=None):
        out = out or os.path.join(os.path.dirname(root), "update.conf")
        ca = ca or self.signers[publisher][0]
        return out, run_tool(MAKE_UPDATE_SERVICE, "--releases", root, "--publisher", publisher,
                             "--ca", ca, "--out", out)

    def test_serves_the_newest_signed_version_to_older_ones_only(self):
        root = os.path.join(tempfile.mkdtemp(dir=self.dir), "releases")
        self.release(root, "ADOL_TO_M3", "2025.12.02", "Tolvenar")
        newest = self.release(root, "ADOL_TO_M3", "2026.01.15", "Tolvenar")
        other = self.release(root, "OTHER_EDITION", "2025.06.30", "Tolvenar")
        snippet, done = self.make(root)
        self.assertEqual(done.returncode, 0, done.stderr)
        server = nginx.Nginx(os.path.join(os.path.dirname(root), "nginx"), self.dir, snippet,
                             self.tls, free_port(), free_port()).start()
        try:
            base = "https://127.0.0.1:%d" % server.update_port
            cases = [
                ("/quarlix/fw/vercheck.php?dev=ADOL_TO_M3&ver=2025.12.02", 200, newest),
                ("/quarlix/fw/vercheck.php?dev=ADOL_TO_M3&ver=2026.01.14", 200, newest),
                ("/quarlix/fw/vercheck.php?ver=2024.01.01&dev=ADOL_TO_M3", 200, newest),
                ("/quarlix/fw/vercheck.php?dev=ADOL_TO_M3&ver=2026.01.15", 404, None),
                ("/quarlix/fw/vercheck.php?dev=ADOL_TO_M3&ver=2026.02.01", 404, None),
                ("/quarlix/fw/vercheck.php?dev=ADOL_TO_M3&ver=2025.12.02x", 404, None),
                ("/quarlix/fw/vercheck.php?dev=ADOL_TO_M3", 404, None),
                ("/quarlix/fw/vercheck.php?dev=adol_to_m3&ver=2025.12.02", 404, None),
                ("/quarlix/fw/vercheck.php?dev=OTHER_EDITION&ver=2025.06.29", 200, other),
                ("/quarlix/fw/vercheck.php?dev=OTHER_EDITION&ver=2025.12.02", 404, None),
                ("/quarlix/fw/vercheck.php?dev=NONE&ver=2025.12.02", 404, None),
                # The files themselves are only reached through the check.
                ("/quarlix/fw/releases/ADOL_TO_M3/2026.01.15/quarlix.exe", 404, None),
                ("/quarlix/fw/vercheck.php/../releases/ADOL_TO_M3/2026.01.15/quarlix.exe",
                 404, None),
            ]
            context = ssl.create_default_context(cafile=self.tls[0])
            for path, status, body in cases:
                with self.subTest(path):
                    got_status, got_body, headers = fetch(base + path, context)
                    self.assertEqual(got_status, status)
                    if body is not None:
                        self.assertEqual(got_body, body)
                    if path.startswith("/quarlix/fw/vercheck.php?"):
                        # A cache that kept either answer, or that ignored the
                        # query, would hand the newest program to the newest
                        # programs, which would install themselves for ever.
                        self.assertEqual(headers.get_all("Cache-Control"), ["no-store"])
        finally:
            server.stop()

    def test_refuses_what_the_program_would_refuse(self):
        cases = [
            ("unsigned", None, "Tolvenar", "does not verify"),
            ("other signer", "Other", "Tolvenar", "the signer is 'Other', but the programs accept only 'Tolvenar'"),
        ]
        for what, signer, publisher, reason in cases:
            with self.subTest(what):
                root = os.path.join(tempfile.mkdtemp(dir=self.dir), "releases")
                self.release(root, "ADOL_TO_M3", "2026.01.15", signer)
                out, done = self.make(root, publisher, ca=self.signers[signer or "Tolvenar"][0])
                self.assertEqual(done.returncode, 1)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(out))
        for what, version, reason in [
                ("bad version", "2026.1.15", "2026.1.15: a version is written YYYY.MM.DD"),
                ("no program", None, "2026.01.15/quarlix.exe is missing")]:
            with self.subTest(what):
                root = os.path.join(tempfile.mkdtemp(dir=self.dir), "releases")
                os.makedirs(os.path.join(root, "ADOL_TO_M3", version or "2026.01.15"))
                out, done = self.make(root)
                self.assertEqual(done.returncode, 1)
                self.assertIn("make-update-service: refused: ", done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(out))

    def test_refuses_a_program_of_another_version_than_its_folder(self):
        """A build copied into the wrong version folder would be served to
        the programs of its own version, and install itself at every start.
        The tool reads the version the program carries, as Explorer shows it."""
        exe = real_quarlix_exe()
        version = built_version()
        root = os.path.join(tempfile.mkdtemp(dir=self.dir), "releases")
        self.release(root, "ADOL_TO_M3", "2025.06.30", "Tolvenar")
        self.release(root, "ADOL_TO_M3", version, "Tolvenar", program=exe)
        out, done = self.make(root)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("ADOL_TO_M3: serving %s" % version, done.stdout)
        with open(out, "rb") as f:
            snippet = f.read()

        # The same signed quarlix.exe once more, as the newest release.
        self.release(root, "ADOL_TO_M3", "2099.01.01", "Tolvenar", program=exe)
        _, done = self.make(root)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("ADOL_TO_M3/2099.01.01/quarlix.exe carries version %s, not 2099.01.01, "
                      "the name of its folder" % version, done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), snippet, "a refused run changed the snippet")
        self.assertEqual(sorted(os.listdir(os.path.dirname(out))), ["releases", "update.conf"])

        # A program without a version resource says nothing about itself.
        shutil.rmtree(os.path.join(root, "ADOL_TO_M3", "2099.01.01"))
        self.release(root, "ADOL_TO_M3", "2099.01.01", "Tolvenar", program=self.bare_program())
        _, done = self.make(root)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("2099.01.01/quarlix.exe: cannot read the version it carries", done.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), snippet, "a refused run changed the snippet")

    def bare_program(self):
        path = os.path.join(self.programs, "bare.exe")
        with open(path, "wb") as f:
            f.write(minimal_pe())
        return path

    def test_leaves_no_half_written_snippet(self):
        root = os.path.join(tempfile.mkdtemp(dir=self.dir), "releases")
        self.release(root, "ADOL_TO_M3", "2026.01.15", "Tolvenar")
        # --out naming a folder: the snippet cannot take its place.
        folder = os.path.join(os.path.dirname(root), "conf.d")
        os.makedirs(os.path.join(folder, "kept"))
        out, done = self.make(root, out=folder)
        self.assertEqual(done.returncode, 1)
        self.assertIn("make-update-service: refused: ", done.stderr)
        self.assertEqual(sorted(os.listdir(os.path.dirname(root))), ["conf.d", "releases"])
        self.assertEqual(os.listdir(folder), ["kept"])

        # Every step of writing the snippet fails in turn: the previous one
        # stays, and nothing is left beside it.
        conf = os.path.join(self.dir, "conf-%d" % os.getpid())
        out = os.path.join(conf, "update.conf")
        os.makedirs(conf)
        failed_runs = 0
        step = 0
        while True:
            step += 1
            with open(out, "w") as f:
                f.write("# the previous snippet\n")
            with self.subTest(failing_step=step):
                with FailingStep(step) as steps:
                    try:
                        update_tool.make_update_service(root, "Tolvenar", out,
                                                        self.signers["Tolvenar"][0])
                        failure = None
                    except OSError as e:
                        failure = e
                self.assertEqual(os.listdir(conf), ["update.conf"])
                with open(out) as f:
                    snippet = f.read()
                if failure is not None:
                    failed_runs += 1
                    self.assertIn("injected failure", str(failure))
                    self.assertEqual(snippet, "# the previous snippet\n")
                else:
                    self.assertIn("location = /quarlix/fw/vercheck.php {", snippet)
            if steps.count < step:
                break
        self.assertGreater(failed_runs, 2)


class ReleaseZipTest(unittest.TestCase):
    """The zip and SHA256SUMS are replaced together or not at all."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quarlix-release-zip-test-")
        self.dist = os.path.join(self.dir, "dist")
        self.exe = real_quarlix_exe()
        self.readmes = []
        with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
            text = f.read()
        for number, extra in enumerate(["", "\nA line only the second guide has.\n"]):
            path = os.path.join(self.dir, "README-%d.md" % number)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("\n## For developers", extra + "\n## For developers", 1))
            self.readmes.append(path)
        self.zip_name = "quarlix-%s-win64.zip" % built_version()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def pair(self):
        with open(os.path.join(self.dist, self.zip_name), "rb") as f:
            archive = f.read()
        with open(os.path.join(self.dist, "SHA256SUMS"), "rb") as f:
            sums = f.read()
        return archive, sums

    def assert_matching_pair(self):
        archive, sums = self.pair()
        self.assertEqual(sums, ("%s  %s\n" % (hashlib.sha256(archive).hexdigest(),
                                              self.zip_name)).encode("ascii"))
        self.assertEqual(sorted(os.listdir(self.dist)), sorted([self.zip_name, "SHA256SUMS"]))

    def test_a_failure_at_any_step_leaves_the_previous_pair(self):
        for previous in (True, False):
            failed_runs = 0
            step = 0
            while True:
                step += 1
                shutil.rmtree(self.dist, ignore_errors=True)
                os.makedirs(self.dist)
                if previous:
                    release_tool.make_release(self.exe, self.readmes[0], self.dist)
                    first = self.pair()
                before = snapshot(self.dist)
                with self.subTest(previous=previous, failing_step=step):
                    with FailingStep(step) as steps:
                        try:
                            release_tool.make_release(self.exe, self.readmes[1], self.dist)
                            failure = None
                        except (OSError, release_tool.ReleaseError) as e:
                            failure = e
                    if failure is not None:
                        failed_runs += 1
                        self.assertIn("injected failure", str(failure))
                        self.assertEqual(snapshot(self.dist), before)
                    else:
                        self.assert_matching_pair()
                        if previous:
                            self.assertNotEqual(self.pair()[0], first[0])
                if steps.count < step:
                    break
            self.assertGreater(failed_runs, 2)

    def test_a_sums_file_it_cannot_replace_leaves_no_zip(self):
        os.makedirs(os.path.join(self.dist, "SHA256SUMS"))
        done = run_tool(MAKE_RELEASE_ZIP, "--exe", self.exe, "--readme", self.readmes[0],
                        "--dist", self.dist)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("SHA256SUMS", done.stderr)
        self.assertEqual(os.listdir(self.dist), ["SHA256SUMS"])
        self.assertEqual(os.listdir(os.path.join(self.dist, "SHA256SUMS")), [])


def fetch(url, context):
    request = urllib.request.Request(url, headers={"User-Agent": "Quarlix/1.0"})
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, None, e.headers


def minimal_pe():
    """The smallest PE image osslsigncode accepts: DOS header, PE header,
    optional header with its data directories, one section."""
    import struct
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 60, 64)
    file_header = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, 0x0022)
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<I", optional, 16, 0x1000)  # entry point
    struct.pack_into("<Q", optional, 24, 0x140000000)  # image base
    struct.pack_into("<II", optional, 32, 0x1000, 0x200)  # section, file alignment
    struct.pack_into("<HH", optional, 48, 6, 0)  # subsystem version
    struct.pack_into("<II", optional, 56, 0x2000, 0x200)  # image size, headers size
    struct.pack_into("<H", optional, 68, 3)  # console subsystem
    struct.pack_into("<QQQQ", optional, 72, 0x100000, 0x1000, 0x100000, 0x1000)
    struct.pack_into("<I", optional, 108, 16)  # data directories
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x1000, 0x1000, 0x200, 0x200,
                          0, 0, 0, 0, 0x60000020)
    headers = bytes(dos) + b"PE\0\0" + file_header + bytes(optional) + section
    headers += bytes(0x200 - len(headers))
    return headers + b"\xc3" + bytes(0x1ff)


if __name__ == "__main__":
    unittest.main()
