#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz for the given number of seconds,
# starting from its seed corpus (fuzz/<area>/corpus/<target>).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shopt -s nullglob
found=0
for target in build/fuzz/fuzz/*/fuzz_*; do
    [ -x "$target" ] || continue
    found=1
    name=$(basename "$target")
    area=$(basename "$(dirname "$target")")
    seeds="fuzz/$area/corpus/$name"
    work=$(mktemp -d)
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
    echo "-- $name"
    "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$work"
    rm -rf "$work"
done
[ "$found" = 1 ] || echo "no fuzz targets built"
