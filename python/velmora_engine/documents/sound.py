"""What the sound formats share: a recording's result encoded as its record of the sound JSON (the
stored form of every sound format), and the rows of a run's sound records."""

import json
from typing import Any

from .json_stream import dumps
from .names import category, rounder
from .registry import Label, Records

RECORDING_FACTS = ("recording_sample_rate", "recording_channels", "recording_duration_s")


def encode_audio(result: dict, settings: dict) -> tuple[str, list[Label]]:
    conf = rounder(settings, 3)
    labels: list[Label] = []
    segments = []
    for s in result["segments"]:
        classes = []
        for c in s["classes"]:
            labels.append(("sound", category(c["class_idx"]), c["label"]))
            classes.append(
                {"category": category(c["class_idx"]), "label": c["label"], "confidence": conf(c["probability"])}
            )
        segments.append(
            {
                "start_s": s["start_time_s"],
                "end_s": s["end_time_s"],
                "confidence": conf(s["confidence"]),
                "classes": classes,
            }
        )
    record = {
        "model": result["model_id"],
        "duration_s": result["duration_s"],
        "sample_rate": result["sample_rate"],
        # The recording's own rate, channels and length beside the model's rate; a result kept from
        # before they were recorded has none, and its record goes without them.
        **{key: result[key] for key in RECORDING_FACTS if key in result},
        "window_s": result["window_s"],
        "stride_s": result["stride_s"],
        "segments": segments,
    }
    return dumps(record), labels


def sound_rows(records: Records):
    """(file, failure, recording, segment, class) per class of every segment; a recording without
    segments gives one row with no segment, a failed one a row with its failure."""
    for file, failure, text, *_ in records():
        if failure is not None:
            yield file, failure, None, None, None
            continue
        recording = json.loads(text)
        if not recording["segments"]:
            yield file, None, recording, None, None
        for segment in recording["segments"]:
            for c in segment["classes"] or [None]:
                yield file, None, recording, segment, c


def one_line(value: Any) -> str:
    """A field of a tab-separated line: its tabs and line breaks as spaces."""
    return str(value).replace("\t", " ").replace("\n", " ").replace("\r", " ")
