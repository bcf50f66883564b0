#!/usr/bin/env bash
# Installs, builds and runs every test: the default build, the UBSan build
# (both run every test, the whole-process ones included), the ASan+UBSan build
# (in-process tests only: ASan cannot run inside the tool's 6 MiB data limit),
# a short libFuzzer run of every fuzz target, and last the Debian package's
# end-to-end test (tests/package/end-to-end.sh). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

scripts/install-deps.sh
scripts/check-format.sh
scripts/setup-tests.sh

for preset in default ubsan sanitize; do
    echo "==== build and test: $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset"
    ctest --preset "$preset" --timeout 600
done

echo "==== fuzz ($FUZZ_SECONDS s per target)"
cmake --preset fuzz
cmake --build --preset fuzz
scripts/fuzz.sh "$FUZZ_SECONDS"

# Last, so that a failure here leaves the rest of the run readable: build the
# Debian package as an ordinary user, install it, load and unload a daemon as
# an administrator at a terminal, purge it (in a private layer over the
# host's file system, which stays unchanged).
echo "==== Debian package end to end"
tests/package/end-to-end.sh
echo "==== all tests passed"
