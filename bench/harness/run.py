"""Runs every benchmark in one go and reports our daemon beside the physical
limits and beside Watchman: a table on standard output, the raw figures as
JSON and query latency against dirty-set size as a PNG chart."""

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

import figures
import git_status
import many_roots
import report
import trees
from programs import EchoServer, Programs
from servers import TqDaemon, Watchman


STARTED = time.monotonic()


def log(message: str) -> None:
    print(f"[{time.monotonic() - STARTED:5.1f} s] {message}", file=sys.stderr, flush=True)


def response_bytes(paths: list) -> int:
    """The size of our daemon's DirtyPaths line for these paths, LF included."""
    return len(json.dumps({"DirtyPaths": paths}, separators=(",", ":"), ensure_ascii=False).encode()) + 1


def machine() -> dict:
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "?")
    memory_kb = int(Path("/proc/meminfo").read_text().split()[1])
    return {"nproc": os.cpu_count(), "cpu": cpu, "memory_gib": round(memory_kb / 2**20, 1),
            "kernel": platform.release(), "system": platform.platform()}


def micro_benchmarks(programs: Programs, quick: bool) -> dict:
    """Google Benchmark cases of the daemon's hot paths: name -> ns per iteration."""
    binary = programs.path("tq_micro_benchmarks")
    if not binary.exists():
        return {}
    done = subprocess.run([str(binary), "--benchmark_format=json",
                           f"--benchmark_min_time={0.02 if quick else 0.2}"],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        log(f"micro benchmarks failed: {done.stderr.strip()[:300]}")
        return {}
    return {case["name"]: case["real_time"] for case in json.loads(done.stdout)["benchmarks"]
            if case.get("time_unit") == "ns"}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--trees", type=Path, default=Path(tempfile.gettempdir()) / "tq-bench-trees")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    programs = Programs(args.build)
    plan = figures.QUICK if args.quick else figures.FULL
    main_shape = trees.SMALL if args.quick else trees.MEDIUM
    extra_shapes = [] if args.quick else [trees.LARGE]
    results = {"mode": "quick" if args.quick else "full", "machine": machine(),
               "main_tree": main_shape.__dict__, "plan": plan.__dict__, "limits": {}, "servers": {}}

    log(f"tree {main_shape.describe()}")
    tree = trees.prepare(main_shape, args.trees, programs)
    sizes = {size: response_bytes(tree.spread(size)) for size in plan.dirty_sizes if size <= len(tree.files)}
    makers = {"tq-daemon": lambda: TqDaemon(programs.daemon), "Watchman": Watchman}
    with EchoServer(programs) as echo, tempfile.TemporaryDirectory(prefix="tq-bench-inotify-") as inotify_dir:
        results["limits"] = figures.measure_limits(programs, tree, echo.address, sizes, plan, inotify_dir)
        for name, make in makers.items():
            log(f"{name} on {main_shape.name}")
            results["servers"][name] = figures.measure_or_skip(
                make, lambda s: figures.measure_server(programs, s, tree, plan, echo, sizes, log), log)
            tree.remove_scratch()

    # Crawl and memory, on every tree; Watchman's crawl of the main tree is
    # the one its other figures began with.
    results["crawls"] = {}
    for shape in [main_shape, *extra_shapes]:
        log(f"crawls of {shape.describe()}")
        crawl_tree = trees.prepare(shape, args.trees, programs)
        entry = {"shape": shape.__dict__,
                 **figures.crawl_series(programs, makers["tq-daemon"], crawl_tree, plan.crawl_repeats, log)}
        if shape == main_shape:
            watchman = results["servers"]["Watchman"]
            entry["Watchman"] = {"skipped": watchman["skipped"]} if "skipped" in watchman else \
                {"crawl": watchman["crawl"]}
        else:
            entry["Watchman"] = figures.measure_or_skip(
                Watchman, lambda s: {"crawl": figures.crawl_and_memory(programs, s, crawl_tree)}, log)
        results["crawls"][shape.name] = entry

    # Requests during the watcher's long work, on the largest tree, with a
    # fresh daemon whose registration of it is the work.
    work_tree = trees.prepare(extra_shapes[-1] if extra_shapes else main_shape, args.trees, programs)
    log(f"requests during long work on {work_tree.shape.describe()}")
    with tempfile.TemporaryDirectory(prefix="tq-bench-small-root-") as small_root:
        results["during_work"] = figures.measure_or_skip(
            makers["tq-daemon"],
            lambda s: figures.latency_during_work(programs, s, work_tree, Path(small_root), log), log)

    log("a burst of new files beside many other roots")
    results["many_roots"] = many_roots.measure(programs, args.quick, log)

    try:
        results["git_status"] = git_status.measure(programs, [main_shape, *extra_shapes], args.trees, args.quick, log)
    except Exception as why:  # the other figures stand without it
        log(traceback.format_exc())
        results["git_status"] = {"skipped": f"{type(why).__name__}: {why}"}

    results["micro"] = micro_benchmarks(programs, args.quick)

    results["elapsed_s"] = time.monotonic() - STARTED
    args.out.mkdir(parents=True, exist_ok=True)
    rows = report.rows(results)
    results["table"] = rows
    (args.out / "results.json").write_text(json.dumps(results, indent=2, default=str))
    table = report.markdown_table(rows, report.skip_notes(results))
    git_table = report.git_status_table(results["git_status"])
    (args.out / "table.md").write_text(table + "\n\n" + git_table + "\n")
    chart_note = report.chart(results, args.out / "query-latency.png")
    print(report.heading(results))
    print(table)
    print("\n" + git_table)
    if results["micro"]:
        print("\nmicro benchmarks (ns per operation): "
              + ", ".join(f"{name} {ns:,.0f}" for name, ns in results["micro"].items()))
    print(f"\nJSON: {args.out / 'results.json'}\nchart: {chart_note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
