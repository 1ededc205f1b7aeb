#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan; preset "fuzz", build/fuzz)
# and runs each from its seed corpus for a bounded time, default 30 s:
#   tools/run-fuzz.sh [seconds per target]   (or QUARLIX_FUZZ_SECONDS)
# New inputs go to a temporary folder, so the committed seeds stay as they are;
# tests/fuzz/<target>.dict, where there is one, is handed over as dictionary.
# A failing input is kept in build/fuzz/artifacts/ and the run fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${QUARLIX_FUZZ_SECONDS:-30}}"
targets=(scan menu update_script)

# The build is quiet unless it fails; then its output says why.
build_log="$(mktemp)"
if ! { cmake --preset fuzz && cmake --build --preset fuzz; } >"$build_log" 2>&1; then
    tail -n 60 "$build_log"
    echo "building the fuzz targets FAILED" >&2
    rm -f "$build_log"
    exit 1
fi
rm -f "$build_log"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts

for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    log="$work/$target.log"
    # A target's dictionary holds the pieces a mutation would hardly guess.
    dictionary=()
    if [[ -f "tests/fuzz/$target.dict" ]]; then
        dictionary=(-dict="tests/fuzz/$target.dict")
    fi
    if ! build/fuzz/tests/fuzz/"${target}_fuzz" -max_total_time="$seconds" -max_len=4096 \
        "${dictionary[@]}" \
        -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/${target}-" \
        "$work/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzz target $target FAILED; input kept in build/fuzz/artifacts/" >&2
        exit 1
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz target $target: ${runs} executions in ${seconds} s, no failure"
done
