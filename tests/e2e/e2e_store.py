"""The file store the program fetches its runtime files from: the files it
serves (adb's rows from e2e_adb for the chosen client, the real 7-Zip, the UI
archives and main programs made here), published with the maker's own tool, read back and
checked, and the digests quarlix.exe must have been built with."""

import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

import e2e_adb
from e2e_base import HERE, REPO, Failure, build_pe, fetch_windows_peers
from e2e_program import RUNTIME_FILES

MAKE_FILE_STORE = os.path.join(REPO, "tools", "make-file-store")
# Digests of the stand-in store's files that are the same bytes on every
# machine, so the release build knows a stand-in manifest wherever it lies.
STAND_IN_PINS = os.path.join(HERE, "stand-in-store.sha256")
STANDIN_SOURCE = os.path.join(HERE, "standin.c")
# The M3 main program's size, so that a slow store takes seconds to send it.
LARGE_PAYLOAD_BYTES = 4 << 20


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
        return fetch_windows_peers.checked_files("7zip")["win/x64/7za.exe"]
    except fetch_windows_peers.Refused as e:
        raise Failure(str(e))


def store_contents(standin_exe, client):
    """Every runtime file the store serves with adb `client`: local path ->
    bytes, in table order."""
    return dict(e2e_adb.runtime_files(client, standin_exe), **{
        "bin\\7z.exe": real_7zip(),
        "mod\\slm3_zte_mifi": large_payload(b"M3 screen UI", LARGE_PAYLOAD_BYTES),
        "mod\\slm3_mmi.zip": make_zip("slm3"),
        "mod\\adol_zte_mifi": b"\x7fELF stand-in zte_mifi for the adol M2 screen UI\n" * 3,
        "mod\\adol_mmi.zip": make_zip("adol"),
    })


def read_manifest(path):
    """local path -> (digest, size in bytes or None), from a manifest of
    `<sha256> <size> <path>` lines or sha256sum's `<sha256>  <path>`; no
    runtime path holds a blank."""
    pins = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                fields = line.split()
                size = int(fields[1]) if len(fields) == 3 else None
                pins[fields[-1]] = (fields[0], size)
    return pins


def check_stand_in_pins(contents, standin_exe):
    """The committed pins of the stand-in files must be theirs: the release
    build refuses a manifest that holds one of their digests. The placeholder
    adb libraries are checked whichever client the store serves."""
    contents = dict(contents, **e2e_adb.runtime_files("bridge", standin_exe))
    for local, pin in read_manifest(STAND_IN_PINS).items():
        got = (hashlib.sha256(contents[local]).hexdigest(), len(contents[local]))
        if got != pin:
            raise Failure("the stand-in %s has SHA-256 %s and %d bytes, but %s lists %s and "
                          "%s bytes; write the new line there"
                          % ((local,) + got + (STAND_IN_PINS,) + pin))


def make_store(directory, standin_exe, client):
    """Publishes the runtime files for adb `client` with the maker's own tool,
    which writes the store tree and DIR/runtime.sha256; returns local path ->
    bytes."""
    contents = store_contents(standin_exe, client)
    check_stand_in_pins(contents, standin_exe)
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
        digest, size = pins.get(local, (None, None))
        if (hashlib.sha256(contents[local]).hexdigest() != digest
                or size not in (None, len(contents[local]))):
            raise Failure("store file %s does not match %s/runtime.sha256" % (local, directory))
    if contents["bin\\7z.exe"] != real_7zip():
        raise Failure("the store in %s serves another bin\\7z.exe than the real 7-Zip; "
                      "make it again (tools/build-local.sh)" % directory)
    return contents


def repinned(exe, old, new):
    """The bytes of program `exe` pinned to the file `new` (bytes) where it
    pins `old`: the program as the build makes it from a manifest that
    differs in that one line."""
    with open(exe, "rb") as f:
        return repin(f.read(), old, new, exe)


def pe_sections(image):
    """(image base, [(virtual address, raw size, raw offset)]) of a PE32+."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, header + 6)[0]
    optional_size = struct.unpack_from("<H", image, header + 20)[0]
    optional = header + 24
    base = struct.unpack_from("<Q", image, optional + 24)[0]
    table = optional + optional_size
    sections = []
    for i in range(count):
        virtual, raw_size, raw = struct.unpack_from("<III", image, table + 40 * i + 12)
        sections.append((virtual, raw_size, raw))
    return base, sections


def address_of(image, offset):
    """The address at which the byte at file offset `offset` is loaded."""
    base, sections = pe_sections(image)
    for virtual, raw_size, raw in sections:
        if raw <= offset < raw + raw_size:
            return base + virtual + offset - raw
    raise Failure("offset %d lies in no section of the program" % offset)


def repin(image, old, new, name="the program"):
    """`image` pinned to the bytes `new` where it pins the bytes `old`: the
    digest, which must be in the image exactly once (as text or raw), and
    the size pinned beside it. The runtime file table holds, for each row,
    a pointer to its digest's text followed by its size: the size is found
    by that pointer, so a small number elsewhere in the image is never
    touched."""
    old_digest, new_digest = hashlib.sha256(old).hexdigest(), hashlib.sha256(new).hexdigest()
    forms = [(bytes.fromhex(old_digest), bytes.fromhex(new_digest)),
             (old_digest.encode(), new_digest.encode()),
             (old_digest.upper().encode(), new_digest.upper().encode())]
    found = [(was, now) for was, now in forms if was in image]
    if sum(image.count(was) for was, _now in forms) != 1:
        raise Failure("the pin %s is not in %s exactly once" % (old_digest, name))
    was, now = found[0]
    pointer = struct.pack("<Q", address_of(image, image.index(was)))
    image = image.replace(was, now)
    if image.count(pointer) == 1:
        at = image.index(pointer) + len(pointer)
        pinned = struct.unpack_from("<q", image, at)[0]
        if pinned == len(old):
            image = image[:at] + struct.pack("<q", len(new)) + image[at + 8:]
        elif pinned != -1:
            raise Failure("%s pins %d bytes beside %s, not the %d of the file"
                          % (name, pinned, old_digest, len(old)))
    elif image.count(pointer) > 1:
        raise Failure("the pin %s is named more than once in %s" % (old_digest, name))
    return image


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
