"""A program's console on a terminal. Wine gives a console program whose
standard input and output are a terminal a real console (its conhost, drawing
on the terminal with escape sequences, and taking key presses from it), where
pipes give it none. So a run on a pseudo-terminal shows what a user's console
window shows: `Screen` follows the drawing, `Terminal` drives the run."""

import codecs
import fcntl
import os
import pty
import re
import struct
import subprocess
import termios
import threading
import time
import unicodedata

from e2e_base import Failure
from e2e_wine import EOF_GRACE_S, EXIT_TIMEOUT_S

# Wider and taller than anything the program writes, so that no line wraps
# and the console never scrolls: each row of the screen is one line of text.
COLUMNS = 120
ROWS = 500

# A person reads a prompt before answering it. A key typed sooner may come
# before the program's read does (a pause starts a command interpreter
# first), and Wine's console then echoes it on the terminal, where Windows
# keeps it unseen until a read takes it: a character the console does not
# know of would stand on the screen.
ANSWER_DELAY_S = 0.5

CSI = re.compile(r"\x1b\[([0-9;?]*)([@-~])")
OSC = re.compile(r"\x1b\]([^\x07\x1b]*)(?:\x07|\x1b\\)")


def columns_of(char):
    return 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1


class Screen:
    """What a terminal shows of the bytes drawn on it. It knows the controls
    Wine's console uses: carriage return, line feed, backspace, erase in the
    line and on the screen, cursor moves and places, cursor shown or hidden,
    colours and the window title; any other escape sequence is kept in
    `unknown`, so that a check can say it met one."""

    def __init__(self):
        self.rows = [[]]
        self.row = 0
        self.col = 0
        self.pending = ""
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self.unknown = []
        self.titles = []
        # The text of the cursor's line each time the console showed its
        # cursor again, which it does at the end of each update: what a user
        # saw of a line that was rewritten in place, in order.
        self.shown = []

    def feed(self, data):
        text = self.pending + self.decoder.decode(data)
        self.pending = ""
        at = 0
        while at < len(text):
            char = text[at]
            if char == "\x1b":
                match = CSI.match(text, at) or OSC.match(text, at)
                if match is None:
                    # A sequence cut by the read: the rest comes with the next.
                    self.pending = text[at:]
                    return
                self.control(match)
                at = match.end()
                continue
            if char == "\r":
                self.col = 0
            elif char == "\n":
                self.move_to(self.row + 1, self.col)
            elif char == "\b":
                self.col = max(0, self.col - 1)
            elif char >= " ":
                self.put(char)
            at += 1

    def control(self, match):
        if match.re is OSC:
            if match.group(1).startswith(("0;", "2;")):
                self.titles.append(match.group(1)[2:])
            return
        params, final = match.group(1), match.group(2)
        if params == "?25" and final == "h":
            current = "".join(self.line()).rstrip(" ")
            if not self.shown or self.shown[-1] != current:
                self.shown.append(current)
            return
        if params.startswith("?") and final in "hl" or final == "m":
            return
        numbers = [int(p) if p else 0 for p in params.split(";")] if params else []
        count = max(1, numbers[0]) if numbers else 1
        if final == "K":
            line = self.line()
            mode = numbers[0] if numbers else 0
            if mode == 0:
                del line[self.col:]
            elif mode == 1:
                for col in range(min(len(line), self.col + 1)):
                    line[col] = " "
            else:
                line.clear()
        elif final == "J" and numbers and numbers[0] == 2:
            self.rows = [[] for _ in self.rows]
        elif final == "C":
            self.col += count
        elif final == "D":
            self.col = max(0, self.col - count)
        elif final == "A":
            self.move_to(max(0, self.row - count), self.col)
        elif final == "B":
            self.move_to(self.row + count, self.col)
        elif final in "Hf":
            row = numbers[0] if numbers else 1
            col = numbers[1] if len(numbers) > 1 else 1
            self.move_to(max(row, 1) - 1, max(col, 1) - 1)
        else:
            self.unknown.append(match.group(0))

    def move_to(self, row, col):
        while len(self.rows) <= row:
            self.rows.append([])
        self.row, self.col = row, col

    def line(self):
        return self.rows[self.row]

    def put(self, char):
        line = self.line()
        width = columns_of(char)
        while len(line) < self.col + width:
            line.append(" ")
        # A wide character takes two cells; the second holds nothing.
        line[self.col:self.col + width] = [char] + [""] * (width - 1)
        self.col += width

    def lines(self):
        """The screen's rows as text, trailing blanks and empty rows at the
        end left out."""
        texts = ["".join(cells).rstrip(" ") for cells in self.rows]
        while texts and not texts[-1]:
            texts.pop()
        return texts


def shown_lines(steps):
    """The lines a console shows once `steps` (as Session.play takes them)
    have been played: what the program printed, and each line typed echoed
    where it was typed (the key for a pause shows nothing). A line the steps
    give as a pattern stays one (re.Pattern)."""
    lines = [""]
    for kind, value in steps:
        if kind == "line":
            lines[-1] = re.compile(value)
            lines.append("")
            continue
        if kind == "out":
            text = value.decode("utf-8").replace("\r\n", "\n")
        elif kind == "in" and value.strip():
            text = value.decode("utf-8").strip() + "\n"
        else:
            continue
        parts = text.split("\n")
        lines[-1] += parts[0]
        lines += parts[1:]
    lines = [line.rstrip(" ") if isinstance(line, str) else line for line in lines]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def wrapped(lines, columns):
    """The lines as Wine's console `columns` wide draws them on the terminal:
    a text line longer than a row goes on in the next one. Wine 8 counts one
    cell for every character there, a CJK one too (seen: a pause line of 35
    characters, 64 terminal columns, stays one row on 60 columns, while the
    68 "=" of the banner's rule take two). A line given as a pattern is
    short and stays one."""
    rows = []
    for line in lines:
        if not isinstance(line, str):
            rows.append(line)
            continue
        rows += [line[at:at + columns] for at in range(0, max(len(line), 1), columns)]
    return rows


def lines_match(lines, want):
    return len(lines) == len(want) and all(
        got == w if isinstance(w, str) else w.fullmatch(got) is not None
        for got, w in zip(lines, want))


class Terminal:
    """A program started under Wine with a pseudo-terminal as its standard
    input and output (standard error stays a pipe, for Wine's trace): what it
    drew, as raw bytes and as a `Screen`, and keys typed at it."""

    def __init__(self, args, cwd, env, timeout, columns=COLUMNS):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, columns, 0, 0))
        try:
            self.process = subprocess.Popen(args, cwd=cwd, env=env, stdin=slave, stdout=slave,
                                            stderr=subprocess.PIPE)
        finally:
            os.close(slave)
        self.master = master
        self.columns = columns
        self.timeout = timeout
        self.data = bytearray()
        self.errors = bytearray()
        self.screen = Screen()
        # The steps played so far (play).
        self.played = []
        self.eof = False
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self.pump_terminal, daemon=True),
                        threading.Thread(target=self.pump_errors, daemon=True)]
        for reader in self.readers:
            reader.start()

    def pump_terminal(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                # EIO: every process that had the terminal open has ended.
                chunk = b""
            with self.cond:
                if not chunk:
                    self.eof = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.screen.feed(chunk)
                self.cond.notify_all()

    def pump_errors(self):
        while True:
            try:
                chunk = os.read(self.process.stderr.fileno(), 65536)
            except (OSError, ValueError):
                chunk = b""
            if not chunk:
                return
            with self.cond:
                self.errors += chunk

    def wait_until(self, condition, what, timeout=None):
        """Waits until `condition(screen lines)` holds; returns its value."""
        deadline = time.time() + (timeout or self.timeout)
        with self.cond:
            while True:
                found = condition(self.screen.lines())
                if found:
                    return found
                left = deadline - time.time()
                if left <= 0 or self.eof:
                    raise Failure("%s did not show on the terminal within %d s; the screen ends "
                                  "with %r" % (what, timeout or self.timeout,
                                               self.screen.lines()[-4:]))
                self.cond.wait(left)

    def wait_last_line(self, pattern, timeout=None):
        """Waits until the screen's last line (the one being written) matches
        `pattern` whole; returns how many lines the screen has then."""
        return self.wait_until(lambda lines: bool(lines) and re.fullmatch(pattern, lines[-1])
                               and len(lines), "a last line like %r" % pattern, timeout)

    def play(self, steps):
        """Plays steps as Session.play takes them, after those played before:
        before each input the whole screen must be what the steps so far show
        (so a line left over, a progress line say, holds the run up and fails
        it), then the input is typed, a line ended with Enter. After the last
        step the screen must begin with what the steps show."""
        for kind, value in steps:
            if kind == "in":
                self.wait_screen(self.played, whole=True)
                time.sleep(ANSWER_DELAY_S)
                self.send(value.replace(b"\r\n", b"\r"))
            self.played.append((kind, value))
        if steps and steps[-1][0] != "in":
            self.wait_screen(self.played, whole=False)

    def wait_screen(self, steps, whole, timeout=None):
        want = wrapped(shown_lines(steps), self.columns)
        self.wait_until(lambda lines: lines_match(lines if whole else lines[:len(want)], want),
                        "the screen %s %r" % ("ending with" if whole else "going on from",
                                              [w if isinstance(w, str) else w.pattern
                                               for w in want[-2:]]), timeout)

    def send(self, data):
        try:
            os.write(self.master, data)
        except OSError:
            raise Failure("the terminal is gone; the screen ends with %r"
                          % self.screen.lines()[-4:])

    def wait_end(self):
        """Waits for the process to end and for the terminal to close;
        returns the exit status."""
        try:
            status = self.process.wait(EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %d s; the screen ends with %r"
                          % (EXIT_TIMEOUT_S, self.screen.lines()[-4:]))
        self.join_readers()
        return status

    def join_readers(self):
        for reader in self.readers:
            reader.join(EOF_GRACE_S)

    def close(self):
        self.join_readers()
        for close in (lambda: os.close(self.master), self.process.stderr.close):
            try:
                close()
            except OSError:
                pass

    def transcript(self):
        return "\n".join(self.screen.lines())
