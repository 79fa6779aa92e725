"""velmora-engine-cli on Dask against the same tool in one process, on this machine.

1. Throughput: 12 MP JPEGs through a YOLOv5-sized model, `--threads 2` in one process against a
   cluster of two single-threaded worker processes (one intra-op thread each): a cluster started
   beforehand (`--dask-scheduler`), and one the tool starts itself (`--dask-local 2`).
2. Scheduler load over a long run: 100,000 paths (links to small pictures) through a null model
   on a separately started scheduler: its resident memory along the run, its CPU time per task and
   the client's time per chunk above the same run in one process. These predict what 100 workers
   would ask of it.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from PIL import Image

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402
from common import write_season  # noqa: E402

from support.images import photo_like  # noqa: E402

PICTURES = int(os.environ.get("VELMORA_BENCH_CLUSTER_PICTURES", "40"))
PATHS = int(os.environ.get("VELMORA_BENCH_CLUSTER_PATHS", "100000"))
CHUNK = 256


def tool(*args):
    start = time.perf_counter()
    subprocess.run(
        [sys.executable, "-m", "velmora_engine", *map(str, args), "--quiet", "--restart"],
        check=True,
        stderr=subprocess.DEVNULL,
    )
    return time.perf_counter() - start


def process_stat(pid):
    """(resident MiB, CPU seconds) of a process."""
    rss = (
        next(
            int(line.split()[1])
            for line in Path(f"/proc/{pid}/status").read_text().splitlines()
            if line.startswith("VmRSS:")
        )
        / 1024
    )
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return rss, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Cluster:
    """A scheduler and two single-threaded workers, each its own process, as on a real cluster."""

    def __init__(self, folder):
        file = folder / "scheduler.json"
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        self.scheduler = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "distributed.cli.dask_scheduler",
                "--scheduler-file",
                str(file),
                "--no-dashboard",
                "--port",
                "0",
                "--host",
                "127.0.0.1",
                "--idle-timeout",
                "600s",
            ],
            **quiet,
        )
        while not file.exists():
            time.sleep(0.05)
        time.sleep(0.2)
        self.address = json.loads(file.read_text())["address"]
        self.workers = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "distributed.cli.dask_worker",
                self.address,
                "--nworkers",
                "2",
                "--nthreads",
                "1",
                "--no-dashboard",
                "--host",
                "127.0.0.1",
                "--death-timeout",
                "60",
            ],
            **quiet,
        )
        from distributed import Client

        with Client(self.address) as client:
            client.wait_for_workers(2, timeout=60)

    def close(self):
        self.workers.terminate()
        self.workers.wait()
        self.scheduler.terminate()
        self.scheduler.wait()


def throughput(root, cluster):
    pictures, _ = write_season(root, PICTURES)
    common = ["detect", "--models", root / "models", "--model", "yolo", pictures, "--output", root / "out.json"]
    tool(*common, "--threads", "2")  # warm the page cache
    times = {"threads": [], "scheduler": [], "local": []}
    for order in (("threads", "scheduler", "local"), ("local", "scheduler", "threads")):
        for kind in order:
            extra = {
                "threads": ["--threads", "2"],
                "scheduler": ["--dask-scheduler", cluster.address],
                "local": ["--dask-local", "2"],
            }[kind]
            times[kind].append(tool(*common, *extra))
    one = sum(times["threads"]) / 2
    for kind, label in (("scheduler", "--dask-scheduler (2 workers running)"), ("local", "--dask-local 2")):
        mean = sum(times[kind]) / 2
        print(
            f"{label}, {PICTURES} 12 MP JPEGs, yolo_like: {one / mean:.2f}x the throughput of --threads 2 "
            f"in one process ({mean:.1f} s vs {one:.1f} s; load {os.getloadavg()[0]:.2f}); goal >= 0.9",
            flush=True,
        )


def scheduler_load(root, cluster):
    links = root / "links"
    links.mkdir()
    for i in range(PATHS):
        source = root / f"small{i // 50_000}.jpg"  # file systems cap the links of one file
        if i % 50_000 == 0:
            Image.fromarray(photo_like(64, 48, 1)).save(source, quality=90)
        os.link(source, links / f"{i:06d}.jpg")
    bench_models.write_model_dir(root / "null", "null", bench_models.null_detector(64, rows=100, above=5), size=64)
    common = [
        "detect",
        "--models",
        root / "null",
        "--model",
        "null",
        links,
        "--output",
        root / "null.json",
        "--threshold",
        "0.1",
    ]  # five detections a picture
    local = tool(*common, "--threads", "2")

    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            samples.append(process_stat(cluster.scheduler.pid))
            time.sleep(0.25)

    rss_before, cpu_before = process_stat(cluster.scheduler.pid)
    sampler = threading.Thread(target=sample)
    sampler.start()
    on_dask = tool(*common, "--dask-scheduler", cluster.address)
    stop.set()
    sampler.join()
    rss_after, cpu_after = process_stat(cluster.scheduler.pid)
    chunks = -(-PATHS // CHUNK)
    tenth = [samples[len(samples) * k // 10][0] for k in (1, 5, 9)]
    print(
        f"scheduler over {PATHS:,} paths ({chunks} chunks of {CHUNK}), null model: resident "
        f"{rss_before:.0f} MiB before, {tenth[0]:.0f} / {tenth[1]:.0f} / {tenth[2]:.0f} MiB at 10/50/90 % of the run, "
        f"peak {max(s[0] for s in samples):.0f} MiB, {rss_after:.0f} MiB after",
        flush=True,
    )
    per_task = (cpu_after - cpu_before) / chunks
    print(
        f"scheduler CPU per chunk: {per_task * 1000:.1f} ms; the run took {on_dask:.1f} s on the cluster "
        f"against {local:.1f} s with --threads 2 in one process ({(on_dask - local) / chunks * 1000:+.1f} ms "
        f"per chunk; load {os.getloadavg()[0]:.2f})",
        flush=True,
    )


def main():
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        cluster = Cluster(root)
        try:
            throughput(root, cluster)
            scheduler_load(root, cluster)
        finally:
            cluster.close()


if __name__ == "__main__":
    main()
