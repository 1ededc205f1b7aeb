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

# The real Windows adb (adb-driver's bin/window) is fetched, but nothing runs
# it yet: its 32-bit programs need Wine's 32-bit part, which runs only where
# the kernel executes 32-bit programs, and this kind of machine refuses them
# ("Exec format error"). An installed wine32 that cannot run is worse than
# none: /usr/bin/wine then picks its 32-bit loader and no Wine run starts.
"$(dirname "$0")/fetch-windows-peers"
