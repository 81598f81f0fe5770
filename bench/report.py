#!/usr/bin/env python3
"""Merges the benchmark results in RESULTS_DIR into RESULTS.md and plots
scale.svg beside it.  Usage: report.py RESULTS_DIR BENCH_DIR [--echo-only | --kv-only]
(--echo-only, --kv-only: rewrites only the echo or the key-value section of
BENCH_DIR/RESULTS.md in place).  Prints RESULTS.md, or nothing with either."""
import json
import os
import re
import statistics
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as pyplot  # noqa: E402 (after the backend is chosen)

LAYERS = [
    ("runtime", "ours (lightweight)"),
    ("threads", "ours (thread per task)"),
    ("fiber", "Boost.Fiber"),
    ("tokio", "Tokio"),
]
COLORS = {"runtime": "tab:blue", "threads": "tab:red", "fiber": "tab:green", "tokio": "tab:orange"}
WORKERS = [("one", "one worker"), ("all", "all workers")]
# name in the results, label, what one operation is
BENCHMARKS = [
    ("yield_switch", "yield switch", "per switch"),
    ("start_and_end", "start and end of an empty task", "per task"),
    ("start_and_join", "start a task and join it for its value", "per task"),
    ("unbuffered_round_trip", "unbuffered round trip, task to task", "per round trip"),
    ("main_round_trip", "unbuffered round trip, main task to task", "per round trip"),
    ("select_round_trip", "unbuffered round trip, blocked two-case select", "per round trip"),
    ("send_then_receive", "send and receive, capacity 1", "per pair"),
    ("send_then_select_ready", "send and select, first of two cases ready", "per pair"),
    ("fan_in", "fan-in, 8 producers, capacity 8", "per value"),
    ("mutex_contention", "mutex, 8 tasks incrementing one counter", "per increment"),
    ("wait_group_10000", "wait group over 10,000 tasks", "per 10,000 tasks"),
    ("stop_parked_10000", "a stop request ends 10,000 parked tasks", "per 10,000 tasks"),
    ("skynet/10000", "skynet, 10,000 leaves", "per tree"),
    ("skynet/1000000", "skynet, 1,000,000 leaves", "per tree"),
    ("fork_join", "fork-join, one share of work per CPU", "per fork-join"),
    ("stranding", "a started task begins while its starter computes", "start to begin"),
]
# How long the stranding benchmark's starter computes, in both programs: a
# started task that waits this long began only once its starter stopped.
STARTER_COMPUTES = 0.020
# The yardsticks have no select: its rows are held against our own plain operations.
SELECT_YARDSTICKS = {"select_round_trip": "unbuffered_round_trip", "send_then_select_ready": "send_then_receive"}
# Nor stop tokens: that row is held against a time of its own.
OURS_ONLY = {*SELECT_YARDSTICKS, "stop_parked_10000"}
# Targets for the lightweight layer, (benchmark, workers) -> [(against, at most)].
# "fiber" and "tokio" are time ratios to that yardstick, "task_to_task" the
# ratio to unbuffered_round_trip, "peak_mib" the peak memory, "seconds" the
# time itself, "speed_up" the share of the ideal speed-up (one share per CPU)
# that all workers reach over one, at least.  On all workers
# every benchmark is also to be at or below Tokio's time.  The one-worker
# ratios are the figures before the scheduler's second design: no worse.
TARGETS = {
    ("yield_switch", "one"): [("fiber", 0.19)],
    ("yield_switch", "all"): [("fiber", 0.25)],
    ("start_and_end", "one"): [("fiber", 0.004)],
    ("unbuffered_round_trip", "one"): [("fiber", 0.66)],
    ("unbuffered_round_trip", "all"): [("fiber", 0.4)],
    ("main_round_trip", "one"): [("task_to_task", 2)],
    ("main_round_trip", "all"): [("task_to_task", 2)],
    **{(select, workers): [(plain, 1.5)] for select, plain in SELECT_YARDSTICKS.items() for workers in ("one", "all")},
    ("fan_in", "all"): [("fiber", 0.4)],
    **{("start_and_join", workers): [("start_and_end", 1.2)] for workers in ("one", "all")},
    **{("mutex_contention", workers): [("tokio", 1), ("fiber", 0.5)] for workers in ("one", "all")},
    ("skynet/10000", "all"): [("fiber", 0.25)],
    ("skynet/1000000", "all"): [("peak_mib", 80)],
    **{("stop_parked_10000", workers): [("seconds", 0.05)] for workers in ("one", "all")},
    ("fork_join", "all"): [("speed_up", 0.9)],
    ("stranding", "all"): [("seconds", 0.001)],
}
TARGET_LABELS = {"fiber": "× Boost", "tokio": "× Tokio", "task_to_task": "× task to task", "peak_mib": " MiB peak"}
SCALE_POINTS = [1000, 10000, 100000, 1000000]
# For our lightweight layer with N tasks alive at once: time per task at most
# this many times the floor's, memory per task at most this many bytes.
SCALE_FLOOR_LIMIT = 1.25
SCALE_BYTES_LIMIT = 4500


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def benchmark_medians(results_dir, layer, workers):
    """{benchmark name: {"seconds_per_op", "peak_kib", "repetitions"}} from every JSON file of a run."""
    medians = {}
    for file in sorted(os.listdir(results_dir)):
        if not (file.startswith(f"bench-{layer}-{workers}-") and file.endswith(".json")):
            continue
        for run in (load_json(os.path.join(results_dir, file)) or {}).get("benchmarks", []):
            name = re.sub(r"/iterations:\d+", "", run["run_name"]).removesuffix("/real_time").removesuffix("/manual_time")
            # Its share count (the CPU count) is part of the name; the row is the same on every machine.
            shares = None
            if name.startswith("fork_join/"):
                name, shares = "fork_join", int(name.removeprefix("fork_join/"))
            is_median = run.get("aggregate_name") == "median"
            # A single repetition reports no aggregates: its one run is the median.
            if not is_median and (run.get("run_type") != "iteration" or run.get("repetitions", 1) > 1):
                continue
            if run.get("error_occurred"):
                medians[name] = {"error": run.get("error_message", "error")}
                continue
            medians[name] = {
                "seconds_per_op": 1.0 / run["items_per_second"],
                "peak_kib": run.get("peak_kib"),
                "repetitions": run.get("repetitions", 1),
                "shares": shares,
            }
    return medians


def format_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            value = seconds / scale
            return f"{value:.3g} {unit}" if value < 100 else f"{value:.0f} {unit}"
    return "?"


def format_kib(kib):
    return f"{kib / 1024:.1f} MiB" if kib >= 1024 else f"{kib:.0f} KiB"


def format_ratio(ratio):
    return f"{ratio:.2f}×" if ratio >= 0.1 else f"{ratio:.3f}×"


def failure_note(results_dir, layer, workers, name):
    group = name.replace("/", "-") if name.startswith("skynet") else "micro"
    if name in SELECT_YARDSTICKS or name in SELECT_YARDSTICKS.values():
        group = "select"
    if name == "stop_parked_10000":
        group = "stop"
    if name in ("fork_join", "stranding"):
        group = name.replace("_", "-")
    text = read_text(os.path.join(results_dir, f"failed-{layer}-{workers}-{group}.txt"))
    return f"failed: {text}" if text else "not run"


def measured(result):
    return result is not None and "error" not in result


def mark(value, met):
    return "" if value is None else " ✓" if met else " ✗"


def ratio(result, yardstick):
    if measured(result) and measured(yardstick):
        return result["seconds_per_op"] / yardstick["seconds_per_op"]
    return None


def target_cell(name, workers, per_layer, ours_all):
    """The targets for our lightweight layer, each with ✓ or ✗ where measured."""
    ours = per_layer["runtime"]
    task_to_task = ours_all.get("unbuffered_round_trip")
    targets = list(TARGETS.get((name, workers), []))
    if workers == "all" and name not in OURS_ONLY and ("tokio", 1) not in targets:
        targets.append(("tokio", 1))
    parts = []
    for against, limit in targets:
        if against == "speed_up":
            value = ours.get("speed_up") if measured(ours) else None
            shares = ours.get("shares") if measured(ours) else None
            if shares is None:
                parts.append(f"speed-up ≥ {limit} × the CPU count")
                continue
            text = f"speed-up ≥ {limit} × {shares} CPUs = {limit * shares:.1f}×, ideal {shares}×"
            if value is not None:
                text += f" ({value:.2f}×)"
            parts.append(text + mark(value, value is not None and value >= limit * shares))
            continue
        if against == "peak_mib":
            value = ours["peak_kib"] / 1024 if measured(ours) and ours.get("peak_kib") else None
            text = f"peak ≤ {limit} MiB"
        elif against == "seconds":
            value = ours["seconds_per_op"] if measured(ours) else None
            text = f"< {format_time(limit)}"
        elif against == "task_to_task":
            value = ratio(ours, task_to_task)
            text = f"≤ {limit}× task to task" + (f" ({format_ratio(value)})" if value is not None else "")
        elif against not in per_layer:  # another of our own benchmarks
            value = ratio(ours, ours_all.get(against))
            plain = next(label for benchmark, label, _ in BENCHMARKS if benchmark == against)
            text = f"≤ {limit}× {plain}" + (f" ({format_ratio(value)})" if value is not None else "")
        else:
            value = ratio(ours, per_layer[against])
            text = f"≤ {limit}{TARGET_LABELS[against]}"
        parts.append(text + mark(value, value is not None and value <= limit))
    return ", ".join(parts)


def micro_table(results_dir):
    lines = [
        "| benchmark | workers | op | ours (lightweight) | × Boost | × Tokio | ours (thread per task) | × Boost "
        "| Boost.Fiber | Tokio | target (lightweight) |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    medians_of = {
        workers: {layer: benchmark_medians(results_dir, layer, workers) for layer, _ in LAYERS} for workers, _ in WORKERS
    }
    # A fork-join on all workers against the same layer's on one: its speed-up.
    for layer, _ in LAYERS:
        one, every = medians_of["one"][layer].get("fork_join"), medians_of["all"][layer].get("fork_join")
        if measured(one) and measured(every):
            every["speed_up"] = one["seconds_per_op"] / every["seconds_per_op"]
    for workers, workers_label in WORKERS:
        medians = medians_of[workers]
        for name, label, op in BENCHMARKS:
            per_layer = {layer: medians[layer].get(name) for layer, _ in LAYERS}
            if all(
                per_layer[layer] is None and failure_note(results_dir, layer, workers, name) == "not run"
                for layer, _ in LAYERS
            ):
                continue
            figures = {}
            for layer, _ in LAYERS:
                result = per_layer[layer]
                if not measured(result):
                    figures[layer] = result["error"] if result else failure_note(results_dir, layer, workers, name)
                    continue
                figure = format_time(result["seconds_per_op"])
                if result.get("peak_kib"):
                    figure += f", peak {format_kib(result['peak_kib'])}"
                if result.get("speed_up"):
                    figure += f", speed-up {result['speed_up']:.2f}×"
                if name == "stranding" and result["seconds_per_op"] >= STARTER_COMPUTES:
                    figure += ": only once its starter stopped"
                if result["repetitions"] == 1:
                    figure += " (1 run)"
                figures[layer] = figure

            def ratio_cell(layer, yardstick):
                value = ratio(per_layer[layer], per_layer[yardstick])
                return format_ratio(value) if value is not None else ""

            cells = [
                figures["runtime"],
                ratio_cell("runtime", "fiber"),
                ratio_cell("runtime", "tokio"),
                figures["threads"],
                ratio_cell("threads", "fiber"),
                figures["fiber"],
                figures["tokio"],
                target_cell(name, workers, per_layer, medians["runtime"]),
            ]
            lines.append(f"| {label} | {workers_label} | {op} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def json_line(results_dir, name):
    """What NAME.json's JSON line says, {"failed": why} if its run failed, or None if it was not run."""
    data = None
    for line in read_text(os.path.join(results_dir, f"{name}.json")).splitlines():
        if line.startswith("{"):
            data = json.loads(line)
    failure = read_text(os.path.join(results_dir, f"failed-{name}.txt"))
    return data or ({"failed": failure} if failure else None)


def scale_results(results_dir):
    """{(layer, N): point}, and {("floor", N): point} for the floor."""
    points = {}
    for layer in [layer for layer, _ in LAYERS] + ["floor"]:
        for tasks in SCALE_POINTS:
            point = json_line(results_dir, f"{layer}-{tasks}" if layer == "floor" else f"scale-{layer}-{tasks}")
            if point:
                points[(layer, tasks)] = point
    return points


def per_task_bytes(point, tasks):
    return (point["peak_kib"] - point["rss_before_kib"]) * 1024 / tasks


def floor_cells(points, tasks):
    """The floor's time per task, ours ÷ the floor, and our targets."""
    floor, ours = points.get(("floor", tasks)), points.get(("runtime", tasks))
    if floor is None:
        cells = ["not run", ""]
    elif "failed" in floor:
        cells = [f"failed: {floor['failed']}", ""]
    else:
        cells = [format_time(floor["seconds"] / tasks), ""]
    time_target = f"time ≤ {SCALE_FLOOR_LIMIT}× floor"
    memory_target = f"memory ≤ {SCALE_BYTES_LIMIT:,} B per task"
    if ours and "failed" not in ours:
        if floor and "failed" not in floor:
            time_ratio = ours["seconds"] / floor["seconds"]
            cells[1] = format_ratio(time_ratio)
            time_target += mark(time_ratio, time_ratio <= SCALE_FLOOR_LIMIT)
        bytes_per_task = per_task_bytes(ours, tasks)
        memory_target += mark(bytes_per_task, bytes_per_task <= SCALE_BYTES_LIMIT)
    return cells + [f"{time_target}, {memory_target}"]


def scale_table(points):
    lines = [
        "| tasks alive at once | "
        + " | ".join(f"{label}: time per task | peak memory | per task" for _, label in LAYERS)
        + " | floor: time per task | ours (lightweight) ÷ floor | target (lightweight) |",
        "|---|" + "---|---|---|" * len(LAYERS) + "---|---|---|",
    ]
    for tasks in SCALE_POINTS:
        cells = []
        for layer, _ in LAYERS:
            point = points.get((layer, tasks))
            if point is None:
                cells += ["not run", "", ""]
            elif "failed" in point:
                cells += [f"failed: {point['failed']}", "", ""]
            else:
                cells += [
                    format_time(point["seconds"] / tasks),
                    format_kib(point["peak_kib"]),
                    f"{per_task_bytes(point, tasks):.0f} B",
                ]
        cells += floor_cells(points, tasks)
        lines.append(f"| {tasks:,} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def plot_scale(points, path):
    """Two log-log panels: time per task and peak memory against tasks alive at once."""
    pyplot.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "scale"})  # text as text, stable ids
    figure, panels = pyplot.subplots(1, 2, figsize=(11, 4.4), layout="constrained")
    for panel, title, value_of in (
        (panels[0], "time per task (ns)", lambda p, n: p["seconds"] / n * 1e9),
        (panels[1], "peak memory (MiB)", lambda p, n: p["peak_kib"] / 1024),
    ):
        for layer, label in LAYERS:
            series = sorted((n, value_of(p, n)) for (l, n), p in points.items() if l == layer and "failed" not in p)
            if series:
                panel.plot(*zip(*series), marker="o", label=label, color=COLORS[layer])
        panel.set(xscale="log", yscale="log", title=title, xlabel="tasks alive at once")
        panel.set_xticks(SCALE_POINTS, [f"{n:,}" for n in SCALE_POINTS])
        panel.grid(True, which="major", color="#eee")
    panels[0].legend()
    figure.savefig(path, metadata={"Date": None})
    pyplot.close(figure)


def program_table(results_dir):
    samples = load_json(os.path.join(results_dir, "program.json")) or {}
    lines = [
        "| executable | runs | wall − 50 ms | wall ÷ baseline wall | CPU time | peak RSS | target |",
        "|---|---|---|---|---|---|---|",
    ]
    # Under qemu-i386 the figures mostly measure the emulator: a trend, not a target.
    for platform, label, wall_limit in (
        ("native", "native", 1.02),
        ("i386-native", "i386, native", 1.03),
        ("i386", "i386 under qemu-i386", None),
    ):
        baseline = samples.get(f"baseline-{platform}")
        if not baseline:
            continue
        baseline_wall = statistics.median(s["wall"] for s in baseline["runs"])
        for name in ("conc", "conc-threads", "baseline"):
            runs_of = samples.get(f"{name}-{platform}")
            if not runs_of:
                continue
            runs = runs_of["runs"]
            wall = statistics.median(s["wall"] for s in runs)
            cpu = statistics.median(s["cpu"] for s in runs)
            rss = statistics.median(runs_of["peak_kib"]) if runs_of["peak_kib"] else float("nan")
            target = ""
            if name == "conc" and wall_limit is None:
                target = "trend: mostly the emulator"
            elif name == "conc":
                target = f"wall ≤ {wall_limit}× baseline " + ("✓" if wall / baseline_wall <= wall_limit else "✗")
                if platform == "native":
                    target += ", RSS ≤ 800 KiB " + ("✓" if rss <= 800 else "✗")
            if runs_of.get("failures"):
                target += f" ({runs_of['failures']} runs failed)"
            lines.append(
                f"| {name} ({label}) | {len(runs)} | {format_time(wall - 0.05)} | {wall / baseline_wall:.3f}× "
                f"| {format_time(cpu)} | {format_kib(rss)} | {target} |"
            )
    # bench/run measures the i386 build natively only where the kernel executes it.
    if "baseline-i386" in samples and "baseline-i386-native" not in samples:
        lines += ["", "This kernel cannot execute i386 programs: the i386 rows ran under qemu-i386 only."]
    return "\n".join(lines)


def paired_ratios(ours, theirs, field="rate"):
    """Ours ÷ theirs in `field` for each pair of runs made back to back; none
    for results from before runs were paired.  Two runs made back to back
    share the machine's pace of the moment, so their ratio leaves out drift
    that spans more than the pair."""
    theirs_in = {run["repetition"]: run[field] for run in theirs if "repetition" in run}
    return [run[field] / theirs_in[run["repetition"]] for run in ours if run.get("repetition") in theirs_in]


def section_load_note(results_dir, file):
    """The load average when a section's measurement began, as a sentence after a newline."""
    load = read_text(os.path.join(results_dir, file)).split()[:1]
    if not load:
        return ""
    note = f"\nLoad average (1 min) when it began: {load[0]}"
    if float(load[0]) > (os.cpu_count() or 1):
        note += ": other work shared the machine, so the figures are noisy"
    return note + "."


def echo_section(results_dir, bench_dir):
    """The echo benchmark's section of RESULTS.md, heading to the end of its notes."""
    data = load_json(os.path.join(results_dir, "echo.json")) or {}
    lines = [
        "| workers | ours: round trips per second | server CPU per round trip | peak RSS "
        "| Tokio: round trips per second | server CPU per round trip | peak RSS | ours ÷ Tokio | target |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for workers, workers_label in WORKERS:
        rates, runs_of = {}, {}
        cells = []
        for server in ("runtime", "tokio"):
            result = data.get(f"{server}-{workers}") or {"runs": [], "failures": []}
            runs, failures = result["runs"], result["failures"]
            if not runs:
                cells += [f"failed: {failures[0]}" if failures else "not run", "", ""]
                continue
            runs_of[server] = runs
            rates[server] = statistics.median(run["rate"] for run in runs)
            peaks = [run["peak_kib"] for run in runs if run.get("peak_kib")]
            cpu = [run["cpu_per_round_trip"] for run in runs if "cpu_per_round_trip" in run]
            figure = f"{rates[server]:,.0f}" + (f" ({len(failures)} runs failed)" if failures else "")
            cells += [
                figure,
                format_time(statistics.median(cpu)) if cpu else "?",
                format_kib(statistics.median(peaks)) if peaks else "?",
            ]
        if len(rates) == 2:
            ratios = paired_ratios(runs_of["runtime"], runs_of["tokio"])
            ratio_to_tokio = statistics.median(ratios) if ratios else rates["runtime"] / rates["tokio"]
            ahead = f" (ahead in {sum(ratio >= 1 for ratio in ratios)} of {len(ratios)})" if ratios else ""
            cells += [
                format_ratio(ratio_to_tokio) + ahead,
                "≥ 1× Tokio " + ("✓" if ratio_to_tokio >= 1 else "✗"),
            ]
        else:
            cells += ["", "≥ 1× Tokio"]
        lines.append(f"| {workers_label} | " + " | ".join(cells) + " |")
    connections = f"{data['connections']:,}" if "connections" in data else "?"
    rounds = f"{data['rounds']:,}" if "rounds" in data else "?"
    runs = max((len(data[key]["runs"]) for key in data if isinstance(data[key], dict)), default=0)
    load_note = section_load_note(results_dir, "echo-load.txt")
    return f"""## Echo over loopback

{connections} TCP connections over loopback, each a task of the load generator that sends a 64-byte
message, waits for the whole echo and checks it, {rounds} times in a row; round trips per second are
counted from the moment every connection is made to the last echo.  Medians of {runs} runs, interleaved,
each with a fresh server process; peak RSS is the server's VmHWM just before it is stopped.  Ours ÷ Tokio
is the median of the ratios of runs made back to back, which leaves out drift in the machine's pace
from one pair to the next, with the number of those pairs in which ours was ahead.{load_note}

- Our server is the echo example (`examples/echo`, `echo serve`): a task per connection that reads and
  writes back with runtime/socket.hpp's calls until the end of the stream.  Tokio's
  (`bench/tokio/src/bin/echo_server.rs`, Tokio {tokio_version(bench_dir)} with its `net` feature) is the
  same: a spawned task per connection, `read` and `write_all`.  Both read into a 1 KiB buffer and set
  TCP_NODELAY on every connection.
- One load generator for both: the echo example's client (`echo drive`) on one worker.
- One worker: the server under `taskset -c 0` (our runtime then has one worker, Tokio's multi-thread
  runtime one worker thread), the client under `taskset -c 1`, so that they never share a CPU.
- All workers: nothing pinned; the server has one worker per CPU and shares the CPUs with the client.
- System calls per round trip, as strace counts them on the server: two for both, the read and the
  write, and a share of an epoll_wait.  A read shorter than its buffer tells either that the socket is
  drained, so the next read waits for the poller's report first; each socket is registered once.
- Server CPU per round trip is the server's user and system time, from /proc, over its round trips: it
  tells what a round trip costs the server even when the load generator sets the pace.

{chr(10).join(lines)}
"""


KV_COMMANDS = [("ping_inline", "PING (inline)"), ("ping_mbulk", "PING"), ("set", "SET"), ("get", "GET"), ("incr", "INCR")]
KV_SHAPES = ["pipelined", "unpipelined"]
# Our server on one worker against redis-server: throughput at least its
# own, CPU per request at most this share of its own.
KV_CPU_LIMIT = 0.9


def kv_section(results_dir):
    """The key-value benchmark's section of RESULTS.md, heading to the end of its notes."""
    data = load_json(os.path.join(results_dir, "kv.json")) or {}
    shapes = data.get("shapes", {})
    lines = [
        "| workers | clients × pipeline | command | ours: requests per second | server CPU per 100,000 | peak RSS "
        "| redis-server: requests per second | server CPU per 100,000 | peak RSS "
        "| ours ÷ redis-server: requests per second | CPU per request | target |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    missed = []
    for workers, workers_label in WORKERS:
        for shape in KV_SHAPES:
            if shape not in shapes:
                continue
            shape_label = f"{shapes[shape]['clients']:,} × {shapes[shape]['pipeline']}"
            for command, command_label in KV_COMMANDS:
                runs_of, cells = {}, []
                for server in ("runtime", "redis"):
                    result = data.get(f"{server}-{workers}") or {"runs": []}
                    runs = [run for run in result["runs"] if run["shape"] == shape and run["command"] == command]
                    if not runs:
                        cells += ["not run", "", ""]
                        continue
                    runs_of[server] = runs
                    peaks = [run["peak_kib"] for run in runs if run.get("peak_kib")]
                    cells += [
                        f"{statistics.median(run['rate'] for run in runs):,.0f}",
                        format_time(statistics.median(run["cpu_per_100000"] for run in runs)),
                        format_kib(statistics.median(peaks)) if peaks else "?",
                    ]
                target = ""
                if len(runs_of) == 2:
                    rates = paired_ratios(runs_of["runtime"], runs_of["redis"])
                    cpus = paired_ratios(runs_of["runtime"], runs_of["redis"], "cpu_per_100000")
                    rate_ratio, cpu_ratio = statistics.median(rates), statistics.median(cpus)
                    cells += [
                        f"{format_ratio(rate_ratio)} (ahead in {sum(r >= 1 for r in rates)} of {len(rates)})",
                        f"{format_ratio(cpu_ratio)} (at most {KV_CPU_LIMIT}× in "
                        f"{sum(c <= KV_CPU_LIMIT for c in cpus)} of {len(cpus)})",
                    ]
                    if workers == "one":
                        met = rate_ratio >= 1 and cpu_ratio <= KV_CPU_LIMIT
                        target = f"≥ 1×, CPU ≤ {KV_CPU_LIMIT}× " + ("✓" if met else "✗")
                        if not met:
                            missed.append(f"{shape_label} {command_label}")
                else:
                    cells += ["", ""]
                lines.append(f"| {workers_label} | {shape_label} | {command_label} | " + " | ".join(cells + [target]) + " |")
    failures = [f"{name}: {failure}" for name in data if isinstance(data[name], dict) and "failures" in data[name]
                for failure in data[name]["failures"]]
    runs = max((len({run["repetition"] for run in data[key]["runs"]}) for key in data
                if isinstance(data[key], dict) and "runs" in data[key]), default=0)
    requests = {shape: f"{shapes[shape]['requests']:,}" if shape in shapes else "?" for shape in KV_SHAPES}
    verdict = ""
    one_worker_rows = sum(line.startswith("| one worker") for line in lines[2:])
    if one_worker_rows:
        verdict = "\n\nOne worker: the target was " + (
            "met in every row of this run." if not missed
            else "missed in every row of this run." if len(missed) == one_worker_rows
            else f"missed in {'; '.join(missed)}.")
    failure_lines = "".join(f"\n- failed: {failure}" for failure in failures)
    version = read_text(os.path.join(results_dir, "kv-redis-version.txt")) or "?"
    return f"""## A key-value server against redis-server

The key-value example (`examples/kv`, release build) and Debian's redis-server {version} (nothing kept
on disk: `--save '' --appendonly no`), each driven over loopback by Debian's redis-benchmark, one
command at a time (`-t ping_inline`, `ping_mbulk`, `set`, `get`, `incr`: the first two are what
`-t ping` runs), so that the server's CPU time can be told apart per command.  Two load shapes:
50 clients with 16 requests in flight each ({requests['pipelined']} requests a command), and 1,000
clients with one each ({requests['unpipelined']} requests a command, whose CPU time includes making
the connections).  Medians of {runs} runs, interleaved, each shape in a fresh server process.  Requests
per second are redis-benchmark's; server CPU is the server's user and system time from /proc over that
command's load, per 100,000 requests; peak RSS is its VmHWM once that command's load is done.  The
ratios are the medians of the ratios of runs made back to back, as for echo (which of the two runs
first turns round every other pair), with the number of pairs that met the target's share.{section_load_note(results_dir, "kv-load.txt")}

- One worker: our server with `--workers 1` and redis-server (which runs commands on one thread) both
  under `taskset -c 0`, redis-benchmark under `taskset -c 1`.  All workers: nothing pinned, our server
  with one worker per CPU; redis-server is the same single-threaded server, so that row is ours scaled
  out against it as people run it.  The load generator is one thread either way, so there the
  throughput is mostly its own; the server's CPU counts every worker's, those that look for work
  among them.
- Both set TCP_NODELAY on every connection and answer a pipelined batch with one write once every
  request read with it is answered.
- The target, for one worker: requests per second at least redis-server's and CPU per request at most
  {KV_CPU_LIMIT}× its own, in every row of the same run.{verdict}

{chr(10).join(lines)}
{failure_lines}
"""


def replace_section(results_dir, bench_dir, heading, section):
    """Puts a fresh section under `heading` into the existing RESULTS.md, keeping every other figure."""
    path = os.path.join(bench_dir, "RESULTS.md")
    with open(path) as f:
        text = f.read()
    found = re.search(rf"^{re.escape(heading)}\n.*?(?=^## )", text, re.S | re.M)
    if found:
        text = text[: found.start()] + section + "\n" + text[found.end() :]
    else:
        anchor = text.index("## The program's own run")
        text = text[:anchor] + section + "\n" + text[anchor:]
    with open(path, "w") as out:
        out.write(text)


def machine():
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    fields = dict(line.split(":", 1) for line in lscpu.splitlines() if ":" in line)
    model = fields.get("Model name", "?").strip()
    cpus = fields.get("CPU(s)", "?").strip()
    cores = fields.get("Core(s) per socket", "?").strip()
    return f"{model}, {cpus} CPUs ({cores} cores per socket), Linux {os.uname().release}"


def load_note(results_dir):
    """The load average around the run: on a shared machine the figures are noisy."""
    start = read_text(os.path.join(results_dir, "load-start.txt")).split()[:1]
    end = read_text(os.path.join(results_dir, "load-end.txt")).split()[:1]
    if not start or not end:
        return ""
    note = f"Load average (1 min) when the run began: {start[0]}, when it ended: {end[0]}"
    if max(float(start[0]), float(end[0])) > (os.cpu_count() or 1):
        note += ": other work shared the machine, so the figures are noisy"
    return note + "."


def tokio_version(bench_dir):
    lock = read_text(os.path.join(bench_dir, "tokio", "Cargo.lock"))
    found = re.search(r'name = "tokio"\nversion = "([^"]+)"', lock)
    return found.group(1) if found else "?"


def main():
    results_dir, bench_dir = sys.argv[1], sys.argv[2]
    if sys.argv[3:] == ["--echo-only"]:
        replace_section(results_dir, bench_dir, "## Echo over loopback", echo_section(results_dir, bench_dir))
        return
    if sys.argv[3:] == ["--kv-only"]:
        replace_section(results_dir, bench_dir, "## A key-value server against redis-server", kv_section(results_dir))
        return
    points = scale_results(results_dir)
    plot_scale(points, os.path.join(bench_dir, "scale.svg"))
    size = read_text(os.path.join(results_dir, "i386-conc-size.txt"))
    print(f"""# Benchmark results

Written by `bench/run` on {time.strftime('%Y-%m-%d %H:%M %Z')}.
Machine: {machine()}. {load_note(results_dir)}

## Task benchmarks

Medians of {read_text(os.path.join(results_dir, 'repetitions.txt')) or '?'} repetitions (Google Benchmark,
real time); "× Boost" and "× Tokio" are the figure divided by Boost.Fiber's or Tokio's in the same run and
the same worker setting.  One worker: the executable runs under `taskset -c 0` (our runtime then has one
worker; Boost.Fiber runs its default single-threaded scheduler, Tokio its multi-thread runtime with one
worker thread).  All workers: no affinity limit (our runtime has one worker per CPU; Boost.Fiber runs its
work-stealing scheduler and Tokio its multi-thread runtime on as many threads).  Targets are for our
lightweight layer: ✓ met, ✗ missed in this run.

{micro_table(results_dir)}

## Many tasks alive at once

Each of N tasks parks on one channel (Tokio: on a semaphore with no permits); once all have started,
it is closed and all are released.  Time per task runs from the first start to the last end; peak memory
is the process's VmHWM, each point in a fresh process; "per task" is (peak − resident size before the
first start) ÷ N.  Our lightweight layer and Tokio on all workers, Boost.Fiber on its default scheduler,
up to 1,000,000; threads up to 10,000.  The floor, run right after ours for each N, is the least a parked
task can cost: one fresh 4 KiB page committed (a batch of 1,024 at a time: a fresh mapping and
`MADV_POPULATE_WRITE`, the cheapest way measured here) and one 256-byte `operator new`, per task.
Targets for our lightweight layer: time per task at most {SCALE_FLOOR_LIMIT}× the floor's, memory per
parked task at most {SCALE_BYTES_LIMIT:,} bytes.

{scale_table(points)}

![time per task and peak memory against tasks alive at once](scale.svg)

{echo_section(results_dir, bench_dir)}
{kv_section(results_dir)}
## The program's own run

Medians of many runs, interleaved, each a fresh process: wall time from spawn to wait4, CPU time
from wait4's resource usage.  Peak RSS is VmHWM read just before exit (bench/peak_memory, separate
runs): wait4's ru_maxrss would carry the launcher's own peak across exec.  The baseline
(bench/baseline) only writes the same five lines and sleeps 50 ms, built static like the program.
The i386 build runs natively where the kernel executes i386 programs, as most do, and always under
qemu-i386 as well.  The qemu-i386 rows mostly measure the emulator (their CPU time and peak RSS are
its own), so they are kept as a trend and carry no target.

{program_table(results_dir)}

Size of build/i386/conc: {size or '?'} bytes (target ≤ 1,000,000).

## How the task benchmarks measure

- Every benchmark loop but one runs inside a started driver task; the main thread only waits for it.
  So each figure is task-to-task work.  The exception is the round trip from the main task, whose loop
  runs in the main task itself (for Tokio: in the future that `block_on` drives on the main thread).
- yield switch: the driver and one partner task yield to each other; one driver yield is two switches.
- start and end: the driver starts empty tasks (each calls done() on a wait group) and waits for every
  64, so that tasks not yet run cannot pile up.
- start and join: the driver starts a task that returns a 64-bit integer and joins it for the value
  before it starts the next, so unlike start and end nothing is batched.  Boost.Fiber's join gives no
  value: its body stores it in a captured variable.
- unbuffered round trip: the driver sends on one capacity-0 channel, an echo task sends it back on another;
  with a blocked two-case select, the driver waits for the echo in a select over that channel and one that
  never becomes ready.
- send and receive: the driver sends to itself on a capacity-1 channel and takes the value back, with a
  plain receive or with a select whose first case is ready and whose second never is; both include the
  send.  Boost.Fiber and Tokio have no select: those rows are ours alone, held against our plain rows.
- fan-in: one operation is one value; each iteration starts 8 producers of 1,000 values and a closer task.
- mutex: one operation is one increment; each iteration starts 8 tasks that each lock, increment one
  shared counter and unlock 1,000 times, and checks the total.  Boost.Fiber's mutex, Tokio's
  tokio::sync::Mutex.
- a stop request ends 10,000 parked tasks: a third each park in a read of an empty connection of its
  own (a socket pair), in an accept on one listener that no client calls, and in a receive on one
  channel, all with one stop token; once all have started (and 20 ms more, for the last to park), one
  request_stop(), and the time from it until the last task has ended, each having seen its call report
  the stop.  Ours alone: the yardsticks have no stop tokens.
- skynet: each node starts ten children on one rendezvous channel and sends their sum up; the root's sum
  is checked (n·(n−1)/2).  1,000,000 leaves only on all workers (Boost.Fiber's single-threaded
  scheduler runs the tree breadth first and takes over a minute there); threads only at 10,000.
- fork-join: the driver starts one task per CPU but one, each computing one share of plain arithmetic
  (the same 2,000,000 dependent steps on every layer, a few milliseconds), computes the last share
  itself, then waits for them all and checks the sum.  The same share count on one worker and on all,
  so that the ideal speed-up (one worker's time ÷ all workers') is the CPU count; the all-workers row
  gives each layer's speed-up.  Not on threads.
- a started task begins while its starter computes: the driver starts one task and computes for
  {STARTER_COMPUTES * 1000:.0f} ms without a scheduling point; the figure is the median, over 21 starts,
  of the time from just before the start to the moment the started task begins (it reads the steady
  clock first).  Only another worker can run it meanwhile, so all workers only; a layer whose figure is
  the starter's whole time let the task begin only once its starter stopped.  Not on threads.
- Boost.Fiber: stacks of 64 KiB like ours (its fixedsize_stack, from malloc); its buffered channel of
  capacity 8 holds 7 values (it keeps one slot free); its wait group is a count under its own mutex and
  condition variable; all workers is its work_stealing scheduler on one thread per CPU, which spins
  while idle.
- Tokio {tokio_version(bench_dir)} (bench/tokio, release build with LTO): the same benchmarks written in
  Rust, timed the same way (the first repetition grows the iteration count until a run takes the minimum
  time, the others repeat it).  Its tasks are stackless, so they cost less memory than stackful ones can.
  It has no rendezvous channel: capacity 0 becomes its bounded channel of capacity 1.  The fan-in channel
  closes when the last producer drops its sender, so there is no closer task.  Its wait group is an atomic
  count and a Notify.  A skynet node is a boxed future, since it starts copies of itself.
""")


if __name__ == "__main__":
    main()
