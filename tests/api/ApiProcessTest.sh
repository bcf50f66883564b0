#!/usr/bin/env bash
# Both application interfaces against the real set-user-ID tool, as a real
# unprivileged user: the test tool (ApiTestTool, built on the C++ interface)
# is installed owned by root with mode 04555; a private policy file allows
# one right, denies another and asks for a third's password (with no
# terminal to ask on); the probe (ApiProbe, or api_probe.py under
# python3 -X dev -W error) runs every case as the user tessaline-spine and
# prints one line per case, which must be exactly the table below for both.
#
# With MODE "socket" (Python only) the tool is served as the service manager
# serves it: systemd-socket-activate starts it as root for each connection to
# /run/tessaline-tools/ApiTestTool.socket (the namespace's own /run), and the
# module must take that route (the probe shows "route=socket") with the same
# answers and the same descriptors; a socket owned by the user, a symbolic
# link to the real socket and a socket nobody listens on are never taken (the
# set-user-ID copy of the same name serves those).
#
# The authenticator (which would ask for the password) is the build's, in a
# private copy of the compiled-in libexec folder.
#
# usage: ApiProcessTest.sh cxx|python BUILD_DIR SOURCE_DIR AUTHENTICATOR LIBEXECDIR [setuid|socket]
#        (as root, inside scripts/test-namespace.sh after scripts/setup-tests.sh)
set -euo pipefail

language=$1
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
authenticator=$4
libexecdir=$5
mode=${6:-setuid}
[ "$(id -u)" -eq 0 ] || { echo "ApiProcessTest: must run as root" >&2; exit 1; }
user=tessaline-spine
id -u "$user" >/dev/null 2>&1 || {
    echo "ApiProcessTest: no user $user: run scripts/setup-tests.sh in the test namespace" >&2
    exit 1
}
uid=$(id -u "$user")

work=$(mktemp -d /tmp/tessaline-api.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
install -m 4555 -o root -g root "$build/tests/api/ApiTestTool" "$work/ApiTestTool"
printf '%s\n' "tessaline.test.api.allowed allow" "tessaline.test.api.denied deny" \
    "tessaline.test.api.ask authenticate-user backend=terminal" >"$work/policy"

cases="open plain denied ask nosuch die garble missing-tool"
if [ "$language" = cxx ]; then
    install -m 0755 "$build/tests/api/ApiProbe" "$work/probe"
    probe=("$work/probe")
else
    mkdir "$work/python"
    cp -r "$source/python/tessaline" "$work/python/"
    cp "$source/tests/api/api_probe.py" "$work/"
    chmod -R a+rX "$work/python" "$work/api_probe.py"
    probe=(env PYTHONPATH="$work/python" PYTHONDONTWRITEBYTECODE=1
           python3 -X dev -W error "$work/api_probe.py")
fi

as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
inside=()
if [ "$mode" = socket ]; then
    [ "$language" = python ] || { echo "ApiProcessTest: socket mode is the Python probe's" >&2; exit 1; }
    cases="$cases user-socket linked-socket stale-socket"
    for name in UserSocketTool LinkedTool StaleTool; do
        install -m 4555 -o root -g root "$build/tests/api/ApiTestTool" "$work/$name"
    done
    # Inside the namespace, as root: the sockets, then the probe as the user
    # (setsid: no controlling terminal, as in set-user-ID mode here, so the
    # password case cannot ask). The activators end with the namespace.
    cat >"$work/inside.sh" <<'INSIDE'
set -eu
work=$1 user=$2
shift 2
folder=/run/tessaline-tools
mkdir -p "$folder"
activators=()
for name in ApiTestTool UserSocketTool; do
    systemd-socket-activate --accept --inetd -l "$folder/$name.socket" "$work/$name" \
        2>>"$work/activation.log" &
    activators+=($!)
done
for name in ApiTestTool UserSocketTool; do
    for _ in $(seq 200); do [ -S "$folder/$name.socket" ] && break; sleep 0.05; done
    chmod 0666 "$folder/$name.socket"  # as the unit's SocketMode=0666
done
chown "$user" "$folder/UserSocketTool.socket"
ln -s "$folder/ApiTestTool.socket" "$folder/LinkedTool.socket"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
    "$folder/StaleTool.socket"
status=0
setsid --wait "$@" || status=$?
# The module's command line says which way the request went (--verbose); the
# first four arguments are setpriv and its options.
setsid --wait "${@:1:4}" env PYTHONPATH="$work/python" PYTHONDONTWRITEBYTECODE=1 \
    python3 -X dev -W error -m tessaline --verbose --tool "$work/ApiTestTool" load demo \
    >"$work/main.out" 2>"$work/main.err" || true
kill "${activators[@]}" 2>/dev/null || true
wait 2>/dev/null || true
exit $status
INSIDE
    inside=(bash "$work/inside.sh" "$work" "$user")
fi

got=$("$source/scripts/private-root.sh" --private /etc/tessaline \
    --file "$work/policy:/etc/tessaline/authorization.conf:0644" \
    --private "$libexecdir" --file "$authenticator:$libexecdir/tessaline-authenticator:4755" -- \
    "${inside[@]}" "${as_user[@]}" \
    "${probe[@]}" "$work/ApiTestTool" $cases </dev/null 2>"$work/stderr") || {
    cat "$work/stderr" >&2
    echo "FAIL: the probe did not finish" >&2
    exit 1
}

expected="open ok RealUser=$uid Text=hello collected files=first|second
plain ok Plain=true collected files=
denied error -60005 errAuthorizationDenied command
ask error -60007 errAuthorizationInteractionNotAllowed command
nosuch error -50 paramErr command
die error 5364 kToolErrFailed exchange
garble error -4960 coreFoundationUnknownErr exchange
missing-tool error 5364 kToolErrFailed exchange"
if [ "$mode" = socket ]; then
    # Every case through the socket but the missing tool, which has none;
    # then the sockets that must not be taken. The tool writes its start-up
    # lines before it takes the client's standard error from the request, so
    # in socket mode they go to the service manager's log, not to the client.
    expected="$(echo "$expected" | sed -e '/^missing-tool /!s/$/ route=socket/' \
        -e 's/ collected / not-collected /')
user-socket ok Plain=true collected files=
linked-socket ok Plain=true collected files=
stale-socket ok Plain=true collected files="
fi

if [ "$got" != "$expected" ]; then
    echo "FAIL ($language $mode): expected" >&2
    echo "$expected" >&2
    echo "got" >&2
    echo "$got" >&2
    cat "$work/stderr" >&2
    exit 1
fi
# The tool's lines were collected, never shown: the probe's standard error is
# empty (the probe prints none of them).
if [ -s "$work/stderr" ]; then
    echo "FAIL ($language $mode): lines on standard error:" >&2
    cat "$work/stderr" >&2
    exit 1
fi
if [ "$mode" = socket ]; then
    route="tessaline: the request went to the tool's socket (socket mode: the service manager started the tool)"
    grep -qxF "$route" "$work/main.err" || {
        echo "FAIL ($language $mode): python3 -m tessaline --verbose does not say it used the socket:" >&2
        cat "$work/main.err" >&2
        exit 1
    }
fi
echo "$got"
echo "all cases passed ($language $mode)"
