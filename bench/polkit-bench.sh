#!/usr/bin/env bash
# Time of one authorized request through polkit beside the terminal prompt,
# with the real components (see tests/polkit/polkit-tests.sh), as root:
#   bench/polkit-bench.sh [ROUNDS] [BUILD-DIR]
# Needs scripts/setup-tests.sh to have run and the default preset built
# (targets polkit_test_programs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds="${1:-15}"
build="${2:-$top/build/default}"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
exec bash "$top/tests/polkit/polkit-tests.sh" \
    --authenticator "$build/platform/Security/tessaline-authenticator" \
    --auth-probe "$build/tests/auth/auth_probe" \
    --polkit-probe "$build/tests/polkit/PolkitProbe" \
    --agent "$build/tests/polkit/TestAgent" \
    --tool "$build/src/QuarnHelperTool" \
    --tool-rights "$build/src/tessaline-rights/QuarnHelperTool.conf" \
    --trampoline "$build/platform/Security/tessaline-trampoline" \
    --client "$build/apps/tessaline/tessaline" \
    --launchctl "$build/platform/launchctl/launchctl" \
    --libexec "$(cache TESSALINE_LIBEXECDIR)" \
    --sysconf "$(cache TESSALINE_SYSCONFDIR)" \
    --rundir "$(cache TESSALINE_RUNDIR)" \
    --rightsdir "$(cache TESSALINE_RIGHTSDIR)" \
    --generator "$top/cmake/TessalinePolkit.cmake" \
    --bench "$rounds"
