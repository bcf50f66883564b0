#!/usr/bin/env bash
# Runs a command as root in a private mount namespace in which /etc and
# /usr/local are private overlays of the host's: the test users (with their
# passwords), the PAM service file, the policy folder and the mount points
# the tests need exist only in there and vanish with the namespace's last
# process. The host's user, password and group databases never change.
#
# An overlay, not a bind mount per file: useradd and chpasswd replace
# /etc/passwd and friends by rename, which a single-file bind mount would
# either refuse or silently leave behind on the host.
#
# usage: test-namespace.sh COMMAND [ARG...]
set -euo pipefail

[ $# -gt 0 ] || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

if [ "${TESSALINE_TEST_NAMESPACE_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "test-namespace.sh: must run as root" >&2; exit 2; }
    layers=$(mktemp -d /tmp/tessaline-tests.XXXXXX)
    made_run_folder=0
    # The grant store's mount point lives on /run, which the tests need shared
    # with the host's other mounts; make it only if missing, and remove it after.
    if [ ! -d /run/tessaline ]; then install -d -m 0700 /run/tessaline; made_run_folder=1; fi
    status=0
    TESSALINE_TEST_NAMESPACE_INSIDE=1 TESSALINE_TEST_LAYERS="$layers" \
        unshare --mount --propagation private -- "$0" "$@" || status=$?
    rmdir "$layers" 2>/dev/null || true
    [ "$made_run_folder" = 0 ] || rmdir /run/tessaline 2>/dev/null || true
    exit "$status"
fi
unset TESSALINE_TEST_NAMESPACE_INSIDE
layers="$TESSALINE_TEST_LAYERS"
unset TESSALINE_TEST_LAYERS

mount -t tmpfs -o mode=0700 tessaline-test-layers "$layers"
for dir in /etc /usr/local; do
    name=$(basename "$dir")
    mkdir "$layers/$name.upper" "$layers/$name.work"
    mount -t overlay "tessaline-test-$name" \
        -o "lowerdir=$dir,upperdir=$layers/$name.upper,workdir=$layers/$name.work" "$dir"
done
# Marks the namespace for scripts/setup-tests.sh, which refuses to add test
# users anywhere else.
export TESSALINE_TEST_NAMESPACE=1
exec "$@"
