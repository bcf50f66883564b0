#!/usr/bin/env bash
# Checks each generated unit with `systemd-analyze verify` (no service manager
# needed, none is started). The units name the installed tool, which a build
# tree does not have yet: each copy checked runs the built tool instead, so
# that verify can check everything else, the executable included. Any line
# verify prints (an unknown key is only a warning) fails the check.
#
# usage: verify-units.sh UNIT-LIST BUILT-TOOL
set -euo pipefail
list="$1" tool="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 count=0
while IFS= read -r unit; do
    [ -n "$unit" ] || continue
    sed "s|^ExecStart=.*|ExecStart=$tool|" "$unit" >"$work/$(basename "$unit")"
    count=$((count + 1))
done <"$list"
[ "$count" -gt 0 ] || { echo "no units listed in $list" >&2; exit 1; }
for unit in "$work"/*; do
    out=$(systemd-analyze verify --man=no "$unit" 2>&1) || status=1
    if [ -n "$out" ]; then
        echo "$out"
        status=1
    fi
    echo "checked $(basename "$unit")"
done
exit "$status"
