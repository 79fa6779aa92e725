"""`quantize`: an int8 copy of a picture model, calibrated on the user's own pictures and checked
against the original on pictures of the same folder it was not calibrated on.

The copy is a new model folder beside the original: its manifest (the original's, with the new id
and file), its labels, and the ONNX file quantized statically by ONNX Runtime's quantization tools
(QDQ, int8 weights per channel, uint8 activations; the convolutions and the operators between them,
the head left in float; the input of the fixed shape the engine feeds). The calibration pictures
go through the engine's own preprocessing (`PyEngine._model_input`), so the ranges are those of the
tensors the model is fed in a run. Every `HOLD_OUT`-th picture, in the order of the pictures' paths,
is held out of the calibration (the last one when there are fewer); on those the original and the
copy run through the engine, and the agreement is written beside the copy (`agreement.json`).

The folder is written under a hidden name in the model directory and renamed into place once
whole, so no half-written model folder is ever listed as a model.
"""

import contextlib
import io
import json
import logging
import math
import os
import re
import shutil
import tempfile
import tomllib
from pathlib import Path
from typing import Callable, Optional

from . import inputs

HOLD_OUT = 4  # every 4th picture is held out of the calibration
REQUIRED_AGREEMENT = 0.98  # recall of the original's detections, or top-1 agreement of a classifier
MATCH_IOU = 0.9  # a detection of the copy matches one of the original's of its class at this IoU
AGREEMENT_FILE = "agreement.json"
EXTRA = "pip install 'velmora_engine[quantize]'"
# uint8 activations with int8 weights: the pair ONNX Runtime's x86 kernels multiply with VNNI
# (vpdpbusd takes unsigned by signed bytes); int8 activations there go through a slower path.
#
# The operators quantized: the convolutions and what lies between them in a convolutional body
# (YOLOv8's SiLU is a Sigmoid and a Mul; residual Adds; the Split and Concat of its blocks; pooling
# and upsampling). With the convolutions alone the copy converts into and out of int8 around every
# one of them and runs the activations in float: measured on the trained YOLOv8n at 320 (a bare
# run on 2 threads), 1.2x the f32 model's speed against 1.5-1.7x with these. Where ONNX Runtime's
# CPU kernels have no uint8 form of one, it runs in float between a DequantizeLinear and a
# QuantizeLinear: a conversion more, its output rounded to uint8 as the others'.
OPERATORS = ["Conv", "Sigmoid", "Mul", "Add", "Concat", "Split", "MaxPool", "Resize", "Relu", "Clip", "LeakyRelu"]
QUANTIZATION = {
    "tool": "onnxruntime.quantization.quantize_static",
    "format": "QDQ",
    "operators": OPERATORS,
    "kept_in_float": "the head: the last convolutions and what follows them (see head_nodes)",
    "input_shape": "fixed to the tensor the engine feeds",
    "weights": "int8, per channel",
    "activations": "uint8",
    "calibration": "percentile 99.999",
}
# The activation ranges: the 99.999th percentile of each tensor's values over the calibration
# pictures, which kept the trained detector's confidences closer to the original's than the
# extremes (min-max) did.
PERCENTILE = 99.999
REPORT_EVERY = 10  # a progress line every this many pictures


class Refused(Exception):
    """The quantization cannot start (bad arguments, a model it does not serve, no pictures)."""


def output_id_for(model_id: str, output_id: Optional[str]) -> str:
    chosen = output_id if output_id is not None else f"{model_id}-int8"
    if not chosen or chosen in (".", "..") or "/" in chosen or "\\" in chosen or "\0" in chosen:
        raise Refused(f"--output-id must be a folder name, not {chosen!r}")
    if chosen == model_id:
        raise Refused("--output-id must differ from --model: the original is never replaced")
    return chosen


def split(pictures: list) -> tuple[list, list]:
    """(calibration, held out): every HOLD_OUT-th picture held out, at least one."""
    held = set(range(HOLD_OUT - 1, len(pictures), HOLD_OUT)) or {len(pictures) - 1}
    return [p for i, p in enumerate(pictures) if i not in held], [pictures[i] for i in sorted(held)]


def head_nodes(graph) -> list[str]:
    """The names of the nodes kept in float: the head of the network. Those are the nodes from which
    a model output is reached through no convolution (the decoding of boxes and scores), and the
    convolutions that start such paths from the body (the last ones, which make the raw box and
    class values). Those values are decoded into the confidences the threshold cuts: quantized, a
    class logit spanning some 25 units moves in steps of about 0.1 over uint8, which on the trained
    YOLOv8n moved confidences in steps of 0.016 and lost detections near the threshold. A
    convolution that takes values these nodes made (YOLOv8's distribution-to-box convolution, over
    softmax probabilities in [0, 1]) is quantized all the same: in float it makes ONNX Runtime run
    the softmax before it in a layout eight times slower, which cost the copy a fifth of its
    speed, while its boxes stayed within a pixel of the original's in int8.

    A network whose only convolutions are its last has no body: its convolutions are quantized,
    and the rest of its head kept in float. `graph` has named nodes in topological order."""
    outputs = {o.name for o in graph.output}
    consumers: dict[str, list] = {}
    for node in graph.node:
        for name in node.input:
            consumers.setdefault(name, []).append(node)
    tail: set[str] = set()
    for node in reversed(graph.node):  # a node's consumers come after it
        if any(
            name in outputs or any(c.op_type != "Conv" and c.name in tail for c in consumers.get(name, ()))
            for name in node.output
        ):
            tail.add(node.name)
    made_by = {name: node.name for node in graph.node for name in node.output}
    after: set[str] = set()  # the nodes that take values the head's nodes made, directly or not
    for node in graph.node:
        if any(made_by.get(name) in tail or made_by.get(name) in after for name in node.input):
            after.add(node.name)
    kept = [
        node.name for node in graph.node if node.name in tail and not (node.op_type == "Conv" and node.name in after)
    ]
    convolutions = {node.name for node in graph.node if node.op_type == "Conv"}
    if convolutions - set(kept):
        return kept
    return [name for name in kept if name not in convolutions]


def prepared(onnx, path: Path, input_name: str, shape: tuple):
    """The model to quantize: the original with every node named (the exclusions are by name) and
    its input of the fixed shape the engine feeds it. OpenVINO compiles a model of fixed shape into
    its int8 kernels; with the original's free dimensions the copy ran there no faster than the f32
    model (measured on the trained YOLOv8n: 0.9-1.1x, fixed: 1.4-1.6x). The engine feeds a
    single-shot picture model one tensor of its manifest's input size, so the copy loses nothing."""
    from onnxruntime.tools import onnx_model_utils

    model = onnx.load(str(path))
    names = {node.name for node in model.graph.node if node.name}
    for i, node in enumerate(model.graph.node):
        if not node.name:
            name, n = f"{node.op_type}_{i}", 0
            while name in names:
                n += 1
                name = f"{node.op_type}_{i}_{n}"
            node.name = name
            names.add(name)
    try:
        onnx_model_utils.make_input_shape_fixed(model.graph, input_name, list(shape))
    except ValueError as error:
        raise Refused(
            f"the model's input {input_name} does not take the engine's tensor {list(shape)}: {error}"
        ) from None
    return model


# ONNX Runtime's calibrator keeps every calibrated tensor of a run as an output, then histograms
# them: measured on a YOLOv5x6-class graph at 1280, 5.7 GiB of such tensors a run took the process
# past 23 GiB. The estimate of what calibration needs is that many times the calibrated values.
CALIBRATION_MEMORY_FACTOR = 5


def calibration_bytes(onnx, model, operators: list[str]) -> int:
    """About the memory calibration takes: the bytes of the tensors that nodes of `operators` read
    or write in one run (their shapes fixed by the model's fixed input), times the factor above."""
    inferred = onnx.shape_inference.infer_shapes(model)
    sizes = {}
    for info in [*inferred.graph.value_info, *inferred.graph.output, *inferred.graph.input]:
        dims = [d.dim_value for d in info.type.tensor_type.shape.dim]
        if dims and all(d > 0 for d in dims):
            sizes[info.name] = math.prod(dims) * 4
    touched = {t for node in inferred.graph.node if node.op_type in operators for t in [*node.input, *node.output]}
    return CALIBRATION_MEMORY_FACTOR * sum(sizes.get(t, 0) for t in touched)


def available_memory() -> Optional[int]:
    """The memory the system says is available now (MemAvailable), or None where it does not say."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


def operators_that_fit(onnx, model, model_id: str, say) -> list[str]:
    """The operators to quantize: all of OPERATORS where calibrating them fits in the memory
    available, else the convolutions alone (a slower copy) where those fit; refused otherwise."""
    available = available_memory()
    if available is None:
        return OPERATORS
    needed = calibration_bytes(onnx, model, OPERATORS)
    if needed <= available:
        return OPERATORS
    gib = 2**30
    convolutions = calibration_bytes(onnx, model, ["Conv"])
    if convolutions <= available:
        say(
            f"calibrating every operator of {model_id} at its input size would take about {needed / gib:.1f} GiB "
            f"of memory, {available / gib:.1f} GiB are available: quantizing its convolutions alone "
            f"(about {convolutions / gib:.1f} GiB; a slower copy)"
        )
        return ["Conv"]
    raise Refused(
        f"calibrating {model_id} at its input size takes about {convolutions / gib:.1f} GiB of memory even for "
        f"its convolutions alone, and {available / gib:.1f} GiB are available"
    )


def _libraries():
    """ONNX Runtime's quantization tools, which need the onnx package."""
    try:
        import onnx
        from onnxruntime import quantization
    except ImportError as error:
        raise Refused(f"quantize needs the onnx package ({error}); install it with {EXTRA}") from None
    return onnx, quantization


def derived_manifest(text: str, changes: dict) -> str:
    """The manifest `text` with `changes` made: {(table, key): value, or None to remove the key}.
    The other lines, comments included, are kept as written; the result is read back and must be
    the original with exactly these changes."""
    expected = tomllib.loads(text)
    for (table, key), value in changes.items():
        if value is None:
            expected.get(table, {}).pop(key, None)
        else:
            expected.setdefault(table, {})[key] = value
    lines = text.splitlines(keepends=True)
    out, table, written = [], None, set()
    pending = {k: v for k, v in changes.items() if v is not None}

    def add_pending(at_table):
        for (t, key), value in pending.items():
            if t == at_table and (t, key) not in written:
                out.append(f"{key} = {_toml_value(value)}\n")
                written.add((t, key))

    for line in lines:
        stripped = line.strip()
        if stripped.startswith("[") and not stripped.startswith("[["):
            add_pending(table)
            table = stripped[1:].split("]", 1)[0].strip()
            out.append(line)
            continue
        key = stripped.split("=", 1)[0].strip() if "=" in stripped and not stripped.startswith("#") else None
        if table is not None and key is not None and (table, key) in changes:
            value = changes[(table, key)]
            if value is not None:
                out.append(f"{key} = {_toml_value(value)}\n")
                written.add((table, key))
            continue
        out.append(line)
    if out and not out[-1].endswith("\n"):
        out[-1] += "\n"
    add_pending(table)
    result = "".join(out)
    if tomllib.loads(result) != expected:
        raise Refused("the manifest's [model] table is written in a form quantize does not rewrite")
    return result


def _toml_value(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return json.dumps(value, ensure_ascii=False)  # a TOML basic string


def _sha256(path: Path) -> str:
    import velmora_engine

    return velmora_engine.hash_file(str(path))


def readable(engine, model_id: str, pictures: list, unreadable: dict, say) -> list:
    """The pictures the engine makes an input of; the others go into `unreadable` with the reason."""
    import velmora_engine

    kept = []
    for n, (path, rel) in enumerate(pictures, 1):
        try:
            engine._model_input(model_id, path, exif_orientation="apply")
            kept.append((path, rel))
        except velmora_engine.VelmoraEngineError as error:
            unreadable[rel] = str(error)
        if n % REPORT_EVERY == 0 or n == len(pictures):
            say(f"reading: {n}/{len(pictures)} calibration pictures")
    return kept


class CalibrationPictures:
    """The calibration data ONNX Runtime's calibrator asks for (a CalibrationDataReader by its
    methods), in ranges (set_range): each picture's input tensor, made by the engine when asked, so
    that one picture's tensor and its model's intermediate values are held at a time."""

    def __init__(self, engine, model_id: str, pictures: list, input_name: str, say):
        self.engine, self.model_id, self.input_name, self.say = engine, model_id, input_name, say
        self.pictures = pictures
        self.at, self.end, self.done = 0, len(pictures), 0

    def __len__(self) -> int:
        return len(self.pictures)

    def set_range(self, start_index: int, end_index: int) -> None:
        self.at, self.end = start_index, min(end_index, len(self.pictures))

    def get_next(self):
        import numpy as np

        if self.at >= self.end:
            return None
        path, _ = self.pictures[self.at]
        self.at += 1
        values, shape = self.engine._model_input(self.model_id, path, exif_orientation="apply")
        self.done += 1
        if self.done % REPORT_EVERY == 0 or self.done == len(self.pictures):
            self.say(f"calibration: {self.done}/{len(self.pictures)} pictures")
        return {self.input_name: np.frombuffer(values, np.float32).reshape(shape)}


def _iou(a, b) -> float:
    inter_w = min(a.x_max, b.x_max) - max(a.x_min, b.x_min)
    inter_h = min(a.y_max, b.y_max) - max(a.y_min, b.y_min)
    inter = max(0.0, inter_w) * max(0.0, inter_h)
    union = (a.x_max - a.x_min) * (a.y_max - a.y_min) + (b.x_max - b.x_min) * (b.y_max - b.y_min) - inter
    return inter / union if union > 0 else 0.0


def matched_detections(original: list, quantized: list) -> list[tuple]:
    """(original, quantized) pairs of the same class at IoU >= MATCH_IOU, each detection in one pair
    at most, the closest boxes first."""
    candidates = sorted(
        (
            (-_iou(a.bbox, b.bbox), i, j)
            for i, a in enumerate(original)
            for j, b in enumerate(quantized)
            if a.label_id == b.label_id
        ),
    )
    pairs, used_a, used_b = [], set(), set()
    for negative_iou, i, j in candidates:
        if -negative_iou < MATCH_IOU:
            break
        if i not in used_a and j not in used_b:
            used_a.add(i)
            used_b.add(j)
            pairs.append((original[i], quantized[j]))
    return pairs


def agreement(engine, model_id: str, copy_id: str, kind: str, held: list, threshold: float, unreadable: dict, say):
    """How the copy agrees with the original on the held-out pictures."""
    import velmora_engine

    task = "classify" if kind == "classifier" else "detect"
    options = {"threshold": threshold} if task == "detect" else {}
    compared, total, matched, found, differences = 0, 0, 0, 0, []
    for n, (path, rel) in enumerate(held, 1):
        if n % REPORT_EVERY == 0 or n == len(held):
            say(f"check: {n}/{len(held)} held-out pictures")
        try:
            a = engine._process_file(task, path, model_id, exif_orientation="apply", **options)
        except velmora_engine.VelmoraEngineError as error:
            unreadable[rel] = str(error)
            continue
        b = engine._process_file(task, path, copy_id, exif_orientation="apply", **options)
        compared += 1
        if task == "detect":
            pairs = matched_detections(a.detections, b.detections)
            total += len(a.detections)
            found += len(b.detections)
            matched += len(pairs)
            differences += [abs(x.confidence - y.confidence) for x, y in pairs]
        else:
            total += 1
            top_a, top_b = a.classifications[0], b.classifications[0]
            if top_a.label_id == top_b.label_id:
                matched += 1
                differences.append(abs(top_a.confidence - top_b.confidence))
    result = {"pictures": compared}
    if task == "detect":
        result.update(
            threshold=threshold,
            match_iou=MATCH_IOU,
            detections={"original": total, "quantized": found, "matched": matched},
            recall=matched / total if total else None,
        )
        measure = result["recall"]
    else:
        result["top1_agreement"] = matched / total if total else None
        measure = result["top1_agreement"]
    result["confidence_difference"] = {
        "max": max(differences) if differences else None,
        "mean": math.fsum(differences) / len(differences) if differences else None,
    }
    result["required"] = REQUIRED_AGREEMENT
    result["passed"] = measure is not None and measure >= REQUIRED_AGREEMENT
    return result


def make(
    models: str,
    model_id: str,
    model_type: str,
    calibration: str,
    output_id: Optional[str] = None,
    threshold: float = 0.25,
    force: bool = False,
    say: Callable[[str], None] = print,
) -> dict:
    """Writes the int8 copy of `model_id` into `models`/`output_id` and returns its agreement (whose
    "passed" says whether it met the required agreement). Raises Refused for what cannot be done
    (before any work, but for calibration pictures none of which can be read), leaving nothing
    behind."""
    copy_id = output_id_for(model_id, output_id)
    if model_type.startswith("audio"):
        raise Refused(f"model {model_id} is a sound model ({model_type}): quantize serves picture models only")
    if not (0.0 <= threshold <= 1.0):
        raise Refused(f"--threshold must be between 0 and 1, got {threshold}")
    source = Path(models) / model_id
    manifest_text = (source / "manifest.toml").read_text(encoding="utf-8")
    manifest = tomllib.loads(manifest_text)
    if manifest.get("inference", {}).get("strategy") == "tiled":
        raise Refused(f"model {model_id} is run tile by tile: quantize serves single-shot models only")
    target = Path(models) / copy_id
    if os.path.lexists(target) and not force:
        raise Refused(f"{target} already exists; --force replaces it")
    if not os.path.isdir(calibration):
        raise Refused(f"--calibration {calibration} is not a folder")
    pictures = list(inputs.walk([calibration], inputs.PICTURES, (), (), say))
    if len(pictures) < 2:
        raise Refused(
            f"--calibration {calibration} holds {len(pictures)} picture{'' if len(pictures) == 1 else 's'} "
            f"({', '.join(inputs.PICTURES)}): quantize needs at least two, to calibrate on and to check on"
        )
    onnx, quantization = _libraries()
    import velmora_engine

    source_file = source / manifest["model"]["file"]
    try:
        graph = onnx.load(str(source_file), load_external_data=False).graph
    except Exception as error:  # a missing file, or one that is not an ONNX model
        raise Refused(f"cannot read the model file {source_file}: {error}") from None
    initialised = {t.name for t in graph.initializer}
    [input_name, *others] = [i.name for i in graph.input if i.name not in initialised] or [None]
    if input_name is None or others:
        raise Refused(f"model {model_id} has {1 + len(others) if input_name else 0} inputs: quantize needs one")
    if not any(node.op_type == "Conv" for node in graph.node):
        raise Refused(f"model {model_id} has no convolution: quantize makes int8 copies of a model's convolutions")

    calibrate, held = split(pictures)
    say(
        f"quantizing {model_id} into {copy_id}: calibrating on {len(calibrate)} pictures, "
        f"checking on {len(held)} held out (every {HOLD_OUT}th)"
    )
    engine = velmora_engine.PyEngine("cpu", models)
    _clear_stale_staging(Path(models), copy_id, say)
    staging = Path(tempfile.mkdtemp(prefix=f".{copy_id}.{os.getpid()}.", suffix=".partial", dir=models))
    try:
        os.chmod(staging, 0o777 & ~_umask())  # a model folder as any other, not mkdtemp's private one
        unreadable: dict[str, str] = {}
        calibrate = readable(engine, model_id, calibrate, unreadable, say)
        if not calibrate:
            raise Refused("none of the calibration pictures could be read:\n" + _named(unreadable))
        _, shape = engine._model_input(model_id, calibrate[0][0], exif_orientation="apply")
        model = prepared(onnx, source_file, input_name, shape)
        operators = operators_that_fit(onnx, model, model_id, say)
        onnx_name = f"{Path(manifest['model']['file']).stem}.int8.onnx"

        def quantized(method, options):
            attempt = onnx.ModelProto()
            attempt.CopyFrom(model)  # the quantizer may change what it is given
            with _quiet_quantizer():
                quantization.quantize_static(
                    attempt,
                    str(staging / onnx_name),
                    CalibrationPictures(engine, model_id, calibrate, input_name, say),
                    quant_format=quantization.QuantFormat.QDQ,
                    per_channel=True,
                    weight_type=quantization.QuantType.QInt8,
                    activation_type=quantization.QuantType.QUInt8,
                    op_types_to_quantize=operators,
                    nodes_to_exclude=head_nodes(model.graph),
                    calibrate_method=method,
                    # A picture at a time, its ranges merged into those of the pictures before.
                    extra_options=options,
                )

        try:
            quantized(
                quantization.CalibrationMethod.Percentile, {"CalibStridedMinMax": 1, "CalibPercentile": PERCENTILE}
            )
        except ValueError as error:
            # The percentile histograms cannot be made of a tensor whose values hardly vary (numpy:
            # "Too many bins for data range"); the range of the values calibrates it instead.
            if "bins" not in str(error):
                raise
            say("percentile calibration cannot take a tensor whose values hardly vary: calibrating by min-max")
            quantized(quantization.CalibrationMethod.MinMax, {"CalibStridedMinMax": 1})
        del model
        labels = manifest.get("labels", {}).get("file")
        if isinstance(labels, str):
            (staging / labels).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source / labels, staging / labels)
        model = manifest["model"]
        changes = {("model", "file"): onnx_name, ("model", "file_fp16"): None, ("model", "default"): None}
        if manifest.get("inference", {}).get("precision") == "fp16":
            changes[("inference", "precision")] = None  # the copy is made from the f32 file
        if "onnx_sha256" in model:
            changes[("model", "onnx_sha256")] = _sha256(staging / onnx_name)
        if "onnx_size_bytes" in model:
            changes[("model", "onnx_size_bytes")] = (staging / onnx_name).stat().st_size
        # Checked under its hidden name, then given the id it is listed by.
        (staging / "manifest.toml").write_text(
            derived_manifest(manifest_text, {**changes, ("model", "id"): staging.name}), encoding="utf-8"
        )
        say(f"checking {copy_id} against {model_id}")
        result = agreement(engine, model_id, staging.name, model_type, held, threshold, unreadable, say)
        result = {
            "model": model_id,
            "quantized": copy_id,
            "kind": "classifier" if model_type == "classifier" else "detector",
            "calibration_pictures": len(calibrate),
            "held_out_pictures": result.pop("pictures"),
            "held_out_rule": f"every {HOLD_OUT}th picture in the order of their paths, at least one",
            **result,
            "unreadable": dict(sorted(unreadable.items())),
            "quantization": {**QUANTIZATION, "operators": operators},
        }
        (staging / "manifest.toml").write_text(
            derived_manifest(manifest_text, {**changes, ("model", "id"): copy_id}), encoding="utf-8"
        )
        (staging / AGREEMENT_FILE).write_text(json.dumps(result, indent=2) + "\n", encoding="utf-8")
        _put_in_place(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    if unreadable:
        say(f"{len(unreadable)} picture{'' if len(unreadable) == 1 else 's'} could not be read:\n" + _named(unreadable))
    return result


def _clear_stale_staging(models: Path, copy_id: str, say) -> None:
    """Removes the half-made copies that killed runs of quantize left in the model directory (their
    process no longer exists), which would otherwise be listed as models."""
    pattern = re.compile(r"^\." + re.escape(copy_id) + r"\.(\d+)\..*\.partial$")
    for entry in os.scandir(models):
        match = pattern.match(entry.name)
        if not match or not entry.is_dir(follow_symlinks=False) or int(match.group(1)) == os.getpid():
            continue
        try:
            os.kill(int(match.group(1)), 0)
            continue  # its run is still going
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        shutil.rmtree(entry.path, ignore_errors=True)
        say(f"removed {entry.path}, left by a stopped quantize")


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _named(unreadable: dict) -> str:
    return "\n".join(f"  {rel}: {reason}" for rel, reason in sorted(unreadable.items()))


def _put_in_place(staging: Path, target: Path) -> None:
    """Renames the finished folder to `target`, replacing what is there (checked before: --force)."""
    if not os.path.lexists(target):
        os.rename(staging, target)
        return
    if target.is_symlink() or not target.is_dir():
        target.unlink()
        os.rename(staging, target)
        return
    old = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".old", dir=target.parent))
    os.rename(target, old / target.name)
    os.rename(staging, target)
    shutil.rmtree(old, ignore_errors=True)


class _quiet_quantizer:
    """Keeps the quantizer's advice and its calibrator's prints (a few lines a picture) off the
    user's terminal: it logs warnings on the root logger, which would also give the root logger a
    handler of its own for the rest of the process, and prints on stdout, where the command's
    result goes."""

    @staticmethod
    def _advice(record) -> bool:
        return record.levelno < logging.ERROR and f"onnxruntime{os.sep}quantization" in record.pathname

    def __enter__(self):
        root = logging.getLogger()
        self.lent = None if root.handlers else logging.lastResort  # what the root logger uses now
        if self.lent is not None:
            root.addHandler(self.lent)
        root.addFilter(self.keep)
        self.stdout = contextlib.redirect_stdout(io.StringIO())
        self.stdout.__enter__()

    def keep(self, record) -> bool:
        return not self._advice(record)

    def __exit__(self, *exc):
        self.stdout.__exit__(*exc)
        root = logging.getLogger()
        root.removeFilter(self.keep)
        if self.lent is not None:
            root.removeHandler(self.lent)
