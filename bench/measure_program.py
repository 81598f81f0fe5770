#!/usr/bin/env python3
"""Runs the program's executables and the baseline many times, interleaved,
and writes per executable the wall and CPU time of every run (from wait4's
resource usage) and, from separate runs under peak_memory, its peak resident
size: wait4's ru_maxrss would include this launcher's own."""
import json
import os
import subprocess
import sys
import time


def run_once(argv):
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        begin = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - begin
    finally:
        os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        return None  # counted and reported, not timed
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "maxrss_kib": usage.ru_maxrss}


def main():
    # argv: OUTPUT PEAK_MEMORY RUNS NAME=COMMAND... (a command is split on spaces)
    output, peak_memory, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    commands = {}
    for entry in sys.argv[4:]:
        name, command = entry.split("=", 1)
        commands[name] = command.split()
    samples = {name: [] for name in commands}
    failures = {name: 0 for name in commands}
    for name, argv in commands.items():
        # Every page of each file in the page cache, as after an install or a
        # build: the kernel maps the cached pages around each fault, so the
        # peak depends on how much of the file is cached (the program's came
        # out at 712 KiB after the million-task runs, 936-940 KiB otherwise).
        for path in argv:
            if os.path.isfile(path):
                with open(path, "rb") as executable:
                    while executable.read(1 << 20):
                        pass
        run_once(argv)  # warm the caches, so the first sample is not an outlier
    # Round robin, so that drift in the machine's load touches every executable alike.
    for _ in range(runs):
        for name, argv in commands.items():
            sample = run_once(argv)
            if sample is None:
                failures[name] += 1
            else:
                samples[name].append(sample)
    peaks = {}
    for name, argv in commands.items():
        peaks[name] = []
        for _ in range(max(3, runs // 5)):
            measured = subprocess.run([peak_memory, *argv], capture_output=True, text=True)
            if measured.returncode == 0:
                peaks[name].append(int(measured.stdout.split()[-1]))
            else:
                failures[name] += 1
    samples = {
        name: {"runs": samples[name], "peak_kib": peaks[name], "failures": failures[name]} for name in commands
    }
    with open(output, "w") as out:
        json.dump(samples, out)


if __name__ == "__main__":
    main()
