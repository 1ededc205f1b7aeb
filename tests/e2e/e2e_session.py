"""A run and its sessions: what the scenarios of one run share (stand-in,
store, certificates, Wine prefixes, update services), and one session's peers
around one working directory (nginx, the simulated device and its adb server,
the bridge), with what they saw."""

import contextlib
import fcntl
import os
import shutil
import subprocess
import tempfile
import time

import adb_device
import bridge
import e2e_adb
import e2e_device
import hostile_store
import nginx
from e2e_base import Failure
from e2e_program import (EDITION, FILE_STORE_PORT, LOG_FILE, NEWER_VERSION, OLD_LOG_FILE,
                         PUBLISHER, RUNTIME_FILES, UPDATE_PORT, VERSION_CHECK, VERSION_NOW)
from e2e_store import build_standin, load_store, make_store, repin
from e2e_terminal import Terminal
from e2e_update_service import (make_signers, make_tls, make_update_programs,
                                publish_update_service, set_wine_trust, trust_for_wine)
from e2e_wine import Console, Wine, started_programs, windows_path


class RequestLog:
    """The requests one of nginx's servers logged, as path (with the whole
    query), User-Agent and status."""

    def __init__(self, read):
        self.read = read

    @property
    def requests(self):
        return [{"path": r["uri"], "user_agent": r["user_agent"], "status": r["status"],
                 "bytes": r["bytes"]} for r in self.read()]


class Session:
    """One run of a Windows program in a fresh working directory, with the
    file store, the update service and the bridge around it.

    The session's adb client is the run's for the scenario (Run.client_now)
    unless `client` names one. Where the store serves the other client's
    rows 1 to 3, the session's store serves this client's instead, and its
    program is the run's with those three pins changed accordingly. `wine`
    is the prefix the program runs in (the run's own by default)."""

    def __init__(self, run, name, device_mode="device", lost_after=None, device_ui="adol",
                 store_status=None, update=None, store_bodies=None, store_rate=None,
                 client=None, wine=None, lost_during=None, store_paced=None, hostile=None):
        self.run = run
        self.client = client or run.client_now
        self.wine = wine or run.wine
        # What this session's store serves: local path -> bytes.
        self.files = dict(run.store, **run.adb_rows(self.client))
        self.repins = [(run.store[local], data)
                       for local, data in self.files.items() if data != run.store[local]]
        if self.repins:
            store_bodies = dict(store_bodies or {}, **{
                remote: self.files[local] for local, remote in RUNTIME_FILES
                if self.files[local] != run.store[local]})
        self.lost_during = lost_during
        self.dir = os.path.join(run.dir, name)
        self.work = os.path.join(self.dir, "work")
        os.makedirs(self.work)
        self.calls_log = os.path.join(self.dir, "calls.jsonl")
        self.device_mode = device_mode
        self.lost_after = lost_after
        self.device_ui = device_ui
        self.device = None
        self.adb_server = None
        self.store_status = store_status
        # Store paths answered with other bytes than the store holds.
        self.store_bodies = store_bodies
        # The update service offers a new version signed by this name (or
        # "unsigned"); None: it offers only the running version.
        self.update_offer = update
        self.store_rate = store_rate
        # Store paths sent slowly after a fast start: path -> (bytes per
        # second, bytes sent at full speed first).
        self.store_paced = store_paced
        # Paths of the store or the update service (the version check) that
        # hostile_store.py answers instead: path -> (kind, the file's bytes).
        self.hostile = hostile or {}
        self.hostile_store = None
        self.console = None
        self.process = None
        self.web = None
        # Standard output and error of the session's earlier runs.
        self.outputs = [b"", b""]
        self.bridge = None

    def put_runtime_files(self, locals_=None):
        for local, _remote in RUNTIME_FILES:
            if locals_ is None or local in locals_:
                path = os.path.join(self.work, local.replace("\\", "/"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(self.files[local])

    def store_root(self):
        """The run's store, or this session's copy of it with the scenario's
        changes: a 404 is a file taken away, other bodies are other bytes."""
        if not self.store_status and not self.store_bodies:
            return self.run.store_dir
        root = os.path.join(self.dir, "store")
        shutil.copytree(os.path.join(self.run.store_dir, "quarlix"),
                        os.path.join(root, "quarlix"))
        for path, status in (self.store_status or {}).items():
            if status != 404:
                raise Failure("the store can only leave a file out (404), not answer %d" % status)
            os.remove(os.path.join(root, path.lstrip("/")))
        for path, body in (self.store_bodies or {}).items():
            with open(os.path.join(root, path.lstrip("/")), "wb") as f:
                f.write(body)
        return root

    def __enter__(self):
        try:
            check_path = VERSION_CHECK.split("?", 1)[0]
            service = None
            if check_path not in self.hostile:
                with self.run.step("the update service's signed program"):
                    service = self.run.update_service(self.update_offer)
            passed = {}
            if self.hostile:
                self.hostile_store = hostile_store.HostileStore(self.hostile).start()
                for path in self.hostile:
                    port = UPDATE_PORT if path == check_path else FILE_STORE_PORT
                    passed.setdefault(port, []).append(path)
            with self.run.step("nginx: file store on 127.0.0.1:%d, update service on "
                               "127.0.0.1:%d" % (FILE_STORE_PORT, UPDATE_PORT)):
                self.web = nginx.Nginx(os.path.join(self.dir, "nginx"), self.store_root(),
                                       service, self.run.tls, FILE_STORE_PORT, UPDATE_PORT,
                                       self.store_rate, self.store_paced, passed,
                                       self.hostile_store and self.hostile_store.port)
                self.web.start()
            self.store = RequestLog(self.web.store_requests)
            self.update = RequestLog(self.web.update_requests)
            with self.run.step("the simulated device and an adb server connected to it"):
                self.start_device()
            self.bridge = bridge.Bridge(self.calls_log, e2e_adb.bridge_adb(self),
                                        self.run.ca_file, self.wine.prefix)
            self.bridge.start()
        except BaseException:
            self.stop_servers()
            raise
        return self

    def start_device(self):
        """The simulated device, as it left the factory (the adol M2 main
        program and UI files of the store) or as an M3 flash left it
        (device_ui "slm3"), and a real adb server of the session's own that
        is connected to it unless it starts absent."""
        self.device_root = e2e_device.make_root(os.path.join(self.dir, "device-root"),
                                                self.run.store, self.device_ui)
        self.device = adb_device.AdbDevice(self.device_root, lost_after=self.lost_after,
                                           lost_during=self.lost_during).start()
        self.adb_server = e2e_adb.start_server(self.client, os.path.join(self.dir, "adb-server"),
                                               self.run)
        self.switch_device(self.device_mode)
        self.device_before = adb_device.snapshot_device(self.device_root)
        self.device_before_bytes = e2e_device.settings_bytes(self.device_root,
                                                             self.device_before)

    def switch_device(self, mode):
        adb_device.switch_mode(self.adb_server, self.device, mode)

    def device_after(self):
        return adb_device.snapshot_device(self.device_root)

    def reconnect_device(self):
        """After the device rebooted: connect again at once, as a user who
        waits for it and runs the program again would find it."""
        adb_device.reconnect(self.adb_server, self.device)

    def device_file(self, path):
        return e2e_device.read_file(self.device_root, path)

    def stop_servers(self):
        if self.bridge:
            self.bridge.stop()
        if self.adb_server:
            self.adb_server.stop()
        if self.device:
            self.device.close()
        if self.web:
            self.web.stop()
        if self.hostile_store:
            self.hostile_store.stop()

    def start(self, program_args, cwd=None):
        """Starts a program under Wine in the working directory (or in `cwd`)
        with its console on pipes."""
        self.keep_output()
        # As a shell would set it: Wine then names the working directory as
        # it was reached, through a link too, not by the folder it leads to.
        env = dict(self.program_env(), PWD=cwd or self.work)
        self.process = subprocess.Popen(["wine"] + program_args, cwd=cwd or self.work, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.console = Console(self.process, self.run.timeout)
        return self.console

    def start_on_terminal(self, program_args, cwd=None, columns=None):
        """Starts a program under Wine in the working directory (or in `cwd`)
        with a pseudo-terminal as its standard input and output, where Wine
        gives it a console of its own (`columns` wide, where given); returns
        the Terminal."""
        self.keep_output()
        extra = {"columns": columns} if columns else {}
        self.console = Terminal(["wine"] + program_args, cwd or self.work, self.program_env(),
                                self.run.timeout, **extra)
        self.process = self.console.process
        return self.console

    def program_env(self):
        """The environment of a program of this session: its prefix, the
        bridge's port for the stand-ins and, with the real client, the port
        of the session's adb server."""
        env = dict(self.wine.env, QUARLIX_BRIDGE_PORT=str(self.bridge.port))
        if self.client == "real":
            env["ANDROID_ADB_SERVER_PORT"] = str(self.adb_server.port)
        return env

    def program_image(self, image=None):
        """The bytes of quarlix.exe (or of `image`) for this session: with
        this client's adb pins where the store serves the other client's."""
        if image is None:
            with open(self.run.exe, "rb") as f:
                image = f.read()
        for old, new in self.repins:
            image = repin(image, old, new)
        return image

    def program_copy(self, folder="prog", image=None):
        """The path of a copy of quarlix.exe (or of the program `image`) that
        lies in its own folder beside the working directory, as when a user
        runs it from a downloads folder; made at the first call."""
        prog = os.path.join(self.dir, folder)
        self.exe = os.path.join(prog, "quarlix.exe")
        if not os.path.exists(self.exe):
            os.makedirs(prog)
            with open(self.exe, "wb") as f:
                f.write(self.program_image(image))
        return self.exe

    def start_program(self, folder="prog", image=None, cwd=None):
        """Starts the program's copy (program_copy). Started again, it is the
        same copy."""
        console = self.start([self.program_copy(folder, image)], cwd)
        if console.refused_by_wine():
            # The program never ran; one more start is what a user's second
            # double-click would be.
            self.process.wait(10)
            console = self.start([self.exe], cwd)
        return console

    def set_aside(self):
        """Leaves the current run as it is (a second window of the program,
        say) while another one is started; returns it for bring_back."""
        window = (self.process, self.console)
        self.process = self.console = None
        return window

    def bring_back(self, window):
        """Makes a run set aside the current one again (to close it, say)."""
        self.keep_output()
        self.process, self.console = window

    def close_window(self):
        """Ends the program and everything it started at once, as closing its
        console window does; returns the transcript up to then."""
        self.end_program(kill=True)
        transcript = self.console.transcript()
        self.keep_output()
        self.process = None
        return transcript

    def end_program(self, kill):
        """Ends the current run (at once when `kill`, else only if it still
        runs) and releases its streams. False when processes of the prefix
        outstayed the limit and had to be killed."""
        if self.process and (kill or self.process.poll() is None):
            self.wine.kill()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        if isinstance(self.console, Terminal):
            self.console.close()
        elif self.console:
            self.console.join_readers()
        if self.process:
            for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
                try:
                    if stream:
                        stream.close()
                except OSError:
                    pass
        return self.wine.wait_idle()

    def keep_output(self):
        if self.console:
            self.outputs[0] += bytes(self.console.data)
            self.outputs[1] += bytes(self.console.errors)
            self.console = None

    def play(self, steps):
        for kind, value in steps:
            if kind == "out":
                self.console.expect(value)
            elif kind == "line":
                self.console.expect_line(value)
            elif kind == "close":
                self.console.close_input()
            else:
                self.console.send(value)

    def __exit__(self, kind, value, tb):
        self.left_running = not self.end_program(kill=False)
        self.stop_servers()
        # Kept for a look after a failure (and for the benchmark, which
        # counts child processes in Wine's trace on standard error).
        last = [bytes(self.console.data), bytes(self.console.errors)] if self.console else [b"", b""]
        with open(os.path.join(self.dir, "stdout.txt"), "wb") as f:
            f.write(self.outputs[0] + last[0])
        with open(os.path.join(self.dir, "stderr.txt"), "wb") as f:
            f.write(self.outputs[1] + last[1])
        return False

    def before_tool(self, tool, action):
        """Has `action(invocation)` run each time a stand-in for `tool` is
        started, before the bridge does that tool's work: a way to change the
        world at an exact point of the program's flow (the update script's
        wait, say)."""
        work = self.bridge.dispatch

        def dispatch(inv):
            if inv.tool == tool:
                action(inv)
            return work(inv)

        self.bridge.dispatch = dispatch

    def calls(self, tool=None):
        return [c for c in bridge.read_log(self.calls_log) if tool is None or c["tool"] == tool]

    def started(self):
        """Every program Wine started in this session's runs (as far as their
        traces came), in order, as (image, command line)."""
        errors = self.outputs[1] + (bytes(self.console.errors) if self.console else b"")
        return started_programs(errors.decode("utf-8", "replace"))

    def tool_starts(self):
        """bin\\adb and bin\\7z as Wine started them in this session, in order,
        as (tool, command line). Either name started from anywhere but the
        working directory's bin folder is listed by its whole path."""
        own = windows_path(os.path.join(self.work, "bin")).lower() + "\\"
        starts = []
        for image, cmdline in self.started():
            name = image.rsplit("\\", 1)[-1].lower()
            if name in ("adb.exe", "7z.exe"):
                starts.append((name[:-4] if image.lower() == own + name else image, cmdline))
        return starts

    def progress(self):
        """How far the device's record and Wine's trace are, for checks of
        what came later."""
        return len(self.device.services), len(self.tool_starts())

    def tree(self, with_log=False):
        """Every file and folder left in the working directory, relative.
        The program's log (quarlix.log, quarlix.log.1), to which every run
        adds, is left out unless `with_log`: the log's own scenarios look at
        it."""
        found = set()
        for root, dirs, names in os.walk(self.work):
            for name in dirs + names:
                found.add(os.path.relpath(os.path.join(root, name), self.work).replace(os.sep, "/"))
        if not with_log:
            found -= {LOG_FILE, OLD_LOG_FILE}
        return found

    def read(self, local):
        path = os.path.join(self.work, local.replace("\\", "/"))
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()


class Run:
    """What the scenarios of one run share: the stand-in, the store, the TLS
    material and one Wine prefix for the programs (its creation takes several
    seconds); with the real adb client, a second one for its servers.

    `client` is the adb client of the run (args.adb: "real" or "bridge"),
    and the store must serve its rows 1 to 3; `client_now` the one of the
    scenario that runs (some keep the bridge)."""

    def __init__(self, args):
        self.args = args
        self.timeout = args.timeout
        self.exe = args.exe
        self.client = self.client_now = args.adb
        self.dir = tempfile.mkdtemp(prefix="quarlix-e2e-")
        self.wine = None
        self.adb_wine = None
        self.real_adb_exe = None
        self.programs = None
        self.signers = None
        self.services = {}
        self.wine_bundle = None

    @contextlib.contextmanager
    def step(self, text):
        """One step of getting ready, told to a person at the terminal (in an
        interactive run only), with the time it took."""
        if not self.args.interactive:
            yield
            return
        print("    %s ... " % text, end="", flush=True)
        started = time.time()
        try:
            yield
        except BaseException:
            print("failed", flush=True)
            raise
        print("done (%.0f s)" % (time.time() - started), flush=True)

    def prepare(self):
        with self.step("the stand-in programs and the file store"):
            self.standin = build_standin(self.args.build_dir)
            if self.args.store:
                self.store_dir = os.path.abspath(self.args.store)
                self.store = load_store(self.store_dir)
            else:
                self.store_dir = os.path.join(self.dir, "store")
                self.store = make_store(self.store_dir, self.standin, self.client)
            served = e2e_adb.client_of(self.store)
            if served != self.client:
                raise Failure("the store in %s serves adb rows for %s, but this run uses the %s "
                              "client; make the store with --adb %s (tools/build-local.sh "
                              "makes it for this machine)"
                              % (self.store_dir, served or "neither client", self.client,
                                 self.client))
        with self.step("certificates for this run (TLS and code signing)"):
            self.ca_file, self.tls = make_tls(self.dir)
            self.signers = make_signers(os.path.join(self.dir, "signing"))
            # Before the prefix exists: Wine's own download (WinINet) then
            # trusts the update service as a Windows computer trusts its
            # real certificate.
            self.wine_bundle = trust_for_wine(self.dir, self.ca_file)
        with self.step("a throwaway Wine prefix"):
            # A person at the terminal gets Wine's trace out of the way.
            self.wine = Wine(self.dir, self.standin, trace_processes=not self.args.interactive)
            self.wine.create_prefix()
        if self.client == "real":
            with self.step("a second Wine prefix for the adb servers"):
                self.adb_wine = Wine(self.dir, self.standin, name="adb-prefix",
                                     null_graphics=True)
                self.adb_wine.create_prefix()
                self.real_adb_exe = e2e_adb.write_files(os.path.join(self.dir, "real-adb"),
                                                        self.adb_rows("real"))
                e2e_adb.check_real_client(self)

    def trust_in_wine(self, trusted):
        """Whether Wine's HTTP client trusts the update service's CA for the
        scenarios that follow."""
        set_wine_trust(self.wine_bundle, self.ca_file, trusted)

    def stop(self):
        """Ends whatever is left in the run's prefixes."""
        for wine in (self.wine, self.adb_wine):
            if wine:
                wine.kill()

    def adb_rows(self, client):
        """Rows 1 to 3 for `client`: local path -> bytes."""
        if client == self.client:
            return {local: self.store[local] for local in e2e_adb.ROWS}
        return e2e_adb.runtime_files(client, self.standin)

    def session(self, name, **kwargs):
        return Session(self, name, **kwargs)

    def update_programs(self):
        if self.programs is None:
            self.programs = make_update_programs(os.path.join(self.dir, "signing"),
                                                 self.args.build_dir, self.signers)
        return self.programs

    def update_service(self, offer):
        """The update service's nginx snippet, published with the maker's
        tool: by default the running version only, signed by the publisher
        (so the check answers 404); or a newer version signed by `offer`.
        "unsigned" is published signed, and the file is then swapped on the
        server for the unsigned one, as an intruder on the server would."""
        if offer in self.services:
            return self.services[offer]
        folder = os.path.join(self.dir, "update-service", offer or "current")
        if offer is None:
            # Never handed out (the program asks with this very version), so
            # any file of this version signed by the publisher stands for it.
            program = os.path.join(self.dir, "signing", "current.exe")
            with open(program, "wb") as f:
                f.write(self.update_programs()["current"])
            snippet = publish_update_service(folder, program, VERSION_NOW, PUBLISHER,
                                             self.signers[PUBLISHER])
        else:
            signer_name = PUBLISHER if offer == "unsigned" else offer
            program = os.path.join(self.dir, "signing", "offer-%s.exe" % signer_name)
            with open(program, "wb") as f:
                f.write(self.update_programs()[signer_name])
            snippet = publish_update_service(folder, program, NEWER_VERSION, signer_name,
                                             self.signers[signer_name])
            if offer == "unsigned":
                served = os.path.join(folder, "releases", EDITION, NEWER_VERSION, "quarlix.exe")
                with open(served, "wb") as f:
                    f.write(self.update_programs()["unsigned"])
        self.services[offer] = snippet
        return snippet


def hold_ports():
    """One run at a time on this machine: the file store and the update
    service have fixed ports. A second run waits for the first to end."""
    lock = open(os.path.join(tempfile.gettempdir(), "quarlix-e2e-ports.lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("waiting for another end-to-end run on this machine to end...", flush=True)
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock
