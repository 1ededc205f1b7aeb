#!/usr/bin/env python3
"""A legacy adb device on a loopback port, reached by the real adb server.

The device speaks the adb transport protocol as adbd did before shell_v2:
protocol version 0x01000000 with checksums, 4096-byte payloads, and a banner
with an empty feature list, so `adb shell` reports the transport's status and
never the remote command's. It offers two services:

  shell:CMD  busybox `sh -c CMD` chrooted into the device root, standard output
             and standard error merged, standard input empty;
  sync:      STAT, SEND (files, with parents created and the mode applied),
             DONE, QUIT: what `adb push` of a file or a folder needs.

Every other service is refused with CLSE, as an old adbd does for one it does
not know.

The device commands run in their own PID, mount, UTS and IPC namespaces
(util-linux `unshare`), not just a chroot: Debian's busybox-static prefers its
own applets, and a device `reboot` or `mount` that reached the real applets
would act on this machine. Inside the chroot /proc/self/exe does not exist, so
busybox falls back to PATH for applets it cannot run in-process, which is how
the device's own `mount` and `reboot` scripts are found.

Modes (AdbDevice.set_mode):
  device        answers CNXN with CNXN;
  unauthorized  answers CNXN with AUTH TOKEN, and every signature with a new
                token; a public key is taken and never accepted;
  offline       accepts TCP and reads, never answers;
  absent        the listener is closed: connections are refused.
A mode change drops every open connection, as a device restarting adbd does.

The device's `reboot` appends to /var/log/reboot.log; when a shell command
added a line there, the device drops its connections without closing the
stream, is absent for `reboot_seconds`, restores the nv working copy from the
saved one (what was not saved is lost) and listens again on the same port, in
the mode it had.

Debian's adb server (29.0.6) keeps a dropped TCP device listed as `offline`
and retries it by itself about 1 s after the drop, then every 10 s, and
forgets it after about 60 s. `adb connect` to a serial it still lists only
answers "already connected", so switch_mode() and reconnect() below have the
server disconnect first and then connect at once.

Used as a module by the tests, or on its own to try the program by hand:
  python3 adb_device.py [--port N] [--root DIR]
"""

import argparse
import errno
import hashlib
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time

A_CNXN = 0x4E584E43
A_AUTH = 0x48545541
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
COMMAND_NAMES = {A_CNXN: "CNXN", A_AUTH: "AUTH", A_OPEN: "OPEN", A_OKAY: "OKAY",
                 A_CLSE: "CLSE", A_WRTE: "WRTE"}

# The version and payload size of adbd before Android 7: the host must then
# keep to 4096-byte packets and fill in the checksum.
A_VERSION_LEGACY = 0x01000000
MAX_PAYLOAD_LEGACY = 4096
HEADER = struct.Struct("<6I")

AUTH_TOKEN = 1
AUTH_SIGNATURE = 2
AUTH_RSAPUBLICKEY = 3
AUTH_TOKEN_SIZE = 20

SYNC_DATA_MAX = 64 * 1024
SYNC_PATH_MAX = 1024

MODES = ("device", "unauthorized", "offline", "absent")

DEVICE_PATH = "/sbin:/bin:/usr/sbin:/usr/bin"
REBOOT_LOG = "/var/log/reboot.log"
MOUNT_LOG = "/var/log/mount.log"
NV_RAM = "/etc/nv/ram"
NV_SAVED = "/etc/nv/saved"


def checksum(data):
    return sum(data) & 0xFFFFFFFF


def pack_packet(command, arg0, arg1, data=b""):
    return HEADER.pack(command, arg0, arg1, len(data), checksum(data),
                       command ^ 0xFFFFFFFF) + data


def resolve_in_root(root, device_path, follow_last=True):
    """The host path for device_path, with symbolic links resolved as the
    chrooted device would see them: an absolute target starts again at root,
    and `..` stops there, so nothing outside root is ever reached."""
    pending = [part for part in device_path.split("/") if part not in ("", ".")]
    done = []
    hops = 0
    while pending:
        name = pending.pop(0)
        if name == "..":
            if done:
                done.pop()
            continue
        host = os.path.join(root, *done, name)
        if (pending or follow_last) and os.path.islink(host):
            hops += 1
            if hops > 40:
                raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), device_path)
            target = os.readlink(host)
            if target.startswith("/"):
                done = []
            pending = [part for part in target.split("/") if part not in ("", ".")] + pending
            continue
        done.append(name)
    return os.path.join(root, *done)


def parse_mode(text):
    """The mode of a SEND request, read as adbd's strtoul(text, NULL, 0)."""
    if text.lower().startswith("0x"):
        return int(text[2:], 16)
    if text.startswith("0") and len(text) > 1:
        return int(text[1:], 8)
    return int(text, 10)


class Stream:
    """One service opened by the host: our id, the host's id, bytes the host
    wrote that the service has not read yet, and the host's acknowledgements."""

    def __init__(self, conn, local_id, remote_id):
        self.conn = conn
        self.local_id = local_id
        self.remote_id = remote_id
        self.cond = threading.Condition()
        self.inbox = bytearray()
        self.acked = True
        self.closed = False
        self.dropped = False
        # The service ended with a FAIL to the host (a push it refused).
        self.failed = False
        # The link goes while this service runs (AdbDevice.set_lost_during).
        self.cut = False
        self.number = None

    def deliver(self, data):
        with self.cond:
            self.inbox += data
            self.cond.notify_all()

    def acknowledge(self):
        with self.cond:
            if self.acked:
                self.conn.device.note_error("OKAY for stream %d with nothing sent"
                                            % self.local_id)
            self.acked = True
            self.cond.notify_all()

    def mark_closed(self):
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def read_exact(self, size):
        """size bytes from the host, or None once the stream is closed first."""
        with self.cond:
            while len(self.inbox) < size and not self.closed:
                self.cond.wait()
            if len(self.inbox) < size:
                return None
            data = bytes(self.inbox[:size])
            del self.inbox[:size]
            return data

    def write(self, data):
        """Sends data in WRTE packets, each only after the host acknowledged
        the one before; False when the stream closed on the way."""
        for start in range(0, len(data), self.conn.max_payload):
            with self.cond:
                while not self.acked and not self.closed:
                    self.cond.wait()
                if self.closed:
                    return False
                self.acked = False
            chunk = data[start:start + self.conn.max_payload]
            if not self.conn.send(A_WRTE, self.local_id, self.remote_id, chunk):
                return False
        with self.cond:
            while not self.acked and not self.closed:
                self.cond.wait()
            return not self.closed

    def close(self):
        with self.cond:
            already = self.closed
            self.closed = True
            self.cond.notify_all()
        if not already:
            self.conn.forget_stream(self.local_id)
            self.conn.send(A_CLSE, self.local_id, self.remote_id)


class Connection:
    """One TCP connection from the adb server, read by its own thread."""

    def __init__(self, device, sock, mode):
        self.device = device
        self.sock = sock
        self.mode = mode
        self.send_lock = threading.Lock()
        self.lock = threading.Lock()
        self.streams = {}
        self.next_id = 1
        self.online = False
        self.max_payload = MAX_PAYLOAD_LEGACY
        self.children = set()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def send(self, command, arg0, arg1, data=b""):
        try:
            with self.send_lock:
                self.sock.sendall(pack_packet(command, arg0, arg1, data))
            return True
        except OSError:
            return False

    def forget_stream(self, local_id):
        with self.lock:
            self.streams.pop(local_id, None)

    def drop(self):
        """Ends the connection at once, as a device that is gone would: no
        CLSE for open streams, running commands killed."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        with self.lock:
            children = list(self.children)
        for child in children:
            child.kill()

    def recv_exact(self, size):
        data = bytearray()
        while len(data) < size:
            try:
                chunk = self.sock.recv(size - len(data))
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return bytes(data)

    def run(self):
        try:
            while True:
                header = self.recv_exact(HEADER.size)
                if header is None:
                    break
                command, arg0, arg1, length, check, magic = HEADER.unpack(header)
                if magic != command ^ 0xFFFFFFFF:
                    self.device.note_error("bad magic %08x for %08x" % (magic, command))
                    break
                if length > MAX_PAYLOAD_LEGACY:
                    self.device.note_error("payload of %d bytes exceeds %d"
                                           % (length, MAX_PAYLOAD_LEGACY))
                    break
                data = self.recv_exact(length) if length else b""
                if data is None:
                    break
                if checksum(data) != check:
                    self.device.note_error("bad checksum in %s"
                                           % COMMAND_NAMES.get(command, hex(command)))
                    break
                self.dispatch(command, arg0, arg1, data)
        finally:
            with self.lock:
                streams = list(self.streams.values())
                self.streams.clear()
            for stream in streams:
                stream.dropped = True
                stream.mark_closed()
            self.drop()
            with self.send_lock:
                self.sock.close()
            self.device.forget(self)

    def dispatch(self, command, arg0, arg1, data):
        if command == A_CNXN:
            self.on_connect(data)
        elif command == A_AUTH:
            self.on_auth(arg0, data)
        elif not self.online:
            return
        elif command == A_OPEN:
            self.on_open(arg0, data)
        else:
            with self.lock:
                stream = self.streams.get(arg1)
            if stream is None:
                return
            if command == A_OKAY:
                stream.acknowledge()
            elif command == A_WRTE:
                stream.deliver(data)
                self.send(A_OKAY, stream.local_id, stream.remote_id)
            elif command == A_CLSE:
                self.forget_stream(arg1)
                stream.mark_closed()

    def on_connect(self, data):
        self.device.note_host_banner(data)
        if self.mode == "device":
            self.online = True
            self.send(A_CNXN, A_VERSION_LEGACY, MAX_PAYLOAD_LEGACY, self.device.banner())
        elif self.mode == "unauthorized":
            self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(AUTH_TOKEN_SIZE))

    def on_auth(self, kind, data):
        if self.mode != "unauthorized":
            return
        if kind == AUTH_SIGNATURE:
            self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(AUTH_TOKEN_SIZE))
        elif kind == AUTH_RSAPUBLICKEY:
            self.device.note_public_key(data)

    def on_open(self, remote_id, data):
        service = data.rstrip(b"\0").decode("utf-8", "surrogateescape")
        if service.startswith("shell:") and service != "shell:":
            serve = self.device.serve_shell
        elif service == "sync:":
            serve = self.device.serve_sync
        else:
            self.device.note_service(service, refused=True)
            self.send(A_CLSE, 0, remote_id)
            return
        number = self.device.note_service(service, refused=False)
        if number is None:
            return
        with self.lock:
            local_id = self.next_id
            self.next_id += 1
            stream = Stream(self, local_id, remote_id)
            self.streams[local_id] = stream
        stream.number = number
        stream.cut = self.device.cut_during(number)
        self.send(A_OKAY, local_id, remote_id)
        self.device.start_service(serve, stream, service)


class AdbDevice:
    """The simulated device. Use as a context manager, or start() and close().

    root           the device's root folder (see make_device_root)
    mode           one of MODES, the state the device starts in
    lost_after     after this many shell/sync services the device becomes
                   absent, like a cable pulled in the middle of a flash
    lost_during    the link goes in the middle of this shell/sync service
                   (1 for the first), see set_lost_during
    reboot_seconds how long a rebooting device stays absent
    port           0 for any free port; the chosen one is in .port
    """

    def __init__(self, root, mode="device", lost_after=None, reboot_seconds=1.0, port=0,
                 product="adol_m2", model="adol_M2_4G", device="m2_4g", lost_during=None):
        if mode not in MODES:
            raise ValueError("unknown mode %r" % mode)
        self.root = os.path.abspath(root)
        self.reboot_seconds = reboot_seconds
        self.properties = (product, model, device)
        self.lock = threading.Condition()
        self._mode = mode
        self._lost_after = lost_after
        self._lost_during = lost_during
        self._service_count = 0
        # Every shell and sync service the host opened, in order, and how
        # each ended (see endings()).
        self.services = []
        self._endings = {}
        self.refused_services = []
        self.protocol_errors = []
        self.host_banners = []
        self.public_keys = []
        self.reboots = 0
        self._connections = set()
        self._listener = None
        self._accept_thread = None
        self._hold = None
        self._generation = 0
        self._timers = []
        self._service_threads = set()
        self.port = port

    # -- life cycle -------------------------------------------------------

    def start(self):
        # A socket that stays bound, never listening, keeps the port ours
        # while the device is absent, so that it comes back on the same one.
        self._hold = self._bound_socket(self.port)
        self.port = self._hold.getsockname()[1]
        with self.lock:
            if self._mode != "absent":
                self._open_listener()
        return self

    def close(self):
        with self.lock:
            self._generation += 1
            timers, self._timers = self._timers, []
            self._mode = "absent"
        for timer in timers:
            timer.cancel()
        self._go_absent()
        self._wait_quiet(10)
        if self._hold is not None:
            self._hold.close()
            self._hold = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    @property
    def serial(self):
        return "127.0.0.1:%d" % self.port

    @property
    def mode(self):
        with self.lock:
            return self._mode

    def banner(self):
        product, model, device = self.properties
        return ("device::ro.product.name=%s;ro.product.model=%s;ro.product.device=%s;features="
                % (product, model, device)).encode()

    # -- control from the test --------------------------------------------

    def set_mode(self, mode, timeout=10):
        """Switches to mode, dropping every connection first; returns once
        they are all gone and the listener matches the new mode."""
        if mode not in MODES:
            raise ValueError("unknown mode %r" % mode)
        with self.lock:
            self._generation += 1
            self._mode = mode
        self._go_absent()
        self._wait_quiet(timeout)
        with self.lock:
            if self._mode == mode and mode != "absent" and self._listener is None:
                self._open_listener()

    def set_lost_after(self, count):
        """The device vanishes after `count` more shell/sync services (None:
        never)."""
        with self.lock:
            self._lost_after = None if count is None else self._service_count + count

    def set_lost_during(self, count):
        """The link goes in the middle of the `count`-th next shell/sync
        service (None: never), as when the cable is pulled during a step: a
        push once its first block of data has arrived (the file it was
        writing is removed, as adbd removes it), a shell command before it
        runs. The device is then absent."""
        with self.lock:
            self._lost_during = None if count is None else self._service_count + count

    def endings(self):
        """(service, how it ended) for every shell and sync service, in the
        order the host opened them: "done", "failed" (the device answered a
        push with FAIL), "dropped" (the link went while it ran) or "running"."""
        with self.lock:
            return [(service, self._endings.get(number, "running"))
                    for number, service in enumerate(self.services)]

    def wait_present(self, timeout=10):
        """Waits until the device listens again, e.g. after a reboot."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while self._listener is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("device did not come back within %.1f s" % timeout)
                self.lock.wait(left)

    def connection_count(self):
        with self.lock:
            return len(self._connections)

    # -- bookkeeping used by connections ----------------------------------

    def note_error(self, text):
        with self.lock:
            self.protocol_errors.append(text)

    def note_host_banner(self, data):
        with self.lock:
            self.host_banners.append(data)

    def note_public_key(self, data):
        with self.lock:
            self.public_keys.append(data)

    def note_service(self, service, refused):
        """Records an OPEN; its number (from 0) in `services`, or None when
        the device is already going away."""
        with self.lock:
            if refused:
                self.refused_services.append(service)
                return len(self.refused_services) - 1
            if self._mode != "device":
                return None
            self.services.append(service)
            self._service_count += 1
            return len(self.services) - 1

    def forget(self, conn):
        with self.lock:
            self._connections.discard(conn)
            self.lock.notify_all()

    # -- listening --------------------------------------------------------

    @staticmethod
    def _bound_socket(port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        return sock

    def _open_listener(self):
        # Called with self.lock held.
        listener = self._bound_socket(self.port)
        listener.listen(16)
        self._listener = listener
        self._accept_thread = threading.Thread(target=self._accept_loop, args=(listener,),
                                               daemon=True)
        self._accept_thread.start()
        self.lock.notify_all()

    def _accept_loop(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                break
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                if self._listener is not listener:
                    sock.close()
                    break
                conn = Connection(self, sock, self._mode)
                self._connections.add(conn)
            conn.thread.start()
        listener.close()

    def _go_absent(self):
        """Closes the listener and drops every connection, without waiting:
        a service thread calls this for a reboot or a lost cable."""
        with self.lock:
            listener, self._listener = self._listener, None
            connections = list(self._connections)
        if listener is not None:
            # shutdown() stops the listening at once and wakes accept(); the
            # accepting thread then closes the socket.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for conn in connections:
            conn.drop()

    def _wait_quiet(self, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            accept_thread = self._accept_thread if self._listener is None else None
            while self._connections or self._service_threads:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("connections still open after %.1f s" % timeout)
                self.lock.wait(left)
        if accept_thread is not None:
            accept_thread.join(timeout)

    # -- services ---------------------------------------------------------

    def start_service(self, serve, stream, service):
        thread = threading.Thread(target=self._run_service, args=(serve, stream, service),
                                  daemon=True)
        # Registered before it runs, so that waiting for quiet cannot miss it.
        with self.lock:
            self._service_threads.add(thread)
        thread.start()

    def cut_during(self, number):
        with self.lock:
            return self._lost_during is not None and number + 1 == self._lost_during

    def lose_link(self, stream):
        """The cable is pulled while `stream` runs: the device goes absent."""
        stream.dropped = True
        with self.lock:
            self._generation += 1
            self._mode = "absent"
        self._go_absent()

    def _run_service(self, serve, stream, service):
        try:
            rebooting = serve(stream, service)
            with self.lock:
                self._endings[stream.number] = ("dropped" if stream.dropped else
                                                "failed" if stream.failed else "done")
            if not rebooting:
                stream.close()
            with self.lock:
                lost = (self._lost_after is not None and not stream.dropped
                        and self._service_count >= self._lost_after)
                if lost:
                    self._generation += 1
                    self._mode = "absent"
            if rebooting:
                self._reboot()
            elif lost:
                self._go_absent()
        finally:
            with self.lock:
                self._service_threads.discard(threading.current_thread())
                self.lock.notify_all()

    def _reboot(self):
        with self.lock:
            self.reboots += 1
            self._generation += 1
            generation = self._generation
            mode_before = self._mode
            self._mode = "absent"
        self._go_absent()
        # What `nv set` changed without `nv save` does not survive a restart.
        ram = resolve_in_root(self.root, NV_RAM)
        saved = resolve_in_root(self.root, NV_SAVED)
        if os.path.exists(saved):
            with open(saved, "rb") as src, open(ram, "wb") as dst:
                dst.write(src.read())

        def come_back():
            with self.lock:
                if self._generation != generation:
                    return
                self._mode = mode_before
                if self._listener is None and self._hold is not None:
                    self._open_listener()

        timer = threading.Timer(self.reboot_seconds, come_back)
        timer.daemon = True
        with self.lock:
            self._timers.append(timer)
        timer.start()

    def _reboot_lines(self):
        try:
            with open(resolve_in_root(self.root, REBOOT_LOG), "rb") as f:
                return f.read().count(b"\n")
        except OSError:
            return 0

    def serve_shell(self, stream, service):
        """Runs the command; True when it rebooted the device."""
        command = service[len("shell:"):]
        if stream.cut:
            self.lose_link(stream)
            return False
        reboots_before = self._reboot_lines()
        argv = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--uts", "--ipc",
                "--root=" + self.root, "--wd=/", "/bin/sh", "-c", command]
        env = {"PATH": DEVICE_PATH, "HOME": "/", "TERM": "dumb"}
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=env)
        conn = stream.conn
        with conn.lock:
            conn.children.add(child)
        try:
            if stream.dropped:
                child.kill()
            while True:
                data = child.stdout.read1(MAX_PAYLOAD_LEGACY)
                if not data:
                    break
                if not stream.write(data):
                    child.kill()
                    break
            child.wait()
        finally:
            child.stdout.close()
            with conn.lock:
                conn.children.discard(child)
        return self._reboot_lines() != reboots_before and not stream.dropped

    def serve_sync(self, stream, service):
        while True:
            request = stream.read_exact(8)
            if request is None:
                return False
            kind, length = request[:4], struct.unpack("<I", request[4:])[0]
            if kind == b"QUIT":
                return False
            if length > SYNC_PATH_MAX:
                sync_fail(stream, "path too long")
                return False
            path = stream.read_exact(length)
            if path is None:
                return False
            path = path.decode("utf-8", "surrogateescape")
            if kind == b"STAT":
                self._sync_stat(stream, path)
            elif kind == b"SEND":
                if not self._sync_send(stream, path):
                    return False
            else:
                sync_fail(stream, "unknown command")
                return False

    def _sync_stat(self, stream, path):
        # As in adbd's STAT: lstat, and zeros for a path that is not there.
        try:
            st = os.lstat(resolve_in_root(self.root, path, follow_last=False))
            reply = (st.st_mode, st.st_size & 0xFFFFFFFF, int(st.st_mtime) & 0xFFFFFFFF)
        except OSError:
            reply = (0, 0, 0)
        stream.write(b"STAT" + struct.pack("<3I", *reply))

    def _sync_send(self, stream, request):
        """One SEND ... DONE; False when the service must end (after FAIL)."""
        path, comma, mode_text = request.rpartition(",")
        try:
            mode = parse_mode(mode_text) if comma else 0o644
        except ValueError:
            mode = 0o644
        if not comma:
            path = request
        if stat.S_ISLNK(mode):
            return sync_fail(stream, "symbolic links are not supported by this device")
        try:
            target = resolve_in_root(self.root, path)
            fd = create_file(target, mode & 0o777)
        except OSError as e:
            return sync_fail(stream, "couldn't create file: %s" % e.strerror)
        try:
            while True:
                chunk = stream.read_exact(8)
                if chunk is None:
                    os.close(fd)
                    os.unlink(target)
                    return False
                kind, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
                if kind == b"DONE":
                    os.fchmod(fd, mode & 0o777)
                    os.close(fd)
                    os.utime(target, (size, size))
                    break
                if kind != b"DATA" or size > SYNC_DATA_MAX:
                    os.close(fd)
                    os.unlink(target)
                    return sync_fail(stream, "invalid data message" if kind != b"DATA"
                                     else "oversize data message")
                data = stream.read_exact(size)
                if data is None:
                    os.close(fd)
                    os.unlink(target)
                    return False
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                if stream.cut:
                    self.lose_link(stream)
        except OSError as e:
            return sync_fail(stream, "write failed: %s" % e.strerror)
        stream.write(b"OKAY" + struct.pack("<I", 0))
        return True


def create_file(path, mode):
    """Opens a new file for a SEND as adbd does: missing parent folders are
    created, an existing file is replaced, a folder is refused."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    try:
        return os.open(path, flags, mode)
    except FileNotFoundError:
        os.makedirs(os.path.dirname(path), mode=0o775, exist_ok=True)
    except FileExistsError:
        if os.path.isdir(path):
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        os.unlink(path)
    return os.open(path, flags, mode)


def sync_fail(stream, message):
    stream.failed = True
    data = message.encode()
    stream.write(b"FAIL" + struct.pack("<I", len(data)) + data)
    return False


# -- the device's root -----------------------------------------------------

BUSYBOX = "/bin/busybox"
# Links to busybox, as the device has them. Applets that busybox cannot run
# inside its own process are only found through these links in the chroot.
APPLETS = ("sh", "awk", "cat", "chmod", "cp", "cut", "echo", "false", "find", "grep", "head",
           "ln", "ls", "md5sum", "mkdir", "mv", "printf", "rm", "rmdir", "sed", "sleep", "sort",
           "stat", "sync", "tail", "test", "touch", "tr", "true", "wc", "xargs")

ORIGINAL_ZTE_MIFI = b"\x7fELF\x01\x01\x01\x00" + b"zte_mifi of the adol M2, original UI build\n" * 96
ORIGINAL_MMI = {
    "mmi_config.ini": b"[screen]\nlayout=adol\npages=page1+page3\n",
    "res/logo.bmp": b"BM" + bytes(range(256)) * 4,
    "res/signal_4.bmp": b"BM" + bytes(range(255, -1, -1)) * 2,
}
PAGETAB_LINE = b"mmi_show_pagetab=page1+page3\n"
# Which settings files hold the page-tab line is part of the fixture: the
# program must change exactly those and leave the others alone.
DEFAULT_SETTINGS = {
    "default_parameter_user": (b"lan_ipaddr=192.168.0.1\nssid=adol-M2-4G\n" + PAGETAB_LINE
                               + b"mmi_led_mode=sleep_mode\nmmi_battery_show=1\n"),
    "default_parameter_sys": (b"hw_version=M2_V1.0\n" + PAGETAB_LINE + b"sim_switch=auto\n"),
    "default_parameter_ro": b"cr_version=ADOL_M2_B05\nmmi_show_pagetab_style=tabs\n",
    "default_parameter_wifi": b"wifi_coverage=long_mode\nwifi_channel=0\n",
    "profiles/default_parameter_roam": (b"roam_enable=0\n" + PAGETAB_LINE),
    "default_parameter_empty": b"",
}
PAGETAB_FILES = tuple("/etc_ro/default/" + name for name, text in DEFAULT_SETTINGS.items()
                      if PAGETAB_LINE in text)
NV_SETTINGS = b"mmi_show_pagetab=page1+page3\nlan_ipaddr=192.168.0.1\nsim_select=esim\n"

NV_SCRIPT = r"""#!/bin/sh
# The device's settings store: "set" changes the working copy, only "save"
# keeps it across a restart.
RAM=/etc/nv/ram
SAVED=/etc/nv/saved
case "$1" in
set)
    case "$2" in
    ?*=*) ;;
    *) echo "usage: nv set NAME=VALUE" >&2; exit 1 ;;
    esac
    awk -v name="${2%%=*}" -v line="$2" -F= \
        '$1 == name { print line; done = 1; next } { print } END { if (!done) print line }' \
        "$RAM" > "$RAM.new" || exit 1
    cat "$RAM.new" > "$RAM" && rm "$RAM.new"
    ;;
get)
    awk -v name="$2" -F= '$1 == name { print substr($0, length(name) + 2); found = 1 }
        END { exit !found }' "$RAM"
    ;;
save)
    cat "$RAM" > "$SAVED"
    ;;
*)
    echo "usage: nv set NAME=VALUE | nv get NAME | nv save" >&2
    exit 1
    ;;
esac
"""
MOUNT_SCRIPT = """#!/bin/sh
# Records the request and succeeds: the device's root is a plain folder.
echo "$*" >> %s
""" % MOUNT_LOG
REBOOT_SCRIPT = """#!/bin/sh
# Records the request; the adb daemon sees the new line and goes down.
echo "reboot${1:+ $*}" >> %s
""" % REBOOT_LOG


def _write(root, path, data, mode):
    host = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(host), mode=0o755, exist_ok=True)
    with open(host, "wb") as f:
        f.write(data)
    os.chmod(host, mode)


def make_device_root(path):
    """Creates the device's root folder at path (which must not exist yet)
    and returns its absolute path."""
    root = os.path.abspath(path)
    os.makedirs(root)
    for folder in ("bin", "sbin", "usr/bin", "usr/sbin", "etc", "tmp", "var/log", "dev", "proc"):
        os.makedirs(os.path.join(root, folder), mode=0o755)
    # busybox sh reads a background job's input from /dev/null.
    os.mknod(os.path.join(root, "dev/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.chmod(os.path.join(root, "dev/null"), 0o666)
    shutil.copy2(BUSYBOX, os.path.join(root, "bin/busybox"))
    os.chmod(os.path.join(root, "bin/busybox"), 0o755)
    for applet in APPLETS:
        os.symlink("/bin/busybox", os.path.join(root, "bin", applet))
    _write(root, "/bin/mount", MOUNT_SCRIPT.encode(), 0o755)
    _write(root, "/sbin/reboot", REBOOT_SCRIPT.encode(), 0o755)
    _write(root, "/sbin/nv", NV_SCRIPT.encode(), 0o755)
    _write(root, "/sbin/zte_mifi", ORIGINAL_ZTE_MIFI, 0o755)
    for name, data in ORIGINAL_MMI.items():
        _write(root, "/etc_ro/mmi/" + name, data, 0o644)
    for name, data in DEFAULT_SETTINGS.items():
        _write(root, "/etc_ro/default/" + name, data, 0o644)
    _write(root, NV_SAVED, NV_SETTINGS, 0o600)
    _write(root, NV_RAM, NV_SETTINGS, 0o600)
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    return root


def _read_lines(root, path):
    try:
        with open(resolve_in_root(root, path), "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()
    except FileNotFoundError:
        return []


def _read_nv(root, path):
    values = {}
    for line in _read_lines(root, path):
        name, _, value = line.partition("=")
        values[name] = value
    return values


def snapshot_device(root):
    """The device's state, to compare before and after a run:
      files       device path -> ("file", mode, sha256 hex) | ("dir", mode, None)
                  | ("link", None, target) | ("node", mode, st_rdev)
      nv_ram      the nv working copy, name -> value
      nv_saved    what `nv save` kept, name -> value
      mount_log   one line per `mount` call: its arguments
      reboot_log  one line per `reboot` call
    """
    files = {}
    for folder, dirs, names in os.walk(root):
        for name in dirs + names:
            host = os.path.join(folder, name)
            device_path = "/" + os.path.relpath(host, root)
            st = os.lstat(host)
            if stat.S_ISLNK(st.st_mode):
                files[device_path] = ("link", None, os.readlink(host))
            elif stat.S_ISDIR(st.st_mode):
                files[device_path] = ("dir", stat.S_IMODE(st.st_mode), None)
            elif not stat.S_ISREG(st.st_mode):
                files[device_path] = ("node", stat.S_IMODE(st.st_mode), st.st_rdev)
            else:
                with open(host, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                files[device_path] = ("file", stat.S_IMODE(st.st_mode), digest)
    return {
        "files": files,
        "nv_ram": _read_nv(root, NV_RAM),
        "nv_saved": _read_nv(root, NV_SAVED),
        "mount_log": _read_lines(root, MOUNT_LOG),
        "reboot_log": _read_lines(root, REBOOT_LOG),
    }


def changed_paths(before, after):
    """Device paths added, removed or changed (content, mode, link target)
    between two snapshots, sorted."""
    old, new = before["files"], after["files"]
    return sorted(path for path in set(old) | set(new) if old.get(path) != new.get(path))


def file_entry(data, mode):
    """What snapshot_device records for a file with these bytes and mode."""
    return ("file", mode, hashlib.sha256(data).hexdigest())


# -- a real adb server of our own ------------------------------------------

def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class AdbServer:
    """A real adb server on a port of its own, started in the foreground so
    that it is our child and can always be ended.

    workdir  a folder for the server's log and, with Debian's adb, its key
             ($HOME/.android) and temporary files; nothing is written
             outside it.
    command  how to start adb, as a list: Debian's adb by default, or the
             Windows adb under Wine (["wine", "/path/to/adb.exe"]); the same
             program serves as the client of run().
    env      further environment for the server and the client: given (a
             Wine prefix, say), HOME and TMPDIR are left as they are. The
             Windows adb keeps its key in the prefix's user folder, and Wine
             finds a prefix's running wineserver through TMPDIR: a server
             with a TMPDIR of its own would run beside the prefix's other
             programs, not among them.
    """

    def __init__(self, workdir, command=("adb",), env=None):
        self.command = list(command)
        self.workdir = os.path.abspath(workdir)
        self.port = free_port()
        self.log_path = os.path.join(self.workdir, "adb-server.log")
        own = {k: v for k, v in os.environ.items()
               if not k.startswith(("ADB_", "ANDROID_"))}
        own.update({
            "ANDROID_ADB_SERVER_PORT": str(self.port),
            # No USB and no scan of the emulator ports: only what the test
            # connects is listed.
            "ADB_LIBUSB": "0",
            "ADB_LOCAL_TRANSPORT_MAX_PORT": "5555",
        })
        own.update(env or {"HOME": self.workdir, "TMPDIR": self.workdir})
        self.env = own
        self.process = None

    def start(self, timeout=15):
        os.makedirs(self.workdir, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(self.command + ["nodaemon", "server"], env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("adb server exited with %d; see %s"
                                   % (self.process.returncode, self.log_path))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("adb server did not listen on %d" % self.port)
                time.sleep(0.05)

    def stop(self):
        if self.process is None:
            return
        try:
            self.run("kill-server", timeout=10)
        except subprocess.TimeoutExpired:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def run(self, *args, timeout=30, cwd=None):
        """Runs the adb client against this server, standard input empty:
        CompletedProcess with text stdout and stderr."""
        return subprocess.run(self.command + list(args), env=self.env, capture_output=True,
                              input="", text=True, timeout=timeout, cwd=cwd)

    def devices(self):
        """serial -> state, from `adb devices` (only lines with a TAB count)."""
        listing = self.run("devices").stdout
        return dict(line.split("\t", 1) for line in listing.splitlines() if "\t" in line)

    def wait_state(self, serial, state, timeout=15):
        """Waits until `adb devices` shows serial in state (None: not listed);
        returns the seconds it took."""
        start = time.monotonic()
        while True:
            seen = self.devices().get(serial)
            if seen == state:
                return time.monotonic() - start
            if time.monotonic() - start > timeout:
                raise TimeoutError("%s is %r, not %r, after %.1f s"
                                   % (serial, seen, state, timeout))
            time.sleep(0.05)


# What `adb devices` shows for a device in each mode once the server has
# connected to it.
LISTED_STATE = {"device": "device", "unauthorized": "unauthorized", "offline": "offline",
                "absent": None}


def switch_mode(server, device, mode, timeout=15):
    """Puts the device in mode and waits until `adb devices` shows
    LISTED_STATE[mode]; returns the `adb connect` result, or None when no
    connect was needed.

    The server retries a dropped connection by itself only every 10 s, and
    `adb connect` to a serial it still lists answers "already connected"
    without trying, so the server is told to forget the device first and
    then connects at once. Offline is the exception: a device the server
    lists turns offline as soon as it is dropped, while `adb connect` to a
    device that never answers blocks for 10 s."""
    listed = server.devices().get(device.serial) is not None
    device.set_mode(mode)
    result = None
    if mode != "offline" or not listed:
        server.run("disconnect", device.serial)
        result = server.run("connect", device.serial)
    server.wait_state(device.serial, LISTED_STATE[mode], timeout)
    return result


def reconnect(server, device, timeout=15):
    """After a reboot: waits until the device listens again, then connects
    at once instead of waiting for the server's next retry. Returns the
    `adb connect` result."""
    device.wait_present(timeout)
    server.run("disconnect", device.serial)
    result = server.run("connect", device.serial)
    server.wait_state(device.serial, "device", timeout)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", help="device root to use (default: a fresh one, removed at exit)")
    parser.add_argument("--mode", choices=MODES, default="device")
    args = parser.parse_args()
    temp = None
    root = args.root
    if root is None:
        temp = tempfile.mkdtemp(prefix="adb-device-")
        root = make_device_root(os.path.join(temp, "root"))
    device = AdbDevice(root, mode=args.mode, port=args.port)
    # Ends cleanly on Ctrl+C and on `kill`, even when started in the
    # background of a script, where SIGINT comes ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        device.start()
        print("device root %s, listening on %s (adb connect %s)"
              % (root, device.serial, device.serial), flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        device.close()
        if temp is not None:
            shutil.rmtree(temp)


if __name__ == "__main__":
    main()
