#!/usr/bin/env bash
# Machine set-up the whole-process tests need (run as root). Idempotent.
set -euo pipefail

# ==== Client and daemon command (tests/client, tests/daemon) ====
# The daemon tests run in a private mount namespace (scripts/private-root.sh)
# that lays empty private folders over these two; they must exist to be
# mounted over. The tests create their own users (tessaline-client,
# tessaline-daemon, and tessaline-dadmin in group sudo).
[ -d /usr/local/libexec/tessaline ] || install -d -m 0755 /usr/local/libexec/tessaline
[ -d /etc/tessaline ] || install -d -m 0755 /etc/tessaline
