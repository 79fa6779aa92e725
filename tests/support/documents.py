"""Documents of this tool written directly, in its layout (the run information, the tables, then a
record to a line), for seasons whose detections a test or a benchmark chooses."""

import json
from pathlib import Path
from typing import Iterable, Optional


def picture_info(task: str, inputs_folder: Optional[str], review_threshold: float = 0.2, **extra) -> dict:
    """The run information of a batch JSON: task "detect", "pipeline" or "classify"."""
    info = {"format_version": "1.5"}
    if task == "classify":
        info["classifier"] = "cls"
    else:
        info["detector"] = "det"
        if task == "pipeline":
            info["classifier"] = "cls"
    info["detection_completion_time"] = "2026-07-01T12:00:00+00:00"
    if task != "classify":
        info["detector_metadata"] = {
            "typical_detection_threshold": review_threshold,
            "conservative_detection_threshold": 0.05,
            "output_threshold": 0.005,
        }
    info["exif_orientation"] = extra.pop("exif_orientation", "apply")
    info["event_gap_s"] = 60.0
    if inputs_folder is not None:
        info["inputs_folder"] = inputs_folder
    info.update(
        {
            "precision": "review",
            "inference": {"device": "cpu", "precision": "f32"},
            "tool": "velmora_engine 0.1.0",
            "models": {m: {"onnx_sha256": "0" * 64} for m in ("det", "cls") if m in info.values()},
            **extra,
        }
    )
    return info


def _write(path: Path, head: dict, key: str, records: Iterable[dict]) -> Path:
    text = json.dumps(head, indent=1, ensure_ascii=False)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text[: text.rindex("}")].rstrip() + f',\n "{key}": [\n')
        first = True
        for record in records:
            out.write(("" if first else ",\n") + "  " + json.dumps(record, ensure_ascii=False))
            first = False
        out.write("\n ]\n}")
    return path


def write_batch_json(
    path: Path,
    info: dict,
    images: Iterable[dict],
    detection_categories: dict[str, str],
    classification_categories: Optional[dict[str, str]] = None,
) -> Path:
    """A batch JSON of `images` (records as the tool writes them; an iterable is written as it comes)."""
    head = {"info": info, "detection_categories": detection_categories}
    if classification_categories is not None:
        head["classification_categories"] = classification_categories
    return _write(Path(path), head, "images", images)


def picture(file: str, deployment: str, detections=(), datetime=None, size=(160, 120), event=None) -> dict:
    """A record of a picture; `detections` as (category, conf, [x, y, w, h]) or with a fourth member,
    the classification (category, conf)."""
    listed = []
    for d in detections:
        entry = {"bbox": list(d[2]), "category": d[0], "conf": d[1]}
        if len(d) > 3 and d[3] is not None:
            entry["classifications"] = [list(d[3])]
        listed.append(entry)
    return {
        "file": file,
        "deployment": deployment,
        "event": event or f"{deployment}#1",
        "datetime": datetime,
        "detections": listed,
        "height": size[1],
        "max_detection_conf": max((d[1] for d in detections), default=0.0),
        "width": size[0],
    }


def failed(file: str, deployment: str, text: str) -> dict:
    return {"file": file, "deployment": deployment, "failure": text, "detections": None}


def write_sound_json(
    path: Path, inputs_folder: Optional[str], recordings: Iterable[dict], labels: list[str], sound_events=None
) -> Path:
    """A sound JSON; with `sound_events` ({"gap_s", "threshold"}) one whose records hold events."""
    info = {
        "format_version": "1.5",
        "detector": "mel",
        "detection_completion_time": "2026-07-01T12:00:00+00:00",
        **({"inputs_folder": inputs_folder} if inputs_folder is not None else {}),
        "precision": "review",
        "inference": {"device": "cpu", "precision": "f32"},
        "tool": "velmora_engine 0.1.0",
        "models": {"mel": {"onnx_sha256": "0" * 64}},
        "format": "velmora_engine sound detections 1.0",
        **({"sound_events": sound_events} if sound_events is not None else {}),
    }
    head = {"info": info, "sound_categories": {str(i + 1): label for i, label in enumerate(labels)}}
    return _write(Path(path), head, "recordings", recordings)


def recording(file: str, segments, labels: list[str], duration_s=12.0, window_s=3.0, stride_s=1.0) -> dict:
    """A record of a recording; `segments` as (start_s, label, confidence)."""
    return {
        "file": file,
        "model": "mel",
        "duration_s": duration_s,
        "sample_rate": 16000,
        "window_s": window_s,
        "stride_s": stride_s,
        "segments": [
            {
                "start_s": start,
                "end_s": start + window_s,
                "confidence": conf,
                "classes": [{"category": str(labels.index(label) + 1), "label": label, "confidence": conf}],
            }
            for start, label, conf in segments
        ],
    }
