#!/usr/bin/env bash
# Runs every test: the unit tests (ASan + UBSan, scripted platform), then the
# real quarlix.exe cross-built with MinGW and driven under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset native

# A broken Windows build must fail here, not on a user's computer.
cmake --preset windows-dev >/dev/null
cmake --build --preset windows-dev

if [ -f tests/e2e/run_e2e.py ]; then
    python3 tests/e2e/run_e2e.py
fi
