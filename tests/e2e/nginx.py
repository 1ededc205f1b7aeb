"""nginx as the file store (plain HTTP) and the update service (TLS), for one
end-to-end session.

Everything lives in the session's own folder: configuration, pid file, logs
and nginx's temp folders; nothing under /etc is read or written. The master
runs in the foreground as our child, so it cannot outlive the run.

Both servers write a JSON access log line per request (port, the request URI
with its whole query string, User-Agent, status, bytes sent); `requests()`
reads them back.
"""

import json
import os
import signal
import socket
import subprocess
import time

START_TIMEOUT_S = 10
STOP_TIMEOUT_S = 10

LOG_FORMAT = (
    "log_format quarlix escape=json '{\"port\":$server_port,\"uri\":\"$request_uri\","
    "\"user_agent\":\"$http_user_agent\",\"status\":$status,\"bytes\":$body_bytes_sent}';"
)


class NginxError(Exception):
    pass


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def passing(path, upstream):
    """A location that hands `path` on to the upstream on loopback as the
    answer comes (no buffering), with no time-out of nginx's own that a slow
    answer would meet before the program's watch does."""
    return ("        location = %s {\n"
            "            proxy_pass http://127.0.0.1:%d;\n"
            "            proxy_buffering off;\n"
            "            proxy_read_timeout 600s;\n"
            "            proxy_send_timeout 600s;\n"
            "        }\n" % (path, upstream))


class Nginx:
    """store_root: folder whose quarlix/fw/ tree the file store serves.
    update_snippet: nginx snippet of the update service (make-update-service),
    or None for a service that answers 404 to everything.
    tls: (certificate, key) for the update service.
    rate: bytes per second per store download (None: as fast as it goes).
    paced: store path -> (bytes per second, bytes sent at full speed first),
    for that path alone.
    passed: port of either server -> exact paths that server hands on to
    127.0.0.1:`upstream` (hostile_store.py) unbuffered, each byte as it
    comes, however long the answer takes; a passed version check needs
    update_snippet None, which would answer that path itself."""

    def __init__(self, folder, store_root, update_snippet, tls, store_port=88, update_port=443,
                 rate=None, paced=None, passed=None, upstream=None):
        self.folder = os.path.abspath(folder)
        self.store_port = store_port
        self.update_port = update_port
        self.conf = os.path.join(self.folder, "nginx.conf")
        self.store_log = os.path.join(self.folder, "store-access.log")
        self.update_log = os.path.join(self.folder, "update-access.log")
        self.error_log = os.path.join(self.folder, "error.log")
        self.process = None
        os.makedirs(os.path.join(self.folder, "temp"), exist_ok=True)
        temp = os.path.join(self.folder, "temp")
        store_extra = "        limit_rate %d;\n" % rate if rate else ""
        update = ("        include %s;\n" % os.path.abspath(update_snippet)
                  if update_snippet else "")
        passed = passed or {}
        store_paths = "".join(
            "        location = %s {\n            limit_rate_after %d;\n"
            "            limit_rate %d;\n        }\n" % (path, after, per_s)
            for path, (per_s, after) in sorted((paced or {}).items()))
        store_paths += "".join(passing(path, upstream) for path in passed.get(store_port, []))
        update += "".join(passing(path, upstream) for path in passed.get(update_port, []))
        text = f"""# One end-to-end session's servers; see tests/e2e/nginx.py.
daemon off;
worker_processes 1;
# The session's folders are private to root.
user root root;
pid {self.folder}/nginx.pid;
error_log {self.error_log} info;
events {{ worker_connections 64; }}
http {{
    {LOG_FORMAT}
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    default_type application/octet-stream;
    types {{ }}
    server_tokens off;
    server {{
        listen 127.0.0.1:{store_port};
        access_log {self.store_log} quarlix;
        root {os.path.abspath(store_root)};
        location / {{ return 404; }}
        location /quarlix/fw/ {{
{store_extra}        }}
{store_paths}    }}
    server {{
        listen 127.0.0.1:{update_port} ssl;
        ssl_certificate {tls[0]};
        ssl_certificate_key {tls[1]};
        access_log {self.update_log} quarlix;
{update}        location / {{ return 404; }}
    }}
}}
"""
        with open(self.conf, "w") as f:
            f.write(text)

    def start(self):
        for port in (self.store_port, self.update_port):
            if port_open(port):
                raise NginxError("127.0.0.1:%d is already taken (another run?)" % port)
        check = subprocess.run(["nginx", "-t", "-p", self.folder, "-c", self.conf],
                               capture_output=True, text=True, timeout=30)
        if check.returncode != 0:
            raise NginxError("nginx refused its configuration:\n" + check.stderr)
        self.process = subprocess.Popen(["nginx", "-p", self.folder, "-c", self.conf],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.time() + START_TIMEOUT_S
        while not (port_open(self.store_port) and port_open(self.update_port)):
            if self.process.poll() is not None:
                raise NginxError("nginx ended at start: %s"
                                 % self.process.stderr.read().decode(errors="replace"))
            if time.time() > deadline:
                self.stop()
                raise NginxError("nginx did not listen within %d s" % START_TIMEOUT_S)
            time.sleep(0.05)
        return self

    def stop(self):
        if not self.process:
            return
        if self.process.poll() is None:
            # SIGTERM is nginx's fast shutdown: the master ends its workers
            # and then itself, releasing both ports.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_TIMEOUT_S)
        self.process.stderr.close()
        self.process = None

    @staticmethod
    def read_log(path):
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def store_requests(self):
        return self.read_log(self.store_log)

    def update_requests(self):
        return self.read_log(self.update_log)
