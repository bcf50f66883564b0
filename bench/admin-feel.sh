#!/usr/bin/env bash
# What an administrator feels: `tessaline load demo && tessaline unload demo`
# with a remembered authentication against `sudo launchctl load … && sudo
# launchctl unload …` with sudo's time stamp, typed on a terminal, as an
# administrator (tsauth-admin, in group sudo) and as root; medians of
# interleaved rounds with the shell's own cost taken off
# (bench/admin-feel-rounds.py). Runs as root, inside a private root
# (scripts/private-root.sh) holding the launchctl stand-in, one daemon, the
# set-user-ID tool, authenticator and trampoline, and the host's real sudo:
#   scripts/test-namespace.sh bash -c 'scripts/setup-tests.sh && bench/admin-feel.sh [--before EARLIER-BUILD-DIR] [ROUNDS] [BUILD-DIR]'
# BUILD-DIR (default build/release, the build the package ships) needs the
# targets tessaline_client QuarnHelperTool tessaline-authenticator
# tessaline-trampoline launchctl. With --before, an earlier build's client,
# tool and authenticator (EARLIER-BUILD-DIR/apps/tessaline/tessaline,
# src/QuarnHelperTool, platform/Security/tessaline-authenticator) run in the
# same rounds as this build's (bench/admin-feel-before-after.py), so that a
# change is measured in one run, interleaved.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--before" ]; then
    [ $# -ge 2 ] || { echo "admin-feel.sh: --before needs a build folder" >&2; exit 2; }
    ADMIN_FEEL_BEFORE=$(cd "$2" && pwd)
    export ADMIN_FEEL_BEFORE
    shift 2
fi
before="${ADMIN_FEEL_BEFORE:-}"
rounds="${1:-20}"
build="${2:-$top/build/release}"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libexec=$(cache TESSALINE_LIBEXECDIR)
sysconf=$(cache TESSALINE_SYSCONFDIR)
rundir=$(cache TESSALINE_RUNDIR)
rightsdir=$(cache TESSALINE_RIGHTSDIR)
adminPassword='Tsauth-Admin-9'  # scripts/setup-tests.sh

if [ "${ADMIN_FEEL_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "admin-feel.sh: must run as root" >&2; exit 2; }
    id -u tsauth-admin >/dev/null 2>&1 || {
        echo "admin-feel.sh: user tsauth-admin missing (run scripts/setup-tests.sh)" >&2
        exit 2
    }
    work=$(mktemp -d /tmp/tessaline-admin-feel.XXXXXX)
    chmod 0755 "$work"
    mkdir "$work/daemons"
    cat >"$work/daemons/demo.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>org.tessaline.admin-feel</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sh</string>
		<string>-c</string>
		<string>while :; do sleep 1; done</string>
	</array>
</dict>
</plist>
PLIST
    status=0
    ADMIN_FEEL_INSIDE=1 ADMIN_FEEL_WORK="$work" \
        "$top/scripts/private-root.sh" --launchctl "$build/platform/launchctl/launchctl" \
        --daemons "$work/daemons" --private "$sysconf" --private "$libexec" \
        --private "$rightsdir" -- bash "$0" "$rounds" "$build" || status=$?
    rm -rf "$work"
    exit "$status"
fi
work="$ADMIN_FEEL_WORK"
unset ADMIN_FEEL_INSIDE ADMIN_FEEL_WORK

cleanup() { launchctl unload /Library/LaunchDaemons/demo.plist >/dev/null 2>&1 || true; }
trap cleanup EXIT
# A remembered authentication is used only where the kernel refuses TIOCSTI
# (tessaline-policy(5) says how to set that); this namespace sees the switch
# as set, the host's stays as it is.
mount -t tmpfs -o mode=0755 tessaline-tiocsti /proc/sys/dev/tty
echo 0 >/proc/sys/dev/tty/legacy_tiocsti
mkdir -p "$rundir"
mount -t tmpfs -o mode=0700 tessaline-store "$rundir"
install -o root -g root -m 4755 "$build/platform/Security/tessaline-authenticator" \
    "$libexec/tessaline-authenticator"
install -o root -g root -m 4555 "$build/src/QuarnHelperTool" "$libexec/QuarnHelperTool"
install -o root -g root -m 4755 "$build/platform/Security/tessaline-trampoline" \
    "$libexec/tessaline-trampoline"
install -o root -g root -m 0644 "$build/src/tessaline-rights/QuarnHelperTool.conf" \
    "$rightsdir/QuarnHelperTool.conf"
# The test user runs these; the checkout may sit where only its owner can enter.
install -m 0755 "$build/apps/tessaline/tessaline" "$work/tessaline"
install -m 0755 "$top/bench/admin-feel-rounds.py" "$work/admin-feel-rounds.py"
install -m 0644 "$top/bench/admin_feel_terminal.py" "$work/admin_feel_terminal.py"

if [ -n "$before" ]; then
    # Both builds' programs side by side; the authenticator's compiled-in
    # path gets each build's copy by a bind mount before its line.
    install -o root -g root -m 4555 "$before/src/QuarnHelperTool" "$libexec/QuarnHelperTool.before"
    install -o root -g root -m 4755 "$before/platform/Security/tessaline-authenticator" \
        "$libexec/tessaline-authenticator.before"
    install -o root -g root -m 4755 "$build/platform/Security/tessaline-authenticator" \
        "$libexec/tessaline-authenticator.after"
    install -m 0755 "$before/apps/tessaline/tessaline" "$work/tessaline-before"
    echo "rounds: $rounds (medians, milliseconds, the /bin/true line's time taken off;" \
        "before: $before)"
    for user in tsauth-admin root; do
        python3 "$top/bench/admin-feel-before-after.py" "$user" "$adminPassword" "$rounds" \
            "$libexec/tessaline-authenticator" "$libexec/tessaline-authenticator.before" \
            "$libexec/tessaline-authenticator.after" "$work/tessaline-before" \
            "$libexec/QuarnHelperTool.before" "$work/tessaline" "$libexec/QuarnHelperTool" demo
    done
    exit 0
fi

echo "rounds: $rounds (medians, milliseconds, the /bin/true line's time taken off)"
for user in tsauth-admin root; do
    line=$(python3 "$work/admin-feel-rounds.py" "$user" "$adminPassword" "$rounds" \
        "$work/tessaline" "$libexec/QuarnHelperTool" demo)
    echo "$line"
done
