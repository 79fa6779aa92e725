"""Detector models for the benchmarks, built with the onnx package.

- null: reads the input and writes constant valid detections (ONNX Runtime's own cost is ~nothing):
  a hundred rows over the threshold in five tight groups, so five detections per picture;
- yolo_like: a convolutional detector of about the work of YOLOv5s at 640 x 640 with three
  detection heads ([1, 25200, 85] like YOLOv5), its objectness masked so that about a hundred rows
  pass the threshold, as in a real picture.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DETECTIONS_ABOVE_THRESHOLD = 100


class _Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0
        self.rng = np.random.default_rng(0)

    def name(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def const(self, value, prefix="c"):
        name = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def conv(self, x, cin, cout, k, stride, act=True):
        w = self.const((self.rng.standard_normal((cout, cin, k, k)) * (1.0 / np.sqrt(cin * k * k))).astype(np.float32))
        b = self.const(np.zeros(cout, np.float32))
        y = self.name("conv")
        self.nodes.append(helper.make_node("Conv", [x, w, b], [y], kernel_shape=[k, k], strides=[stride, stride],
                                           pads=[(k - 1) // 2] * 4))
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
        helper.make_graph(graph.nodes, "bench", [helper.make_tensor_value_info("images", TensorProto.FLOAT,
                                                                              [1, 3, size, size])],
                          [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, rows, 85])],
                          initializer=graph.inits),
        opset_imports=[helper.make_opsetid("", 13)])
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
    x = g.conv("images", 3, 32, 3, 2)    # 112
    x = g.conv(x, 32, 64, 3, 2)          # 56
    x = g.conv(x, 64, 64, 3, 1)
    x = g.conv(x, 64, 128, 3, 2)         # 28
    x = g.conv(x, 128, 128, 3, 1)
    x = g.conv(x, 128, 256, 3, 2)        # 14
    x = g.conv(x, 256, 256, 3, 1)
    x = g.conv(x, 256, 512, 3, 2)        # 7
    pooled = g.op("GlobalAveragePool", [x])
    flat = g.op("Flatten", [pooled])
    w = g.const((g.rng.standard_normal((classes, 512)) * 0.05).astype(np.float32))
    b = g.const(np.zeros(classes, np.float32))
    logits = g.op("Gemm", [flat, w, b], transB=1)
    model = helper.make_model(
        helper.make_graph(g.nodes, "bench_classifier",
                          [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
                          [helper.make_tensor_value_info(logits, TensorProto.FLOAT, [1, classes])],
                          initializer=g.inits),
        opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def yolo_like(size=640):
    g = _Graph()
    x = g.conv("images", 3, 32, 6, 2)          # 320
    x = g.conv(x, 32, 64, 3, 2)                # 160
    x = g.conv(x, 64, 64, 3, 1)
    x = g.conv(x, 64, 128, 3, 2)               # 80
    p3 = g.conv(g.conv(x, 128, 128, 3, 1), 128, 128, 3, 1)
    x = g.conv(p3, 128, 256, 3, 2)             # 40
    p4 = g.conv(g.conv(x, 256, 256, 3, 1), 256, 256, 3, 1)
    x = g.conv(p4, 256, 512, 3, 2)             # 20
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
