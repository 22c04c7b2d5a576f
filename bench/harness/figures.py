"""The measurements, each run the same way against our daemon and against
Watchman, and the limits they are compared with."""

import json
import statistics
import time
import traceback
from dataclasses import dataclass

import process_stats
from programs import EchoServer, Programs
from servers import QUERY_POLL_TIMEOUT_S, ServerUnavailable
from trees import SCRATCH, Tree


@dataclass(frozen=True)
class Plan:
    """How much of each measurement a run does."""
    dirty_sizes: tuple          # dirty-set sizes for the query latency
    iterations: dict            # dirty-set size -> queries timed
    status_dirty: int           # dirty paths for status from cold and for concurrent clients
    status_iterations: int
    write_trials: int
    flood_dirs: int
    flood_files: int
    clients: int
    clients_seconds: float
    idle_seconds: float
    crawl_repeats: int
    inotify_trials: int


FULL = Plan(dirty_sizes=(0, 100, 1_000, 10_000),
            iterations={0: 2_000, 100: 2_000, 1_000: 1_000, 10_000: 300},
            status_dirty=1_000, status_iterations=1_000, write_trials=1_000,
            flood_dirs=200, flood_files=200_000, clients=100, clients_seconds=3.0,
            idle_seconds=60.0, crawl_repeats=5, inotify_trials=2_000)

QUICK = Plan(dirty_sizes=(0, 100, 1_000, 10_000),
             iterations={0: 300, 100: 300, 1_000: 200, 10_000: 40},
             status_dirty=1_000, status_iterations=200, write_trials=200,
             flood_dirs=20, flood_files=20_000, clients=100, clients_seconds=1.0,
             idle_seconds=5.0, crawl_repeats=3, inotify_trials=300)


# The burst of new files in new directories that queries of another root are
# timed during.
BURST_DIRS = 20
BURST_FILES = 20_000


def measure_or_skip(make_server, measure, log) -> dict:
    """One server's figures, or why it could not be measured; the server is
    stopped either way."""
    server = None
    try:
        server = make_server()
        return measure(server)
    except ServerUnavailable as why:
        log(f"  skipped: {why}")
        return {"skipped": str(why)}
    except Exception as why:  # a broken run of one server must not hide the other's figures
        log(traceback.format_exc())
        return {"skipped": f"{type(why).__name__}: {why}"}
    finally:
        if server is not None:
            server.stop()


def wait_until_listed(server, root, expected: list) -> None:
    """Polls until every expected path is listed (the changes have arrived)."""
    wanted = set(expected)
    deadline = time.monotonic() + QUERY_POLL_TIMEOUT_S
    while time.monotonic() < deadline:
        must_rescan, paths = server.changed(root)
        if must_rescan:
            raise ServerUnavailable("asked for a rescan while the dirty set was being made")
        if wanted.issubset(paths):
            return
        time.sleep(0.02)
    raise ServerUnavailable(f"the {len(wanted)} changed paths were never all listed")


def make_dirty(server, tree: Tree, count: int) -> list:
    server.start_point(tree.root)
    dirty = tree.spread(count)
    tree.touch(dirty)
    wait_until_listed(server, tree.root, dirty)
    return dirty


class ServerCost:
    """A server's CPU time and context switches over a `with` block: unlike
    latency on a shared machine, they hardly move from run to run. `read`
    gives both so far."""

    def __init__(self, read):
        self.read = read

    @staticmethod
    def of_process(pid: int) -> "ServerCost":
        return ServerCost(lambda: (process_stats.cpu_seconds(pid), sum(process_stats.context_switches(pid).values())))

    def __enter__(self):
        self.cpu, self.switches = self.read()
        return self

    def __exit__(self, *exc):
        cpu, switches = self.read()
        self.cpu, self.switches = cpu - self.cpu, switches - self.switches

    def per_request(self, result: dict) -> dict:
        """Per request, warm-up requests included in the count."""
        requests = result["requests_sent"]
        return {"cpu_us": self.cpu * 1e6 / requests, "context_switches": self.switches / requests}


def crawl_and_memory(programs: Programs, server, tree: Tree) -> dict:
    idle_rss = process_stats.rss_bytes(server.pid)
    crawl_s = server.watch(tree.root)
    # Let the watcher settle before reading memory.
    server.start_point(tree.root)
    rss = process_stats.rss_bytes(server.pid)
    directories = tree.shape.dirs + 1
    return {"crawl_s": crawl_s, "idle_rss_bytes": idle_rss, "rss_after_crawl_bytes": rss,
            "bytes_per_directory": (rss - idle_rss) / directories, "directories": directories}


def crawl_series(programs: Programs, make_ours, tree: Tree, repeats: int, log) -> dict:
    """Crawls of the limit program and of a fresh daemon each, alternately, so
    both meet the same machine; the medians are compared."""
    limit_ms, walk_ms, runs = [], [], []
    for _ in range(repeats):
        limit = programs.run("tq_bench_crawl", "--repeat", 1, tree.root)
        limit_ms.append(limit["walk_and_watch"]["median_ms"])
        walk_ms.append(limit["walk"]["median_ms"])
        run = measure_or_skip(make_ours, lambda server: crawl_and_memory(programs, server, tree), log)
        if "skipped" in run:
            ours = run
            break
        runs.append(run)
    else:
        ours = {"crawl": {key: statistics.median(run[key] for run in runs) for key in runs[0]}, "runs": runs}
        log(f"  tq-daemon: crawl {ours['crawl']['crawl_s'] * 1000:.0f} ms,"
            f" limit {statistics.median(limit_ms):.0f} ms (medians of {repeats})")
    return {"limit": {"walk_and_watch_ms": limit_ms, "walk_ms": walk_ms,
                      "median_ms": statistics.median(limit_ms), "walk_median_ms": statistics.median(walk_ms)},
            "tq-daemon": ours}


def idle_wakeups(server, seconds: float) -> dict:
    # With no client connected, once the server has taken in the close.
    server.connection.close()
    time.sleep(0.5)
    before, cpu = process_stats.context_switches(server.pid), process_stats.cpu_seconds(server.pid)
    time.sleep(seconds)
    after = process_stats.context_switches(server.pid)
    cpu = process_stats.cpu_seconds(server.pid) - cpu
    by_thread = {thread: count - before.get(thread, 0) for thread, count in after.items()
                 if count != before.get(thread, 0)}
    wakeups = sum(by_thread.values())
    return {"seconds": seconds, "wakeups": wakeups, "wakeups_per_s": wakeups / seconds,
            "cpu_ms": cpu * 1000, "by_thread": by_thread}


def measure_server(programs: Programs, server, tree: Tree, plan: Plan, echo: EchoServer, response_sizes: dict,
                   log) -> dict:
    """Every figure of one server on the main tree, in an order that leaves
    each measurement the tree the previous one found. Queries are interleaved
    with echoes of a line the size of our daemon's answer, and the echo
    server's own cost is taken over the same run."""
    root = tree.root
    out = {"crawl": crawl_and_memory(programs, server, tree)}
    log(f"  {server.name}: crawl {out['crawl']['crawl_s'] * 1000:.0f} ms")

    scratch = tree.make_scratch()
    probe = f"{SCRATCH}/written/probe"
    server.start_point(root)
    (scratch / "written" / "probe").write_text("probe\n")
    wait_until_listed(server, root, [probe])
    (scratch / "written" / "probe").unlink()

    out["query"] = {}
    for size in plan.dirty_sizes:
        if size > len(tree.files):
            continue
        make_dirty(server, tree, size)
        baseline = ["--baseline", echo.address, "--baseline-line-size", response_sizes[size]]
        with ServerCost.of_process(server.pid) as cost, ServerCost(echo.cost) as echo_cost:
            result = programs.run("tq_bench_query", "--connect", server.address, "--line", server.query_line(root),
                                  *baseline, "--iterations", plan.iterations[size])
        result["server_cost"] = cost.per_request(result)
        result["baseline"]["server_cost"] = echo_cost.per_request(result["baseline"])
        out["query"][size] = result
        log(f"  {server.name}: query at {size} dirty p50 {result['latency']['p50_us']:.0f} us"
            f" (echo {result['baseline']['latency']['p50_us']:.0f} us)")
        if size == plan.status_dirty:
            out["status_cold"] = programs.run("tq_bench_query", *server.cold_query_args(root), *baseline,
                                              "--fresh", "--iterations", plan.status_iterations)
            out["concurrent"] = programs.run("tq_bench_concurrent", "--connect", server.address,
                                             "--line", server.query_line(root), "--clients", plan.clients,
                                             "--seconds", plan.clients_seconds)

    out["write_then_query"] = programs.run("tq_bench_write_query", *server.change_args(root),
                                           "--dir", f"{SCRATCH}/written", "--trials", plan.write_trials)
    log(f"  {server.name}: write then query held {out['write_then_query']['held']}"
        f"/{out['write_then_query']['trials']}")

    server.start_point(root)
    out["idle"] = idle_wakeups(server, plan.idle_seconds)
    log(f"  {server.name}: idle {out['idle']['wakeups_per_s']:.2f} wake-ups/s")

    out["flood"] = programs.run("tq_bench_flood", *server.change_args(root), "--dir", f"{SCRATCH}/flood",
                                "--dirs", plan.flood_dirs, "--files", plan.flood_files, timeout=900)
    log(f"  {server.name}: flood {out['flood']}")
    return out


def latency_during_work(programs: Programs, server, tree: Tree, small_root, log) -> dict:
    """Small requests of one client while the watcher works for another: a
    Ping on a fresh connection every 5 ms while a fresh server registers the
    tree, then a query of another, small root every millisecond while a burst
    of new files in new directories lands inside the tree."""
    server.watch(small_root)
    ping = json.dumps({"nonce": server.nonce, "command": "Ping"})
    out = {"ping_during_registration": programs.run(
        "tq_bench_during", "--connect", server.address, "--probe-line", ping, "--fresh", "--interval-ms", 5,
        "--slow-line", server.query_line(tree.root), timeout=600)}
    out["ping_during_registration"]["dirs"] = tree.shape.dirs
    log(f"  {server.name}: ping during the registration of {tree.shape.dirs:,} dirs"
        f" p99 {out['ping_during_registration']['latency']['p99_us']:.0f} us"
        f" ({out['ping_during_registration']['probes']} pings in"
        f" {out['ping_during_registration']['work_ms']:.0f} ms)")
    scratch = tree.make_scratch()
    out["query_during_burst"] = programs.run(
        "tq_bench_during", "--connect", server.address, "--probe-line", server.query_line(small_root),
        "--interval-ms", 1, "--burst-dir", scratch, "--dirs", BURST_DIRS, "--files", BURST_FILES, timeout=600)
    out["query_during_burst"]["dirs"], out["query_during_burst"]["files"] = BURST_DIRS, BURST_FILES
    log(f"  {server.name}: query of another root during a burst of {BURST_FILES:,} files"
        f" p99 {out['query_during_burst']['latency']['p99_us']:.0f} us")
    tree.remove_scratch()
    return out


def measure_limits(programs: Programs, tree: Tree, echo: str, response_sizes: dict, plan: Plan,
                   scratch_dir) -> dict:
    """The limits that no server's figure is interleaved with."""
    return {"inotify": programs.run("tq_bench_inotify", "--trials", plan.inotify_trials, scratch_dir),
            "echo_concurrent": programs.run("tq_bench_concurrent", "--connect", echo, "--line-size",
                                            response_sizes[plan.status_dirty], "--clients", plan.clients,
                                            "--seconds", plan.clients_seconds),
            "response_bytes": response_sizes}
