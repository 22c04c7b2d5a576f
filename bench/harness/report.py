"""The table, with every figure beside its limit and Watchman's, and the chart."""

from pathlib import Path

OURS, PEER = "tq-daemon", "Watchman"
NOT_MEASURED = "not measured"


def micros(value: float) -> str:
    if value >= 10_000:
        return f"{value / 1000:.0f} ms"
    if value >= 1_000:
        return f"{value / 1000:.2f} ms"
    return f"{value:.0f} µs"


def seconds(value: float) -> str:
    return micros(value * 1_000_000)


def p50_p99(latency: dict) -> str:
    return f"{micros(latency['p50_us'])} / {micros(latency['p99_us'])}"


def server_cost(run: dict) -> str:
    """What one request cost the server itself, steadier than its latency."""
    cost = run.get("server_cost")
    if not cost:
        return ""
    return f" (server: {micros(cost['cpu_us'])} CPU, {cost['context_switches']:.1f} switches a request)"


def verdict(checks: list, targeted: bool = True) -> str:
    """checks: (text, met) pairs; a check whose figure is missing is left out.
    Where no target is set for the work, the figures stand unjudged."""
    if not targeted:
        return "; ".join(text for text, _ in checks) + " (targets set for medium and large trees)" if checks else "—"
    shown = [f"{text} {'✓' if met else '✗ MISSED'}" for text, met in checks if text]
    return "; ".join(shown) if shown else "—"


def skipped(server: dict) -> str:
    return f"{NOT_MEASURED} (see below)" if "skipped" in server else NOT_MEASURED


def skip_notes(results: dict) -> list:
    """Why a server, or a server on one tree, has no figures: said once, under the table."""
    notes = [f"{name} on the {results['main_tree']['name']} tree not measured: {server['skipped']}"
             for name, server in results["servers"].items() if "skipped" in server]
    for tree, crawl in results["crawls"].items():
        if tree != results["main_tree"]["name"]:
            notes += [f"{name} on the {tree} tree not measured: {crawl[name]['skipped']}"
                      for name in (OURS, PEER) if "skipped" in crawl.get(name, {})]
    return notes


def interleaved_echo_run(our_run, their_run):
    """The echo series run alternately with our daemon's (else Watchman's)."""
    for run in (our_run, their_run):
        if run and "baseline" in run:
            return run["baseline"]
    return None


def interleaved_echo(our_run, their_run):
    echo_run = interleaved_echo_run(our_run, their_run)
    return echo_run and echo_run["latency"]


class Cells:
    """Looks a figure up in one server's results, or says why it is missing."""

    def __init__(self, server: dict):
        self.server = server

    def get(self, *keys):
        value = self.server
        for key in keys:
            if not isinstance(value, dict) or key not in value:
                return None
            value = value[key]
        return value

    def missing(self) -> str:
        return skipped(self.server)


# The crawl and memory targets are set for trees of a real repository's size.
TARGET_TREES = ("medium", "large")


def crawl_rows(work: str, ours: Cells, peer: Cells, limit: dict, targeted: bool) -> list:
    limit_ms = limit["median_ms"]
    our_s, peer_s = ours.get("crawl", "crawl_s"), peer.get("crawl", "crawl_s")
    checks = []
    if our_s is not None:
        checks.append((f"{our_s * 1000 / limit_ms:.2f}× limit (≤ 1.15)", our_s * 1000 <= 1.15 * limit_ms))
        if peer_s is not None:
            checks.append((f"{our_s / peer_s:.3f}× Watchman (≤ 0.2)", our_s <= 0.2 * peer_s))
    crawl = [["crawl to ready", work,
              seconds(our_s) if our_s is not None else ours.missing(),
              f"{micros(limit_ms * 1000)} (readdir alone {micros(limit['walk_median_ms'] * 1000)})",
              seconds(peer_s) if peer_s is not None else peer.missing(),
              "≤ 1.15 × limit; ≤ 0.2 × Watchman", verdict(checks, targeted)]]

    def memory(cells: Cells) -> str:
        per_dir = cells.get("crawl", "bytes_per_directory")
        if per_dir is None:
            return cells.missing()
        above_idle = cells.get("crawl", "rss_after_crawl_bytes") - cells.get("crawl", "idle_rss_bytes")
        return f"{per_dir:.0f} B/dir ({above_idle / 2**20:.1f} MiB above idle)"

    ours_dir, peer_dir = ours.get("crawl", "bytes_per_directory"), peer.get("crawl", "bytes_per_directory")
    checks = []
    if ours_dir is not None and peer_dir:
        checks.append((f"{ours_dir / peer_dir:.3f}× Watchman (≤ 0.1)", ours_dir <= 0.1 * peer_dir))
    crawl.append(["memory after crawl", work, memory(ours), "—", memory(peer), "≤ 0.1 × Watchman",
                  verdict(checks, targeted)])
    return crawl


def rows(results: dict) -> list:
    limits = results["limits"]
    servers = results["servers"]
    ours, peer = Cells(servers.get(OURS, {})), Cells(servers.get(PEER, {}))
    table = []
    for name, crawl in results["crawls"].items():
        shape = crawl["shape"]
        work = f"{name} ({shape['dirs']:,} dirs, {shape['dirs'] * shape['files_per_dir']:,} files)"
        table.extend(crawl_rows(work, Cells(crawl.get(OURS, {})), Cells(crawl.get(PEER, {})), crawl["limit"],
                                name in TARGET_TREES))

    for size, line_bytes in limits["response_bytes"].items():
        size = int(size)
        our_run, their_run = ours.get("query", size) or ours.get("query", str(size)), \
            peer.get("query", size) or peer.get("query", str(size))
        our, their = our_run and our_run["latency"], their_run and their_run["latency"]
        echo_run = interleaved_echo_run(our_run, their_run)
        echo = echo_run and echo_run["latency"]
        checks = []
        if our:
            checks.append((f"p50 {our['p50_us'] / echo['p50_us']:.2f}× echo (≤ 2)", our["p50_us"] <= 2 * echo["p50_us"]))
            our_cpu, echo_cpu = our_run.get("server_cost"), echo_run.get("server_cost")
            if our_cpu and echo_cpu:
                ratio = our_cpu["cpu_us"] / echo_cpu["cpu_us"]
                checks.append((f"server CPU {ratio:.2f}× the echo's (≤ 2)", ratio <= 2))
            if their:
                # No server answers faster than the echo of its answer, so
                # Watchman's distance from the echo bounds what 10x can mean.
                checks.append((f"{their['p50_us'] / our['p50_us']:.1f}× faster than Watchman (≥ 10;"
                               f" the echo is {their['p50_us'] / echo['p50_us']:.1f}×)",
                               their["p50_us"] >= 10 * our["p50_us"]))
        table.append(["QueryDirty p50 / p99, persistent", f"{size:,} dirty paths",
                      p50_p99(our) + server_cost(our_run) if our else ours.missing(),
                      f"echo of {int(line_bytes):,} B: {p50_p99(echo)}" + server_cost(echo_run) if echo else NOT_MEASURED,
                      p50_p99(their) + server_cost(their_run) if their else peer.missing(),
                      "p50 ≤ 2 × echo; server CPU ≤ 2 × echo's; ≥ 10 × faster than Watchman", verdict(checks)])

    our_run, their_run = ours.get("status_cold"), peer.get("status_cold")
    our, their = our_run and our_run["latency"], their_run and their_run["latency"]
    echo = interleaved_echo(our_run, their_run)
    checks = [(f"p99 {micros(our['p99_us'])} (≤ 1 ms; the echo's {micros(echo['p99_us'])})",
               our["p99_us"] <= 1000)] if our and echo else []
    table.append(["status from cold: read discovery file, connect, QueryDirty, close",
                  f"{results['plan']['status_dirty']:,} dirty paths",
                  p50_p99(our) if our else ours.missing(),
                  f"fresh-connection echo: {p50_p99(echo)}" if echo else NOT_MEASURED,
                  (p50_p99(their) + " (connect, query, close)") if their else peer.missing(),
                  "p99 ≤ 1 ms", verdict(checks)])

    def written(cells: Cells) -> str:
        w = cells.get("write_then_query")
        if w is None:
            return cells.missing()
        return (f"held {w['held']}/{w['trials']}; after write {p50_p99(w['after_write'])};"
                f" nothing queued {p50_p99(w['nothing_pending'])}; drain +{w['drain_cost_p50_us']:.0f} µs p50")

    w = ours.get("write_then_query")
    checks = []
    if w:
        checks = [(f"held {w['held']}/{w['trials']}", w["held"] == w["trials"]),
                  (f"drain +{w['drain_cost_p50_us']:.0f} µs (≤ 30)", w["drain_cost_p50_us"] <= 30)]
    inotify = limits["inotify"]
    plan = results["plan"]
    table.append(["write then immediate QueryDirty", f"{plan['write_trials']:,} trials",
                  written(ours), f"inotify write→read {p50_p99(inotify['write_to_read'])}"
                  f" (the write alone {p50_p99(inotify['write_alone'])})",
                  written(peer), "every answer holds the write; drain ≤ 30 µs p50", verdict(checks)])

    def flood(cells: Cells) -> str:
        f = cells.get("flood")
        if f is None:
            return cells.missing()
        parts = [f"created in {f['created_s']:.1f} s"]
        if f["must_rescan"]:
            parts.append(f"overflow: rescan asked at {f['must_rescan_at_s']:.1f} s")
        if "all_listed_at_s" in f:
            parts.append(f"all {f['files']:,} listed at {f['all_listed_at_s']:.1f} s")
        elif not f["must_rescan"]:
            parts.append(f"SILENT MISS: {f['files'] - f['listed']:,} never listed")
        return "; ".join(parts)

    f = ours.get("flood")
    checks = [("no silent miss", True)] if f and not f["silent_miss"] else (
        [("silent miss", False)] if f else [])
    table.append(["flood: files created in new directories as fast as possible",
                  f"{plan['flood_files']:,} files in {plan['flood_dirs']} new dirs",
                  flood(ours), "—", flood(peer), "no silent miss", verdict(checks)])

    def concurrent(cells: Cells) -> str:
        c = cells.get("concurrent")
        if c is None:
            return cells.missing()
        failures = f", {c['failures']} failed" if c["failures"] else ""
        return f"{c['queries_per_second']:,.0f} q/s, p99 {micros(c['latency']['p99_us'])}{failures}"

    c = ours.get("concurrent")
    echo_c = limits.get("echo_concurrent")
    checks = [(f"p99 {micros(c['latency']['p99_us'])} (≤ 5 ms; the echo's {micros(echo_c['latency']['p99_us'])})",
               c["latency"]["p99_us"] <= 5000)] if c and echo_c else []
    table.append(["concurrent clients querying",
                  f"{plan['clients']} clients, {plan['status_dirty']:,} dirty paths",
                  concurrent(ours), f"echo: {concurrent(Cells({'concurrent': echo_c}))}" if echo_c else NOT_MEASURED,
                  concurrent(peer), "p99 ≤ 5 ms", verdict(checks)])

    during = Cells(results.get("during_work", {}))
    for key, figure, work, limit_note in [
            ("ping_during_registration", "Ping p50 / p99, fresh connection every 5 ms, while another client registers",
             lambda d: f"registration of {d['dirs']:,} dirs, {d['work_ms']:,.0f} ms",
             "—"),
            ("query_during_burst", "QueryDirty of another root p50 / p99, every 1 ms, during a burst",
             lambda d: f"{d['files']:,} files in {d['dirs']} new dirs inside the tree", "—")]:
        d = during.get(key)
        checks = [(f"p99 {micros(d['latency']['p99_us'])} (≤ 2 ms)", d["latency"]["p99_us"] <= 2000)] if d else []
        table.append([figure, work(d) if d else "—",
                      f"{p50_p99(d['latency'])}, max {micros(d['latency']['max_us'])} ({d['probes']:,} requests)"
                      if d else during.missing(), limit_note, NOT_MEASURED, "p99 ≤ 2 ms", verdict(checks)])

    def idle(cells: Cells) -> str:
        i = cells.get("idle")
        if i is None:
            return cells.missing()
        return f"{i['wakeups_per_s']:.2f} wake-ups/s ({i['wakeups']} in {i['seconds']:.0f} s), CPU {i['cpu_ms']:.0f} ms"

    i = ours.get("idle")
    checks = [(f"{i['wakeups_per_s']:.2f}/s", i["wakeups"] == 0)] if i else []
    table.append(["idle CPU", f"{plan['idle_seconds']:.0f} s, no changes",
                  idle(ours), "0 (no events)", idle(peer), "0 wake-ups/s beyond the kernel's events",
                  verdict(checks)])

    table.extend(many_roots_rows(results.get("many_roots")))
    return table


def many_roots_rows(many: dict) -> list:
    """The burst beside many other roots, each run against the run with one
    other root; and the memory each root and each watched directory costs."""
    if not many:
        return []
    runs = {int(others): run for others, run in many["runs"].items()}
    base = runs.get(1)
    table = []
    for others, run in sorted(runs.items()):
        burst = run["burst"]
        listed = f"{burst['listed']:,}/{many['files']:,} listed" + \
            (f" at {burst['all_listed_at_s']:.1f} s" if "all_listed_at_s" in burst else "")
        checks = [("no overflow", not burst["must_rescan"]), ("every file listed", burst["listed"] == many["files"])]
        if base and others != 1:
            ratio = burst["daemon_cpu_s"] / base["burst"]["daemon_cpu_s"]
            checks.append((f"{ratio:.2f}× the CPU with one other root (≤ 1.5)", ratio <= 1.5))
        table.append(["burst of new files beside other roots",
                      f"{many['files']:,} files in {many['dirs']} new dirs; {others:,} other roots",
                      f"daemon CPU {burst['daemon_cpu_s']:.2f} s; {listed}"
                      + ("; must rescan" if burst["must_rescan"] else ""),
                      "—", NOT_MEASURED, "no overflow; all listed; CPU ≤ 1.5 × one other root", verdict(checks)])
    biggest = runs[max(runs)]
    table.append(["memory per root", f"{max(runs):,} roots of 2 dirs each",
                  f"{biggest['bytes_per_root']:.0f} B/root, {biggest['bytes_per_watched_directory']:.0f} B/dir"
                  f" ({(biggest['rss_after_bytes'] - biggest['rss_before_bytes']) / 2**20:.1f} MiB)",
                  "—", NOT_MEASURED, "—", "—"])
    return table


# git status's configurations, in the order of the table's columns.
GIT_COLUMNS = ["no monitor", "untracked cache", "Watchman's sample hook", "null hook", "tq-client fsmonitor"]
OUR_HOOK, NULL_HOOK, WATCHMAN_HOOK = "tq-client fsmonitor", "null hook", "Watchman's sample hook"


def git_status_table(git: dict) -> str:
    """One row per tree and count of changed files, one column per
    configuration; then our hook process beside /bin/true."""
    if not git:
        return ""
    if "skipped" in git:
        return f"git status not measured: {git['skipped']}"
    header = ["git status, warm", *GIT_COLUMNS, "target", "verdict"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for tree, entry in git["trees"].items():
        shape = entry["shape"]
        for count, figures in entry["status"].items():
            def cell(name):
                figure = figures.get(name)
                return f"{figure['median_ms']:.0f} ms" if figure else NOT_MEASURED
            ours, floor = figures[OUR_HOOK]["median_ms"], figures[NULL_HOOK]["median_ms"]
            checks = [(f"{ours / floor:.2f}× null hook (≤ 1.1)", ours <= 1.1 * floor)]
            notes = [f"{figures['no monitor']['median_ms'] / ours:.1f}× faster than no monitor"]
            if WATCHMAN_HOOK in figures:
                notes.append(f"{figures[WATCHMAN_HOOK]['median_ms'] / ours:.2f}× faster than Watchman's hook")
            work = f"{tree} ({shape['dirs'] * shape['files_per_dir']:,} files), {int(count):,} changed"
            lines.append("| " + " | ".join([work, *map(cell, GIT_COLUMNS), "≤ 1.1 × null hook",
                                            verdict(checks, tree in TARGET_TREES) + "; " + "; ".join(notes)])
                         + " |")
    process = git.get("hook_process")
    if process:
        true_ms, ours_ms = process["/bin/true"]["median_ms"], process[OUR_HOOK]["median_ms"]
        others = "; ".join(f"{name} {figure['median_ms']:.1f} ms" for name, figure in process.items()
                           if name not in ("/bin/true", OUR_HOOK))
        lines += ["", f"hook process alone, medians of {git['plan']['process_runs']} starts in turn: "
                      f"{OUR_HOOK} {ours_ms:.1f} ms, /bin/true {true_ms:.1f} ms ({others}); target ≤ /bin/true + 2 ms: "
                      + verdict([(f"+{ours_ms - true_ms:.1f} ms", ours_ms - true_ms <= 2)])]
    if "watchman_skipped" in git:
        lines += ["", f"Watchman's sample hook not measured: {git['watchman_skipped']}"]
    return "\n".join(lines)


HEADER = ["figure", "work", OURS, "limit", PEER, "target", "verdict"]


def markdown_table(table: list, notes: list) -> str:
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    lines += ["| " + " | ".join(str(cell).replace("|", "/") for cell in row) + " |" for row in table]
    if notes:
        lines += [""] + [f"- {note}" for note in notes]
    return "\n".join(lines)


def heading(results: dict) -> str:
    m = results["machine"]
    return (f"tq-daemon benchmarks ({results['mode']} run, {results['elapsed_s']:.0f} s) on {m['nproc']} × {m['cpu']},"
            f" {m['memory_gib']} GiB, Linux {m['kernel']}\n")


def chart(results: dict, path: Path) -> str:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "not drawn: python3-matplotlib is missing"
    sizes = sorted(int(s) for s in results["limits"]["response_bytes"])
    figure, axes = plt.subplots(figsize=(7.5, 4.5), dpi=100)

    def query_run(server, size):
        query = results["servers"].get(server, {}).get("query", {})
        return query.get(size) or query.get(str(size))

    def plot(label, latency, color):
        points = [(s, latency(s)) for s in sizes if latency(s)]
        if not points:
            return
        xs = [max(s, 1) for s, _ in points]
        axes.plot(xs, [l["p50_us"] for _, l in points], "o-", color=color, label=f"{label} p50")
        axes.plot(xs, [l["p99_us"] for _, l in points], "x--", color=color, alpha=0.6, label=f"{label} p99")

    def latency_of(server):
        return lambda size: (query_run(server, size) or {}).get("latency")

    plot(OURS, latency_of(OURS), "tab:blue")
    plot("loopback echo of the same size (limit)",
         lambda size: interleaved_echo(query_run(OURS, size), query_run(PEER, size)), "tab:gray")
    plot(PEER, latency_of(PEER), "tab:red")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xticks([max(s, 1) for s in sizes])
    axes.set_xticklabels([f"{s:,}" for s in sizes])
    axes.set_xlabel("dirty paths in the answer (0 plotted at 1)")
    axes.set_ylabel("round trip, µs (log)")
    axes.set_title(f"Query latency on one persistent connection, {results['main_tree']['name']} tree")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return str(path)
