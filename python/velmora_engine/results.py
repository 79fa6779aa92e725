"""Plain-data forms of the result objects: dicts of str, int, float, list and None that can be
written as JSON or sent between processes."""

from typing import Any, Optional

from ._velmora_engine_core import (
    AudioResult,
    BBox,
    Classification,
    ClassifyResult,
    Detection,
    DetectResult,
    PipelineResult,
)


def _box(b: BBox) -> list[float]:
    return [b.x_min, b.y_min, b.x_max, b.y_max]


def _detection(d: Detection) -> dict[str, Any]:
    return {"label": d.label, "label_id": d.label_id, "confidence": d.confidence, "bbox": _box(d.bbox)}


def _classification(c: Optional[Classification]) -> Optional[dict[str, Any]]:
    if c is None:
        return None
    return {"label": c.label, "label_id": c.label_id, "confidence": c.confidence}


def as_dict(result: Any) -> dict[str, Any]:
    """The plain-data form of any result object of the engine."""
    if isinstance(result, DetectResult):
        return {
            "type": "detect",
            "model_id": result.model_id,
            "image_size": list(result.image_size),
            "processing_time_ms": result.processing_time_ms,
            "detections": [_detection(d) for d in result.detections],
        }
    if isinstance(result, ClassifyResult):
        return {
            "type": "classify",
            "model_id": result.model_id,
            "image_size": list(result.image_size),
            "processing_time_ms": result.processing_time_ms,
            "classifications": [_classification(c) for c in result.classifications],
        }
    if isinstance(result, PipelineResult):
        return {
            "type": "pipeline",
            "pipeline_id": result.pipeline_id,
            "image_size": list(result.image_size),
            "processing_time_ms": result.processing_time_ms,
            "detections": [
                {**_detection(p.detection), "classification": _classification(p.classification)}
                for p in result.detections
            ],
        }
    if isinstance(result, AudioResult):
        return {
            "type": "audio",
            "model_id": result.model_id,
            "duration_s": result.duration_s,
            "sample_rate": result.sample_rate,
            "window_s": result.window_s,
            "stride_s": result.stride_s,
            "recording_sample_rate": result.recording_sample_rate,
            "recording_channels": result.recording_channels,
            "recording_duration_s": result.recording_duration_s,
            "processing_time_ms": result.processing_time_ms,
            "segments": [
                {
                    "start_time_s": s.start_time_s,
                    "end_time_s": s.end_time_s,
                    "confidence": s.confidence,
                    "classes": [
                        {"class_idx": c.class_idx, "label": c.label, "probability": c.probability} for c in s.classes
                    ],
                }
                for s in result.segments
            ],
        }
    raise TypeError(f"not a result of the engine: {type(result).__name__}")
