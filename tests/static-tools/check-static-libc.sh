#!/bin/bash
# check-static-libc.sh PROBE REFERENCE
# The replaced pieces of the static C library behave as the library's own.
# PROBE is linked like the static set-user-ID programs; REFERENCE is the same
# source linked dynamically, so it keeps the C library's own handler.
# - conversions: see StaticLibcProbe.cpp;
# - a failed assertion aborts (SIGABRT) with the same line, byte for byte, as
#   the library's own handler writes for the same program name.
set -u
probe=$1
reference=$2
"$probe" || exit 1
# Both under the same program name, which the line begins with.
error=$(exec -a probe "$probe" assert 2>&1 >/dev/null)
status=$?
expected=$(exec -a probe "$reference" assert 2>&1 >/dev/null)
expectedStatus=$?
if [ "$status" -ne 134 ] || [ "$expectedStatus" -ne 134 ]; then
    echo "assert: exit status $status (reference $expectedStatus), expected 134 (SIGABRT)"
    exit 1
fi
if [ "$error" != "$expected" ]; then
    echo "assert: wrote [$error]"
    echo "      expected [$expected]"
    exit 1
fi
echo "assert: [$error], then SIGABRT, as the C library's own handler"
