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
import statistics
import sys

import admin_feel_terminal  # beside this script

user, password, rounds, client, tool, name = sys.argv[1:7]
rounds = int(rounds)
plist = "/Library/LaunchDaemons/%s.plist" % name


def commands():
    tessaline = [[client, "--tool", tool, "load", name], [client, "--tool", tool, "unload", name]]
    sudo = [["sudo", "launchctl", "load", plist], ["sudo", "launchctl", "unload", plist]]
    shell = [["/bin/true"], ["/bin/true"]]
    return tessaline, sudo, shell



def on_terminal():
    # Runs on the terminal as the user: primes both, then the rounds.
    tessaline, sudo, shell = commands()
    admin_feel_terminal.run_line(tessaline)  # asks once; the grant is then remembered
    admin_feel_terminal.run_line(sudo)  # asks once; the time stamp is then kept
    print("primed", flush=True)
    times = {"tessaline": [], "sudo": [], "shell": []}
    for _ in range(rounds):
        for key, line in (("shell", shell), ("tessaline", tessaline), ("sudo", sudo)):
            times[key].append(admin_feel_terminal.run_line(line))
    shell_ms = statistics.median(times["shell"])
    t = statistics.median(times["tessaline"]) - shell_ms
    s = statistics.median(times["sudo"]) - shell_ms
    print("result user=%s rounds=%d shell=%.2f tessaline=%.2f sudo=%.2f ratio=%.3f" %
          (user, rounds, shell_ms, t, s, t / s), flush=True)


if admin_feel_terminal.on_terminal():
    on_terminal()
    sys.exit(0)
admin_feel_terminal.drive(user, password, become_user=True)
