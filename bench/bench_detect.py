"""detect() against what it cannot avoid and against Python code doing the same job.

Models: the YOLOv5s layer graph (random weights) at 640 with 80 classes, and at 1280 with 3 classes
(MegaDetector's size); a null model for the fixed costs. Pictures: camera-trap-like 12 MP JPEGs
(4:2:0, quality 90). Every figure is a median ratio of repetitions interleaved A B B A in this one
process, printed with the load average at the time, and a table at the end.

- floor: per picture, Pillow's decode of the file (libjpeg-turbo) plus one bare ONNX Runtime run
  of the model with the engine's session options on a ready tensor, in this process; the native
  floor (libjpeg-turbo straight into memory + the ORT C API, a separate process) is shown beside it;
- Python, as users write it: Pillow open/convert/resize, numpy letterbox, default ORT session,
  numpy decode with class-wise NMS; matched: the same with the engine's ORT options and without
  the redundant copies;
- two threads sharing one engine against one thread, YOLOv5s at 640, on the default thread count
  and (each in its own process) with one intra-op thread per Python thread;
- the resizer alone against Pillow's BILINEAR (its pixels are Pillow's, checked by the core tests).
"""

import gc
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
from PIL import Image

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402
import onnxruntime as ort  # noqa: E402
from common import native  # noqa: E402
from pictures import camera_trap_jpeg  # noqa: E402
from python_pipeline import PythonDetector  # noqa: E402

import velmora_engine  # noqa: E402
from support.images import photo_like  # noqa: E402

REPS = int(os.environ.get("VELMORA_BENCH_REPS", "6"))
TABLE = []


def load():
    return os.getloadavg()[0]


def summary(ratios):
    return f"{statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f})"


def interleave(engine_fn, baseline_fn, reps=REPS):
    """Runs A B B A ...; returns (engine times, baseline times, engine/baseline ratios)."""
    a, b = [], []
    for i in range(reps):
        pair = [(engine_fn, a), (baseline_fn, b)]
        for fn, sink in pair if i % 2 == 0 else reversed(pair):
            sink.append(fn())
    return a, b, [x / y for x, y in zip(a, b)]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def record(name, value, goal, detail=""):
    line = f"{name}: {value}{'; ' + detail if detail else ''}; goal {goal}; load {load():.2f}"
    print(line, flush=True)
    TABLE.append((name, value, goal, f"{load():.2f}"))


def matched_options(threads):
    """The engine's session options, for the baselines that claim to match it."""
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.enable_cpu_mem_arena = False
    options.add_session_config_entry("session.force_spinning_stop", "1")
    return options


class Floor:
    """Decode + one bare run per picture, nothing else."""

    def __init__(self, model_path, size, threads):
        self.session = ort.InferenceSession(model_path, matched_options(threads), providers=["CPUExecutionProvider"])
        self.name = self.session.get_inputs()[0].name
        self.tensor = np.full((1, 3, size, size), 0.5, np.float32)

    def run(self, paths):
        for path in paths:
            with Image.open(path) as picture:
                picture.load()
            self.session.run(None, {self.name: self.tensor})


class MatchedDetector(PythonDetector):
    """The Python pipeline written with care: the engine's ORT options, the letterbox built in
    8-bit and converted to a float tensor once, no intermediate float picture."""

    def __init__(self, model_path, threads, size=640):
        super().__init__(model_path, size)
        self.session = ort.InferenceSession(model_path, matched_options(threads), providers=["CPUExecutionProvider"])

    def preprocess(self, path):
        with Image.open(path) as image:
            image = image.convert("RGB")
            w, h = image.size
            scale = min(self.size / w, self.size / h)
            nw, nh = max(1, round(w * scale)), max(1, round(h * scale))
            resized = np.asarray(image.resize((nw, nh), Image.BILINEAR))
        canvas = np.zeros((3, self.size, self.size), np.float32)
        top, left = (self.size - nh + 1) // 2, (self.size - nw) // 2
        np.multiply(resized.transpose(2, 0, 1), np.float32(1 / 255), out=canvas[:, top : top + nh, left : left + nw])
        return canvas[None], (w, h, scale, left, top)


def per_picture_native_floor(model_file, size, paths):
    """The native floor: the second of two passes over the pictures (the first warms the session)."""
    times = native("floor", model_file, size, size, 2, *paths)
    return sum(times[len(paths) :])


def overhead(engine, models, paths):
    for name, size, goal in (("yolov5s", 640, "<= 1.10"), ("yolov5s_1280", 1280, "<= 1.03")):
        floor = Floor(models[name], size, engine.intra_op_threads)
        floor.run(paths[:1])
        engine.detect(paths[:1], name)
        a, b, ratios = interleave(
            lambda name=name: timed(lambda: engine.detect(paths, name)),
            lambda floor=floor: timed(lambda: floor.run(paths)),
        )
        native_floor = per_picture_native_floor(models[name], size, paths) / len(paths) * 1000
        per, base = statistics.median(a) / len(paths) * 1000, statistics.median(b) / len(paths) * 1000
        record(
            f"detect() / (decode + bare ORT run), {name} at {size}, 12 MP",
            summary(ratios),
            goal,
            f"{per:.1f} ms vs {base:.1f} ms a picture (native floor {native_floor:.1f} ms)",
        )
        del floor
        gc.collect()


# Throughput of one process: `threads` Python threads over one engine with `intra` intra-op threads
# (0 for the default), each detecting the pictures twice; prints seconds per picture.
THROUGHPUT_SCRIPT = """
import sys, threading, time, velmora_engine
model_dir, intra, threads, paths = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
engine = velmora_engine.PyEngine("cpu", model_dir, intra_op_threads=intra or None)
engine.detect(paths[:1], "yolov5s")
start = time.perf_counter()
workers = [threading.Thread(target=engine.detect, args=(paths * 2, "yolov5s")) for _ in range(threads)]
for w in workers:
    w.start()
for w in workers:
    w.join()
print((time.perf_counter() - start) / (2 * threads * len(paths)))
"""


def process_throughput(model_dir, intra, threads, paths):
    out = subprocess.run(
        [sys.executable, "-c", THROUGHPUT_SCRIPT, str(model_dir), str(intra), str(threads), *paths],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return float(out.split()[-1])


def threads_configured(model_dir, paths):
    a, b, ratios = interleave(
        lambda: process_throughput(model_dir, 0, 1, paths),
        lambda: process_throughput(model_dir, 1, 2, paths),
        reps=max(2, REPS // 2),
    )
    record(
        "two Python threads with one intra-op thread each / one thread with the default, yolov5s at 640",
        summary(ratios) + "x the throughput",
        ">= 1.25x",
        f"{statistics.median(b) * 1000:.0f} ms vs {statistics.median(a) * 1000:.0f} ms a picture",
    )


def fixed_cost(engine, models, small):
    calls = 300
    engine.detect([small], "null64")
    a, b, ratios = interleave(
        lambda: timed(lambda: [engine.detect([small], "null64") for _ in range(calls)]) / calls,
        lambda: statistics.median(native("floor", models["null64"], 64, 64, calls, small)),
    )
    extra = [(x - y) * 1e6 for x, y in zip(a, b)]
    record(
        "fixed cost of a call above the floor, 64 x 64 picture, null model",
        f"{statistics.median(extra):.0f} us (min {min(extra):.0f}, max {max(extra):.0f})",
        "<= 100 us",
    )


def against_python(engine, models, paths):
    for label, detector, goal in (
        ("as users write it", PythonDetector(models["yolov5s"]), ">= 1.5x"),
        ("matched", MatchedDetector(models["yolov5s"], engine.intra_op_threads), ">= 1.4x"),
    ):
        detector.detect(paths[0])
        a, b, ratios = interleave(
            lambda: timed(lambda: engine.detect(paths, "yolov5s")),
            lambda detector=detector: timed(lambda: [detector.detect(p) for p in paths]),
        )
        record(
            f"detect() against the Python pipeline {label}, yolov5s at 640, 12 MP",
            summary([1 / r for r in ratios]) + "x faster",
            goal,
        )
        del detector
        gc.collect()


def threads(engine, paths):
    def one_thread():
        return timed(lambda: engine.detect(paths, "yolov5s"))

    def two_threads():
        start = time.perf_counter()
        pair = [threading.Thread(target=engine.detect, args=(paths, "yolov5s")) for _ in range(2)]
        for t in pair:
            t.start()
        for t in pair:
            t.join()
        return (time.perf_counter() - start) / 2  # time per batch at two batches in flight

    a, b, ratios = interleave(one_thread, two_threads)
    record(
        f"two Python threads sharing one engine / one thread, yolov5s at 640 "
        f"({engine.intra_op_threads} intra-op threads)",
        summary(ratios) + "x the throughput",
        ">= 1.25x",
    )


def resize_alone(folder, picture_path):
    pixels = np.asarray(Image.open(picture_path).convert("RGB"))
    raw = folder / "12mp.rgb"
    raw.write_bytes(pixels.tobytes())
    picture = Image.fromarray(pixels)
    picture.resize((1280, 960), Image.BILINEAR)
    a, b, ratios = interleave(
        lambda: min(native("resize", raw, 4000, 3000, 1280, 960, 3)),
        lambda: timed(lambda: picture.resize((1280, 960), Image.BILINEAR)),
    )
    record(
        "resize 12 MP -> 1280 x 960 against Pillow BILINEAR, same pixels",
        summary([1 / r for r in ratios]) + "x faster",
        ">= 3.0x",
        f"{statistics.median(a) * 1000:.1f} ms vs {statistics.median(b) * 1000:.1f} ms",
    )


# Peak resident memory from VmHWM: ru_maxrss would carry the parent's peak across exec.
PEAK_SCRIPT = """
import sys, velmora_engine
engine = velmora_engine.PyEngine("cpu", sys.argv[1])
count = int(sys.argv[2])
results = engine.detect([sys.argv[3]] * count, "null")
assert len(results) == count
print(next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")))
"""


def peak_memory(model_dir, pictures):
    peaks = {}
    for label, picture in pictures.items():
        out = subprocess.run(
            [sys.executable, "-c", PEAK_SCRIPT, str(model_dir), "20", picture],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        peaks[label] = int(out.split()[-1]) / 1024
    record(
        "peak memory of detect() over 20 pictures, null model, by picture size",
        ", ".join(f"{label} {mib:.0f} MiB" for label, mib in peaks.items()),
        "flat with size",
    )


class KernelRecords(logging.Handler):
    """Keeps the engine's DEBUG records of the SIMD kernels it chose."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        model_dir = tmp / "models"
        models = {
            "yolov5s": str(bench_models.write_model_dir(model_dir, "yolov5s", bench_models.yolov5s())),
            "yolov5s_1280": str(
                bench_models.write_model_dir(
                    model_dir, "yolov5s_1280", bench_models.yolov5s(1280, classes=3), size=1280
                )
            ),
            "null": str(bench_models.write_model_dir(model_dir, "null", bench_models.null_detector(clusters=5))),
            "null64": str(bench_models.write_model_dir(model_dir, "null64", bench_models.null_detector(64, 100), 64)),
        }
        paths = []
        for seed in range(4):
            path = tmp / f"camera{seed}.jpg"
            path.write_bytes(camera_trap_jpeg(4000, 3000, seed))
            paths.append(str(path))
        sizes = {"1 MP": (1152, 864), "24 MP": (6000, 4000)}
        sized = {"12 MP": paths[0]}
        for label, (w, h) in sizes.items():
            path = tmp / f"{label.replace(' ', '')}.jpg"
            path.write_bytes(camera_trap_jpeg(w, h, 7))
            sized[label] = str(path)
        small = tmp / "64px.jpg"
        Image.fromarray(photo_like(64, 64, 5)).save(small, quality=90)

        kernels = KernelRecords()
        logging.getLogger("velmora_engine.resize").addHandler(kernels)
        logging.getLogger("velmora_engine.resize").setLevel(logging.DEBUG)
        engine = velmora_engine.PyEngine("cpu", str(model_dir))
        engine.detect(paths[:1], "yolov5s")
        print(f"SIMD paths measured: {', '.join(kernels.messages) or 'resize kernel: not reported'}", flush=True)
        overhead(engine, models, paths)
        against_python(engine, models, paths)
        threads(engine, paths)
        fixed_cost(engine, models, str(small))
        resize_alone(tmp, paths[0])
        del engine
        gc.collect()
        threads_configured(model_dir, paths)
        peak_memory(model_dir, dict(sorted(sized.items(), key=lambda kv: float(kv[0].split()[0]))))

    print("\n| Measure | Figure | Goal | Load |\n|---|---|---|---|")
    for row in TABLE:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
