"""What the command-line tool costs around the engine on very large runs: a null detector (64 x 64
input, one detection a picture over a threshold of 0.1) over a 64 x 64 JPEG hard-linked a million
times, in folders of 1,000.

- The client's peak resident memory at 100,000 files and at 1,000,000 (goal: at most 300 MiB, and the
  larger at most 1.2x the smaller): the file list and the records stream through the run store.
- The tool's wall time (process start, walk, store, the engine, the document) against a bare Python
  loop over the engine's per-file call on the same list in one thread (goal: at most 1.3x).

Counts: VELMORA_BENCH_RUN_FILES (default "100000,1000000"); interleaved rounds of each: VELMORA_BENCH_RUN_ROUNDS
(default 3).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402

from support import images  # noqa: E402

COUNTS = [int(c) for c in os.environ.get("VELMORA_BENCH_RUN_FILES", "100000,1000000").split(",")]
ROUNDS = int(os.environ.get("VELMORA_BENCH_RUN_ROUNDS", "3"))
PER_FOLDER = 1000

LOOP = textwrap.dedent("""
    import os, sys, time
    import velmora_engine
    root, count = sys.argv[1], int(sys.argv[2])
    paths = [os.path.join(root, "pictures", f"f{i // {per_folder}:04d}", f"p{i % {per_folder}:04d}.jpg")
             for i in range(count)]
    engine = velmora_engine.PyEngine("cpu", os.path.join(root, "models"))
    start = time.perf_counter()
    for path in paths:
        engine._process_file("detect", path, "null", threshold=0.1)
    print(time.perf_counter() - start)
""").replace("{per_folder}", str(PER_FOLDER))

MEASURED = textwrap.dedent("""
    import resource, subprocess, sys, time
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], check=True)
    print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
""")


LINKS_PER_PICTURE = 60000  # under ext4's limit of 65,000 links to one file


def make_pictures(root: Path, count: int, made: int) -> None:
    data = images.encode(images.photo_like(64, 64, 3), "JPEG")
    for i in range(made, count):
        picture = root / f"picture{i // LINKS_PER_PICTURE}.jpg"
        if i % LINKS_PER_PICTURE == 0 or not picture.exists():
            picture.write_bytes(data)
        folder = root / "pictures" / f"f{i // PER_FOLDER:04d}"
        if i % PER_FOLDER == 0:
            folder.mkdir(parents=True, exist_ok=True)
        os.link(picture, folder / f"p{i % PER_FOLDER:04d}.jpg")


def tool(root: Path, output: Path) -> tuple[float, float]:
    """Seconds and peak resident MiB of one whole run of the tool in its own process."""
    command = [
        sys.executable,
        "-m",
        "velmora_engine",
        "detect",
        "--models",
        str(root / "models"),
        "--model",
        "null",
        str(root / "pictures"),
        "--output",
        str(output),
        "--threads",
        "1",
        "--threshold",
        "0.1",
        "--quiet",
        "--restart",
    ]
    out = subprocess.run([sys.executable, "-c", MEASURED, *command], capture_output=True, text=True, check=True)
    seconds, peak_kib = out.stdout.split()
    return float(seconds), int(peak_kib) / 1024


def loop(root: Path, count: int) -> float:
    out = subprocess.run(
        [sys.executable, "-c", LOOP, str(root), str(count)], capture_output=True, text=True, check=True
    )
    return float(out.stdout)


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("VELMORA_BENCH_DIR")) as folder:
        root = Path(folder)
        bench_models.write_model_dir(
            root / "models", "null", bench_models.null_detector(size=64, rows=64, above=1), size=64
        )
        made = 0
        peaks = {}
        for count in sorted(COUNTS):
            make_pictures(root, count, made)
            made = count
            # Interleaved rounds (loop, tool, loop, ...): the machine's speed drifts, so each side
            # gets its median over neighbouring runs.
            loops, tools = [loop(root, count)], []
            for _ in range(ROUNDS):
                tools.append(tool(root, root / "out.json"))
                loops.append(loop(root, count))
            seconds = statistics.median(t for t, _ in tools)
            base = statistics.median(loops)
            peaks[count] = max(p for _, p in tools)
            print(
                f"{count} files: tool {seconds:.1f} s ({seconds / count * 1e6:.0f} us a file; runs "
                f"{', '.join(f'{t:.1f}' for t, _ in tools)}), bare loop {base:.1f} s "
                f"({', '.join(f'{b:.1f}' for b in loops)}); tool / loop {seconds / base:.2f} (goal <= 1.3; "
                f"best / best {min(t for t, _ in tools) / min(loops):.2f}); client peak {peaks[count]:.0f} MiB "
                f"(goal <= 300); load {os.getloadavg()[0]:.2f}",
                flush=True,
            )
        if len(peaks) > 1:
            low, high = min(peaks), max(peaks)
            print(f"peak memory at {high} files / at {low}: {peaks[high] / peaks[low]:.2f} (goal <= 1.2)", flush=True)


if __name__ == "__main__":
    main()
