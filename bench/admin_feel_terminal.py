# The part of the admin-feel benchmarks that drives a terminal: re-runs the
# calling script on a new pseudo-terminal (ADMIN_FEEL_ON_TERMINAL=1 there),
# answers each password prompt before the script prints "primed", and prints
# the script's "result ..." line. A prompt after "primed" fails the run: the
# rounds measure remembered authentication only.
import os
import pty
import pwd
import signal
import subprocess
import sys
import time


def run_line(line):
    # "a && b" as a shell runs it: fork and exec each, wait, stop at a failure.
    start = time.monotonic()
    for argv in line:
        if subprocess.run(argv, stdout=subprocess.DEVNULL).returncode != 0:
            raise SystemExit("failed: " + " ".join(argv))
    return (time.monotonic() - start) * 1000


def on_terminal():
    return os.environ.get("ADMIN_FEEL_ON_TERMINAL") == "1"


def drive(user, password, become_user):
    """The script again on a terminal that is the user's; as the user too
    when become_user (otherwise the script changes user itself)."""
    entry = pwd.getpwnam(user)
    pid, fd = pty.fork()
    if pid == 0:
        # The terminal becomes the user's, as a login gives it.
        os.fchown(0, entry.pw_uid, -1)
        os.fchmod(0, 0o620)
        if become_user:
            os.initgroups(user, entry.pw_gid)
            os.setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid)
            os.setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid)
            os.environ["HOME"] = entry.pw_dir
            os.environ["USER"] = os.environ["LOGNAME"] = user
        os.environ["ADMIN_FEEL_ON_TERMINAL"] = "1"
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
