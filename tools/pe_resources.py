#!/usr/bin/env python3
"""Reads the resources of a Windows PE file (quarlix.exe) on any system.

Used by the release tools, which take the version from the exe they pack, and
by the tests, which check what Explorer and the Windows loader will see.
Run directly, it prints the version resource and the manifest:
  tools/pe_resources.py build/release/quarlix.exe
"""

import struct
import sys

RT_VERSION = 16
RT_MANIFEST = 24
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
RESOURCE_DIRECTORY_INDEX = 2


class FormatError(Exception):
    pass


def unpack_from(layout, data, offset):
    if offset < 0 or offset + struct.calcsize(layout) > len(data):
        raise FormatError("truncated at offset %d" % offset)
    return struct.unpack_from(layout, data, offset)


def read_headers(data):
    """Returns (COFF header fields, data directories, sections)."""
    if data[:2] != b"MZ":
        raise FormatError("not an MZ executable")
    (pe_offset,) = unpack_from("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise FormatError("no PE signature")
    coff = pe_offset + 4
    machine, section_count, time_stamp, _, _, optional_size, characteristics = unpack_from(
        "<HHIIIHH", data, coff)
    optional = coff + 20
    (magic,) = unpack_from("<H", data, optional)
    if magic == 0x20B:
        directory_count_at = optional + 108
    elif magic == 0x10B:
        directory_count_at = optional + 92
    else:
        raise FormatError("unknown optional header magic 0x%x" % magic)
    (directory_count,) = unpack_from("<I", data, directory_count_at)
    directories = [unpack_from("<II", data, directory_count_at + 4 + 8 * i)
                   for i in range(directory_count)]
    sections = []
    for i in range(section_count):
        at = optional + optional_size + 40 * i
        name, virtual_size, virtual_address, raw_size, raw_offset = unpack_from(
            "<8sIIII", data, at)
        sections.append({"name": name.rstrip(b"\0").decode("ascii", "replace"),
                         "virtual_size": virtual_size, "virtual_address": virtual_address,
                         "raw_size": raw_size, "raw_offset": raw_offset})
    header = {"machine": machine, "time_stamp": time_stamp, "characteristics": characteristics,
              "magic": magic}
    return header, directories, sections


def rva_to_offset(sections, rva):
    for section in sections:
        start = section["virtual_address"]
        if start <= rva < start + max(section["virtual_size"], section["raw_size"]):
            return section["raw_offset"] + rva - start
    raise FormatError("RVA 0x%x lies in no section" % rva)


def read_resources(data):
    """Every resource as a dict: type, name, language (numbers, or strings
    for named entries), codepage, data; and the directory time stamps seen."""
    _header, directories, sections = read_headers(data)
    if len(directories) <= RESOURCE_DIRECTORY_INDEX or directories[RESOURCE_DIRECTORY_INDEX][0] == 0:
        return []
    base = rva_to_offset(sections, directories[RESOURCE_DIRECTORY_INDEX][0])
    found = []

    def entry_id(value):
        if value & 0x80000000:
            (length,) = unpack_from("<H", data, base + (value & 0x7FFFFFFF))
            start = base + (value & 0x7FFFFFFF) + 2
            return data[start:start + 2 * length].decode("utf-16-le")
        return value

    def walk(offset, path, depth):
        if depth > 3:
            raise FormatError("resource tree deeper than type/name/language")
        _chars, time_stamp, _major, _minor, named, ids = unpack_from("<IIHHHH", data, base + offset)
        for i in range(named + ids):
            name, target = unpack_from("<II", data, base + offset + 16 + 8 * i)
            here = path + [entry_id(name)]
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, here, depth + 1)
            else:
                rva, size, codepage, _ = unpack_from("<IIII", data, base + target)
                if len(here) != 3:
                    raise FormatError("resource leaf at depth %d" % len(here))
                start = rva_to_offset(sections, rva)
                found.append({"type": here[0], "name": here[1], "language": here[2],
                              "codepage": codepage, "data": data[start:start + size],
                              "directory_time_stamp": time_stamp})

    walk(0, [], 1)
    return found


def read_node(blob, offset):
    """One VS_VERSIONINFO-style node: (key, value, children, end offset)."""
    length, value_length, value_type = unpack_from("<HHH", blob, offset)
    end = offset + length
    if length < 6 or end > len(blob):
        raise FormatError("bad version node length %d at %d" % (length, offset))
    key_start = offset + 6
    key_end = key_start
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise FormatError("unterminated version node key at %d" % offset)
    key = blob[key_start:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) & ~3
    if value_type == 1:
        # Text: the length counts UTF-16 units, the terminating NUL included.
        raw = blob[value_start:value_start + 2 * value_length]
        value = raw.decode("utf-16-le")
        if value.endswith("\0"):
            value = value[:-1]
        value_end = value_start + 2 * value_length
    else:
        value = blob[value_start:value_start + value_length]
        value_end = value_start + value_length
    children = []
    child = (value_end + 3) & ~3
    while child < end:
        node = read_node(blob, child)
        children.append(node[:3])
        child = (node[3] + 3) & ~3
    return key, value, children, end


def parse_version_info(blob):
    """The version resource: fixed numbers, string tables and translations."""
    key, fixed, children, _end = read_node(blob, 0)
    if key != "VS_VERSION_INFO":
        raise FormatError("version resource key is %r" % key)
    if len(fixed) != 52:
        raise FormatError("VS_FIXEDFILEINFO is %d bytes" % len(fixed))
    fields = struct.unpack("<13I", fixed)
    if fields[0] != VS_FIXEDFILEINFO_SIGNATURE:
        raise FormatError("VS_FIXEDFILEINFO signature 0x%x" % fields[0])

    def numbers(most, least):
        return (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)

    info = {
        "file_version": numbers(fields[2], fields[3]),
        "product_version": numbers(fields[4], fields[5]),
        "file_flags_mask": fields[6], "file_flags": fields[7], "file_os": fields[8],
        "file_type": fields[9], "file_subtype": fields[10],
        "file_date": (fields[11] << 32) | fields[12],
        "string_tables": {}, "translations": [],
    }
    for child_key, _value, grandchildren in children:
        if child_key == "StringFileInfo":
            for table_key, _table_value, strings in grandchildren:
                info["string_tables"][table_key] = {k: v for k, v, _c in strings}
        elif child_key == "VarFileInfo":
            for var_key, var_value, _c in grandchildren:
                if var_key == "Translation":
                    for i in range(0, len(var_value) - 3, 4):
                        info["translations"].append(struct.unpack_from("<HH", var_value, i))
    return info


def find_resource(resources, type_id, name_id=1):
    matches = [r for r in resources if r["type"] == type_id and r["name"] == name_id]
    if len(matches) != 1:
        raise FormatError("%d resources of type %r name %r" % (len(matches), type_id, name_id))
    return matches[0]


def read_version(path):
    """ProductVersion of the exe: what the release is named after."""
    with open(path, "rb") as f:
        data = f.read()
    info = parse_version_info(find_resource(read_resources(data), RT_VERSION)["data"])
    versions = {t.get("ProductVersion") for t in info["string_tables"].values()}
    if len(versions) != 1 or None in versions:
        raise FormatError("%s has no single ProductVersion: %r" % (path, sorted(versions, key=str)))
    return versions.pop()


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    header, _directories, _sections = read_headers(data)
    print("PE time stamp: %d" % header["time_stamp"])
    for resource in read_resources(data):
        print("resource type %r name %r language 0x%x, %d bytes" % (
            resource["type"], resource["name"], resource["language"], len(resource["data"])))
        if resource["type"] == RT_VERSION:
            info = parse_version_info(resource["data"])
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
