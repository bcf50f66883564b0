#!/usr/bin/env bash
# The whole chain on one machine, as root: installs what Tessaline needs,
# builds it, installs the helper tool set-user-ID root with its helper
# programs, then, inside a private mount namespace (the host's /bin, /usr/bin
# and /Library stay unchanged), loads a sample daemon through the command-line
# client, shows it running, unloads it and shows it gone. When polkitd is
# installed, a last step does the same as an administrator without a terminal,
# authorized through polkit (a private bus, polkitd and a test agent).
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
    -DCMAKE_INSTALL_PREFIX="${TESSALINE_DEMO_PREFIX:-/usr/local}" \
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
client="$1" tool="${2:-}" agent="${3:-}" actions="${4:-}"
label=com.example.tessaline.demo
step() { printf '\n==== %s\n' "$*"; }
failed=0

step "The sample daemon: /Library/LaunchDaemons/demo.plist"
ls -l /Library/LaunchDaemons
# The client waits for sudo and launchctl: once it has said "loaded demo",
# the daemon runs.
step "tessaline load demo"
"$client" load demo || failed=1

step "The daemon is running (tessaline status, launchctl list, ps)"
"$client" status demo || failed=1
launchctl list
pid=$(launchctl list | awk -v l="$label" '$3 == l { print $1 }')
ps -o pid,user,args -p "$pid" || failed=1
sleep 0.3
cat /run/tessaline-demo.log

step "tessaline unload demo"
"$client" unload demo || failed=1

step "The daemon is gone"
"$client" status demo && failed=1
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

step "A daemon that does not exist: tessaline load nosuch"
"$client" load nosuch
echo "(exit status $?: launchctl's reason, then the client's sentence and Status)"

# ---- Optional: the same load from a desktop, through polkit ------------------
# A private system bus and polkitd (this namespace only), the installed
# action, a demo administrator with a random password (removed again) and the
# project's test agent answering for the person at the desktop.
agentPid="" busPid="" polkitdPid=""
polkit_step() {
    local user=tessaline-demo-admin password app
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    useradd -M -s /usr/sbin/nologin -G sudo "$user" || return 1
    # Nothing of this step outlives the demo, even when it is interrupted.
    trap 'kill $agentPid $polkitdPid $busPid 2>/dev/null; userdel tessaline-demo-admin 2>/dev/null' EXIT
    echo "$user:$password" | chpasswd
    mkdir -p /run/dbus
    sed -e '/<fork\/>/d' -e '/<standard_system_servicedirs\/>/d' -e '/<servicehelper>/d' \
        -e '/<pidfile>/d' -e '/<syslog\/>/d' \
        -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' \
        /usr/share/dbus-1/system.conf >/run/demo-bus.conf
    mount -t tmpfs -o mode=0755 demo-actions /usr/share/polkit-1/actions
    cp "$actions"/tessaline.rights.*.policy /usr/share/polkit-1/actions/
    dbus-daemon --config-file=/run/demo-bus.conf --nofork --nopidfile >/dev/null 2>&1 &
    busPid=$!
    while [ ! -S /run/dbus/system_bus_socket ]; do sleep 0.05; done
    /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
    polkitdPid=$!
    until dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
        grep -q 'boolean true'; do
        sleep 0.05
    done
    mkfifo -m 0666 /run/demo-go
    setsid setpriv --reuid="$user" --regid="$user" --init-groups -- \
        sh -c 'read go <"$1"; shift; exec "$@"' sh /run/demo-go "$client" --tool "$tool" load demo \
        </dev/null &
    app=$!
    "$agent" "$app" password "$user" "$password" >/run/demo-agent.out 2>&1 &
    agentPid=$!
    until grep -q '^ready$' /run/demo-agent.out; do sleep 0.05; done
    echo "$user (group sudo, no terminal) runs: tessaline load demo"
    echo go >/run/demo-go
    wait "$app" || failed=1
    echo "What the agent was asked (the desktop's password dialog):"
    sed -n 's/^request /  /p' /run/demo-agent.out
    launchctl list | grep -q "$label" || { echo "the daemon did not appear"; failed=1; }
    launchctl list
    "$client" unload demo >/dev/null || failed=1
    ! launchctl list | grep -q "$label" || failed=1
    kill "$agentPid" "$polkitdPid" "$busPid" 2>/dev/null
    wait "$agentPid" "$polkitdPid" "$busPid" 2>/dev/null
    userdel "$user"
    trap - EXIT
    return 0
}
if [ -n "$agent" ] && [ -x /usr/lib/polkit-1/polkitd ] && command -v dbus-daemon >/dev/null &&
    ! id -u tessaline-demo-admin >/dev/null 2>&1; then
    step "From a desktop, without a terminal: an administrator's load authorized through polkit"
    polkit_step || failed=1
else
    step "(polkit step skipped: polkitd, dbus-daemon or the agent is not available)"
fi

if [ "$failed" = 0 ]; then step "Demo finished: the daemon was started and stopped"; else step "Demo FAILED"; fi
exit "$failed"
STEPS

# The polkit step's agent (the tests' own), when libpolkit-agent-1 is there.
agent=""
if pkg-config --exists polkit-agent-1 2>/dev/null &&
    cc -o "$work/TestAgent" tests/polkit/TestAgent.c $(pkg-config --cflags --libs polkit-agent-1); then
    agent="$work/TestAgent"
fi
# The polkit actions the install wrote (into polkitd's own folder for the
# system's prefixes, else below the prefix), copied aside: the namespace
# mounts an empty folder over polkitd's.
actions="$work/actions"
mkdir "$actions"
grep '/polkit-1/actions/tessaline\.rights\..*\.policy$' build/demo/install_manifest.txt |
    while IFS= read -r policy; do cp "$policy" "$actions/"; done

step "Entering a private mount namespace"
scripts/private-root.sh --launchctl "$libexec/launchctl" --daemons "$work/daemons" -- \
    bash "$work/steps.sh" "$bindir/tessaline" "$tool" "$agent" "$actions"
