#!/usr/bin/env bash
# Machine set-up the whole-process tests need (run as root). Idempotent.
set -euo pipefail

# ---- Spine and self-repair tests ------------------------------------------------------------
# An unprivileged user who runs the tool installed set-user-ID root, and who
# owns the copies of the tool that repair themselves.
if ! getent passwd tessaline-spine >/dev/null; then
    useradd --system --no-create-home --shell /usr/sbin/nologin tessaline-spine
fi
