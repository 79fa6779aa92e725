"""The result tools: hash_file against hashlib and sha256sum, and visualize() against decoding and
encoding the same picture with libjpeg-turbo through Pillow. Ratios against baselines measured in
this run, repetitions interleaved (A B B A), median with min and max."""

import hashlib
import io
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from common import interleaved_ratio  # noqa: E402

import velmora_engine as ve  # noqa: E402
from support import models  # noqa: E402
from support.fixtures import ModelDir  # noqa: E402
from support.images import photo_like  # noqa: E402
from support.manifests import DETECTOR  # noqa: E402


def summary(result, unit="s"):
    scale = 1000 if unit == "ms" else 1
    return (
        f"{result['median']:.3f} (min {result['min']:.3f}, max {result['max']:.3f}); engine "
        f"{result['engine_s'] * scale:.1f} {unit}, baseline {result['baseline_s'] * scale:.1f} {unit}; "
        f"load {os.getloadavg()[0]:.2f}"
    )


def hashing(root):
    path = root / "one_gib.bin"
    block = np.random.default_rng(1).integers(0, 256, 1 << 24, np.uint8).tobytes()
    with open(path, "wb") as f:
        for _ in range(64):
            f.write(block)

    def python_hashlib():
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(65536):
                digest.update(chunk)
        return digest.hexdigest()

    assert ve.hash_file(str(path)) == python_hashlib()
    result = interleaved_ratio(lambda: ve.hash_file(str(path)), python_hashlib, repetitions=4)
    print(f"hash_file, 1 GiB, against hashlib.sha256 fed 64 KiB reads: {summary(result)}; goal <= 1", flush=True)
    result = interleaved_ratio(
        lambda: ve.hash_file(str(path)),
        lambda: subprocess.run(["sha256sum", str(path)], capture_output=True, check=True),
        repetitions=4,
    )
    speedup = {**result, "median": 1 / result["median"], "min": 1 / result["max"], "max": 1 / result["min"]}
    print(f"hash_file, 1 GiB, against sha256sum: {summary(speedup)}x faster; goal >= 3", flush=True)
    path.unlink()


def drawing(root):
    picture = root / "12mp.jpg"
    Image.fromarray(photo_like(4000, 3000, 2)).save(picture, quality=90)
    boxes = [[60 * i, 40 * i, 60 * i + 150, 40 * i + 120, 0.5 + 0.04 * i, i % 3] for i in range(10)]
    model_dir = ModelDir(root / "models")
    model_dir.add(
        "det",
        DETECTOR,
        models.constant_outputs([np.array([boxes], np.float32)], (640, 640)),
        labels=["animal", "person", "vehicle"],
    )
    engine = ve.PyEngine("cpu", str(model_dir.root))
    result = engine.detect([str(picture)], "det")[0]
    assert len(result.detections) == 10
    items = [(str(picture), result)]

    def pillow():
        image = Image.open(picture)
        image.load()
        out = io.BytesIO()
        image.save(out, "JPEG", quality=75)

    ve.visualize(items, show_labels=True)
    timed = interleaved_ratio(lambda: ve.visualize(items, show_labels=True), pillow, repetitions=6)
    print(
        f"visualize(), 12 MP JPEG, 10 boxes with labels, against decode + encode (quality 75) of the same "
        f"picture with libjpeg-turbo through Pillow: {summary(timed, 'ms')}; goal <= 1.3",
        flush=True,
    )


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        hashing(Path(folder))
        drawing(Path(folder))
