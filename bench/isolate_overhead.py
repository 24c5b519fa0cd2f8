#!/usr/bin/env python3
"""Times --isolate against the in-process run, whole processes, paired: each round runs both, one
after the other, so that the load of a shared machine falls on both alike. Prints the median and
the spread (lowest to highest) of each, and of the per-round ratio.

    cmake --preset bench && cmake --build --preset bench
    python3 bench/isolate_overhead.py build/bench --rounds 30
"""

import argparse
import os
import statistics

import runner_overhead

CRASHING = [f"many::check_{i:05d}" for i in range(50, 10000, 100)]


def wall_time(command, expected_status):
    elapsed, status = runner_overhead.wall_time(command)
    if status != expected_status:
        raise SystemExit(f"{command[:3]} exited with {status}")
    return elapsed


def paired(first, second, rounds):
    a, b = [], []
    for attempt in range(rounds + 3):
        x, y = wall_time(*first), wall_time(*second)
        if attempt >= 3:  # the first rounds warm the caches
            a.append(x)
            b.append(y)
    return a, b


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the bench preset's build folder")
    parser.add_argument("--rounds", type=int, default=30)
    arguments = parser.parse_args()
    bench = os.path.join(arguments.build, "bench", "runner")
    many = os.path.join(bench, "many_checks_10000")
    crashing = os.path.join(bench, "many_checks_crashing_10000")
    skips = [argument for name in CRASHING for argument in ("--skip", name)]

    plain, isolated = paired(([many], 0), ([many, "--isolate"], 0), arguments.rounds)
    ratios = [y / x for x, y in zip(plain, isolated)]
    print("| command | median ms (lowest-highest) |\n|---|---|")
    print(f"| in-process, 10,000 checks | {spread(plain)} |")
    print(f"| --isolate, 10,000 checks | {spread(isolated)} |")
    print(f"| ratio, paired | {spread(ratios)} |")

    without, crashed = paired(([crashing, "--exact", *skips], 0), ([crashing, "--isolate"], 101),
                              arguments.rounds)
    per_restart = [(y - x) / len(CRASHING) for x, y in zip(without, crashed)]
    print(f"| in-process, the 9,900 that do not crash | {spread(without)} |")
    print(f"| --isolate, 10,000 with 100 crashing | {spread(crashed)} |")
    print(f"| per restart, paired | {spread(per_restart)} |")


if __name__ == "__main__":
    main()
