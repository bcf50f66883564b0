#!/usr/bin/env bash
# Machine set-up the whole-process tests need (run as root). Idempotent.
set -euo pipefail
