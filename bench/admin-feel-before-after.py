#!/usr/bin/env python3
# What an administrator feels, for two builds in one run (bench/admin-feel.sh
# --before): times, on one terminal, interleaved round by round,
#   /bin/true && /bin/true                                   (the shell's cost)
#   tessaline load NAME && tessaline unload NAME             (the earlier build)
#   tessaline load NAME && tessaline unload NAME             (this build)
#   sudo launchctl load PLIST && sudo launchctl unload PLIST (sudo's time stamp)
# and prints the medians with the shell's cost taken off, each build's ratio
# to sudo and this build's to the earlier one.
#   admin-feel-before-after.py USER PASSWORD ROUNDS AUTHENTICATOR
#       BEFORE-AUTHENTICATOR AFTER-AUTHENTICATOR
#       BEFORE-CLIENT BEFORE-TOOL AFTER-CLIENT AFTER-TOOL NAME
# The authenticator runs from its compiled-in path (AUTHENTICATOR), the same
# for both builds: before each build's line the right copy is bind-mounted
# there (this runs as root, in the private root admin-feel.sh made). So the
# terminal's session leader is a root process, and each command runs as USER
# through setpriv (also on the shell's line, so that its cost is taken off).
# The first request of each kind is answered with PASSWORD outside the
# rounds; a prompt during the rounds fails the run.
import pwd
import statistics
import subprocess
import sys

import admin_feel_terminal  # beside this script

(user, password, rounds, authenticator, before_auth, after_auth, before_client, before_tool,
 after_client, after_tool, name) = sys.argv[1:12]
rounds = int(rounds)
plist = "/Library/LaunchDaemons/%s.plist" % name


def lines():
    entry = pwd.getpwnam(user)
    as_user = [] if entry.pw_uid == 0 else [
        "setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--init-groups",
        "env", "HOME=" + entry.pw_dir, "USER=" + user, "LOGNAME=" + user]

    def tessaline(client, tool):
        return [as_user + [client, "--tool", tool, word, name] for word in ("load", "unload")]

    return {
        "shell": [as_user + ["/bin/true"], as_user + ["/bin/true"]],
        "before": tessaline(before_client, before_tool),
        "after": tessaline(after_client, after_tool),
        "sudo": [as_user + ["sudo", "launchctl", word, plist] for word in ("load", "unload")],
    }


def use(copy):
    subprocess.run(["umount", authenticator], stderr=subprocess.DEVNULL)
    subprocess.run(["mount", "--bind", copy, authenticator], check=True)



def on_terminal():
    commands = lines()
    try:
        use(before_auth)
        admin_feel_terminal.run_line(commands["before"])  # asks once; the session is then remembered
        use(after_auth)
        admin_feel_terminal.run_line(commands["after"])
        admin_feel_terminal.run_line(commands["sudo"])  # asks once; the time stamp is then kept
        print("primed", flush=True)
        times = {key: [] for key in commands}
        for _ in range(rounds):
            times["shell"].append(admin_feel_terminal.run_line(commands["shell"]))
            use(before_auth)
            times["before"].append(admin_feel_terminal.run_line(commands["before"]))
            use(after_auth)
            times["after"].append(admin_feel_terminal.run_line(commands["after"]))
            times["sudo"].append(admin_feel_terminal.run_line(commands["sudo"]))
    finally:
        subprocess.run(["umount", authenticator], stderr=subprocess.DEVNULL)
    median = {key: statistics.median(value) for key, value in times.items()}
    before = median["before"] - median["shell"]
    after = median["after"] - median["shell"]
    sudo = median["sudo"] - median["shell"]
    print("result user=%s rounds=%d shell=%.2f before=%.2f after=%.2f sudo=%.2f "
          "before/sudo=%.3f after/sudo=%.3f after/before=%.3f" %
          (user, rounds, median["shell"], before, after, sudo, before / sudo, after / sudo,
           after / before), flush=True)


if admin_feel_terminal.on_terminal():
    on_terminal()
    sys.exit(0)
admin_feel_terminal.drive(user, password, become_user=False)
