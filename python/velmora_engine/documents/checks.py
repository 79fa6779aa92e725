"""Checking the records of a document as they are read.

A document read back may have been edited or damaged: each record is checked against what this tool
writes before any of it is used, and the first one that is not is named with what is wrong, so
that no NaN box or impossible time reaches another format.
"""

import datetime
import json
import math
import re
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator

from .registry import FormatError

_CATEGORY = re.compile(r"[1-9][0-9]*")
_CAPTURE_TIME = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.\d{1,9})?((?:[+-]\d\d:\d\d)?)")


class Bad(Exception):
    """What is wrong with a record."""


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _finite(value: Any, what: str) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise Bad(f"{what} is {_shown(value)}, not a finite number")


def _text(value: Any, what: str, optional: bool = False) -> None:
    if not isinstance(value, str) and not (optional and value is None):
        raise Bad(f"{what} is {_shown(value)}, not a text")


def _list(value: Any, what: str) -> list:
    if not isinstance(value, list):
        raise Bad(f"{what} is {_shown(value)}, not a list")
    return value


def _object(value: Any, what: str) -> dict:
    if not isinstance(value, dict):
        raise Bad(f"{what} is {_shown(value)}, not an object")
    return value


def _category_number(value: Any, what: str) -> None:
    if not isinstance(value, str) or not _CATEGORY.fullmatch(value):
        raise Bad(f"{what} is {_shown(value)}, not a category number")


def _class_pairs(value: Any, what: str) -> None:
    for pair in _list(value, what):
        if not isinstance(pair, list) or len(pair) != 2:
            raise Bad(f"{what} holds {_shown(pair)}, not a [category, confidence] pair")
        _category_number(pair[0], f"a category of {what}")
        _finite(pair[1], f"a confidence of {what}")


def _capture_time(value: Any) -> None:
    """None, or a capture time as the engine writes it that is a real time."""
    if value is None:
        return
    match = _CAPTURE_TIME.fullmatch(value) if isinstance(value, str) else None
    try:
        if match is None:
            raise ValueError
        datetime.datetime.fromisoformat(match.group(1) + match.group(2))
    except ValueError:
        raise Bad(f"its capture time {_shown(value)} is not a date and time (YYYY-MM-DDTHH:MM:SS)") from None


def _file_and_failure(record: Any, records_key: str) -> bool:
    """Checks what every record has; True when the record is a file's failure."""
    _object(record, "the record")
    _text(record.get("file"), "its file name")
    if not record["file"]:
        raise Bad("its file name is empty")
    _text(record.get("deployment"), "its deployment", optional=True)
    _text(record.get("event"), "its event", optional=True)
    if record.get(records_key) is None:
        _text(record.get("failure", "failed"), "its failure")
        return True
    return False


def check_picture(image: Any, task: str) -> None:
    if _file_and_failure(image, "detections"):
        return
    _capture_time(image.get("datetime"))
    if "width" in image or "height" in image:
        for key in ("width", "height"):
            value = image.get(key)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise Bad(f"its {key} is {_shown(value)}, not a number of pixels")
    if task == "classify":
        _class_pairs(image.get("classifications", []), "its classifications")
        return
    for detection in _list(image["detections"], "its detections"):
        _object(detection, "a detection")
        box = detection.get("bbox")
        if not isinstance(box, list) or len(box) != 4:
            raise Bad(f"a detection's box is {_shown(box)}, not [x, y, width, height]")
        for value in box:
            _finite(value, "a detection's box coordinate")
        _category_number(detection.get("category"), "a detection's category")
        _finite(detection.get("conf"), "a detection's confidence")
        if task == "pipeline" and detection.get("classifications") is not None:
            _class_pairs(detection["classifications"], "a detection's classifications")
    if "frames_processed" in image:
        _video(image, task)


def _video(image: dict, task: str) -> None:
    """A video's record: its frames analysed (numbers rising, with their times), each detection on
    one of them."""
    numbers = _list(image["frames_processed"], "its frames_processed")
    times = _list(image.get("frame_times_s"), "its frame_times_s")
    if len(times) != len(numbers):
        raise Bad(f"it lists {len(numbers)} frames analysed and {len(times)} frame times")
    for number in numbers:
        if isinstance(number, bool) or not isinstance(number, int) or number < 0:
            raise Bad(f"its frames_processed holds {_shown(number)}, not a frame number")
    if any(a >= b for a, b in zip(numbers, numbers[1:])):
        raise Bad("its frames_processed are not in rising order")
    for time_s in times:
        _finite(time_s, "a time of its frame_times_s")
    if image.get("frame_rate") is not None:
        _finite(image["frame_rate"], "its frame_rate")
    analysed = set(numbers)
    for detection in image["detections"]:
        if detection.get("frame_number") not in analysed:
            raise Bad(f"a detection's frame_number is {_shown(detection.get('frame_number'))}, not a frame it analysed")
    if task == "pipeline" and image.get("video_classifications") is not None:
        _class_pairs(image["video_classifications"], "its video_classifications")
    _text(image.get("video_failure"), "its video_failure", optional=True)


def check_recording(recording: Any) -> None:
    if _file_and_failure(recording, "segments"):
        return
    _text(recording.get("model"), "its model")
    for key in ("duration_s", "sample_rate", "window_s", "stride_s"):
        _finite(recording.get(key), f"its {key}")
    for key in ("recording_sample_rate", "recording_channels", "recording_duration_s"):
        if key in recording:  # documents written before these facts were recorded have none
            _finite(recording[key], f"its {key}")
    for segment in _list(recording["segments"], "its segments"):
        _object(segment, "a segment")
        for key in ("start_s", "end_s", "confidence"):
            _finite(segment.get(key), f"a segment's {key}")
        for c in _list(segment.get("classes"), "a segment's classes"):
            _object(c, "a segment's class")
            _category_number(c.get("category"), "a class's category")
            _text(c.get("label"), "a class's label", optional=True)  # null: a model without labels
            _finite(c.get("confidence"), "a class's confidence")
    if "events" in recording:
        count = len(recording["segments"])
        for event in _list(recording["events"], "its events"):
            _object(event, "a sound event")
            for key in ("start_s", "end_s", "max_confidence", "mean_confidence"):
                _finite(event.get(key), f"a sound event's {key}")
            _category_number(event.get("category"), "a sound event's category")
            _text(event.get("label"), "a sound event's label", optional=True)
            windows = _list(event.get("windows"), "a sound event's windows")
            if not windows or not all(
                isinstance(i, int) and not isinstance(i, bool) and 0 <= i < count for i in windows
            ):
                raise Bad(f"a sound event's windows are not indices of its segments: {windows!r}")


def checked(path: Path, records: Iterable[Any], check: Callable[[Any], None]) -> Iterator[dict]:
    for number, record in enumerate(records, start=1):
        try:
            check(record)
        except Bad as bad:
            file = record.get("file") if isinstance(record, dict) else None
            which = f"the record of {file}" if isinstance(file, str) and file else "a record"
            raise FormatError(f"{path}: {which} (record {number}) is not one this tool writes: {bad}") from None
        yield record


def check_run_information(document: dict, info: dict, tables: tuple[str, ...]) -> None:
    """The run information and the tables of categories of a document, as far as it is read."""
    models, metadata = info.get("models", {}), info.get("detector_metadata", {})
    for key in tables:
        for category, label in _object(document.get(key, {}), f"its {key}").items():
            _category_number(category, f"a category of its {key}")
            # null: a model without labels (its categories are then known by number alone)
            _text(label, f"the label of category {category} in its {key}", optional=True)
    for model in _object(models, "its info.models").values():
        _object(model, "a model of its info.models")
    threshold = _object(metadata, "its info.detector_metadata").get("output_threshold")
    if threshold is not None:
        _finite(threshold, "its output threshold")
    _text(info.get("inputs_folder"), "its inputs folder", optional=True)
    for label, threshold in _object(info.get("thresholds", {}), "its info.thresholds").items():
        _finite(threshold, f"the threshold of {label} in its info.thresholds")
