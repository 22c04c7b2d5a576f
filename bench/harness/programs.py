"""The measuring programs built from bench/, run one at a time; each prints
one JSON object on its standard output."""

import json
import subprocess
from pathlib import Path


class Programs:
    def __init__(self, build_dir: Path):
        self.bench_dir = build_dir / "bench"
        self.daemon = build_dir / "tq-daemon"

    def path(self, name: str) -> Path:
        return self.bench_dir / name

    def run(self, name: str, *args, timeout: float = 600) -> dict:
        command = [str(self.path(name)), *map(str, args)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"{name} failed ({done.returncode}): {done.stderr.strip()[:500]}")
        return json.loads(done.stdout)


class EchoServer:
    """The loopback echo server, alive for the duration of a `with` block."""

    def __init__(self, programs: Programs):
        self.programs = programs
        self.process = None
        self.address = None

    def __enter__(self):
        self.process = subprocess.Popen(
            [str(self.programs.path("tq_bench_echo_server"))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("the echo server did not start")
        return self

    def cost(self) -> tuple:
        """(CPU seconds, context switches) so far, those of the connections'
        ended threads included, which /proc no longer lists."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        usage = json.loads(self.process.stdout.readline())
        return usage["cpu_s"], usage["context_switches"]

    def __exit__(self, *exc):
        self.process.stdin.close()
        self.process.wait(timeout=10)
