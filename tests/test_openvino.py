"""Device 'openvino': every model kind through OpenVINO's own runtime, in f32 and bf16, against the
CPU provider; the errors for what is missing; the model cache. Skipped where the openvino package
is not installed (`make test` installs it); what needs OpenVINO's CPU device, or its bf16, is
skipped where OpenVINO itself says it offers none."""

import gc
import importlib.util
import os
import threading

import numpy as np
import pytest

from support import audio, hardware, images, models, trained
from support.manifests import COLOUR_CLASSIFIER, HEATMAP, MEL_DETECTOR, RAW_AUDIO, variant
from velmora_engine import PyEngine, VelmoraEngineError

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("openvino") is None or bool(os.environ.get("VELMORA_SANITIZED")),
    reason="needs the openvino package (not loaded under sanitizers)",
)

# Largest difference of a confidence or probability from the CPU provider's.
TOLERANCE = {"f32": 1e-4, "bf16": 0.02}


PRECISIONS = ["f32", "bf16"]


@pytest.fixture
def openvino_cpu():
    """Skips where OpenVINO, asked itself, offers no CPU device."""
    missing = hardware.openvino_cpu_missing()
    if missing:
        pytest.skip(missing)


@pytest.fixture(autouse=True)
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "ov-cache"
    monkeypatch.setenv("VELMORA_OPENVINO_CACHE", str(folder))
    return folder


def results_of(model_dir, device, call, precision=None, **options):
    engine = PyEngine(device, str(model_dir), precision=precision, **options)
    try:
        return call(engine)
    finally:
        del engine
        gc.collect()


def iou(a, b):
    inter = max(0.0, min(a.x_max, b.x_max) - max(a.x_min, b.x_min)) * max(
        0.0, min(a.y_max, b.y_max) - max(a.y_min, b.y_min)
    )
    union = (a.x_max - a.x_min) * (a.y_max - a.y_min) + (b.x_max - b.x_min) * (b.y_max - b.y_min) - inter
    return inter / union if union > 0 else 0.0


def detections_agree(cpu, accelerated, tolerance):
    """Every CPU detection at or above 0.1 has one of the same class in place (IoU >= 0.9) with a
    confidence within `tolerance`."""
    for expected in [d for d in cpu if d.confidence >= 0.1]:
        assert any(
            d.label_id == expected.label_id
            and iou(d.bbox, expected.bbox) >= 0.9
            and abs(d.confidence - expected.confidence) <= tolerance
            for d in accelerated
        ), expected


def scores_agree(cpu, accelerated, tolerance):
    assert len(cpu) == len(accelerated)
    assert np.allclose(cpu, accelerated, atol=tolerance, rtol=0)


def trained_detector(model_dir, tmp_path):
    trained.install(model_dir.root)
    photo, square = str(trained.PHOTO), str(trained.square_photo(tmp_path / "square.png"))

    def call(engine):
        return [r.detections for r in engine.detect([photo, square], "yolov8n", threshold=0.1)]

    return call, lambda cpu, ov, tol: [detections_agree(c, o, tol) for c, o in zip(cpu, ov)]


def tiled_points(model_dir, tmp_path):
    model_dir.add(
        "heat",
        variant(
            HEATMAP,
            {
                "preprocessing.input_size": [64, 64],
                "inference.tile_size": [64, 64],
                "inference.tile_overlap": 8,
                "postprocessing.peak_threshold": 0.3,
            },
        ),
        models.heatmap_from_input((64, 64), pool=4),
    )
    picture = images.write(tmp_path / "overhead.png", images.photo_like(150, 110))

    def call(engine):
        return engine.detect([str(picture)], "heat")[0].detections

    return call, detections_agree


def classifier(model_dir, tmp_path):
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier(), labels=["red", "green", "blue"])
    picture = images.write(tmp_path / "photo.jpg", images.photo_like(90, 60))

    def call(engine):
        return [c.confidence for c in engine.classify([str(picture)], "colours", top_k=3)[0].classifications]

    return call, scores_agree


def sound_file(tmp_path):
    return str(audio.write_wav(tmp_path / "night.wav", audio.to_int16(audio.tone(4.0, 16000, seed=1)), 16000))


def mel_detector(model_dir, tmp_path):
    manifest = variant(
        MEL_DETECTOR,
        {
            "preprocessing.n_fft": 512,
            "preprocessing.hop_length": 256,
            "preprocessing.n_mels": 32,
            "inference.segment_duration_s": 2.0,
            "inference.segment_stride_s": 1.0,
        },
    )
    model_dir.add("mel", manifest, audio.mel_detector(32, scale=0.05, bias=2.0))
    path = sound_file(tmp_path)

    def call(engine):
        return [s.confidence for s in engine.detect_audio([path], "mel", threshold=0.0)[0].segments]

    return call, scores_agree


def raw_classifier(model_dir, tmp_path):
    manifest = variant(
        RAW_AUDIO,
        {
            "preprocessing.sample_rate": 16000,
            "preprocessing.window_samples": 16000,
            "inference.segment_duration_s": 1.0,
            "inference.segment_stride_s": 1.0,
        },
    )
    model_dir.add("raw", manifest, audio.raw_classifier(16000, [[0.0, 0.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, 0.0]]))
    path = sound_file(tmp_path)

    def call(engine):
        return [c.probability for s in engine.detect_audio([path], "raw")[0].segments for c in s.classes]

    return call, scores_agree


KINDS = {
    "trained detector": trained_detector,
    "tiled points": tiled_points,
    "classifier": classifier,
    "mel detector": mel_detector,
    "raw audio classifier": raw_classifier,
}


@pytest.mark.parametrize("precision", PRECISIONS)
@pytest.mark.parametrize("kind", KINDS)
def test_every_model_kind_agrees_with_the_cpu_provider(openvino_cpu, model_dir, tmp_path, kind, precision):
    if precision == "bf16" and hardware.openvino_bf16_missing():
        pytest.skip(hardware.openvino_bf16_missing())
    if kind == "trained detector" and not trained.available():
        pytest.skip("the trained detector is fetched by scripts/fetch_trained_models.sh")
    call, agree = KINDS[kind](model_dir, tmp_path)
    cpu = results_of(model_dir.root, "cpu", call)
    accelerated = results_of(model_dir.root, "openvino", call, precision)
    assert cpu, "the case must give results to compare"
    agree(cpu, accelerated, TOLERANCE[precision])


def test_threads_over_two_sessions_agree_with_the_cpu_provider_one_run_at_a_time_on_each(
    openvino_cpu, model_dir, tmp_path
):
    manifest = variant(
        HEATMAP,
        {
            "inference.strategy": "single",
            "model.subtype": "standard",
            "preprocessing.input_size": [64, 64],
            "inference.tile_size": [64, 64],
        },
    )
    model_dir.add("heat", manifest, models.heatmap_after_work((64, 64)))
    paths = [str(images.write(tmp_path / f"s{i}.png", images.photo_like(96 + 8 * i, 64, i))) for i in range(4)]

    def call(engine):
        return [r.detections for r in engine.detect(paths, "heat", threshold=0.0)]

    def threads_sharing(engine):
        outcomes = []

        def detect():
            outcomes.extend(call(engine) for _ in range(3))

        workers = [threading.Thread(target=detect) for _ in range(3)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        return outcomes, engine._session_use("heat")

    cpu = results_of(model_dir.root, "cpu", call)
    outcomes, use = results_of(model_dir.root, "openvino", threads_sharing, sessions=2, intra_op_threads=1)
    assert len(outcomes) == 9
    for found in outcomes:
        for expected, accelerated in zip(cpu, found):
            assert len(accelerated) == len(expected)
            detections_agree(expected, accelerated, TOLERANCE["f32"])
    assert len(use) == 2 and sum(runs for runs, _ in use) == 9 * len(paths)
    assert all(most == (1 if runs else 0) for runs, most in use)


def test_device_and_precision_are_reported(openvino_cpu, model_dir, tmp_path):
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier())
    engine = PyEngine("OpenVINO", str(model_dir.root))
    try:
        assert (engine.active_device(), engine.precision) == ("openvino:CPU", "f32")
        assert repr(engine).startswith("PyEngine(device='openvino:CPU'")
    finally:
        del engine
        gc.collect()


@pytest.mark.parametrize(
    "device, kwargs, error, message",
    [
        ("cpu", {"precision": "bf16"}, ValueError, "precision 'bf16' is offered on device 'openvino' only"),
        ("openvino", {"precision": "fp16"}, ValueError, "precision must be 'f32' or 'bf16', got 'fp16'"),
        ("openvino:NPU", {}, VelmoraEngineError, "OpenVINO finds no NPU device here (it finds"),
    ],
)
def test_what_cannot_be_served_is_refused_at_creation(model_dir, device, kwargs, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        PyEngine(device, str(model_dir.root), **kwargs)


def test_bf16_without_native_bf16_is_refused_naming_what_the_device_offers(openvino_cpu, model_dir):
    if not hardware.openvino_bf16_missing():
        pytest.skip("OpenVINO's CPU device offers native bf16 here")
    with pytest.raises(VelmoraEngineError, match="^precision 'bf16' needs native bf16 arithmetic"):
        PyEngine("openvino", str(model_dir.root), precision="bf16")


def test_a_missing_runtime_names_what_to_install(model_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("VELMORA_OPENVINO_LIBRARY", str(tmp_path / "absent.so"))
    with pytest.raises(VelmoraEngineError, match=r"pip install 'velmora_engine\[openvino\]'"):
        PyEngine("openvino", str(model_dir.root))


def test_compiled_models_are_cached_unless_the_cache_is_off(openvino_cpu, model_dir, tmp_path, cache, monkeypatch):
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier(), labels=["red", "green", "blue"])
    picture = str(images.write(tmp_path / "photo.jpg", images.photo_like(90, 60)))

    def classify(engine):
        return engine.classify([picture], "colours")[0].classifications[0].label

    first = results_of(model_dir.root, "openvino", classify)
    assert [p.suffix for p in cache.iterdir()] == [".blob"]
    assert results_of(model_dir.root, "openvino", classify) == first  # served from the cache
    monkeypatch.setenv("VELMORA_OPENVINO_CACHE", "off")
    for blob in cache.iterdir():
        blob.unlink()
    assert results_of(model_dir.root, "openvino", classify) == first
    assert list(cache.iterdir()) == []


def test_the_tool_runs_on_openvino_and_says_so_in_the_document(openvino_cpu, model_dir, tmp_path, cache):
    import json
    import subprocess
    import sys

    if not trained.available():
        pytest.skip("the trained detector is fetched by scripts/fetch_trained_models.sh")
    trained.install(model_dir.root)
    (tmp_path / "pictures").mkdir()
    (tmp_path / "pictures" / "astronaut.png").write_bytes(trained.PHOTO.read_bytes())
    env = {**os.environ, "VELMORA_OPENVINO_CACHE": str(cache)}

    def tool(*args):
        return subprocess.run(
            [
                sys.executable,
                "-m",
                "velmora_engine",
                "detect",
                "--models",
                str(model_dir.root),
                "--model",
                "yolov8n",
                "pictures",
                "--output",
                "out.json",
                "--quiet",
                *args,
            ],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            env=env,
        )

    refused = tool("--precision", "bf16")
    assert refused.returncode == 2 and "offered on device 'openvino' only" in refused.stderr
    precision = "f32" if hardware.openvino_bf16_missing() else "bf16"
    done = tool("--device", "openvino", "--precision", precision)
    assert done.returncode == 0, done.stderr
    document = json.loads((tmp_path / "out.json").read_text())
    sessions = min(2, len(os.sched_getaffinity(0)))  # the default: --threads, at most 2
    assert document["info"]["inference"] == {"device": "openvino:CPU", "precision": precision, "sessions": sessions}
    [image] = document["images"]
    assert image["detections"][0]["category"] == "2"  # FACE_FEMALE, the second label
