#!/usr/bin/env bash
# Machine set-up the whole-process tests need. Runs only inside
# scripts/test-namespace.sh (scripts/test.sh does that), whose private /etc
# and /usr/local take everything made here away with the namespace: no test
# account, password or PAM file ever reaches the host. Idempotent.
set -euo pipefail

if [ "${TESSALINE_TEST_NAMESPACE:-}" != 1 ]; then
    echo "setup-tests.sh: run it inside scripts/test-namespace.sh (it adds test users)" >&2
    exit 2
fi

# ==== Authorization (platform/Security) ====
# The authenticator's PAM service, the test users of tests/auth (an admin in
# group sudo and a plain user, with known passwords), and the empty folders
# over which the tests mount their private tmpfs (libexec, policy, store).
install -m 0644 -o root -g root "$(dirname "$0")/../platform/Security/pam/tessaline" /etc/pam.d/tessaline
id -u tsauth-admin >/dev/null 2>&1 || {
    useradd -M -s /bin/sh -G sudo tsauth-admin && echo 'tsauth-admin:Tsauth-Admin-9' | chpasswd
}
id -u tsauth-user >/dev/null 2>&1 || {
    useradd -M -s /bin/sh tsauth-user && echo 'tsauth-user:Tsauth-User-9' | chpasswd
}
# Group tsauth-ops for the policy's who= and admin-groups: tsauth-ops (with a
# password, primary group users) and tsauth-op2 are its members.
getent group tsauth-ops >/dev/null || groupadd tsauth-ops
id -u tsauth-ops >/dev/null 2>&1 || {
    useradd -M -N -g users -s /bin/sh -G tsauth-ops tsauth-ops &&
        echo 'tsauth-ops:Tsauth-Ops-9' | chpasswd
}
id -u tsauth-op2 >/dev/null 2>&1 || useradd -M -s /bin/sh -G tsauth-ops tsauth-op2
[ -d /usr/local/libexec/tessaline ] || install -d -m 0755 /usr/local/libexec/tessaline
[ -d /etc/tessaline ] || install -d -m 0755 /etc/tessaline
[ -d /usr/local/share/tessaline/rights.d ] || install -d -m 0755 /usr/local/share/tessaline/rights.d
[ -d /run/tessaline ] || install -d -m 0700 /run/tessaline

# ---- Spine and self-repair tests ------------------------------------------------------------
# An unprivileged user who runs the tool installed set-user-ID root, and who
# owns the copies of the tool that repair themselves.
if ! getent passwd tessaline-spine >/dev/null; then
    useradd --system --no-create-home --shell /usr/sbin/nologin tessaline-spine
fi
# The installed copy's tests (tests/install): the user whose client installs
# a copy, and another user who shares a group with them. Made here, once,
# because tests that run side by side cannot all edit the user database.
for user in tessaline-install tessaline-install2; do
    if ! getent passwd "$user" >/dev/null; then
        useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
    fi
done
getent group tessaline-share >/dev/null || groupadd --system tessaline-share
usermod -a -G tessaline-share tessaline-install
usermod -a -G tessaline-share tessaline-install2
# ==== Client and daemon command (tests/client, tests/daemon) ====
# The daemon tests run in a private mount namespace (scripts/private-root.sh)
# that lays empty private folders over /etc/tessaline and
# /usr/local/libexec/tessaline (made above). The tests create their own users
# (tessaline-client, tessaline-daemon, and tessaline-dadmin in group sudo).
