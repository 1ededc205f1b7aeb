#!/usr/bin/env python3
"""The release preset: it refuses developer and test settings, and two builds
of the same sources give the same zip, byte for byte.

  tests/release/check_release.py [--only refusal|reproducible] [--keep]

The two builds run from two copies of the tree in different folders, with
different file times, time zones and build folders, one after the other; the
maker's settings are stood in for by real-looking hosts and a manifest
outside the tree of made-up digests and the real 7-Zip's, which the refusal
rules let through.
"""

import argparse
import hashlib
import importlib.machinery
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.dont_write_bytecode = True

import check_resources  # noqa: E402
import pe_resources  # noqa: E402

VERSION = "2025.12.02"
ZIP_NAME = "quarlix-%s-win64.zip" % VERSION
RUNTIME_PATHS = ["bin\\adb.exe", "bin\\AdbWinApi.dll", "bin\\AdbWinUsbApi.dll", "bin\\7z.exe",
                 "mod\\slm3_zte_mifi", "mod\\slm3_mmi.zip", "mod\\adol_zte_mifi",
                 "mod\\adol_mmi.zip"]
EMPTY_FILE_DIGEST = hashlib.sha256(b"").hexdigest()
# The maker's sizes: the real programs' for adb's three files and bin\7z.exe
# (as maker_digests pins them), made up for the rest.
MAKER_SIZES = [1850368, 97792, 62976, 1231360, 4194304, 152731, 3145728, 148502]
MAKER = {
    "QUARLIX_UPDATE_HOST": "update.tolvenar.com",
    "QUARLIX_FILE_STORE_HOST": "files.tolvenar.com",
    "QUARLIX_UPDATE_PUBLISHER": "Tolvenar",
}
CONFIGURE_TIMEOUT_S = 120
BUILD_TIMEOUT_S = 900

# Texts of the README's user part that the guide must carry, and texts of the
# developer part (or of Markdown) that it must not.
GUIDE_MUST_HAVE = [
    "Quarlix 2025.12.02 使用说明",
    "Quarlix 是 Tolvenar（本工具的开发者）做的一个 Windows 小程序",
    "可按 Ctrl+F 搜索窗口里的那句话",
    "目录",
    "一、快速开始",
    "刷机前的检查清单",
    "窗口的样子",
    "成功的样子",
    "刷坏了怎么办",
    "刷机失败了怎么办",
    "1. 【先解压】。",
    "● 窗口显示：[错误]程序不能在Windows系统文件夹中运行",
    "● 窗口显示：[错误]请先把压缩包解压到一个文件夹，再运行解压出来的 quarlix.exe",
    "● 窗口显示：[警告]新版本程序签名校验未通过，已跳过更新",
    "● 窗口显示：下载必要的运行文件失败1 … 失败8",
    "  说明：可以不管，照常刷机。",
    "自动更新",
]
GUIDE_MUST_NOT_HAVE = ["For developers", "cmake", "tools/", "Debian", "**", "`", "|", "## ",
                       "<br", "](", "&nbsp;"]

# Windows 11's Notepad wraps at the window's edge, Windows 10's not at all:
# the guide's lines fit 80 columns, a Chinese character (and punctuation a
# Chinese font draws wide) taking two.
GUIDE_WIDTH = 80
# The message list: "● 窗口显示：" and a console line, the next console lines
# of the same message under the first, then "  说明：" and the meaning.
ITEM_MARK = "● 窗口显示："
ITEM_CONTINUATION = re.compile(r" {13}(?! )")
MEANING_MARK = "  说明："
# The meaning's parts, each starting a line of its own, in this order: what
# the message means, and what to do.
MEANING_PARTS = ["意思：", "怎么办："]
# The answer first where there is nothing to do: a warning whose lines ask
# nothing of the user (none starts with ASKS).
NOTHING_TO_DO = "可以不管，照常刷机"
ASKS = "请"
PICTURE_MARK = "│"
TABLE_OF_CONTENTS = "目录"
QUICK_START = "快速开始"
QUICK_START_LINES = 12
MESSAGE_ORDER = os.path.join(HERE, "message-order.txt")
OTHER_PROGRAM = re.compile(r"(adb|cmd): (.*)")
OPENING = "（“‘【《「"
CLOSING = "，。、；：！？）”’】》」"
PUNCTUATION = "，。、；：！？"
# A screen text this wide fits on a line of its own after the deepest indent
# the guide gives one (the message list's 13 columns); a wider one may be
# broken, but only after punctuation.
WHOLE_SCREEN_TEXT = GUIDE_WIDTH - 13
# A line that continues a paragraph holds more than one or two words.
CONTINUATION_WORDS = 3
HEADING_NUMBER = re.compile(r"([一二三四五六七八九十]+)、\S")
# Words that read wrongly when a line break splits them ("重/新运行").
WHOLE_WORDS = ["任务管理器", "设备管理器", "任意键", "回车键", "重新", "360安全卫士"]
ITEM_START = re.compile(r" *(- |[0-9]+\. |● |说明：|意思：|怎么办：)")


class Checks:
    def __init__(self):
        self.failures = []

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)

    def equal(self, what, got, want):
        if got != want:
            self.failures.append("%s:\n      got  %r\n      want %r" % (what, got, want))


def write_manifest(path, digests, sizes=MAKER_SIZES):
    """Lines `<sha256> <size> <path>`, as tools/make-file-store writes them;
    a row whose size is None gets sha256sum's `<sha256>  <path>`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\n") as f:
        for local, digest, size in zip(RUNTIME_PATHS, digests, sizes):
            if size is None:
                f.write("%s  %s\n" % (digest, local))
            else:
                f.write("%s %d %s\n" % (digest, size, local))
    return path


def digests_in(manifest):
    """local path -> digest of a manifest, with sizes or in sha256sum form."""
    with open(manifest, encoding="ascii") as f:
        return {fields[-1]: fields[0] for fields in (line.split() for line in f)
                if fields and not fields[0].startswith("#")}


def maker_digests():
    """Made-up digests, but for adb's three files and bin\\7z.exe the real
    programs': a maker may well publish the very programs the stand-in store
    serves."""
    digests = [hashlib.sha256(("published runtime file %s" % p).encode()).hexdigest()
               for p in RUNTIME_PATHS]
    adb = digests_in(os.path.join(REPO, "tools", "adb-driver.sha256"))
    digests[0:3] = [adb["bin/window/" + name]
                    for name in ("adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll")]
    digests[3] = digests_in(os.path.join(REPO, "tools", "7zip-bin.sha256"))["win/x64/7za.exe"]
    return digests


def clean_env(**changes):
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    env.update(changes)
    return env


def configure(source, build, settings, env=None):
    command = ["cmake", "--preset", "release", "-B", build]
    command += ["-D%s=%s" % item for item in settings.items()]
    return subprocess.run(command, cwd=source, env=env or clean_env(), capture_output=True,
                          text=True, timeout=CONFIGURE_TIMEOUT_S)


# --- refusal ---------------------------------------------------------------------


def refusal_cases(temp):
    """(name, settings, message the configure must stop with)."""
    good = write_manifest(os.path.join(temp, "maker", "runtime.sha256"), maker_digests())
    everything = dict(MAKER, QUARLIX_RUNTIME_DIGESTS=good)

    def without(*names):
        return {k: v for k, v in everything.items() if k not in names}

    def but(**changes):
        return dict(everything, **changes)

    twice = maker_digests()
    twice[3] = twice[0]  # 7z.exe the same program as adb.exe, as in the stand-in store
    empty = maker_digests()
    empty[2] = EMPTY_FILE_DIGEST
    one_unsized = list(MAKER_SIZES)
    one_unsized[5] = None
    # A stand-in store's manifest, whatever became of the store itself.
    stand_in_library = maker_digests()
    stand_in_library[1] = digests_in(os.path.join(REPO, "tests", "e2e", "stand-in-store.sha256"))[
        "bin\\AdbWinApi.dll"]
    with open(os.path.join(REPO, "tests", "data", "runtime-digests.sha256"), "rb") as f:
        unit_test_manifest = f.read()
    copied = os.path.join(temp, "copied", "runtime.sha256")
    os.makedirs(os.path.dirname(copied))
    with open(copied, "wb") as f:
        f.write(unit_test_manifest)
    # Named unlike a stand-in store's manifest, so only its place gives it away.
    in_build = os.path.join(REPO, "build", "release-check-%d" % os.getpid(), "maker.sha256")

    cases = [
        ("nothing given", {},
         r"missing QUARLIX_UPDATE_HOST, QUARLIX_FILE_STORE_HOST, QUARLIX_UPDATE_PUBLISHER, "
         r"QUARLIX_RUNTIME_DIGESTS"),
        ("publisher left to its default", without("QUARLIX_UPDATE_PUBLISHER"),
         r"missing QUARLIX_UPDATE_PUBLISHER$"),
        ("digests not given", without("QUARLIX_RUNTIME_DIGESTS"),
         r"missing QUARLIX_RUNTIME_DIGESTS$"),
        ("update host localhost", but(QUARLIX_UPDATE_HOST="localhost"),
         r"QUARLIX_UPDATE_HOST: 'localhost' is this machine"),
        ("update host localhost.", but(QUARLIX_UPDATE_HOST="Localhost."),
         r"QUARLIX_UPDATE_HOST: 'Localhost\.' is this machine"),
        ("file store on loopback", but(QUARLIX_FILE_STORE_HOST="127.0.0.1"),
         r"QUARLIX_FILE_STORE_HOST: '127\.0\.0\.1' is a loopback"),
        ("file store on a private network", but(QUARLIX_FILE_STORE_HOST="192.168.1.20"),
         r"QUARLIX_FILE_STORE_HOST: '192\.168\.1\.20' is a loopback, private"),
        ("test host", but(QUARLIX_UPDATE_HOST="update.quarlix.test"),
         r"'update\.quarlix\.test' is a name reserved for tests"),
        ("documentation host", but(QUARLIX_FILE_STORE_HOST="files.example.com"),
         r"'files\.example\.com' is a documentation example"),
        ("host with a path", but(QUARLIX_UPDATE_HOST="evil.com/x"),
         r"QUARLIX_UPDATE_HOST must be a host name"),
        ("empty publisher", but(QUARLIX_UPDATE_PUBLISHER=""),
         r"QUARLIX_UPDATE_PUBLISHER: '' cannot be a signer name"),
        ("publisher with a blank before it", but(QUARLIX_UPDATE_PUBLISHER=" Tolvenar"),
         r"QUARLIX_UPDATE_PUBLISHER: ' Tolvenar' cannot be a signer name"),
        ("manifest in the build tree",
         but(QUARLIX_RUNTIME_DIGESTS=write_manifest(in_build, maker_digests())),
         r"lies in .*/build, where only test and stand-in manifests live"),
        ("manifest of the unit tests",
         but(QUARLIX_RUNTIME_DIGESTS=os.path.join(REPO, "tests", "data",
                                                  "runtime-digests.sha256")),
         r"lies in .*/tests, where only test and stand-in manifests live"),
        ("unit-test digests copied elsewhere", but(QUARLIX_RUNTIME_DIGESTS=copied),
         r"'bin\\adb\.exe' is pinned to a file of the tests or the stand-in store"),
        ("one program pinned for two rows",
         but(QUARLIX_RUNTIME_DIGESTS=write_manifest(os.path.join(temp, "twice.sha256"), twice)),
         r"'bin\\7z\.exe' has the same digest as another runtime file"),
        ("an empty runtime file",
         but(QUARLIX_RUNTIME_DIGESTS=write_manifest(os.path.join(temp, "empty.sha256"), empty)),
         r"'bin\\AdbWinUsbApi\.dll' is pinned to an empty file"),
        ("a stand-in library pinned",
         but(QUARLIX_RUNTIME_DIGESTS=write_manifest(os.path.join(temp, "stand-in-dll.sha256"),
                                                    stand_in_library)),
         r"'bin\\AdbWinApi\.dll' is pinned to a file of the tests or the stand-in store"),
        ("no sizes, as sha256sum writes it",
         but(QUARLIX_RUNTIME_DIGESTS=write_manifest(os.path.join(temp, "unsized.sha256"),
                                                    maker_digests(), [None] * 8)),
         r"no size pinned for 'bin\\adb\.exe', 'bin\\AdbWinApi\.dll', .*"
         r"'mod\\adol_mmi\.zip'; a release needs every runtime file's size in bytes, .* as "
         r"tools/make-file-store writes them"),
        ("one row without its size",
         but(QUARLIX_RUNTIME_DIGESTS=write_manifest(os.path.join(temp, "one-unsized.sha256"),
                                                    maker_digests(), one_unsized)),
         r"no size pinned for 'mod\\slm3_mmi\.zip'; a release needs"),
    ]
    stand_in = os.path.join(REPO, "build", "local-store", "runtime.sha256")
    if os.path.isfile(stand_in):
        # The stand-in store that tools/build-local.sh makes, moved out of
        # the tree: its content alone must give it away.
        moved = os.path.join(temp, "stand-in", "runtime.sha256")
        os.makedirs(os.path.dirname(moved))
        shutil.copyfile(stand_in, moved)
        cases.append(("stand-in store manifest moved elsewhere",
                      but(QUARLIX_RUNTIME_DIGESTS=moved),
                      r"is pinned to a file of the tests or the stand-in store"
                      r"|has the same digest as another runtime file"))
    else:
        print("note: no build/local-store yet (tools/build-local.sh makes it); "
              "the stand-in store case is left out")
    return cases, everything, os.path.dirname(in_build)


def check_refusal(temp):
    c = Checks()
    cases, everything, in_build_dir = refusal_cases(temp)
    try:
        for number, (name, settings, message) in enumerate(cases):
            build = os.path.join(temp, "refused-%d" % number)
            result = configure(REPO, build, settings)
            # CMake wraps long messages; compare with the wrapping undone.
            said = re.sub(r"\s*\n\s*", " ", result.stderr)
            c.true("%s: configure succeeded" % name, result.returncode != 0)
            c.true("%s: no message like %r in:\n%s" % (name, message, result.stderr),
                   re.search(message.replace("$", r"(\s|$)"), said) is not None)
            c.true("%s: a build was generated" % name,
                   not os.path.exists(os.path.join(build, "build.ninja")))
        # The same settings with every rule met do configure, so the refusals
        # above are the rules at work and not a broken preset.
        build = os.path.join(temp, "accepted")
        result = configure(REPO, build, dict(everything,
                                             QUARLIX_DIST_DIR=os.path.join(temp, "dist")))
        c.true("the maker's settings are refused:\n%s" % result.stderr, result.returncode == 0)
        c.true("the maker's settings generate no build",
               os.path.exists(os.path.join(build, "build.ninja")))
    finally:
        shutil.rmtree(in_build_dir, ignore_errors=True)
    return c.failures, len(cases)


# --- reproducible -------------------------------------------------------------------


def copy_tree(destination, mtime):
    """The tree as git sees it (tracked files and new ones not ignored), with
    every file's time set to `mtime`."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=REPO, capture_output=True, check=True, timeout=60).stdout
    for name in sorted(set(n for n in listed.decode().split("\0") if n)):
        source = os.path.join(REPO, name)
        if not os.path.isfile(source):
            continue  # deleted in the working tree
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
        os.utime(target, (mtime, mtime))
    return destination


def build_release(source, build, manifest, tz):
    env = clean_env(TZ=tz)
    settings = dict(MAKER, QUARLIX_RUNTIME_DIGESTS=manifest)
    result = configure(source, build, settings, env)
    if result.returncode != 0:
        raise RuntimeError("configure in %s failed:\n%s" % (source, result.stderr))
    result = subprocess.run(["cmake", "--build", build, "-j2"], cwd=source, env=env,
                            capture_output=True, text=True, timeout=BUILD_TIMEOUT_S)
    if result.returncode != 0:
        raise RuntimeError("build in %s failed:\n%s%s" % (source, result.stdout, result.stderr))
    dist = os.path.join(source, "dist")
    with open(os.path.join(dist, ZIP_NAME), "rb") as f:
        archive = f.read()
    with open(os.path.join(dist, "SHA256SUMS"), "rb") as f:
        sums = f.read()
    with open(os.path.join(build, "quarlix.exe"), "rb") as f:
        exe = f.read()
    return archive, sums, exe


def program_sources():
    texts = []
    for folder, _, names in os.walk(os.path.join(REPO, "src")):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    texts.append(f.read())
    return "\n".join(texts)


C_ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'"}


def string_literals(source):
    """The C++ string literals of a source text, in order, as (start, text):
    adjacent literals joined as the compiler joins them, escapes decoded,
    comments and character literals passed over."""
    literals = []
    at = 0
    joined = None
    while at < len(source):
        c = source[at]
        if source.startswith("//", at):
            at = source.find("\n", at) if source.find("\n", at) >= 0 else len(source)
        elif source.startswith("/*", at):
            at = source.find("*/", at) + 2 if source.find("*/", at) >= 0 else len(source)
        elif c == "'":
            end = at + 1
            while end < len(source) and source[end] != "'":
                end += 2 if source[end] == "\\" else 1
            at = end + 1
        elif c == '"':
            end = at + 1
            text = ""
            while end < len(source) and source[end] != '"':
                if source[end] == "\\" and end + 1 < len(source):
                    text += C_ESCAPES.get(source[end + 1], "\\" + source[end + 1])
                    end += 2
                else:
                    text += source[end]
                    end += 1
            if joined is not None:
                joined[1] += text
            else:
                joined = [at, text]
                literals.append(joined)
            at = end + 1
            continue
        elif not c.isspace():
            joined = None
            at += 1
            continue
        else:
            at += 1
            continue
        joined = None
    return [(start, text) for start, text in literals]


def program_lines():
    """Every line the program's texts hold: each string literal of src/
    split at its line ends, a formatted one only up to its first
    conversion; a menu item also without its number. Lines without a
    Chinese character are left out: they are no screen texts."""
    lines = set()
    for text in (t for _, t in string_literals(program_sources())):
        for line in text.split("\n"):
            line = line.split("%")[0]
            if any(unicodedata.category(ch) == "Lo" for ch in line) or set(line) == {"="}:
                lines.add(line)
                item = re.fullmatch(r"[0-9]\. (.+)", line)
                if item:
                    lines.add(item.group(1))
    return lines


def printed_by(function):
    """The console lines a function of the wizard prints, in order: the
    texts of its write_line and write_prompt calls, a constant's name read
    as its text."""
    with open(os.path.join(REPO, "src", "02_adol_to_m3.cpp"), encoding="utf-8") as f:
        source = f.read()
    body_start = source.index("void %s() {" % function)
    body = source[body_start:source.index("\n}\n", body_start)]
    constants = {name: text for name, text in re.findall(
        r'const char \*const ([A-Z_]+) = ("(?:[^"\\]|\\.)*");', source)}
    printed = ""
    # Up to the first prompt, which waits for the answer.
    for call, argument in re.findall(r'(write_line|write_prompt)\(((?:"(?:[^"\\]|\\.)*")|[A-Z_]+)\)',
                                     body):
        literal = constants.get(argument, argument)
        text = string_literals(literal)[0][1]
        printed += text + ("\n" if call == "write_line" else "")
        if call == "write_prompt":
            break
    return printed.rstrip("\n").split("\n")


def columns(text):
    return sum(2 if unicodedata.east_asian_width(ch) in ("W", "F", "A") else 1 for ch in text)


def is_wide(ch):
    return unicodedata.east_asian_width(ch) in ("W", "F")


def words_in(text):
    """An ASCII word counts one, a Chinese character half; punctuation and
    blanks nothing."""
    return (len(re.findall(r"[A-Za-z0-9][\x21-\x7e]*", text)) +
            sum(1 for ch in text if unicodedata.category(ch) == "Lo") / 2)


def broken_pattern(text):
    """A pattern for the text as the guide may hold it: whole, or with line
    breaks (and the next line's indent) anywhere in it; a blank of the text
    may have become a break."""
    parts = []
    for ch in text:
        parts.append(r"(?: |\n *)" if ch == " " else re.escape(ch) + r"(?:\n *)?")
    # No break after the last character: that is the text's own end.
    return "".join(parts)[:-len(r"(?:\n *)?")] if parts and text[-1] != " " else "".join(parts)


def message_order():
    """[(text, printed by quarlix.exe)] in the order a window can show them."""
    order = []
    with open(MESSAGE_ORDER, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            other = OTHER_PROGRAM.fullmatch(line)
            order.append((other.group(2), False) if other else (line, True))
    return order


def message_items(lines):
    """The message list, item by item: (console lines, meaning lines)."""
    items = []
    part = None
    for line in lines:
        if line.startswith(ITEM_MARK):
            items.append(([line[len(ITEM_MARK):]], []))
            part = 0
        elif part == 0 and ITEM_CONTINUATION.match(line):
            items[-1][0].append(line.strip())
        elif part is not None and line.startswith(MEANING_MARK):
            items[-1][1].append(line[len(MEANING_MARK):])
            part = 1
        elif part == 1 and line.startswith(" " * len(MEANING_MARK)):
            items[-1][1].append(line.strip())
        else:
            part = None
    return items


def check_message_order(c, lines):
    """The items explain what the window shows, in the order it can show it:
    every text of the order file is among the console lines of an item, the
    items of later texts never come before those of earlier ones, and no
    item explains a line the order file does not know."""
    items = message_items(lines)
    c.true("使用说明.txt has no message list (lines starting with %r)" % ITEM_MARK, items)
    sources = program_sources()
    found_in = []
    for text, printed_by_us in message_order():
        if printed_by_us:
            c.true("%s names %r, which the program does not print" %
                   (os.path.basename(MESSAGE_ORDER), text),
                   text.replace("\\", "\\\\") in sources)
        pattern = re.compile(broken_pattern(text))
        rows = [number for number, (shown, _) in enumerate(items)
                if pattern.search("\n".join(shown))]
        c.true("使用说明.txt explains no %r" % text, rows)
        found_in.append((text, rows[0] if rows else None))
    placed = [(text, row) for text, row in found_in if row is not None]
    for (before, row_before), (after, row_after) in zip(placed, placed[1:]):
        c.true("使用说明.txt explains %r before %r, which the window shows first" %
               (after, before), row_before <= row_after)
    explained = set(row for _, row in placed)
    for number, (shown, meaning) in enumerate(items):
        c.true("使用说明.txt explains %r, which is not in %s" %
               (shown[0], os.path.basename(MESSAGE_ORDER)), number in explained)
        c.true("使用说明.txt shows %r with no 说明 under it" % shown[0], meaning)
        starts = [part for line in meaning for part in MEANING_PARTS if line.startswith(part)]
        c.equal("使用说明.txt's 说明 of %r: the parts that start a line" % shown[0], starts,
                MEANING_PARTS)
        # A warning the user can ignore says so before anything else.
        if shown[0].startswith("[警告]") and not any(line.startswith(ASKS) for line in shown):
            c.true("使用说明.txt explains %r without the answer first (%r)" %
                   (shown[0], NOTHING_TO_DO), "".join(meaning).startswith(NOTHING_TO_DO))


def headings_of(lines):
    """(line number, text) of every heading: a line with a rule of "=" as
    wide as itself under it; the title, the first, is left out."""
    found = []
    for number in range(len(lines) - 1):
        if lines[number] and re.fullmatch("=+", lines[number + 1]):
            found.append((number, lines[number]))
    return found[1:]


def check_headings(c, lines):
    """Headings are numbered and underlined, so that none can be taken for
    emphasis, which is 【】; the table of contents lists them all."""
    for number, line in enumerate(lines):
        if re.fullmatch("=+", line):
            c.true("使用说明.txt line %d: a rule that underlines nothing as wide as itself" %
                   (number + 1), number > 0 and columns(lines[number - 1]) == len(line))
        c.true("使用说明.txt line %d reads like a heading in 【】: %r" % (number + 1, line),
               not re.fullmatch(r" *【[^】]*】[。：]?", line))
    headings = headings_of(lines)
    c.true("使用说明.txt has no headings", headings)
    for count, (number, text) in enumerate(headings, 1):
        numbered = HEADING_NUMBER.match(text)
        c.true("使用说明.txt heading %r is not numbered" % text, numbered)
    try:
        start = lines.index(TABLE_OF_CONTENTS)
    except ValueError:
        c.true("使用说明.txt has no table of contents (%r)" % TABLE_OF_CONTENTS, False)
        return
    contents = []
    for line in lines[start + 1:]:
        if not line:
            break
        contents.append(line.strip())
    c.equal("使用说明.txt's table of contents", contents, [text for _, text in headings])
    c.true("使用说明.txt's table of contents comes after the first heading",
           not headings or start < headings[0][0])


def check_quick_start(c, lines):
    headings = headings_of(lines)
    starts = [number for number, text in headings if text.endswith(QUICK_START)]
    if not starts:
        c.true("使用说明.txt has no %r" % QUICK_START, False)
        return
    later = [number for number, _ in headings if number > starts[0]]
    end = later[0] if later else len(lines)
    body = [line for line in lines[starts[0] + 2:end] if line.strip()]
    c.true("使用说明.txt's quick start holds %d lines, more than %d" %
           (len(body), QUICK_START_LINES), len(body) <= QUICK_START_LINES)


def check_picture(c, lines):
    """The window's picture shows the banner and the menu as the program
    prints them: every line of it is one of the program's texts, and each
    of the two appears whole and in order."""
    shown = [line[len(PICTURE_MARK):].lstrip(" ") for line in lines if line.startswith(PICTURE_MARK)]
    c.true("使用说明.txt has no picture of the window (lines starting with %r)" % PICTURE_MARK,
           shown)
    texts = {text.rstrip(" ") for text in program_lines()}
    for line in shown:
        c.true("使用说明.txt's window picture shows %r, which is not a line the program prints"
               % line, line == "" or line in texts)
    for function, what in (("print_banner", "banner"), ("run_menu", "menu")):
        printed = [line.rstrip(" ") for line in printed_by(function)]
        whole = any(shown[at:at + len(printed)] == printed for at in range(len(shown)))
        c.true("使用说明.txt's window picture lacks the %s as the program prints it: %r" %
               (what, printed), whole)


def check_screen_texts(c, lines):
    """A screen text or menu item that fits on a line of its own is never
    broken across lines, so that a search for it finds it; a longer one is
    broken only after punctuation. Nor is a word that reads wrongly split."""
    text = "\n".join(line.lstrip(" ") for line in lines)
    for word in WHOLE_WORDS:
        for match in re.finditer(broken_pattern(word), text):
            c.true("使用说明.txt breaks the word %r: %r" % (word, match.group(0)),
                   "\n" not in match.group(0))
    for screen in sorted(line.strip(" ") for line in program_lines()):
        if len(screen) < 4 or not any(unicodedata.category(ch) == "Lo" for ch in screen):
            continue
        for match in re.finditer(broken_pattern(screen), text):
            found = match.group(0)
            if "\n" not in found:
                continue
            if columns(screen) <= WHOLE_SCREEN_TEXT:
                c.true("使用说明.txt breaks the screen text %r: %r" % (screen, found), False)
                continue
            for piece in found.split("\n")[:-1]:
                c.true("使用说明.txt breaks the long screen text %r after %r, not after "
                       "punctuation" % (screen, piece[-1:]), piece[-1:] in PUNCTUATION)


def continues_paragraph(lines, number):
    """Whether the line goes on with the text of the line before: it is not
    the first of a paragraph or item, a heading, the table of contents, a
    picture line or a console line of the message list."""
    line = lines[number]
    if not line or number == 0 or not lines[number - 1]:
        return False
    if ITEM_START.match(line) or line.startswith(PICTURE_MARK) or re.fullmatch("=+", line):
        return False
    if number + 1 < len(lines) and re.fullmatch("=+", lines[number + 1]):
        return False
    above = number - 1
    while above >= 0 and lines[above]:
        above -= 1
    if lines[above + 1] == TABLE_OF_CONTENTS:
        return False
    if ITEM_CONTINUATION.match(line):
        # Under "● 窗口显示：": a console line of its own.
        previous = number - 1
        while previous >= 0 and ITEM_CONTINUATION.match(lines[previous]):
            previous -= 1
        return not lines[previous].startswith(ITEM_MARK)
    return True


def check_guide_lines(c, lines):
    for number, line in enumerate(lines, 1):
        where = "使用说明.txt line %d" % number
        c.true("%s is %d columns wide: %r" % (where, columns(line), line),
               columns(line) <= GUIDE_WIDTH)
        c.true("%s ends with a blank" % where, line == line.rstrip())
        c.true("%s holds a tab" % where, "\t" not in line)
        c.true("%s starts with Markdown: %r" % (where, line),
               not re.match(r"#|---|[*+] |\d+\) |> ", line))
        if continues_paragraph(lines, number - 1):
            c.true("%s holds one or two words alone: %r" % (where, line),
                   words_in(line) >= CONTINUATION_WORDS)
        body = line.lstrip(" ")
        for at in range(1, len(body) - 1):
            if body[at] != " ":
                continue
            left, right = body[at - 1], body[at + 1]
            c.true("%s has a stray blank at %d: %r" % (where, at, line),
                   right != " " and left not in OPENING and right not in CLOSING and
                   not (is_wide(left) and is_wide(right)))


def check_guide(c, data):
    c.true("使用说明.txt starts with a UTF-8 byte order mark", data.startswith(b"\xef\xbb\xbf"))
    try:
        text = data[3:].decode("utf-8")
    except UnicodeDecodeError as e:
        c.true("使用说明.txt is not UTF-8: %s" % e, False)
        return
    c.true("使用说明.txt has a line end other than CR LF",
           re.search(r"\r(?!\n)|(?<!\r)\n", text) is None)
    c.true("使用说明.txt does not end with a line end", text.endswith("\r\n"))
    lines = text.split("\r\n")
    for want in GUIDE_MUST_HAVE:
        c.true("使用说明.txt lacks %r" % want, any(want in line for line in lines))
    for unwanted in GUIDE_MUST_NOT_HAVE:
        c.true("使用说明.txt holds %r" % unwanted, unwanted not in text)
    check_guide_lines(c, lines)
    check_headings(c, lines)
    check_quick_start(c, lines)
    check_picture(c, lines)
    check_screen_texts(c, lines)
    check_message_order(c, lines)


# --- guide --------------------------------------------------------------------------


def release_tool():
    loader = importlib.machinery.SourceFileLoader(
        "make_release_zip", os.path.join(REPO, "tools", "make-release-zip"))
    return loader.load_module()


def guide_failures(readme_text):
    c = Checks()
    check_guide(c, release_tool().guide_bytes(readme_text, VERSION))
    return c.failures


# Faults put into the README, each with a failure the checks must report; a
# check that cannot fail would let them all through.
def swap_rows(text, first, second):
    lines = text.split("\n")
    a = next(i for i, line in enumerate(lines) if line.startswith("| " + first))
    b = next(i for i, line in enumerate(lines) if line.startswith("| " + second))
    lines[a], lines[b] = lines[b], lines[a]
    return "\n".join(lines)


def add_to_quick_start(text, count):
    lines = text.split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith("7. 设备会自己重启"))
    lines[at + 1:at + 1] = ["%d. 再确认一遍窗口里的字。" % (8 + n) for n in range(count)]
    return "\n".join(lines)


def in_picture(text, old, new):
    """The first line `old` inside a fenced block replaced by `new` (None
    removes it)."""
    lines = text.split("\n")
    fenced = False
    for number, line in enumerate(lines):
        if line.startswith("```"):
            fenced = not fenced
        elif fenced and line == old:
            lines[number:number + 1] = [] if new is None else [new]
            break
    return "\n".join(lines)


GUIDE_FAULTS = [
    ("two rows swapped",
     lambda t: swap_rows(t, "[成功]ADB已连接设备", "[错误]ADB未检测到设备"),
     "which the window shows first"),
    ("a row the order does not know",
     lambda t: t.replace("| 按任意键退出 |", "| 按任意键关闭 |"), "which is not in"),
    ("a row left out",
     lambda t: "\n".join(l for l in t.split("\n") if not l.startswith("| 无法执行ADB命令")),
     "explains no '无法执行ADB命令'"),
    ("a word too long to wrap",
     lambda t: t.replace("（例如 D:\\Quarlix），把", "（例如 D:\\" + "Q" * 80 + "），把", 1),
     "columns wide"),
    ("a line break kept as markup",
     lambda t: t.replace("程序什么也没做。", "程序什么也没做。<br>", 1), "holds '<br'"),
    ("a blank between two Chinese characters",
     lambda t: t.replace("程序什么也没做", "程序什么 也没做", 1), "stray blank"),
    ("a window picture line the program does not print",
     lambda t: in_picture(t, "3. 退出程序", "3. 结束程序"), "not a line the program prints"),
    ("the banner not whole in the window picture",
     lambda t: in_picture(t, "本程序由 Tolvenar 开发", None), "lacks the banner"),
    ("a quick start of more than twelve lines",
     lambda t: add_to_quick_start(t, 5), "quick start holds"),
    ("an update warning explained before its answer",
     lambda t: t.replace("| [警告]新版本程序签名校验未通过，已跳过更新 | 可以不管，照常刷机。",
                         "| [警告]新版本程序签名校验未通过，已跳过更新 | ", 1), "answer first"),
    ("a menu item broken across lines",
     lambda t: t.replace("### 快速开始", "X" * 70 + "刷回a豆M2屏幕UI，再按回车键。\n\n### 快速开始", 1),
     "breaks the screen text '刷回a豆M2屏幕UI'"),
    ("a line that reads like a heading in 【】",
     lambda t: t.replace("### 快速开始", "【快速开始】\n\n### 快速开始", 1), "heading in 【】"),
    ("a meaning without what to do on a line of its own",
     lambda t: t.replace("。怎么办：按任意键再检测一次。", "。按任意键再检测一次。", 1),
     "说明 of '按任意键重新检测': the parts"),
    ("what to do told before the meaning",
     lambda t: t.replace("| 意思：找到了设备。怎么办：接下来出现菜单，输入数字（“使用步骤”第 8 步）。",
                         "| 怎么办：接下来出现菜单，输入数字（“使用步骤”第 8 步）。意思：找到了设备。", 1),
     "说明 of '[成功]ADB已连接设备': the parts"),
]


# Faults put into the guide itself, which the tool would not make.
def broken_after(lines, text, cut):
    """The first line holding `text` broken `cut` characters into it."""
    at = next(i for i, line in enumerate(lines) if text in line)
    line = lines[at]
    split = line.index(text) + cut
    return lines[:at] + [line[:split], "   " + line[split:]] + lines[at + 1:]


def word_alone(lines):
    """The second line of the first wrapped paragraph's text, its last word
    moved to a line of its own."""
    at = next(i for i, line in enumerate(lines) if line.startswith("Quarlix 是 Tolvenar"))
    return lines[:at + 1] + ["设备。"] + lines[at + 1:]


GUIDE_TEXT_FAULTS = [
    ("a screen text broken in the message list",
     lambda l: broken_after(l, "[错误]ADB未检测到设备", 8), "breaks the screen text"),
    ("the long Windows-folder hint broken before its comma",
     lambda l: broken_after(l, "中直接双击运行，", 7), "not after punctuation"),
    ("one word alone on a line", word_alone, "one or two words alone"),
    ("a word split by a line break",
     lambda l: broken_after(l, "重新运行本程序", 1), "breaks the word '重新'"),
    ("a heading missing from the table of contents",
     lambda l: [line for line in l if line != "  十四、这台电脑不能上网"],
     "table of contents"),
]


def guide_text_failures(lines):
    c = Checks()
    check_guide(c, b"\xef\xbb\xbf" + "\r\n".join(lines).encode("utf-8"))
    return c.failures


def check_guide_source(temp):
    c = Checks()
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    c.failures += guide_failures(readme)
    for name, fault, expected in GUIDE_FAULTS:
        changed = fault(readme)
        c.true("guide fault %r changed nothing in the README" % name, changed != readme)
        failures = guide_failures(changed)
        c.true("guide fault %r went unreported (%s)" % (name, failures),
               any(expected in failure for failure in failures))
    lines = release_tool().user_guide(readme, VERSION).split("\n")
    for name, fault, expected in GUIDE_TEXT_FAULTS:
        changed = fault(lines)
        c.true("guide fault %r changed nothing in the guide" % name, changed != lines)
        failures = guide_text_failures(changed)
        c.true("guide fault %r went unreported (%s)" % (name, failures),
               any(expected in failure for failure in failures))
    return c.failures


def check_zip(c, archive, sums, exe):
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        infos = z.infolist()
        c.equal("zip members, in order", [i.filename for i in infos],
                ["quarlix.exe", "使用说明.txt"])
        c.equal("zip member dates", {i.date_time for i in infos}, {(2025, 12, 2, 0, 0, 0)})
        c.equal("zip member attributes", {(i.create_system, i.external_attr) for i in infos},
                {(0, 0x20)})
        c.true("zip fails its own CRC check", z.testzip() is None)
        if [i.filename for i in infos] == ["quarlix.exe", "使用说明.txt"]:
            c.true("the zip's quarlix.exe is not the built one", z.read("quarlix.exe") == exe)
            check_guide(c, z.read("使用说明.txt"))
    c.equal("SHA256SUMS", sums,
            ("%s  %s\n" % (hashlib.sha256(archive).hexdigest(), ZIP_NAME)).encode())


def check_reproducible(temp):
    c = Checks()
    manifest = write_manifest(os.path.join(temp, "maker", "runtime.sha256"), maker_digests())
    source_a = copy_tree(os.path.join(temp, "a", "quarlix"), time.time())
    source_b = copy_tree(os.path.join(temp, "second place", "deeper", "src"),
                         time.mktime((2001, 2, 3, 4, 5, 6, 0, 0, -1)))
    build_a = os.path.join(source_a, "build", "release")
    build_b = os.path.join(temp, "elsewhere-build")
    zip_a, sums_a, exe_a = build_release(source_a, build_a, manifest, "UTC")
    zip_b, sums_b, exe_b = build_release(source_b, build_b, manifest, "Asia/Shanghai")
    digest_a = hashlib.sha256(zip_a).hexdigest()
    digest_b = hashlib.sha256(zip_b).hexdigest()
    print("     build 1: %s  %s" % (digest_a, os.path.join(source_a, "dist", ZIP_NAME)))
    print("     build 2: %s  %s" % (digest_b, os.path.join(source_b, "dist", ZIP_NAME)))
    c.true("the two zips differ (exe %s)" % ("equal" if exe_a == exe_b else "differs"),
           zip_a == zip_b)
    c.equal("the two SHA256SUMS", sums_a, sums_b)
    for path in (source_a, build_a, source_b, build_b):
        c.true("quarlix.exe holds the build path %s" % path,
               path.encode() not in exe_a + exe_b and path.encode("utf-16-le") not in exe_a)
    check_zip(c, zip_a, sums_a, exe_a)
    exe_path = os.path.join(build_a, "quarlix.exe")
    # A packager's SOURCE_DATE_EPOCH (here 2026-01-01 13:01:02 UTC) takes the
    # place of the version's date, whatever the time zone.
    dist = os.path.join(temp, "dated-dist")
    subprocess.run([sys.executable, os.path.join(REPO, "tools", "make-release-zip"), "--exe",
                    exe_path, "--dist", dist], check=True, capture_output=True, timeout=60,
                   env=clean_env(SOURCE_DATE_EPOCH="1767272462", TZ="America/New_York"))
    with zipfile.ZipFile(os.path.join(dist, ZIP_NAME)) as z:
        c.equal("member dates under SOURCE_DATE_EPOCH", {i.date_time for i in z.infolist()},
                {(2026, 1, 1, 13, 1, 2)})
    c.failures += ["release exe: " + f for f in check_resources.check_exe(exe_path)]
    c.equal("version the zip tool reads", pe_resources.read_version(exe_path), VERSION)
    return c.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", choices=["guide", "refusal", "reproducible"])
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = parser.parse_args()
    temp = tempfile.mkdtemp(prefix="quarlix-release-")
    failed = 0
    try:
        for name, check in (("guide", check_guide_source), ("refusal", check_refusal),
                            ("reproducible", check_reproducible)):
            if args.only and args.only != name:
                continue
            started = time.time()
            try:
                result = check(os.path.join(temp, name))
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                result = [str(e)]
            failures, detail = result if isinstance(result, tuple) else (result, None)
            label = "release %s%s" % (name, " (%d cases)" % detail if detail else "")
            if failures:
                failed += 1
                print("FAIL %s (%.1f s)" % (label, time.time() - started))
                for failure in failures:
                    print("    " + failure)
            else:
                print("ok   %s (%.1f s)" % (label, time.time() - started))
    finally:
        if args.keep or failed:
            print("temp folder kept: %s" % temp)
        else:
            shutil.rmtree(temp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
