"""A server that answers some of the file store's (or the update service's)
paths the way a broken server or a failing line would, for the scenarios of
the download watch. nginx passes those paths to it unbuffered (nginx.py), so
the program's requests, logs and TLS stay nginx's.

Each path answers in one way:
  endless  status 200 without a length, then zeros for ever (at
           ENDLESS_BYTES_PER_S, a fast home line);
  half     status 200 with the file's whole length, the first half of the
           file, then nothing, the connection held open;
  trickle  status 200 with the file's length, then one byte every
           TRICKLE_EVERY_S;
  slow     status 200 without a length, then zeros for ever at
           SLOW_BYTES_PER_S, above the program's floor for a stall.
Every answer ends as soon as its reader has gone, and by itself after
ANSWER_LIMIT_S (an endless one also after ENDLESS_LIMIT_BYTES), so that a
program that never stops a download still meets an end; the server itself
stops after LIFETIME_S. Each answer is recorded: path, kind, bytes of the body sent, how
long it lasted and why it ended ("reader gone", "time limit", "byte limit",
"server stopped", or "done" for a trickle that came to its end).

On its own, for a look with curl or PowerShell:
  python3 hostile_store.py --port 8088 --path /f=half --file some.bin
"""

import argparse
import select
import socket
import socketserver
import threading
import time

ENDLESS = "endless"
HALF = "half"
TRICKLE = "trickle"
SLOW = "slow"
KINDS = (ENDLESS, HALF, TRICKLE, SLOW)

ENDLESS_BYTES_PER_S = 16 << 20
ENDLESS_LIMIT_BYTES = 1 << 30
TRICKLE_EVERY_S = 3
SLOW_BYTES_PER_S = 3 << 10
# Beyond the program's own bound for a stall (60 s), short of the stand-in
# PowerShell's read time-out (300 s).
ANSWER_LIMIT_S = 150
LIFETIME_S = 900
HEAD_LIMIT_BYTES = 65536
HEAD_TIMEOUT_S = 10
TICK_S = 0.05


def reader_gone(sock):
    """True once the other end has closed the connection. Nothing more is
    expected from it after the request, so anything readable is its end."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable) and sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def read_head(sock):
    sock.settimeout(HEAD_TIMEOUT_S)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk or len(head) > HEAD_LIMIT_BYTES:
            return None
        head += chunk
    return head.split(b"\r\n", 1)[0].decode("latin-1")


def answer_head(length=None):
    head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
    if length is not None:
        head += "Content-Length: %d\r\n" % length
    return (head + "\r\n").encode()


class HostileStore:
    """`answers`: path (without its query) -> (kind, the file's bytes; for
    endless, None). Any other path answers 404."""

    def __init__(self, answers, port=0):
        self.answers = dict(answers)
        for kind, _body in self.answers.values():
            if kind not in KINDS:
                raise ValueError("no such answer: %r" % kind)
        self.record = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        store = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                store.serve_one(self.request)

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = None
        self.timer = None

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.timer = threading.Timer(LIFETIME_S, self.stop)
        self.timer.daemon = True
        self.timer.start()
        return self

    def stop(self):
        """Ends the server and every answer still running."""
        if self.closing.is_set():
            return
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()
        if self.timer:
            self.timer.cancel()

    def answers_given(self):
        with self.lock:
            return [dict(entry) for entry in self.record]

    def serve_one(self, sock):
        try:
            request = read_head(sock)
        except OSError:
            return
        if request is None:
            return
        parts = request.split(" ")
        path = parts[1].split("?", 1)[0] if len(parts) == 3 else ""
        if path not in self.answers:
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            return
        kind, body = self.answers[path]
        sock.settimeout(ANSWER_LIMIT_S)
        entry = {"path": path, "kind": kind, "sent": 0, "began": time.time(), "seconds": None,
                 "ended": None}
        with self.lock:
            self.record.append(entry)
        try:
            ended = getattr(self, "send_" + kind)(sock, body, entry)
        except socket.timeout:
            ended = "time limit"
        except OSError:
            ended = "reader gone"
        with self.lock:
            entry["seconds"] = round(time.time() - entry["began"], 2)
            entry["ended"] = ended

    def send(self, sock, data, entry):
        """Sends bytes of the body, counted."""
        sock.sendall(data)
        with self.lock:
            entry["sent"] += len(data)

    def waited_out(self, sock, entry, seconds):
        """Waits `seconds` (at most until the answer's time is up); why the
        answer must end, or None when it may go on."""
        deadline = min(time.time() + seconds, entry["began"] + ANSWER_LIMIT_S)
        while True:
            if self.closing.is_set():
                return "server stopped"
            if time.time() >= entry["began"] + ANSWER_LIMIT_S:
                return "time limit"
            if reader_gone(sock):
                return "reader gone"
            if time.time() >= deadline:
                return None
            time.sleep(min(TICK_S, max(0, deadline - time.time())))

    def send_endless(self, sock, _body, entry, rate=ENDLESS_BYTES_PER_S):
        sock.sendall(answer_head())
        block = bytes(max(1, int(rate * TICK_S)))
        while entry["sent"] < ENDLESS_LIMIT_BYTES:
            self.send(sock, block, entry)
            due = entry["began"] + entry["sent"] / rate
            ended = self.waited_out(sock, entry, due - time.time())
            if ended:
                return ended
        return "byte limit"

    def send_slow(self, sock, body, entry):
        return self.send_endless(sock, body, entry, SLOW_BYTES_PER_S)

    def send_half(self, sock, body, entry):
        sock.sendall(answer_head(len(body)))
        self.send(sock, body[:len(body) // 2], entry)
        return self.waited_out(sock, entry, ANSWER_LIMIT_S)

    def send_trickle(self, sock, body, entry):
        sock.sendall(answer_head(len(body)))
        for byte in range(len(body)):
            ended = self.waited_out(sock, entry, TRICKLE_EVERY_S)
            if ended:
                return ended
            self.send(sock, body[byte:byte + 1], entry)
        return "done"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--path", action="append", required=True, metavar="PATH=KIND",
                        help="answer PATH in one of the ways: %s" % ", ".join(KINDS))
    parser.add_argument("--file", help="the file that half and trickle send")
    args = parser.parse_args()
    body = b""
    if args.file:
        with open(args.file, "rb") as f:
            body = f.read()
    answers = {}
    for item in args.path:
        path, kind = item.rsplit("=", 1)
        answers[path] = (kind, None if kind in (ENDLESS, SLOW) else body)
    store = HostileStore(answers, args.port).start()
    print("listening on 127.0.0.1:%d" % store.port, flush=True)
    try:
        store.closing.wait()
    except KeyboardInterrupt:
        store.stop()
    for entry in store.answers_given():
        print(entry)


if __name__ == "__main__":
    main()
