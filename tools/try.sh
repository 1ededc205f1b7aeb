#!/usr/bin/env bash
# Runs the real quarlix.exe under Wine in this terminal, against nginx as the
# file store (127.0.0.1:88) and update service (127.0.0.1:443), a real adb
# server and the simulated device, then shows what changed on the device.
# Needs root (ports 88 and 443, the device's chroot). Every stage before the
# program starts says what it does, since the first build takes a while.
#
#   tools/try.sh [--adb real|bridge]
#
# bin\adb.exe is the real Windows adb where this machine runs 32-bit programs
# and the stand-in answered through the bridge elsewhere, unless --adb says.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Quarlix try-it: builds quarlix.exe for this machine, starts its peers, then runs it here."
echo "The first run compiles everything, which can take a minute or more; later runs reuse the build."
# Both take the same --adb, so the store is made for the client that runs.
tools/build-local.sh "$@"
exec python3 tests/e2e/run_e2e.py --interactive --exe build/windows-local/quarlix.exe \
    --store build/local-store --build-dir build/e2e-standin "$@"
