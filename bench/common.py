"""Shared timing helpers: interleaved repetitions (A B B A), median ratio with min and max."""

import os
import statistics
import subprocess
import time
from pathlib import Path

NATIVE = os.environ.get(
    "VELMORA_NATIVE_BASELINE", str(Path(__file__).resolve().parent.parent / "build" / "bench" / "native_baseline")
)


def native(*args):
    """Runs the native baseline program; its lines are milliseconds, returned in seconds."""
    import onnxruntime

    ort_library = next((Path(onnxruntime.__file__).parent / "capi").glob("libonnxruntime.so*"))
    env = dict(os.environ, ORT_DYLIB_PATH=str(ort_library))
    out = subprocess.run([NATIVE, *map(str, args)], env=env, capture_output=True, text=True, check=True).stdout
    return [float(line) / 1000 for line in out.split()]


def interleaved_ratio(engine_fn, baseline_fn, repetitions=5):
    """Per-repetition ratios engine/baseline, measured A B B A so drift cancels."""
    ratios, engine_times, baseline_times = [], [], []
    for i in range(repetitions):
        order = (engine_fn, baseline_fn) if i % 2 == 0 else (baseline_fn, engine_fn)
        times = {}
        for fn in order:
            start = time.perf_counter()
            fn()
            times[fn] = time.perf_counter() - start
        engine_times.append(times[engine_fn])
        baseline_times.append(times[baseline_fn])
        ratios.append(times[engine_fn] / times[baseline_fn])
    return {
        "median": statistics.median(ratios),
        "min": min(ratios),
        "max": max(ratios),
        "engine_s": statistics.median(engine_times),
        "baseline_s": statistics.median(baseline_times),
    }


def report(name, result, goal=None):
    line = (
        f"{name}: ratio {result['median']:.3f} (min {result['min']:.3f}, max {result['max']:.3f}); "
        f"engine {result['engine_s'] * 1000:.1f} ms, baseline {result['baseline_s'] * 1000:.1f} ms"
    )
    if goal:
        line += f"; goal {goal}"
    print(line, flush=True)


def write_season(root, count):
    """`count` 12 MP photo-like JPEGs (four different pictures, repeated) in root/pictures and the
    yolo_like detector as model "yolo" in root/models, as the command-line benchmarks use them."""
    import bench_models
    from PIL import Image

    from support.images import photo_like

    pictures = Path(root) / "pictures"
    pictures.mkdir()
    base = [photo_like(4000, 3000, seed) for seed in range(4)]
    for i in range(count):
        Image.fromarray(base[i % 4]).save(pictures / f"p{i:04d}.jpg", quality=90)
    bench_models.write_model_dir(Path(root) / "models", "yolo", bench_models.yolo_like())
    return pictures, Path(root) / "models"
