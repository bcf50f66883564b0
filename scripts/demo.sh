#!/usr/bin/env bash
# The whole chain on one machine, as root: installs what Tessaline needs,
# builds it, installs the helper tool set-user-ID root with its helper
# programs, then, inside a private mount namespace (the host's /bin, /usr/bin
# and /Library stay unchanged), loads a sample daemon through the command-line
# client, shows it running, unloads it and shows it gone.
#
# The client runs as root: root holds the tool's right without a password
# prompt, so the demo runs unattended. The path is the one every user takes:
# tessaline -> the set-user-ID tool -> the right -> sudo -> launchctl.
#
# TESSALINE_SKIP_DEPS=1 skips the package installation (already done).
# TESSALINE_DEMO_PREFIX installs somewhere other than /usr/local (the tool's
# paths are compiled in, so the prefix is fixed at build time).
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"

step() { printf '\n==== %s\n' "$*"; }

[ "$(id -u)" -eq 0 ] || { echo "demo.sh: run me as root (sudo scripts/demo.sh)" >&2; exit 2; }

if [ "${TESSALINE_SKIP_DEPS:-0}" != 1 ]; then
    step "Installing the packages Tessaline needs"
    scripts/install-deps.sh
fi

step "Building (build/demo, release, no tests)"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTESSALINE_PREFIX="${TESSALINE_DEMO_PREFIX:-/usr/local}" \
    -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=OFF >/dev/null
cmake --build build/demo -j2

step "Installing the tool set-user-ID root, the client and the helper programs"
cmake --install build/demo >/dev/null
libexec=$(sed -n 's/^TESSALINE_LIBEXECDIR:PATH=//p' build/demo/CMakeCache.txt)
bindir=$(sed -n 's/^TESSALINE_BINDIR:PATH=//p' build/demo/CMakeCache.txt)
tool="$libexec/QuarnHelperTool"
chown root:root "$tool"
chmod 4555 "$tool"
ls -l "$tool" "$bindir/tessaline" "$libexec/launchctl"

work=$(mktemp -d /tmp/tessaline-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/daemons"
cat >"$work/daemons/demo.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.example.tessaline.demo</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sh</string>
		<string>-c</string>
		<string>echo "demo daemon started as $(id -un)"; while :; do sleep 1; done</string>
	</array>
	<key>StandardOutPath</key>
	<string>/run/tessaline-demo.log</string>
</dict>
</plist>
PLIST

# The steps inside the namespace.
cat >"$work/steps.sh" <<'STEPS'
set -u
client="$1"
label=com.example.tessaline.demo
step() { printf '\n==== %s\n' "$*"; }
# launchctl runs after the tool has answered (the command does not wait for
# sudo), so wait until the job shows up in, or leaves, launchctl's list.
wait_for() {
    for _ in $(seq 1 50); do
        if launchctl list | grep -q "$label"; then [ "$1" = loaded ] && return 0
        else [ "$1" = gone ] && return 0; fi
        sleep 0.1
    done
    return 1
}
failed=0

step "The sample daemon: /Library/LaunchDaemons/demo.plist"
ls -l /Library/LaunchDaemons
step "tessaline load demo"
"$client" load demo || failed=1
wait_for loaded || { echo "the daemon did not appear"; failed=1; }

step "The daemon is running (launchctl list, ps)"
launchctl list
pid=$(launchctl list | awk -v l="$label" '$3 == l { print $1 }')
ps -o pid,user,args -p "$pid" || failed=1
sleep 0.3
cat /run/tessaline-demo.log

step "tessaline unload demo"
"$client" unload demo || failed=1
wait_for gone || { echo "the daemon is still loaded"; failed=1; }

step "The daemon is gone"
launchctl list
# A zombie (state Z) has ended; it only waits for its parent to collect it.
state=$(ps -o stat= -p "$pid" 2>/dev/null || true)
case "$state" in
    "" | Z*) echo "process $pid no longer runs" ;;
    *) echo "process $pid still runs"; failed=1 ;;
esac

step "A request the tool refuses: tessaline load ../etc/passwd"
"$client" load ../etc/passwd
echo "(exit status $?: the command's Status is paramErr, nothing was run)"

if [ "$failed" = 0 ]; then step "Demo finished: the daemon was started and stopped"; else step "Demo FAILED"; fi
exit "$failed"
STEPS

step "Entering a private mount namespace"
scripts/private-root.sh --launchctl "$libexec/launchctl" --daemons "$work/daemons" -- \
    bash "$work/steps.sh" "$bindir/tessaline"
