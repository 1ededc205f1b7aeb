#!/usr/bin/env bash
# Builds quarlix.exe for this machine: the stand-in file store (with our own
# stand-ins for adb and 7-Zip) in build/local-store, its digest manifest, and
# the exe configured with loopback hosts and those pins.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 tests/e2e/run_e2e.py --make-store build/local-store --build-dir build/e2e-standin >/dev/null
cmake --preset windows-local >/dev/null
cmake --build --preset windows-local
