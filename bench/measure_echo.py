#!/usr/bin/env python3
"""Echo over loopback: runs each echo server in a fresh process, drives it
with the one load generator, and writes per server and worker setting the
round trips per second of every run, the server's CPU time per round trip and
its peak resident size (both read from /proc just before the server is stopped).

Usage: measure_echo.py OUTPUT CLIENT CONNECTIONS ROUNDS REPETITIONS NAME=SERVER...
where SERVER is a command (split on spaces) that prints its port on its first
line, and NAME ends in -one (the server on CPU 0, the client on CPU 1) or
-all (neither pinned: they share every CPU)."""
import json
import os
import re
import resource
import select
import subprocess
import sys

CLIENT_LINE = re.compile(r"(\d+) round trips of 64 bytes over (\d+) connections in (\d+) ms: (\d+) round trips per second")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_port(server):
    """The first line the server prints, within ten seconds."""
    ready, _, _ = select.select([server.stdout], [], [], 10)
    if not ready:
        raise RuntimeError("the server printed no port")
    line = server.stdout.readline().strip()
    if not line.isdigit():
        raise RuntimeError(f"the server printed {line!r} instead of its port")
    return line


def run_once(server_command, client_command, pinned):
    server_launcher = ["taskset", "-c", "0"] if pinned else []
    client_launcher = ["taskset", "-c", "1"] if pinned else []
    server = subprocess.Popen(server_launcher + server_command, stdout=subprocess.PIPE, text=True)
    try:
        port = read_port(server)
        client = subprocess.run(
            client_launcher + [client_command[0], "drive", port, *client_command[1:]],
            capture_output=True,
            text=True,
            timeout=300,
        )
        found = CLIENT_LINE.search(client.stdout)
        if client.returncode != 0 or not found:
            said = (client.stdout + client.stderr).strip().splitlines()
            raise RuntimeError(said[-1] if said else f"the client ended with status {client.returncode}")
        if server.poll() is not None:
            raise RuntimeError(f"the server ended with status {server.returncode}")
        return {
            "rate": int(found.group(4)),
            "milliseconds": int(found.group(3)),
            "peak_kib": peak_kib(server.pid),
            # The load generator may set the pace; the server's CPU time per
            # round trip tells what each costs it whoever is the bottleneck.
            "cpu_per_round_trip": cpu_seconds(server.pid) / int(found.group(1)),
        }
    finally:
        server.kill()
        server.wait()


def main():
    output, client, connections, rounds, repetitions = sys.argv[1:6]
    # A thousand connections and the server's own descriptors may pass the
    # usual soft limit of 1,024; the servers and the client inherit this one.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    servers = dict(entry.split("=", 1) for entry in sys.argv[6:])
    # The client has one worker whichever server it drives, so that the load
    # it makes is the same for all.
    client_command = [client, connections, rounds, "1"]
    results = {name: {"runs": [], "failures": []} for name in servers}
    # Round robin, so that drift in the machine's load touches every server alike.
    for repetition in range(int(repetitions)):
        for name, command in servers.items():
            try:
                run = run_once(command.split(), client_command, name.endswith("-one"))
                run["repetition"] = repetition  # runs of one repetition ran back to back
                results[name]["runs"].append(run)
            except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
                results[name]["failures"].append(str(error)[:120])
            last = results[name]["runs"][-1:] or [{"rate": "failed"}]
            print(f"echo {name}: {last[0]['rate']} round trips per second", file=sys.stderr)
    results["connections"], results["rounds"] = int(connections), int(rounds)
    with open(output, "w") as out:
        json.dump(results, out)


if __name__ == "__main__":
    main()
