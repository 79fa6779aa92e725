"""The run information that heads every document, and what ties the shards of a run together."""

import datetime
import hashlib
import json
from typing import Any

from ..tasks import PICTURES, TASKS
from .names import document_name

# How a run's models ran when its settings do not say: on the CPU provider, in f32.
CPU_INFERENCE = {"device": "cpu", "precision": "f32"}


def run_info(settings: dict) -> dict:
    """Run information: the models by id with their ONNX SHA-256, the tool's version, the time the
    results were completed."""
    info: dict[str, Any] = {"format_version": "1.5"}
    row = TASKS[settings["task"]]
    pictures = row.medium is PICTURES
    if row.record == "classify":  # the run's one model is a classifier
        info["classifier"] = settings["model"]
    else:
        info["detector"] = settings["model"]
        if settings.get("classifier"):
            info["classifier"] = settings["classifier"]
    # When the results were made: now for a run, the source's time for a document rewritten from one.
    info["detection_completion_time"] = settings.get("detection_completion_time") or datetime.datetime.now(
        datetime.timezone.utc
    ).isoformat(timespec="seconds")
    if pictures and row.record != "classify":  # boxes of a picture detector
        info["detector_metadata"] = {
            "typical_detection_threshold": 0.2,
            "conservative_detection_threshold": 0.05,
            "output_threshold": settings["threshold"],
        }
    if settings.get("classification"):  # which detections' crops the classifier was given
        info["classification"] = settings["classification"]
    if pictures:  # the frame of the boxes and picture sizes
        info["exif_orientation"] = settings.get("exif_orientation", "ignore")
    if settings.get("videos") and settings.get("video"):  # how the videos' frames were sampled
        info["video_sampling"] = settings["video"]
    if settings.get("event_gap_s") is not None:
        info["event_gap_s"] = settings["event_gap_s"]
    if settings.get("task") == "audio" and isinstance(settings.get("sound_events"), dict):
        info["sound_events"] = settings["sound_events"]  # how the records' events were formed
    if settings.get("inputs"):
        from ..inputs import common_folder

        info["inputs_folder"] = document_name(common_folder(settings["inputs"]))  # what names are relative to
    if settings.get("skipped_files") is not None:
        info["skipped_files"] = settings["skipped_files"]
    info["precision"] = settings.get("precision", "review")
    inference = settings.get("inference") or CPU_INFERENCE
    info["inference"] = {"device": inference["device"], "precision": inference["precision"]}
    if isinstance(inference.get("sessions"), int):  # known for the runs of this tool
        info["inference"]["sessions"] = inference["sessions"]
    info["tool"] = f"velmora_engine {version()}"
    info["models"] = {
        model_id: {"onnx_sha256": entry.get("file", {}).get("sha256")}
        for model_id, entry in settings.get("model_files", {}).items()
    }
    for key in ("run_id", "shard", "missing_shards", "thresholds"):
        if settings.get(key) is not None:
            info[key] = settings[key]
    return info


# The run information that a document carries over when it is converted; "thresholds", the
# per-category thresholds a document was converted with (its detections below them left out).
CARRIED_INFO = ("skipped_files", "run_id", "shard", "missing_shards", "thresholds")


def skipped_files(skipped: dict[str, int]) -> dict:
    """The files that a run's walk left out, as the run information records them."""
    from ..inputs import by_count

    by_extension = {document_name(extension): count for extension, count in by_count(skipped).items()}
    return {"total": sum(skipped.values()), "by_extension": by_extension}


def run_identity(settings: dict) -> str:
    """What ties the shards of one run together: a digest of the run's settings but for the shard
    and the models' folder (the models themselves are among the settings by their files' SHA-256,
    so shards may run on machines that keep them elsewhere)."""
    kept = {k: v for k, v in settings.items() if k not in ("shard", "models")}
    if isinstance(kept.get("inputs"), list):
        kept["inputs"] = sorted(kept["inputs"])  # the run's files and their names do not depend on it
    return hashlib.sha256(json.dumps(kept, sort_keys=True).encode("utf-8")).hexdigest()[:16]


def version() -> str:
    try:
        from importlib.metadata import version as installed

        return installed("velmora_engine")
    except Exception:  # a source tree that is not installed
        return "unknown"
