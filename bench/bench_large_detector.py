"""detect() of a YOLOv5x6-class detector, the size of the camera-trap detectors users run: the
YOLOv5 P6 layer graph (four detection heads at strides 8 to 64, depth 1.33, width 1.25, input 1280,
3 classes, random weights; built once and kept in the build tree), on 12 MP camera-trap-like JPEGs.

One row per way of running it (a device, a precision, a model file), each engine in a process of
its own, the repetitions interleaved A B B A across the rows; each row's time a picture and how
many times faster than the first row (the CPU provider in f32) it is. To add a row (an int8 model,
another device), add a Row to ROWS: its `model` function returns the models folder and the model's
id, or raises Unavailable saying why. A row this machine cannot run (no OpenVINO, no CPU device
there, no native bf16, a model that cannot be made here) prints why and the others still run.
"""

import json
import os
import statistics
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402
from bench_memory_faults import cpu_name  # noqa: E402
from bench_openvino import Unavailable, Worker, agreement  # noqa: E402
from pictures import camera_trap_jpeg  # noqa: E402

REPETITIONS = int(os.environ.get("VELMORA_BENCH_REPETITIONS", "3"))
MODEL = "yolov5_p6"


def p6_f32():
    """The P6 graph in f32, built once into the build tree, with its size beside it."""
    root = bench_models.cached_model_dir(MODEL, bench_models.yolov5_p6, 1280)
    figures = root / "size.json"
    if not figures.exists():
        import onnx

        parameters, gflops = bench_models.size_of(onnx.load(str(root / MODEL / "model.onnx")))
        figures.write_text(json.dumps({"parameters": parameters, "gflops": gflops}))
    return root, MODEL


def p6_int8():
    """The P6 graph's int8 copy as `quantize` makes it (calibrated through the engine's own
    preprocessing on camera-trap-like JPEGs), made once beside the f32 graph in the build tree. Its
    agreement with the f32 graph on random weights says nothing of a trained one's; the row measures
    speed."""
    import hashlib

    from velmora_engine import quantize

    root, model = p6_f32()
    copy = f"{model}-int8"
    # Made again when the recipe (quantize's own source) changes.
    recipe = hashlib.sha256(Path(quantize.__file__).read_bytes()).hexdigest()[:16]
    stamp = root / f"{copy}.recipe"
    if not (root / copy / "manifest.toml").exists() or not stamp.exists() or stamp.read_text() != recipe:
        with tempfile.TemporaryDirectory() as folder:
            for seed in range(6):
                (Path(folder) / f"calibration{seed}.jpg").write_bytes(camera_trap_jpeg(2000, 1500, 10 + seed))
            quantize.make(str(root), model, "detector", folder, force=True, say=lambda text: None)
        stamp.write_text(recipe)
    return root, copy


@dataclass
class Row:
    label: str
    device: str  # as PyEngine takes it: "cpu", "openvino", "openvino:GPU", ...
    precision: Optional[str]  # None for the device's default
    model: Callable[[], tuple]  # () -> (models folder, model id); raises Unavailable
    goal: Optional[str] = None  # against the first row


ROWS = [
    Row("CPU provider f32", "cpu", None, p6_f32),
    Row("OpenVINO f32", "openvino", "f32", p6_f32, ">= 1.0x"),
    Row("OpenVINO bf16", "openvino", "bf16", p6_f32, ">= 2.2x"),
    Row("CPU provider int8", "cpu", None, p6_int8, ">= 3.0x (the better int8 row)"),
    Row("OpenVINO int8", "openvino", "f32", p6_int8, ">= 3.0x (the better int8 row)"),
]


def start(row, cache):
    """The row's engine process, or None after saying why it cannot run here."""
    try:
        models, model = row.model()
        return Worker(row.device, row.precision, str(models), cache), model
    except Unavailable as why:
        print(f"{row.label}: not run here: {why}", flush=True)
        return None


def main():
    print(
        f"CPU: {cpu_name()}; this process may use CPUs {','.join(map(str, sorted(os.sched_getaffinity(0))))}",
        flush=True,
    )
    figures = json.loads((p6_f32()[0] / "size.json").read_text())
    print(
        f"YOLOv5x6-class graph (P6, depth 1.33, width 1.25, 1280, 3 classes): {figures['parameters'] / 1e6:.1f} M "
        f"parameters, {figures['gflops']:.0f} GFLOPs a run",
        flush=True,
    )
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        paths = []
        for seed in range(2):
            path = root / f"camera{seed}.jpg"
            path.write_bytes(camera_trap_jpeg(4000, 3000, seed))
            paths.append(str(path))
        running = {}
        try:
            for row in ROWS:
                started = start(row, str(root / "openvino-cache"))
                if started:
                    running[row.label] = (row, *started)
            for _, worker, model in running.values():
                worker.detect(model, paths[:1])  # sessions made, first runs done
            times = {label: [] for label in running}
            found = {}
            labels = list(running)
            for repetition in range(REPETITIONS):
                for label in labels if repetition % 2 == 0 else labels[::-1]:
                    _, worker, model = running[label]
                    seconds, found[label], _ = worker.detect(model, paths)
                    times[label].append(seconds / len(paths))
        finally:
            for _, worker, _ in running.values():
                worker.close()

    reference = ROWS[0].label
    for label, (row, _, _) in running.items():
        line = f"{label}, detect() at 1280 on a 12 MP JPEG: {statistics.median(times[label]):.2f} s a picture"
        if label == reference:
            line += f" ({sum(len(picture) for picture in found[label]) / len(paths):.0f} detections a picture)"
        elif reference in running:
            ratios = [r / t for r, t in zip(times[reference], times[label])]
            line += (
                f", {statistics.median(ratios):.2f}x faster than {reference} (min {min(ratios):.2f}, max "
                f"{max(ratios):.2f}); goal {row.goal}; {agreement(found[reference], found[label])}"
            )
        print(f"{line}; load {os.getloadavg()[0]:.2f}", flush=True)


if __name__ == "__main__":
    main()
