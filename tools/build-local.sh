#!/usr/bin/env bash
# Builds quarlix.exe for this machine: the stand-in file store (rows 1 to 3
# for the adb client of this machine's end-to-end runs, the real Windows
# 7-Zip that tools/fetch-windows-peers fetched, the UI archives) in
# build/local-store, its digest manifest, and the exe configured with loopback
# hosts and those pins. Says what it is doing as it goes.
#
#   tools/build-local.sh [--adb real|bridge|auto]
#
# The exe pins the store's files, so the adb client is chosen here: by default
# (auto) the real Windows adb where this machine runs 32-bit programs
# (tools/probe-32-bit), the stand-in answered through the bridge elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
adb=auto
if [ "${1:-}" = "--adb" ] && [ -n "${2:-}" ]; then
    adb=$2
    shift 2
fi
if [ $# -ne 0 ]; then
    echo "usage: tools/build-local.sh [--adb real|bridge|auto]" >&2
    exit 2
fi
mkdir -p build
log=build/build-local.log

# The preset publishes the stand-in store (tools/make-file-store) at configure
# time and pins its manifest. Its output goes to the log unless it fails.
started=$SECONDS
printf '==> Publishing the local file store in build/local-store and configuring the build ... '
if ! cmake --preset windows-local "-DQUARLIX_LOCAL_ADB=$adb" >"$log" 2>&1; then
    echo "failed:"
    cat "$log"
    exit 1
fi
echo "done ($((SECONDS - started)) s)"
sed -n 's/^-- Stand-in store in .*, rows 1 to 3 for the /    rows 1 to 3 for the /p' "$log"

started=$SECONDS
echo "==> Compiling quarlix.exe with MinGW-w64 (build/windows-local):"
cmake --build --preset windows-local 2>&1 | sed -u 's/^/    /'
echo "==> build/windows-local/quarlix.exe is ready ($((SECONDS - started)) s)"
