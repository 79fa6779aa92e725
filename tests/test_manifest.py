"""Manifest reading and validation, observed through the catalog's skip warnings."""

import logging

import pytest

from support.manifests import CLASSIFIER, DETECTOR, HEATMAP, MEL_DETECTOR, RAW_AUDIO, render, variant, write_model

NHWC = (
    "layout 'nhwc' is not supported: all ONNX models must use NCHW. Convert with `tf2onnx --inputs-as-nchw` "
    "or onnx-simplifier before onboarding. See ORT issues #27912 / #12288 for the NHWC Conv bug."
)
TRAVERSAL = "Path traversal or absolute path rejected: "


class _RawBytes(bytes):
    """Manifest content written byte for byte."""


def load_outcome(engine_dir, engine, caplog, sections_or_text):
    """Returns ('ok', ModelInfo) or ('error', displayed error) for one manifest."""
    if isinstance(sections_or_text, _RawBytes):
        folder = engine_dir / "m"
        folder.mkdir(exist_ok=True)
        (folder / "manifest.toml").write_bytes(sections_or_text)
    else:
        folder = write_model(engine_dir, "m", sections_or_text)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="engine_dispatch.core.catalog"):
        models = engine.list_models()
    prefix = f"skipping unloadable manifest {folder / 'manifest.toml'}: "
    warnings = [r.getMessage() for r in caplog.records if r.name == "engine_dispatch.core.catalog"]
    if models:
        assert warnings == []
        return "ok", models[0]
    assert len(warnings) == 1 and warnings[0].startswith(prefix), warnings
    return "error", warnings[0][len(prefix) :]


@pytest.fixture
def outcome(make_engine, tmp_path, caplog):
    model_dir = tmp_path / "models"
    model_dir.mkdir()
    engine = make_engine(model_dir)
    return lambda sections: load_outcome(model_dir, engine, caplog, sections)


# (name, base, changes, removals, displayed error) — one broken rule each, in validation order.
VALIDATION_CASES = [
    (
        "format",
        DETECTOR,
        {"model.format": "ONNX"},
        [],
        "Unsupported model format 'ONNX'. Only 'onnx' is supported in this version.",
    ),
    (
        "format before id",
        DETECTOR,
        {"model.format": "tflite", "model.id": ""},
        [],
        "Unsupported model format 'tflite'. Only 'onnx' is supported in this version.",
    ),
    (
        "empty id before preprocessing",
        DETECTOR,
        {"model.id": "", "preprocessing.method": "crop"},
        [],
        "Invalid manifest: model id must not be empty",
    ),
    ("empty file", DETECTOR, {"model.file": ""}, [], "Invalid manifest: model file must not be empty"),
    (
        "unknown preprocessing",
        DETECTOR,
        {"preprocessing.method": "crop"},
        [],
        "Invalid manifest: Unknown preprocessing method: 'crop'",
    ),
    (
        "input_size first",
        DETECTOR,
        {},
        ["preprocessing.input_size", "preprocessing.layout"],
        "Invalid manifest: image models require 'input_size' field",
    ),
    (
        "layout before normalization",
        DETECTOR,
        {},
        ["preprocessing.layout", "preprocessing.normalization"],
        "Invalid manifest: image models require 'layout' field",
    ),
    (
        "normalization missing",
        DETECTOR,
        {},
        ["preprocessing.normalization"],
        "Invalid manifest: image models require 'normalization' field",
    ),
    ("nhwc", DETECTOR, {"preprocessing.layout": "nhwc"}, [], "Invalid manifest: " + NHWC),
    (
        "upper-case layout",
        DETECTOR,
        {"preprocessing.layout": "NCHW"},
        [],
        "Invalid manifest: Unknown layout: 'NCHW' (expected 'nchw')",
    ),
    (
        "normalization",
        DETECTOR,
        {"preprocessing.normalization": "zscore"},
        [],
        "Invalid manifest: Unknown normalization: 'zscore'",
    ),
    (
        "zero input size",
        DETECTOR,
        {"preprocessing.input_size": [640, 0]},
        [],
        "Invalid manifest: input_size dimensions must be > 0, got [640, 0]",
    ),
    (
        "channel order",
        DETECTOR,
        {"preprocessing.channel_order": "RGB"},
        [],
        "Invalid manifest: Unknown channel_order: 'RGB' (expected 'rgb' or 'bgr')",
    ),
    (
        "mel key order",
        MEL_DETECTOR,
        {},
        ["preprocessing.hop_length", "preprocessing.window"],
        "Invalid manifest: mel_spectrogram requires 'hop_length' field",
    ),
    (
        "mel filter_norm missing",
        MEL_DETECTOR,
        {},
        ["preprocessing.filter_norm"],
        "Invalid manifest: mel_spectrogram requires 'filter_norm' field",
    ),
    (
        "mel sample rate",
        MEL_DETECTOR,
        {"preprocessing.sample_rate": 0},
        [],
        "Invalid manifest: sample_rate must be > 0",
    ),
    ("n_fft one", MEL_DETECTOR, {"preprocessing.n_fft": 1}, [], "Invalid manifest: n_fft must be >= 2"),
    (
        "n_fft not power of two",
        MEL_DETECTOR,
        {"preprocessing.n_fft": 1000},
        [],
        "Invalid manifest: n_fft must be a power of 2 (got 1000); the FFT requires power-of-2 input",
    ),
    ("hop", MEL_DETECTOR, {"preprocessing.hop_length": 0}, [], "Invalid manifest: hop_length must be > 0"),
    ("mels", MEL_DETECTOR, {"preprocessing.n_mels": 0}, [], "Invalid manifest: n_mels must be > 0"),
    (
        "fmin equals fmax",
        MEL_DETECTOR,
        {"preprocessing.fmin": 8000.0},
        [],
        "Invalid manifest: fmax (8000) must be > fmin (8000)",
    ),
    (
        "above nyquist",
        MEL_DETECTOR,
        {"preprocessing.fmax": 8000.5},
        [],
        "Invalid manifest: fmax (8000.5) exceeds Nyquist frequency (8000) for sample_rate 16000",
    ),
    (
        "window",
        MEL_DETECTOR,
        {"preprocessing.window": "hann"},
        [],
        "Invalid manifest: unsupported window 'hann'; only 'hann_symmetric' is implemented",
    ),
    (
        "mel scale",
        MEL_DETECTOR,
        {"preprocessing.mel_scale": "htk"},
        [],
        "Invalid manifest: unsupported mel_scale 'htk'; only 'slaney' is implemented (phase 3.8 step 2 wave 0a "
        "switched from 'htk' to 'slaney' to match ZO_VadorOvade_V1 training; update the manifest)",
    ),
    (
        "filter norm",
        MEL_DETECTOR,
        {"preprocessing.filter_norm": "area"},
        [],
        "Invalid manifest: unsupported filter_norm 'area'; only 'slaney' is implemented (phase 3.8 step 2 wave 0a "
        "switched from 'area' to 'slaney' to match ZO_VadorOvade_V1 training; update the manifest)",
    ),
    (
        "raw sample rate missing",
        RAW_AUDIO,
        {},
        ["preprocessing.sample_rate", "preprocessing.window_samples"],
        "Invalid manifest: raw_audio requires 'sample_rate' field",
    ),
    (
        "raw window missing",
        RAW_AUDIO,
        {},
        ["preprocessing.window_samples"],
        "Invalid manifest: raw_audio requires 'window_samples' field",
    ),
    (
        "raw window zero",
        RAW_AUDIO,
        {"preprocessing.window_samples": 0},
        [],
        "Invalid manifest: window_samples must be > 0",
    ),
    (
        "tiled keys missing",
        DETECTOR,
        {"inference.strategy": "tiled"},
        [],
        "Tiled strategy requires 'tile_size' and 'tile_overlap' fields",
    ),
    (
        "raw audio tiled without keys",
        RAW_AUDIO,
        {"inference.strategy": "tiled"},
        [],
        "Tiled strategy requires 'tile_size' and 'tile_overlap' fields",
    ),
    (
        "audio tiled",
        RAW_AUDIO,
        {"inference.strategy": "tiled", "inference.tile_size": [8, 8], "inference.tile_overlap": 1},
        [],
        "Invalid manifest: audio preprocessing requires inference strategy 'sliding_window'",
    ),
    (
        "audio single",
        RAW_AUDIO,
        {"inference.strategy": "single"},
        [],
        "Invalid manifest: audio preprocessing requires inference strategy 'sliding_window'",
    ),
    (
        "duration missing",
        MEL_DETECTOR,
        {},
        ["inference.segment_duration_s", "inference.segment_stride_s"],
        "Invalid manifest: sliding_window requires 'segment_duration_s' field",
    ),
    (
        "stride missing",
        MEL_DETECTOR,
        {},
        ["inference.segment_stride_s"],
        "Invalid manifest: sliding_window requires 'segment_stride_s' field",
    ),
    (
        "duration infinite",
        MEL_DETECTOR,
        {"inference.segment_duration_s": float("inf")},
        [],
        "Invalid manifest: segment_duration_s must be finite and > 0",
    ),
    (
        "stride zero",
        MEL_DETECTOR,
        {"inference.segment_stride_s": 0.0},
        [],
        "Invalid manifest: segment_stride_s must be finite and > 0",
    ),
    (
        "raw window off by two",
        RAW_AUDIO,
        {"preprocessing.window_samples": 160002},
        [],
        "Invalid manifest: window_samples (160002) does not match segment_duration_s \u00d7 sample_rate "
        "(5 \u00d7 32000 = 160000); allowed tolerance is \u00b11 sample",
    ),
    (
        "unknown strategy",
        DETECTOR,
        {"inference.strategy": "batched"},
        [],
        "Invalid manifest: Unknown inference strategy: 'batched'",
    ),
    (
        "fp16 without file",
        DETECTOR,
        {"inference.precision": "fp16"},
        [],
        "Invalid manifest: precision = 'fp16' requires [model] file_fp16 to be set",
    ),
    (
        "unknown precision",
        DETECTOR,
        {"inference.precision": "int8"},
        [],
        "Invalid manifest: Unknown precision: 'int8' (expected 'fp32' or 'fp16')",
    ),
    (
        "fp16 file traversal with fp32",
        DETECTOR,
        {"model.file_fp16": "../m.onnx"},
        [],
        TRAVERSAL + "fp16 model file: parent directory traversal not allowed: '../m.onnx'",
    ),
    (
        "iou above one",
        DETECTOR,
        {"postprocessing.method": "megadet_v5a", "postprocessing.iou_threshold": 1.01},
        [],
        "Invalid manifest: megadet_v5a iou_threshold must be finite and in [0.0, 1.0], got 1.01",
    ),
    (
        "iou nan",
        DETECTOR,
        {"postprocessing.method": "megadet_v5a", "postprocessing.iou_threshold": float("nan")},
        [],
        "Invalid manifest: megadet_v5a iou_threshold must be finite and in [0.0, 1.0], got NaN",
    ),
    (
        "peak threshold first",
        HEATMAP,
        {},
        ["postprocessing.peak_threshold", "postprocessing.adaptive"],
        "Invalid manifest: heatmap_peaks requires 'peak_threshold' field",
    ),
    ("adaptive", HEATMAP, {}, ["postprocessing.adaptive"], "Invalid manifest: heatmap_peaks requires 'adaptive' field"),
    (
        "half size",
        HEATMAP,
        {},
        ["postprocessing.point_to_box_half_size"],
        "Invalid manifest: heatmap_peaks requires 'point_to_box_half_size' field",
    ),
    (
        "sigmoid threshold",
        MEL_DETECTOR,
        {},
        ["postprocessing.confidence_threshold"],
        "Invalid manifest: sigmoid requires 'confidence_threshold' field",
    ),
    (
        "unknown postprocessing",
        DETECTOR,
        {"postprocessing.method": "argmax"},
        [],
        "Invalid manifest: Unknown postprocessing method: 'argmax'",
    ),
    (
        "mel with softmax",
        MEL_DETECTOR,
        {"postprocessing.method": "softmax"},
        [],
        "Invalid manifest: unsupported audio preprocess/postprocess combination: preprocessing method "
        "'mel_spectrogram' with postprocessing method 'softmax'",
    ),
    (
        "label format",
        DETECTOR,
        {"labels.file": "labels.txt", "labels.format": "json"},
        [],
        "Invalid manifest: Unknown label format: 'json'",
    ),
    (
        "zero tile",
        HEATMAP,
        {"inference.tile_size": [0, 640]},
        [],
        "Invalid manifest: tile_size dimensions must be > 0, got [0, 640]",
    ),
    (
        "overlap",
        DETECTOR,
        {
            "postprocessing.method": "megadet_v5a",
            "inference.strategy": "tiled",
            "inference.tile_size": [512, 1024],
            "inference.tile_overlap": 512,
        },
        [],
        "Invalid manifest: tile_overlap (512) must be < min(tile_size) (512)",
    ),
    (
        "tile equals input",
        HEATMAP,
        {"inference.tile_size": [512, 512]},
        [],
        "Invalid manifest: tiled + heatmap_peaks requires tile_size == input_size, got tile_size=[512, 512] "
        "input_size=Some([640, 640])",
    ),
    (
        "megadet with resize",
        DETECTOR,
        {"postprocessing.method": "megadet_v5a", "preprocessing.method": "resize", "model.file": "/abs.onnx"},
        [],
        "Invalid manifest: postprocessing method 'megadet_v5a' requires preprocessing method 'letterbox'",
    ),
    (
        "tiling before letterbox rule",
        DETECTOR,
        {
            "preprocessing.method": "resize",
            "inference.strategy": "tiled",
            "inference.tile_size": [0, 1],
            "inference.tile_overlap": 0,
        },
        [],
        "Invalid manifest: tile_size dimensions must be > 0, got [0, 1]",
    ),
    (
        "absolute file",
        DETECTOR,
        {"model.file": "/models/m.onnx"},
        [],
        TRAVERSAL + "model file: absolute path not allowed: '/models/m.onnx'",
    ),
    (
        "backslash file",
        DETECTOR,
        {"model.file": "\\share\\m.onnx"},
        [],
        TRAVERSAL + "model file: absolute path not allowed: '\\share\\m.onnx'",
    ),
    (
        "drive letter file",
        DETECTOR,
        {"model.file": "C:\\m.onnx"},
        [],
        TRAVERSAL + "model file: absolute path not allowed: 'C:\\m.onnx'",
    ),
    (
        "inner traversal",
        DETECTOR,
        {"model.file": "sub/../m.onnx"},
        [],
        TRAVERSAL + "model file: parent directory traversal not allowed: 'sub/../m.onnx'",
    ),
    (
        "label traversal",
        DETECTOR,
        {"labels.file": "..\\labels.txt", "labels.format": "one_per_line"},
        [],
        TRAVERSAL + "label file: parent directory traversal not allowed: '..\\labels.txt'",
    ),
    (
        "subtype after paths",
        DETECTOR,
        {"model.subtype": "aerial", "model.file": "../m.onnx"},
        [],
        TRAVERSAL + "model file: parent directory traversal not allowed: '../m.onnx'",
    ),
    (
        "subtype",
        DETECTOR,
        {"model.subtype": "aerial"},
        [],
        "Invalid manifest: Unknown model subtype: 'aerial' (expected 'standard' or 'overhead')",
    ),
    # sizes that could never fit in memory, refused by name when the model loads
    (
        "input side",
        DETECTOR,
        {"preprocessing.input_size": [100000, 100000]},
        [],
        "Invalid manifest: input_size [100000, 100000] exceeds the limit of 16384 pixels a side",
    ),
    (
        "input tensor",
        DETECTOR,
        {"preprocessing.input_size": [12000, 12000]},
        [],
        "Invalid manifest: input_size [12000, 12000], an input tensor of 3 × 12000 × 12000 float32 values "
        "(1728000000 bytes), exceeds the limit of 1073741824 bytes",
    ),
    (
        "tile side",
        DETECTOR,
        {
            "preprocessing.method": "resize",
            "inference.strategy": "tiled",
            "inference.tile_size": [20000, 512],
            "inference.tile_overlap": 0,
        },
        [],
        "Invalid manifest: tile_size [20000, 512] exceeds the limit of 16384 pixels a side",
    ),
    (
        "mel sample rate",
        MEL_DETECTOR,
        {"preprocessing.sample_rate": 4000000000},
        [],
        "Invalid manifest: sample_rate (4000000000) exceeds the limit of 768000 Hz",
    ),
    (
        "raw sample rate",
        RAW_AUDIO,
        {"preprocessing.sample_rate": 4000000000},
        [],
        "Invalid manifest: sample_rate (4000000000) exceeds the limit of 768000 Hz",
    ),
    (
        "n_fft",
        MEL_DETECTOR,
        {"preprocessing.n_fft": 131072},
        [],
        "Invalid manifest: n_fft (131072) exceeds the limit of 65536",
    ),
    (
        "n_mels",
        MEL_DETECTOR,
        {"preprocessing.n_mels": 10000000},
        [],
        "Invalid manifest: n_mels (10000000) exceeds the limit of 4096",
    ),
    (
        "segment duration",
        MEL_DETECTOR,
        {"inference.segment_duration_s": 1e6},
        [],
        "Invalid manifest: segment_duration_s × sample_rate (1000000 × 16000 = 16000000000 samples) exceeds the "
        "limit of 16777216 samples a window",
    ),
    (
        "window spectrogram",
        MEL_DETECTOR,
        {"preprocessing.n_mels": 1024, "preprocessing.hop_length": 1},
        [],
        "Invalid manifest: the spectrogram of one window, n_mels × frames = 1024 × 78977 = 80872448 values "
        "(frames = (segment_duration_s × sample_rate - n_fft) / hop_length + 1), exceeds the limit of 16777216 values",
    ),
    (
        "raw window",
        RAW_AUDIO,
        {"preprocessing.window_samples": 32000000, "inference.segment_duration_s": 1000.0},
        [],
        "Invalid manifest: window_samples (32000000) exceeds the limit of 16777216 samples",
    ),
    # thresholds
    (
        "NaN confidence threshold",
        DETECTOR,
        {"postprocessing.confidence_threshold": float("nan")},
        [],
        "Invalid manifest: confidence_threshold must be finite and in [0.0, 1.0], got NaN",
    ),
    (
        "negative confidence threshold",
        MEL_DETECTOR,
        {"postprocessing.confidence_threshold": -5.0},
        [],
        "Invalid manifest: confidence_threshold must be finite and in [0.0, 1.0], got -5",
    ),
]


class TestValidation:
    @pytest.mark.parametrize(
        "name, base, changes, removals, expected", VALIDATION_CASES, ids=[c[0] for c in VALIDATION_CASES]
    )
    def test_first_broken_rule_is_reported(self, outcome, name, base, changes, removals, expected):
        assert outcome(variant(base, changes, removals)) == ("error", expected)

    @pytest.mark.parametrize(
        "base, changes, model_type",
        [
            (DETECTOR, {}, "detector"),
            (DETECTOR, {"model.subtype": "overhead"}, "overhead_detector"),
            (DETECTOR, {"postprocessing.method": "sigmoid", "postprocessing.confidence_threshold": 0.2}, "detector"),
            (CLASSIFIER, {}, "classifier"),
            (MEL_DETECTOR, {}, "audio_detector"),
            (RAW_AUDIO, {}, "audio_classifier"),
            (HEATMAP, {}, "overhead_detector"),
            (RAW_AUDIO, {"preprocessing.window_samples": 160001}, "audio_classifier"),
            (MEL_DETECTOR, {"preprocessing.fmin": float("nan")}, "audio_detector"),
            (DETECTOR, {"postprocessing.method": "megadet_v5a", "postprocessing.iou_threshold": 1.0}, "detector"),
            (
                DETECTOR,
                {"model.file": "sub/./m.onnx", "model.file_fp16": "half.onnx", "inference.precision": "fp16"},
                "detector",
            ),
            (DETECTOR, {"model.file": "..x/x..onnx"}, "detector"),
            (MEL_DETECTOR, {"preprocessing.fmin": 0}, "audio_detector"),
        ],
    )
    def test_valid_manifests_load_with_their_type(self, outcome, base, changes, model_type):
        kind, info = outcome(variant(base, changes))
        assert kind == "ok", info
        assert info.model_type == model_type


class TestReading:
    def test_unknown_keys_and_sections_are_ignored(self, outcome):
        sections = variant(
            DETECTOR,
            {
                "model.colour": "green",
                "model.version": "1.2",
                "model.description": "d",
                "model.onnx_sha256": "ab" * 32,
                "model.onnx_size_bytes": 2**40,
                "model.default": True,
            },
        )
        sections["extra"] = {"anything": [1, 2]}
        kind, info = outcome(sections)
        assert kind == "ok"
        assert (info.id, info.version, info.description, info.onnx_sha256, info.onnx_size_bytes, info.default) == (
            "det",
            "1.2",
            "d",
            "ab" * 32,
            2**40,
            True,
        )

    @pytest.mark.parametrize(
        "written, value",
        [
            ('"Renard roux \u2013 caf\u00e9 🦊"', "Renard roux \u2013 caf\u00e9 🦊"),
            ("'C:\\d\u00e9j\u00e0 \"vu\"'", 'C:\\d\u00e9j\u00e0 "vu"'),
            ('"""\n\u00e9t\u00e9 ""\nhiver""""', '\u00e9t\u00e9 ""\nhiver"'),
            ("'''\nline \\ \u00fc\n''''", "line \\ \u00fc\n'"),
            ('"tab\\t \\u00e9 \u00e9"', "tab\t \u00e9 \u00e9"),
            ('"""a \\\n   \u00e9"""', "a \u00e9"),
        ],
    )
    def test_strings_keep_their_exact_text(self, outcome, written, value):
        text = render(DETECTOR).replace('id = "det"', f'id = "det"\ndescription = {written}  # n\u00f6te')
        kind, info = outcome(text)
        assert kind == "ok", info
        assert info.description == value

    def test_pipeline_manifest_is_refused_before_other_checks(self, outcome):
        text = render(variant(DETECTOR, {"model.format": "tflite"})) + "\n[pipeline]\nsteps = []\n"
        assert outcome(text) == ("error", "Expected model manifest ([model] section), found pipeline manifest")
        assert outcome("pipeline = 3\n") == (
            "error",
            "Expected model manifest ([model] section), found pipeline manifest",
        )

    @pytest.mark.parametrize(
        "name, sections_or_text, ending",
        [
            ("missing section", variant(DETECTOR, remove=["inference"]), "missing field `inference`"),
            ("missing key", variant(DETECTOR, remove=["model.file"]), "missing field `file`"),
            ("labels without format", variant(DETECTOR, {"labels.file": "l.txt"}), "missing field `format`"),
            (
                "float for integer",
                variant(MEL_DETECTOR, {"preprocessing.sample_rate": 16000.0}),
                "invalid type: floating point `16000.0`, expected u32",
            ),
            (
                "negative integer",
                variant(DETECTOR, {"model.onnx_size_bytes": -1}),
                "invalid value: integer `-1`, expected u64",
            ),
            (
                "too large integer",
                variant(MEL_DETECTOR, {"preprocessing.n_fft": 2**32}),
                "invalid value: integer `4294967296`, expected u32",
            ),
            (
                "string for bool",
                variant(DETECTOR, {"model.default": "yes"}),
                'invalid type: string "yes", expected a boolean',
            ),
            ("integer for string", variant(DETECTOR, {"model.id": 7}), "invalid type: integer `7`, expected a string"),
            (
                "short array",
                variant(DETECTOR, {"preprocessing.input_size": [640]}),
                "invalid length 1, expected an array of length 2",
            ),
            ("duplicate key", "[model]\nid = 'a'\nid = 'b'\n", "duplicate field `id`"),
        ],
    )
    def test_toml_errors_name_the_fault_with_a_position(self, outcome, name, sections_or_text, ending):
        kind, error = outcome(sections_or_text)
        assert kind == "error"
        assert error.startswith("TOML parse error: at line ")
        assert error.endswith(ending), error

    def test_position_points_at_the_bad_value(self, outcome):
        text = render(variant(MEL_DETECTOR, {"preprocessing.n_fft": 1.5}))
        line = next(i for i, l in enumerate(text.splitlines(), 1) if l.startswith("n_fft"))
        _, error = outcome(text)
        assert error.startswith(f"TOML parse error: at line {line}, column ")

    def test_invalid_utf8_is_an_io_error(self, outcome):
        content = render(DETECTOR).encode() + b"# caf\xe9 in Latin-1\n"
        assert outcome(_RawBytes(content)) == ("error", "IO error: stream did not contain valid UTF-8")

    @pytest.mark.parametrize(
        "name, content",
        [
            ("nul bytes", b"[model]\x00\x00id='a'\n" * 3),
            ("bom-less control bytes", b"[model]\nid = \x01\n"),
            ("non-ascii bare key", "[\u025d]\n".encode()),
            ("deep dotted keys", b"a" + b".a" * 200_000 + b" = 1\n"),
            ("huge file", b"# " + b"x" * (2 << 20) + b"\n"),
            ("invalid utf-8", b"[model]\nid = '\xff'\n"),
            ("deep inline tables", b"x = " + b"{a=" * 5000 + b"1" + b"}" * 5000 + b"\n"),
            ("deep arrays", b"x = " + b"[" * 100_000 + b"]" * 100_000 + b"\n"),
            ("huge integer", b"[model]\nid = 99999999999999999999999999\n"),
            ("bad key character in a header", b"[?ipliene]\nmodels = ['a', 'b']\n"),
        ],
    )
    def test_hostile_files_are_refused_cleanly(self, make_engine, tmp_path, caplog, name, content):
        folder = tmp_path / "models" / "m"
        folder.mkdir(parents=True)
        (folder / "manifest.toml").write_bytes(content)
        engine = make_engine(tmp_path / "models")
        with caplog.at_level(logging.WARNING):
            assert engine.list_models() == []
        messages = [r.getMessage() for r in caplog.records if r.name == "engine_dispatch.core.catalog"]
        assert len(messages) == 1
        assert ": TOML parse error: " in messages[0] or ": IO error: " in messages[0]
