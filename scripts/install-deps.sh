#!/usr/bin/env bash
# Installs everything Tessaline needs to build, test and run its demo on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
    build-essential g++ cmake ninja-build pkg-config \
    clang libclang-rt-14-dev clang-format \
    libexpat1-dev libpam0g-dev libpam-modules libpam-runtime \
    googletest libgtest-dev libgmock-dev libbenchmark-dev \
    sudo passwd login util-linux procps python3 ca-certificates
