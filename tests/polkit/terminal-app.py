#!/usr/bin/env python3
# Runs PROGRAM as USER with a new pseudo-terminal as its controlling terminal
# (in the foreground, as at a shell prompt), types PASSWORD after the first
# password prompt, and prints what the program wrote and how long it ran:
#   terminal-app.py USER PASSWORD PROGRAM [ARG...]
import os
import pty
import pwd
import sys
import time

user, password, *program = sys.argv[1:]
entry = pwd.getpwnam(user)
start = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    os.initgroups(user, entry.pw_gid)
    os.setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid)
    os.setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid)
    os.execv(program[0], program)
output = b""
typed = False
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:  # EIO: the program's side of the terminal is closed
        break
    if not chunk:
        break
    output += chunk
    # The prompt is written after echo went off and typed-ahead input was
    # flushed: now the password is read.
    if not typed and b"Password for" in output:
        os.write(fd, password.encode() + b"\n")
        typed = True
os.waitpid(pid, 0)
elapsed = time.monotonic() - start
sys.stdout.write(output.decode(errors="replace").replace("\r", ""))
print("seconds=%.6f" % elapsed)
