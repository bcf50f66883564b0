#!/usr/bin/env bash
# The polkit backend against the real components, as root.
#
# Inside a private mount namespace (scripts/private-root.sh: the host keeps
# its /run, /etc, /usr/share, /usr/bin and libexec folders untouched; every
# mount vanishes with the namespace):
#   /run/dbus                    a private system bus (dbus-daemon with the
#                                system bus policy, no service activation)
#   polkitd                      started directly on that bus
#   /usr/share/polkit-1/actions  only the shipped action and the test actions,
#                                generated from declared-rights files
#   <libexec>                    the authenticator and the tool, set-user-ID
#                                root
#   <sysconf>, <rundir>          a policy file and an empty grant store
#   <rightsdir>                  the tool's declared rights, as installed
#   /bin/launchctl, /Library/LaunchDaemons  the launchctl stand-in and one
#                                test daemon, for the end-to-end cases
# and the project's own authentication agent (TestAgent) registered for the
# application's process. Applications run as the real test users of
# scripts/setup-tests.sh (tsauth-admin in group sudo, tsauth-user), in a new
# session with no terminal (setsid).
#
# usage: polkit-tests.sh --authenticator F --auth-probe F --polkit-probe F
#                        --agent F --tool F --trampoline F --client F --launchctl F
#                        --libexec D --sysconf D --rundir D --rightsdir D
#                        --generator TessalinePolkit.cmake [--bench ROUNDS]
# --bench: instead of the checks, time ROUNDS authorized requests through
# polkit and through the terminal prompt, interleaved (bench/polkit-bench.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

arguments=("$@")
benchRounds=""
while [ $# -gt 0 ]; do
    case "$1" in
        --authenticator) authenticator="$2" ;;
        --auth-probe) authProbe="$2" ;;
        --polkit-probe) polkitProbe="$2" ;;
        --agent) agent="$2" ;;
        --tool) tool="$2" ;;
        --tool-rights) toolRights="$2" ;;
        --trampoline) trampoline="$2" ;;
        --client) client="$2" ;;
        --launchctl) launchctlProgram="$2" ;;
        --libexec) libexec="$2" ;;
        --sysconf) sysconf="$2" ;;
        --rundir) rundir="$2" ;;
        --rightsdir) rightsdir="$2" ;;
        --generator) generator="$2" ;;
        --bench) benchRounds="$2" ;;
        *) echo "polkit-tests.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done

label=org.tessaline.polkit-test
if [ "${TESSALINE_POLKIT_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "polkit-tests.sh: must run as root" >&2; exit 2; }
    for user in tsauth-admin tsauth-user tsauth-ops; do
        id -u "$user" >/dev/null 2>&1 || {
            echo "polkit-tests.sh: user $user missing (run scripts/setup-tests.sh)" >&2
            exit 2
        }
    done
    work=$(mktemp -d /tmp/tessaline-polkit.XXXXXX)
    chmod 0755 "$work"
    mkdir "$work/daemons"
    cat >"$work/daemons/polkit-test.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>$label</string>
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
    TESSALINE_POLKIT_INSIDE=1 TESSALINE_POLKIT_WORK="$work" \
        "$top/scripts/private-root.sh" --launchctl "$launchctlProgram" --daemons "$work/daemons" \
        --private "$sysconf" --private "$libexec" --private /usr/share/polkit-1/actions \
        --private "$rightsdir" \
        -- bash "$0" "${arguments[@]}" || status=$?
    rm -rf "$work"
    exit "$status"
fi
work="$TESSALINE_POLKIT_WORK"
unset TESSALINE_POLKIT_INSIDE TESSALINE_POLKIT_WORK

# The test users run these, and the checkout may sit under a folder only its
# owner can enter: run copies from the world-traversable work folder.
mkdir -m 0755 "$work/programs"
for program in authProbe polkitProbe agent client; do
    cp "${!program}" "$work/programs/$program"
    chmod 0755 "$work/programs/$program"
    printf -v "$program" '%s' "$work/programs/$program"
done

adminPassword='Tsauth-Admin-9'
userPassword='Tsauth-User-9'
opsPassword='Tsauth-Ops-9'
toolRight='com.corvane.hsq.Tessaline.TrelSecurity.TestTool'
userRight='Test_Right.User'
deniedRight='Test.Denied'
failures=0
busPid="" polkitdPid="" agentPid="" sleeper="" appPid=""

cleanup() {
    launchctl unload "/Library/LaunchDaemons/polkit-test.plist" >/dev/null 2>&1 || true
    for pid in $appPid $sleeper $agentPid $polkitdPid $busPid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# ---- the private file system (/run is private and empty)
mkdir -p -m 0755 /run/dbus
mkdir -p "$rundir"
mount -t tmpfs -o mode=0700 tessaline-store "$rundir"
install -o root -g root -m 4755 "$authenticator" "$libexec/tessaline-authenticator"
install -o root -g root -m 4555 "$tool" "$libexec/QuarnHelperTool"
install -o root -g root -m 4755 "$trampoline" "$libexec/tessaline-trampoline"
printf '%s authenticate-user\n' "$userRight" >"$sysconf/authorization.conf"
chmod 0644 "$sysconf/authorization.conf"
install -o root -g root -m 0644 "$toolRights" "$rightsdir/QuarnHelperTool.conf"
# The shipped action exactly as the build installs it, and the test actions.
cmake -DRIGHTS="$top/polkit/platform-rights.conf" \
    -DOUTPUT=/usr/share/polkit-1/actions/tessaline.rights.platform.policy -P "$generator"
cmake -DRIGHTS="$toolRights" \
    -DOUTPUT=/usr/share/polkit-1/actions/tessaline.rights.QuarnHelperTool.policy -P "$generator"
cmake -DRIGHTS="$here/test-rights.conf" \
    -DOUTPUT=/usr/share/polkit-1/actions/tessaline.right.tests.policy -P "$generator"
if grep -q DOCTYPE /usr/share/polkit-1/actions/*.policy; then
    echo "FAIL: a generated action file has a DOCTYPE" >&2
    exit 1
fi

# The host's system bus configuration without forking, pid file or syslog,
# its relative include made absolute: bus-activating.conf starts polkitd on
# demand as an installed system does; bus.conf has no activation, so polkitd
# runs only when the test starts it.
sed -e '/<fork\/>/d' -e '/<pidfile>/d' -e '/<syslog\/>/d' \
    -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' \
    /usr/share/dbus-1/system.conf >"$work/bus-activating.conf"
sed -e '/<standard_system_servicedirs\/>/d' -e '/<servicehelper>/d' \
    "$work/bus-activating.conf" >"$work/bus.conf"

# Waits (bounded) until FILE holds a line matching PATTERN.
wait_for_line() {
    for _ in $(seq 1 400); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "polkit-tests.sh: gave up waiting for '$2' in $1:" >&2
    cat "$1" >&2 || true
    return 1
}

start_bus() {  # [configuration]
    rm -f /run/dbus/system_bus_socket
    dbus-daemon --config-file="${1:-$work/bus.conf}" --nofork --nopidfile >"$work/bus.log" 2>&1 &
    busPid=$!
    for _ in $(seq 1 400); do
        [ -S /run/dbus/system_bus_socket ] && return 0
        sleep 0.05
    done
    echo "polkit-tests.sh: the bus did not start" >&2
    cat "$work/bus.log" >&2
    return 1
}

start_polkitd() {
    /usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
    polkitdPid=$!
    for _ in $(seq 1 400); do
        [ "$("$polkitProbe" usable)" = usable=yes ] && return 0
        sleep 0.05
    done
    echo "polkit-tests.sh: polkitd did not start" >&2
    cat "$work/polkitd.log" >&2
    return 1
}

stop() {  # variable name holding a pid
    local pid="${!1}"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    eval "$1=''"
}

# Starts the agent for process $1 with the arguments after it; waits until
# it is registered.
start_agent() {
    local subject="$1"
    shift
    "$agent" "$subject" "$@" >"$work/agent.out" 2>&1 &
    agentPid=$!
    wait_for_line "$work/agent.out" '^ready$'
}

check() {  # name, expected, actual
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAIL: $1: expected $2, got $3"
        failures=$((failures + 1))
    fi
}

agent_asked() {
    if [ -f "$work/agent.out" ] && grep -q '^request ' "$work/agent.out"; then
        echo yes
    else
        echo no
    fi
}

# An application of USER with no terminal, in its own session: it waits for
# a line on a FIFO, then runs COMMAND (the application proper keeps the pid:
# it is the polkit subject).
start_program() {  # user command...
    local user="$1"
    shift
    rm -f "$work/go" "$work/app.out" "$work/agent.out"
    mkfifo -m 0666 "$work/go"
    # In a background job the shell is no group leader, so setsid keeps the
    # pid: $! is the application itself.
    setsid setpriv --reuid="$user" --regid="$user" --init-groups -- \
        sh -c 'read go <"$1"; shift; exec "$@"' sh "$work/go" "$@" \
        >"$work/app.out" 2>&1 </dev/null &
    appPid=$!
}

# An application asking for RIGHT through the Authorization API (interaction
# allowed, rights extended).
start_application() {  # user right
    start_program "$1" "$authProbe" fresh "$2" 3
}

# Lets the application go, waits for it, and sets $result to its status.
# (Not in a command substitution: a subshell cannot wait for our child.)
finish_application() {
    echo go >"$work/go"
    appExit=0
    wait "$appPid" || appExit=$?
    [ -z "${POLKIT_TESTS_DEBUG:-}" ] || cat "$work/app.out" "$work/agent.out" >&2 || true
    result=$(sed -n 's/^status=//p' "$work/app.out")
}

# ---- through the Authorization API: one row per outcome
# name | user | right | agent (none, dismiss, or user:password) | status | agent asked
cases="
admin, right password: authorized    |tsauth-admin|$toolRight|tsauth-admin:$adminPassword|0|yes
admin, wrong password: denied        |tsauth-admin|$toolRight|tsauth-admin:not-the-password|-60005|yes
admin dismisses the dialog: canceled |tsauth-admin|$toolRight|dismiss|-60006|yes
admin, no agent: no interaction      |tsauth-admin|$toolRight|none|-60007|no
non-admin, admin right: denied unasked|tsauth-user|$toolRight|tsauth-admin:$adminPassword|-60005|no
non-admin, own right, own password   |tsauth-user|$userRight|tsauth-user:$userPassword|0|yes
non-admin, own right, dismissed      |tsauth-user|$userRight|dismiss|-60006|yes
non-admin, own right, wrong password |tsauth-user|$userRight|tsauth-user:wrong|-60005|yes
"

start_bus
start_polkitd

# ---- timing (--bench): one authorized request of an administrator, the
# password typed at once, through polkit (application -> authenticator ->
# polkitd -> agent -> polkit's helper and PAM) and through the terminal
# prompt (application -> authenticator -> PAM), interleaved; then the bare
# check of a subject whose authorization polkit keeps.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
if [ -n "$benchRounds" ]; then
    : >"$work/terminal.ms"
    : >"$work/polkit.ms"
    for _ in $(seq 1 "$benchRounds"); do
        out=$(python3 "$here/terminal-app.py" tsauth-admin "$adminPassword" \
            "$authProbe" fresh "$toolRight" 3)
        [ "$(echo "$out" | sed -n 's/^status=//p')" = 0 ] || { echo "terminal round failed" >&2; exit 1; }
        echo "$out" | sed -n 's/^seconds=//p' | awk '{ printf "%.3f\n", $1 * 1000 }' >>"$work/terminal.ms"
        start_application tsauth-admin "$toolRight"
        start_agent "$appPid" password tsauth-admin "$adminPassword"
        begin=$(date +%s%N)
        finish_application
        end=$(date +%s%N)
        [ "$result" = 0 ] || { echo "polkit round failed" >&2; exit 1; }
        echo "$(( (end - begin) / 1000 ))" | awk '{ printf "%.3f\n", $1 / 1000 }' >>"$work/polkit.ms"
        stop agentPid
    done
    setsid setpriv --reuid=tsauth-admin --regid=tsauth-admin --init-groups -- sleep 600 \
        </dev/null >/dev/null 2>&1 &
    sleeper=$!
    start_agent "$sleeper" password tsauth-admin "$adminPassword"
    start=$("$polkitProbe" start-time "$sleeper" | sed 's/^start-time=//')
    uid=$(id -u tsauth-admin)
    "$polkitProbe" check "$toolRight" "$sleeper" "$start" "$uid" >/dev/null  # now kept
    kept=$("$polkitProbe" time "$benchRounds" "$toolRight" "$sleeper" "$start" "$uid" |
        sed -n 's/^median-ms=//p')
    stop sleeper
    terminal=$(median <"$work/terminal.ms")
    polkit=$(median <"$work/polkit.ms")
    echo "rounds: $benchRounds (median milliseconds)"
    echo "terminal prompt, authorized:             $terminal"
    echo "polkit with agent, authorized:           $polkit"
    echo "polkit check alone, kept authorization:  $kept (new bus connection each, in-process)"
    awk -v p="$polkit" -v t="$terminal" 'BEGIN { printf "ratio polkit / terminal: %.2f\n", p / t }'
    exit 0
fi
while IFS='|' read -r name user right agentMode expected expectAsked; do
    [ -n "$name" ] || continue
    name=$(echo "$name" | sed 's/ *$//')
    start_application "$user" "$right"
    case "$agentMode" in
        none) ;;
        dismiss) start_agent "$appPid" dismiss ;;
        *) start_agent "$appPid" password "${agentMode%%:*}" "${agentMode#*:}" ;;
    esac
    finish_application
    check "$name" "$expected" "$result"
    check "$name: agent asked: $expectAsked" "$expectAsked" "$(agent_asked)"
    stop agentPid
done <<<"$cases"

# The dialog speaks plainly: what is asked for (the declared description)
# and which application asks, never the right's name; the action's icon.
start_application tsauth-admin "$toolRight"
start_agent "$appPid" dismiss
finish_application
check "the dialog says what and for which application" yes \
    "$(grep -qx 'request tessaline.right.com.corvane.hsq.tessaline.trelsecurity.testtool message=Authentication is required to load or unload a system daemon for authProbe' "$work/agent.out" && echo yes || echo no)"
check "the dialog's action has an icon" yes \
    "$(grep -qx 'icon=system-run' "$work/agent.out" && echo yes || echo no)"
stop agentPid

# A message an ordinary application passes is never shown: it could say
# anything. A set-user-ID root program's (the helper tool's) is.
start_program tsauth-admin "$authProbe" --message "install a harmless font" fresh "$toolRight" 3
start_agent "$appPid" dismiss
finish_application
check "an application's own message is ignored" yes \
    "$(grep -qx 'request .* message=Authentication is required to load or unload a system daemon for authProbe' "$work/agent.out" && ! grep -q 'harmless font' "$work/agent.out" && echo yes || echo no)"
stop agentPid

# A right whose action says no: denied even with the right password.
start_application tsauth-admin "$deniedRight"
start_agent "$appPid" password tsauth-admin "$adminPassword"
finish_application
check "an action that says no: denied" -60005 "$result"
check "an action that says no: agent not asked" no "$(agent_asked)"
stop agentPid

# The automatic choice: an application whose terminal has it in the
# foreground gets the terminal prompt even though polkit is there (no agent
# runs, so polkit could only have answered -60007).
terminalOut=$(python3 "$here/terminal-app.py" tsauth-admin "$adminPassword" \
    "$authProbe" fresh "$toolRight" 3)
check "terminal in the foreground: the terminal prompt authorizes" 0 \
    "$(echo "$terminalOut" | sed -n 's/^status=//p')"

# A program run as root through the trampoline (AuthorizationExecuteWithPrivileges,
# as self-repair does): the right system.privilege.admin, through polkit.
start_program tsauth-admin "$authProbe" aewp nopipe /bin/true
start_agent "$appPid" password tsauth-admin "$adminPassword"
finish_application
check "a program run as root through the trampoline, authorized through polkit" 0 \
    "$(sed -n 's/^status=//p' "$work/app.out")"
check "the trampoline's right: its action, the sentence names the application" yes \
    "$(grep -qx 'request tessaline.right.system.privilege.admin message=Authentication is required to install a privileged (set-user-ID root) copy of its helper tool for authProbe' "$work/agent.out" && echo yes || echo no)"
stop agentPid

# ---- end to end: client -> set-user-ID tool -> authenticator -> polkit ->
# agent; then sudo and launchctl start the daemon
daemon_loaded() {
    for _ in $(seq 1 100); do
        if launchctl list | grep -q "$label"; then
            [ "$1" = yes ] && { echo yes; return; }
        else
            [ "$1" = no ] && { echo no; return; }
        fi
        sleep 0.05
    done
    [ "$1" = yes ] && echo no || echo yes
}
# The same in both modes of the tool: set-user-ID (the client starts it) and
# socket mode (systemd-socket-activate, the service manager's per-connection
# start, runs it as root for each connection; the polkit subject is then the
# process that connected, the client).
end_to_end() {  # mode
    local mode="$1" activator=""
    if [ "$mode" = socket ]; then
        mkdir -p /run/tessaline-tools
        systemd-socket-activate --accept --inetd -l /run/tessaline-tools/QuarnHelperTool.socket \
            "$libexec/QuarnHelperTool" 2>/dev/null &
        activator=$!
        for _ in $(seq 1 100); do [ -S /run/tessaline-tools/QuarnHelperTool.socket ] && break; sleep 0.05; done
        chmod 0666 /run/tessaline-tools/QuarnHelperTool.socket
    fi
    start_program tsauth-admin "$client" --verbose --tool "$libexec/QuarnHelperTool" load polkit-test
    start_agent "$appPid" password tsauth-admin "$adminPassword"
    finish_application
    check "$mode: client load, admin authorized through polkit: exit 0" 0 "$appExit"
    check "$mode: client load: the agent was asked" yes "$(agent_asked)"
    check "$mode: client load: the dialog names the daemon, the verb and the application" yes \
        "$(grep -qx 'request tessaline.right.com.corvane.hsq.tessaline.trelsecurity.testtool message=Authentication is required to load the system daemon “polkit-test” for client' "$work/agent.out" && echo yes || echo no)"
    check "$mode: client load: the daemon runs" yes "$(daemon_loaded yes)"
    if [ "$mode" = socket ]; then
        check "$mode: the request went to the tool's socket" yes \
            "$(grep -q "went to the tool's socket" "$work/app.out" && echo yes || echo no)"
    fi
    stop agentPid
    start_program tsauth-admin "$client" --tool "$libexec/QuarnHelperTool" unload polkit-test
    start_agent "$appPid" dismiss
    finish_application
    check "$mode: client unload: the dialog says unload" yes \
        "$(grep -q 'message=Authentication is required to unload the system daemon “polkit-test” for client$' "$work/agent.out" && echo yes || echo no)"
    check "$mode: client unload, dialog dismissed: -60006 reported" yes \
        "$(grep -q -- -60006 "$work/app.out" && echo yes || echo no)"
    check "$mode: client unload, dialog dismissed: the daemon still runs" yes "$(daemon_loaded yes)"
    stop agentPid
    start_program tsauth-admin "$client" --tool "$libexec/QuarnHelperTool" unload polkit-test
    start_agent "$appPid" password tsauth-admin "$adminPassword"
    finish_application
    check "$mode: client unload, authorized: exit 0" 0 "$appExit"
    check "$mode: client unload, authorized: the daemon is gone" no "$(daemon_loaded no)"
    stop agentPid
    if [ -n "$activator" ]; then
        kill "$activator" 2>/dev/null || true
        wait "$activator" 2>/dev/null || true
        rm -f /run/tessaline-tools/QuarnHelperTool.socket
    fi
}
end_to_end set-user-ID
end_to_end socket

# ---- admin-groups: polkit follows the policy's administrators. The actions
# ask the person to prove who they are (auth_self_keep); who counts as an
# administrator is the policy's admin-groups alone, so a member of a group
# added there is asked for their own password, and a sudo member is refused
# unasked once sudo is dropped.
cp "$sysconf/authorization.conf" "$work/policy.saved"
printf 'admin-groups tsauth-ops\n' >>"$sysconf/authorization.conf"
start_application tsauth-ops "$toolRight"
start_agent "$appPid" password tsauth-ops "$opsPassword"
finish_application
check "admin-groups adds a group: its member is authorized through polkit" 0 "$result"
check "admin-groups adds a group: the agent asked" yes "$(agent_asked)"
stop agentPid
start_application tsauth-admin "$toolRight"
start_agent "$appPid" password tsauth-admin "$adminPassword"
finish_application
check "admin-groups drops sudo: a sudo member is denied" -60005 "$result"
check "admin-groups drops sudo: the agent is not asked" no "$(agent_asked)"
stop agentPid
cp "$work/policy.saved" "$sysconf/authorization.conf"
start_application tsauth-ops "$toolRight"
start_agent "$appPid" password tsauth-ops "$opsPassword"
finish_application
check "default admin-groups: a tsauth-ops member is denied" -60005 "$result"
check "default admin-groups: the agent is not asked" no "$(agent_asked)"
stop agentPid

# ---- forged subjects
# A start time that is not the process's: polkitd must not take it for the
# process the agent serves (a pid reused by another process looks like this).
setsid setpriv --reuid=tsauth-admin --regid=tsauth-admin --init-groups -- sleep 600 \
    </dev/null >/dev/null 2>&1 &
sleeper=$!
start_agent "$sleeper" password tsauth-admin "$adminPassword"
realStart=$("$polkitProbe" start-time "$sleeper" | sed 's/^start-time=//')
adminUid=$(id -u tsauth-admin)
forged=$("$polkitProbe" check "$toolRight" "$sleeper" $((realStart + 1)) "$adminUid")
echo "a wrong start time gives $forged"
check "a wrong start time is refused" no "$([ "$forged" = status=0 ] && echo yes || echo no)"
check "a wrong start time: agent not asked" no "$(agent_asked)"
genuine=$("$polkitProbe" check "$toolRight" "$sleeper" "$realStart" "$adminUid" \
    "restart the test service")
check "the same subject with its start time is authorized" status=0 "$genuine"
check "a description given with the check is the message the agent shows" yes \
    "$(grep -q '^request .* message=restart the test service$' "$work/agent.out" && echo yes || echo no)"
stop agentPid
stop sleeper

# Another user's process as the application: root starts a program with real
# user ID tsauth-admin and effective user ID 0, which runs the authenticator.
# The authenticator must not take root's process (its grandparent) as the
# subject, even though an agent stands ready for it.
rm -f "$work/go" "$work/agent.out"
mkfifo -m 0600 "$work/go"
adminGid=$(id -g tsauth-admin)
setsid python3 -c '
import os, subprocess, sys
fifo, authenticator, probe, uid, gid, right = sys.argv[1:]
with open(fifo) as f: f.readline()
child = os.fork()
if child == 0:
    os.setgroups([]); os.setresgid(int(gid), int(gid), int(gid))
    os.setresuid(int(uid), 0, 0)   # a set-user-ID program of the user, started by root
    request = subprocess.run([probe, "request", "auth", uid, os.urandom(16).hex(), "2", right],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL).stdout
    out = subprocess.run([authenticator], input=request, stdout=subprocess.PIPE).stdout
    print("status=%d" % int.from_bytes(out[:4], "little", signed=True) if len(out) == 4 else "status=none")
    os._exit(0)
os.waitpid(child, 0)
' "$work/go" "$libexec/tessaline-authenticator" "$authProbe" "$adminUid" "$adminGid" "$toolRight" \
    >"$work/app.out" 2>&1 </dev/null &
appPid=$!
start_agent "$appPid" password tsauth-admin "$adminPassword"
finish_application
check "another user's process is never the subject (terminal, none: -60007)" -60007 "$result"
check "another user's process: its agent not asked" no "$(agent_asked)"
stop agentPid

# ---- no polkitd, polkitd on demand, no bus
stop polkitdPid
start_application tsauth-admin "$toolRight"
finish_application
check "no polkitd on the bus: no interaction" -60007 "$result"

# polkitd started by the bus on demand (the agent's registration starts it),
# as on an installed system.
stop busPid
start_bus "$work/bus-activating.conf"
check "polkitd not running but activatable: polkit is usable" usable=yes "$("$polkitProbe" usable)"
start_application tsauth-admin "$toolRight"
start_agent "$appPid" password tsauth-admin "$adminPassword"
finish_application
check "polkitd started by the bus: authorized" 0 "$result"
polkitdPid=$(dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.PolicyKit1 |
    sed -n 's/.*uint32 //p')
stop agentPid
stop polkitdPid  # not our child: killed, and gone with the bus in any case
stop busPid
start_application tsauth-admin "$toolRight"
finish_application
check "no system bus: no interaction" -60007 "$result"
check "no system bus: polkit is not usable" usable=no "$("$polkitProbe" usable)"

[ "$failures" -eq 0 ] || { echo "polkit-tests.sh: $failures checks failed" >&2; exit 1; }
