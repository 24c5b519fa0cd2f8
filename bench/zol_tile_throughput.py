#!/usr/bin/env python3
"""Times zol-tile beside plain block copies of the same bytes between the same kinds of file:
`frame` of a 1 GiB image file to a file beside `dd bs=256K` of the image to a copy, and `inspect`
of the frames beside `dd bs=256K` of them to /dev/null; `cat` is timed too, but it is no yardstick
for the copy (it copies between files with copy_file_range, never through its own memory). Whole
processes, each command run --runs times in turn with the others after a warm-up; the table shows
the median wall time, the throughput ratio (dd's time over zol-tile's) and the peak resident memory
that /usr/bin/time reports (a process started by posix_spawn counts what this one held before
exec, so the peak is measured from there, once per command).

    cmake --preset bench && cmake --build --preset bench --target zol_tile
    python3 bench/zol_tile_throughput.py build/bench --folder /dev/shm
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

IMAGE_SIZE = 1 << 30


def spawn(command, stdout_path):
    """Runs `command` with its standard output sent to `stdout_path` (truncated); its seconds."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                0o644)]
    began = time.perf_counter()
    pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - began
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(command)} exited with {os.waitstatus_to_exitcode(status)}")
    return elapsed


def peak_memory(command, stdout_path):
    """The peak resident size of one run under /usr/bin/time, in MiB."""
    with open(stdout_path, "wb") as out:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], stdout=out,
                              stderr=subprocess.PIPE, text=True, check=True)
    return int(done.stderr.strip().splitlines()[-1]) / 1024


def write_image(path):
    """A 1 GiB image whose bytes do not repeat with the frame size."""
    block = bytes((i * 131 + 7) % 251 for i in range(1 << 20))
    with open(path, "wb") as out:
        for _ in range(IMAGE_SIZE >> 20):
            out.write(block)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="the bench preset's build folder")
    parser.add_argument("--folder", default="/dev/shm", help="where the files go (default: tmpfs)")
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()
    tool = os.path.join(arguments.build, "zol_tile", "zol-tile")
    cat = "/bin/cat"
    dd = "/bin/dd"

    with tempfile.TemporaryDirectory(dir=arguments.folder, prefix="zol-tile-bench-") as folder:
        image, copy, frames = (os.path.join(folder, name) for name in ("image", "copy", "frames"))
        write_image(image)
        spawn([tool, "frame", "--tile", "17", image, "-o", frames], os.devnull)

        # Each group frames or copies the same bytes between the same kinds of file.
        commands = {
            "dd if=IMAGE of=COPY bs=256K": (
                [dd, f"if={image}", f"of={copy}", "bs=256K", "status=none"], os.devnull),
            "cat IMAGE > COPY": ([cat, image], copy),
            "zol-tile frame --tile 17 IMAGE -o FRAMES": (
                [tool, "frame", "--tile", "17", image, "-o", frames], os.devnull),
            "dd if=FRAMES of=/dev/null bs=256K": (
                [dd, f"if={frames}", "of=/dev/null", "bs=256K", "status=none"], os.devnull),
            "cat FRAMES > /dev/null": ([cat, frames], os.devnull),
            "zol-tile inspect FRAMES > /dev/null": ([tool, "inspect", frames], os.devnull),
        }
        results = {name: [] for name in commands}
        for attempt in range(arguments.runs + 1):
            for name, (command, stdout_path) in commands.items():
                seconds = spawn(command, stdout_path)
                if attempt > 0:  # the first round warms the caches
                    results[name].append(seconds)
        peaks = {name: peak_memory(*run) for name, run in commands.items()}

    print(f"files on {arguments.folder}, 1 GiB image, median of {arguments.runs} runs\n")
    print("| command | wall time | peak memory |\n|---|---|---|")
    medians = {}
    for name, runs in results.items():
        medians[name] = statistics.median(runs)
        print(f"| `{name}` | {medians[name] * 1000:.0f} ms | {peaks[name]:.1f} MiB |")
    print("\n| throughput of zol-tile / dd | measured | target |\n|---|---|---|")
    for tool_name, dd_name in [
            ("zol-tile frame --tile 17 IMAGE -o FRAMES", "dd if=IMAGE of=COPY bs=256K"),
            ("zol-tile inspect FRAMES > /dev/null", "dd if=FRAMES of=/dev/null bs=256K")]:
        print(f"| `{tool_name.split(' ')[1]}` | {medians[dd_name] / medians[tool_name]:.2f} | "
              "at least 0.8 |")


if __name__ == "__main__":
    main()
