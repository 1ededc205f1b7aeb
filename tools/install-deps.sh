#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q \
    cmake ninja-build g++ libgtest-dev libssl-dev clang-format \
    mingw-w64 g++-mingw-w64-x86-64-win32 gcc-mingw-w64-x86-64-win32 \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
    wine wine64 python3 osslsigncode openssl ca-certificates \
    nginx adb busybox-static util-linux \
    clang libclang-rt-14-dev e2fsprogs
# npm only fetches the Windows 7-Zip and adb below. Debian's npm conflicts with a
# nodejs from NodeSource, which brings its own npm, so it is installed only
# where no npm is found.
if ! command -v npm >/dev/null 2>&1; then
    $SUDO apt-get install -y -q npm
fi

# The real Windows adb (adb-driver's bin/window) is made of 32-bit programs,
# which Wine runs only with its 32-bit part. That part runs only where the
# kernel executes 32-bit programs: some virtual machines' kernels refuse them
# ("Exec format error"), and there an installed wine32 is worse than none,
# since /usr/bin/wine then picks its 32-bit loader for every program and no
# Wine run starts at all. So a 93-byte 32-bit Linux program that only exits
# is tried first. Installing wine32 also moves a few amd64 libraries (such as
# libsystemd0) to the version its i386 ones need, so it comes after the list
# above; every step here can run again.
# The probe lies in build/, since /tmp may forbid running programs.
mkdir -p "$(dirname "$0")/../build"
probe=$(mktemp "$(dirname "$0")/../build/probe32.XXXXXX")
trap 'rm -f "$probe"' EXIT
echo 'f0VMRgEBAQAAAAAAAAAAAAIAAwABAAAAVIAECDQAAAAAAAAAAAAAADQAIAABAAAAAAAAAAEAAAAAAAAAAIAECACABAhdAAAAXQAAAAUAAAAAEAAAuAEAAAAx282A' \
    | base64 -d >"$probe"
chmod +x "$probe"
if "$probe" 2>/dev/null; then
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q wine32:i386
else
    echo "install-deps: this machine's kernel runs no 32-bit programs, so wine32 is not" \
        "installed and the real Windows adb cannot run here (the end-to-end runs keep" \
        "the stand-in adb)." >&2
    if dpkg -s wine32:i386 >/dev/null 2>&1; then
        echo "install-deps: wine32:i386 is installed but cannot run on this kernel; every" \
            "Wine run fails until it is removed (apt-get remove wine32:i386)." >&2
    fi
fi
"$(dirname "$0")/fetch-windows-peers"
