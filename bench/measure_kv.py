#!/usr/bin/env python3
"""Key-value servers over loopback: drives each server, in a fresh process per
load shape, with redis-benchmark, one command at a time, and writes per server
and worker setting, for every run and command, the requests per second, the
server's CPU time per 100,000 requests (from /proc, before and after that
command's load) and its peak resident size (VmHWM once that load is done).

Usage: measure_kv.py OUTPUT PIPELINED_REQUESTS UNPIPELINED_REQUESTS REPETITIONS NAME=SERVER...
where SERVER is a command (split as the shell would) that either prints
"listening on 127.0.0.1:PORT" or, given the port in place of "{port}", says
"Ready to accept connections"; NAME ends in -one (the server on CPU 0, the
load generator on CPU 1) or -all (neither pinned)."""
import csv
import json
import re
import resource
import select
import shlex
import socket
import subprocess
import sys
import threading

# The same readings of /proc as the echo benchmark's.
from measure_echo import cpu_seconds, peak_kib

# redis-benchmark's own names: "ping_inline" and "ping_mbulk" are the two
# forms that "-t ping" runs, one command at a time so that the server's CPU
# time can be told apart per command.
COMMANDS = ["ping_inline", "ping_mbulk", "set", "get", "incr"]
# (name, clients, requests in a pipeline); the request count comes from the
# command line.
SHAPES = [("pipelined", 50, 16), ("unpipelined", 1000, 1)]
LISTENING = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
READY = "Ready to accept connections"
# A bound on one command's load, far past what it takes here (a few seconds).
LOAD_SECONDS = 120


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_server(command, pinned):
    """The server's process and its port, once it says it is listening (within ten seconds)."""
    port = free_loopback_port() if "{port}" in command else None
    words = [word.replace("{port}", str(port)) for word in shlex.split(command)]
    launcher = ["taskset", "-c", "0"] if pinned else []
    server = subprocess.Popen(launcher + words, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        while True:
            ready, _, _ = select.select([server.stdout], [], [], 10)
            line = server.stdout.readline() if ready else ""
            if not line:
                raise RuntimeError("the server said nothing of listening")
            found = LISTENING.search(line)
            if found or (port is not None and READY in line):
                port = int(found.group(1)) if found else port
                break
    except BaseException:
        stop_server(server)
        raise
    # What it says later must not fill the pipe and stall it.
    threading.Thread(target=server.stdout.read, daemon=True).start()
    return server, port


def stop_server(server):
    server.kill()
    server.wait()


def drive(port, command, clients, pipeline, requests, pinned):
    """Requests per second that redis-benchmark reports for one command."""
    launcher = ["taskset", "-c", "1"] if pinned else []
    load = subprocess.run(
        ["timeout", "--kill-after=5", str(LOAD_SECONDS)]
        + launcher
        + ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", str(clients), "-P", str(pipeline)]
        + ["-n", str(requests), "-t", command, "--csv"],
        capture_output=True,
        text=True,
        timeout=LOAD_SECONDS + 10,
    )
    rows = [row for row in csv.reader(load.stdout.splitlines()) if len(row) > 1 and row[0] != "test"]
    if load.returncode != 0 or len(rows) != 1:
        said = (load.stderr + load.stdout).strip().splitlines()
        raise RuntimeError(said[-1] if said else f"redis-benchmark ended with status {load.returncode}")
    return float(rows[0][1])


def run_once(server_command, shape, requests, pinned):
    """One fresh server process under one load shape: a result per command."""
    _, clients, pipeline = shape
    server, port = start_server(server_command, pinned)
    try:
        results = {}
        for command in COMMANDS:
            before = cpu_seconds(server.pid)
            rate = drive(port, command, clients, pipeline, requests, pinned)
            if server.poll() is not None:
                raise RuntimeError(f"the server ended with status {server.returncode}")
            results[command] = {
                "rate": rate,
                # The load generator may set the pace; the server's CPU time
                # per request tells what each costs it whoever is the bottleneck.
                "cpu_per_100000": (cpu_seconds(server.pid) - before) / requests * 100000,
                "peak_kib": peak_kib(server.pid),
            }
        return results
    finally:
        stop_server(server)


def main():
    output, pipelined_requests, unpipelined_requests, repetitions = sys.argv[1:5]
    requests_of = {"pipelined": int(pipelined_requests), "unpipelined": int(unpipelined_requests)}
    # A thousand connections and the servers' own descriptors pass the usual
    # soft limit of 1,024; the servers and the load generator inherit this one.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    servers = dict(entry.split("=", 1) for entry in sys.argv[5:])
    results = {name: {"runs": [], "failures": []} for name in servers}
    # Round robin, so that drift in the machine's load touches every server
    # alike; the runs of one repetition and shape ran back to back.  The
    # order turns round every other repetition: at 1,000 clients, the second
    # of two runs of one server back to back took up to a fifth less CPU per
    # request than the first.
    for repetition in range(int(repetitions)):
        order = list(servers.items())
        if repetition % 2 == 1:
            order.reverse()
        for shape in SHAPES:
            for name, command in order:
                try:
                    for command_name, run in run_once(command, shape, requests_of[shape[0]], name.endswith("-one")).items():
                        results[name]["runs"].append(
                            {"repetition": repetition, "shape": shape[0], "command": command_name, **run}
                        )
                    rates = [f"{run['rate']:,.0f}" for run in results[name]["runs"][-len(COMMANDS) :]]
                    print(f"kv {name} {shape[0]}: {' '.join(rates)} requests per second", file=sys.stderr)
                except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
                    results[name]["failures"].append(f"{shape[0]}: {str(error)[:120]}")
                    print(f"kv {name} {shape[0]}: failed: {str(error)[:120]}", file=sys.stderr)
    results["shapes"] = {name: {"clients": clients, "pipeline": pipeline, "requests": requests_of[name]}
                         for name, clients, pipeline in SHAPES}
    with open(output, "w") as out:
        json.dump(results, out)


if __name__ == "__main__":
    main()
