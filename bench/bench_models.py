"""Detector models for the benchmarks, built with the onnx package.

- null: reads the input and writes constant valid detections (ONNX Runtime's own cost is ~nothing):
  a hundred rows over the threshold in five tight groups, so five detections per picture;
- yolo_like: a convolutional detector of about the work of YOLOv5s at 640 x 640 with three
  detection heads ([1, 25200, 85] like YOLOv5), its objectness masked so that about a hundred rows
  pass the threshold, as in a real picture;
- yolov5s: the YOLOv5s layer graph itself (Conv-BN-SiLU blocks with the batch norm folded, C3
  blocks, SPPF, the PAN neck and the Detect head with its grid and anchor decoding), random
  weights; the objectness bias sets how many rows pass the threshold;
- yolov5_p6: the YOLOv5 P6 layer graph at the x6 scale (four detection heads, input 1280), the size
  of the camera-trap detectors users run; large (560 MB), so kept built in the build tree
  (cached_model_file).
"""

import hashlib
import os
import shutil
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DETECTIONS_ABOVE_THRESHOLD = 100
# Where built models are kept between runs of the benchmarks: the build tree.
CACHE = Path(
    os.environ.get("VELMORA_BENCH_CACHE", Path(__file__).resolve().parent.parent / "build" / "bench" / "models")
)


class _Graph:
    def __init__(self, gain=1.0):
        self.nodes, self.inits, self.count = [], [], 0
        self.rng = np.random.default_rng(0)
        self.gain = gain  # weight scale over 1/sqrt(fan-in)

    def name(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def const(self, value, prefix="c"):
        name = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def conv(self, x, cin, cout, k, stride, act=True):
        w = self.const(
            (self.rng.standard_normal((cout, cin, k, k)) * (self.gain / np.sqrt(cin * k * k))).astype(np.float32)
        )
        b = self.const(np.zeros(cout, np.float32))
        y = self.name("conv")
        self.nodes.append(
            helper.make_node(
                "Conv", [x, w, b], [y], kernel_shape=[k, k], strides=[stride, stride], pads=[(k - 1) // 2] * 4
            )
        )
        if not act:
            return y
        s = self.name("silu_s")
        self.nodes.append(helper.make_node("Sigmoid", [y], [s]))
        z = self.name("silu")
        self.nodes.append(helper.make_node("Mul", [y, s], [z]))
        return z

    def op(self, kind, inputs, **attrs):
        y = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [y], **attrs))
        return y


def _model(graph, output, rows, size):
    model = helper.make_model(
        helper.make_graph(
            graph.nodes,
            "bench",
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
            [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, rows, 85])],
            initializer=graph.inits,
        ),
        opset_imports=[helper.make_opsetid("", 13)],
    )
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _valid_rows(rows, size, above=DETECTIONS_ABOVE_THRESHOLD, clusters=None):
    """Rows that the megadet decoder accepts: boxes inside the input, `above` over the threshold.

    With `clusters`, the rows over the threshold sit in that many tight groups, as around real
    animals, so non-maximum suppression leaves one detection per group; without, they are spread
    apart and all survive."""
    rng = np.random.default_rng(1)
    out = np.zeros((1, rows, 85), np.float32)
    out[0, :, 0:2] = rng.uniform(0.2, 0.8, (rows, 2)) * size
    out[0, :, 2:4] = rng.uniform(0.02, 0.2, (rows, 2)) * size
    out[0, :, 4] = 0.01
    out[0, :, 5:] = rng.uniform(0, 1, (rows, 80))
    chosen = rng.choice(rows, above, replace=False)
    out[0, chosen, 4] = 0.9
    # Spread the kept boxes apart, inside the picture band of a 4:3 letterbox, so that non-maximum
    # suppression keeps them all.
    out[0, chosen, 0] = (np.arange(above) % 10 + 0.5) * size / 10
    out[0, chosen, 1] = size * 0.2 + (np.arange(above) // 10 % 10 + 0.5) * size * 0.06
    out[0, chosen, 2] = size / 12
    out[0, chosen, 3] = size * 0.05
    if clusters:
        group = np.arange(above) % clusters
        out[0, chosen, 0] = (group + 0.5) * size / clusters + rng.uniform(-2, 2, above)
        out[0, chosen, 1] = size / 2 + rng.uniform(-2, 2, above)
        out[0, chosen, 5:] = 0.01
        out[0, chosen, 5 + group] = 0.95
    return out


def null_detector(size=640, rows=25200, above=DETECTIONS_ABOVE_THRESHOLD, clusters=None):
    g = _Graph()
    mean = g.op("ReduceMean", ["images"], keepdims=0)
    zero = g.op("Mul", [mean, g.const(np.array(0, np.float32))])
    out = g.op("Add", [g.const(_valid_rows(rows, size, above, clusters)), zero])
    return _model(g, out, rows, size)


def classifier(size=224, classes=1000):
    """A convolutional classifier of realistic cost at 224 x 224 (about 1 GFLOP, between
    EfficientNet-B0 and ResNet-18), with global pooling and a fully connected layer."""
    g = _Graph()
    x = g.conv("images", 3, 32, 3, 2)  # 112
    x = g.conv(x, 32, 64, 3, 2)  # 56
    x = g.conv(x, 64, 64, 3, 1)
    x = g.conv(x, 64, 128, 3, 2)  # 28
    x = g.conv(x, 128, 128, 3, 1)
    x = g.conv(x, 128, 256, 3, 2)  # 14
    x = g.conv(x, 256, 256, 3, 1)
    x = g.conv(x, 256, 512, 3, 2)  # 7
    pooled = g.op("GlobalAveragePool", [x])
    flat = g.op("Flatten", [pooled])
    w = g.const((g.rng.standard_normal((classes, 512)) * 0.05).astype(np.float32))
    b = g.const(np.zeros(classes, np.float32))
    logits = g.op("Gemm", [flat, w, b], transB=1)
    model = helper.make_model(
        helper.make_graph(
            g.nodes,
            "bench_classifier",
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
            [helper.make_tensor_value_info(logits, TensorProto.FLOAT, [1, classes])],
            initializer=g.inits,
        ),
        opset_imports=[helper.make_opsetid("", 13)],
    )
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def yolo_like(size=640):
    g = _Graph()
    x = g.conv("images", 3, 32, 6, 2)  # 320
    x = g.conv(x, 32, 64, 3, 2)  # 160
    x = g.conv(x, 64, 64, 3, 1)
    x = g.conv(x, 64, 128, 3, 2)  # 80
    p3 = g.conv(g.conv(x, 128, 128, 3, 1), 128, 128, 3, 1)
    x = g.conv(p3, 128, 256, 3, 2)  # 40
    p4 = g.conv(g.conv(x, 256, 256, 3, 1), 256, 256, 3, 1)
    x = g.conv(p4, 256, 512, 3, 2)  # 20
    p5 = g.conv(g.conv(x, 512, 512, 3, 1), 512, 256, 1, 1)
    heads = []
    for feature, channels, grid in ((p3, 128, size // 8), (p4, 256, size // 16), (p5, 256, size // 32)):
        h = g.conv(feature, channels, 255, 1, 1, act=False)
        shape = g.const(np.array([1, 3, 85, grid * grid], np.int64))
        h = g.op("Reshape", [h, shape])
        h = g.op("Transpose", [h], perm=[0, 1, 3, 2])
        heads.append(g.op("Reshape", [h, g.const(np.array([1, 3 * grid * grid, 85], np.int64))]))
    raw = g.op("Concat", heads, axis=1)
    rows = 3 * ((size // 8) ** 2 + (size // 16) ** 2 + (size // 32) ** 2)
    # Valid outputs whatever the weights: sigmoid everything, scale boxes to pixels, and mask the
    # objectness so that a realistic number of rows passes the threshold.
    s = g.op("Sigmoid", [raw])
    scale = np.ones((1, 1, 85), np.float32)
    scale[0, 0, 0:2] = size
    scale[0, 0, 2:4] = size * 0.2
    mask = np.ones((1, rows, 85), np.float32)
    mask[0, :, 4] = 0.0
    mask[0, np.random.default_rng(2).choice(rows, DETECTIONS_ABOVE_THRESHOLD, replace=False), 4] = 1.0
    offset = np.zeros((1, rows, 85), np.float32)
    offset[0, :, 2:4] = 1.0  # widths and heights stay positive
    out = g.op("Add", [g.op("Mul", [g.op("Mul", [s, g.const(scale)]), g.const(mask)]), g.const(offset)])
    return _model(g, out, rows, size)


def _c3(g, x, c1, c2, n, shortcut=True):
    hidden = c2 // 2
    a = g.conv(x, c1, hidden, 1, 1)
    for _ in range(n):
        b = g.conv(g.conv(a, hidden, hidden, 1, 1), hidden, hidden, 3, 1)
        a = g.op("Add", [a, b]) if shortcut else b
    return g.conv(g.op("Concat", [a, g.conv(x, c1, hidden, 1, 1)], axis=1), 2 * hidden, c2, 1, 1)


def _sppf(g, x, c1, c2):
    hidden = c1 // 2
    a = g.conv(x, c1, hidden, 1, 1)
    pools = [a]
    for _ in range(3):
        pools.append(g.op("MaxPool", [pools[-1]], kernel_shape=[5, 5], strides=[1, 1], pads=[2, 2, 2, 2]))
    return g.conv(g.op("Concat", pools, axis=1), 4 * hidden, c2, 1, 1)


ANCHORS = [[(10, 13), (16, 30), (33, 23)], [(30, 61), (62, 45), (59, 119)], [(116, 90), (156, 198), (373, 326)]]


def yolov5s(size=640, classes=80, objectness_bias=-4.0, head_gain=40.0):
    """YOLOv5s v6 at `size`: backbone, SPPF, PAN neck and Detect head, outputs [1, N, 5 + classes].

    Random weights fade or explode through the blocks; the stack gain and a stronger head keep the
    head's logits spread as a trained model's are, and with the objectness bias about fifty rows
    of a camera-trap-like picture pass a 0.2 threshold at 640."""
    g = _Graph(gain=1.5)  # keeps activations from fading through the SiLUs, as trained weights do
    x = g.conv("images", 3, 32, 6, 2)  # P1/2 (the 6 x 6 stem)
    x = g.conv(x, 32, 64, 3, 2)  # P2/4
    x = _c3(g, x, 64, 64, 1)
    x = g.conv(x, 64, 128, 3, 2)  # P3/8
    p3 = _c3(g, x, 128, 128, 2)
    x = g.conv(p3, 128, 256, 3, 2)  # P4/16
    p4 = _c3(g, x, 256, 256, 3)
    x = g.conv(p4, 256, 512, 3, 2)  # P5/32
    x = _sppf(g, _c3(g, x, 512, 512, 1), 512, 512)
    h10 = g.conv(x, 512, 256, 1, 1)
    up = g.op("Resize", [h10, "", g.const(np.array([1, 1, 2, 2], np.float32))], mode="nearest")
    x = _c3(g, g.op("Concat", [up, p4], axis=1), 512, 256, 1, shortcut=False)
    h14 = g.conv(x, 256, 128, 1, 1)
    up = g.op("Resize", [h14, "", g.const(np.array([1, 1, 2, 2], np.float32))], mode="nearest")
    out3 = _c3(g, g.op("Concat", [up, p3], axis=1), 256, 128, 1, shortcut=False)
    x = g.op("Concat", [g.conv(out3, 128, 128, 3, 2), h14], axis=1)
    out4 = _c3(g, x, 256, 256, 1, shortcut=False)
    x = g.op("Concat", [g.conv(out4, 256, 256, 3, 2), h10], axis=1)
    out5 = _c3(g, x, 512, 512, 1, shortcut=False)
    out, rows, per_row = _detect(
        g, ((out3, 128), (out4, 256), (out5, 512)), ANCHORS, size, classes, objectness_bias, head_gain
    )
    model = helper.make_model(
        helper.make_graph(
            g.nodes,
            "yolov5s",
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
            [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, rows, per_row])],
            initializer=g.inits,
        ),
        opset_imports=[helper.make_opsetid("", 13)],
    )
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _detect(g, features, anchors, size, classes, objectness_bias, head_gain):
    """The Detect head over `features` ((tensor, channels) at strides 8, 16, 32, ...): a 1 x 1
    convolution per level, sigmoid, the grid and anchor decoding into pixels; returns the
    [1, rows, 5 + classes] output's name, rows and row length."""
    per_row = 5 + classes
    heads = []
    for level, (feature, channels) in enumerate(features):
        stride = 8 * 2**level
        grid = size // stride
        w = (g.rng.standard_normal((3 * per_row, channels, 1, 1)) * head_gain / np.sqrt(channels)).astype(np.float32)
        bias = np.zeros((3, per_row), np.float32)
        bias[:, 4] = objectness_bias
        bias[:, 5:] = -2.0
        y = g.name("detect")
        g.nodes.append(helper.make_node("Conv", [feature, g.const(w), g.const(bias.reshape(-1))], [y]))
        y = g.op("Reshape", [y, g.const(np.array([1, 3, per_row, grid, grid], np.int64))])
        y = g.op("Sigmoid", [g.op("Transpose", [y], perm=[0, 1, 3, 4, 2])])  # [1, 3, gy, gx, per_row]
        gy, gx = np.meshgrid(np.arange(grid), np.arange(grid), indexing="ij")
        cells = np.stack([gx, gy], -1).reshape(1, 1, grid, grid, 2).astype(np.float32) - 0.5
        level_anchors = np.array(anchors[level], np.float32).reshape(1, 3, 1, 1, 2)
        xy = g.op(
            "Slice",
            [y, g.const(np.array([0], np.int64)), g.const(np.array([2], np.int64)), g.const(np.array([4], np.int64))],
        )
        wh = g.op(
            "Slice",
            [y, g.const(np.array([2], np.int64)), g.const(np.array([4], np.int64)), g.const(np.array([4], np.int64))],
        )
        rest = g.op(
            "Slice",
            [
                y,
                g.const(np.array([4], np.int64)),
                g.const(np.array([per_row], np.int64)),
                g.const(np.array([4], np.int64)),
            ],
        )
        xy = g.op(
            "Mul",
            [g.op("Add", [g.op("Mul", [xy, g.const(np.float32(2))]), g.const(cells)]), g.const(np.float32(stride))],
        )
        wh = g.op(
            "Mul",
            [
                g.op("Pow", [g.op("Mul", [wh, g.const(np.float32(2))]), g.const(np.float32(2))]),
                g.const(level_anchors),
            ],
        )
        # Keeps a box's size positive where the sigmoid underflows, as a trained model's never does.
        wh = g.op("Max", [wh, g.const(np.float32(1e-3))])
        y = g.op("Concat", [xy, wh, rest], axis=4)
        heads.append(g.op("Reshape", [y, g.const(np.array([1, 3 * grid * grid, per_row], np.int64))]))
    rows = 3 * sum((size // (8 * 2**level)) ** 2 for level in range(len(features)))
    return g.op("Concat", heads, axis=1), rows, per_row


ANCHORS_P6 = [
    [(19, 27), (44, 40), (38, 94)],
    [(96, 68), (86, 152), (180, 137)],
    [(140, 301), (303, 264), (238, 542)],
    [(436, 615), (739, 380), (925, 792)],
]


def yolov5_p6(size=1280, classes=3, depth=1.33, width=1.25, gain=1.3, objectness_bias=-4.8, head_gain=80.0):
    """The YOLOv5 v6 P6 layer graph (the x6 family at depth 1.33 and width 1.25, the size of the
    camera-trap detectors users run: about 140 M parameters and 830 GFLOPs at 1280): backbone to
    P6/64 with C3 blocks and SPPF, the PAN neck over four levels, and the Detect head at strides 8,
    16, 32 and 64; random weights, outputs [1, N, 5 + classes] as yolov5s. Through the deeper stack
    the activations fade or explode within a narrow band of gains; these keep them spread, and
    about a hundred rows of a camera-trap-like picture pass a 0.2 threshold at 1280."""

    def c(channels):  # channels scaled by the width, to a multiple of 8
        return int(np.ceil(channels * width / 8) * 8)

    def n(blocks):  # bottlenecks of a C3 scaled by the depth
        return max(round(blocks * depth), 1)

    def up(x):
        return g.op("Resize", [x, "", g.const(np.array([1, 1, 2, 2], np.float32))], mode="nearest")

    def cat(*xs):
        return g.op("Concat", list(xs), axis=1)

    g = _Graph(gain=gain)
    x = g.conv("images", 3, c(64), 6, 2)  # P1/2
    x = g.conv(x, c(64), c(128), 3, 2)  # P2/4
    x = _c3(g, x, c(128), c(128), n(3))
    x = g.conv(x, c(128), c(256), 3, 2)  # P3/8
    p3 = _c3(g, x, c(256), c(256), n(6))
    x = g.conv(p3, c(256), c(512), 3, 2)  # P4/16
    p4 = _c3(g, x, c(512), c(512), n(9))
    x = g.conv(p4, c(512), c(768), 3, 2)  # P5/32
    p5 = _c3(g, x, c(768), c(768), n(3))
    x = g.conv(p5, c(768), c(1024), 3, 2)  # P6/64
    x = _sppf(g, _c3(g, x, c(1024), c(1024), n(3)), c(1024), c(1024))
    h12 = g.conv(x, c(1024), c(768), 1, 1)
    x = _c3(g, cat(up(h12), p5), 2 * c(768), c(768), n(3), shortcut=False)
    h16 = g.conv(x, c(768), c(512), 1, 1)
    x = _c3(g, cat(up(h16), p4), 2 * c(512), c(512), n(3), shortcut=False)
    h20 = g.conv(x, c(512), c(256), 1, 1)
    out3 = _c3(g, cat(up(h20), p3), 2 * c(256), c(256), n(3), shortcut=False)  # P3/8, small
    out4 = _c3(g, cat(g.conv(out3, c(256), c(256), 3, 2), h20), 2 * c(256), c(512), n(3), shortcut=False)
    out5 = _c3(g, cat(g.conv(out4, c(512), c(512), 3, 2), h16), 2 * c(512), c(768), n(3), shortcut=False)
    out6 = _c3(g, cat(g.conv(out5, c(768), c(768), 3, 2), h12), 2 * c(768), c(1024), n(3), shortcut=False)
    features = ((out3, c(256)), (out4, c(512)), (out5, c(768)), (out6, c(1024)))
    out, rows, per_row = _detect(g, features, ANCHORS_P6, size, classes, objectness_bias, head_gain)
    model = helper.make_model(
        helper.make_graph(
            g.nodes,
            "yolov5_p6",
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
            [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, rows, per_row])],
            initializer=g.inits,
        ),
        opset_imports=[helper.make_opsetid("", 13)],
    )
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def size_of(model):
    """(parameters, GFLOPs of one run): the initializers' elements, and two operations per
    multiply-add of every convolution at the shapes ONNX's shape inference gives."""
    parameters = sum(int(np.prod(t.dims)) for t in model.graph.initializer)
    inferred = onnx.shape_inference.infer_shapes(model)
    shapes = {
        v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
        for v in list(inferred.graph.value_info) + list(inferred.graph.output)
    }
    weights = {t.name: list(t.dims) for t in model.graph.initializer}
    flops = 0
    for node in model.graph.node:
        if node.op_type == "Conv":
            cout, cin, kh, kw = weights[node.input[1]]
            out = shapes[node.output[0]]
            flops += 2 * cout * cin * kh * kw * out[2] * out[3]
    return parameters, flops / 1e9


MANIFEST = """\
[model]
id = "{id}"
format = "onnx"
file = "model.onnx"

[preprocessing]
method = "letterbox"
input_size = [{size}, {size}]
layout = "nchw"
normalization = "unit"

[inference]
strategy = "single"

[postprocessing]
method = "megadet_v5a"
confidence_threshold = 0.2
"""


CLASSIFIER_MANIFEST = """\
[model]
id = "{id}"
format = "onnx"
file = "model.onnx"

[preprocessing]
method = "resize"
input_size = [{size}, {size}]
layout = "nchw"
normalization = "imagenet"

[inference]
strategy = "single"

[postprocessing]
method = "softmax"
"""


def write_model_dir(root, name, model, size=640, manifest=MANIFEST):
    folder = root / name
    folder.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(folder / "model.onnx"))
    (folder / "manifest.toml").write_text(manifest.format(id=name, size=size))
    return folder / "model.onnx"


def cached_model_dir(name, build, size, manifest=MANIFEST, **params):
    """A models folder holding model `name`: build(**params) saved with its manifest. Built once
    and kept in CACHE; built again when this file or the parameters change (a large graph takes
    seconds to build and hundreds of megabytes to write)."""
    key = hashlib.sha256(Path(__file__).read_bytes() + repr(sorted(params.items())).encode()).hexdigest()[:16]
    root = CACHE / f"{name}-{key}"
    folder = root / name
    if not (folder / "model.onnx").exists():
        for stale in CACHE.glob(f"{name}-*"):  # earlier builds
            shutil.rmtree(stale)
        folder.mkdir(parents=True)
        (folder / "manifest.toml").write_text(manifest.format(id=name, size=size))
        partial = folder / f"model.onnx.{os.getpid()}.partial"
        onnx.save(build(**params), str(partial))
        partial.replace(folder / "model.onnx")
    return root
