#!/usr/bin/env python3
"""Tests of the signature reading the publishing tools judge an exe with
(tools/authenticode.py), on exes signed here by osslsigncode: the signer's
name in each string type a certificate may store it in, a second signer, a
signature cut short, a security directory that is not as Windows wants it,
and signatures no signing tool writes.

    python3 tests/tools/test_authenticode.py
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import authenticode  # noqa: E402  (first: it makes pefile and asn1crypto importable)
import pefile  # noqa: E402
from asn1crypto import cms, core, pem, x509  # noqa: E402

COMPILER = "x86_64-w64-mingw32-gcc-posix"
TIMEOUT_S = 120
SECURITY_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
WIN_CERT_TYPE_X509 = 0x0001
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
WIN_CERT_REVISION_2_0 = 0x0200


class Refused(str):
    """A text the refusal must hold, where a plain text is the signer taken."""


def run(command):
    return subprocess.run(command, check=True, capture_output=True, timeout=TIMEOUT_S).stdout


def certificate(folder, name, subject, string_mask="utf8only"):
    """A self-signed code-signing certificate from openssl, its names stored
    in the string type openssl's string_mask picks (utf8only: UTF8String;
    MASK:0x2 PrintableString, MASK:0x4 TeletexString, MASK:0x800 BMPString)."""
    config = os.path.join(folder, name + ".cnf")
    with open(config, "w", encoding="utf-8") as f:
        f.write("[req]\ndistinguished_name = dn\nstring_mask = %s\n[dn]\n" % string_mask)
    cert, key = (os.path.join(folder, "%s.%s" % (name, e)) for e in ("pem", "key"))
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-config",
         config, "-utf8", "-subj", subject, "-addext", "extendedKeyUsage=codeSigning",
         "-keyout", key, "-out", cert])
    return cert, key


def certificate_with_cn(folder, name, value):
    """A certificate from openssl whose subject and issuer are then made one
    CN stored as `value` (an asn1crypto string of any type, also one that
    X.509 has no place for), signed again with its key: for the string types
    openssl does not write."""
    cert, key = certificate(folder, name, "/CN=placeholder")
    with open(cert, "rb") as f:
        made = x509.Certificate.load(pem.unarmor(f.read())[2])
    attribute = x509.NameTypeAndValue.load(core.Sequence(
        contents=core.ObjectIdentifier(authenticode.COMMON_NAME).dump() + value.dump()).dump())
    names = x509.Name(name="", value=x509.RDNSequence([x509.RelativeDistinguishedName(
        [attribute])]))
    tbs = made["tbs_certificate"]
    tbs["subject"] = names
    tbs["issuer"] = names
    tbs_file = os.path.join(folder, name + ".tbs")
    with open(tbs_file, "wb") as f:
        f.write(tbs.dump())
    signature = run(["openssl", "dgst", "-sha256", "-sign", key, tbs_file])
    again = x509.Certificate({"tbs_certificate": tbs, "signature_algorithm":
                              made["signature_algorithm"], "signature_value": signature})
    with open(cert, "wb") as f:
        f.write(pem.armor("CERTIFICATE", again.dump()))
    return cert, key


def win_certificate(payload, kind=WIN_CERT_TYPE_PKCS_SIGNED_DATA, length=None):
    """One entry of a security directory, padded to eight bytes."""
    length = 8 + len(payload) if length is None else length
    entry = struct.pack("<IHH", length, WIN_CERT_REVISION_2_0, kind) + payload
    return entry + bytes(-len(entry) % 8)


def with_security_directory(exe_data, entries, size=None):
    """The unsigned exe with `entries` appended as its security directory,
    which claims `size` bytes (by default just the entries)."""
    pe = pefile.PE(data=exe_data, fast_load=True)
    offset = len(exe_data) + (-len(exe_data) % 8)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_DIRECTORY]
    directory.VirtualAddress = offset
    directory.Size = len(entries) if size is None else size
    return bytes(pe.write()) + bytes(offset - len(exe_data)) + entries


def changed_signature(pkcs7, **fields):
    """The PKCS#7 signature with some fields of its SignedData replaced."""
    signed_data = cms.ContentInfo.load(pkcs7)["content"]
    kept = {name: signed_data[name] for name in ("version", "digest_algorithms",
                                                 "encap_content_info", "certificates",
                                                 "signer_infos")}
    kept.update(fields)
    kept = {name: value for name, value in kept.items() if value is not None}
    return cms.ContentInfo({"content_type": "signed_data",
                            "content": cms.SignedData(kept)}).dump()


def carrying_certificate(pkcs7, cert_file):
    """The signature with `cert_file` as its only certificate and its signer."""
    with open(cert_file, "rb") as f:
        cert = x509.Certificate.load(pem.unarmor(f.read())[2])
    signer = cms.SignerInfo.load(cms.ContentInfo.load(pkcs7)["content"]["signer_infos"][0].dump())
    signer["sid"] = cms.SignerIdentifier(name="issuer_and_serial_number", value={
        "issuer": cert.issuer, "serial_number": cert.serial_number})
    return changed_signature(pkcs7, certificates=[cert], signer_infos=[signer])


class AuthenticodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quarlix-authenticode-test-")
        source = os.path.join(cls.dir, "tiny.c")
        with open(source, "w") as f:
            f.write("int main(void) { return 0; }\n")
        cls.exe = os.path.join(cls.dir, "tiny.exe")
        run([COMPILER, "-O2", "-s", "-Wl,--no-insert-timestamp", source, "-o", cls.exe])
        with open(cls.exe, "rb") as f:
            cls.unsigned = f.read()
        cls.tolvenar = certificate(cls.dir, "tolvenar", "/CN=Tolvenar")
        cls.other = certificate(cls.dir, "other", "/CN=Other")
        cls.both = os.path.join(cls.dir, "both.pem")
        with open(cls.both, "w") as f:
            for cert, _key in (cls.tolvenar, cls.other):
                with open(cert) as part:
                    f.write(part.read())
        cls.signed = cls.sign(cls.exe, cls.tolvenar, "signed.exe")
        extracted = os.path.join(cls.dir, "signature.p7")
        run(["osslsigncode", "extract-signature", "-in", cls.signed, "-out", extracted])
        with open(extracted, "rb") as f:
            cls.pkcs7 = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def sign(cls, exe, signer, name, *options):
        out = os.path.join(cls.dir, name)
        run(["osslsigncode", "sign", *options, "-certs", signer[0], "-key", signer[1],
             "-in", exe, "-out", out])
        return out

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_judged(self, exe, publisher, ca_file, want):
        try:
            got = authenticode.check_signed_by(exe, publisher, ca_file)
        except authenticode.SignError as e:
            self.assertIsInstance(want, Refused, "refused: %s" % e)
            self.assertIn(want, str(e))
            return
        self.assertNotIsInstance(want, Refused, "taken, signed by %r" % got)
        self.assertEqual(got, want)

    def test_compares_the_signer_name_in_each_string_type(self):
        cases = [
            # what, the CN's string type, how the certificate is made,
            # publisher, signer or refusal
            ("UTF8String", "utf8_string", ("/CN=Tolvenar", "utf8only"), "Tolvenar", "Tolvenar"),
            ("PrintableString", "printable_string", ("/CN=Tolvenar", "MASK:0x2"), "Tolvenar",
             "Tolvenar"),
            ("BMPString", "bmp_string", ("/CN=Tolvenar", "MASK:0x800"), "Tolvenar", "Tolvenar"),
            ("BMPString of another name", "bmp_string", ("/CN=Tolvenar Ltd", "MASK:0x800"),
             "Tolvenar",
             Refused("the signer is 'Tolvenar Ltd', but the programs accept only 'Tolvenar'")),
            ("Chinese UTF8String", "utf8_string", ("/CN=托尔维纳科技", "utf8only"), "托尔维纳科技",
             "托尔维纳科技"),
            ("Chinese BMPString", "bmp_string", ("/CN=托尔维纳科技", "MASK:0x800"), "托尔维纳科技",
             "托尔维纳科技"),
            ("Chinese BMPString, other publisher", "bmp_string", ("/CN=托尔维纳科技", "MASK:0x800"),
             "Tolvenar", Refused("the signer is '托尔维纳科技'")),
            ("TeletexString", "teletex_string", ("/CN=Tolvenar", "MASK:0x4"), "Tolvenar",
             "Tolvenar"),
            # Windows reads these bytes as Latin-1 "Tolvénar", asn1crypto as
            # Windows-1252: the same here, not for every byte.
            ("TeletexString beyond ASCII", "teletex_string", ("/CN=Tolvénar", "MASK:0x4"),
             "Tolvénar", Refused("signer CN is a TeletexString beyond ASCII")),
            ("UniversalString", "universal_string", core.UniversalString("Tolvenar"), "Tolvenar",
             "Tolvenar"),
            ("IA5String", "ia5_string", core.IA5String("Tolvenar"), "Tolvenar", "Tolvenar"),
            ("PrintableString beyond ASCII", "printable_string", core.PrintableString("Tolvénar"),
             "Tolvénar", Refused("signer CN is not valid text")),
        ]
        for number, (what, string_type, made, publisher, want) in enumerate(cases):
            with self.subTest(what):
                name = "type-%d" % number
                if isinstance(made, tuple):
                    signer = certificate(self.dir, name, *made)
                else:
                    signer = certificate_with_cn(self.dir, name, made)
                with open(signer[0], "rb") as f:
                    subject = x509.Certificate.load(pem.unarmor(f.read())[2]).subject
                self.assertEqual([a["value"].name for rdn in subject.chosen for a in rdn],
                                 [string_type], "the certificate is not made as the case says")
                exe = self.sign(self.exe, signer, name + ".exe")
                self.assert_judged(exe, publisher, signer[0], want)

    def test_reads_the_primary_signature_of_two(self):
        """A signature nested in the first (signtool /as): the program, as
        Windows, takes the primary one's signer."""
        nested = self.sign(self.signed, self.other, "nested.exe", "-nest")
        self.assert_judged(nested, "Tolvenar", self.both, "Tolvenar")
        self.assert_judged(nested, "Other", self.both, Refused("the signer is 'Tolvenar'"))

    def test_refuses_a_second_signer(self):
        other_signed = self.sign(self.exe, self.other, "other.exe")
        with open(other_signed, "rb") as f:
            other = cms.ContentInfo.load(authenticode.read_pkcs7(f.read()))["content"]
        ours = cms.ContentInfo.load(self.pkcs7)["content"]
        two = changed_signature(
            self.pkcs7, certificates=list(ours["certificates"]) + list(other["certificates"]),
            signer_infos=list(ours["signer_infos"]) + list(other["signer_infos"]))
        with self.assertRaisesRegex(authenticode.SignError, "signature has 2 signers, want 1"):
            authenticode.signer_common_names(two)
        exe = self.write("two-signers.exe", with_security_directory(
            self.unsigned, win_certificate(two)))
        self.assert_judged(exe, "Tolvenar", self.both, Refused("the signature does not verify"))

    def test_refuses_a_signature_cut_short(self):
        with open(self.signed, "rb") as f:
            signed = f.read()
        cut_exe = self.write("cut.exe", signed[:-100])
        self.assert_judged(cut_exe, "Tolvenar", self.tolvenar[0],
                           Refused("the signature does not verify"))
        with self.assertRaisesRegex(authenticode.SignError,
                                    "security directory lies outside the file"):
            authenticode.read_pkcs7(signed[:-100])
        half = self.pkcs7[:len(self.pkcs7) // 2]
        cut_signature = self.write("cut-signature.exe", with_security_directory(
            self.unsigned, win_certificate(half)))
        self.assert_judged(cut_signature, "Tolvenar", self.tolvenar[0],
                           Refused("the signature does not verify"))
        for length in (0, 1, 2, 64, len(self.pkcs7) // 2, len(self.pkcs7) - 1):
            with self.subTest(length=length):
                with self.assertRaisesRegex(authenticode.SignError,
                                            "signature: the PKCS#7 data is cut short"):
                    authenticode.signer_common_names(self.pkcs7[:length])

    def test_finds_the_signature_as_windows_does(self):
        self.assertIsNone(authenticode.read_pkcs7(self.unsigned))
        with open(self.signed, "rb") as f:
            found = authenticode.read_pkcs7(f.read())
        # osslsigncode counts the entry's padding in its length.
        self.assertEqual(found[:len(self.pkcs7)], self.pkcs7)
        self.assertEqual(found[len(self.pkcs7):].strip(b"\0"), b"")
        self.assertLess(len(found) - len(self.pkcs7), 8)
        entry = win_certificate(self.pkcs7)
        cases = [
            ("one entry", entry, None, self.pkcs7),
            ("an X.509 certificate entry", win_certificate(self.pkcs7, WIN_CERT_TYPE_X509),
             None, "holds no single PKCS#7 signature"),
            ("an entry longer than the directory",
             win_certificate(self.pkcs7, length=len(entry) + 8), None,
             "holds no single PKCS#7 signature"),
            ("an entry shorter than its header", win_certificate(b"", length=4), None,
             "holds no single PKCS#7 signature"),
            ("a second entry", entry + win_certificate(self.pkcs7), None,
             "holds more than one certificate entry"),
            ("a directory past the end of the file", entry, len(entry) + 8,
             "lies outside the file"),
            ("a directory smaller than an entry's header", entry, 4, "lies outside the file"),
        ]
        for what, entries, size, want in cases:
            with self.subTest(what):
                data = with_security_directory(self.unsigned, entries, size)
                if isinstance(want, bytes):
                    self.assertEqual(authenticode.read_pkcs7(data), want)
                    continue
                with self.assertRaisesRegex(authenticode.SignError, want):
                    authenticode.read_pkcs7(data)

    def test_reads_signatures_no_signing_tool_writes(self):
        """osslsigncode would refuse to verify most of these; the reading
        refuses them on its own."""
        visible = certificate_with_cn(self.dir, "visible", core.VisibleString("Tolvenar"))
        not_utf8 = certificate_with_cn(self.dir, "not-utf8", core.UTF8String(
            contents=b"Tolvenar\xff"))
        lone_surrogate = certificate_with_cn(self.dir, "surrogate", core.BMPString(
            contents="Tolvenar".encode("utf-16-be") + b"\xd8\x00"))
        signer = cms.SignerInfo.load(
            cms.ContentInfo.load(self.pkcs7)["content"]["signer_infos"][0].dump())
        signer["sid"] = cms.SignerIdentifier(name="subject_key_identifier", value=b"\x01" * 20)
        with open(self.other[0], "rb") as f:
            other = x509.Certificate.load(pem.unarmor(f.read())[2])
        outer = core.Sequence.load(self.pkcs7)
        cases = [
            ("as osslsigncode wrote it", self.pkcs7, ["Tolvenar"]),
            # BER, as Windows and osslsigncode read it too.
            ("with an indefinite length",
             b"\x30\x80" + outer.contents + b"\x00\x00", ["Tolvenar"]),
            ("a CN as a VisibleString", carrying_certificate(self.pkcs7, visible[0]),
             "signer name stored as DER string type 0x1a, which this tool does not compare"),
            ("a UTF8String CN that is not UTF-8", carrying_certificate(self.pkcs7, not_utf8[0]),
             "signer CN is not valid text"),
            ("a BMPString CN with half a surrogate pair",
             carrying_certificate(self.pkcs7, lone_surrogate[0]), "signer CN is not valid text"),
            ("the signer named by key identifier", changed_signature(
                self.pkcs7, signer_infos=[signer]),
             "signature names its signer by subject key identifier, not by issuer and serial"),
            ("no certificates", changed_signature(self.pkcs7, certificates=None),
             "signature carries no certificate set"),
            ("another's certificate only", changed_signature(self.pkcs7, certificates=[other]),
             "signature does not carry its signer's certificate"),
            ("no signers", changed_signature(self.pkcs7, signer_infos=[]),
             "signature has 0 signers, want 1"),
            ("plain data, not signed data", cms.ContentInfo(
                {"content_type": "data", "content": b"MZ"}).dump(),
             "signature is not PKCS#7 signed data"),
        ]
        for what, pkcs7, want in cases:
            with self.subTest(what):
                if isinstance(want, list):
                    self.assertEqual(authenticode.signer_common_names(pkcs7), want)
                    continue
                with self.assertRaises(authenticode.SignError) as refused:
                    authenticode.signer_common_names(pkcs7)
                self.assertIn(want, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
