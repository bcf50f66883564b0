#!/usr/bin/env python3
# What an administrator feels at a shell prompt: times, on a terminal,
#   tessaline load NAME && tessaline unload NAME        (the tool's grant remembered)
#   sudo launchctl load PLIST && sudo launchctl unload PLIST   (sudo's time stamp)
# and the same two-command line with /bin/true, interleaved, and prints the
# medians with the shell's own cost (the /bin/true line) taken off.
#   admin-feel-rounds.py USER PASSWORD ROUNDS CLIENT TOOL NAME
# As root (USER root) nothing asks for a password. Otherwise the first
# request of each kind is answered with PASSWORD here, outside the rounds
# (that is what remembers it); a prompt during the rounds fails the run.
import os
import pty
import pwd
import statistics
import subprocess
import signal
import sys
import time

user, password, rounds, client, tool, name = sys.argv[1:7]
rounds = int(rounds)
plist = "/Library/LaunchDaemons/%s.plist" % name


def commands():
    tessaline = [[client, "--tool", tool, "load", name], [client, "--tool", tool, "unload", name]]
    sudo = [["sudo", "launchctl", "load", plist], ["sudo", "launchctl", "unload", plist]]
    shell = [["/bin/true"], ["/bin/true"]]
    return tessaline, sudo, shell


def run_line(line):
    # "a && b" as a shell runs it: fork and exec each, wait, stop at a failure.
    start = time.monotonic()
    for argv in line:
        if subprocess.run(argv, stdout=subprocess.DEVNULL).returncode != 0:
            raise SystemExit("failed: " + " ".join(argv))
    return (time.monotonic() - start) * 1000


def on_terminal():
    # Runs on the terminal as the user: primes both, then the rounds.
    tessaline, sudo, shell = commands()
    run_line(tessaline)  # asks once; the grant is then remembered
    run_line(sudo)  # asks once; the time stamp is then kept
    print("primed", flush=True)
    times = {"tessaline": [], "sudo": [], "shell": []}
    for _ in range(rounds):
        for key, line in (("shell", shell), ("tessaline", tessaline), ("sudo", sudo)):
            times[key].append(run_line(line))
    shell_ms = statistics.median(times["shell"])
    t = statistics.median(times["tessaline"]) - shell_ms
    s = statistics.median(times["sudo"]) - shell_ms
    print("result user=%s rounds=%d shell=%.2f tessaline=%.2f sudo=%.2f ratio=%.3f" %
          (user, rounds, shell_ms, t, s, t / s), flush=True)


if os.environ.get("ADMIN_FEEL_ON_TERMINAL") == "1":
    on_terminal()
    sys.exit(0)

entry = pwd.getpwnam(user)
pid, fd = pty.fork()
if pid == 0:
    # The terminal becomes the user's, as a login gives it.
    os.fchown(0, entry.pw_uid, -1)
    os.fchmod(0, 0o620)
    os.initgroups(user, entry.pw_gid)
    os.setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid)
    os.setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid)
    os.environ["ADMIN_FEEL_ON_TERMINAL"] = "1"
    os.environ["HOME"] = entry.pw_dir
    os.environ["USER"] = os.environ["LOGNAME"] = user
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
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
