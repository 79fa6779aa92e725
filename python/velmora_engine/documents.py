"""The documents of a run, streamed from its store: camera-trap batch JSON ("megadet"), COCO and CSV.

A writer takes a function that returns a fresh iterator over the run's records, in the run's order,
as (file name in the document, record); the JSON writers read it twice (categories first), so no
document is ever held whole. Every document is written to a temporary file beside its target and
renamed over it once complete, so a reader never sees half a document.
"""
import contextlib
import csv
import datetime
import glob
import json
import os
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator

Records = Callable[[], Iterator[tuple[str, dict]]]


# ---- writing files whole or not at all ------------------------------------------------------------

def _temporary_name(path: Path) -> Path:
    return path.with_name(f".{path.name}.tmp-{os.getpid()}")


@contextlib.contextmanager
def atomic_output(path: Path, binary: bool = False):
    """A file object whose contents replace `path` only when the block ends without an error."""
    temporary = _temporary_name(path)
    try:
        with open(temporary, "wb" if binary else "w", encoding=None if binary else "utf-8",
                  newline=None if binary else "") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    with contextlib.suppress(OSError):  # the rename itself reaches the disk with its folder
        folder = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)


def write_atomically(path: Path, content) -> None:
    with atomic_output(path, binary=isinstance(content, bytes)) as f:
        f.write(content)


def remove_stale_temporaries(path: Path) -> None:
    """Temporary files of earlier runs on this output that were stopped while writing it. Only the
    holder of the output's run lock calls this, so no live writer owns them."""
    for stale in glob.glob(glob.escape(str(path.parent / f".{path.name}.tmp-")) + "*"):
        with contextlib.suppress(OSError):
            os.unlink(stale)


# ---- JSON written a piece at a time ---------------------------------------------------------------
# The layout is that of json.dumps(document, indent=1): nested values are dumped on their own and
# shifted right by their depth, streamed arrays one element at a time.

class Streamed:
    """An array member of a streamed JSON object, produced element by element."""

    def __init__(self, elements: Iterable[Any]):
        self.elements = elements


def _shifted(value: Any, depth: int) -> str:
    return json.dumps(value, indent=1).replace("\n", "\n" + " " * depth)


def write_json_object(out, members: Iterable[tuple[str, Any]]) -> None:
    """Writes {key: value, ...} to `out`; a value may be a Streamed array or a function that returns
    the value once the members before it are written."""
    out.write("{")
    first = True
    for key, value in members:
        out.write("\n " if first else ",\n ")
        first = False
        out.write(json.dumps(key) + ": ")
        if callable(value):
            value = value()
        if isinstance(value, Streamed):
            empty = True
            for element in value.elements:
                out.write("[\n  " if empty else ",\n  ")
                empty = False
                out.write(_shifted(element, 2))
            out.write("[]" if empty else "\n ]")
        else:
            out.write(_shifted(value, 1))
    out.write("\n}" if not first else "}")


# ---- camera-trap batch JSON -----------------------------------------------------------------------

def _megadet_image(file: str, record: dict) -> dict:
    if "failure" in record:
        return {"file": file, "failure": record["failure"], "detections": None}
    detections = []
    for d in record["result"].get("detections", []):
        x0, y0, x1, y1 = d["bbox"]
        item = {"category": str(d["label_id"] + 1), "conf": d["confidence"], "bbox": [x0, y0, x1 - x0, y1 - y0]}
        c = d.get("classification")
        if c is not None:
            item["classifications"] = [[str(c["label_id"]), c["confidence"]]]
        detections.append(item)
    return {"file": file, "detections": detections,
            "max_detection_conf": max((d["conf"] for d in detections), default=0.0)}


def _megadet_categories(records: Records) -> tuple[dict, dict]:
    detection: dict[str, str] = {}
    classification: dict[str, str] = {}
    for _, record in records():
        for d in record.get("result", {}).get("detections", []):
            detection.setdefault(str(d["label_id"] + 1), d["label"])
            c = d.get("classification")
            if c is not None:
                classification.setdefault(str(c["label_id"]), c["label"])

    def by_number(categories: dict) -> dict:
        return dict(sorted(categories.items(), key=lambda kv: int(kv[0])))
    return by_number(detection), by_number(classification)


def write_megadet(out, records: Records, settings: dict) -> None:
    detection_categories, classification_categories = _megadet_categories(records)
    info = {"format_version": "1.5", "detector": settings["model"],
            "detection_completion_time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "detector_metadata": {"typical_detection_threshold": 0.2, "conservative_detection_threshold": 0.05,
                                  "output_threshold": settings["threshold"]}}
    if settings.get("classifier"):
        info["classifier"] = settings["classifier"]
    members: list[tuple[str, Any]] = [
        ("info", info), ("detection_categories", detection_categories),
        ("images", Streamed(_megadet_image(file, record) for file, record in records()))]
    if settings.get("classifier"):
        members.append(("classification_categories", classification_categories))
    write_json_object(out, members)


# ---- COCO -----------------------------------------------------------------------------------------

def write_coco(out, records: Records, settings: dict) -> None:
    def successes() -> Iterator[tuple[int, str, dict]]:
        image_id = 0
        for file, record in records():
            if "failure" not in record:
                image_id += 1
                yield image_id, file, record["result"]

    def images() -> Iterator[dict]:
        for image_id, file, result in successes():
            width, height = result["image_size"]
            yield {"id": image_id, "file_name": file, "width": width, "height": height}

    categories: dict[int, str] = {}

    def annotations() -> Iterator[dict]:
        count = 0
        for image_id, _, result in successes():
            width, height = result["image_size"]
            for d in result.get("detections", []):
                categories.setdefault(d["label_id"], d["label"])
                x0, y0, x1, y1 = d["bbox"]
                box = [x0 * width, y0 * height, (x1 - x0) * width, (y1 - y0) * height]
                count += 1
                yield {"id": count, "image_id": image_id, "category_id": d["label_id"], "bbox": box,
                       "area": box[2] * box[3], "iscrowd": 0, "score": d["confidence"]}

    write_json_object(out, [("images", Streamed(images())), ("annotations", Streamed(annotations())),
                            ("categories", lambda: [{"id": k, "name": v} for k, v in sorted(categories.items())])])


# ---- CSV ------------------------------------------------------------------------------------------

def write_csv(out, records: Records, settings: dict) -> None:
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["file", "status", "label", "confidence", "x_min", "y_min", "x_max", "y_max", "failure"])
    for file, record in records():
        if "failure" in record:
            writer.writerow([file, "failed", "", "", "", "", "", "", record["failure"]])
            continue
        result = record["result"]
        rows = result.get("detections") or result.get("classifications") or result.get("segments") or []
        if not rows:
            writer.writerow([file, "empty", "", "", "", "", "", "", ""])
        for d in rows:
            label = (d.get("classification") or d).get("label") if "bbox" in d else d.get("label")
            box = d.get("bbox") or ["", "", "", ""]
            if "start_time_s" in d:
                label, box = (d["classes"][0]["label"] if d["classes"] else ""), [d["start_time_s"], "",
                                                                                     d["end_time_s"], ""]
            writer.writerow([file, "ok", label, f"{d['confidence']:.6f}",
                             *[f"{v:.6f}" if isinstance(v, float) else v for v in box], ""])


WRITERS = {"megadet": write_megadet, "coco": write_coco, "csv": write_csv}


def write_document(path: Path, records: Records, settings: dict) -> None:
    with atomic_output(path) as out:
        WRITERS[settings["format"]](out, records, settings)

