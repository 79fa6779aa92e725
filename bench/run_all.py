"""Runs every benchmark; each prints its ratios against a baseline measured in the same run."""

import os
import runpy
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
names = sys.argv[1:] or sorted(p.stem for p in here.glob("bench_*.py"))
usable = os.sched_getaffinity(0)
for name in names:
    print(f"== {name}", flush=True)
    runpy.run_path(str(here / f"{name}.py"), run_name="__main__")
    os.sched_setaffinity(0, usable)  # a benchmark that pinned this process to its cores gives them back
