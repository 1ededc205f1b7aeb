#!/usr/bin/env python3
"""Linux side of the stand-in programs that quarlix.exe starts under Wine.

standin.exe (installed as bin\\adb.exe, powershell.exe and timeout.exe) sends
each invocation here over loopback TCP; this module does the work on Linux and
answers with standard output, standard error and an exit status. The wire format is described at the top of standin.c.

Per tool:
  powershell  only the one download script that Quarlix sends is accepted; it
              becomes a real HTTP GET with the same User-Agent, written into
              the file as it arrives and waited for as Net.WebClient waits.
              Any other script is refused with a non-zero status.
  adb         RealAdb: Debian's adb client with the same arguments (local paths
              mapped) against the run's own adb server, which reaches the
              simulated device of adb_device.py; or any callable the caller
              plugs in (the harness check uses a probe that echoes).
  timeout     `timeout /t N [/nobreak]` sleeps N seconds (at most
              TIMEOUT_LIMIT_S), as Windows' timeout.exe does, which Wine 8
              lacks; the update script relies on it to let the program end
              before the script deletes the program file.

Every invocation is appended to a JSON-lines log: tool, raw command line, argv,
Windows and Linux working directory, exit status and the start of its output.

Used as a module by run_e2e.py, or on its own:
  python3 bridge.py --log calls.jsonl [--adb-server-port N] [--port N]
"""

import argparse
import http.client
import json
import os
import re
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

MAGIC = b"QXB1"
MAX_FIELDS = 4096
MAX_FIELD_BYTES = 1 << 20
REQUEST_TIMEOUT_S = 30
TOOL_TIMEOUT_S = 300
# Net.WebClient's own limits: Timeout for the connection and the answer's
# head, ReadWriteTimeout for each read of the body. A stalled body is thus
# waited for five minutes, far beyond anything the program under test
# allows, so that what ends a stall is the program's doing.
WEBCLIENT_TIMEOUT_S = 100
WEBCLIENT_READ_TIMEOUT_S = 300
# How often a download looks whether its caller is still there, and how
# long it then gives its transfer to let go of the connection.
CALLER_POLL_S = 0.1
TRANSFER_STOP_S = 5
TIMEOUT_LIMIT_S = 10
LOGGED_OUTPUT_CHARS = 2000

# Exit statuses of our own, chosen so that none can be mistaken for a tool's.
STATUS_REFUSED = 64
STATUS_BRIDGE_ERROR = 254
STATUS_UNKNOWN_TOOL = 127

USER_AGENT = "Quarlix/1.0"
# The script exactly as the program writes it; the URL and the path are the
# two single-quoted fields. Nothing else, not even extra blanks, is accepted:
# this is the check that the program's download line did not drift.
DOWNLOAD_SCRIPT = re.compile(
    r"\$wc=New-Object Net\.WebClient;"
    r"\$wc\.Headers\.Add\('User-Agent','Quarlix/1\.0'\);"
    r"\$wc\.DownloadFile\('([^']*)', '([^']*)'\)\Z"
)
DRIVE_PATH = re.compile(r"\A([A-Za-z]):[\\/]")


class Invocation:
    def __init__(self, tool, cwd, cmdline, argv, linux_cwd, wine_prefix):
        self.tool = tool
        self.cwd = cwd
        self.cmdline = cmdline
        self.argv = argv
        self.linux_cwd = linux_cwd
        self.wine_prefix = wine_prefix
        self.notes = {}
        self.sock = None

    def map_path(self, path):
        return map_wine_path(path, self.linux_cwd, self.wine_prefix)

    def caller_gone(self):
        """True once the stand-in has gone away (its window closed, its
        process killed): a tool that it started would have died with it."""
        if self.sock is None:
            return False
        try:
            readable, _, _ = select.select([self.sock], [], [], 0)
            return bool(readable) and self.sock.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True


class Result:
    def __init__(self, status, stdout=b"", stderr=b""):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


def map_wine_path(path, linux_cwd, wine_prefix=None):
    """Maps a path as a Windows program sees it under Wine to a Linux path.

    Z: is Wine's usual drive for the Unix root; other drives are found through
    the prefix's dosdevices links. A relative path is taken against the
    caller's (already mapped) working directory."""
    if path.startswith("\\\\?\\"):
        path = path[4:]
    match = DRIVE_PATH.match(path)
    if match:
        drive = match.group(1).lower()
        rest = path[3:].replace("\\", "/")
        if drive == "z":
            return "/" + rest
        if not wine_prefix:
            raise ValueError("drive %s: needs the Wine prefix to be known" % drive)
        root = os.path.realpath(os.path.join(wine_prefix, "dosdevices", drive + ":"))
        return os.path.join(root, rest)
    if path.startswith("\\\\") or re.match(r"\A[A-Za-z]:", path):
        raise ValueError("unsupported Windows path: %r" % path)
    if path.startswith("\\") or path.startswith("/"):
        raise ValueError("drive-relative Windows path: %r" % path)
    return os.path.join(linux_cwd, path.replace("\\", "/"))


def run_powershell(inv, ca_file=None):
    args = inv.argv[1:]
    if len(args) != 2 or args[0] != "-Command":
        return Result(STATUS_REFUSED, stderr=b"stand-in powershell: only -Command <script>\r\n")
    match = DOWNLOAD_SCRIPT.match(args[1])
    if not match:
        return Result(STATUS_REFUSED, stderr=b"stand-in powershell: script refused\r\n")
    url, target = match.group(1), match.group(2)
    inv.notes["url"] = url
    try:
        path = inv.map_path(target)
    except ValueError as e:
        return Result(1, stderr=("DownloadFile: %s\r\n" % e).encode())
    inv.notes["path"] = path
    return download(url, path, ca_file, inv.caller_gone, inv.notes)


class CallerGone(Exception):
    pass


class Transfer:
    """One GET written into an open file as it arrives, chunk by chunk and
    flushed, as DownloadFile writes it: the file's size shows the progress.
    It runs in a thread of its own; `stop` cuts it from outside at once (its
    connection shut), and no byte is written after `stop` has returned."""

    def __init__(self, url, out, ca_file):
        self.url = url
        self.out = out
        self.ca_file = ca_file
        self.lock = threading.Lock()
        self.stopped = False
        self.sockets = []
        self.written = 0
        self.result = None

    def opened(self, sock):
        with self.lock:
            self.sockets.append(sock)
            if self.stopped:
                shut(sock)

    def write(self, chunk):
        with self.lock:
            if self.stopped:
                raise CallerGone()
            self.out.write(chunk)
            self.out.flush()
            self.written += len(chunk)

    def stop(self):
        with self.lock:
            self.stopped = True
            for sock in self.sockets:
                shut(sock)

    def opener(self):
        """urllib, as for any GET (redirects followed, no proxy: the servers
        of a run are on loopback, and a request that wandered off to a proxy
        would test nothing of ours), but with each connection made known to
        the transfer so that `stop` can shut it."""
        transfer = self

        def recording(connection_class):
            class Recording(connection_class):
                def connect(self):
                    super().connect()
                    transfer.opened(self.sock)
            return Recording

        class HttpHandler(urllib.request.HTTPHandler):
            def http_open(self, req):
                return self.do_open(recording(http.client.HTTPConnection), req)

        class HttpsHandler(urllib.request.HTTPSHandler):
            def https_open(self, req):
                return self.do_open(recording(http.client.HTTPSConnection), req,
                                    context=self._context)

        return urllib.request.build_opener(
            urllib.request.ProxyHandler({}), HttpHandler(),
            HttpsHandler(context=ssl.create_default_context(cafile=self.ca_file)))

    def run(self):
        try:
            self.result = self.fetch()
        except CallerGone:
            self.result = Result(1, stderr=b"DownloadFile: stopped, caller gone\r\n")
        except urllib.error.HTTPError as e:
            self.result = Result(1, stderr=("DownloadFile: (%d) %s\r\n"
                                            % (e.code, e.reason)).encode())
        except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError) as e:
            self.result = Result(1, stderr=("DownloadFile: %s\r\n" % e).encode())
        finally:
            with self.lock:
                self.out.close()

    def fetch(self):
        request = urllib.request.Request(self.url, headers={"User-Agent": USER_AGENT})
        with self.opener().open(request, timeout=WEBCLIENT_TIMEOUT_S) as r:
            with self.lock:
                for sock in self.sockets[-1:]:
                    sock.settimeout(WEBCLIENT_READ_TIMEOUT_S)
            expected = r.headers.get("Content-Length")
            while True:
                # Whatever has arrived, without waiting for a whole block:
                # a slow line shows in the file's size as it comes.
                chunk = r.read1(65536)
                if not chunk:
                    break
                self.write(chunk)
        if expected is not None and int(expected) != self.written:
            return Result(1, stderr=b"DownloadFile: body cut short\r\n")
        return Result(0)


def shut(sock):
    """Ends a connection under a thread that may be reading from it. For a
    TLS connection the plain socket's shutdown, which leaves the TLS state
    to the reader."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


def download(url, path, ca_file=None, caller_gone=lambda: False, notes=None):
    """One GET of `url` into `path`; status 0 only when the whole body is there.

    The target is created before the request and, on failure, left as it is
    (empty or partial) on purpose: cleaning up after a failed download is the
    program's job, and the tests should see whether it does it. When the
    caller goes away (its window closed, its job ended) the download stops
    within CALLER_POLL_S, whatever the transfer is waiting for, as
    PowerShell's would die with its process. `notes` gets how many bytes were
    written and whether the caller went away."""
    notes = {} if notes is None else notes
    if not (url.startswith("http://") or url.startswith("https://")):
        return Result(1, stderr=b"DownloadFile: unsupported URL scheme\r\n")
    try:
        out = open(path, "wb")
    except OSError as e:
        return Result(1, stderr=("DownloadFile: cannot write %s: %s\r\n" % (path, e)).encode())
    transfer = Transfer(url, out, ca_file)
    worker = threading.Thread(target=transfer.run, daemon=True)
    worker.start()
    while worker.is_alive():
        if caller_gone():
            transfer.stop()
            notes["caller_gone"] = True
            worker.join(TRANSFER_STOP_S)
            notes["written"] = transfer.written
            return Result(1, stderr=b"DownloadFile: stopped, caller gone\r\n")
        worker.join(CALLER_POLL_S)
    notes["written"] = transfer.written
    return transfer.result


def run_timeout(inv):
    args = [a.lower() for a in inv.argv[1:]]
    if args[-1:] == ["/nobreak"]:
        args = args[:-1]
    if len(args) != 2 or args[0] != "/t" or not args[1].isdigit():
        return Result(1, stderr=b"ERROR: Invalid syntax.\r\n")
    seconds = min(int(args[1]), TIMEOUT_LIMIT_S)
    inv.notes["slept"] = seconds
    time.sleep(seconds)
    return Result(0, ("\r\nWaiting for %s seconds, press CTRL+C to quit ...\r\n"
                      % args[1]).encode())


def map_local_path(path, inv):
    """A path on the computer, as a Windows program got it, for a Linux tool
    that runs in the mapped working directory: a relative path stays
    relative, only the separator changes."""
    if DRIVE_PATH.match(path) or path.startswith("\\\\"):
        return inv.map_path(path)
    return path.replace("\\", "/")


def map_adb_arguments(args, inv):
    """Only the computer's side of a transfer is a local path; whatever goes
    to the device (shell commands, remote paths) passes as it came."""
    if args[:1] == ["push"] and len(args) >= 3:
        return ["push"] + [map_local_path(a, inv) for a in args[1:-1]] + [args[-1]]
    if args[:1] == ["pull"] and len(args) >= 3:
        return args[:-1] + [map_local_path(args[-1], inv)]
    return list(args)


class RealAdb:
    """adb for the stand-in: Debian's adb client with the same arguments,
    with local paths mapped, talking to the adb server that `env` names
    (ANDROID_ADB_SERVER_PORT). The device it reaches is whatever that server
    knows."""

    def __init__(self, env, program="adb"):
        self.env = dict(env)
        self.program = program

    def __call__(self, inv):
        args = map_adb_arguments(inv.argv[1:], inv)
        inv.notes["linux_argv"] = [self.program] + args
        try:
            done = subprocess.run([self.program] + args, cwd=inv.linux_cwd, env=self.env,
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=TOOL_TIMEOUT_S)
        except (OSError, subprocess.TimeoutExpired) as e:
            return Result(1, stderr=("stand-in adb: %s\r\n" % e).encode())
        # The Windows adb writes CR LF; the program must cope with both, and
        # what it gets should be what a Windows user's adb prints.
        return Result(done.returncode, crlf(done.stdout), crlf(done.stderr))


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def read_exact(sock, size):
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError("standin closed the connection early")
        data += chunk
    return bytes(data)


def read_request(sock):
    if read_exact(sock, 4) != MAGIC:
        raise ValueError("bad magic")
    (count,) = struct.unpack("<I", read_exact(sock, 4))
    if count < 3 or count > MAX_FIELDS:
        raise ValueError("bad field count %d" % count)
    fields = []
    for _ in range(count):
        (size,) = struct.unpack("<I", read_exact(sock, 4))
        if size > MAX_FIELD_BYTES:
            raise ValueError("oversized field")
        fields.append(read_exact(sock, size).decode("utf-8"))
    return fields[0], fields[1], fields[2], fields[3:]


def send_frame(sock, kind, payload):
    sock.sendall(kind + struct.pack("<I", len(payload)) + payload)


def shorten(data):
    text = data.decode("utf-8", "replace")
    return text if len(text) <= LOGGED_OUTPUT_CHARS else text[:LOGGED_OUTPUT_CHARS] + "..."


class Bridge:
    """The loopback server that standin.exe talks to.

    adb is any callable taking an Invocation and returning a Result."""

    def __init__(self, log_path, adb, ca_file=None, wine_prefix=None, port=0):
        self.log_path = log_path
        self.adb = adb
        self.ca_file = ca_file
        self.wine_prefix = wine_prefix
        self.log_lock = threading.Lock()
        bridge = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                bridge.serve_one(self.request)

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self.port

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        if self.thread:
            self.thread.join(5)

    def dispatch(self, inv):
        if inv.tool == "powershell":
            return run_powershell(inv, self.ca_file)
        if inv.tool == "adb":
            return self.adb(inv)
        if inv.tool == "timeout":
            return run_timeout(inv)
        return Result(STATUS_UNKNOWN_TOOL, stderr=("bridge: no tool %r\r\n" % inv.tool).encode())

    def serve_one(self, sock):
        sock.settimeout(REQUEST_TIMEOUT_S)
        started = time.time()
        entry = {}
        try:
            tool, cwd, cmdline, argv = read_request(sock)
            entry.update(tool=tool, cmdline=cmdline, argv=argv, cwd=cwd)
            linux_cwd = map_wine_path(cwd, "/", self.wine_prefix)
            entry["linux_cwd"] = linux_cwd
            inv = Invocation(tool, cwd, cmdline, argv, linux_cwd, self.wine_prefix)
            inv.sock = sock
            try:
                result = self.dispatch(inv)
            except Exception as e:  # a harness fault must show as a failing tool
                result = Result(STATUS_BRIDGE_ERROR, stderr=("bridge: %r\r\n" % e).encode())
                entry["error"] = repr(e)
            entry.update(inv.notes)
        except (OSError, EOFError, ValueError, UnicodeDecodeError) as e:
            entry["error"] = repr(e)
            result = Result(STATUS_BRIDGE_ERROR, stderr=("bridge: %r\r\n" % e).encode())
        entry.update(
            status=result.status,
            stdout=shorten(result.stdout),
            stderr=shorten(result.stderr),
            seconds=round(time.time() - started, 3),
        )
        self.write_log(entry)
        try:
            sock.settimeout(TOOL_TIMEOUT_S)
            if result.stdout:
                send_frame(sock, b"O", result.stdout)
            if result.stderr:
                send_frame(sock, b"E", result.stderr)
            send_frame(sock, b"X", struct.pack("<I", result.status & 0xFFFFFFFF))
        except OSError:
            pass

    def write_log(self, entry):
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry, ensure_ascii=False) + "\n")


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", required=True, help="JSON-lines log of every invocation")
    parser.add_argument("--adb-server-port", type=int, default=5037,
                        help="port of the adb server that adb calls go to")
    parser.add_argument("--ca-file", default=os.environ.get("QUARLIX_BRIDGE_CAFILE"))
    parser.add_argument("--wine-prefix", default=os.environ.get("WINEPREFIX"))
    parser.add_argument("--lifetime", type=float, default=3600, help="seconds before it stops")
    args = parser.parse_args()
    adb = RealAdb(dict(os.environ, ANDROID_ADB_SERVER_PORT=str(args.adb_server_port)))
    bridge = Bridge(args.log, adb, args.ca_file, args.wine_prefix, args.port)
    bridge.start()
    print("QUARLIX_BRIDGE_PORT=%d" % bridge.port, flush=True)
    try:
        time.sleep(args.lifetime)
    except KeyboardInterrupt:
        pass
    bridge.stop()


if __name__ == "__main__":
    sys.exit(main())
