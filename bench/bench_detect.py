"""detect(): overhead above the decode + inference floor, fixed cost per call, against a plain
Python pipeline, the resizer against Pillow, two threads against one, and peak memory of a long
batch. Every figure is a ratio against a baseline measured in this same run, repetitions
interleaved (A B B A), median with min and max."""
import gc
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
import onnxruntime  # noqa: E402
import velmora_engine  # noqa: E402
from common import native  # noqa: E402
from python_pipeline import PythonDetector  # noqa: E402
from support.images import photo_like  # noqa: E402

REPS = int(os.environ.get("VELMORA_BENCH_REPS", "6"))


def summary(ratios):
    return f"{statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f})"


def interleave(engine_fn, baseline_fn, reps=REPS):
    """Runs A B B A ...; returns (engine times, baseline times, engine/baseline ratios)."""
    a, b = [], []
    for i in range(reps):
        pair = [(engine_fn, a), (baseline_fn, b)]
        for fn, sink in (pair if i % 2 == 0 else reversed(pair)):
            sink.append(fn())
    return a, b, [x / y for x, y in zip(a, b)]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def make_pictures(folder):
    rng = np.random.default_rng(3)
    photo = photo_like(4000, 3000, 1)
    night = np.clip(photo.mean(axis=2, keepdims=True).repeat(3, 2) * 0.35 + rng.normal(0, 6, photo.shape[:2] + (1,)),
                    0, 255).astype(np.uint8)
    pictures = {
        "12mp_q90.jpg": (photo, 90), "12mp_q95.jpg": (photo_like(4000, 3000, 2), 95),
        "12mp_night.jpg": (night, 90), "1080p_q90.jpg": (photo_like(1920, 1080, 4), 90),
    }
    paths = []
    for name, (pixels, quality) in pictures.items():
        path = folder / name
        Image.fromarray(pixels).save(path, quality=quality)
        paths.append(str(path))
    small = folder / "64px.jpg"
    Image.fromarray(photo_like(64, 64, 5)).save(small, quality=90)
    return paths, str(small)


def per_picture_floor(model_file, size, paths):
    """Native floor for the pictures: the second of two passes (the first warms the session)."""
    times = native("floor", model_file, size, size, 2, *paths)
    return sum(times[len(paths):])


def overhead(engine, models, paths):
    for name in ("null", "yolo_like"):
        goal = "<= 1.30" if name == "null" else "<= 1.10"
        engine.detect(paths, name)
        a, b, ratios = interleave(lambda: timed(lambda: engine.detect(paths, name)),
                                  lambda: per_picture_floor(models[name], 640, paths))
        per = statistics.median(a) / len(paths) * 1000
        floor = statistics.median(b) / len(paths) * 1000
        print(f"overhead, {name} model: detect() / (decode + bare ORT run) = {summary(ratios)}; "
              f"{per:.1f} ms vs {floor:.1f} ms per picture; goal {goal}", flush=True)


def fixed_cost(engine, models, small):
    calls = 300
    engine.detect([small], "null64")
    a, b, ratios = interleave(lambda: timed(lambda: [engine.detect([small], "null64") for _ in range(calls)]) / calls,
                              lambda: statistics.median(native("floor", models["null64"], 64, 64, calls, small)))
    extra = [(x - y) * 1e6 for x, y in zip(a, b)]
    print(f"fixed cost per call, 64x64 picture, null model: {statistics.median(extra):.0f} us above the floor "
          f"(min {min(extra):.0f}, max {max(extra):.0f}); ratio {summary(ratios)}; goal <= 100 us", flush=True)


def against_python(engine, models, paths):
    python = PythonDetector(models["yolo_like"])
    python.detect(paths[0])
    a, b, ratios = interleave(lambda: timed(lambda: engine.detect(paths, "yolo_like")),
                              lambda: timed(lambda: [python.detect(p) for p in paths]))
    speedup = [1 / r for r in ratios]
    print(f"against a plain Python pipeline (yolo_like): {summary(speedup)}x faster; goal >= 3", flush=True)
    del python
    gc.collect()
    tuned_env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.hugetlb=1")
    speedup = []
    for _ in range(max(2, REPS // 2)):
        engine_s = timed(lambda: engine.detect(paths, "yolo_like")) / len(paths)
        out = subprocess.run([sys.executable, str(HERE / "python_pipeline.py"), models["yolo_like"], "1", *paths],
                             env=tuned_env, capture_output=True, text=True, check=True).stdout
        python_s = float(out.split()[-1]) / 1000
        speedup.append(python_s / engine_s)
    print(f"against the Python pipeline tuned with glibc.malloc.hugetlb=1: {summary(speedup)}x faster; "
          "goal >= 1.4", flush=True)


def resize_alone(folder):
    pixels = photo_like(4000, 3000, 6)
    raw = folder / "12mp.rgb"
    raw.write_bytes(pixels.tobytes())
    picture = Image.fromarray(pixels)
    picture.resize((1280, 960), Image.BILINEAR)
    a, b, ratios = interleave(lambda: min(native("resize", raw, 4000, 3000, 1280, 960, 3)),
                              lambda: timed(lambda: picture.resize((1280, 960), Image.BILINEAR)))
    print(f"resize 12 MP -> 1280x960 against Pillow BILINEAR: {summary([1 / r for r in ratios])}x faster "
          f"({statistics.median(a) * 1000:.1f} ms vs {statistics.median(b) * 1000:.1f} ms); goal >= 4", flush=True)


def threads(engine, paths):
    work = paths * 2

    def one_thread():
        return timed(lambda: engine.detect(work, "null"))

    def two_threads():
        def run():
            engine.detect(work, "null")
        start = time.perf_counter()
        pair = [threading.Thread(target=run) for _ in range(2)]
        for t in pair:
            t.start()
        for t in pair:
            t.join()
        return (time.perf_counter() - start) / 2  # time per batch at two batches in flight

    a, b, ratios = interleave(one_thread, two_threads)
    print(f"two threads sharing one engine, null model: {summary(ratios)}x the throughput of one; goal >= 1.5",
          flush=True)


# Peak resident memory from VmHWM: ru_maxrss would carry the parent's peak across exec.
PEAK_SCRIPT = """
import sys, velmora_engine
engine = velmora_engine.PyEngine("cpu", sys.argv[1])
count = int(sys.argv[2])
results = engine.detect([sys.argv[3]] * count, "null")
assert len(results) == count
print(next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")))
"""


def peak_memory(model_dir, picture):
    peaks = {}
    for count in (10, 1000):
        out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(model_dir), str(count), picture],
                             capture_output=True, text=True, check=True).stdout
        peaks[count] = int(out.split()[-1])
    print(f"peak memory, 1,000-picture batch / 10-picture batch (1920x1080): {peaks[1000] / peaks[10]:.3f} "
          f"({peaks[1000] / 1024:.0f} MiB vs {peaks[10] / 1024:.0f} MiB); goal within 10%", flush=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        model_dir = tmp / "models"
        models = {
            "null": str(bench_models.write_model_dir(model_dir, "null", bench_models.null_detector(clusters=5))),
            "yolo_like": str(bench_models.write_model_dir(model_dir, "yolo_like", bench_models.yolo_like())),
            "null64": str(bench_models.write_model_dir(model_dir, "null64", bench_models.null_detector(64, 100), 64)),
        }
        paths, small = make_pictures(tmp)
        engine = velmora_engine.PyEngine("cpu", str(model_dir))
        overhead(engine, models, paths)
        fixed_cost(engine, models, small)
        against_python(engine, models, paths)
        threads(engine, paths)
        resize_alone(tmp)
        del engine
        gc.collect()
        peak_memory(model_dir, paths[3])


if __name__ == "__main__":
    main()
