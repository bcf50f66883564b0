#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from the repository's
# .clang-format style (fix with: clang-format -i FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
