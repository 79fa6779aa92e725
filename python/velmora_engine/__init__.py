"""Batch inference engine for wildlife monitoring.

Runs ONNX models through ONNX Runtime over folders of camera-trap pictures and acoustic
recordings. The engine itself is the compiled module ``_velmora_engine_core``; this package
re-exports its public names.
"""

import sys as _sys

from . import _velmora_engine_core as _core

# The exception's qualified name is "_velmora_engine_core.VelmoraEngineError"; pickle (and with it
# multiprocessing, which sends a worker's exception to its parent) finds it under that module name.
_sys.modules.setdefault("_velmora_engine_core", _core)
from ._velmora_engine_core import (
    AudioClass,
    AudioResult,
    AudioSegment,
    BBox,
    Classification,
    ClassifyResult,
    DetectResult,
    Detection,
    ModelInfo,
    PipelineDetection,
    PipelineResult,
    PyEngine,
    VelmoraEngineError,
    day_night,
    export_results,
    hash_file,
    summarize,
    verify_model,
    visualize,
    visualize_audio,
)

__all__ = [
    "AudioClass",
    "AudioResult",
    "AudioSegment",
    "BBox",
    "Classification",
    "ClassifyResult",
    "DetectResult",
    "Detection",
    "ModelInfo",
    "PipelineDetection",
    "PipelineResult",
    "PyEngine",
    "VelmoraEngineError",
    "day_night",
    "export_results",
    "hash_file",
    "summarize",
    "verify_model",
    "visualize",
    "visualize_audio",
]
