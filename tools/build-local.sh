#!/usr/bin/env bash
# Builds quarlix.exe for this machine: the stand-in file store (our stand-in
# for adb, the real Windows 7-Zip that tools/fetch-windows-peers fetched, the UI
# archives) in build/local-store, its digest manifest, and the exe configured
# with loopback hosts and those pins. Says what it is doing as it goes.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/build-local.log

# The preset publishes the stand-in store (tools/make-file-store) at configure
# time and pins its manifest. Its output goes to the log unless it fails.
started=$SECONDS
printf '==> Publishing the local file store in build/local-store and configuring the build ... '
if ! cmake --preset windows-local >"$log" 2>&1; then
    echo "failed:"
    cat "$log"
    exit 1
fi
echo "done ($((SECONDS - started)) s)"

started=$SECONDS
echo "==> Compiling quarlix.exe with MinGW-w64 (build/windows-local):"
cmake --build --preset windows-local 2>&1 | sed -u 's/^/    /'
echo "==> build/windows-local/quarlix.exe is ready ($((SECONDS - started)) s)"
