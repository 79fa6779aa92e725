"""The record of a video in each format the core encodes, made of its frames' records as the core
encodes a picture's: the batch JSON's video convention (a record per video, each detection with its
frame's number and time, the frames processed, the video's frame rate and highest confidence), a
CSV row per detection with its frame's number and time, a COCO picture per frame analysed.

A video's CSV and COCO records are kept as JSON ({"video_rows": ...}, {"frames": ...}), which the
writers of those formats expand; a picture's records never begin with "{" in CSV.
"""

import json

from .._velmora_engine_core import _encode_record

# The columns a run's CSV ends with when its inputs hold videos: empty for a picture.
CSV_FRAME_COLUMNS = ("frame_number", "frame_time_s")


def is_video_result(result) -> bool:
    return isinstance(result, dict) and result.get("type") == "video"


def frame_time(time_s: float) -> float:
    """A frame's time as documents write it: to the millisecond, which tells apart the frames of
    any rate up to 1000 frames a second."""
    return round(time_s, 3)


def _frame_records(format_name: str, result: dict, settings: dict, precision: str):
    """(frame, the frame's encoded record, its categories) of every frame analysed, in order."""
    for frame in result["frames"]:
        picture = {**frame["result"], "datetime": result.get("datetime")}
        text, labels = _encode_record(format_name, picture, precision, settings.get("threshold"))
        yield frame, text, labels


def encode_video(format_name: str, result: dict, settings: dict, precision: str) -> tuple[str, list]:
    """A video's record in `format_name` ("megadet", "csv" or "coco") at `precision` ("review" or
    "full") and the categories it uses."""
    labels: list = []
    if format_name == "megadet":
        detections, best = [], 0.0
        for frame, text, its_labels in _frame_records("megadet", result, settings, precision):
            labels += its_labels
            record = json.loads(text)
            for d in record["detections"]:
                detections.append(
                    {**d, "frame_number": frame["frame_number"], "frame_time_s": frame_time(frame["time_s"])}
                )
            best = max(best, record["max_detection_conf"])
        width, height = result["image_size"]
        record = {
            "detections": detections,
            "datetime": result.get("datetime"),
            "width": width,
            "height": height,
            "max_detection_conf": best,
            "frame_rate": result.get("frame_rate"),
            "frames_processed": [f["frame_number"] for f in result["frames"]],
            "frame_times_s": [frame_time(f["time_s"]) for f in result["frames"]],
        }
        if result.get("task") == "pipeline":
            label = result.get("video_classification")
            if label is None:
                record["video_classifications"] = []
            else:
                pair, its_labels = _class_pair(label, precision)
                labels += its_labels
                record["video_classifications"] = [pair]
        if result.get("video_failure"):
            record["video_failure"] = result["video_failure"]
        return json.dumps(record, ensure_ascii=False), labels
    if format_name == "csv":
        rows = []
        for frame, text, its_labels in _frame_records("csv", result, settings, precision):
            labels += its_labels
            if not text.startswith("empty,"):
                rows.append([frame["frame_number"], frame_time(frame["time_s"]), text])
        if not rows:  # a video with nothing to list still has its row, with no frame
            empty = {**_empty_frame(result), "datetime": result.get("datetime")}
            text, _ = _encode_record("csv", empty, precision, settings.get("threshold"))
            rows.append([None, None, text])
        return json.dumps({"video_rows": rows}, ensure_ascii=False), labels
    if format_name == "coco":
        frames = []
        for frame, text, its_labels in _frame_records("coco", result, settings, precision):
            labels += its_labels
            frames.append({"frame_number": frame["frame_number"], "frame_time_s": frame_time(frame["time_s"]),
                           **json.loads(text)})  # fmt: skip
        return json.dumps({"frames": frames, "frame_rate": result.get("frame_rate")}, ensure_ascii=False), labels
    raise ValueError(f"no record encoder of videos for format '{format_name}'")


def _empty_frame(result: dict) -> dict:
    return {"type": result.get("task", "detect"), "image_size": result["image_size"], "detections": []}


def _class_pair(label: dict, precision: str) -> tuple[list, list]:
    """The video's label as a pair [category, confidence] in the batch JSON's numbering, with its
    category, encoded as the core encodes a picture's classes."""
    picture = {"type": "classify", "image_size": None, "classifications": [label]}
    text, labels = _encode_record("megadet", picture, precision, None)
    return json.loads(text)["classifications"][0], labels


def csv_with_frame_fields(rows: str, fields: str) -> str:
    """CSV rows (each ending in a newline; a quoted field may hold one) with `fields` appended."""
    out, quoted, start = [], False, 0
    for i, c in enumerate(rows):
        if c == '"':
            quoted = not quoted
        elif c == "\n" and not quoted:
            out.append(rows[start:i] + "," + fields + "\n")
            start = i + 1
    return "".join(out)
