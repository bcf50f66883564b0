#!/usr/bin/env bash
# Both application interfaces against the real set-user-ID tool, as a real
# unprivileged user: the test tool (ApiTestTool, built on the C++ interface)
# is installed owned by root with mode 04555; a private policy file allows
# one right, denies another and asks for a third's password (with no
# terminal to ask on); the probe (ApiProbe, or api_probe.py under
# python3 -X dev -W error) runs every case as the user tessaline-spine and
# prints one line per case, which must be exactly the table below for both.
#
# The authenticator (which would ask for the password) is the build's, in a
# private copy of the compiled-in libexec folder.
#
# usage: ApiProcessTest.sh cxx|python BUILD_DIR SOURCE_DIR AUTHENTICATOR LIBEXECDIR
#        (as root, inside scripts/test-namespace.sh after scripts/setup-tests.sh)
set -euo pipefail

language=$1
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
authenticator=$4
libexecdir=$5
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
install -m 4555 -o root -g root "$build/tests/api/ApiTestTool" "$work/tool"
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

got=$("$source/scripts/private-root.sh" --private /etc/tessaline \
    --file "$work/policy:/etc/tessaline/authorization.conf:0644" \
    --private "$libexecdir" --file "$authenticator:$libexecdir/tessaline-authenticator:4755" -- \
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
    "${probe[@]}" "$work/tool" $cases </dev/null 2>"$work/stderr") || {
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

if [ "$got" != "$expected" ]; then
    echo "FAIL ($language): expected" >&2
    echo "$expected" >&2
    echo "got" >&2
    echo "$got" >&2
    cat "$work/stderr" >&2
    exit 1
fi
# The tool's lines were collected, never shown: the probe's standard error is
# empty (the probe prints none of them).
if [ -s "$work/stderr" ]; then
    echo "FAIL ($language): lines on standard error:" >&2
    cat "$work/stderr" >&2
    exit 1
fi
echo "$got"
echo "all cases passed ($language)"
