#!/usr/bin/env python3
"""Times whole processes: the runner with 10,000 checks beside GoogleTest with 10,000 tests, and
the self-check beside the smallest C and C++ programs. Each command runs --runs times after a
warm-up; the table shows the median wall time, and the peak resident memory that /usr/bin/time
reports (a process's peak counts what its parent held before exec, so it is measured from there).

    cmake --preset bench && cmake --build --preset bench --target all many_gtest_10000
    python3 bench/runner_overhead.py build/bench
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


def peak_memory(command):
    """The largest peak resident size of five runs under /usr/bin/time, in MiB."""
    peaks = []
    for _ in range(5):
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, check=True)
        peaks.append(int(done.stderr.strip().splitlines()[-1]))
    return max(peaks) / 1024


def wall_time(command):
    """One run of `command`, output to /dev/null: its wall time in milliseconds and exit status."""
    # posix_spawn starts the program without copying this process first, so the child's peak
    # memory is the program's own.
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    began = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    return (time.perf_counter() - began) * 1000, os.waitstatus_to_exitcode(status)


def measure(command, runs):
    times = []
    for attempt in range(runs + 3):
        elapsed, status = wall_time(command)
        if status != 0:
            sys.exit(f"{' '.join(command)} exited with {status}")
        if attempt >= 3:  # the first runs warm the caches
            times.append(elapsed)
    return statistics.median(times), peak_memory(command)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the bench preset's build folder")
    parser.add_argument("--runs", type=int, default=50)
    arguments = parser.parse_args()
    bench = os.path.join(arguments.build, "bench", "runner")
    many = os.path.join(bench, "many_checks_10000")
    gtest = os.path.join(bench, "many_gtest_10000")
    selfcheck = os.path.join(arguments.build, "selfcheck", "zol_selfcheck")
    commands = {
        "runner, 10,000 checks, all": [many],
        "GoogleTest, 10,000 tests, all": [gtest],
        "runner, 10,000 checks, one": [many, "--exact", "many::check_05000"],
        "GoogleTest, 10,000 tests, one": [gtest, "--gtest_filter=many.check_05000"],
        "zol_selfcheck, 2 checks": [selfcheck],
        "bare C program": [os.path.join(bench, "bare_c")],
        "bare C++ program": [os.path.join(bench, "bare_cxx")],
    }
    results = {name: measure(command, arguments.runs) for name, command in commands.items()}

    print(f"| command | median wall time | peak memory |\n|---|---|---|")
    for name, (milliseconds, mebibytes) in results.items():
        print(f"| {name} | {milliseconds:.2f} ms | {mebibytes:.1f} MiB |")

    def ratio(a, b):
        return results[a][0] / results[b][0]

    targets = [
        ("runner / GoogleTest, all", ratio("runner, 10,000 checks, all",
                                           "GoogleTest, 10,000 tests, all"), 0.2),
        ("runner / GoogleTest, one", ratio("runner, 10,000 checks, one",
                                           "GoogleTest, 10,000 tests, one"), 0.3),
        ("zol_selfcheck / bare C", ratio("zol_selfcheck, 2 checks", "bare C program"), 1.1),
    ]
    print("\n| ratio | measured | target |\n|---|---|---|")
    for name, measured, target in targets:
        print(f"| {name} | {measured:.2f} | at most {target} |")
    peak = results["runner, 10,000 checks, all"][1]
    print(f"| runner peak memory, all | {peak:.1f} MiB | under 8 MiB |")


if __name__ == "__main__":
    main()
