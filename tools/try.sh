#!/usr/bin/env bash
# Runs the real quarlix.exe under Wine in this terminal, against a file store
# on 127.0.0.1:88, an update service on 127.0.0.1:443 and a scripted device,
# then shows what reached the device. Needs root (ports 88 and 443).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build-local.sh >/dev/null
exec python3 tests/e2e/run_e2e.py --interactive --exe build/windows-local/quarlix.exe \
    --store build/local-store --build-dir build/e2e-standin
