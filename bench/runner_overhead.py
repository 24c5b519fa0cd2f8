#!/usr/bin/env python3
"""Times whole processes in pairs: each subject beside its baseline (the self-check beside a bare C
program, the runner's 10,000 checks beside as many GoogleTest tests, 10,000 ZOL_CHECKs beside the
same checks in a hand-written table, a run on many threads beside one on a single thread). Within a round, subject and baseline run alternately, --runs times each
after a warm-up, so that a change in the machine's load falls on both; a round gives the ratio of
their medians, and the table shows the median ratio of the rounds and its spread (lowest-highest).
Peak resident memory is what /usr/bin/time reports, the largest of five runs.

    cmake --preset bench && cmake --build --preset bench --target all many_gtest_10000 \\
        many_checks_100000
    python3 bench/runner_overhead.py build/bench --rounds 3 --runs 50
    python3 bench/runner_overhead.py build/bench --rows ZOL_CHECK   # one row
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def spawn(command, destination):
    """Runs `command` with stderr to /dev/null and stdout to `destination` ("null" or "pipe", read
    here until it closes); returns the wall time in seconds."""
    actions = [(os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    reader = None
    if destination == "pipe":
        reader, writer = os.pipe()
        actions += [(os.POSIX_SPAWN_DUP2, writer, 1), (os.POSIX_SPAWN_CLOSE, writer),
                    (os.POSIX_SPAWN_CLOSE, reader)]
    else:
        actions.append((os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0))
    began = time.perf_counter()
    # posix_spawn starts the program without copying this process first.
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions)
    if reader is not None:
        os.close(writer)
        while os.read(reader, 1 << 16):
            pass
        os.close(reader)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - began
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(command)} exited with {os.waitstatus_to_exitcode(status)}")
    return elapsed


def paired_round(subject, baseline, destination, runs):
    """Median wall times (ms) of `subject` and `baseline`, run alternately."""
    times = ([], [])
    for attempt in range(runs + 3):
        for side, command in enumerate((subject, baseline)):
            elapsed = spawn(command, destination)
            if attempt >= 3:  # the first runs warm the caches
                times[side].append(elapsed * 1000)
    return statistics.median(times[0]), statistics.median(times[1])


def peak_memory(command):
    """The largest peak resident size of five runs under /usr/bin/time, in MiB."""
    peaks = []
    for _ in range(5):
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, check=True)
        peaks.append(int(done.stderr.strip().splitlines()[-1]))
    return max(peaks) / 1024


def spread(values, digits=2):
    low, high = min(values), max(values)
    median = statistics.median(values)
    return f"{median:.{digits}f} ({low:.{digits}f}-{high:.{digits}f})"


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



def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the bench preset's build folder")
    parser.add_argument("--runs", type=int, default=50, help="runs of each side in a round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", help="taskset CPU list to pin every program to, e.g. 0-7")
    parser.add_argument("--threads", type=int, default=os.cpu_count(),
                        help="--test-threads of the many-threads runs (default: every CPU)")
    parser.add_argument("--rows", help="run only the rows whose text holds this")
    arguments = parser.parse_args()
    bench = os.path.join(arguments.build, "bench", "runner")
    # posix_spawn takes a path, not a name to look up.
    pin = [shutil.which("taskset"), "-c", arguments.cpus] if arguments.cpus else []

    def program(name, *args):
        return [*pin, os.path.join(bench, name), *args]

    selfcheck = [*pin, os.path.join(arguments.build, "selfcheck", "zol_selfcheck")]
    bare = program("bare_c")
    many = program("many_checks_10000")
    gtest = program("many_gtest_10000")
    threads = str(arguments.threads)
    sleepy_runs = max(3, arguments.runs // 10)  # a single-threaded run takes over 2 s
    # (row, subject, baseline, destination, runs, goal, what the ratio is)
    pairs = [
        ("self-check / bare C", selfcheck, bare, "null", arguments.runs, "at most 1.1"),
        ("self-check --test-threads 1 / bare C", [*selfcheck, "--test-threads", "1"], bare, "null",
         arguments.runs, ""),
        ("10,000 checks, all / GoogleTest, to /dev/null", many, gtest, "null", arguments.runs,
         "at most 0.2"),
        ("10,000 checks, all / GoogleTest, through a pipe", many, gtest, "pipe", arguments.runs,
         "at most 0.2"),
        ("10,000 checks, one selected / GoogleTest", [*many, "--exact", "many::check_05000"],
         [*gtest, "--gtest_filter=many.check_05000"], "null", arguments.runs, "at most 0.3"),
        ("10,000 ZOL_CHECKs / the same checks in a hand-written table",
         program("linked_checks_10000"), program("table_checks_10000"), "null", arguments.runs,
         "at most 1.02"),
        ("1,000 trivial checks, default threads / --test-threads 1", program("many_checks_1000"),
         program("many_checks_1000", "--test-threads", "1"), "null", arguments.runs,
         "at most 1.0"),
        (f"2,048 checks of 1 ms, --test-threads 1 / {threads} x --test-threads {threads}"
         " (efficiency)", program("sleepy_checks_2048", "--test-threads", "1"),
         program("sleepy_checks_2048", "--test-threads", threads), "null", sleepy_runs,
         "keep 0.91"),
    ]
    print(f"{arguments.rounds} rounds of {arguments.runs} paired runs; load before: "
          f"{open('/proc/loadavg').read().split()[:3]}\n")
    print("| what | subject ms | baseline ms | ratio, median of rounds (spread) | goal |")
    print("|---|---|---|---|---|")
    if arguments.rows:
        pairs = [pair for pair in pairs if arguments.rows in pair[0]]
    for row, subject, baseline, destination, runs, goal in pairs:
        rounds = [paired_round(subject, baseline, destination, runs)
                  for _ in range(arguments.rounds)]
        ratios = [s / b for s, b in rounds]
        if "efficiency" in row:
            ratios = [r / arguments.threads for r in ratios]
        print(f"| {row} | {spread([s for s, _ in rounds])} | {spread([b for _, b in rounds])} | "
              f"{spread(ratios)} | {goal} |", flush=True)
    print(f"\nload after: {open('/proc/loadavg').read().split()[:3]}\n")
    print("| peak memory | MiB | goal |\n|---|---|---|")
    for name, goal in (("many_checks_10000", "under 6 MiB"),
                       ("many_checks_100000", "under 16 MiB"),
                       ("many_gtest_10000", "")):
        path = os.path.join(bench, name)
        if os.path.exists(path):
            print(f"| {name} | {peak_memory([path]):.1f} | {goal} |")
        else:
            print(f"| {name} | not built | {goal} |")


if __name__ == "__main__":
    main()
