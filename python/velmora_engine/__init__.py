"""Batch inference engine for wildlife monitoring.

Runs ONNX models through ONNX Runtime over folders of camera-trap pictures and acoustic
recordings. The engine itself is the compiled module ``_velmora_engine_core``; this package
re-exports its public names.
"""

import logging as _logging
import sys as _sys

from . import _velmora_engine_core as _core

# The exception's qualified name is "_velmora_engine_core.VelmoraEngineError"; pickle (and with it
# multiprocessing, which sends a worker's exception to its parent) finds it under that module name.
_sys.modules.setdefault("_velmora_engine_core", _core)

# Log records go to the application's handlers; without any, Python would print warnings itself.
_logging.getLogger("velmora_engine").addHandler(_logging.NullHandler())
_logging.getLogger("velmora_engine_core").addHandler(_logging.NullHandler())
_logging.getLogger("engine_dispatch").addHandler(_logging.NullHandler())
from ._velmora_engine_core import (  # noqa: E402 (after the module is registered under its own name)
    AudioClass,
    AudioResult,
    AudioSegment,
    BBox,
    Classification,
    ClassifyResult,
    Detection,
    DetectResult,
    ModelInfo,
    PipelineDetection,
    PipelineResult,
    PyEngine,
    VelmoraEngineError,
    capture_metadata,
    day_night,
    export_results,
    hash_file,
    summarize,
    verify_model,
    visualize,
    visualize_audio,
)
from .pairing import Outcome, outcomes  # noqa: E402
from .results import as_dict  # noqa: E402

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
    "Outcome",
    "PipelineDetection",
    "PipelineResult",
    "PyEngine",
    "VelmoraEngineError",
    "as_dict",
    "capture_metadata",
    "day_night",
    "export_results",
    "hash_file",
    "outcomes",
    "summarize",
    "verify_model",
    "visualize",
    "visualize_audio",
]
