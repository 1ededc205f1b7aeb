#!/usr/bin/env python3
"""Tests of tools/fetch-7zip: only the pinned bytes are ever put in place.

    python3 tests/tools/test_fetch_7zip.py

Package tarballs are made here, so no registry is asked; the right bytes are
those tools/install-deps.sh fetched (build/deps).
"""

import importlib.machinery
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FETCH_7ZIP = os.path.join(REPO, "tools", "fetch-7zip")
sys.dont_write_bytecode = True

loader = importlib.machinery.SourceFileLoader("fetch_7zip", FETCH_7ZIP)
fetch_7zip = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(fetch_7zip)


def real_program():
    try:
        return fetch_7zip.checked_program()
    except fetch_7zip.Refused as e:
        raise AssertionError("%s; these tests need the real bytes" % e)


def package(path, members):
    with tarfile.open(path, "w:gz") as archive:
        for name, data in members.items():
            info = tarfile.TarInfo("package/" + name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return path


def run_fetch(*args):
    return subprocess.run([sys.executable, FETCH_7ZIP] + list(args), capture_output=True,
                          text=True, timeout=120)


class FetchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quarlix-fetch-7zip-test-")
        self.out = os.path.join(self.dir, "deps", "7za.exe")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_refuses_other_bytes_and_leaves_the_old_file(self):
        right = real_program()
        cases = [
            ("one byte changed", {"win/x64/7za.exe": right[:-1] + bytes([right[-1] ^ 1])},
             "has SHA-256 "),
            ("another architecture's program", {"win/ia32/7za.exe": right},
             "holds no win/x64/7za.exe"),
        ]
        for name, members, message in cases:
            for old in (None, b"MZ an older download\r\n"):
                with self.subTest(name, old=old):
                    shutil.rmtree(os.path.join(self.dir, "deps"), ignore_errors=True)
                    if old is not None:
                        os.makedirs(os.path.dirname(self.out))
                        with open(self.out, "wb") as f:
                            f.write(old)
                    tarball = package(os.path.join(self.dir, "7zip-bin-5.2.0.tgz"), members)
                    done = run_fetch("--package", tarball, "--out", self.out)
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn("fetch-7zip: refused: ", done.stderr)
                    self.assertIn(message, done.stderr)
                    if old is None:
                        self.assertFalse(os.path.exists(os.path.dirname(self.out)))
                    else:
                        with open(self.out, "rb") as f:
                            self.assertEqual(f.read(), old)
                        self.assertEqual(os.listdir(os.path.dirname(self.out)), ["7za.exe"])

    def test_a_mismatch_names_both_digests(self):
        tarball = package(os.path.join(self.dir, "p.tgz"), {"win/x64/7za.exe": b"MZ not 7-Zip"})
        done = run_fetch("--package", tarball, "--out", self.out)
        self.assertEqual(done.returncode, 1)
        self.assertIn(fetch_7zip.hashlib.sha256(b"MZ not 7-Zip").hexdigest(), done.stderr)
        self.assertIn(fetch_7zip.pinned_digest(), done.stderr)

    def test_puts_the_pinned_bytes_in_place_and_keeps_them(self):
        right = real_program()
        tarball = package(os.path.join(self.dir, "7zip-bin-5.2.0.tgz"),
                          {"win/x64/7za.exe": right, "win/ia32/7za.exe": b"MZ 32-bit"})
        # An earlier download that went wrong is replaced.
        os.makedirs(os.path.dirname(self.out))
        with open(self.out, "wb") as f:
            f.write(b"MZ cut sh")
        done = run_fetch("--package", tarball, "--out", self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), right)
        self.assertEqual(os.listdir(os.path.dirname(self.out)), ["7za.exe"])
        # Once it is there, neither npm nor the package is needed.
        done = run_fetch("--package", os.path.join(self.dir, "absent.tgz"), "--out", self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("kept", done.stdout)

    def test_the_store_takes_only_the_pinned_bytes(self):
        right = real_program()
        os.makedirs(os.path.dirname(self.out))
        for data, ok in ((right, True), (right + b"\0", False)):
            with self.subTest(ok=ok):
                with open(self.out, "wb") as f:
                    f.write(data)
                if ok:
                    self.assertEqual(fetch_7zip.checked_program(self.out), right)
                else:
                    with self.assertRaisesRegex(fetch_7zip.Refused, "not the bytes"):
                        fetch_7zip.checked_program(self.out)
        with self.assertRaisesRegex(fetch_7zip.Refused, "run tools/fetch-7zip"):
            fetch_7zip.checked_program(os.path.join(self.dir, "absent.exe"))


if __name__ == "__main__":
    unittest.main()
