"""A burst of new files in one root while many other small roots are
registered: the daemon's CPU for the burst, whether every file was listed,
and the daemon's memory per registered root."""

import shutil
import tempfile
import time
from pathlib import Path

import process_stats
from programs import Programs
from servers import TqDaemon

BURST_FILES = 20_000
BURST_DIRS = 20
OTHER_ROOTS = (1, 1_000, 10_000)
QUICK_OTHER_ROOTS = (1, 1_000)
# A connection may send 1 MiB in all: registrations go over a fresh one now and then.
ROOTS_PER_CONNECTION = 2_000


def settle(server) -> None:
    """Until the daemon's CPU time stops moving, so that what follows is measured alone."""
    last = process_stats.cpu_seconds(server.pid)
    for _ in range(50):
        time.sleep(0.1)
        now = process_stats.cpu_seconds(server.pid)
        if now == last:
            return
        last = now


def one_run(programs: Programs, work: Path, others: int) -> dict:
    busy = work / "busy"
    (busy / "burst").mkdir(parents=True)
    server = TqDaemon(programs.daemon)
    try:
        server.watch(busy)
        settle(server)
        rss_before = process_stats.rss_bytes(server.pid)
        started = time.perf_counter()
        for i in range(others):
            if i % ROOTS_PER_CONNECTION == ROOTS_PER_CONNECTION - 1:
                server.connection.close()
            root = work / "others" / f"repo-{i}"
            (root / "src").mkdir(parents=True)
            (root / "src" / "main.c").write_text("int main;\n")
            server.watch(root)
        registered_s = time.perf_counter() - started
        settle(server)
        rss_after = process_stats.rss_bytes(server.pid)
        # Every other root holds two directories, each with its own watch.
        directories = 2 * others
        cpu_before = process_stats.cpu_seconds(server.pid)
        burst = programs.run("tq_bench_flood", *server.change_args(busy), "--dir", "burst",
                             "--dirs", BURST_DIRS, "--files", BURST_FILES, "--timeout", 120, timeout=300)
        settle(server)
        burst["daemon_cpu_s"] = process_stats.cpu_seconds(server.pid) - cpu_before
        watched = server.request("Ping")["Pong"]["watched_repos"]
        return {"other_roots": others, "registered_s": registered_s, "watched_repos": watched,
                "rss_before_bytes": rss_before, "rss_after_bytes": rss_after,
                "bytes_per_root": (rss_after - rss_before) / others,
                "bytes_per_watched_directory": (rss_after - rss_before) / directories, "burst": burst}
    finally:
        server.stop()


def measure(programs: Programs, quick: bool, log) -> dict:
    runs = {}
    for others in QUICK_OTHER_ROOTS if quick else OTHER_ROOTS:
        work = Path(tempfile.mkdtemp(prefix="tq-bench-roots-"))
        try:
            run = one_run(programs, work, others)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        burst = run["burst"]
        log(f"  {others:,} other roots: burst CPU {burst['daemon_cpu_s']:.2f} s, listed {burst['listed']:,}"
            f"/{BURST_FILES:,}{', must rescan' if burst['must_rescan'] else ''};"
            f" {run['bytes_per_root']:.0f} B per root")
        runs[others] = run
    return {"files": BURST_FILES, "dirs": BURST_DIRS, "runs": runs}
