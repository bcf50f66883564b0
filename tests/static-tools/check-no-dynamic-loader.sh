#!/bin/sh
# check-no-dynamic-loader.sh NM PROGRAM...
# Fails when any PROGRAM defines one of the dynamic loader's entry points, or
# is not a static program at all (a dynamic one has the loader by design).
set -eu
nm=$1
shift
status=0
for program in "$@"; do
    if readelf -lW "$program" | grep -q 'INTERP'; then
        echo "$program: dynamically linked (has a program interpreter)"
        status=1
        continue
    fi
    symbols=$("$nm" "$program") || { echo "$program: nm failed"; status=1; continue; }
    found=$(printf '%s\n' "$symbols" |
        awk '$NF == "_dl_open" || $NF == "__libc_dlopen_mode" || $NF == "dlopen" ||
             $NF == "__dlopen" { print $NF }' | sort -u | tr '\n' ' ')
    if [ -n "$found" ]; then
        echo "$program: links the dynamic loader: $found"
        status=1
    else
        echo "$program: no dynamic loader"
    fi
done
exit $status
