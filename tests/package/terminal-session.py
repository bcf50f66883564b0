#!/usr/bin/env python3
"""Plays an administrator at a terminal: runs `tessaline --verbose load NAME`
(which names the tool it runs), then `tessaline unload NAME` (quiet), as USER
on a new pseudo-terminal (the child leads its own session with the terminal
as its controlling terminal, in the foreground), and types the password at
every prompt of the authenticator.

usage: terminal-session.py USER NAME CHECK_LOADED CHECK_UNLOADED

The password comes in the environment variable TESSALINE_E2E_PASSWORD (never
on a command line). CHECK_LOADED runs (as root, through the shell) once the
load command has finished and before the unload starts; CHECK_UNLOADED runs
after the unload. The terminal's session stays open until each check has
run: the tool answers before sudo has run launchctl, and the end of the
session would hang up on them. Prints the terminal's transcript, then one line per
command with its exit status and the number of password prompts, and exits
0 only when both commands exited 0, the load after exactly one prompt and the
unload after none (the same terminal session is remembered), and both checks
passed.
"""
import os
import pty
import re
import select
import subprocess
import sys

PROMPT = re.compile(rb"Password for [^:\r\n]+: ")
DONE = re.compile(rb"TESSALINE-E2E (LOAD|UNLOAD) EXIT=(\d+)")
# A guard against a hang only (a prompt nobody answers), not a measurement.
GUARD_SECONDS = 300


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    user, name, check_loaded, check_unloaded = sys.argv[1:]
    password = os.environ.pop("TESSALINE_E2E_PASSWORD").encode()
    steps = (
        "cd /; tessaline --verbose load {0}; echo TESSALINE-E2E LOAD EXIT=$?; read answer; "
        "tessaline unload {0}; echo TESSALINE-E2E UNLOAD EXIT=$?; read answer"
    ).format(name)

    pid, master = pty.fork()
    if pid == 0:
        os.execv("/usr/bin/setpriv", [
            "setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
            "--reset-env", "--", "/bin/sh", "-c", steps
        ])

    transcript = b""
    scanned = 0
    prompts = 0
    results = {}
    checks_ok = True
    while True:
        ready, _, _ = select.select([master], [], [], GUARD_SECONDS)
        if not ready:
            print("terminal-session: no output for %d s; giving up" % GUARD_SECONDS)
            checks_ok = False
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the terminal's last user has gone
            break
        if not chunk:
            break
        transcript += chunk
        while True:
            prompt = PROMPT.search(transcript, scanned)
            done = DONE.search(transcript, scanned)
            if prompt and (not done or prompt.start() < done.start()):
                prompts += 1
                scanned = prompt.end()
                os.write(master, password + b"\n")
            elif done:
                phase = done.group(1).decode()
                results[phase] = (int(done.group(2)), prompts)
                prompts = 0
                scanned = done.end()
                check = check_loaded if phase == "LOAD" else check_unloaded
                if subprocess.run(["/bin/sh", "-c", check]).returncode != 0:
                    checks_ok = False
                os.write(master, b"go\n")
            else:
                break
    os.close(master)
    _, status = os.waitpid(pid, 0)

    sys.stdout.write(transcript.decode(errors="replace").replace("\r", ""))
    ok = checks_ok and os.waitstatus_to_exitcode(status) == 0
    for phase in ("LOAD", "UNLOAD"):
        code, count = results.get(phase, (None, 0))
        print("terminal-session: %s exit status %s after %d password prompt(s)" %
              (phase.lower(), code, count))
        # The unload follows on the same terminal session: remembered, not asked.
        ok = ok and code == 0 and count == (1 if phase == "LOAD" else 0)
    if password in transcript:
        print("terminal-session: the password appeared on the terminal")
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
