"""Manifest text builders for tests: a dict of sections rendered as TOML."""

import copy
import json
import math


def _value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(_value(x) for x in v) + "]"
    raise TypeError(v)


def render(sections):
    lines = []
    for name, table in sections.items():
        lines.append(f"[{name}]")
        for key, value in table.items():
            if isinstance(value, dict):
                continue
            lines.append(f"{key} = {_value(value)}")
        for key, value in table.items():
            if isinstance(value, dict):
                lines.append(f"[{name}.{key}]")
                lines.extend(f"{json.dumps(k)} = {_value(v)}" for k, v in value.items())
        lines.append("")
    return "\n".join(lines)


DETECTOR = {
    "model": {"id": "det", "format": "onnx", "file": "model.onnx"},
    "preprocessing": {"method": "letterbox", "input_size": [640, 640], "layout": "nchw", "normalization": "unit"},
    "inference": {"strategy": "single"},
    "postprocessing": {"method": "yolo_e2e"},
}

CLASSIFIER = {
    "model": {"id": "cls", "format": "onnx", "file": "model.onnx"},
    "preprocessing": {"method": "resize", "input_size": [224, 224], "layout": "nchw", "normalization": "imagenet"},
    "inference": {"strategy": "single"},
    "postprocessing": {"method": "softmax"},
}

MEL_DETECTOR = {
    "model": {"id": "mel", "format": "onnx", "file": "model.onnx"},
    "preprocessing": {
        "method": "mel_spectrogram",
        "sample_rate": 16000,
        "n_fft": 1024,
        "hop_length": 320,
        "n_mels": 128,
        "fmin": 0.0,
        "fmax": 8000.0,
        "top_db": 80.0,
        "window": "hann_symmetric",
        "mel_scale": "slaney",
        "filter_norm": "slaney",
    },
    "inference": {"strategy": "sliding_window", "segment_duration_s": 5.0, "segment_stride_s": 5.0},
    "postprocessing": {"method": "sigmoid", "confidence_threshold": 0.5},
}

RAW_AUDIO = {
    "model": {"id": "raw", "format": "onnx", "file": "model.onnx"},
    "preprocessing": {"method": "raw_audio", "sample_rate": 32000, "window_samples": 160000},
    "inference": {"strategy": "sliding_window", "segment_duration_s": 5.0, "segment_stride_s": 5.0},
    "postprocessing": {"method": "softmax"},
}

COLOUR_CLASSIFIER = {
    "model": {"id": "colours", "format": "onnx", "file": "model.onnx"},
    "preprocessing": {"method": "resize", "input_size": [32, 32], "layout": "nchw", "normalization": "unit"},
    "inference": {"strategy": "single"},
    "postprocessing": {"method": "softmax"},
}

HEATMAP = {
    "model": {"id": "heat", "format": "onnx", "file": "model.onnx", "subtype": "overhead"},
    "preprocessing": {"method": "letterbox", "input_size": [640, 640], "layout": "nchw", "normalization": "unit"},
    "inference": {"strategy": "tiled", "tile_size": [640, 640], "tile_overlap": 64},
    "postprocessing": {
        "method": "heatmap_peaks",
        "peak_threshold": 0.5,
        "adaptive": False,
        "point_to_box_half_size": 8,
    },
}


def variant(base, changes=None, remove=()):
    """A copy of `base` with {"section.key": value} changes and "section.key"/"section" removals."""
    sections = copy.deepcopy(base)
    for dotted, value in (changes or {}).items():
        section, key = dotted.split(".", 1)
        sections.setdefault(section, {})[key] = value
    for dotted in remove:
        if "." in dotted:
            section, key = dotted.split(".", 1)
            sections[section].pop(key, None)
        else:
            sections.pop(dotted, None)
    return sections


def write_model(model_dir, name, sections_or_text):
    folder = model_dir / name
    folder.mkdir(parents=True, exist_ok=True)
    text = sections_or_text if isinstance(sections_or_text, str) else render(sections_or_text)
    (folder / "manifest.toml").write_text(text)
    return folder


# A mel detector small enough for fixtures: 16 kHz, 32 bands, 3 s windows a second apart.
SMALL_MEL = {
    "preprocessing.sample_rate": 16000,
    "preprocessing.n_fft": 512,
    "preprocessing.hop_length": 256,
    "preprocessing.n_mels": 32,
    "preprocessing.fmax": 8000.0,
    "inference.segment_duration_s": 3.0,
    "inference.segment_stride_s": 1.0,
}
SMALL_MEL_DETECTOR = variant(MEL_DETECTOR, SMALL_MEL)


def raw_audio(rate=16000, window=16000, stride=1.0, **changes):
    """A raw-audio classifier's manifest: windows of `window` samples at `rate`, every `stride` s."""
    return variant(
        RAW_AUDIO,
        {
            "preprocessing.sample_rate": rate,
            "preprocessing.window_samples": window,
            "inference.segment_duration_s": window / rate,
            "inference.segment_stride_s": stride,
            **changes,
        },
    )
