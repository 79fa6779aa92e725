"""Duplicate suppression: the engine's grid-indexed merge of tiled point detections and its NMS,
each against the plain quadratic loop on the same input, in one native process (which also checks
that both keep the same number of detections)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import native  # noqa: E402

CASES = [
    ("merge of 100,000 peaks on a 48 MP picture (half size 8)", "points", 100_000, "under 1 s"),
    ("NMS of 40,000 box candidates (IoU 0.45, two classes)", "overlaps", 40_000, None),
]

for name, kind, count, goal in CASES:
    grid, quadratic = native("suppress", kind, count)
    line = f"{name}: {grid * 1000:.0f} ms, quadratic loop {quadratic * 1000:.0f} ms, {quadratic / grid:.1f}x faster"
    print(line + (f"; goal {goal}" if goal else ""), flush=True)
