#!/usr/bin/env bash
# Runs every test: the unit tests (ASan + UBSan, scripted platform), then the
# real quarlix.exe, cross-built with MinGW, driven under Wine, then the release
# tooling. Needs root (the end-to-end file store and update service listen on
# ports 88 and 443).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset native

# libFuzzer targets (clang, ASan + UBSan), each for a bounded time.
tools/run-fuzz.sh 30

# Only the pinned Windows programs (7-Zip, adb) are ever put in place for the
# local store.
python3 tests/tools/test_fetch_windows_peers.py

# The simulated device against the real adb client and server.
python3 tests/e2e/test_adb_device.py

# Also proves that the Windows build is not broken.
tools/build-local.sh

# The maker's publishing tools (the update service is checked through nginx;
# some cases publish the quarlix.exe just built).
python3 tests/tools/test_maker_tools.py
# The signature reading they judge an exe with, on exes signed there.
python3 tests/tools/test_authenticode.py

python3 tests/e2e/run_e2e.py --exe build/windows-local/quarlix.exe --store build/local-store \
    --build-dir build/e2e-standin

# Release: resources read back from the exe, the release preset's refusals and
# two builds compared byte for byte, and the signing tool.
python3 tests/release/check_resources.py build/windows-local/quarlix.exe
python3 tests/release/check_release.py
python3 tests/release/check_sign_release.py
