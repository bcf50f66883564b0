#!/usr/bin/env bash
# Runs a command as root in a private mount namespace whose file system is the
# host's, except for what the daemon command needs to be private:
#   /Library/LaunchDaemons  a private folder holding copies of the files given
#                           with --daemons (owned by root, mode 0644)
#   /bin/launchctl          the program given with --launchctl (/bin is
#                           /usr/bin on Debian: /usr/bin gets a private
#                           overlay, the host's /usr/bin stays unchanged)
#   /usr/bin/sudo           the program given with --sudo, if any (a test
#                           double); otherwise the host's real sudo
#   /run                    a fresh empty folder (launchctl's job records,
#                           sudo's time stamps, the authorization grant store)
# Every other top-level folder is the host's, bound in. Nothing on the host
# changes; the mounts vanish with the namespace's last process.
#
# usage: private-root.sh [--launchctl FILE] [--sudo FILE] [--daemons DIR]
#                        [--file SRC:DEST]... -- COMMAND [ARG...]
# COMMAND runs with the caller's environment, in the caller's working folder.
# --file puts a copy of SRC at DEST (DEST under /usr/bin, /run or /Library only).
set -euo pipefail

usage() {
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

if [ "${TESSALINE_PRIVATE_ROOT_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "private-root.sh: must run as root" >&2; exit 2; }
    root=$(mktemp -d /tmp/tessaline-root.XXXXXX)
    status=0
    TESSALINE_PRIVATE_ROOT_INSIDE=1 TESSALINE_PRIVATE_ROOT="$root" \
        unshare --mount --propagation private -- "$0" "$@" || status=$?
    rmdir "$root" 2>/dev/null || true
    exit "$status"
fi
unset TESSALINE_PRIVATE_ROOT_INSIDE
root="$TESSALINE_PRIVATE_ROOT"
unset TESSALINE_PRIVATE_ROOT

launchctl="" sudo="" daemons="" files=()
while [ $# -gt 0 ]; do
    case "$1" in
        --launchctl) launchctl="$2"; shift 2 ;;
        --sudo) sudo="$2"; shift 2 ;;
        --daemons) daemons="$2"; shift 2 ;;
        --file) files+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
[ $# -gt 0 ] || usage

mount -t tmpfs -o mode=0755 tessaline-root "$root"
for entry in /*; do
    name="${entry#/}"
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
        mkdir "$root/$name"
        case "$name" in
            run) mount -t tmpfs -o mode=0755 tessaline-run "$root/run" ;;
            tmp) mount --bind /tmp "$root/tmp" ;;  # not recursive: $root lives in it
            *) mount --rbind "$entry" "$root/$name" ;;
        esac
    elif [ -f "$entry" ]; then
        touch "$root/$name"
        mount --bind "$entry" "$root/$name"
    fi
done
# /var/run points at /run on Debian; /run/lock is expected to exist.
mkdir -p "$root/run/lock" && chmod 1777 "$root/run/lock"

mkdir -p -m 0755 "$root/Library/LaunchDaemons"
if [ -n "$daemons" ]; then
    for plist in "$daemons"/*; do
        [ -f "$plist" ] || continue
        install -o root -g root -m 0644 "$plist" "$root/Library/LaunchDaemons/"
    done
fi

# /usr/bin: the host's, with launchctl added and sudo replaced when asked.
overlay="$root/.private-usr-bin"
mkdir -p -m 0700 "$overlay/upper" "$overlay/work"
[ -z "$launchctl" ] || install -o root -g root -m 0755 "$launchctl" "$overlay/upper/launchctl"
[ -z "$sudo" ] || install -o root -g root -m 0755 "$sudo" "$overlay/upper/sudo"
mount -t overlay tessaline-usr-bin \
    -o "lowerdir=/usr/bin,upperdir=$overlay/upper,workdir=$overlay/work" "$root/usr/bin"

for pair in ${files[@]+"${files[@]}"}; do
    src="${pair%%:*}" dest="${pair#*:}"
    case "$dest" in
        /usr/bin/* | /run/* | /Library/*) ;;
        *) echo "private-root.sh: --file destination outside /usr/bin, /run, /Library" >&2; exit 2 ;;
    esac
    mkdir -p "$root$(dirname "$dest")"
    cp -p "$src" "$root$dest"
done

exec chroot "$root" /bin/sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' sh "$PWD" "$@"
