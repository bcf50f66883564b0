#!/usr/bin/env bash
# Installs everything Tessaline needs to build, test and run its demo on
# Debian 12: the packages listed in scripts/packages.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update
# shellcheck disable=SC2046
$SUDO apt-get install -y --no-install-recommends $(grep -v '^#' scripts/packages.txt)
