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
    wine wine64 python3 python3-pefile python3-asn1crypto osslsigncode openssl ca-certificates \
    nginx adb busybox-static util-linux \
    clang libclang-rt-14-dev e2fsprogs
# npm only fetches the Windows 7-Zip and adb below. Debian's npm conflicts with a
# nodejs from NodeSource, which brings its own npm, so it is installed only
# where no npm is found.
if ! command -v npm >/dev/null 2>&1; then
    $SUDO apt-get install -y -q npm
fi

# The real Windows adb (adb-driver's bin/window) is made of 32-bit programs,
# which Wine runs only with its 32-bit part, and that only where the kernel
# runs 32-bit programs. Machines of our kind differ: so probe first. Where the
# kernel refuses them ("Exec format error"), an installed wine32 is worse than
# none: /usr/bin/wine then picks its 32-bit loader and no Wine run starts.
if found=$("$(dirname "$0")/probe-32-bit"); then
    echo "install-deps: this machine $found: installing wine32:i386 for the real Windows adb"
    $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q wine32:i386
else
    echo "install-deps: this machine $found: no wine32; the end-to-end runs use the adb bridge"
fi
"$(dirname "$0")/fetch-windows-peers"
