"""Wine and the program's console: a throwaway prefix, the process trace
that shows every program Wine started, the console read as it comes, and the
steps a scenario plays on it (texts expected, keys and menu lines sent)."""

import contextlib
import os
import re
import shutil
import subprocess
import threading
import time

from e2e_base import Failure
from e2e_program import (ADB_CONNECTED, CHECKING_ADB, CHECKING_FILES, EXIT_PROMPT, FILES_CHECKED,
                         MENU, MENU_PROMPT, PAUSE_CONNECT, PAUSE_OFFLINE, RULE)

PROMPT_TIMEOUT_S = 60
EXIT_TIMEOUT_S = 30
PREFIX_TIMEOUT_S = 180
PREFIX_IDLE_TIMEOUT_S = 30
EOF_GRACE_S = 10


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
    """A throwaway prefix and the environment for programs run in it.
    `name` names its folder in the run's; `null_graphics` gives it Wine's
    null graphics driver, without which a program that makes a window (the
    Windows adb server does, for device notifications) cannot start where
    there is no display."""

    def __init__(self, run_dir, standin_exe, trace_processes=True, name="prefix",
                 null_graphics=False):
        self.prefix = os.path.join(run_dir, name)
        self.null_graphics = null_graphics
        self.winpath = os.path.join(run_dir, name + "-path")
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
        if self.null_graphics:
            done = subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v",
                                   "Graphics", "/d", "null", "/f"], env=self.env, cwd=self.winpath,
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=PREFIX_TIMEOUT_S)
            if done.returncode != 0:
                raise Failure("cannot give %s the null graphics driver: %s"
                              % (self.prefix, done.stderr.decode("utf-8", "replace")))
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


@contextlib.contextmanager
def drive_letter(wine, letter, folder):
    """`folder` as drive `letter` of the prefix while the block runs. Wine's
    mount manager learns of a drive when the prefix's server starts, so the
    server is ended before and after."""
    link = os.path.join(wine.prefix, "dosdevices", letter + ":")
    try:
        wine.wait_idle()
        wine.kill()
        os.symlink(folder, link)
        yield
    finally:
        wine.kill()
        if os.path.lexists(link):
            os.remove(link)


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
            except (OSError, ValueError):
                # ValueError: the stream was closed under the reader (a
                # program that outlived the run's end, its pipe released).
                chunk = b""
            with self.cond:
                if not chunk:
                    if is_stdout:
                        self.eof = True
                    self.cond.notify_all()
                    return
                into += chunk
                self.cond.notify_all()

    def refused_by_wine(self):
        """True when Wine itself could not start the program: its own
        message ("Application could not be started ... ShellExecuteEx failed",
        seen now and then as a prefix's wineserver starts up) and the end of
        the output, before the program printed anything. Waits for the first
        output or its end, at most the prompt time-out."""
        deadline = time.time() + self.timeout
        with self.cond:
            while not self.data and not self.eof and time.time() < deadline:
                self.cond.wait(deadline - time.time())
            if not self.data.startswith(b"Application could not be started"):
                return False
            while not self.eof and time.time() < deadline:
                self.cond.wait(deadline - time.time())
            return self.eof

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


def as_console(text):
    return text.replace("\n", "\r\n").encode("utf-8")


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


def quit_from_menu():
    """Menu 3, then the exit prompt and a key for it."""
    return menu(b"3\r\n") + line(EXIT_PROMPT) + [key()]


def end_of_input():
    return ("close", None)
