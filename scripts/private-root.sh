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
#   DIR given with --private  an empty private folder over the host's DIR
#                           (which must exist; scripts/setup-tests.sh makes
#                           /etc/tessaline and /usr/local/libexec/tessaline)
# Every other top-level folder is the host's, bound in. Nothing on the host
# changes; the mounts vanish with the namespace's last process. The private
# tree becomes the namespace's root (pivot_root, not chroot), so programs
# inside may create user namespaces of their own (unshare -r), which the
# kernel refuses to a chrooted caller. /usr/bin keeps the host's mode (0755):
# ordinary users run programs there as on the host.
#
# usage: private-root.sh [--launchctl FILE] [--sudo FILE] [--daemons DIR]
#                        [--private DIR]... [--file SRC:DEST[:MODE]]...
#                        -- COMMAND [ARG...]
# COMMAND runs with the caller's environment, in the caller's working folder.
# --file puts a copy of SRC, owned by root, at DEST (under /usr/bin, /run,
# /Library or a --private folder only), with MODE (octal) if given.
set -euo pipefail

# The usage is this header: every comment line from line 2 up to the first
# line that is not a comment.
usage() {
    sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "$0" >&2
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

launchctl="" sudo="" daemons="" files=() privates=()
while [ $# -gt 0 ]; do
    case "$1" in
        --launchctl) launchctl="$2"; shift 2 ;;
        --sudo) sudo="$2"; shift 2 ;;
        --daemons) daemons="$2"; shift 2 ;;
        --file) files+=("$2"); shift 2 ;;
        --private) privates+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) usage ;;
    esac
done
[ $# -gt 0 ] || usage

mount -t tmpfs -o mode=0755 tessaline-root "$root"
for entry in /*; do
    name="${entry#/}"
    # A host /Library (if any) is never bound in: ours is private.
    [ "$name" != Library ] || continue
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
# The merged folder takes its mode from the upper one: 0755 like the host's.
overlay="$root/.private-usr-bin"
mkdir -m 0700 "$overlay"
mkdir -m 0755 "$overlay/upper"
mkdir -m 0700 "$overlay/work"
[ -z "$launchctl" ] || install -o root -g root -m 0755 "$launchctl" "$overlay/upper/launchctl"
[ -z "$sudo" ] || install -o root -g root -m 0755 "$sudo" "$overlay/upper/sudo"
mount -t overlay tessaline-usr-bin \
    -o "lowerdir=/usr/bin,upperdir=$overlay/upper,workdir=$overlay/work" "$root/usr/bin"

for dir in ${privates[@]+"${privates[@]}"}; do
    case "$dir" in /*) ;; *) echo "private-root.sh: --private needs an absolute path" >&2; exit 2 ;; esac
    [ -d "$root$dir" ] || {
        echo "private-root.sh: $dir does not exist on the host (run scripts/setup-tests.sh)" >&2
        exit 2
    }
    mount -t tmpfs -o mode=0755 tessaline-private "$root$dir"
done

for entry in ${files[@]+"${files[@]}"}; do
    src="${entry%%:*}" rest="${entry#*:}"
    dest="${rest%%:*}" mode=""
    [ "$rest" = "$dest" ] || mode="${rest#*:}"
    allowed=0
    case "$dest" in /usr/bin/* | /run/* | /Library/*) allowed=1 ;; esac
    for dir in ${privates[@]+"${privates[@]}"}; do
        case "$dest" in "$dir"/*) allowed=1 ;; esac
    done
    [ "$allowed" = 1 ] || {
        echo "private-root.sh: --file $dest is outside /usr/bin, /run, /Library and --private" >&2
        exit 2
    }
    mkdir -p "$root$(dirname "$dest")"
    cp "$src" "$root$dest"
    chown root:root "$root$dest"
    if [ -n "$mode" ]; then chmod "$mode" "$root$dest"; fi
done

# The private tree becomes the root; the host's old root is detached.
workdir="$PWD"
mkdir "$root/.old-root"
cd "$root"
pivot_root . .old-root
umount -l /.old-root
rmdir /.old-root
cd /
exec /bin/sh -c 'cd "$1" 2>/dev/null || cd /; shift; exec "$@"' sh "$workdir" "$@"
