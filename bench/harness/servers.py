"""The two servers under test behind one interface: our daemon and Watchman.
Each is started with its own state under a temporary directory and stopped
through its own protocol."""

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from line_client import LineClient

START_TIMEOUT_S = 20
QUERY_POLL_TIMEOUT_S = 120


class ServerUnavailable(Exception):
    """The server cannot be measured; the message says why."""


class Connection:
    """The harness's own connection to a server, opened when first needed and
    opened again when the server has closed it (our daemon drops a connection
    after 10 idle seconds). Every request it carries may be sent twice."""

    def __init__(self, address: str):
        self.address = address
        self.client = None

    def request(self, document):
        for attempt in (1, 2):
            try:
                if self.client is None:
                    self.client = LineClient(self.address)
                return self.client.request(document)
            except (ConnectionError, OSError):
                self.close()
                if attempt == 2:
                    raise

    def close(self):
        if self.client is not None:
            self.client.close()
            self.client = None


def wait_for(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise ServerUnavailable(f"timed out waiting for {what}")


class TqDaemon:
    name = "tq-daemon"

    def __init__(self, daemon_path: Path):
        if not daemon_path.exists():
            raise ServerUnavailable(f"{daemon_path} was not built")
        self.home = Path(tempfile.mkdtemp(prefix="tq-bench-home-"))
        self.endpoint_file = self.home / "daemon-endpoint.json"
        env = dict(os.environ, TQ_HOME=str(self.home))
        self.process = subprocess.Popen([str(daemon_path)], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.connection = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        def published():
            if self.process.poll() is not None:
                output = self.process.stdout.read().decode(errors="replace").strip()
                raise ServerUnavailable(f"tq-daemon exited with status {self.process.returncode}"
                                        + (f": {output[:200]}" if output else " before publishing its endpoint"))
            try:
                return json.loads(self.endpoint_file.read_text())
            except (FileNotFoundError, json.JSONDecodeError):
                return None

        record = wait_for(published, START_TIMEOUT_S, "the discovery file")
        self.address, self.nonce, self.pid = record["addr"], record["nonce"], record["pid"]
        self.connection = Connection(self.address)
        try:
            answer = self.request("Ping")
        except (OSError, ValueError) as why:
            raise ServerUnavailable(f"tq-daemon does not answer Ping ({why})")
        if not isinstance(answer, dict) or "Pong" not in answer:
            raise ServerUnavailable(f"tq-daemon answered Ping with {json.dumps(answer)[:200]}")

    def request(self, command):
        return self.connection.request({"nonce": self.nonce, "command": command})

    def query_line(self, root: Path) -> str:
        return json.dumps({"nonce": self.nonce, "command": {"QueryDirty": {"repo_root": str(root)}}})

    def watch(self, root: Path) -> float:
        """Seconds from the first QueryDirty, which answers WarmingUp, until a
        QueryDirty answers DirtyPaths: the crawl to ready. Asked again at once,
        so that no polling interval is counted."""
        start = time.perf_counter()
        answer = self.request({"QueryDirty": {"repo_root": str(root)}})
        if answer != "WarmingUp":
            raise ServerUnavailable(f"first QueryDirty answered {json.dumps(answer)[:200]}")
        deadline = start + QUERY_POLL_TIMEOUT_S
        while self.changed(root)[0]:
            if time.perf_counter() > deadline:
                raise ServerUnavailable(f"{root} still warming up after {QUERY_POLL_TIMEOUT_S} s")
        return time.perf_counter() - start

    def start_point(self, root: Path) -> None:
        if self.request({"ResetDirty": {"repo_root": str(root)}}) != "Ack":
            raise ServerUnavailable("ResetDirty not acknowledged")

    def changed(self, root: Path):
        """(must rescan, paths changed since the starting point)."""
        answer = self.request({"QueryDirty": {"repo_root": str(root)}})
        if answer == "WarmingUp":
            return True, []
        if not isinstance(answer, dict) or "DirtyPaths" not in answer:
            raise ServerUnavailable(f"QueryDirty answered {json.dumps(answer)[:200]}")
        return False, answer["DirtyPaths"]

    def change_args(self, root: Path) -> list:
        return ["--connect", self.address, "--protocol", "tq", "--nonce", self.nonce, "--root", root]

    def cold_query_args(self, root: Path) -> list:
        return ["--endpoint-file", self.endpoint_file, "--repo-root", root]

    def stop(self) -> None:
        try:
            self.request("Shutdown")
            self.connection.close()
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class Watchman:
    name = "Watchman"

    def __init__(self):
        binary = shutil.which("watchman")
        if binary is None:
            raise ServerUnavailable("watchman is not installed (apt-get install watchman)")
        self.home = Path(tempfile.mkdtemp(prefix="tq-bench-watchman-"))
        self.socket_path = self.home / "sock"
        self.address = f"unix:{self.socket_path}"
        config = self.home / "watchman.json"
        config.write_text("{}")  # no system-wide settings
        env = dict(os.environ, WATCHMAN_CONFIG_FILE=str(config))
        self.process = subprocess.Popen(
            [binary, "--foreground", "--no-save-state", f"--sockname={self.socket_path}",
             f"--statefile={self.home / 'state'}", f"--logfile={self.home / 'log'}",
             f"--pidfile={self.home / 'pid'}"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.connection = None
        self.clocks = {}
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        self.connection = Connection(self.address)

        # Its socket file appears when it is bound, a moment before it listens.
        def answering():
            if self.process.poll() is not None:
                raise ServerUnavailable(f"watchman exited with status {self.process.returncode}")
            try:
                return self.connection.request(["version"])
            except (OSError, ValueError):
                return None

        self.version = wait_for(answering, START_TIMEOUT_S, "watchman to answer on its socket").get("version", "?")
        self.pid = self.process.pid

    def _check(self, answer):
        if "error" in answer:
            raise ServerUnavailable(f"watchman: {answer['error'][:200]}")
        return answer

    def query_line(self, root: Path) -> str:
        return json.dumps(["query", str(root), {"since": self.clocks[root], "fields": ["name"]}])

    def watch(self, root: Path) -> float:
        """Seconds from `watch` until a synced clock answers: its crawl is done."""
        start = time.perf_counter()
        self._check(self.connection.request(["watch", str(root)]))
        self._check(self.connection.request(["clock", str(root), {"sync_timeout": 600_000}]))
        return time.perf_counter() - start

    def start_point(self, root: Path) -> None:
        answer = self._check(self.connection.request(["clock", str(root), {"sync_timeout": 60_000}]))
        self.clocks[root] = answer["clock"]

    def changed(self, root: Path):
        answer = self._check(self.connection.request(json.loads(self.query_line(root))))
        return answer.get("is_fresh_instance", False), answer["files"]

    def change_args(self, root: Path) -> list:
        return ["--connect", self.address, "--protocol", "watchman", "--root", root]

    def cold_query_args(self, root: Path) -> list:
        return ["--connect", self.address, "--line", self.query_line(root), "--fresh"]

    def stop(self) -> None:
        try:
            self.connection.request(["shutdown-server"])
            self.connection.close()
            self.process.wait(timeout=20)
        except Exception:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)
