"""classify() against a plain Python pipeline, and pipeline() against detect() plus bare
classifier runs on pre-cut crops. Ratios against baselines measured in this same run."""

import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort
from PIL import Image

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402
from bench_detect import interleave, summary, timed  # noqa: E402

import velmora_engine  # noqa: E402
from support.images import photo_like  # noqa: E402

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)

PYTHON_CLASSIFY = """
import sys, time
import numpy as np, onnxruntime as ort
from PIL import Image
mean = np.array([0.485, 0.456, 0.406], np.float32); std = np.array([0.229, 0.224, 0.225], np.float32)
session = ort.InferenceSession(sys.argv[1], providers=["CPUExecutionProvider"])
def classify(path):
    image = Image.open(path).convert("RGB").resize((224, 224), Image.BILINEAR)
    x = ((np.asarray(image, np.float32) / 255.0 - mean) / std).transpose(2, 0, 1)[None]
    logits = session.run(None, {"images": x})[0][0]
    p = np.exp(logits - logits.max()); p /= p.sum()
    return int(p.argmax()), float(p.max())
paths = sys.argv[3:]
classify(paths[0])
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    for p in paths:
        classify(p)
    print((time.perf_counter() - start) * 1000 / len(paths), flush=True)
"""


def python_classify_fn(session):
    def classify(path):
        image = Image.open(path).convert("RGB").resize((224, 224), Image.BILINEAR)
        x = ((np.asarray(image, np.float32) / 255.0 - MEAN) / STD).transpose(2, 0, 1)[None]
        logits = session.run(None, {"images": x})[0][0]
        p = np.exp(logits - logits.max())
        p /= p.sum()
        return int(p.argmax()), float(p.max())

    return classify


def classify_against_python(engine, model_file, paths):
    session = ort.InferenceSession(model_file, providers=["CPUExecutionProvider"])
    python = python_classify_fn(session)
    python(paths[0])
    engine.classify(paths, "classifier")
    a, b, ratios = interleave(
        lambda: timed(lambda: engine.classify(paths, "classifier")), lambda: timed(lambda: [python(p) for p in paths])
    )
    print(
        f"classify() per 12 MP picture against a plain Python pipeline: {summary([1 / r for r in ratios])}x faster "
        f"({statistics.median(a) / len(paths) * 1000:.1f} ms vs {statistics.median(b) / len(paths) * 1000:.1f} ms); "
        "goal >= 3",
        flush=True,
    )
    tuned = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.hugetlb=1")
    speedups = []
    for _ in range(3):
        engine_ms = timed(lambda: engine.classify(paths, "classifier")) / len(paths) * 1000
        out = subprocess.run(
            [sys.executable, "-c", PYTHON_CLASSIFY, model_file, "1", *paths],
            env=tuned,
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        speedups.append(float(out.split()[-1]) / engine_ms)
    print(
        f"classify() against the Python pipeline tuned with glibc.malloc.hugetlb=1: {summary(speedups)}x faster; "
        "goal >= 1.4",
        flush=True,
    )


def pipeline_against_parts(engine, classifier_file, picture):
    crops = []
    result = engine.detect([picture], "detector10")[0]
    assert len(result.detections) == 10, len(result.detections)
    image = Image.open(picture).convert("RGB")
    w, h = image.size
    for d in result.detections:
        x0, y0, x1, y1 = d.bbox.to_pixels(w, h)
        crop = image.crop((x0, y0, x1, y1)).resize((224, 224), Image.BILINEAR)
        crops.append(((np.asarray(crop, np.float32) / 255.0 - MEAN) / STD).transpose(2, 0, 1)[None].copy())
    options = ort.SessionOptions()
    options.intra_op_num_threads = min(os.cpu_count() or 4, 8)
    session = ort.InferenceSession(classifier_file, options, providers=["CPUExecutionProvider"])

    def parts():
        engine.detect([picture], "detector10")
        for x in crops:
            session.run(None, {"images": x})

    engine.pipeline([picture], "detector10", "classifier")
    a, b, ratios = interleave(
        lambda: timed(lambda: engine.pipeline([picture], "detector10", "classifier")), lambda: timed(parts)
    )
    print(
        f"pipeline(), 10 detections, against detect() + 10 bare classifier runs on pre-cut crops: {summary(ratios)} "
        f"({statistics.median(a) * 1000:.1f} ms vs {statistics.median(b) * 1000:.1f} ms); goal <= 1.2",
        flush=True,
    )
    decode = []
    for _ in range(5):
        start = time.perf_counter()
        Image.open(picture).convert("RGB").load()
        decode.append(time.perf_counter() - start)
    print(
        f"  a second decode of this picture (the pipeline decodes once) would add about "
        f"{statistics.median(decode) * 1000:.0f} ms ({statistics.median(decode) / statistics.median(a):.2f} of "
        "the pipeline's time)",
        flush=True,
    )


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        model_dir = tmp / "models"
        classifier_file = str(
            bench_models.write_model_dir(
                model_dir, "classifier", bench_models.classifier(), 224, bench_models.CLASSIFIER_MANIFEST
            )
        )
        bench_models.write_model_dir(model_dir, "detector10", bench_models.null_detector(above=10))
        paths = []
        for i, quality in enumerate((90, 95)):
            path = tmp / f"12mp_{quality}.jpg"
            Image.fromarray(photo_like(4000, 3000, i)).save(path, quality=quality)
            paths.append(str(path))
        engine = velmora_engine.PyEngine("cpu", str(model_dir))
        classify_against_python(engine, classifier_file, paths)
        pipeline_against_parts(engine, classifier_file, paths[0])
        del engine
        gc.collect()


if __name__ == "__main__":
    main()
