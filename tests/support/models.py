"""Synthetic ONNX models built at test time with the onnx package.

Every model takes one input "images" of shape [1, 3, H, W] and reads it, so ONNX Runtime runs a
real graph; outputs are either constants (to drive the decoders) or computed from the input (to
observe the preprocessing end to end).
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 14


def _finish(nodes, outputs, initializers, input_hw, name="synthetic"):
    h, w = input_hw
    graph = helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, h, w])],
        outputs,
        initializer=initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _zero_from_input(nodes, initializers, intermediate_channels=0):
    """A scalar 0 that depends on the input, so the input is genuinely consumed; with
    `intermediate_channels`, through a 3 x 3 convolution into that many channels first, so that a
    run holds an intermediate tensor of that many planes of the input's size (and `quantize` has a
    convolution to quantize)."""
    initializers.append(numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero_scale"))
    source = "images"
    if intermediate_channels:
        weights = np.random.default_rng(0).normal(0, 0.5, (intermediate_channels, 3, 3, 3)).astype(np.float32)
        initializers.append(numpy_helper.from_array(weights, "wide_weights"))
        nodes.append(helper.make_node("Conv", ["images", "wide_weights"], ["wide"], pads=[1, 1, 1, 1]))
        source = "wide"
    nodes.append(helper.make_node("ReduceMean", [source], ["input_mean"], keepdims=0))
    nodes.append(helper.make_node("Mul", ["input_mean", "zero_scale"], ["input_zero"]))
    return "input_zero"


def constant_outputs(
    arrays, input_hw=(64, 64), names=None, output_dims=None, convolution=False, intermediate_channels=0
):
    """Outputs equal to the given arrays (plus 0 x mean(input), see _zero_from_input; `convolution`
    is a convolution into 4 channels).

    With `output_dims`, an output's declared dimensions may be symbolic (strings): its shape is then
    computed at run time, so ONNX Runtime cannot infer it and reports the declared dimensions.
    """
    nodes, initializers, outputs = [], [], []
    zero = _zero_from_input(nodes, initializers, intermediate_channels or (4 if convolution else 0))
    names = names or [f"output{i}" for i in range(len(arrays))]
    for i, (name, array) in enumerate(zip(names, arrays)):
        array = np.asarray(array, dtype=np.float32)
        dims = output_dims[i] if output_dims else list(array.shape)
        if any(isinstance(d, str) for d in dims):
            # Reshape by a shape tensor that depends on the input: the output shape is unknown
            # until the model runs.
            initializers.append(numpy_helper.from_array(array.reshape(-1), f"flat{i}"))
            initializers.append(numpy_helper.from_array(np.array(array.shape, dtype=np.int64), f"shape{i}"))
            nodes.append(helper.make_node("Cast", [zero], [f"zero_int{i}"], to=TensorProto.INT64))
            nodes.append(helper.make_node("Add", [f"shape{i}", f"zero_int{i}"], [f"runtime_shape{i}"]))
            nodes.append(helper.make_node("Reshape", [f"flat{i}", f"runtime_shape{i}"], [f"reshaped{i}"], allowzero=1))
            nodes.append(helper.make_node("Add", [f"reshaped{i}", zero], [name]))
        else:
            initializers.append(numpy_helper.from_array(array, f"const{i}"))
            nodes.append(helper.make_node("Add", [f"const{i}", zero], [name]))
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, dims))
    return _finish(nodes, outputs, initializers, input_hw)


def heatmap_from_input(input_hw, classes=1, pool=1, with_cls=True, channel=0, cls_map=None):
    """loc_map = one input channel (optionally average-pooled by `pool`); cls_map = ones, or the
    given constant array."""
    h, w = input_hw
    nodes, initializers = [], []
    initializers.append(numpy_helper.from_array(np.array([channel], dtype=np.int64), "start"))
    initializers.append(numpy_helper.from_array(np.array([channel + 1], dtype=np.int64), "end"))
    initializers.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axis"))
    nodes.append(helper.make_node("Slice", ["images", "start", "end", "axis"], ["plane"]))
    if pool > 1:
        nodes.append(
            helper.make_node("AveragePool", ["plane"], ["loc_map"], kernel_shape=[pool, pool], strides=[pool, pool])
        )
    else:
        nodes.append(helper.make_node("Identity", ["plane"], ["loc_map"]))
    gh, gw = h // pool, w // pool
    outputs = [helper.make_tensor_value_info("loc_map", TensorProto.FLOAT, [1, 1, gh, gw])]
    if with_cls:
        zero = _zero_from_input(nodes, initializers)
        constant = np.ones((1, classes, gh, gw), np.float32) if cls_map is None else np.asarray(cls_map, np.float32)
        initializers.append(numpy_helper.from_array(constant, "class_scores"))
        nodes.append(helper.make_node("Add", ["class_scores", zero], ["cls_map"]))
        outputs.append(helper.make_tensor_value_info("cls_map", TensorProto.FLOAT, list(constant.shape)))
    return _finish(nodes, outputs, initializers, input_hw)


def input_statistics(input_hw):
    """[1, 6] output: the mean of each input plane, then each plane's value at the top-left corner.

    Lets a test read back what the preprocessing put into the tensor.
    """
    nodes, initializers = [], []
    nodes.append(helper.make_node("ReduceMean", ["images"], ["means4"], axes=[2, 3], keepdims=0))
    initializers.append(numpy_helper.from_array(np.array([0, 0], dtype=np.int64), "s0"))
    initializers.append(numpy_helper.from_array(np.array([1, 1], dtype=np.int64), "s1"))
    initializers.append(numpy_helper.from_array(np.array([2, 3], dtype=np.int64), "axes"))
    nodes.append(helper.make_node("Slice", ["images", "s0", "s1", "axes"], ["corner4"]))
    initializers.append(numpy_helper.from_array(np.array([1, 3], dtype=np.int64), "shape13"))
    nodes.append(helper.make_node("Reshape", ["corner4", "shape13"], ["corner"]))
    nodes.append(helper.make_node("Concat", ["means4", "corner"], ["stats"], axis=1))
    outputs = [helper.make_tensor_value_info("stats", TensorProto.FLOAT, [1, 6])]
    return _finish(nodes, outputs, initializers, input_hw)


def save(model, path):
    onnx.save(model, str(path))
    return path


def colour_classifier(input_hw=(32, 32), scale=20.0):
    """Logits [1, 3] = scale x the mean of each input plane: the dominant colour wins."""
    nodes, initializers = [], []
    nodes.append(helper.make_node("ReduceMean", ["images"], ["means"], axes=[2, 3], keepdims=0))
    initializers.append(numpy_helper.from_array(np.array(scale, dtype=np.float32), "scale"))
    nodes.append(helper.make_node("Mul", ["means", "scale"], ["logits"]))
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 3])]
    return _finish(nodes, outputs, initializers, input_hw)


def conv_colour_classifier(input_hw=(32, 32), scale=20.0):
    """The colour classifier through a convolution: a 3 x 3 convolution that passes each plane on
    (scaled), a ReLU, then each plane's mean as its logit. A graph with something to quantize."""
    weights = np.zeros((3, 3, 3, 3), np.float32)
    for c in range(3):
        weights[c, c] = scale / 9
    initializers = [
        numpy_helper.from_array(weights, "conv_w"),
        numpy_helper.from_array(np.zeros(3, np.float32), "conv_b"),
    ]
    nodes = [
        helper.make_node("Conv", ["images", "conv_w", "conv_b"], ["planes"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["planes"], ["active"]),
        helper.make_node("ReduceMean", ["active"], ["logits"], axes=[2, 3], keepdims=0),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 3])]
    return _finish(nodes, outputs, initializers, input_hw)


def pixels_as_logits(input_hw):
    """[1, 3 H W + 1] logits: the input tensor flattened plane by plane, then a constant 0. Under
    softmax each pixel's value comes back exactly as ln(p / p_last), so a test can read the whole
    preprocessed tensor through a classifier."""
    h, w = input_hw
    initializers = [
        numpy_helper.from_array(np.array([1, 3 * h * w], dtype=np.int64), "flat_shape"),
        numpy_helper.from_array(np.zeros((1, 1), dtype=np.float32), "zero_logit"),
    ]
    nodes = [
        helper.make_node("Reshape", ["images", "flat_shape"], ["flat"]),
        helper.make_node("Concat", ["flat", "zero_logit"], ["logits"], axis=1),
    ]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 3 * h * w + 1])]
    return _finish(nodes, outputs, initializers, input_hw)


def bright_square_locator(input_hw, level=0.5):
    """A yolo_e2e detector of the one bright square of its input: [1, 1, 6] = the bounding box (in
    input pixels) of the pixels whose red value is above `level`, score 1 and class 0; score 0 when
    there are none. Lets a test see where a picture's bright square is after the preprocessing."""
    h, w = input_hw
    big = float(max(h, w) * 4)
    initializers = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "red_start"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "red_end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "channel_axis"),
        numpy_helper.from_array(np.array(level, dtype=np.float32), "level"),
        numpy_helper.from_array(np.arange(w, dtype=np.float32), "columns"),
        numpy_helper.from_array(np.arange(h, dtype=np.float32), "rows"),
        numpy_helper.from_array(np.array(big, dtype=np.float32), "big"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
        numpy_helper.from_array(np.array([0.0], dtype=np.float32), "class0"),
        numpy_helper.from_array(np.array([1, 1, 6], dtype=np.int64), "row_shape"),
    ]
    nodes = [
        helper.make_node("Slice", ["images", "red_start", "red_end", "channel_axis"], ["red"]),
        helper.make_node("Greater", ["red", "level"], ["bright_bool"]),
        helper.make_node("Cast", ["bright_bool"], ["bright"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMax", ["bright"], ["in_column"], axes=[0, 1, 2], keepdims=0),  # [W]
        helper.make_node("ReduceMax", ["bright"], ["in_row"], axes=[0, 1, 3], keepdims=0),  # [H]
        helper.make_node("ReduceMax", ["bright"], ["found"], axes=[0, 1, 2, 3], keepdims=1),
    ]

    def low_high(mask, index, name):
        nodes.extend(
            [
                helper.make_node("Mul", [mask, index], [f"{name}_at"]),
                helper.make_node("ReduceMax", [f"{name}_at"], [f"{name}_high"], keepdims=1),
                helper.make_node("Sub", ["one", mask], [f"{name}_off"]),
                helper.make_node("Mul", [f"{name}_off", "big"], [f"{name}_far"]),
                helper.make_node("Add", [f"{name}_at", f"{name}_far"], [f"{name}_pushed"]),
                helper.make_node("ReduceMin", [f"{name}_pushed"], [f"{name}_low"], keepdims=1),
                helper.make_node("Add", [f"{name}_high", "one"], [f"{name}_end"]),
            ]
        )

    low_high("in_column", "columns", "x")
    low_high("in_row", "rows", "y")
    nodes += [
        helper.make_node("Reshape", ["found", "red_end"], ["score"]),
        # Without a square the box is [big, big, 1, 1] with score 0: never kept, never decoded.
        helper.make_node("Concat", ["x_low", "y_low", "x_end", "y_end", "score", "class0"], ["box"], axis=0),
        helper.make_node("Reshape", ["box", "row_shape"], ["output0"]),
    ]
    outputs = [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 1, 6])]
    return _finish(nodes, outputs, initializers, input_hw)


def heatmap_after_work(input_hw, matmuls=24, size=256):
    """heatmap_from_input's outputs (one input channel as loc_map, cls_map of ones), each plus 0
    times the mean of `matmuls` chained products of `size` x `size` matrices that depend on the
    input: a run that takes milliseconds, so that runs which must not overlap would be seen to."""
    model = heatmap_from_input(input_hw)
    graph = model.graph
    nodes, initializers = [], []
    initializers.append(numpy_helper.from_array(np.eye(size, dtype=np.float32), "work_matrix"))
    initializers.append(numpy_helper.from_array(np.array(0.0, dtype=np.float32), "work_zero_scale"))
    nodes.append(helper.make_node("ReduceMean", ["images"], ["work_mean"], keepdims=0))
    nodes.append(helper.make_node("Add", ["work_matrix", "work_mean"], ["work0"]))
    for i in range(matmuls):
        nodes.append(helper.make_node("MatMul", [f"work{i}", "work_matrix"], [f"work{i + 1}"]))
    nodes.append(helper.make_node("ReduceMean", [f"work{matmuls}"], ["work_total"], keepdims=0))
    nodes.append(helper.make_node("Mul", ["work_total", "work_zero_scale"], ["work_zero"]))
    # The outputs are renamed inside and given back their names after the work is added.
    for output in graph.output:
        for node in graph.node:
            node.output[:] = [f"{o}_before_work" if o == output.name else o for o in node.output]
            node.input[:] = [f"{o}_before_work" if o == output.name else o for o in node.input]
        nodes.append(helper.make_node("Add", [f"{output.name}_before_work", "work_zero"], [output.name]))
    graph.node.extend(nodes)
    graph.initializer.extend(initializers)
    onnx.checker.check_model(model)
    return model
