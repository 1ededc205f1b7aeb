"""Checks of the harness itself: the stand-in and the bridge, and the real
7-Zip, each run through Wine's cmd.exe."""

import io
import json
import os
import re
import zipfile

from e2e_adb import probe_adb
from e2e_checks import Checks
from e2e_program import DOWNLOAD_LINE, USER_AGENT
from e2e_store import damaged_zip
from e2e_wine import windows_path


def scenario_standin_through_cmd(run):
    """The stand-in and the bridge carry command line, arguments, output,
    error output and exit status through Wine's cmd.exe unchanged."""
    c = Checks()
    sed = "bin\\adb shell \"sed -i 's/a+b/c/g' `grep -rl . /etc_ro/default/`\""
    download = DOWNLOAD_LINE
    s = run.session("standin_through_cmd", store_status={"/quarlix/fw/mod/slm3_zte_mifi": 404})
    absolute_c = windows_path(os.path.join(s.work, "got", "c.tmp"))
    # Each line is followed by its status, so a status that does not come
    # through shows up as the wrong number in the list below.
    lines = [
        (sed, "0"),
        ("bin\\adb fail 7 >nul 2>&1", "7"),
        ("bin\\adb fail 3", "3"),
        ("for /f \"delims=\" %%L in ('bin\\adb devices') do echo piped=[%%L]", None),
        (download % ("http://127.0.0.1:88/quarlix/fw/bin/AdbWinApi.dll", "got\\a.tmp"), "0"),
        (download % ("http://127.0.0.1:88/quarlix/fw/mod/slm3_zte_mifi", "got\\b.tmp"), "1"),
        (download % ("https://127.0.0.1/quarlix/fw/bin/7z.exe", absolute_c), "1"),
        (download.replace("Quarlix/1.0", "Other/1.0") % ("http://127.0.0.1:88/x", "got\\d.tmp"),
         "64"),
        ("timeout /t 0 /nobreak >nul", "0"),
        ("timeout /t two >nul 2>&1", "1"),
    ]
    batch = ["@echo off"]
    for text, status in lines:
        batch.append(text)
        if status is not None:
            batch.append("echo status=%errorlevel%")
    batch.append("exit /b 5")
    with s:
        s.bridge.adb = probe_adb
        s.put_runtime_files(["bin\\adb.exe"])
        os.makedirs(os.path.join(s.work, "got"))
        with open(os.path.join(s.work, "check.bat"), "wb") as f:
            f.write(("\r\n".join(batch) + "\r\n").encode())
        console = s.start(["cmd", "/c", "check.bat"])
        status, _rest = console.wait_end()
    stdout = console.transcript()
    stderr = bytes(console.errors).decode("utf-8", "replace")
    c.equal("exit status of cmd.exe through wine", status, 5)
    c.equal("statuses", re.findall(r"status=(\d+)", stdout),
            [want for _text, want in lines if want is not None])
    probes = [json.loads(m) for m in re.findall(r"^PROBE (\{.*\})\r$", stdout, re.M)]
    c.equal("what adb received, output on the console", probes, [
        {"cmdline": sed,
         "argv": ["bin\\adb", "shell", "sed -i 's/a+b/c/g' `grep -rl . /etc_ro/default/`"]},
        {"cmdline": "bin\\adb fail 3", "argv": ["bin\\adb", "fail", "3"]},
    ])
    piped = [json.loads(m) for m in re.findall(r"^piped=\[PROBE (\{.*\})\]\r$", stdout, re.M)]
    c.equal("what a read pipe of cmd.exe got from adb", [p["argv"] for p in piped],
            [["bin\\adb", "devices"]])
    c.equal("error output on the console", re.findall(r"probe stderr \S+", stderr),
            ["probe stderr shell", "probe stderr fail", "probe stderr devices"])
    c.equal("downloaded over HTTP", s.read("got\\a.tmp"), s.files["bin\\AdbWinApi.dll"])
    # Left on purpose, so that the program's own clean-up is what a scenario sees.
    c.equal("target of a failed download", s.read("got\\b.tmp"), b"")
    c.equal("file store requests",
            [(r["path"], r["user_agent"], r["status"]) for r in s.store.requests],
            [("/quarlix/fw/bin/AdbWinApi.dll", USER_AGENT, 200),
             ("/quarlix/fw/mod/slm3_zte_mifi", USER_AGENT, 404)])
    c.equal("update service requests",
            [(r["path"], r["user_agent"], r["status"]) for r in s.update.requests],
            [("/quarlix/fw/bin/7z.exe", USER_AGENT, 404)])
    c.equal("download targets as mapped", [p.get("path") for p in s.calls("powershell")],
            [os.path.join(s.work, "got", n) for n in ("a.tmp", "b.tmp", "c.tmp")] + [None])
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures


def scenario_seven_zip_through_cmd(run):
    """The real 7-Zip for Windows, run through Wine's cmd.exe the way the
    flash runs it: status 0 and the whole folder for a good archive; status 2
    and nothing for a missing one; status 2 for an archive cut off in its
    last member, which still leaves the members before the cut whole and the
    cut one with the bytes before the cut."""
    c = Checks()
    good = run.store["mod\\slm3_mmi.zip"]
    damaged = damaged_zip("slm3")
    cases = [("mod\\slm3_mmi.zip", "0"), ("mod\\missing.zip", "2"), ("mod\\damaged.zip", "2")]
    batch = ["@echo off"]
    for number, (archive, _status) in enumerate(cases):
        # Each unpack's folder is put aside, so the next one starts without.
        batch += ["bin\\7z x -y %s >nul 2>&1" % archive, "echo status=%errorlevel%",
                  "if exist mmi ren mmi left%d" % number]
    batch.append("exit /b 5")
    with run.session("seven_zip_through_cmd") as s:
        s.put_runtime_files(["bin\\7z.exe", "mod\\slm3_mmi.zip"])
        with open(os.path.join(s.work, "mod", "damaged.zip"), "wb") as f:
            f.write(damaged)
        with open(os.path.join(s.work, "check.bat"), "wb") as f:
            f.write(("\r\n".join(batch) + "\r\n").encode())
        console = s.start(["cmd", "/c", "check.bat"])
        status, _rest = console.wait_end()
    stdout = console.transcript()
    c.equal("exit status of cmd.exe through wine", status, 5)
    c.equal("statuses", re.findall(r"status=(\d+)", stdout), [want for _a, want in cases])
    c.true("nothing of 7-Zip's redirected output on the console",
           "7-Zip" not in stdout + bytes(console.errors).decode("utf-8", "replace"))
    c.equal("7-Zip started from bin as typed", s.tool_starts(),
            [("7z", "bin\\7z x -y %s  " % archive) for archive, _status in cases])

    def left(folder):
        files = {}
        for path in sorted(s.tree()):
            if path.startswith(folder + "/") and os.path.isfile(os.path.join(s.work, path)):
                files[path[len(folder) + 1:]] = s.read(path)
        return files

    with zipfile.ZipFile(io.BytesIO(good)) as archive:
        whole = {name[len("mmi/"):]: archive.read(name) for name in archive.namelist()
                 if not name.endswith("/")}
    c.equal("unpacked from the good archive", left("left0"), whole)
    c.true("nothing unpacked from the missing archive", not any(
        p.startswith("left1") for p in s.tree()))
    with zipfile.ZipFile(io.BytesIO(good)) as archive:
        last = archive.infolist()[-1]
    cut = last.filename[len("mmi/"):]
    kept = len(damaged) - (last.header_offset + 30 + len(last.filename.encode()))
    c.equal("left by the cut-off archive", left("left2"),
            dict(whole, **{cut: whole[cut][:kept]}))
    c.true("processes of the prefix ended", not s.left_running)
    return c.failures
