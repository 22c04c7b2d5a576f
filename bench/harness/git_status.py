"""`git status` on the benchmark trees committed as repositories: with no
monitor, with the untracked cache only, and through three fsmonitor hooks
(Watchman's sample hook from git's templates, ours, and a null hook that
answers "nothing changed" at once, the floor for any hook); and the hook's
process alone beside /bin/true."""

import json
import os
import shutil
import statistics
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import trees
from programs import Programs
from servers import ServerUnavailable, TqDaemon, Watchman

WATCHMAN_SAMPLE_HOOK = Path("/usr/share/git-core/templates/hooks/fsmonitor-watchman.sample")
CHANGED_COUNTS = (0, 1_000)
# What a changed file gets appended, so that it stays modified run after run.
CHANGE = "// changed by the benchmark\n"
# The first status after enabling a monitor checks every entry and writes the
# index; the second is the first one a monitor's token covers; from the third
# on, each run is like the next.
WARM_UP_RUNS = 3
GIT_TIMEOUT_S = 600


@dataclass(frozen=True)
class Plan:
    timed_runs: int       # statuses timed per configuration, tree and change count
    rounds: int           # each configuration measured this many times, in turn with the others
    process_runs: int     # starts of the hook process alone, and of /bin/true beside it


FULL = Plan(timed_runs=8, rounds=2, process_runs=300)
QUICK = Plan(timed_runs=3, rounds=1, process_runs=60)


@dataclass
class Configuration:
    name: str
    settings: dict                          # git config key -> value
    environment: dict = field(default_factory=dict)


def git_environment(home: Path) -> dict:
    """Git with no system or user settings, so that only the repository's count."""
    return dict(os.environ, HOME=str(home), GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
                GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost", GIT_COMMITTER_NAME="bench",
                GIT_COMMITTER_EMAIL="bench@localhost", GIT_AUTHOR_DATE="2000-01-01T00:00:00Z",
                GIT_COMMITTER_DATE="2000-01-01T00:00:00Z", LC_ALL="C")


class Repository:
    """A benchmark tree committed as a git repository, kept between runs beside
    the trees (a second copy: the other benchmarks' trees hold no .git)."""

    def __init__(self, shape: trees.TreeShape, base: Path, programs: Programs):
        self.shape = shape
        self.home = base / f"{shape.name}-git"
        self.work = self.home / "work"
        self.environment = git_environment(self.home)
        manifest = self.home / "files.txt"
        stamp = self.home / "shape.json"
        wanted = json.dumps(shape.__dict__, sort_keys=True)
        if not (stamp.exists() and stamp.read_text() == wanted and (self.work / ".git").is_dir()):
            shutil.rmtree(self.home, ignore_errors=True)
            self.home.mkdir(parents=True)
            programs.run("tq_bench_make_tree", "--dirs", shape.dirs, "--files-per-dir", shape.files_per_dir,
                         "--depth", shape.depth, "--manifest", manifest, self.work)
            self.git("init", "-q")
            self.git("config", "gc.auto", "0")
            self.commit_work_tree(manifest.read_text().split())
            stamp.write_text(wanted)
        self.files = manifest.read_text().split()
        self.tree = trees.Tree(shape, self.work, self.files)

    def commit_work_tree(self, files: list) -> None:
        """Commits every file through fast-import, which writes one pack:
        `git add` would write a loose object per file, and packing and
        deleting 300,000 of them takes many minutes. Then the index."""
        branch = self.git("symbolic-ref", "HEAD").stdout.decode().strip()
        message = f"the {self.shape.name} benchmark tree".encode()
        chunks = [f"commit {branch}\ncommitter bench <bench@localhost> 946684800 +0000\n".encode(),
                  b"data %d\n%s\n" % (len(message), message)]
        for relative in files:
            content = (self.work / relative).read_bytes()
            chunks.append(b"M 100644 inline %s\ndata %d\n%s\n" % (relative.encode(), len(content), content))
        done = subprocess.run(["git", "fast-import", "--quiet"], cwd=self.work, env=self.environment,
                              input=b"".join(chunks), capture_output=True, timeout=GIT_TIMEOUT_S)
        if done.returncode != 0:
            raise RuntimeError(f"git fast-import failed: {done.stderr.decode(errors='replace').strip()[:300]}")
        self.git("reset", "-q")

    def git(self, *args, environment: dict = None, check: bool = True) -> subprocess.CompletedProcess:
        done = subprocess.run(["git", *args], cwd=self.work, env=environment or self.environment,
                              capture_output=True, timeout=GIT_TIMEOUT_S)
        if check and done.returncode != 0:
            raise RuntimeError(f"git {' '.join(args)} failed ({done.returncode}): "
                               f"{done.stderr.decode(errors='replace').strip()[:300]}")
        return done

    def changed_files(self, count: int) -> list:
        return self.tree.spread(count)

    def change(self, relatives: list) -> None:
        for relative in relatives:
            (self.work / relative).write_text(self.tree.content_of(relative) + CHANGE)

    def restore(self, relatives: list) -> None:
        self.tree.touch(relatives)

    def configure(self, configuration: Configuration) -> None:
        """Takes the last configuration's monitor and untracked cache out of
        the index, then sets this one's, so that each starts from the same
        index and its first status checks every entry."""
        for key in ("core.fsmonitor", "core.fsmonitorHookVersion", "core.untrackedCache"):
            self.git("config", "--unset-all", key, check=False)
        self.git("update-index", "--no-fsmonitor", "--no-untracked-cache", check=False)
        for key, value in configuration.settings.items():
            self.git("config", key, value)

    def status(self, environment: dict) -> tuple:
        """(seconds, lines of `git status --porcelain`)."""
        start = time.perf_counter()
        done = subprocess.run(["git", "status", "--porcelain"], cwd=self.work, env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=GIT_TIMEOUT_S)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            raise RuntimeError(f"git status failed ({done.returncode}): "
                               f"{done.stderr.decode(errors='replace').strip()[:300]}")
        return elapsed, done.stdout.count(b"\n")


# Absolute, since git runs the hooks in the work tree.
def programs_folder(programs: Programs) -> Path:
    return programs.daemon.parent.resolve()


def null_hook(programs: Programs) -> Path:
    return programs.path("tq_bench_null_fsmonitor_hook").resolve()


def configurations(programs: Programs, daemon: TqDaemon, watchman) -> list:
    """Every configuration measured; Watchman's only when it runs."""
    with_hook = {"core.untrackedCache": "true", "core.fsmonitorHookVersion": "2"}
    found = [Configuration("no monitor", {"core.untrackedCache": "false", "core.fsmonitor": "false"}),
             Configuration("untracked cache", {"core.untrackedCache": "true", "core.fsmonitor": "false"})]
    if watchman is not None:
        found.append(Configuration("Watchman's sample hook",
                                   {**with_hook, "core.fsmonitor": ".git/hooks/query-watchman"},
                                   {"WATCHMAN_SOCK": str(watchman.socket_path)}))
    # The command the README gives, found on PATH as a user's would be.
    found.append(Configuration("tq-client fsmonitor", {**with_hook, "core.fsmonitor": "tq-client fsmonitor"},
                               {"TQ_HOME": str(daemon.home),
                                "PATH": f"{programs_folder(programs)}{os.pathsep}{os.environ['PATH']}"}))
    found.append(Configuration("null hook",
                               {**with_hook, "core.fsmonitor": str(null_hook(programs))}))
    return found


def time_configuration(repository: Repository, configuration: Configuration, expected_lines: int,
                       runs: int) -> list:
    """Seconds of each warm, timed status. Every status must list exactly the
    changed files: a hook that made git miss one would not be a floor."""
    repository.configure(configuration)
    environment = {**repository.environment, **configuration.environment}
    timed = []
    for run in range(WARM_UP_RUNS + runs):
        elapsed, lines = repository.status(environment)
        if lines != expected_lines:
            raise RuntimeError(f"git status with {configuration.name} listed {lines} paths, not {expected_lines}")
        if run >= WARM_UP_RUNS:
            timed.append(elapsed)
    return timed


def measure_tree(repository: Repository, configurations_: list, plan: Plan, log) -> dict:
    """Median milliseconds of a warm status: changed count -> configuration -> figures."""
    figures = {}
    for count in CHANGED_COUNTS:
        changed = repository.changed_files(count)
        repository.change(changed)
        try:
            samples = {configuration.name: [] for configuration in configurations_}
            for _ in range(plan.rounds):
                for configuration in configurations_:
                    samples[configuration.name] += time_configuration(repository, configuration, count,
                                                                      plan.timed_runs)
        finally:
            repository.restore(changed)
        figures[count] = {name: {"median_ms": statistics.median(seconds) * 1000,
                                 "min_ms": min(seconds) * 1000, "runs": len(seconds)}
                          for name, seconds in samples.items()}
        log("  " + f"{count:,} changed: " + ", ".join(f"{name} {figure['median_ms']:.0f} ms"
                                                      for name, figure in figures[count].items()))
    repository.configure(Configuration("none", {}))
    return figures


def time_processes(commands: dict, cwd: Path, environment: dict, runs: int) -> dict:
    """Each command started `runs` times, in turn with the others: name ->
    median and min milliseconds from start to exit."""
    samples = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            start = time.perf_counter()
            done = subprocess.run(command, cwd=cwd, env=environment, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            samples[name].append(time.perf_counter() - start)
            if done.returncode != 0:
                raise RuntimeError(f"{name} exited with status {done.returncode}")
    return {name: {"median_ms": statistics.median(seconds) * 1000, "min_ms": min(seconds) * 1000}
            for name, seconds in samples.items()}


def measure_hook_process(programs: Programs, daemon: TqDaemon, repository: Repository, runs: int) -> dict:
    """Our hook answering for an unchanged tree from a current token, beside
    /bin/true and the null hook; and as git starts it: a command with
    arguments goes through the shell, which forks to run it."""
    client = str(programs_folder(programs) / "tq-client")
    environment = {**repository.environment, "TQ_HOME": str(daemon.home),
                   "PATH": f"{programs_folder(programs)}{os.pathsep}{os.environ['PATH']}"}
    first = subprocess.run([client, "fsmonitor", "2", ""], cwd=repository.work, env=environment,
                           capture_output=True, timeout=60)
    token = first.stdout.split(b"\0", 1)[0].decode()
    if first.returncode != 0 or not token:
        raise RuntimeError(f"tq-client fsmonitor answered {first.stdout[:200]!r}, {first.stderr[:200]!r}")
    hook = [client, "fsmonitor", "2", token]
    answer = subprocess.run(hook, cwd=repository.work, env=environment, capture_output=True, timeout=60).stdout
    if answer != token.encode() + b"\0":
        raise RuntimeError(f"tq-client fsmonitor answered {answer[:200]!r} for an unchanged tree")
    return time_processes({"/bin/true": ["/bin/true"],
                           "null hook": [str(null_hook(programs))],
                           "tq-client fsmonitor": hook,
                           "as git starts it": ["/bin/sh", "-c", 'tq-client fsmonitor "$@"', "tq-client fsmonitor",
                                                *hook[2:]]},
                          repository.work, environment, runs)


def measure(programs: Programs, shapes: list, base: Path, quick: bool, log) -> dict:
    plan = QUICK if quick else FULL
    results = {"plan": plan.__dict__, "trees": {}}
    try:
        watchman = Watchman() if WATCHMAN_SAMPLE_HOOK.exists() else None
        if watchman is None:
            results["watchman_skipped"] = f"{WATCHMAN_SAMPLE_HOOK} is missing"
    except ServerUnavailable as why:
        watchman, results["watchman_skipped"] = None, str(why)
    daemon = TqDaemon(programs.daemon)
    try:
        for index, shape in enumerate(shapes):
            log(f"git status on {shape.describe()}")
            repository = Repository(shape, base, programs)
            if watchman is not None:
                shutil.copy(WATCHMAN_SAMPLE_HOOK, repository.work / ".git/hooks/query-watchman")
            results["trees"][shape.name] = {"shape": shape.__dict__, "status": measure_tree(
                repository, configurations(programs, daemon, watchman), plan, log)}
            if index == 0:
                results["hook_process"] = measure_hook_process(programs, daemon, repository, plan.process_runs)
    finally:
        daemon.stop()
        if watchman is not None:
            watchman.stop()
    return results
