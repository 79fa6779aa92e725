"""`quantize`: an int8 copy of the trained detector calibrated on pictures made from its photograph,
checked against the original by the tool and again here; the copy as a model of the directory; the
refusals."""

import json
import os
import shutil
import subprocess
import sys
import tomllib
from collections import Counter

import numpy as np
import pytest
from PIL import Image

import velmora_engine
from support import manifests, models, trained
from support.fixtures import ModelDir
from velmora_engine import quantize

needs_trained = pytest.mark.skipif(
    not trained.available(), reason="the trained detector is fetched by scripts/fetch_trained_models.sh"
)


def cli(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "velmora_engine", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, **(env or {})},
    )


def install_with_checksum(model_dir):
    """The trained detector, its manifest carrying the file's size and SHA-256 and a comment."""
    folder = trained.install(model_dir)
    onnx_file = folder / "model.onnx"
    sections = manifests.variant(
        trained.MANIFEST,
        {
            "model.onnx_sha256": velmora_engine.hash_file(str(onnx_file)),
            "model.onnx_size_bytes": onnx_file.stat().st_size,
            "model.description": "trained YOLOv8n",
        },
    )
    (folder / "manifest.toml").write_text("# the detector of the tests\n" + manifests.render(sections))
    return folder


def found_again(original, quantized):
    """How many of the original's detections the copy has too: same class, IoU >= 0.9."""

    def iou(a, b):
        w = min(a.x_max, b.x_max) - max(a.x_min, b.x_min)
        h = min(a.y_max, b.y_max) - max(a.y_min, b.y_min)
        inter = max(w, 0) * max(h, 0)
        area = lambda r: (r.x_max - r.x_min) * (r.y_max - r.y_min)
        return inter / (area(a) + area(b) - inter)

    pairs = [
        max(
            ((iou(a.bbox, b.bbox), b) for b in quantized if b.label_id == a.label_id),
            default=(0, None),
            key=lambda p: p[0],
        )
        for a in original
    ]
    return [(a, b) for a, (overlap, b) in zip(original, pairs) if overlap >= 0.9]


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    root = tmp_path_factory.mktemp("quantize")
    install_with_checksum(root / "models")
    pictures = trained.calibration_pictures(root / "calibration")
    (root / "calibration" / "zz-broken.jpg").write_bytes(b"\xff\xd8\xff\xe0 not a picture")
    run = cli("quantize", "--models", root / "models", "--model", "yolov8n", "--calibration", root / "calibration")
    return root, pictures, run


@needs_trained
class TestTrainedDetector:
    def test_the_copy_finds_the_originals_detections_again(self, season, make_engine):
        root, pictures, run = season
        assert run.returncode == 0, run.stderr
        assert "zz-broken.jpg" in run.stderr  # the unreadable picture is named
        agreement = json.loads((root / "models" / "yolov8n-int8" / "agreement.json").read_text())
        assert agreement["passed"] and agreement["recall"] >= 0.98, agreement
        assert agreement["detections"]["original"] >= 3 and agreement["threshold"] == 0.25
        assert (agreement["calibration_pictures"], agreement["held_out_pictures"]) == (9, 3)
        assert list(agreement["unreadable"]) == ["zz-broken.jpg"]
        assert 0 <= agreement["confidence_difference"]["mean"] <= agreement["confidence_difference"]["max"] < 0.1

        engine = make_engine(root / "models")
        total, matched, differences = 0, 0, []
        for picture in [*pictures, trained.PHOTO]:
            original = engine.detect([str(picture)], "yolov8n", threshold=0.25)[0].detections
            quantized = engine.detect([str(picture)], "yolov8n-int8", threshold=0.25)[0].detections
            pairs = found_again(original, quantized)
            total, matched = total + len(original), matched + len(pairs)
            differences += [abs(a.confidence - b.confidence) for a, b in pairs]
        assert total >= 15 and matched / total >= 0.98, (matched, total)
        assert max(differences) < 0.1

    def test_the_body_is_int8_the_head_stays_float_and_the_input_shape_is_fixed(self, season):
        import onnx

        root, _, _ = season
        original = onnx.load(str(root / "models" / "yolov8n" / "model.onnx")).graph
        model = onnx.load(str(root / "models" / "yolov8n-int8" / "model.int8.onnx"))
        graph = model.graph
        assert [d.dim_value for d in graph.input[0].type.tensor_type.shape.dim] == [1, 3, trained.SIZE, trained.SIZE]
        # The original's operators all there, nothing but the conversions added.
        assert Counter(n.op_type for n in graph.node if n.op_type not in ("QuantizeLinear", "DequantizeLinear")) == (
            Counter(n.op_type for n in original.node)
        )
        made_by = {o: n for n in graph.node for o in n.output}
        stored = {t.name: t for t in graph.initializer}
        convolutions = {n.name: n for n in graph.node if n.op_type == "Conv"}
        assert len(convolutions) == sum(n.op_type == "Conv" for n in original.node) > 50
        # The score and box convolutions (the last ones of each of the three branches per scale)
        # take float weights and give float values; every other convolution is int8, weights per
        # channel, and so is its SiLU: Sigmoid and Mul read dequantized uint8 and are requantized.
        head = {f"/model.22/cv{b}.{s}/cv{b}.{s}.2/Conv" for b in (2, 3) for s in range(3)}
        for name, conv in convolutions.items():
            weights = made_by.get(conv.input[1])
            if name in head:
                assert weights is None and stored[conv.input[1]].data_type == onnx.TensorProto.FLOAT, name
                continue
            data = made_by[conv.input[0]]
            assert data.op_type == weights.op_type == "DequantizeLinear", name
            assert stored[data.input[2]].data_type == onnx.TensorProto.UINT8  # the activations' zero point
            assert stored[weights.input[0]].data_type == onnx.TensorProto.INT8
            channels = stored[weights.input[0]].dims[0]
            assert list(stored[weights.input[1]].dims) == [channels]  # one scale per output channel
        silu = [n for n in graph.node if n.op_type in ("Sigmoid", "Mul") and n.name.endswith("/act/" + n.op_type)]
        assert len(silu) == 2 * 57 and all(made_by[n.input[0]].op_type == "DequantizeLinear" for n in silu)
        # The class scores' sigmoid reads the float output of the head's convolutions.
        [scores] = [n for n in graph.node if n.name == "/model.22/Sigmoid"]
        assert made_by[scores.input[0]].op_type != "DequantizeLinear"

    def test_the_copy_is_a_model_of_the_directory(self, season):
        root, _, _ = season
        listed = cli("models", "--models", root / "models")
        assert listed.returncode == 0 and any(
            line.split()[:2] == ["yolov8n-int8", "detector"] for line in listed.stdout.splitlines()
        )
        verified = cli("verify", "--models", root / "models", "yolov8n-int8")
        assert (verified.returncode, verified.stdout) == (0, 'yolov8n-int8 {"status": "ok"}\n')
        assert sorted(os.listdir(root / "models")) == ["yolov8n", "yolov8n-int8"]  # nothing half-written is left
        text = (root / "models" / "yolov8n-int8" / "manifest.toml").read_text()
        copy, original = tomllib.loads(text), tomllib.loads((root / "models" / "yolov8n" / "manifest.toml").read_text())
        onnx_file = root / "models" / "yolov8n-int8" / "model.int8.onnx"
        assert copy["model"] == {
            **original["model"],
            "id": "yolov8n-int8",
            "file": "model.int8.onnx",
            "onnx_sha256": velmora_engine.hash_file(str(onnx_file)),
            "onnx_size_bytes": onnx_file.stat().st_size,
        }
        assert {k: v for k, v in copy.items() if k != "model"} == {k: v for k, v in original.items() if k != "model"}
        assert text.startswith("# the detector of the tests\n")
        labels = [(root / "models" / m / "labels.txt").read_bytes() for m in ("yolov8n", "yolov8n-int8")]
        assert labels[0] == labels[1]

    def test_short_of_the_agreement_exits_1_and_keeps_the_folder_which_force_replaces(self, season):
        root, _, _ = season
        args = ["quantize", "--models", root / "models", "--model", "yolov8n", "--calibration", root / "calibration"]
        # At a threshold of 1 the original finds nothing on the held-out pictures: nothing is confirmed.
        short = cli(*args, "--output-id", "unconfirmed", "--threshold", "1")
        assert short.returncode == 1 and "falls short of the agreement required" in short.stderr, short.stderr
        kept = json.loads((root / "models" / "unconfirmed" / "agreement.json").read_text())
        assert (kept["passed"], kept["recall"], kept["detections"]["original"]) == (False, None, 0)
        assert cli(*args, "--output-id", "unconfirmed").returncode == 2  # it exists
        replaced = cli(*args, "--output-id", "unconfirmed", "--force")
        assert replaced.returncode == 0, replaced.stderr
        assert json.loads((root / "models" / "unconfirmed" / "agreement.json").read_text())["passed"]
        assert sorted(os.listdir(root / "models")) == ["unconfirmed", "yolov8n", "yolov8n-int8"]


def test_a_classifier_is_checked_by_its_top_class(tmp_path):
    model_dir = ModelDir(tmp_path / "models")
    model_dir.add(
        "colours", manifests.COLOUR_CLASSIFIER, models.conv_colour_classifier(), labels=["red", "green", "blue"]
    )
    rng = np.random.default_rng(5)
    (tmp_path / "pictures").mkdir()
    for i in range(12):
        pixels = rng.integers(0, 90, (24, 40, 3), dtype=np.uint8)
        pixels[..., i % 3] += np.uint8(120 + 10 * (i % 4))
        Image.fromarray(pixels).save(tmp_path / "pictures" / f"p{i:02d}.png")
    # A half-made copy that a killed run left (its process gone) would be listed as a model: it goes.
    gone = subprocess.Popen(["true"])
    gone.wait()
    stale = tmp_path / "models" / f".colours-int8.{gone.pid}.x1y2.partial"
    stale.mkdir()
    shutil.copy(tmp_path / "models" / "colours" / "manifest.toml", stale / "manifest.toml")
    run = cli("quantize", "--models", tmp_path / "models", "--model", "colours", "--calibration", tmp_path / "pictures")
    assert run.returncode == 0, run.stderr
    assert not stale.exists() and "left by a stopped quantize" in run.stderr
    agreement = json.loads((tmp_path / "models" / "colours-int8" / "agreement.json").read_text())
    assert (agreement["kind"], agreement["top1_agreement"], agreement["held_out_pictures"]) == ("classifier", 1.0, 3)


@pytest.fixture(scope="module")
def refusals(tmp_path_factory):
    """A model directory with a picture model (a small classifier), one without convolutions, a
    sound model, a tiled detector and a folder in the way; calibration folders of every kind."""
    root = tmp_path_factory.mktemp("refusals")
    model_dir = ModelDir(root / "models")
    classifier = manifests.variant(manifests.COLOUR_CLASSIFIER, {"model.id": "pictures"})
    model_dir.add("pictures", classifier, models.conv_colour_classifier(), labels=["r", "g", "b"])
    plain = manifests.variant(manifests.DETECTOR, {"model.id": "plain", "preprocessing.input_size": [64, 64]})
    model_dir.add("plain", plain, models.constant_outputs([np.zeros((1, 1, 6), np.float32)], (64, 64)))
    manifests.write_model(root / "models", "mel", manifests.variant(manifests.SMALL_MEL_DETECTOR, {"model.id": "mel"}))
    manifests.write_model(root / "models", "heat", manifests.variant(manifests.HEATMAP, {"model.id": "heat"}))
    (root / "models" / "taken").mkdir()
    for name, count in (("empty", 0), ("one", 1), ("good", 3)):
        (root / name).mkdir()
        for i in range(count):
            Image.new("RGB", (32, 32), (200, 20, 20)).save(root / name / f"p{i}.jpg")
    (root / "broken").mkdir()
    for name in ("a.jpg", "b.png", "c.jpg"):
        (root / "broken" / name).write_bytes(b"\x89PNG\r\n\x1a\n broken")
    blocker = root / "no-onnx" / "onnx"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError(\"No module named 'onnx'\")\n")
    return root


@pytest.mark.parametrize(
    "args, env, message",
    [
        (["--model", "nope"], None, "no model nope in"),
        (["--output-id", "taken"], None, "taken already exists; --force replaces it"),
        (["--output-id", "pictures"], None, "--output-id must differ from --model"),
        (["--output-id", "../elsewhere"], None, "--output-id must be a folder name"),
        (["--calibration", "{root}/empty"], None, "holds 0 pictures"),
        (["--calibration", "{root}/one"], None, "holds 1 picture (.jpg, .jpeg, .png): quantize needs at least two"),
        (["--calibration", "{root}/good/p0.jpg"], None, "is not a folder"),
        (["--calibration", "{root}/broken"], None, "none of the calibration pictures could be read:\n  a.jpg: "),
        (["--model", "mel"], None, "model mel is a sound model"),
        (["--model", "heat"], None, "model heat is run tile by tile"),
        (["--model", "plain"], None, "model plain has no convolution"),
        (["--threshold", "1.5"], None, "--threshold must be between 0 and 1"),
        ([], {"PYTHONPATH": "{root}/no-onnx"}, "install it with pip install 'velmora_engine[quantize]'"),
    ],
)
def test_refusals_exit_2_and_leave_nothing_behind(refusals, args, env, message):
    root = refusals
    given = {"--model": "pictures", "--calibration": f"{root}/good"}
    for i in range(0, len(args), 2):
        given[args[i]] = args[i + 1].format(root=root)
    if env:
        env = {k: v.format(root=root) + os.pathsep + os.environ.get(k, "") for k, v in env.items()}
    run = cli("quantize", "--models", root / "models", *[x for pair in given.items() for x in pair], env=env)
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert sorted(os.listdir(root / "models")) == ["heat", "mel", "pictures", "plain", "taken"]


def test_the_model_input_is_the_letterboxed_picture_and_tiled_models_have_none(tmp_path, make_engine):
    model_dir = ModelDir(tmp_path / "models")
    model_dir.add(
        "det",
        manifests.variant(manifests.DETECTOR, {"preprocessing.input_size": [64, 64]}),
        models.constant_outputs([np.zeros((1, 1, 6), np.float32)], (64, 64)),
    )
    model_dir.add(
        "heat",
        manifests.variant(
            manifests.HEATMAP,
            {"inference.tile_size": [64, 64], "inference.tile_overlap": 8, "preprocessing.input_size": [64, 64]},
        ),
        models.heatmap_from_input((64, 64)),
    )
    rng = np.random.default_rng(1)
    picture = tmp_path / "p.png"
    Image.fromarray(rng.integers(0, 256, (30, 50, 3), dtype=np.uint8)).save(picture)
    engine = make_engine(tmp_path / "models")
    values, shape = engine._model_input("det", str(picture))
    tensor = np.frombuffer(values, np.float32).reshape(shape)
    # The letterbox: scaled to 64 x 38 as Pillow's bilinear filter scales it, centred, black borders.
    scaled = np.asarray(Image.open(picture).resize((64, 38), Image.BILINEAR), np.float32) / np.float32(255)
    expected = np.zeros((1, 3, 64, 64), np.float32)
    expected[0, :, 13:51] = scaled.transpose(2, 0, 1)
    assert shape == (1, 3, 64, 64) and np.array_equal(tensor, expected)
    with pytest.raises(velmora_engine.VelmoraEngineError, match="run tile by tile"):
        engine._model_input("heat", str(picture))
    with pytest.raises(velmora_engine.VelmoraEngineError, match="not found|No such file"):
        engine._model_input("det", str(tmp_path / "missing.jpg"))


@pytest.mark.parametrize(
    "available, operators",
    [
        (None, quantize.OPERATORS),  # the system does not say: nothing to go by
        (10**9, quantize.OPERATORS),
        ("conv", ["Conv"]),  # room for the convolutions' tensors only
        (1, None),  # not even those: refused before any work
    ],
)
def test_calibration_takes_only_what_the_memory_allows(monkeypatch, available, operators):
    import onnx

    model = models.conv_colour_classifier((32, 32))
    # input 3x32x32 and the convolution's 3x32x32 output, read or written by Conv; Relu adds none.
    conv_bytes = quantize.CALIBRATION_MEMORY_FACTOR * 2 * 3 * 32 * 32 * 4
    assert quantize.calibration_bytes(onnx, model, ["Conv"]) == conv_bytes
    assert quantize.calibration_bytes(onnx, model, quantize.OPERATORS) > conv_bytes
    monkeypatch.setattr(quantize, "available_memory", lambda: conv_bytes if available == "conv" else available)
    said = []
    if operators is None:
        with pytest.raises(quantize.Refused, match="even for its convolutions alone"):
            quantize.operators_that_fit(onnx, model, "colours", said.append)
    else:
        assert quantize.operators_that_fit(onnx, model, "colours", said.append) == operators
        assert bool(said) == (operators == ["Conv"])
