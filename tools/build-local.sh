#!/usr/bin/env bash
# Builds quarlix.exe for this machine: the stand-in file store (with our own
# stand-ins for adb and 7-Zip) in build/local-store, its digest manifest, and
# the exe configured with loopback hosts and those pins.
set -euo pipefail
cd "$(dirname "$0")/.."
# The preset publishes the stand-in store (tools/make-file-store) at configure
# time and pins its manifest.
cmake --preset windows-local >/dev/null
cmake --build --preset windows-local
