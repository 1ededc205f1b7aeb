#!/usr/bin/env python3
"""Reads the resources of a Windows PE file (quarlix.exe) on any system, with
pefile.

Used by the release tools, which take the version from the exe they pack, and
by the tests, which check what Explorer and the Windows loader will see.
Run directly, it prints the version resource and the manifest:
  tools/pe_resources.py build/release/quarlix.exe
"""

import sys

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree

import distribution_packages  # noqa: E402,F401  (finds pefile for any python3)
import pefile  # noqa: E402

RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
RESOURCE_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VS_FIXEDFILEINFO_SIZE = 52
# What pefile keeps of each version resource it reads, one list entry each.
VERSION_PARTS = ("VS_VERSIONINFO", "VS_FIXEDFILEINFO", "FileInfo")


class FormatError(Exception):
    pass


def read_pe(data, resources=True):
    """The headers of the PE file in `data`; with `resources`, its resource
    tree too."""
    try:
        pe = pefile.PE(data=data, fast_load=True)
        if resources:
            pe.parse_data_directories(directories=[RESOURCE_DIRECTORY])
    except pefile.PEFormatError as e:
        raise FormatError("not a PE file: %s" % e.value)
    return pe


def entry_id(entry):
    """A resource directory entry's number, or its name for a named entry."""
    return entry.id if entry.name is None else str(entry.name)


def subdirectory(entry, depth):
    if not hasattr(entry, "directory"):
        raise FormatError("resource leaf at depth %d" % depth)
    return entry.directory


def read_resources(pe):
    """Every resource as a dict: type, name, language (numbers, or strings
    for named entries), codepage, data, the time stamps of the directories
    on its way, and pefile's entry for it."""
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return []
    found = []
    try:
        for type_entry in root.entries:
            names = subdirectory(type_entry, 1)
            for name_entry in names.entries:
                languages = subdirectory(name_entry, 2)
                for language_entry in languages.entries:
                    if hasattr(language_entry, "directory"):
                        raise FormatError("resource tree deeper than type/name/language")
                    leaf = language_entry.data.struct
                    found.append({
                        "type": entry_id(type_entry), "name": entry_id(name_entry),
                        "language": language_entry.id, "codepage": leaf.CodePage,
                        "data": pe.get_data(leaf.OffsetToData, leaf.Size),
                        "directory_time_stamps": {root.struct.TimeDateStamp,
                                                  names.struct.TimeDateStamp,
                                                  languages.struct.TimeDateStamp},
                        "entry": leaf,
                    })
    except pefile.PEFormatError as e:
        raise FormatError("resource data: %s" % e.value)
    return found


def text(value):
    # pefile hands strings on as UTF-8 bytes.
    return value.decode("utf-8")


def read_version_info(pe, resource):
    """The version resource: fixed numbers, string tables and translations
    (each Translation's last language and code page, as pefile keeps them,
    and how many pairs it holds)."""
    before = [len(getattr(pe, part, [])) for part in VERSION_PARTS]
    pe.parse_version_information(resource["entry"])
    read = [getattr(pe, part, [])[count:] for part, count in zip(VERSION_PARTS, before)]
    if [len(new) for new in read] != [1, 1, 1]:
        said = "; ".join(pe.get_warnings()[-2:]) or "no VS_VERSION_INFO"
        raise FormatError("unreadable version resource (%s)" % said)
    (header,), (fixed,), (file_info,) = read
    if header.ValueLength != VS_FIXEDFILEINFO_SIZE:
        raise FormatError("VS_FIXEDFILEINFO is %d bytes" % header.ValueLength)
    if fixed.Signature != VS_FIXEDFILEINFO_SIGNATURE:
        raise FormatError("VS_FIXEDFILEINFO signature 0x%x" % fixed.Signature)

    def numbers(most, least):
        return (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)

    info = {
        "file_version": numbers(fixed.FileVersionMS, fixed.FileVersionLS),
        "product_version": numbers(fixed.ProductVersionMS, fixed.ProductVersionLS),
        "file_flags_mask": fixed.FileFlagsMask, "file_flags": fixed.FileFlags,
        "file_os": fixed.FileOS, "file_type": fixed.FileType, "file_subtype": fixed.FileSubtype,
        "file_date": (fixed.FileDateMS << 32) | fixed.FileDateLS,
        "string_tables": {}, "translations": [], "translation_pairs": 0,
    }
    for block in file_info:
        for table in getattr(block, "StringTable", []):
            info["string_tables"][text(table.LangID)] = {
                text(key): text(value) for key, value in table.entries.items()}
        for var in getattr(block, "Var", []):
            for key, value in getattr(var, "entry", {}).items():
                if text(key) == "Translation":
                    info["translations"].append(tuple(int(n, 16) for n in value.split()))
                    info["translation_pairs"] += var.ValueLength // 4
    return info


def find_resource(resources, type_id, name_id=1):
    matches = [r for r in resources if r["type"] == type_id and r["name"] == name_id]
    if len(matches) != 1:
        raise FormatError("%d resources of type %r name %r" % (len(matches), type_id, name_id))
    return matches[0]


def read_version(path):
    """ProductVersion of the exe: what the release is named after."""
    with open(path, "rb") as f:
        pe = read_pe(f.read())
    info = read_version_info(pe, find_resource(read_resources(pe), RT_VERSION))
    versions = {t.get("ProductVersion") for t in info["string_tables"].values()}
    if len(versions) != 1 or None in versions:
        raise FormatError("%s has no single ProductVersion: %r" % (path, sorted(versions, key=str)))
    return versions.pop()


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        pe = read_pe(f.read())
    print("PE time stamp: %d" % pe.FILE_HEADER.TimeDateStamp)
    for resource in read_resources(pe):
        print("resource type %r name %r language 0x%x, %d bytes" % (
            resource["type"], resource["name"], resource["language"], len(resource["data"])))
        if resource["type"] == RT_VERSION:
            info = read_version_info(pe, resource)
            print("  FILEVERSION %d,%d,%d,%d" % info["file_version"])
            print("  PRODUCTVERSION %d,%d,%d,%d" % info["product_version"])
            for table, strings in info["string_tables"].items():
                for key, value in strings.items():
                    print("  %s %s = %s" % (table, key, value))
            for language, codepage in info["translations"]:
                print("  Translation 0x%04x, %d" % (language, codepage))
        elif resource["type"] == RT_MANIFEST:
            print(resource["data"].decode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
