#!/usr/bin/env bash
# Machine set-up the whole-process tests need (run as root). Idempotent.
set -euo pipefail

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
[ -d /usr/local/libexec/tessaline ] || install -d -m 0755 /usr/local/libexec/tessaline
[ -d /etc/tessaline ] || install -d -m 0755 /etc/tessaline
[ -d /run/tessaline ] || install -d -m 0700 /run/tessaline
