"""What every part of the end-to-end harness leans on: where the repository
is, the harness's own failure, loading the maker's tools as modules and
building small Windows programs with MinGW."""

import importlib.machinery
import importlib.util
import os
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def load_tool(path):
    loader = importlib.machinery.SourceFileLoader(os.path.basename(path).replace("-", "_"), path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


fetch_windows_peers = load_tool(os.path.join(REPO, "tools", "fetch-windows-peers"))

COMPILER = "x86_64-w64-mingw32-gcc-posix"
RESOURCE_COMPILER = "x86_64-w64-mingw32-windres"

# No PE time stamp and no symbols: the same source gives the same bytes, so a
# digest pinned into quarlix.exe stays valid when the stand-in is rebuilt.
COMPILE_FLAGS = [
    "-O2", "-static", "-s", "-municode", "-Wall", "-Wextra", "-Werror",
    "-Wl,--no-insert-timestamp",
]


class Failure(Exception):
    pass


def build_pe(source, name, build_dir, libraries=()):
    exe = os.path.join(build_dir, name)
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(source):
        return exe
    os.makedirs(build_dir, exist_ok=True)
    command = [COMPILER] + COMPILE_FLAGS + [source] + list(libraries) + ["-o", exe + ".new"]
    subprocess.run(command, check=True, timeout=300)
    os.replace(exe + ".new", exe)
    return exe


def wait_for(condition, timeout):
    """Polls `condition` until it holds or `timeout` seconds have passed."""
    deadline = time.time() + timeout
    while not condition():
        if time.time() >= deadline:
            return False
        time.sleep(0.2)
    return True
