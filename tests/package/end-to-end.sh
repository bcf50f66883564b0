#!/usr/bin/env bash
# End-to-end test of the Debian package, as root on a Debian 12 machine:
#
#  1. builds the source and binary packages (tessaline, tessaline-dev) with
#     scripts/build-package.sh as an ordinary user; runs lintian on them
#     (any error or warning fails the run); checks that the dynamic programs
#     use the system's expat and that Static-Built-Using names the static
#     programs' sources; checks that user's staged install (cmake --install
#     --prefix STAGE) and the packages' listings (root's files, set-user-ID
#     modes, development files);
#     then builds the source package again in a minimal Debian made with
#     debootstrap (build-essential only) where apt installs just its
#     Build-Depends, with a higher version for the upgrade below (needs a
#     reachable Debian mirror: TESSALINE_E2E_MIRROR, default deb.debian.org);
#  2. installs both (apt-get install ./tessaline_*.deb ./tessaline-dev_*.deb)
#     on a machine without any Tessaline files, and checks what they
#     installed, and that the CMake package and the pkg-config module find
#     their files under /usr;
#  3. as a temporary administrator (group sudo, random password) on a
#     pseudo-terminal, runs `tessaline load NAME` for a description in
#     /Library/LaunchDaemons, typing the password at the prompt, checks that
#     the daemon runs as root, runs `tessaline unload NAME` and checks that
#     it stopped;
#  4. as the ordinary user, builds both examples against the installed /usr,
#     once with find_package(Tessaline) and once with pkg-config, outside the
#     project's build; installs the custom tool set-user-ID root and runs
#     readroot (as root, and as the ordinary user, who is refused), and
#     loads and unloads the daemon with daemonctl through the installed tool;
#  5. checks that dpkg-statoverride settings win over the package's modes;
#  6. with a daemon running, an edited policy file and a dpkg-statoverride
#     setting, upgrades to the clean build's packages: no question from
#     dpkg, the edit and the setting kept, the daemon still running;
#  7. deletes the daemon's description and removes the packages: the daemon
#     is stopped and launchctl's records are gone;
#  8. removes the users and purges both packages, and checks that nothing
#     they installed is left: every path of their listings that the machine
#     did not have before, set-user-ID programs, users, state under /run;
#     finally, that the machine's file system holds no change but the
#     package tools' own records.
#
# The machine is the host's own file system seen through an overlay whose
# upper layer is a private tmpfs, in private mount and process namespaces:
# dpkg, PAM, sudo and the set-user-ID programs all run for real, while the
# host's files (and other test runs that rely on /etc/pam.d/tessaline or
# /etc/tessaline) are never touched, whatever happens. When the run ends,
# even by a failure, every process it started is killed with the process
# namespace, the mounts vanish with the mount namespace, and the trap
# removes its folder.
#
# usage: tests/package/end-to-end.sh
set -euo pipefail

stage="${TESSALINE_E2E_STAGE:-host}"
e2e=/tmp/tessaline-e2e  # the work folder inside the private machine

trap 'echo "end-to-end: failed at line $LINENO (stage $stage)" >&2' ERR

fail() {
    echo "end-to-end: FAILED: $*" >&2
    exit 1
}
step() { printf '\n==== package end-to-end: %s\n' "$*"; }

case "$stage" in
host)
    [ "$(id -u)" -eq 0 ] || { echo "end-to-end.sh: run me as root" >&2; exit 2; }
    top="$(cd "$(dirname "$0")/../.." && pwd)"
    work="$(mktemp -d /tmp/tessaline-package-e2e.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
    status=0
    TESSALINE_E2E_STAGE=namespace unshare --mount --propagation private --pid --fork -- \
        "$0" "$top" "$work" || status=$?
    [ "$status" -eq 0 ] && step "PASSED" || step "FAILED"
    exit "$status"
    ;;

namespace)
    # PID 1 of the private process namespace: every process left when this
    # ends (a daemon that did not stop, say) is killed with it.
    top="$1" work="$2"
    layer="$work/layer" root="$work/layer/root"
    mkdir "$layer"
    mount -t tmpfs -o mode=0700 tessaline-e2e "$layer"
    mkdir "$layer/upper" "$layer/work" "$root"
    mount -t overlay tessaline-e2e-root \
        -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"
    mount -t proc proc "$root/proc"
    # The administrator's unload is expected to reuse the load's terminal
    # session, which Tessaline allows only where the kernel refuses TIOCSTI
    # (tessaline-policy(5)): the private machine's switch says it does.
    mount -t tmpfs -o mode=0755 tessaline-e2e-tty "$root/proc/sys/dev/tty"
    echo 0 >"$root/proc/sys/dev/tty/legacy_tiocsti"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=0755 tessaline-e2e-run "$root/run"
    mkdir -m 1777 "$root/run/lock"
    # The source, without build trees, in the private machine's work folder.
    mkdir -p "$root$e2e/src"
    # The clean build environment is large: it lives on disk, in this run's
    # folder (removed with it), not in the overlay's memory.
    mkdir "$work/clean" "$root$e2e/clean"
    mount --bind "$work/clean" "$root$e2e/clean"
    tar -C "$top" --exclude=./build --exclude=./.git -cf - . | tar -C "$root$e2e/src" -xf -

    status=0
    chroot "$root" /usr/bin/env TESSALINE_E2E_STAGE=machine \
        /bin/bash "$e2e/src/tests/package/end-to-end.sh" || status=$?
    [ "$status" -eq 0 ] || exit "$status"

    step "The machine's file system holds no change but the package tools' records"
    # Everything that changed is in the upper layer. Allowed: the work
    # folder; the records of dpkg and apt (their database, caches, logs);
    # the account files, which must be back to their bytes at the start
    # (their "-" backups and the account tools' lock may differ); folders that the host has too; the
    # deletions the set-up made to start from a machine without
    # Tessaline's files (recorded in removed-at-start).
    bad=0
    upper="$layer/upper"
    while IFS= read -r -d '' entry; do
        path="${entry#"$upper"}"
        case "$path" in
            "$e2e" | "$e2e"/* | /var/lib/dpkg | /var/lib/dpkg/* | /var/lib/apt | /var/lib/apt/* | \
                /var/cache | /var/cache/* | /var/log | /var/log/* | /etc/*- | /etc/.pwd.lock) continue ;;
        esac
        if [ -c "$entry" ] && [ "$(stat -c %t:%T "$entry")" = 0:0 ]; then
            grep -qxF "$path" "$root$e2e/removed-at-start" 2>/dev/null && continue
            echo "deleted from the machine: $path"
            bad=1
        elif [ -d "$entry" ] && [ ! -L "$entry" ]; then
            [ -d "$path" ] && [ ! -L "$path" ] || { echo "left behind: folder $path"; bad=1; }
        elif [ -f "$entry" ] && [ -f "$root$e2e/before/${path##*/}" ] && [ "${path%/*}" = /etc ]; then
            cmp -s "$entry" "$root$e2e/before/${path##*/}" || { echo "changed: $path"; bad=1; }
        else
            echo "left behind or changed: $path"
            bad=1
        fi
    done < <(find "$upper" -mindepth 1 -print0)
    [ "$bad" -eq 0 ] || fail "the machine was changed (above)"
    exit 0
    ;;

machine) ;;  # below
*) fail "unknown stage $stage" ;;
esac

# ---- Inside the private machine (chroot, as root) ------------------------------------------
cd "$e2e"
builder=tessaline-e2e-build
admin=tessaline-e2e-admin
label=com.example.tessaline.e2e
daemon=tessaline-e2e
plist="/Library/LaunchDaemons/$daemon.plist"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# What the packages install (tessaline, then tessaline-dev), with type, mode
# and owner once installed. (Each path is checked after installation and
# must be gone after purge.)
installed_table() {
    cat <<TABLE
f 755  /usr/bin/tessaline
f 4555 /usr/libexec/tessaline/QuarnHelperTool
f 4755 /usr/libexec/tessaline/tessaline-authenticator
f 4755 /usr/libexec/tessaline/tessaline-trampoline
f 755  /usr/libexec/tessaline/launchctl
f 4555 /usr/lib/Tessaline/QuarnHelperTool
f 644  /usr/share/tessaline/rights.d/QuarnHelperTool.conf
f 644  /usr/share/polkit-1/actions/tessaline.rights.QuarnHelperTool.policy
f 644  /usr/share/polkit-1/actions/tessaline.rights.platform.policy
f 644  /etc/tessaline/authorization.conf
f 644  /etc/pam.d/tessaline
f 644  /usr/share/man/man1/tessaline.1.gz
f 644  /usr/share/man/man5/tessaline-policy.5.gz
f 644  /usr/share/man/man8/launchctl.8.gz
f 644  /lib/systemd/system/tessaline-QuarnHelperTool.socket
f 644  /lib/systemd/system/tessaline-QuarnHelperTool@.service
l 777  /usr/bin/launchctl
d 755  /Library/LaunchDaemons
d 755  /Library
d 755  /usr/libexec/tessaline
d 755  /usr/lib/Tessaline
d 755  /usr/share/tessaline
d 755  /etc/tessaline
d 755  /usr/include/tessaline
f 644  /usr/include/tessaline/tessaline.h
f 644  /usr/lib/$multiarch/libtessaline.a
f 644  /usr/lib/$multiarch/libtessaline_authorization.a
f 644  /usr/lib/$multiarch/libtessaline_cf.a
f 644  /usr/lib/$multiarch/libtessaline_common.a
f 644  /usr/lib/$multiarch/libtessaline_coreservices.a
d 755  /usr/lib/$multiarch/cmake/Tessaline
f 644  /usr/lib/$multiarch/cmake/Tessaline/TessalineConfig.cmake
f 644  /usr/lib/$multiarch/cmake/Tessaline/TessalineTool.cmake
f 644  /usr/lib/$multiarch/pkgconfig/tessaline.pc
TABLE
}

step "A machine without Tessaline"
for package in tessaline tessaline-dev; do
    if dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed'; then
        fail "the $package package is installed on this machine; remove it first"
    fi
done
# scripts/setup-tests.sh puts the PAM service and the empty policy folder
# in place for the other tests, and the demo installs below /usr/local
# (whose client would come first on the PATH, and whose valid copy first
# in the client's search), with its development files (which
# find_package and pkg-config would find before /usr's); a fresh machine
# has none of them.
: >"$e2e/removed-at-start"
for path in /etc/pam.d/tessaline /etc/tessaline /usr/local/bin/tessaline \
    /usr/local/libexec/tessaline /usr/local/lib/Tessaline /usr/local/share/tessaline \
    /usr/share/polkit-1/actions/tessaline.*.policy /usr/local/share/man/man1/tessaline.1 \
    /usr/local/share/man/man5/tessaline-policy.5 /usr/local/share/man/man8/launchctl.8 \
    /usr/local/include/tessaline /usr/local/lib{,/"$multiarch"}/{cmake/Tessaline,pkgconfig/tessaline.pc} \
    /usr/local/lib{,/"$multiarch"}/libtessaline*.a; do
    if [ -e "$path" ]; then
        rm -rf "$path"
        echo "$path" >>"$e2e/removed-at-start"
    fi
done
while read -r _ _ path; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path exists before the package is installed"
done < <(installed_table)
for user in "$builder" "$admin"; do
    ! getent passwd "$user" >/dev/null || fail "user $user exists already"
done
# The account files are copied into the private layer now, so that users
# other test runs create on the host meanwhile do not show here; their bytes
# are what they must be again at the end.
mkdir "$e2e/before"
for file in /etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/subuid /etc/subgid; do
    [ -f "$file" ] || continue
    touch -c "$file"
    cp -p "$file" "$e2e/before/"
done
getent passwd | cut -d: -f1 | sort >"$e2e/users-before"
# Set-user-ID programs in the system's folders (where a package installs).
setuid_programs() {
    for dir in /usr /etc /opt /var /srv /Library; do
        [ ! -d "$dir" ] || find "$dir" -xdev -perm -4000 -type f
    done | sort
}
setuid_programs >"$e2e/setuid-before"

step "Building the package as an ordinary user ($builder)"
useradd --no-create-home --home-dir "$e2e/home" --shell /bin/sh "$builder"
mkdir -m 0700 "$e2e/home" "$e2e/debs"
chown -R "$builder:" "$e2e/src" "$e2e/home" "$e2e/debs"
as_builder() { setpriv --reuid="$builder" --regid="$builder" --init-groups --reset-env -- "$@"; }
as_builder env TESSALINE_PACKAGE_WORKDIR="$e2e/home/package" \
    "$e2e/src/scripts/build-package.sh" "$e2e/debs" >"$e2e/build.log" 2>&1 || {
    tail -40 "$e2e/build.log"
    fail "scripts/build-package.sh failed"
}
deb=$(ls "$e2e"/debs/tessaline_*.deb)
dev_deb=$(ls "$e2e"/debs/tessaline-dev_*.deb)
echo "built: $(cd "$e2e/debs" && ls)"
changes=$(ls "$e2e"/debs/tessaline_*.changes)
dsc=$(ls "$e2e"/debs/tessaline_*.dsc)
ls "$e2e"/debs/tessaline_*.buildinfo >/dev/null || fail "no .buildinfo beside the packages"

step "lintian: no error and no warning on the source and the binary packages"
# The .changes names the source package, the .debs and the .buildinfo.
# Pedantic, informational and experimental tags are shown too; errors and
# warnings fail the run. Each intended tag has an override with its reason
# in debian/*.lintian-overrides.
# Its temporary files (which it leaves behind) go to a folder of its own.
status=0
install -d -o "$builder" -g "$builder" -m 0700 "$e2e/home/lintian-tmp"
as_builder env TMPDIR="$e2e/home/lintian-tmp" lintian --pedantic --display-info \
    --display-experimental --tag-display-limit 0 --fail-on error,warning "$changes" \
    >"$e2e/lintian.log" 2>&1 || status=$?
rm -rf "$e2e/home/lintian-tmp"
cat "$e2e/lintian.log"
[ "$status" -eq 0 ] && ! grep -q '^[EW]: ' "$e2e/lintian.log" ||
    fail "lintian reports errors or warnings (above)"
echo "lintian: $(grep -c '^[IPX]: ' "$e2e/lintian.log" || true) pedantic, informational or experimental tags, no error, no warning"

step "The package's programs: the system's expat in the dynamic ones, Static-Built-Using for the static ones"
mkdir "$e2e/unpacked"
dpkg-deb -x "$deb" "$e2e/unpacked"
for program in usr/bin/tessaline usr/libexec/tessaline/launchctl; do
    # (lintian's embedded-library above finds a copy of expat inside.)
    readelf -d "$e2e/unpacked/$program" | grep -q 'Shared library: \[libexpat\.so\.1\]' ||
        fail "$program does not use the system's libexpat"
done
static_built_using=$(dpkg-deb -f "$deb" Static-Built-Using)
echo "Static-Built-Using: $static_built_using"
for source in glibc expat 'gcc-[0-9]+'; do
    echo "$static_built_using" | grep -Eq "(^|, )$source \(= [^)]+\)" ||
        fail "Static-Built-Using does not name $source"
done
rm -rf "$e2e/unpacked"

step "The ordinary user's staged install stays below STAGE, with the set-user-ID modes"
build_dir=$(ls -d "$e2e"/home/package/tessaline/obj-*)
as_builder cmake --install "$build_dir" --prefix "$e2e/home/stage" >/dev/null ||
    fail "cmake --install --prefix STAGE failed for an ordinary user"
staged=$(cd "$e2e/home/stage" && find . ! -type d -printf '%m %u %p\n' | sort -k3)
expected="755 $builder ./bin/tessaline
644 $builder ./etc/pam.d/tessaline
644 $builder ./etc/tessaline/authorization.conf
$(for header in Authorization.h CoreFoundation.h CoreServices.h Status.h StatusList.h TrelCFQ.h \
    TrelSecCommandTable.h TrelSecHelperTool.h TrelSecResponseDescriptors.h \
    TrelSecToolDiagnostics.h TrelSecurity.h TrelUNIX.h tessaline.h tessaline.hpp; do
    echo "644 $builder ./include/tessaline/$header"
done)
4555 $builder ./lib/Tessaline/QuarnHelperTool
$(for module in __init__ __main__ _errors _paths _status _wire; do
    echo "644 $builder ./lib/python3/dist-packages/tessaline/$module.py"
done)
644 $builder ./lib/systemd/system/tessaline-QuarnHelperTool.socket
644 $builder ./lib/systemd/system/tessaline-QuarnHelperTool@.service
$(for file in InstallSystemFiles TessalineConfig TessalineConfigVersion TessalinePolkit \
    TessalineSystemd TessalineTargets-none TessalineTargets TessalineTool; do
    echo "644 $builder ./lib/$multiarch/cmake/Tessaline/$file.cmake"
done)
644 $builder ./lib/$multiarch/cmake/Tessaline/systemd/tessaline-tool.socket.in
644 $builder ./lib/$multiarch/cmake/Tessaline/systemd/tessaline-tool@.service.in
$(for library in tessaline tessaline_authorization tessaline_cf tessaline_common \
    tessaline_coreservices; do
    echo "644 $builder ./lib/$multiarch/lib$library.a"
done)
644 $builder ./lib/$multiarch/pkgconfig/tessaline.pc
4555 $builder ./libexec/tessaline/QuarnHelperTool
755 $builder ./libexec/tessaline/launchctl
4755 $builder ./libexec/tessaline/tessaline-authenticator
4755 $builder ./libexec/tessaline/tessaline-trampoline
644 $builder ./share/man/man1/tessaline.1
644 $builder ./share/man/man5/tessaline-policy.5
644 $builder ./share/man/man8/launchctl.8
644 $builder ./share/polkit-1/actions/tessaline.rights.QuarnHelperTool.policy
644 $builder ./share/polkit-1/actions/tessaline.rights.platform.policy
644 $builder ./share/tessaline/rights.d/QuarnHelperTool.conf"
[ "$staged" = "$expected" ] || fail "staged install: got
$staged
expected
$expected"
! grep -v "^$e2e/home/stage/" "$build_dir/install_manifest.txt" ||
    fail "the staged install wrote outside STAGE (above)"

step "An ordinary user installs into a prefix of their own, without root"
# cmake --install as $builder into ~/opt/tessaline: the files that belong in
# the system's folders (PAM service, policy, polkit actions) go below the
# prefix with a line saying how to activate each; nothing is written
# outside it, and there is no valid copy (that is for the system's prefixes).
user_prefix="$e2e/home/opt/tessaline"
as_builder sh -c "cmake -S '$e2e/src' -B '$e2e/home/user-build' -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX='$user_prefix' -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=OFF &&
    cmake --build '$e2e/home/user-build' -j2 && cmake --install '$e2e/home/user-build'" \
    >"$e2e/user-install.log" 2>&1 || {
    tail -30 "$e2e/user-install.log"
    fail "cmake --install into the user's own prefix failed"
}
! grep -v "^$user_prefix/" "$e2e/home/user-build/install_manifest.txt" ||
    fail "the user's install wrote outside its prefix (above)"
for file in etc/pam.d/tessaline etc/tessaline/authorization.conf \
    share/polkit-1/actions/tessaline.rights.platform.policy; do
    [ -f "$user_prefix/$file" ] || fail "not below the user's prefix: $file"
done
[ ! -e "$user_prefix/lib/Tessaline" ] || fail "a valid copy below a user's prefix"
for pair in etc/pam.d/tessaline:/etc/pam.d/tessaline \
    share/polkit-1/actions/tessaline.rights.platform.policy:/usr/share/polkit-1/actions/tessaline.rights.platform.policy; do
    grep -qF "as root: install -o root -g root -m 0644 $user_prefix/${pair%%:*} ${pair#*:}" \
        "$e2e/user-install.log" || fail "the install does not say how to activate ${pair%%:*}"
done
[ ! -e /etc/pam.d/tessaline ] && [ ! -e /usr/share/polkit-1/actions/tessaline.rights.platform.policy ] ||
    fail "the user's install reached the system's folders"
grep '^-- Not active' "$e2e/user-install.log"
rm -rf "$e2e/home/user-build" "$e2e/home/opt"

step "The packages' listings: root's files, set-user-ID modes, development files"
listing=$(dpkg-deb -c "$deb")
dev_listing=$(dpkg-deb -c "$dev_deb")
echo "$listing"
echo "$dev_listing"
! printf '%s\n%s\n' "$listing" "$dev_listing" | awk '$2 != "root/root"' | grep . ||
    fail "files not owned by root (above)"
# Each row: the package's listing, the mode, the path.
while read -r which mode path; do
    [ "$which" = tessaline ] && rows="$listing" || rows="$dev_listing"
    echo "$rows" | awk -v mode="$mode" -v path="$path" \
        '$1 == mode && $6 == path { found = 1 } END { exit !found }' ||
        fail "not in the $which listing: $mode $path"
done <<ROWS
tessaline -r-sr-xr-x ./usr/libexec/tessaline/QuarnHelperTool
tessaline -r-sr-xr-x ./usr/lib/Tessaline/QuarnHelperTool
tessaline -rwsr-xr-x ./usr/libexec/tessaline/tessaline-authenticator
tessaline -rwsr-xr-x ./usr/libexec/tessaline/tessaline-trampoline
tessaline -rwxr-xr-x ./usr/bin/tessaline
tessaline -rwxr-xr-x ./usr/libexec/tessaline/launchctl
tessaline drwxr-xr-x ./Library/LaunchDaemons/
tessaline lrwxrwxrwx ./usr/bin/launchctl
tessaline -rw-r--r-- ./usr/share/tessaline/rights.d/QuarnHelperTool.conf
tessaline -rw-r--r-- ./usr/share/polkit-1/actions/tessaline.rights.QuarnHelperTool.policy
tessaline -rw-r--r-- ./usr/share/polkit-1/actions/tessaline.rights.platform.policy
tessaline -rw-r--r-- ./usr/share/man/man1/tessaline.1.gz
tessaline -rw-r--r-- ./usr/share/man/man5/tessaline-policy.5.gz
tessaline -rw-r--r-- ./usr/share/man/man8/launchctl.8.gz
tessaline -rw-r--r-- ./lib/systemd/system/tessaline-QuarnHelperTool.socket
tessaline -rw-r--r-- ./lib/systemd/system/tessaline-QuarnHelperTool@.service
tessaline -rw-r--r-- ./etc/tessaline/authorization.conf
tessaline -rw-r--r-- ./etc/pam.d/tessaline
tessaline-dev -rw-r--r-- ./usr/include/tessaline/tessaline.h
tessaline-dev -rw-r--r-- ./usr/lib/$multiarch/libtessaline.a
tessaline-dev -rw-r--r-- ./usr/lib/$multiarch/libtessaline_common.a
tessaline-dev -rw-r--r-- ./usr/lib/$multiarch/cmake/Tessaline/TessalineConfig.cmake
tessaline-dev -rw-r--r-- ./usr/lib/$multiarch/cmake/Tessaline/TessalineTargets.cmake
tessaline-dev -rw-r--r-- ./usr/lib/$multiarch/cmake/Tessaline/TessalineTool.cmake
tessaline-dev -rw-r--r-- ./usr/lib/$multiarch/pkgconfig/tessaline.pc
ROWS
# The development files are in tessaline-dev only, and it has nothing else.
! echo "$listing" | awk '$6 ~ /^\.\/usr\/(include|lib\/'"$multiarch"')\//' | grep . ||
    fail "development files in the tessaline package (above)"
! echo "$dev_listing" | awk '$1 !~ /^d/ && $6 !~ /^\.\/usr\/(include\/tessaline|lib\/'"$multiarch"')\// &&
    $6 !~ /^\.\/usr\/share\/doc\/tessaline-dev\//' | grep . || fail "tessaline-dev holds more (above)"
! echo "$dev_listing" | awk '$1 ~ /s/' | grep . || fail "a set-user-ID file in tessaline-dev (above)"
tool_rows=$(echo "$listing" |
    awk '$6 ~ /^\.\/usr\/(libexec\/tessaline|lib\/Tessaline)\/QuarnHelperTool$/ { print $3, $4, $5 }')
[ "$(echo "$tool_rows" | wc -l)" -eq 2 ] && [ "$(echo "$tool_rows" | sort -u | wc -l)" -eq 1 ] ||
    fail "the tool's template and valid copy differ in size or time: $tool_rows"

# Every path of either listing that this machine does not have yet must be
# gone again after purge.
printf '%s\n%s\n' "$listing" "$dev_listing" | awk '{ print $6 }' | sed -e 's|^\.||' -e 's|/$||' |
    while read -r path; do
        [ -z "$path" ] || [ -e "$path" ] || [ -L "$path" ] || echo "$path"
    done >"$e2e/new-paths"

step "The source package builds with only build-essential and its Build-Depends"
# A minimal Debian of this machine's release (debootstrap's buildd variant:
# the essential packages and build-essential) in this run's folder; apt
# installs the source's Build-Depends and nothing else; an ordinary user
# builds the packages from the .dsc. The source gets a changelog entry with
# a higher version first: its packages are the upgrade below.
clean="$e2e/clean"
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=${TESSALINE_E2E_MIRROR:-http://deb.debian.org/debian}
debootstrap --variant=buildd "$release" "$clean" "$mirror" >"$e2e/debootstrap.log" 2>&1 || {
    tail -20 "$e2e/debootstrap.log"
    fail "debootstrap of $release from $mirror failed (set TESSALINE_E2E_MIRROR to a reachable mirror)"
}
cp /etc/resolv.conf "$clean/etc/resolv.conf"
mount -t proc proc "$clean/proc"
# Only PATH (and a proxy, where the machine has one) reaches the programs there.
proxies=()
for variable in http_proxy https_proxy; do
    [ -z "${!variable:-}" ] || proxies+=("$variable=${!variable}")
done
in_clean() { chroot "$clean" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${proxies[@]}" "$@"; }
in_clean useradd --create-home --shell /bin/sh tessaline-clean
in_clean dpkg-query -W -f='${Package}\n' | sort >"$e2e/clean-before"
mkdir "$clean/home/tessaline-clean/src"
cp "$dsc" "$e2e"/debs/tessaline_*.tar.* "$clean/home/tessaline-clean/src/"
clean_uid=$(in_clean id -u tessaline-clean)
chown -R "$clean_uid:$clean_uid" "$clean/home/tessaline-clean/src"
as_clean_builder() {
    chroot --userspec="$clean_uid:$clean_uid" "$clean" /usr/bin/env -i HOME=/home/tessaline-clean \
        PATH=/usr/bin:/bin LC_ALL=C.UTF-8 "$@"
}
version=$(dpkg-parsechangelog -l "$e2e/src/debian/changelog" -S Version)
new_version="$version+e2e1"
(
    set -e
    cd "$clean/home/tessaline-clean/src"
    as_clean_builder sh -c "cd /home/tessaline-clean/src && dpkg-source -x $(basename "$dsc") tree"
    {
        printf 'tessaline (%s) unstable; urgency=medium\n\n  * Rebuilt for the upgrade test.\n\n' "$new_version"
        printf ' -- Tessaline developers <tessaline@localhost.invalid>  %s\n\n' "$(date -R)"
        cat tree/debian/changelog
    } >changelog.new
    chown "$clean_uid:$clean_uid" changelog.new
    mv changelog.new tree/debian/changelog
) >"$e2e/clean-build.log" 2>&1 || { cat "$e2e/clean-build.log"; fail "the source package does not unpack"; }
# As scripts/build-package.sh: no Python package while there is no module.
apt_profiles="" dpkg_profiles=""
if [ ! -d "$clean/home/tessaline-clean/src/tree/python/tessaline" ]; then
    apt_profiles="--build-profiles=nopython" dpkg_profiles="-Pnopython"
fi
{
    in_clean apt-get update &&
        in_clean env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends \
            $apt_profiles /home/tessaline-clean/src/tree &&
        as_clean_builder sh -c "cd /home/tessaline-clean/src/tree && dpkg-buildpackage -b -us -uc $dpkg_profiles"
} >>"$e2e/clean-build.log" 2>&1 || {
    tail -40 "$e2e/clean-build.log"
    fail "the source package does not build with only build-essential and its Build-Depends"
}
in_clean dpkg-query -W -f='${Package}\n' | sort >"$e2e/clean-after"
echo "installed for the build: $(comm -13 "$e2e/clean-before" "$e2e/clean-after" | tr '\n' ' ')"
mkdir "$e2e/debs-upgrade"
cp "$clean"/home/tessaline-clean/src/tessaline*_"$new_version"_*.deb "$e2e/debs-upgrade/"
umount "$clean/proc"
upgrade_deb=$(ls "$e2e"/debs-upgrade/tessaline_"$new_version"_*.deb)
upgrade_dev_deb=$(ls "$e2e"/debs-upgrade/tessaline-dev_"$new_version"_*.deb)
echo "built in the clean environment: $(cd "$e2e/debs-upgrade" && ls)"

step "Installing with apt-get install ./$(basename "$deb") ./$(basename "$dev_deb")"
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" "$dev_deb" \
    >"$e2e/apt.log" 2>&1 || {
    cat "$e2e/apt.log"
    fail "the package did not install"
}

step "What the packages installed"
check_installed() {
    while read -r type mode path; do
        case "$type" in
            f) [ -f "$path" ] && [ ! -L "$path" ] ;;
            d) [ -d "$path" ] && [ ! -L "$path" ] ;;
            l) [ -L "$path" ] ;;
        esac || fail "$path is not of type $type"
        got=$(stat -c '%a %U:%G' "$path")
        [ "$type" = l ] || [ "$got" = "$mode root:root" ] || fail "$path: $got, expected $mode root:root"
        ls -ld "$path"
    done < <(installed_table)
}
check_installed
[ "$(readlink -f /bin/launchctl)" = /usr/libexec/tessaline/launchctl ] ||
    fail "/bin/launchctl is not the stand-in"
[ "$(stat -c '%s %Y' /usr/lib/Tessaline/QuarnHelperTool)" = \
    "$(stat -c '%s %Y' /usr/libexec/tessaline/QuarnHelperTool)" ] ||
    fail "the valid copy's size or modification time differs from the template's"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' tessaline)
for file in /etc/tessaline/authorization.conf /etc/pam.d/tessaline; do
    echo "$conffiles" | grep -q "^ $file " || fail "$file is not a configuration file"
done
! grep -v '^[[:space:]]*\(#.*\)\{0,1\}$' /etc/tessaline/authorization.conf ||
    fail "the policy sample has a rule that is not commented out (above)"
grep -qx '@include common-auth' /etc/pam.d/tessaline && grep -qx '@include common-account' /etc/pam.d/tessaline ||
    fail "the PAM service does not use the system's stacks"
grep -q '^com.corvane.hsq.Tessaline.TrelSecurity.TestTool authenticate-admin' \
    /usr/share/tessaline/rights.d/QuarnHelperTool.conf || fail "the tool's right is not declared"

step "The CMake package and the pkg-config module find their files under /usr"
# Both find their prefix from their own location; from /usr it must be /usr,
# with the multiarch library folder, whichever way the file was reached
# (/lib is /usr/lib on a merged /usr).
pkgconfig_paths="$(realpath -m "$(pkg-config --variable=prefix tessaline)")
$(realpath -m "$(pkg-config --variable=libdir tessaline)")
$(realpath -m "$(pkg-config --variable=includedir tessaline)")
$(pkg-config --variable=helpertool tessaline)
$(pkg-config --variable=rightsdir tessaline)"
mkdir "$e2e/probe"
cat >"$e2e/probe/CMakeLists.txt" <<'PROBE'
cmake_minimum_required(VERSION 3.25)
project(probe CXX)  # the compiler gives the multiarch folder find_package searches
find_package(Tessaline REQUIRED)
get_target_property(includes Tessaline::tessaline INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(library Tessaline::tessaline LOCATION)
file(WRITE "${CMAKE_BINARY_DIR}/paths"
     "${Tessaline_DIR}\n${includes}\n${library}\n${TESSALINE_HELPER_TOOL}\n${TESSALINE_RIGHTSDIR}\n")
PROBE
cmake -S "$e2e/probe" -B "$e2e/probe/build" >"$e2e/probe/log" 2>&1 || {
    cat "$e2e/probe/log"
    fail "find_package(Tessaline) fails"
}
cmake_paths=$(cat "$e2e/probe/build/paths")
expected_pkgconfig="/usr
/usr/lib/$multiarch
/usr/include
/usr/libexec/tessaline/QuarnHelperTool
/usr/share/tessaline/rights.d"
expected_cmake="/usr/lib/$multiarch/cmake/Tessaline
/usr/include
/usr/lib/$multiarch/libtessaline.a
/usr/libexec/tessaline/QuarnHelperTool
/usr/share/tessaline/rights.d"
[ "$pkgconfig_paths" = "$expected_pkgconfig" ] || fail "pkg-config: got
$pkgconfig_paths
expected
$expected_pkgconfig"
[ "$cmake_paths" = "$expected_cmake" ] || fail "find_package: got
$cmake_paths
expected
$expected_cmake"
echo "pkg-config: $(pkg-config --cflags --libs tessaline)"
# Plain absolute paths in the package: no flag built from the file's folder.
grep -qx 'prefix=/usr' "/usr/lib/$multiarch/pkgconfig/tessaline.pc" || fail "tessaline.pc does not say prefix=/usr"
! pkg-config --cflags --libs tessaline | grep -F '..' || fail "pkg-config's flags hold a relative path (above)"
echo "$cmake_paths" | sed 's/^/find_package: /'

step "An administrator loads and unloads a daemon at a terminal"
password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')
useradd --no-create-home --home-dir "$e2e/admin-home" --shell /bin/sh --groups sudo "$admin"
mkdir -m 0700 "$e2e/admin-home"
chown "$admin:" "$e2e/admin-home"
echo "$admin:$password" | chpasswd
cat >"$e2e/$daemon.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>$label</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sh</string>
		<string>-c</string>
		<string>id -u &gt;$e2e/daemon-uid; exec sleep 3600</string>
	</array>
	<key>StandardErrorPath</key>
	<string>$e2e/daemon.log</string>
</dict>
</plist>
PLIST
install -o root -g root -m 0644 "$e2e/$daemon.plist" "$plist"

# launchctl starts the job after the tool has answered, so the checks wait
# (a bounded number of tries) for the job to show up in, or leave, the list.
cat >"$e2e/job-check.sh" <<CHECK
#!/bin/sh
# job-check.sh running|stopped
for _ in \$(seq 1 100); do
    pid=\$(launchctl list | awk -v l="$label" '\$3 == l { print \$1 }')
    if [ "\$1" = running ] && [ -n "\$pid" ] && [ "\$pid" != - ] && [ -s "$e2e/daemon-uid" ]; then
        echo "daemon running: process \$pid, user ID \$(cat "$e2e/daemon-uid")," \\
            "\$(grep '^Uid:' /proc/\$pid/status | tr -s '\t' ' ')"
        [ "\$(cat "$e2e/daemon-uid")" = 0 ] || exit 1
        grep -q '^Uid:	0	0	0	0\$' /proc/\$pid/status || exit 1
        echo "\$pid" >"$e2e/daemon-pid"
        exit 0
    fi
    if [ "\$1" = stopped ] && [ -z "\$pid" ]; then
        pid=\$(cat "$e2e/daemon-pid")
        state=\$(ps -o stat= -p "\$pid" 2>/dev/null || true)
        case "\$state" in "" | Z*) echo "daemon stopped: process \$pid has ended"; exit 0 ;; esac
    fi
    sleep 0.1
done
echo "the daemon is not \$1"; launchctl list; exit 1
CHECK
chmod 0755 "$e2e/job-check.sh"
TESSALINE_E2E_PASSWORD="$password" python3 "$e2e/src/tests/package/terminal-session.py" \
    "$admin" "$daemon" "$e2e/job-check.sh running" "$e2e/job-check.sh stopped" |
    tee "$e2e/terminal.log" || fail "the administrator's load and unload (above)"
# The load is verbose and names the tool; the unload says one line.
[ "$(grep -c '^tessaline: .* through /usr/lib/Tessaline/QuarnHelperTool$' "$e2e/terminal.log")" = 1 ] ||
    fail "the client did not run the package's valid copy of the tool"
grep -qx "unloaded $daemon" "$e2e/terminal.log" && ! grep -q '^tessaline: ' <(sed -n '/LOAD EXIT/,$p' "$e2e/terminal.log") ||
    fail "the quiet unload did not say just \"unloaded $daemon\""
[ ! -e "$e2e/admin-home/.local/share/Tessaline" ] ||
    fail "the client made a per-user copy instead of using the installed valid copy"

step "The examples build against the installed /usr, with find_package and with pkg-config"
# As a developer does: the ordinary user builds copies of the examples,
# outside the project's build, with nothing but the installed packages;
# root installs the custom tool set-user-ID root into a folder of the test.
secret="$e2e/secret"
echo "only root reads this $RANDOM" >"$secret"
chmod 0600 "$secret"
content=$(cat "$secret")
# build_examples MODE: cmake or pkg-config; sources and builds in the
# ordinary user's home, readroot installed into $e2e/examples/MODE.
build_examples() {
    local mode=$1 dir="$e2e/home/examples/$1" prefix="$e2e/examples/$1"
    mkdir -p "$dir" "$prefix"
    cp -r "$e2e/src/examples/readroot" "$e2e/src/examples/daemon" "$dir/"
    chown -R "$builder:" "$e2e/home/examples"
    if [ "$mode" = cmake ]; then
        as_builder cmake -S "$dir/readroot" -B "$dir/readroot-build" \
            -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" -DCMAKE_INSTALL_PREFIX="$prefix" \
            -DTESSALINE_RIGHTSDIR="$prefix/rights" &&
            as_builder cmake --build "$dir/readroot-build" &&
            cmake --install "$dir/readroot-build" &&
            as_builder cmake -S "$dir/daemon" -B "$dir/daemon-build" \
                -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" &&
            as_builder cmake --build "$dir/daemon-build" &&
            cp "$dir/daemon-build/daemonctl" "$prefix/daemonctl"
    else
        as_builder make -C "$dir/readroot" CXXFLAGS="-O2 -Wall -Wextra -Werror" \
            PREFIX="$prefix" &&
            make -C "$dir/readroot" CXXFLAGS="-O2 -Wall -Wextra -Werror" PREFIX="$prefix" \
                RIGHTSDIR="$prefix/rights" install &&
            as_builder make -C "$dir/daemon" CXXFLAGS="-O2 -Wall -Wextra -Werror" &&
            cp "$dir/daemon/daemonctl" "$prefix/daemonctl"
    fi >"$prefix.log" 2>&1 || {
        cat "$prefix.log"
        fail "$mode: the examples do not build against the installed /usr"
    }
}
for mode in cmake pkg-config; do
    prefix="$e2e/examples/$mode"
    build_examples "$mode"
    [ "$(stat -c '%a %U' "$prefix/libexec/readroot-tool")" = "4555 root" ] ||
        fail "$mode: the custom tool is not set-user-ID root"
    grep -qx 'tessaline.example.readroot.open authenticate-admin description="read a file that only root can read"' \
        "$prefix/rights/readroot.conf" || fail "$mode: the custom tool's right is not declared"
    # The tools' own lines go to $prefix.err, shown on a failure.
    [ "$("$prefix/bin/readroot" "$secret" </dev/null 2>"$prefix.err")" = "$content" ] || {
        cat "$prefix.err"
        fail "$mode: readroot as root does not print the root-only file"
    }
    # The ordinary user, not an administrator and without a terminal, is
    # denied the right by the installed authorization and reads nothing.
    status=0
    got=$(as_builder setsid --wait "$prefix/bin/readroot" "$secret" </dev/null 2>"$prefix.err") || status=$?
    denial=$(grep '^readroot: ' "$prefix.err" || true)
    [ "$status $got" = "1 " ] && [ "$denial" = "readroot: Status -60005 errAuthorizationDenied: the right was denied" ] || {
        cat "$prefix.err"
        fail "$mode: readroot as $builder: exit $status, output [$got]"
    }
    echo "$mode: readroot as root prints the root-only file; as $builder: $denial"
    # daemonctl runs the installed tool through its valid copy.
    rm -f "$e2e/daemon-uid" "$e2e/daemon-pid"
    for command in load unload; do
        got=$("$prefix/daemonctl" "$command" "$daemon" </dev/null 2>"$prefix.err") || true
        [ "$got" = "${command}ed $daemon" ] || {
            cat "$prefix.err"
            fail "$mode: daemonctl $command: $got"
        }
        [ "$command" = load ] && check=running || check=stopped
        "$e2e/job-check.sh" "$check" || fail "$mode: after daemonctl $command (above)"
    done
    [ ! -e /root/.local/share/Tessaline ] || {
        ls -laR /root/.local/share/Tessaline /usr/lib/Tessaline /usr/libexec/tessaline
        cat "$prefix.err"
        fail "$mode: daemonctl made a per-user copy instead of using the installed valid copy"
    }
done
rm -f "$plist"

step "dpkg-statoverride settings win over the package's modes"
# An administrator takes the set-user-ID bit off the valid copy; a
# re-installation keeps their setting, and removing it restores the mode.
copy=/usr/lib/Tessaline/QuarnHelperTool
dpkg-statoverride --add root root 0755 "$copy"
dpkg -i "$deb" >/dev/null
[ "$(stat -c '%a' "$copy")" = 755 ] || fail "the package overrode dpkg-statoverride's mode for $copy"
dpkg-statoverride --remove "$copy"
dpkg -i "$deb" >/dev/null
[ "$(stat -c '%a' "$copy")" = 4555 ] || fail "without the override, $copy is not 4555 again"
echo "with an override: 755; without: 4555"

step "Upgrade to $new_version: the policy edit, a dpkg-statoverride and a running daemon survive"
# As an administrator: a daemon loaded (root holds the right without a
# prompt), a line added to the policy file, the authenticator made
# set-user-ID for group sudo only. Then the rebuilt packages of the clean
# build, with standard input closed: a question from dpkg (a changed
# configuration file, say) would end the installation with an error.
install -o root -g root -m 0644 "$e2e/$daemon.plist" "$plist"
rm -f "$e2e/daemon-uid" "$e2e/daemon-pid"
tessaline load "$daemon" </dev/null >"$e2e/load.log" 2>&1 || { cat "$e2e/load.log"; fail "root's load failed"; }
"$e2e/job-check.sh" running || fail "the daemon does not run before the upgrade (above)"
daemon_pid=$(cat "$e2e/daemon-pid")
printf '\n# %s: an administrator'"'"'s note\n' "$(date -u +%F)" >>/etc/tessaline/authorization.conf
cp -p /etc/tessaline/authorization.conf "$e2e/policy-edited"
authenticator=/usr/libexec/tessaline/tessaline-authenticator
dpkg-statoverride --add root sudo 4750 "$authenticator"
chown root:sudo "$authenticator"
chmod 4750 "$authenticator"
dpkg -i "$upgrade_deb" "$upgrade_dev_deb" </dev/null >"$e2e/upgrade.log" 2>&1 || {
    cat "$e2e/upgrade.log"
    fail "the upgrade failed (above)"
}
cat "$e2e/upgrade.log"
! grep -qi 'configuration file' "$e2e/upgrade.log" || fail "dpkg asked about a configuration file (above)"
[ "$(dpkg-query -W -f='${Version}' tessaline)" = "$new_version" ] || fail "tessaline is not at $new_version"
cmp /etc/tessaline/authorization.conf "$e2e/policy-edited" || fail "the policy edit was lost in the upgrade"
[ "$(stat -c '%a %U %G' "$authenticator")" = "4750 root sudo" ] ||
    fail "the dpkg-statoverride setting was lost: $(stat -c '%a %U %G' "$authenticator")"
[ "$(launchctl list "$label" | awk -v l="$label" '$3 == l { print $1 }')" = "$daemon_pid" ] ||
    fail "the daemon (process $daemon_pid) did not keep running through the upgrade"
[ "$(cat "/proc/$daemon_pid/cmdline" | tr '\0' ' ')" = "sleep 3600 " ] || fail "process $daemon_pid is not the daemon"
[ "$(stat -c '%s %Y %a' /usr/lib/Tessaline/QuarnHelperTool)" = \
    "$(stat -c '%s %Y %a' /usr/libexec/tessaline/QuarnHelperTool)" ] ||
    fail "after the upgrade, the valid copy differs from the template"
tessaline status "$daemon" </dev/null || fail "tessaline status after the upgrade"
echo "after the upgrade: policy edit kept, authenticator $(stat -c '%a %U:%G' "$authenticator"), daemon still process $daemon_pid"

step "Removal stops the running daemon, even without its description; purge leaves nothing"
# The administrator deletes the description first: the daemon can then only
# be stopped by its label.
rm -f "$plist"
DEBIAN_FRONTEND=noninteractive apt-get remove -y tessaline tessaline-dev >"$e2e/apt.log" 2>&1 || {
    cat "$e2e/apt.log"
    fail "the package did not remove"
}
state=$(ps -o stat= -p "$daemon_pid" 2>/dev/null || true)
case "$state" in "" | Z*) ;; *) fail "the daemon (process $daemon_pid) still runs after removal" ;; esac
[ -z "$(ls -A /run/tessaline-launchctl 2>/dev/null)" ] ||
    fail "launchctl records left after removal: $(ls -A /run/tessaline-launchctl)"
echo "removed: the daemon (process $daemon_pid) has stopped and no record is left"
# The override is the administrator's own setting (the README says how to
# drop it); the purge below must leave none of the package's.
dpkg-statoverride --remove "$authenticator"
userdel "$admin"
userdel "$builder"
rm -rf "$e2e/admin-home" "$e2e/home"
# A removed package without configuration files is gone from dpkg's
# database already; only what dpkg still knows can be purged.
remaining=$({ dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' tessaline tessaline-dev 2>/dev/null || true; } |
    awk '$1 != "un" { print $2 }')
[ "$remaining" = tessaline ] || fail "after removal, dpkg knows: $remaining (expected tessaline's configuration)"
DEBIAN_FRONTEND=noninteractive apt-get purge -y tessaline >"$e2e/apt.log" 2>&1 || {
    cat "$e2e/apt.log"
    fail "the package did not purge"
}

step "Nothing the packages installed is left"
while read -r path; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left after purge: $path"
done <"$e2e/new-paths"
for package in tessaline tessaline-dev; do
    state=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = "unknown ok not-installed" ] ||
        fail "$package is left in dpkg's database: $state"
done
while read -r _ _ path; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "left after purge: $path"
done < <(installed_table)
for path in /run/tessaline /run/tessaline-launchctl; do
    [ ! -e "$path" ] || fail "left after purge: $path"
done
! dpkg-statoverride --list | grep -i tessaline || fail "a dpkg-statoverride setting is left (above)"
getent passwd | cut -d: -f1 | sort >"$e2e/users-after"
diff "$e2e/users-before" "$e2e/users-after" || fail "the users differ (above)"
setuid_programs >"$e2e/setuid-after"
diff "$e2e/setuid-before" "$e2e/setuid-after" || fail "the set-user-ID programs differ (above)"
echo "no file, folder, set-user-ID program, user or state folder of the packages is left"
