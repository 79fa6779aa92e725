"""Builds a small demo set and runs detection on it end to end.

Usage: scripts/demo.py [FOLDER] (build/demo by default).

Everything is generated here: camera-trap-like pictures with red and blue "animals" on a textured
background, and a point-detector model (an ONNX graph that scores redness and blueness) with its
manifest and labels. Nothing is downloaded. The engine then runs over the pictures and prints what
it found, and the command-line tool runs over them as a season into a batch JSON.
"""

import json
import logging
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from PIL import Image, ImageDraw

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "build" / "demo"
INPUT = 256
CELL = 8


def make_model(path):
    """loc_map: average over 8x8 cells of how much one colour stands out; cls_map: which colour."""
    grid = INPUT // CELL
    nodes, inits = [], []

    def const(name, value):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))

    # Per-pixel colour excess: red - (green + blue) / 2 and blue - (red + green) / 2, as 1x1 convs.
    const("w_excess", np.array([[1, -0.5, -0.5], [-0.5, -0.5, 1]], np.float32).reshape(2, 3, 1, 1))
    nodes.append(helper.make_node("Conv", ["images", "w_excess"], ["excess"]))
    nodes.append(helper.make_node("Relu", ["excess"], ["excess_pos"]))
    nodes.append(
        helper.make_node("AveragePool", ["excess_pos"], ["cells"], kernel_shape=[CELL, CELL], strides=[CELL, CELL])
    )
    nodes.append(helper.make_node("ReduceMax", ["cells"], ["strongest"], axes=[1], keepdims=1))
    const("gain", 2.0)
    nodes.append(helper.make_node("Mul", ["strongest", "gain"], ["scaled"]))
    const("one", 1.0)
    nodes.append(helper.make_node("Min", ["scaled", "one"], ["loc_map"]))
    const("eps", 1e-6)
    nodes.append(helper.make_node("Add", ["cells", "eps"], ["cells_eps"]))
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "channel_axis"))
    nodes.append(helper.make_node("ReduceSum", ["cells_eps", "channel_axis"], ["total"], keepdims=1))
    nodes.append(helper.make_node("Div", ["cells_eps", "total"], ["cls_map"]))
    graph = helper.make_graph(
        nodes,
        "demo_colour_points",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, INPUT, INPUT])],
        [
            helper.make_tensor_value_info("loc_map", TensorProto.FLOAT, [1, 1, grid, grid]),
            helper.make_tensor_value_info("cls_map", TensorProto.FLOAT, [1, 2, grid, grid]),
        ],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


MANIFEST = """\
[model]
id = "demo-colour-points"
format = "onnx"
file = "model.onnx"
version = "1"
description = "Demo point detector: finds red and blue blobs"

[preprocessing]
method = "letterbox"
input_size = [256, 256]
layout = "nchw"
normalization = "unit"

[inference]
strategy = "single"

[postprocessing]
method = "heatmap_peaks"
peak_threshold = 0.5
adaptive = false
point_to_box_half_size = 2

[labels]
file = "labels.txt"
format = "one_per_line"
"""


def make_pictures(folder, count=6):
    rng = np.random.default_rng(7)
    paths = []
    for i in range(count):
        w, h = (1280, 960) if i % 2 == 0 else (1920, 1080)
        y, x = np.mgrid[0:h, 0:w]
        base = 90 + 40 * np.sin(x / 97.0) * np.cos(y / 61.0)
        pixels = np.stack([base, base + 15, base - 10], -1) + rng.normal(0, 8, (h, w, 3))
        picture = Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8))
        draw = ImageDraw.Draw(picture)
        for k in range(i % 3 + 1):
            cx, cy = rng.integers(150, w - 150), rng.integers(150, h - 150)
            colour = (220, 40, 30) if (i + k) % 2 == 0 else (30, 50, 220)
            draw.ellipse([cx - 70, cy - 45, cx + 70, cy + 45], fill=colour)
        path = folder / f"camera_{i:02d}.jpg"
        picture.save(path, quality=90)
        paths.append(path)
    return paths


def main():
    import velmora_engine

    # The demo set goes into build/demo, or into the folder given.
    demo = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else DEMO

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    model_dir = demo / "models"
    folder = model_dir / "demo-colour-points"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "manifest.toml").write_text(MANIFEST)
    (folder / "labels.txt").write_text("red animal\nblue animal\n")
    make_model(folder / "model.onnx")
    pictures_dir = demo / "pictures"
    pictures_dir.mkdir(parents=True, exist_ok=True)
    pictures = make_pictures(pictures_dir)

    engine = velmora_engine.PyEngine("cpu", str(model_dir))
    print("models:", engine.list_models())
    progress = lambda i, n, name: print(f"  [{i + 1}/{n}] {Path(name).name}", file=sys.stderr)
    results = engine.detect([str(p) for p in pictures], "demo-colour-points", progress_callback=progress)
    for path, result in zip(pictures, results):
        w, h = result.image_size
        print(f"{path.name}: {w}x{h}, {len(result.detections)} found in {result.processing_time_ms:.1f} ms")
        for d in result.detections:
            x0, y0, x1, y1 = d.bbox.to_pixels(w, h)
            print(f"  {d.label:12s} {d.confidence:.2f} at ({(x0 + x1) // 2}, {(y0 + y1) // 2})")
    total = sum(len(r.detections) for r in results)
    print(f"{len(results)} pictures, {total} detections")
    if total == 0:
        sys.exit("demo found nothing: something is wrong")
    del engine  # one engine per process: the command-line tool below runs in its own

    # The same pictures as a season, with the command-line tool: a review-ready batch JSON.
    output = demo / "season.json"
    command = [
        sys.executable,
        "-m",
        "velmora_engine",
        "detect",
        "--models",
        str(model_dir),
        "--model",
        "demo-colour-points",
        str(pictures_dir),
        "--output",
        str(output),
        "--restart",
    ]
    print("$ velmora-engine-cli " + " ".join(command[3:]), flush=True)
    subprocess.run(command, check=True)
    document = json.loads(output.read_text())
    found = sum(len(image["detections"] or []) for image in document["images"])
    print(
        f"{output}: {len(document['images'])} pictures, {found} detections, categories "
        f"{document['detection_categories']}"
    )


if __name__ == "__main__":
    main()
