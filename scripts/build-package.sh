#!/usr/bin/env bash
# Builds the Debian source and binary packages of Tessaline into OUTDIR, as
# any user (root is not needed: the package build never changes an owner,
# and dpkg-deb writes every file as root's). Needs the build packages of
# scripts/packages.txt (debhelper, dpkg-dev and the compilers among them).
#
# The source is copied to a fresh folder (without build/ and .git), built
# there with dpkg-buildpackage (unsigned), and everything it made is copied
# to OUTDIR: the .dsc and the source tarball, the .deb files, and the
# .buildinfo and .changes files that describe them (lintian reads the
# .changes). TESSALINE_PACKAGE_WORKDIR=DIR builds in DIR (which must not
# exist) and keeps it, build tree included; otherwise the folder is removed.
# Until the source has the Python module (python/tessaline), the build
# profile nopython leaves its package out.
set -euo pipefail
usage="usage: scripts/build-package.sh OUTDIR"
[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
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
profiles=()
[ -d python/tessaline ] || profiles=(-Pnopython)
options="parallel=$(nproc)"
[ -z "${DEB_BUILD_OPTIONS:-}" ] || options="$DEB_BUILD_OPTIONS $options"
DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc "${profiles[@]}"
for file in "$work"/*.dsc "$work"/*.tar.* "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes; do
    [ -e "$file" ] || continue
    cp "$file" "$outdir/"
    echo "build-package.sh: $outdir/$(basename "$file")"
done
