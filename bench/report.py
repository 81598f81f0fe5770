#!/usr/bin/env python3
"""Merges the benchmark results in RESULTS_DIR into RESULTS.md and draws
scale.svg beside it.  Usage: report.py RESULTS_DIR BENCH_DIR"""
import json
import math
import os
import statistics
import subprocess
import sys
import time

LAYERS = [("runtime", "ours (lightweight)"), ("threads", "ours (thread per task)"), ("fiber", "Boost.Fiber")]
WORKERS = [("one", "one worker"), ("all", "all workers")]
# name in the results, label, what one operation is, target ratio to Boost.Fiber
BENCHMARKS = [
    ("yield_switch", "yield switch", "per switch", 0.25),
    ("start_and_end", "start and end of an empty task", "per task", 0.3),
    ("unbuffered_round_trip", "unbuffered round trip", "per round trip", 0.5),
    ("fan_in", "fan-in, 8 producers, capacity 8", "per value", None),
    ("wait_group_10000", "wait group over 10,000 tasks", "per 10,000 tasks", None),
    ("skynet/10000", "skynet, 10,000 leaves", "per tree", None),
    ("skynet/1000000", "skynet, 1,000,000 leaves", "per tree", 0.2),
]
SCALE_POINTS = [1000, 10000, 100000, 1000000]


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
        data = load_json(os.path.join(results_dir, file))
        if not data:
            continue
        for run in data.get("benchmarks", []):
            name = run["run_name"].removesuffix("/real_time")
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


def failure_note(results_dir, layer, workers, name):
    group = name.replace("/", "-") if name.startswith("skynet") else "micro"
    text = read_text(os.path.join(results_dir, f"failed-{layer}-{workers}-{group}.txt"))
    return f"failed: {text}" if text else "not run"


def micro_table(results_dir):
    lines = [
        "| benchmark | workers | op | ours (lightweight) | × Boost | ours (thread per task) | × Boost | Boost.Fiber | target |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    notes = []
    for name, label, op, target in BENCHMARKS:
        for workers, workers_label in WORKERS:
            per_layer = {layer: benchmark_medians(results_dir, layer, workers).get(name) for layer, _ in LAYERS}
            if all(v is None for v in per_layer.values()) and all(
                failure_note(results_dir, layer, workers, name) == "not run" for layer, _ in LAYERS
            ):
                continue
            boost = per_layer["fiber"]
            cells = []
            for layer, _ in LAYERS:
                result = per_layer[layer]
                if result is None or "error" in result:
                    reason = result["error"] if result else failure_note(results_dir, layer, workers, name)
                    cells.append(reason)
                    if layer != "fiber":
                        cells.append("")
                    continue
                figure = format_time(result["seconds_per_op"])
                if result.get("peak_kib"):
                    figure += f", peak {format_kib(result['peak_kib'])}"
                if result["repetitions"] == 1:
                    figure += " (1 run)"
                cells.append(figure)
                if layer != "fiber":
                    if boost and "error" not in boost:
                        ratio = result["seconds_per_op"] / boost["seconds_per_op"]
                        cells.append(f"{ratio:.2f}×" if ratio >= 0.1 else f"{ratio:.3f}×")
                    else:
                        cells.append("")
            target_cell = f"≤ {target}×" if target is not None else ""
            if name == "skynet/1000000":
                target_cell = f"≤ {target}× on all workers, peak ≤ 512 MiB" if workers == "all" else ""
            lines.append(f"| {label} | {workers_label} | {op} | " + " | ".join(cells) + f" | {target_cell} |")
    return "\n".join(lines), notes


def scale_results(results_dir):
    points = {}
    for layer, _ in LAYERS:
        for tasks in SCALE_POINTS:
            data = None
            text = read_text(os.path.join(results_dir, f"scale-{layer}-{tasks}.json"))
            for line in text.splitlines():
                if line.startswith("{"):
                    data = json.loads(line)
            failure = read_text(os.path.join(results_dir, f"failed-scale-{layer}-{tasks}.txt"))
            if data or failure:
                points[(layer, tasks)] = data or {"failed": failure}
    return points


def scale_table(points):
    lines = [
        "| tasks alive at once | "
        + " | ".join(f"{label}: time per task | peak memory | per task" for _, label in LAYERS)
        + " |",
        "|---|" + "---|---|---|" * len(LAYERS),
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
                per_task_kib = (point["peak_kib"] - point["rss_before_kib"]) / tasks
                cells += [
                    format_time(point["seconds"] / tasks),
                    format_kib(point["peak_kib"]),
                    f"{per_task_kib * 1024:.0f} B",
                ]
        lines.append(f"| {tasks:,} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def draw_scale_svg(points, path):
    """Two log-log panels: time per task and peak memory against tasks alive at once."""
    colors = {"runtime": "#1f77b4", "threads": "#d62728", "fiber": "#2ca02c"}
    width, height, margin = 980, 420, 70
    panel_width = (width - 3 * margin) / 2
    panels = [
        ("time per task (ns)", lambda p, n: p["seconds"] / n * 1e9),
        ("peak memory (MiB)", lambda p, n: p["peak_kib"] / 1024),
    ]
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" font-size="12">',
        '<rect width="100%" height="100%" fill="white"/>',
    ]
    x_low, x_high = math.log10(SCALE_POINTS[0]), math.log10(SCALE_POINTS[-1])
    for index, (title, value_of) in enumerate(panels):
        left = margin + index * (panel_width + margin)
        top, bottom = 40, height - 60
        series = {}
        for (layer, tasks), point in points.items():
            if "failed" not in point:
                series.setdefault(layer, []).append((tasks, value_of(point, tasks)))
        values = [v for s in series.values() for _, v in s if v > 0]
        if not values:
            continue
        y_low = math.floor(math.log10(min(values)))
        y_high = math.ceil(math.log10(max(values)))
        if y_high == y_low:
            y_high += 1

        def x_of(tasks):
            return left + (math.log10(tasks) - x_low) / (x_high - x_low) * panel_width

        def y_of(value):
            return bottom - (math.log10(value) - y_low) / (y_high - y_low) * (bottom - top)

        out.append(f'<text x="{left + panel_width / 2}" y="24" text-anchor="middle" font-size="14">{title}</text>')
        out.append(f'<rect x="{left}" y="{top}" width="{panel_width}" height="{bottom - top}" fill="none" stroke="#999"/>')
        for tasks in SCALE_POINTS:
            x = x_of(tasks)
            out.append(f'<line x1="{x}" y1="{top}" x2="{x}" y2="{bottom}" stroke="#eee"/>')
            out.append(f'<text x="{x}" y="{bottom + 16}" text-anchor="middle">{tasks:,}</text>')
        for exponent in range(y_low, y_high + 1):
            y = y_of(10**exponent)
            out.append(f'<line x1="{left}" y1="{y}" x2="{left + panel_width}" y2="{y}" stroke="#eee"/>')
            out.append(f'<text x="{left - 6}" y="{y + 4}" text-anchor="end">{10**exponent:g}</text>')
        out.append(f'<text x="{left + panel_width / 2}" y="{bottom + 36}" text-anchor="middle">tasks alive at once</text>')
        for layer, label in LAYERS:
            data = sorted(series.get(layer, []))
            if not data:
                continue
            coordinates = " ".join(f"{x_of(t):.1f},{y_of(v):.1f}" for t, v in data)
            out.append(f'<polyline points="{coordinates}" fill="none" stroke="{colors[layer]}" stroke-width="2"/>')
            for t, v in data:
                out.append(f'<circle cx="{x_of(t):.1f}" cy="{y_of(v):.1f}" r="3.5" fill="{colors[layer]}"/>')
    for index, (layer, label) in enumerate(LAYERS):
        x = margin + index * 220
        out.append(f'<rect x="{x}" y="{height - 18}" width="14" height="4" fill="{colors[layer]}"/>')
        out.append(f'<text x="{x + 20}" y="{height - 12}">{label}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def program_table(results_dir, bench_dir):
    samples = load_json(os.path.join(results_dir, "program.json")) or {}
    lines = [
        "| executable | runs | wall − 50 ms | wall ÷ baseline wall | CPU time | peak RSS | target |",
        "|---|---|---|---|---|---|---|",
    ]
    for platform, label, target in (("native", "native", "1.02"), ("i386", "i386 under qemu-i386", "1.10")):
        baseline = samples.get(f"baseline-{platform}")
        if not baseline:
            continue
        baseline_wall = statistics.median(s["wall"] for s in baseline["runs"])
        for name in ("conc", "conc-threads", "baseline"):
            measured = samples.get(f"{name}-{platform}")
            if not measured:
                continue
            runs = measured["runs"]
            wall = statistics.median(s["wall"] for s in runs)
            cpu = statistics.median(s["cpu"] for s in runs)
            rss = statistics.median(measured["peak_kib"]) if measured["peak_kib"] else float("nan")
            target_cell = ""
            if name == "conc":
                target_cell = f"wall ≤ {target}× baseline" + (", RSS ≤ 800 KiB" if platform == "native" else "")
            if measured.get("failures"):
                target_cell += f" ({measured['failures']} runs failed)"
            lines.append(
                f"| {name} ({label}) | {len(runs)} | {format_time(wall - 0.05)} | {wall / baseline_wall:.3f}× "
                f"| {format_time(cpu)} | {format_kib(rss)} | {target_cell} |"
            )
    return "\n".join(lines)


def machine():
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    fields = dict(line.split(":", 1) for line in lscpu.splitlines() if ":" in line)
    model = fields.get("Model name", "?").strip()
    cpus = fields.get("CPU(s)", "?").strip()
    cores = fields.get("Core(s) per socket", "?").strip()
    kernel = os.uname().release
    return f"{model}, {cpus} CPUs ({cores} cores per socket), Linux {kernel}"


def main():
    results_dir, bench_dir = sys.argv[1], sys.argv[2]
    micro, _ = micro_table(results_dir)
    points = scale_results(results_dir)
    draw_scale_svg(points, os.path.join(bench_dir, "scale.svg"))
    size = read_text(os.path.join(results_dir, "i386-conc-size.txt"))
    print(f"""# Benchmark results

Written by `bench/run` on {time.strftime('%Y-%m-%d %H:%M %Z')}.
Machine: {machine()}.

## Task benchmarks

Medians of {read_text(os.path.join(results_dir, 'repetitions.txt')) or '?'} repetitions (Google Benchmark,
real time); "× Boost" is the figure divided by Boost.Fiber's in the same run and the same worker setting.
One worker: the executable runs under `taskset -c 0` (our runtime then starts one worker; Boost.Fiber
runs its default single-threaded scheduler). All workers: no affinity limit (our runtime starts one worker
per CPU; Boost.Fiber runs its work-stealing scheduler on as many threads).

{micro}

## Many tasks alive at once

Each of N tasks parks on one channel; once all have started, the channel is closed and all are released.
Time per task runs from the first start to the last end; peak memory is the process's VmHWM, each point
in a fresh process; "per task" is (peak − resident size before the first start) ÷ N.
Our lightweight layer and Boost.Fiber (default scheduler) up to 1,000,000, threads up to 10,000.

{scale_table(points)}

![time per task and peak memory against tasks alive at once](scale.svg)

## The program's own run

Medians of many runs, interleaved, each a fresh process: wall time from spawn to wait4, CPU time
from wait4's resource usage.  Peak RSS is VmHWM read just before exit (bench/peak_memory, separate
runs): wait4's ru_maxrss would carry the launcher's own peak across exec.  The baseline
(bench/baseline) only writes the same five lines and sleeps 50 ms, built static like the program.
Under qemu-i386 the CPU time and peak RSS are the emulator's.

{program_table(results_dir, bench_dir)}

Size of build/i386/conc: {size or '?'} bytes (target ≤ 1,000,000).

## How the task benchmarks measure

- Every benchmark loop runs inside a started driver task; the main thread only waits for it on a wait
  group.  So each figure is task-to-task work; the main task, which blocks its OS thread, is never timed.
- yield switch: the driver and one partner task yield to each other; one driver yield is two switches.
- start and end: the driver starts empty tasks (each calls done() on a wait group) and waits for every
  64, so that tasks not yet run cannot pile up.
- unbuffered round trip: the driver sends on one capacity-0 channel, an echo task sends it back on another.
- fan-in: one operation is one value; each iteration starts 8 producers of 1,000 values and a closer task.
- skynet: each node starts ten children on one rendezvous channel and sends their sum up; the root's sum
  is checked (n·(n−1)/2).  1,000,000 leaves only on all workers (Boost.Fiber's single-threaded
  scheduler runs the tree breadth first and takes over a minute there); threads only at 10,000.
- Boost.Fiber: stacks of 64 KiB like ours (its fixedsize_stack, from malloc); its buffered channel of
  capacity 8 holds 7 values (it keeps one slot free); its wait group is a count under its own mutex and
  condition variable; all workers is its work_stealing scheduler on one thread per CPU, which spins
  while idle.
""")


if __name__ == "__main__":
    main()
