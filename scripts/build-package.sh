#!/usr/bin/env bash
# Builds the Debian packages of Tessaline into OUTDIR, as any user (root is
# not needed: the package build never changes an owner, and dpkg-deb writes
# every file as root's). Needs the build packages of scripts/packages.txt
# (debhelper, dpkg-dev and the compilers among them).
#
# usage: build-package.sh OUTDIR
#
# The source is copied to a fresh folder (without build/ and .git), built
# there with dpkg-buildpackage, and the .deb files are copied to OUTDIR.
# TESSALINE_PACKAGE_WORKDIR=DIR builds in DIR (which must not exist) and
# keeps it, build tree included; otherwise the folder is removed.
set -euo pipefail
[ $# -eq 1 ] || { sed -n '5p' "$0" | sed 's/^# //' >&2; exit 2; }
top="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
outdir="$(cd "$1" && pwd)"

if [ -n "${TESSALINE_PACKAGE_WORKDIR:-}" ]; then
    work="$TESSALINE_PACKAGE_WORKDIR"
    mkdir "$work"
else
    work="$(mktemp -d "${TMPDIR:-/tmp}/tessaline-package.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
fi

mkdir "$work/tessaline"
tar -C "$top" --exclude=./build --exclude=./.git --exclude=./debian/tmp \
    --exclude=./debian/tessaline --exclude=./obj-\* -cf - . | tar -C "$work/tessaline" -xf -

cd "$work/tessaline"
options="parallel=$(nproc)"
[ -z "${DEB_BUILD_OPTIONS:-}" ] || options="$DEB_BUILD_OPTIONS $options"
DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -b -us -uc
for deb in "$work"/*.deb; do
    cp "$deb" "$outdir/"
    echo "build-package.sh: $outdir/$(basename "$deb")"
done
