#!/usr/bin/env python3
# The start of one program against another, interleaved (A B A B ...) in one
# run so that whatever else loads the machine weighs on both alike: medians
# of the wall time (spawn to reaped), of the child's own CPU time (user +
# system) and of its minor page faults, and the ratios B / A. Meant for two
# builds of one program (before and after a change), or a program against a
# floor such as /bin/true.
#   bench/start-ratios.py [--rounds N] [--stdin FILE] -- A [ARG...] -- B [ARG...]
# Each run gets FILE (default /dev/null) as standard input and /dev/null as
# standard output and error; its exit status is not judged (a program fed
# nothing may refuse, which is still its whole start). Ten rounds warm up
# and are not counted.
import os
import statistics
import sys
import time


def parse(argv):
    rounds, stdin = 400, "/dev/null"
    while argv and argv[0] != "--":
        if argv[0] == "--rounds" and len(argv) > 1:
            rounds, argv = int(argv[1]), argv[2:]
        elif argv[0] == "--stdin" and len(argv) > 1:
            stdin, argv = argv[1], argv[2:]
        else:
            raise SystemExit("usage: start-ratios.py [--rounds N] [--stdin FILE] -- A [ARG...] -- B [ARG...]")
    rest = argv[1:]
    if "--" not in rest:
        raise SystemExit("start-ratios.py: give A and B, each after --")
    cut = rest.index("--")
    a, b = rest[:cut], rest[cut + 1:]
    if not a or not b:
        raise SystemExit("start-ratios.py: A and B must each name a program")
    return rounds, stdin, a, b


def run_once(argv, stdin):
    # posix_spawn (vfork-like): the child's time and faults are the
    # program's, not those of copying this interpreter.
    with open(stdin, "rb") as source, open(os.devnull, "wb") as sink:
        actions = [(os.POSIX_SPAWN_DUP2, source.fileno(), 0),
                   (os.POSIX_SPAWN_DUP2, sink.fileno(), 1),
                   (os.POSIX_SPAWN_DUP2, sink.fileno(), 2)]
        start = time.monotonic()
        pid = os.posix_spawn(argv[0], argv, {}, file_actions=actions)
        _, _, usage = os.wait4(pid, 0)
        wall = (time.monotonic() - start) * 1e6
    return wall, (usage.ru_utime + usage.ru_stime) * 1e6, usage.ru_minflt


def main():
    rounds, stdin, a, b = parse(sys.argv[1:])
    samples = {"a": [], "b": []}
    for round_ in range(-10, rounds):
        for key, argv in (("a", a), ("b", b)):
            sample = run_once(argv, stdin)
            if round_ >= 0:
                samples[key].append(sample)

    def median(key, index):
        return statistics.median(s[index] for s in samples[key])

    wall_a, wall_b = median("a", 0), median("b", 0)
    cpu_a, cpu_b = median("a", 1), median("b", 1)
    print("A: %s\nB: %s" % (" ".join(a), " ".join(b)))
    print("rounds %d   wall %.0f %.0f us ratio %.3f   child CPU %.0f %.0f us ratio %.3f"
          "   faults %.0f %.0f" % (rounds, wall_a, wall_b, wall_b / wall_a, cpu_a, cpu_b,
                                   cpu_b / cpu_a, median("a", 2), median("b", 2)))


main()
