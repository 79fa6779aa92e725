"""velmora-engine-cli against a plain loop of one detect() per picture in one thread, on generated
12 MP JPEGs with a YOLOv5-sized model: the throughput of --threads 2, and what the journal and the
document cost (--threads 1 against the same loop). Ratios from one run each, interleaved."""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from common import write_season  # noqa: E402

import velmora_engine  # noqa: E402

COUNT = int(os.environ.get("VELMORA_BENCH_CLI_PICTURES", "40"))


def main():
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        pictures, _ = write_season(root, COUNT)
        paths = sorted(str(p) for p in pictures.iterdir())

        def loop():
            engine = velmora_engine.PyEngine("cpu", str(root / "models"))
            start = time.perf_counter()
            for path in paths:
                engine.detect([path], "yolo")
            elapsed = time.perf_counter() - start
            del engine
            return elapsed

        def tool(threads):
            output = root / f"out{threads}.json"
            start = time.perf_counter()
            subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "velmora_engine",
                    "detect",
                    "--models",
                    str(root / "models"),
                    "--model",
                    "yolo",
                    str(pictures),
                    "--output",
                    str(output),
                    "--threads",
                    str(threads),
                    "--quiet",
                    "--restart",
                ],
                check=True,
            )
            return time.perf_counter() - start

        loop()  # warm the page cache and the model file
        a, b, c = loop(), tool(2), tool(1)
        d, e = tool(2), loop()
        plain = (a + e) / 2
        print(
            f"velmora-engine-cli detect --threads 2, {COUNT} 12 MP JPEGs, yolo_like model: "
            f"{plain / ((b + d) / 2):.2f}x the throughput of a plain detect() loop in one thread "
            f"({plain:.1f} s vs {(b + d) / 2:.1f} s; load {os.getloadavg()[0]:.2f}); goal >= 1.8",
            flush=True,
        )
        print(
            f"velmora-engine-cli --threads 1 (process start, journal, document) / plain loop: {c / plain:.3f}; "
            f"goal: journal <= 1.02",
            flush=True,
        )


if __name__ == "__main__":
    main()
