"""Page faults and time of detect() with the engine's reused run memory against ONNX Runtime's own
allocator (VELMORA_RUN_MEMORY=malloc, the engine's behaviour before the run-block pool), ONNX
Runtime's arena off in both.

Each setting is an engine in a process of its own (spawned, so both run on the CPUs this process
may use; fresh processes for each row), the repetitions interleaved A B B A across the two. Per
repetition each process times detect() on 12 MP camera-trap-like JPEGs and, beside it in the same
process, the floor (Pillow's decode plus one bare ONNX Runtime run with the engine's options on a
ready tensor), and counts the minor page faults (getrusage) of each. YOLOv5s layer graph (random
weights) at 1280 with 3 classes, called from the main thread and from a worker thread (as the
command-line tool calls it), and at 640 with 80 classes. Last, the peak resident memory of a
process that runs one model and then another on the same engine.
"""

import multiprocessing
import os
import resource
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402
from pictures import camera_trap_jpeg  # noqa: E402

REPETITIONS = int(os.environ.get("VELMORA_BENCH_REPETITIONS", "6"))
SETTINGS = {"pool": "the engine's reused run memory", "malloc": "ONNX Runtime's own allocator"}


def cpu_name():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def peak_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) / 1024 for line in status if line.startswith("VmHWM:"))


def serve(connection, setting, model_dir):
    """One engine with `setting` in this process. Answers ("detect" | "floor", model, size, paths,
    on_thread) with (seconds, faults) per picture, ("peak", models, paths) with the peak resident
    memory in MiB after running each model in turn; None ends."""
    os.environ["VELMORA_RUN_MEMORY"] = setting
    import numpy as np
    import onnxruntime as ort
    from PIL import Image

    import velmora_engine

    engine = velmora_engine.PyEngine("cpu", model_dir)
    floors = {}

    def floor(model, size):
        if model not in floors:
            options = ort.SessionOptions()
            options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            options.intra_op_num_threads = engine.intra_op_threads
            options.inter_op_num_threads = 1
            options.enable_cpu_mem_arena = False
            options.add_session_config_entry("session.force_spinning_stop", "1")
            session = ort.InferenceSession(
                str(Path(model_dir) / model / "model.onnx"), options, providers=["CPUExecutionProvider"]
            )
            tensor = np.full((1, 3, size, size), 0.5, np.float32)
            name = session.get_inputs()[0].name

            def run(path):
                with Image.open(path) as picture:
                    picture.load()
                session.run(None, {name: tensor})

            floors[model] = run
        return floors[model]

    def measured(call, paths, on_thread):
        out = []

        def body():
            for path in paths:
                faults, start = minor_faults(), time.perf_counter()
                call(path)
                out.append((time.perf_counter() - start, minor_faults() - faults))

        if on_thread:
            worker = threading.Thread(target=body)
            worker.start()
            worker.join()
        else:
            body()
        return out

    connection.send("ready")
    while (message := connection.recv()) is not None:
        kind, *rest = message
        if kind == "peak":
            models, paths = rest
            for model in models:
                for _ in range(3):
                    engine.detect(paths, model)
            connection.send(peak_mib())
            continue
        model, size, paths, on_thread = rest
        if kind == "detect":
            connection.send(measured(lambda path, model=model: engine.detect([path], model), paths, on_thread))
        else:
            connection.send(measured(floor(model, size), paths, on_thread))


class Worker:
    def __init__(self, setting, model_dir):
        context = multiprocessing.get_context("spawn")
        self.connection, child = context.Pipe()
        self.process = context.Process(target=serve, args=(child, setting, model_dir), daemon=True)
        self.process.start()
        child.close()
        assert self.connection.recv() == "ready"

    def ask(self, *message):
        self.connection.send(message)
        return self.connection.recv()

    def close(self):
        self.connection.send(None)
        self.process.join(30)


def spread(values, digits=2):
    return f"{statistics.median(values):.{digits}f} (min {min(values):.{digits}f}, max {max(values):.{digits}f})"


def compare(workers, model, size, paths, on_thread, label):
    """Interleaved repetitions; per repetition and setting, the median over the pictures."""
    per = {s: {"detect_s": [], "detect_faults": [], "floor_s": [], "floor_faults": []} for s in workers}
    for worker in workers.values():  # sessions made, first runs (unplanned) done
        worker.ask("detect", model, size, paths[:1], on_thread)
        worker.ask("floor", model, size, paths[:1], on_thread)
    names = list(workers)
    for repetition in range(REPETITIONS):
        for setting in names if repetition % 2 == 0 else names[::-1]:
            # detect() and the floor alternate inside each process too.
            calls = ("detect", "floor") if repetition % 2 == 0 else ("floor", "detect")
            for call in calls:
                timed = workers[setting].ask(call, model, size, paths, on_thread)
                per[setting][f"{call}_s"].append(statistics.median(t for t, _ in timed))
                per[setting][f"{call}_faults"].append(statistics.median(f for _, f in timed))
    pool, malloc = per["pool"], per["malloc"]
    before, after = statistics.median(malloc["detect_faults"]), statistics.median(pool["detect_faults"])
    fewer = f"{before / after:.1f}x fewer" if after else "none left"
    speed = [m / p for m, p in zip(malloc["detect_s"], pool["detect_s"])]
    over_floor = {s: [d / f for d, f in zip(per[s]["detect_s"], per[s]["floor_s"])] for s in per}
    print(
        f"{label}: page faults per detect() {before:.0f} with ONNX Runtime's allocator, {after:.0f} with the "
        f"reused run memory ({fewer}; goal: at least halved); detect() {spread(speed)}x faster "
        f"({statistics.median(pool['detect_s']) * 1000:.1f} against "
        f"{statistics.median(malloc['detect_s']) * 1000:.1f} ms a picture); detect() / floor "
        f"{spread(over_floor['pool'])} against {spread(over_floor['malloc'])} before (goal: not worse; "
        f"the floor faults {statistics.median(pool['floor_faults']):.0f} pages a run); load {os.getloadavg()[0]:.2f}",
        flush=True,
    )


def main():
    cpus = sorted(os.sched_getaffinity(0))
    print(f"CPU: {cpu_name()}; this process may use CPUs {','.join(map(str, cpus))}", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        model_dir = root / "models"
        bench_models.write_model_dir(model_dir, "yolov5s", bench_models.yolov5s())
        bench_models.write_model_dir(model_dir, "yolov5s_1280", bench_models.yolov5s(1280, classes=3), size=1280)
        paths = []
        for seed in range(4):
            path = root / f"camera{seed}.jpg"
            path.write_bytes(camera_trap_jpeg(4000, 3000, seed))
            paths.append(str(path))

        # Fresh processes for each row: what malloc does with a block depends on what the process
        # allocated and freed before.
        for model, size, on_thread, label in (
            ("yolov5s_1280", 1280, False, "YOLOv5s 1280 (3 classes), main thread"),
            ("yolov5s_1280", 1280, True, "YOLOv5s 1280 (3 classes), a worker thread"),
            ("yolov5s", 640, False, "YOLOv5s 640, main thread"),
        ):
            workers = {setting: Worker(setting, str(model_dir)) for setting in SETTINGS}
            try:
                compare(workers, model, size, paths, on_thread, label)
            finally:
                for worker in workers.values():
                    worker.close()

        # Fresh processes: one model, then the other, on one engine.
        for setting, label in SETTINGS.items():
            worker = Worker(setting, str(model_dir))
            try:
                alone = worker.ask("peak", ["yolov5s_1280"], paths[:1])
                both = worker.ask("peak", ["yolov5s"], paths[:1])
            finally:
                worker.close()
            print(
                f"peak resident memory, {label}: {alone:.0f} MiB after YOLOv5s 1280, {both:.0f} MiB after YOLOv5s "
                f"640 next on the same engine",
                flush=True,
            )


if __name__ == "__main__":
    main()
