"""What the sound formats share: a recording's result encoded as its record of the sound JSON (the
stored form of every sound format), and the rows of a run's sound records."""

import json
from typing import Any, NamedTuple, Optional

from ..sound_events import sound_events
from .json_stream import dumps
from .names import category, rounder
from .registry import FormatError, Label, Records


def events_of(settings: dict) -> Optional[dict]:
    """The run's sound events ({"gap_s", "threshold"}), or None for a run of windows alone."""
    events = settings.get("sound_events") if settings.get("task") == "audio" else None
    return events if isinstance(events, dict) else None


RECORDING_FACTS = ("recording_sample_rate", "recording_channels", "recording_duration_s")


def encode_audio(result: dict, settings: dict) -> tuple[str, list[Label]]:
    """A recording's record: its windows (`segments`) and, when the run forms them, its `events`."""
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
    events = events_of(settings)
    if events is not None and isinstance(result, dict) and "events" in result:
        record["events"] = result["events"]  # a document's own, read back: kept as they are
    elif events is not None:
        windows = (
            (
                s["start_time_s"],
                s["end_time_s"],
                [(category(c["class_idx"]), c["label"], c["probability"]) for c in s["classes"]],
            )
            for s in result["segments"]
        )
        record["events"] = [
            {
                "start_s": e.start_s,
                "end_s": e.end_s,
                "category": e.key,
                "label": e.label,
                "max_confidence": conf(e.max_confidence),
                "mean_confidence": conf(e.mean_confidence),
                "windows": list(e.windows),
            }
            for e in sound_events(windows, events["gap_s"], events["threshold"])
        ]
    return dumps(record), labels


class Sound(NamedTuple):
    """What a line of a sound table shows: a window's class, or an event."""

    start_s: float
    end_s: float
    category: Optional[str]
    label: Optional[str]
    confidence: Any  # the class's in the window; the highest of an event's windows
    segment_confidence: Any  # the window's own confidence (None for an event)
    mean_confidence: Any = None  # an event's
    windows: Optional[int] = None  # the number of windows an event covers


def sound_rows(records: Records, settings: dict):
    """(file, failure, recording, sound) per event of every recording when the run forms events
    (see `events_of`), else per class of every window; a recording without any gives one row with
    no sound, a failed one a row with its failure."""
    events = events_of(settings) is not None
    for file, failure, text, *_ in records():
        if failure is not None:
            yield file, failure, None, None
            continue
        recording = json.loads(text)
        if events:
            if "events" not in recording:
                raise FormatError(f"the record of {file} holds no sound events, which the run forms")
            sounds = [
                Sound(
                    e["start_s"],
                    e["end_s"],
                    e["category"],
                    e["label"],
                    e["max_confidence"],
                    None,
                    e["mean_confidence"],
                    len(e["windows"]),
                )
                for e in recording["events"]
            ]
        else:
            sounds = [
                Sound(s["start_s"], s["end_s"], c["category"], c["label"], c["confidence"], s["confidence"])
                if c
                else Sound(s["start_s"], s["end_s"], None, None, None, s["confidence"])
                for s in recording["segments"]
                for c in s["classes"] or [None]
            ]
        if not sounds:
            yield file, None, recording, None
        for sound in sounds:
            yield file, None, recording, sound


def one_line(value: Any) -> str:
    """A field of a tab-separated line: its tabs and line breaks as spaces."""
    return str(value).replace("\t", " ").replace("\n", " ").replace("\r", " ")
