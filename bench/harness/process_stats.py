"""What /proc tells about a server process: resident memory, context
switches (each one a wake-up of one of its threads) and CPU time."""

import os
from pathlib import Path

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def rss_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no VmRSS for process {pid}")


def context_switches(pid: int) -> dict:
    """Voluntary and involuntary switches of each thread of the process, by
    thread id and name."""
    switches = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            count = sum(int(line.split()[1]) for line in (task / "status").read_text().splitlines()
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
            switches[f"{task.name} {(task / 'comm').read_text().strip()}"] = count
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return switches


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
