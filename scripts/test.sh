#!/usr/bin/env bash
# Installs, builds and runs every test: the default build, the UBSan build and
# the release build (each runs every test, the whole-process ones included),
# the ASan+UBSan build (in-process tests only: ASan cannot run inside the
# tool's 6 MiB data limit),
# a short libFuzzer run of every fuzz target, and last the Debian package's
# end-to-end test (tests/package/end-to-end.sh). Needs root.
#
# The builds and tests run inside scripts/test-namespace.sh, so the test users
# and the PAM service file exist only there; afterwards the host's user and
# group databases are checked to be exactly as before.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

if [ "${1:-}" != --inside ]; then
    scripts/install-deps.sh
    scripts/check-format.sh
    user_databases() { cat /etc/passwd /etc/group /etc/shadow /etc/gshadow | sha256sum; }
    before=$(user_databases)
    status=0
    FUZZ_SECONDS="$FUZZ_SECONDS" scripts/test-namespace.sh "$0" --inside || status=$?
    if [ "$status" = 0 ]; then
        # Last, so that a failure here leaves the rest of the run readable:
        # build the Debian package as an ordinary user, install it, load and
        # unload a daemon as an administrator at a terminal, purge it (in a
        # private layer over the host's file system, which stays unchanged).
        echo "==== Debian package end to end"
        tests/package/end-to-end.sh || status=$?
    fi
    if [ "$(user_databases)" != "$before" ]; then
        echo "==== the tests changed the host's user or group database" >&2
        exit 1
    fi
    [ "$status" = 0 ] || exit "$status"
    echo "==== all tests passed"
    exit 0
fi

scripts/setup-tests.sh

# The release build (the demo's and the package's flags) runs every test too:
# GCC's optimiser warns about things the debug builds never see, and
# fortified or inlined calls behave differently under test.
for preset in default ubsan sanitize release; do
    echo "==== build and test: $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset"
    ctest --preset "$preset" --timeout 600
done

echo "==== fuzz ($FUZZ_SECONDS s per target)"
cmake --preset fuzz
cmake --build --preset fuzz
scripts/fuzz.sh "$FUZZ_SECONDS"
