"""One engine across threads: two Python threads sharing one engine with two sessions a model, on
four cores, against one thread on two cores with one session (the throughput of the same cores a
thread); beside it the same two threads with one session, as before sessions could be asked for;
on the CPU provider, and on OpenVINO where it is installed. Then the command-line tool's
--threads 2 against --threads 1 on two cores. YOLOv5s at 640 and 1280
(the layer graph, random weights) on 12 MP camera-trap-like JPEGs; each engine in a process of its
own, pinned to its cores, repetitions interleaved. Also the resident memory each extra session
costs.

The cores are the first four this process may use, or those of VELMORA_BENCH_CPUS ("8,9,10,11").
A row the machine cannot run (fewer cores) prints why.
"""

import importlib.util
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_models  # noqa: E402
from pictures import camera_trap_jpeg  # noqa: E402

REPETITIONS = int(os.environ.get("VELMORA_BENCH_REPETITIONS", "5"))
PICTURES = int(os.environ.get("VELMORA_BENCH_SCALING_PICTURES", "4"))  # each thread's, a repetition
TOOL_PICTURES = int(os.environ.get("VELMORA_BENCH_SCALING_TOOL_PICTURES", "24"))
GOAL = 1.7


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def threaded_seconds(engine, model, paths, threads):
    """Seconds for `threads` Python threads sharing the one engine to detect on every path each."""
    barrier = threading.Barrier(threads + 1)

    def run():
        barrier.wait()
        engine.detect(paths, model)

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def serve(connection, device, cpus, sessions, model_dir, models, warm):
    """One engine pinned to `cpus`; answers (model, threads) with the seconds `threads` threads took,
    None ends. Reports its resident memory before and after its models were loaded."""
    os.sched_setaffinity(0, cpus)
    os.environ["VELMORA_OPENVINO_CACHE"] = "off"
    import velmora_engine

    try:
        engine = velmora_engine.PyEngine(device, model_dir, sessions=sessions)
    except velmora_engine.VelmoraEngineError as error:
        connection.send(("unavailable", str(error)))
        return
    before = resident_mib()
    for model in models:
        engine._session_use(model)  # loaded, every session made
    loaded = resident_mib()
    for model in models:
        threaded_seconds(engine, model, warm, sessions)  # every session run once
    connection.send((engine.intra_op_threads, before, loaded, resident_mib()))
    while True:
        message = connection.recv()
        if message is None:
            break
        model, paths, threads = message
        connection.send(threaded_seconds(engine, model, paths, threads))


class Unavailable(Exception):
    """The engine of a row cannot be made on this machine (the message says why)."""


class Worker:
    def __init__(self, device, cpus, sessions, model_dir, models, warm):
        context = multiprocessing.get_context("spawn")
        self.connection, child = context.Pipe()
        arguments = (child, device, cpus, sessions, model_dir, models, warm)
        self.process = context.Process(target=serve, args=arguments, daemon=True)
        self.process.start()
        child.close()
        ready = self.connection.recv()
        if ready[0] == "unavailable":
            self.process.join(30)
            raise Unavailable(ready[1])
        self.intra_op_threads, self.rss_before, self.rss_loaded, self.rss_run = ready

    def seconds(self, model, paths, threads):
        self.connection.send((model, paths, threads))
        return self.connection.recv()

    def close(self):
        self.connection.send(None)
        self.process.join(30)


def bench_cpus():
    configured = os.environ.get("VELMORA_BENCH_CPUS")
    if configured:
        return [int(c) for c in configured.split(",")]
    return sorted(os.sched_getaffinity(0))[:4]


def median_range(values):
    return f"{statistics.median(values):.2f}x (min {min(values):.2f}, max {max(values):.2f})"


def engine_rows(model_dir, cases, cpus, device):
    """Each row against one thread on two cores with one session, on `device`."""
    four, two = set(cpus[:4]), set(cpus[:2])
    models = [model for model, _ in cases]
    warm = cases[0][1][:1]
    rows = [
        ("one thread, 2 cores, 1 session", two, 1, 1),
        ("two threads, 4 cores, 2 sessions", four, 2, 2),
        ("two threads, 4 cores, 1 session", four, 1, 2),
    ]
    workers = {}
    try:
        for name, cores, sessions, threads in rows:
            workers[name] = (Worker(device, cores, sessions, model_dir, models, warm), threads)
    except Unavailable as why:
        print(f"{device} rows skipped: {why}", flush=True)
        for worker, _ in workers.values():
            worker.close()
        return
    names = list(workers)
    try:
        for name, (worker, _) in workers.items():
            print(
                f"{device}, {name}: {worker.intra_op_threads} intra-op threads a run; resident memory "
                f"{worker.rss_before:.0f} MiB before the models, {worker.rss_loaded:.0f} MiB with both loaded, "
                f"{worker.rss_run:.0f} MiB once run",
                flush=True,
            )
        one, two = workers[names[0]][0], workers[names[1]][0]
        print(
            f"{device}: the second session of both models (640 and 1280) costs "
            f"{two.rss_loaded - one.rss_loaded:.0f} MiB resident loaded, {two.rss_run - one.rss_run:.0f} MiB "
            "once the two sessions have run at once",
            flush=True,
        )
        for model, paths in cases:
            times = {name: [] for name in names}
            for repetition in range(REPETITIONS):
                order = names if repetition % 2 == 0 else names[::-1]
                for name in order:
                    worker, threads = workers[name]
                    times[name].append(worker.seconds(model, paths, threads))
            base = times[names[0]]
            for name in names[1:]:
                ratios = [2 * one / two for one, two in zip(base, times[name])]
                reached = statistics.median(ratios) >= GOAL
                line = (
                    f"{device}, {model}: {name} {median_range(ratios)} the throughput of one thread on 2 cores; "
                    f"{statistics.median(times[name]) / (2 * len(paths)) * 1000:.0f} against "
                    f"{statistics.median(base) / len(paths) * 1000:.0f} ms a picture; load {os.getloadavg()[0]:.2f}"
                )
                if "2 sessions" in name:
                    line += f"; goal >= {GOAL}: {'reached' if reached else 'NOT reached'}"
                print(line, flush=True)
    finally:
        for worker, _ in workers.values():
            worker.close()


def tool_rows(root, model_dir, cases, cpus):
    two = set(cpus[:2])
    folder = root / "season"
    folder.mkdir()
    for i in range(TOOL_PICTURES):
        os.link(cases[0][1][i % len(cases[0][1])], folder / f"p{i:04d}.jpg")

    def run(model, threads):
        output = root / f"out-{model}-{threads}.json"
        start = time.perf_counter()
        subprocess.run(
            [sys.executable, "-m", "velmora_engine", "detect", "--models", model_dir, "--model", model, str(folder)]
            + ["--output", str(output), "--threads", str(threads), "--quiet", "--restart"],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=lambda: os.sched_setaffinity(0, two),
        )
        return time.perf_counter() - start

    for model, _ in cases:
        run(model, 1)  # page cache and model file warm
        ratios, one, two_threads = [], [], []
        for repetition in range(REPETITIONS):
            order = (1, 2) if repetition % 2 == 0 else (2, 1)
            seconds = {threads: run(model, threads) for threads in order}
            one.append(seconds[1])
            two_threads.append(seconds[2])
            ratios.append(seconds[1] / seconds[2])
        print(
            f"{model}: velmora-engine-cli detect --threads 2 on 2 cores, {TOOL_PICTURES} 12 MP JPEGs: "
            f"{median_range(ratios)} the throughput of --threads 1 ({statistics.median(two_threads):.1f} against "
            f"{statistics.median(one):.1f} s, process start included); load {os.getloadavg()[0]:.2f}",
            flush=True,
        )


def main():
    cpus = bench_cpus()
    with open("/proc/cpuinfo") as info:
        name = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "?")
    print(f"CPU: {name}; cores used: {cpus[:4]}", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        model_dir = root / "models"
        bench_models.write_model_dir(model_dir, "yolov5s", bench_models.yolov5s())
        bench_models.write_model_dir(model_dir, "yolov5s_1280", bench_models.yolov5s(1280, classes=3), size=1280)
        paths = []
        for seed in range(PICTURES):
            path = root / f"camera{seed}.jpg"
            path.write_bytes(camera_trap_jpeg(4000, 3000, seed))
            paths.append(str(path))
        cases = [("yolov5s", paths), ("yolov5s_1280", paths)]
        if len(cpus) < 4:
            print(f"engine rows skipped: they need 4 cores, this process may use {len(cpus)}", flush=True)
        else:
            engine_rows(str(model_dir), cases, cpus, "cpu")
            if importlib.util.find_spec("openvino") is None:
                print("openvino rows skipped: OpenVINO's runtime is not installed", flush=True)
            else:
                engine_rows(str(model_dir), cases, cpus, "openvino")
        if len(cpus) < 2:
            print(f"tool rows skipped: they need 2 cores, this process may use {len(cpus)}", flush=True)
        else:
            tool_rows(root, str(model_dir), cases, cpus)


if __name__ == "__main__":
    main()
