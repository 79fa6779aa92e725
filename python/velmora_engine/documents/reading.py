"""Reading documents back (convert).

A finished document of this tool read as the results it holds, in its order: the batch JSON of
pictures and the sound JSON. Their records stand one to a line, so they are read a line at a time.
"""

import itertools
import json
from pathlib import Path
from typing import Iterator, Optional

from .checks import Bad, check_picture, check_recording, check_run_information, checked
from .registry import FormatError
from .run_info import CARRIED_INFO
from .sound import RECORDING_FACTS

CONVERT_READS = (
    "convert reads the batch JSON documents of detect and classify (--format megadet) and the sound JSON "
    "documents of audio (--format json) that this tool writes"
)


def not_a_source(path: Path, what: str) -> "FormatError":
    """The refusal of a file that is not a document convert reads, saying what it seems to be."""
    return FormatError(f"{path} is {what}; {CONVERT_READS}")


def _what_it_is(start: str) -> Optional[str]:
    """What a file that convert cannot read seems to be, from its first characters; None when it
    may be one of the documents it reads (a JSON object)."""
    text = start.lstrip("\ufeff \t\r\n")
    first = text.split("\n", 1)[0]
    if text.startswith("{"):
        return None
    if text.startswith("["):
        return "a JSON list (a COCO results list?), not a document of this tool"
    if first.startswith("file,"):
        return "a CSV table, not a JSON document"
    if first.startswith("Selection\t"):
        return "a Raven selection table, not a JSON document"
    return "not a JSON document" if text else "empty"


def _json_document(path: Path, records_key: str) -> tuple[dict, Iterator[dict]]:
    """(the document without its records, its records one by one). The records are read a line at a
    time when the document has this tool's layout (the list last, a record to a line), else the
    document is read whole."""
    marker = json.dumps(records_key) + ": ["
    head: list[str] = []
    try:
        with open(path, encoding="utf-8") as f:
            start = f.read(4096)
            what = _what_it_is(start)
            if what is not None:
                raise not_a_source(path, what)
            f.seek(0)
            for line in f:
                if line.strip() == marker:
                    break
                head.append(line)
            else:
                head = []
    except UnicodeError:
        raise not_a_source(path, "not UTF-8 text") from None
    except OSError as error:
        raise FormatError(f"cannot read {path}: {error.strerror or error}") from None
    if not head:
        try:
            document = json.loads(Path(path).read_text(encoding="utf-8"))
        except OSError as error:
            raise FormatError(f"cannot read {path}: {error.strerror or error}") from None
        except (UnicodeError, json.JSONDecodeError) as error:
            raise not_a_source(path, f"not valid JSON ({error})") from None
        if not isinstance(document, dict) or not isinstance(document.get(records_key), list):
            raise not_a_source(path, f'a JSON document without the "{records_key}" list of this tool\'s documents')
        return document, iter(document.pop(records_key))
    try:
        document = json.loads("".join(head).rstrip().rstrip(",") + "\n}")
    except json.JSONDecodeError as error:
        raise not_a_source(path, f"not valid JSON ({error})") from None
    if not isinstance(document, dict):
        raise not_a_source(path, "not a JSON object")

    def records():
        with open(path, encoding="utf-8") as f:
            inside = False
            for number, line in enumerate(f, start=1):
                text = line.strip()
                if not inside:
                    inside = text == marker
                elif text.startswith("]"):
                    return
                else:
                    try:
                        yield json.loads(text.rstrip(","))
                    except json.JSONDecodeError as error:
                        raise FormatError(f"{path}: line {number} is not a record of this tool: {error}") from None

    return document, records()


def _run_information(path: Path, document: dict, what: str, tables: tuple[str, ...]) -> dict:
    """The document's run information, checked with its tables of categories as far as it is read."""
    info = document.get("info")
    if not isinstance(info, dict) or "tool" not in info:
        raise not_a_source(path, f"a {what} that this tool did not write")
    try:
        check_run_information(document, info, tables)
    except Bad as bad:
        raise FormatError(f"{path} is not a {what} of this tool: {bad}") from None
    return info


def _source_settings(info: dict) -> dict:
    """What every document read back keeps of its run information."""
    completed = info.get("detection_completion_time")
    return {
        "precision": info.get("precision", "review"),
        "model_files": {k: {"file": {"sha256": v.get("onnx_sha256")}} for k, v in info.get("models", {}).items()},
        "detection_completion_time": completed if isinstance(completed, str) else None,
    }


def read_batch_json(path: Path) -> tuple[dict, str, Iterator[dict]]:
    """A batch JSON of this tool as written: its members but the records (its run information and
    tables of categories), the task that made it, and its records, each checked as it is read (a
    `FormatError` names a bad one)."""
    document, images = _json_document(path, "images")
    first = next(images, None)
    if "annotations" in document or (isinstance(first, dict) and "file_name" in first):
        raise not_a_source(path, "a COCO document")
    if "detection_categories" not in document:
        raise not_a_source(path, "a batch JSON that this tool did not write")
    info = _run_information(path, document, "batch JSON", ("detection_categories", "classification_categories"))
    images = itertools.chain([] if first is None else [first], images)
    task = "classify" if "detector" not in info else "pipeline" if "classifier" in info else "detect"
    return document, task, checked(path, images, lambda image: check_picture(image, task))


def read_pictures(path: Path) -> tuple[dict, Iterator[tuple[str, Optional[str], Optional[dict]]]]:
    """The settings that a batch JSON of this tool was written with, and its records as (file,
    failure, result as plain data), each checked as it is read (a `FormatError` names a bad one)."""
    document, task, images = read_batch_json(path)
    info = document["info"]
    detections = document.get("detection_categories", {})
    classes = document.get("classification_categories", {})
    settings = {
        "task": task,
        "model": info.get("detector") or info.get("classifier"),
        "inputs_folder": info.get("inputs_folder"),
        "classifier": info.get("classifier") if task == "pipeline" else None,
        "threshold": info.get("detector_metadata", {}).get("output_threshold", 0.0) or 0.0,
        # The confidence from which the detector's boxes are worth a person's look.
        "review_threshold": info.get("detector_metadata", {}).get("typical_detection_threshold"),
        "exif_orientation": info.get("exif_orientation", "ignore"),
        "classification": info.get("classification"),
        **_source_settings(info),
        **{k: info[k] for k in CARRIED_INFO if k in info},
    }
    if isinstance(info.get("video_sampling"), dict):  # the run read videos: how their frames were sampled
        settings["videos"] = True
        settings["video"] = info["video_sampling"]

    def label(table: dict, category: str) -> dict:
        return {"label_id": int(category) - 1, "label": table.get(category, f"unknown_{int(category) - 1}")}

    def records():
        for image in images:
            deployment, event = image.get("deployment"), image.get("event")
            if image.get("detections") is None:
                yield image["file"], image.get("failure", "failed"), None, deployment, event
                continue
            result = {
                "type": task,
                "image_size": [image["width"], image["height"]] if "width" in image else None,
                "datetime": image.get("datetime"),
            }
            if task == "classify":
                result["classifications"] = [
                    {**label(classes, c), "confidence": p} for c, p in image.get("classifications", [])
                ]
            else:
                result["detections"] = []
                for d in image["detections"]:
                    x, y, w, h = d["bbox"]
                    detection = {
                        **label(detections, d["category"]),
                        "confidence": d["conf"],
                        "bbox": [x, y, x + w, y + h],
                    }
                    if task == "pipeline":
                        c = d.get("classifications")
                        detection["classification"] = {**label(classes, c[0][0]), "confidence": c[0][1]} if c else None
                    result["detections"].append(detection)
            if "frames_processed" in image:
                result = _video_result(image, result, lambda c: label(classes, c))
            yield image["file"], None, result, deployment, event

    return settings, records()


def _video_result(image: dict, picture: dict, label) -> dict:
    """A video's record as the video result it was written from (see `video.video_result`): each
    frame analysed with its detections as a picture's. `picture` is the record read as a picture,
    whose detections (in the record's order, all frames together) stay as its "detections", each
    with its frame's number and time."""
    frames = [
        {"frame_number": n, "time_s": t, "result": {"type": picture["type"], "image_size": picture["image_size"],
                                                     "detections": []}}
        for n, t in zip(image["frames_processed"], image["frame_times_s"])
    ]  # fmt: skip
    of_number = {f["frame_number"]: f for f in frames}
    flat = []
    for raw, detection in zip(image["detections"], picture["detections"]):
        frame = of_number[raw["frame_number"]]
        frame["result"]["detections"].append(detection)
        flat.append({**detection, "frame_number": frame["frame_number"], "frame_time_s": frame["time_s"]})
    result = {
        "type": "video",
        "task": picture["type"],
        "frame_rate": image.get("frame_rate"),
        "image_size": picture["image_size"],
        "datetime": picture["datetime"],
        "frames": frames,
        "detections": flat,
    }
    if picture["type"] == "pipeline":
        pairs = image.get("video_classifications") or []
        result["video_classification"] = {**label(pairs[0][0]), "confidence": pairs[0][1]} if pairs else None
    if image.get("video_failure"):
        result["video_failure"] = image["video_failure"]
    return result


def read_sounds(path: Path) -> tuple[dict, Iterator[tuple[str, Optional[str], Optional[dict]]]]:
    document, recordings = _json_document(path, "recordings")
    info = _run_information(path, document, "sound JSON", ("sound_categories",))
    settings = {
        "task": "audio",
        "model": info.get("detector"),
        "inputs_folder": info.get("inputs_folder"),
        "threshold": None,
        "sound_events": _sound_events(path, info.get("sound_events")),
        **_source_settings(info),
        **{k: info[k] for k in CARRIED_INFO if k in info},
    }

    def records():
        for r in checked(path, recordings, check_recording):
            if r.get("segments") is None:
                yield r["file"], r.get("failure", "failed"), None, None, None
                continue
            yield (
                r["file"],
                None,
                {
                    "type": "audio",
                    "model_id": r["model"],
                    "duration_s": r["duration_s"],
                    "sample_rate": r["sample_rate"],
                    **{key: r[key] for key in RECORDING_FACTS if key in r},
                    "window_s": r["window_s"],
                    "stride_s": r["stride_s"],
                    "segments": [
                        {
                            "start_time_s": s["start_s"],
                            "end_time_s": s["end_s"],
                            "confidence": s["confidence"],
                            "classes": [
                                {
                                    "class_idx": int(c["category"]) - 1,
                                    "label": c["label"],
                                    "probability": c["confidence"],
                                }
                                for c in s["classes"]
                            ],
                        }
                        for s in r["segments"]
                    ],
                    **({"events": r["events"]} if "events" in r else {}),
                },
                None,
                None,
            )

    return settings, records()


def _sound_events(path: Path, events) -> Optional[dict]:
    """How a sound JSON's events were formed (None: a document of windows alone)."""
    if events is None:
        return None
    gap, threshold = (events.get("gap_s"), events.get("threshold")) if isinstance(events, dict) else (None, None)
    if not (
        isinstance(gap, (int, float))
        and not isinstance(gap, bool)
        and gap >= 0
        and (threshold is None or isinstance(threshold, (int, float)) and 0 <= threshold <= 1)
    ):
        raise FormatError(f"{path}: info.sound_events is not a gap in seconds and a threshold: {events!r}")
    return {"gap_s": float(gap), "threshold": threshold}


def read_document(path: Path) -> tuple[dict, Iterator[tuple]]:
    """The settings and records of any document convert reads: a sound JSON, else a batch JSON."""
    try:
        with open(path, encoding="utf-8") as f:
            start = f.read(4096)
    except UnicodeError:
        raise not_a_source(path, "not UTF-8 text") from None
    except OSError as error:
        raise FormatError(f"cannot read {path}: {error.strerror or error}") from None
    return (read_sounds if '"recordings"' in start or '"sound_categories"' in start else read_pictures)(path)
