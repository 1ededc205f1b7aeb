#!/usr/bin/env python3
"""Reads the version resource and the manifest back from a built quarlix.exe
and checks them against what Explorer and the Windows loader must see.

  tests/release/check_resources.py build/windows-local/quarlix.exe [...]
"""

import os
import sys
import xml.etree.ElementTree as ET

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import pe_resources  # noqa: E402

VERSION = "2025.12.02"
FILE_VERSION = (2025, 12, 2, 0)
DESCRIPTION = "华硕a豆M2刷成信翼M3屏幕UI工具"
CHINESE_SIMPLIFIED = 0x0804
UTF16_CODEPAGE = 1200
VOS_NT_WINDOWS32 = 0x40004
VFT_APP = 1
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def check_version(failures, pe, resources):
    version = pe_resources.find_resource(resources, pe_resources.RT_VERSION)
    if version["language"] != CHINESE_SIMPLIFIED:
        failures.append("version resource language 0x%x, want 0x804" % version["language"])
    info = pe_resources.read_version_info(pe, version)
    want_fixed = {"file_version": FILE_VERSION, "product_version": FILE_VERSION,
                  "file_flags": 0, "file_os": VOS_NT_WINDOWS32, "file_type": VFT_APP}
    for field, want in want_fixed.items():
        if info[field] != want:
            failures.append("%s is %r, want %r" % (field, info[field], want))
    want_strings = {
        "CompanyName": "Tolvenar",
        "FileDescription": DESCRIPTION,
        "FileVersion": VERSION,
        "InternalName": "quarlix",
        "OriginalFilename": "quarlix.exe",
        "ProductName": "Quarlix",
        "ProductVersion": VERSION,
    }
    tables = info["string_tables"]
    if list(tables) != ["080404b0"]:
        failures.append("string tables %r, want only 080404b0" % list(tables))
    got = tables.get("080404b0", {})
    if got != want_strings:
        failures.append("version strings %r, want %r" % (got, want_strings))
    if info["translations"] != [(CHINESE_SIMPLIFIED, UTF16_CODEPAGE)] or \
            info["translation_pairs"] != 1:
        failures.append("translations %r in %d pairs, want [(0x804, 1200)]"
                        % (info["translations"], info["translation_pairs"]))
    # The description's bytes themselves: UTF-16LE of the Chinese text, NUL
    # ended, as Explorer reads it (a UTF-8 source read in another code page
    # gives other units, or a cut string).
    if DESCRIPTION.encode("utf-16-le") + b"\0\0" not in version["data"]:
        failures.append("FileDescription is not stored as UTF-16LE of %r" % DESCRIPTION)


def check_manifest(failures, resources):
    # CREATEPROCESS_MANIFEST_RESOURCE_ID: the one the loader reads for an exe.
    manifest = pe_resources.find_resource(resources, pe_resources.RT_MANIFEST, 1)
    text = manifest["data"]
    if not text.startswith(b'<?xml version="1.0" encoding="UTF-8"'):
        failures.append("manifest does not start with a UTF-8 XML declaration")
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        failures.append("manifest is not well-formed XML: %s" % e)
        return
    if root.tag != "{%s}assembly" % ASM_V1 or root.get("manifestVersion") != "1.0":
        failures.append("manifest root is %s" % root.tag)
    levels = [(e.get("level"), e.get("uiAccess")) for e in root.iter()
              if e.tag == "{%s}requestedExecutionLevel" % ASM_V3]
    if levels != [("asInvoker", "false")]:
        failures.append("requestedExecutionLevel %r, want asInvoker without uiAccess" % levels)
    systems = [e.get("Id") for e in root.iter() if e.tag == "{%s}supportedOS" % COMPATIBILITY]
    if systems != [WINDOWS_10_AND_11]:
        failures.append("supportedOS %r, want Windows 10 and 11 only" % systems)
    # No UTF-8 process code page: GetModuleFileNameA must answer in the
    # system's ANSI code page, which the update script check relies on.
    settings = sorted({local_name(e.tag) for e in root.iter()}
                      & {"activeCodePage", "autoElevate", "longPathAware"})
    if settings:
        failures.append("manifest sets %s" % ", ".join(settings))
    if b"activeCodePage" in text:
        failures.append("manifest mentions activeCodePage")


def check_exe(path):
    """Failures, as texts; empty when the exe is right."""
    failures = []
    with open(path, "rb") as f:
        data = f.read()
    try:
        pe = pe_resources.read_pe(data)
        resources = pe_resources.read_resources(pe)
        kinds = sorted((r["type"], r["name"]) for r in resources)
        if kinds != [(pe_resources.RT_VERSION, 1), (pe_resources.RT_MANIFEST, 1)]:
            failures.append("resources %r, want one version and one manifest" % kinds)
        check_version(failures, pe, resources)
        check_manifest(failures, resources)
    except pe_resources.FormatError as e:
        return failures + ["cannot read %s: %s" % (path, e)]
    if pe.FILE_HEADER.TimeDateStamp != 0:
        failures.append("PE time stamp %d: the link inserted the build time"
                        % pe.FILE_HEADER.TimeDateStamp)
    stamps = set().union(*(r["directory_time_stamps"] for r in resources))
    if stamps - {0}:
        failures.append("resource directory time stamps %r: the build time got in" % stamps)
    # What the program sends as ver must be what Explorer shows.
    sent = any(VERSION.encode() + b"\0" in s.get_data() for s in pe.sections
               if s.Name.rstrip(b"\0") == b".rdata")
    if not sent:
        failures.append("the program's own version text %s is not in .rdata" % VERSION)
    return failures


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = 0
    for exe in sys.argv[1:]:
        failures = check_exe(exe)
        if failures:
            failed += 1
            print("FAIL resources of %s" % exe)
            for failure in failures:
                print("    " + failure)
        else:
            print("ok   resources of %s" % exe)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
