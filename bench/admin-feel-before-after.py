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
import os
import pty
import pwd
import signal
import statistics
import subprocess
import sys
import time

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


def run_line(line):
    start = time.monotonic()
    for argv in line:
        if subprocess.run(argv, stdout=subprocess.DEVNULL).returncode != 0:
            raise SystemExit("failed: " + " ".join(argv))
    return (time.monotonic() - start) * 1000


def on_terminal():
    commands = lines()
    try:
        use(before_auth)
        run_line(commands["before"])  # asks once; the session is then remembered
        use(after_auth)
        run_line(commands["after"])
        run_line(commands["sudo"])  # asks once; the time stamp is then kept
        print("primed", flush=True)
        times = {key: [] for key in commands}
        for _ in range(rounds):
            times["shell"].append(run_line(commands["shell"]))
            use(before_auth)
            times["before"].append(run_line(commands["before"]))
            use(after_auth)
            times["after"].append(run_line(commands["after"]))
            times["sudo"].append(run_line(commands["sudo"]))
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


if os.environ.get("ADMIN_FEEL_ON_TERMINAL") == "1":
    on_terminal()
    sys.exit(0)

entry = pwd.getpwnam(user)
pid, fd = pty.fork()
if pid == 0:
    # The terminal becomes the user's, as a login gives it.
    os.fchown(0, entry.pw_uid, -1)
    os.fchmod(0, 0o620)
    os.environ["ADMIN_FEEL_ON_TERMINAL"] = "1"
    os.execv(sys.executable, [sys.executable] + sys.argv)
output = b""
answered = 0
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:  # EIO: the last process on the terminal has gone
        break
    if not chunk:
        break
    output += chunk
    prompts = output.lower().count(b"password")
    if prompts > answered:
        if b"primed" in output:
            os.kill(pid, signal.SIGKILL)  # asked again during the rounds: not what is measured
            break
        os.write(fd, password.encode() + b"\n")
        answered = prompts
_, status = os.waitpid(pid, 0)
text = output.decode(errors="replace").replace("\r", "")
line = [l for l in text.splitlines() if l.startswith("result ")]
if status != 0 or not line:
    sys.stderr.write(text)
    sys.exit(1)
print(line[0][len("result "):])
