"""The benchmark trees: made once by tq_bench_make_tree and kept between runs
(the generator is deterministic, so a kept tree is the tree it would make)."""

import json
import shutil
from dataclasses import dataclass
from pathlib import Path

from programs import Programs


@dataclass(frozen=True)
class TreeShape:
    name: str
    dirs: int
    files_per_dir: int
    depth: int

    @property
    def files(self) -> int:
        return self.dirs * self.files_per_dir

    def describe(self) -> str:
        return f"{self.name} ({self.dirs // 1000}k dirs / {self.files // 1000}k files)"


SMALL = TreeShape("small", 1_000, 10, 3)
MEDIUM = TreeShape("medium", 10_000, 10, 4)
LARGE = TreeShape("large", 50_000, 6, 5)

# Where the benchmarks make their own changes, below the tree's top level;
# made after the crawl and removed after each server, so every server starts
# from the same tree.
SCRATCH = "bench-scratch"


@dataclass
class Tree:
    shape: TreeShape
    root: Path
    files: list  # relative paths, in the generator's order

    def content_of(self, relative: str) -> str:
        # What the generator wrote, so rewriting a file leaves the tree as made.
        return f"// {relative}\nint value = 42;\n"

    def spread(self, count: int) -> list:
        """`count` files spread evenly over the whole tree."""
        if count == 0:
            return []
        stride = max(1, len(self.files) // count)
        return self.files[::stride][:count]

    def touch(self, relatives: list) -> None:
        for relative in relatives:
            (self.root / relative).write_text(self.content_of(relative))

    def make_scratch(self) -> Path:
        scratch = self.root / SCRATCH
        shutil.rmtree(scratch, ignore_errors=True)
        (scratch / "written").mkdir(parents=True)
        (scratch / "flood").mkdir()
        return scratch

    def remove_scratch(self) -> None:
        shutil.rmtree(self.root / SCRATCH, ignore_errors=True)


def prepare(shape: TreeShape, base: Path, programs: Programs) -> Tree:
    home = base / shape.name
    root = home / "tree"
    manifest = home / "files.txt"
    stamp = home / "shape.json"
    wanted = json.dumps(shape.__dict__, sort_keys=True)
    if not (stamp.exists() and stamp.read_text() == wanted and root.is_dir()):
        shutil.rmtree(home, ignore_errors=True)
        home.mkdir(parents=True)
        programs.run("tq_bench_make_tree", "--dirs", shape.dirs, "--files-per-dir", shape.files_per_dir,
                     "--depth", shape.depth, "--manifest", manifest, root)
        stamp.write_text(wanted)
    tree = Tree(shape, root, manifest.read_text().split())
    tree.remove_scratch()
    return tree
