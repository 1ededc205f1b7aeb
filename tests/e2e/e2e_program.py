"""What quarlix.exe, as built for this machine, must do, as the scenarios
check it: its peers' addresses, its runtime file table and download line, the
texts it prints and the command lines of its two flash profiles."""

FILE_STORE_PORT = 88
UPDATE_PORT = 443
USER_AGENT = "Quarlix/1.0"
EDITION = "ADOL_TO_M3"
VERSION_NOW = "2025.12.02"
# What the update service offers when a scenario serves an update.
NEWER_VERSION = "2026.01.15"
# The same two versions as their version resources' four numbers, as the
# hand-over record "quarlix_update.pending" holds them.
FILE_VERSION_NOW = "2025.12.2.0"
NEWER_FILE_VERSION = "2026.1.15.0"
VERSION_CHECK = "/quarlix/fw/vercheck.php?dev=%s&ver=%s" % (EDITION, VERSION_NOW)
# quarlix.exe is built to trust this signer name only.
PUBLISHER = "Tolvenar"

# The runtime file table: local path, path on the file store.
RUNTIME_FILES = [
    ("bin\\adb.exe", "/quarlix/fw/bin/adb.exe"),
    ("bin\\AdbWinApi.dll", "/quarlix/fw/bin/AdbWinApi.dll"),
    ("bin\\AdbWinUsbApi.dll", "/quarlix/fw/bin/AdbWinUsbApi.dll"),
    ("bin\\7z.exe", "/quarlix/fw/bin/7z.exe"),
    ("mod\\slm3_zte_mifi", "/quarlix/fw/mod/slm3_zte_mifi"),
    ("mod\\slm3_mmi.zip", "/quarlix/fw/mod/slm3_mmi.zip"),
    ("mod\\adol_zte_mifi", "/quarlix/fw/mod/adol_zte_mifi"),
    ("mod\\adol_mmi.zip", "/quarlix/fw/mod/adol_mmi.zip"),
]

DOWNLOAD_LINE = (
    "powershell -Command \"$wc=New-Object Net.WebClient;"
    "$wc.Headers.Add('User-Agent','Quarlix/1.0');$wc.DownloadFile('%s', '%s')\" >nul 2>&1"
)

# Console texts, as the program must print them.
RULE = "=" * 68
PAUSE_OFFLINE = "\n如果您的设备当前没有联网，请断开与电脑的连接，按任意键继续......"
CHECKING_FILES = "正在检查文件......"
FILES_CHECKED = "文件检查完成"
PAUSE_CONNECT = "\n请通过USB将您的设备与电脑连接并确定已开机，按任意键继续......"
CHECKING_ADB = "正在检测 ADB 连接状态......"
ADB_CONNECTED = "[成功]ADB已连接设备"
ADB_MISSING = "[错误]ADB未检测到设备"
ADB_ADVICE = "请确认设备已通过USB连接电脑并开机"
RETRY = "按任意键重新检测"
ADB_MULTIPLE = "[错误]ADB检测到多台设备"
ADB_MULTIPLE_ADVICE = "请只连接需要刷机的设备，断开其他手机或模拟器"
MENU = "\n请输入要继续的操作:\n1. 刷成信翼M3屏幕UI\n2. 刷回a豆M2屏幕UI\n3. 退出程序\n"
MENU_PROMPT = "\n请输入选择 (1 或 2 或 3): "
M3_HEADING = "\n华硕a豆M2刷成信翼M3屏幕UI，显示流量及按键切卡"
M3_DONE = "\n已完成，设备自动重启，请用按键切换一遍eSim/Sim"
M2_HEADING = "\n华硕a豆M2刷回a豆M2屏幕UI"
M2_DONE = "\n已完成，设备自动重启"
EXIT_PROMPT = "\n按任意键退出"
# What a flash prints after its heading when the reboot command failed and
# adb no longer lists the device: it may have taken the reboot and dropped
# USB, or have been lost before the last steps took effect.
REBOOT_OUTCOME_UNKNOWN = (
    "\n[警告]无法确认刷机是否完成，设备在最后一步断开了连接",
    "请等设备重新开机后，重新运行本程序，再选一次同样的数字",
)
# What a flash prints after its heading when 7-Zip cannot unpack the UI
# archive (or the folder cannot be written): nothing has reached the device.
UNPACK_FAILED = (
    "\n[错误]无法在当前文件夹解压界面文件，设备未做任何改动",
    "请确认当前文件夹可以写入，然后重新运行本程序",
)

# The program's log in the working folder, and where a full one goes.
LOG_FILE = "quarlix.log"
OLD_LOG_FILE = "quarlix.log.1"

# Written with the update script; read (and removed) at the next start.
HAND_OVER_RECORD = "quarlix_update.pending"
INSTALLER_FILE = "quarlix_installer.tmp"

SIGNATURE_WARNING = "[警告]新版本程序签名校验未通过，已跳过更新"
LOCATION_WARNING = "[警告]无法在程序所在位置完成更新，已跳过更新"

PAGETAB_ADOL = "mmi_show_pagetab=page1+page3"
PAGETAB_M3 = "mmi_show_pagetab=page0+page1+page2+page3+page4+page5"

# Run in the Windows folder (as "Run as administrator" starts it), the
# program stops right after the banner with these two lines.
WINDOWS_FOLDER_REFUSED = (
    "[错误]程序不能在Windows系统文件夹中运行",
    "请把程序放到一个普通文件夹（例如 D:\\Quarlix）中直接双击运行，不要以管理员身份运行",
)

# Started from inside a zip, the program is a copy in the temp folder.
TEMP_FOLDER_REFUSED = (
    "[错误]请先把压缩包解压到一个文件夹，再运行解压出来的 quarlix.exe",
    "现在程序在临时文件夹里运行，下载的文件会找不到",
)


def flash_profile(files, pagetab_from, pagetab_to):
    """A flash profile's eleven command lines, and the arguments each outside
    program must receive (the C runtime's split of what cmd.exe hands over).
    Steps 4 and 7 are cmd.exe built-ins and reach no program. The two
    profiles differ only in their files ("slm3" or "adol") and in the
    page-tab line they change."""
    edit = "sed -i 's/%s/%s/g' `grep -rl . /etc_ro/default/`" % (pagetab_from, pagetab_to)
    nv_set = "nv set " + pagetab_to
    rows = [
        (1, 'bin\\adb shell "mount -o remount,rw /"',
         ["bin\\adb", "shell", "mount -o remount,rw /"]),
        (2, "bin\\adb push  mod\\%s_zte_mifi /sbin/zte_mifi" % files,
         ["bin\\adb", "push", "mod\\%s_zte_mifi" % files, "/sbin/zte_mifi"]),
        (3, 'bin\\adb shell "chmod 755 /sbin/zte_mifi"',
         ["bin\\adb", "shell", "chmod 755 /sbin/zte_mifi"]),
        (4, "rd /s /q mmi", None),
        (5, "bin\\7z x -y mod\\%s_mmi.zip" % files,
         ["bin\\7z", "x", "-y", "mod\\%s_mmi.zip" % files]),
        (6, "bin\\adb push mmi /etc_ro/", ["bin\\adb", "push", "mmi", "/etc_ro/"]),
        (7, "rd /s /q mmi", None),
        (8, 'bin\\adb shell "%s"' % edit, ["bin\\adb", "shell", edit]),
        (9, 'bin\\adb shell "%s"' % nv_set, ["bin\\adb", "shell", nv_set]),
        (10, 'bin\\adb shell "nv save"', ["bin\\adb", "shell", "nv save"]),
        (11, 'bin\\adb shell "reboot"', ["bin\\adb", "shell", "reboot"]),
    ]
    return [(step, text + " >nul 2>&1", argv) for step, text, argv in rows]


M3_FLASH = flash_profile("slm3", PAGETAB_ADOL, PAGETAB_M3)
M2_FLASH = flash_profile("adol", PAGETAB_M3, PAGETAB_ADOL)

# The order a flash runs its steps in: the two on the computer first, so that a
# folder that cannot be written or an archive that does not unpack leaves the
# device untouched, then the device steps (step 7 clears mmi after the push).
FLASH_RUN_ORDER = (4, 5, 1, 2, 3, 6, 7, 8, 9, 10, 11)


def in_run_order(table, last=11):
    """The rows of a flash table, in the order the flash runs them, up to and
    with step `last`."""
    rows = {row[0]: row for row in table}
    return [rows[step] for step in FLASH_RUN_ORDER[:FLASH_RUN_ORDER.index(last) + 1]]


def as_child_sees(line):
    """The command line a program receives from Wine's cmd.exe for `line`.

    cmd.exe takes each redirection out of the line but leaves the blank before
    it, so "X >nul 2>&1" reaches the program as "X" and two blanks."""
    assert line.endswith(" >nul 2>&1"), line
    return line[: -len(" >nul 2>&1")] + "  "
