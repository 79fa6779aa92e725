"""The documents of a run, streamed from its store: camera-trap batch JSON ("megadet"), COCO and CSV.

A writer takes a function that returns an iterator over the run's records in the run's order and
reads it once; no document is ever held whole. Every document is written to a temporary file beside its target and
renamed over it once complete, so a reader never sees half a document.
"""
import contextlib
import csv
import datetime
import glob
import io
import json
import os
import shutil
import tempfile
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, NamedTuple, Optional

# (file name in the document, the file's own failure or None, the result's stored text)
Records = Callable[[], Iterator[tuple[str, Optional[str], str]]]
_dumps = json.JSONEncoder().encode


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
# The top level is laid out as json.dumps(document, indent=1) would; the elements of a long array
# (the images of a run) stand one to a line, compact, which keeps a document of millions of records
# readable line by line and lets the C encoder write it (an indented dump runs in pure Python, ten
# times slower). Long arrays are spooled to an unnamed scratch file beside the document during one
# pass over the records, so that the members before them (the categories met on the way) can be
# written first.

class Spool:
    """An array member of a JSON object, filled one element at a time."""

    def __init__(self, folder: Path):
        self.file = tempfile.TemporaryFile("w+", encoding="utf-8", dir=folder)
        self.count = 0

    def add(self, element: Any) -> None:
        self.add_text(_dumps(element))

    def add_text(self, text: str) -> None:
        self.file.write(("\n  " if self.count == 0 else ",\n  ") + text)
        self.count += 1

    def copy_to(self, out) -> None:
        if self.count == 0:
            out.write("[]")
            return
        out.write("[")
        self.file.seek(0)
        shutil.copyfileobj(self.file, out, 1 << 20)
        out.write("\n ]")

    def close(self) -> None:
        self.file.close()


def _shifted(value: Any) -> str:
    return json.dumps(value, indent=1).replace("\n", "\n ")


def write_json_object(out, members: Iterable[tuple[str, Any]]) -> None:
    """Writes {key: value, ...} to `out`; a value may be a Spool."""
    out.write("{")
    first = True
    for key, value in members:
        out.write("\n " if first else ",\n ")
        first = False
        out.write(json.dumps(key) + ": ")
        if isinstance(value, Spool):
            value.copy_to(out)
        else:
            out.write(_shifted(value))
    out.write("\n}" if not first else "}")


# ---- the formats ----------------------------------------------------------------------------------
# Each format encodes a file's result once, when the file is finished, into the text that its
# document will hold (less the file's name), and names the categories that result uses; its writer
# then streams those texts into the document in one pass, without parsing them again. The stored
# text depends on the format, which is one of the run's settings.

Labels = dict[str, dict[str, str]]  # kind of category -> {category id: label}


def _by_number(categories: dict) -> dict:
    return dict(sorted(categories.items(), key=lambda kv: int(kv[0])))


def encode_megadet(result: dict) -> tuple[str, list[tuple[str, str, str]]]:
    labels = []
    detections = []
    best = 0.0
    for d in result.get("detections", ()):
        x0, y0, x1, y1 = d["bbox"]
        category = str(d["label_id"] + 1)
        labels.append(("detection", category, d["label"]))
        item = {"category": category, "conf": d["confidence"], "bbox": [x0, y0, x1 - x0, y1 - y0]}
        c = d.get("classification")
        if c is not None:
            labels.append(("classification", str(c["label_id"]), c["label"]))
            item["classifications"] = [[str(c["label_id"]), c["confidence"]]]
        best = max(best, d["confidence"])
        detections.append(item)
    return _dumps({"detections": detections, "max_detection_conf": best}), labels


def write_megadet(out, records: Records, settings: dict, labels: Labels, folder: Path) -> None:
    images = Spool(folder)
    try:
        for file, failure, text in records():
            if failure is not None:
                images.add({"file": file, "failure": failure, "detections": None})
            else:
                images.add_text('{"file": ' + _dumps(file) + ", " + text[1:])
        info = {"format_version": "1.5", "detector": settings["model"],
                "detection_completion_time": datetime.datetime.now(datetime.timezone.utc).isoformat(
                    timespec="seconds"),
                "detector_metadata": {"typical_detection_threshold": 0.2, "conservative_detection_threshold": 0.05,
                                      "output_threshold": settings["threshold"]}}
        if settings.get("classifier"):
            info["classifier"] = settings["classifier"]
        members: list[tuple[str, Any]] = [("info", info),
                                          ("detection_categories", _by_number(labels.get("detection", {}))),
                                          ("images", images)]
        if settings.get("classifier"):
            members.append(("classification_categories", _by_number(labels.get("classification", {}))))
        write_json_object(out, members)
    finally:
        images.close()


def encode_coco(result: dict) -> tuple[str, list[tuple[str, str, str]]]:
    width, height = result["image_size"]
    labels = []
    boxes = []
    for d in result.get("detections", ()):
        labels.append(("coco", str(d["label_id"]), d["label"]))
        x0, y0, x1, y1 = d["bbox"]
        box = [x0 * width, y0 * height, (x1 - x0) * width, (y1 - y0) * height]
        boxes.append([d["label_id"], box, box[2] * box[3], d["confidence"]])
    return _dumps([width, height, boxes]), labels


def write_coco(out, records: Records, settings: dict, labels: Labels, folder: Path) -> None:
    images, annotations = Spool(folder), Spool(folder)
    try:
        for file, failure, text in records():
            if failure is not None:
                continue
            width, height, boxes = json.loads(text)
            image_id = images.count + 1
            images.add({"id": image_id, "file_name": file, "width": width, "height": height})
            for label_id, box, area, score in boxes:
                annotations.add({"id": annotations.count + 1, "image_id": image_id, "category_id": label_id,
                                 "bbox": box, "area": area, "iscrowd": 0, "score": score})
        categories = sorted((int(k), v) for k, v in labels.get("coco", {}).items())
        write_json_object(out, [("images", images), ("annotations", annotations),
                                ("categories", [{"id": k, "name": v} for k, v in categories])])
    finally:
        images.close()
        annotations.close()


CSV_HEADER = ["file", "status", "label", "confidence", "x_min", "y_min", "x_max", "y_max", "failure"]


def encode_csv(result: dict) -> tuple[str, list]:
    """The rows of one result without their first column (the file)."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    rows = result.get("detections") or result.get("classifications") or result.get("segments") or []
    if not rows:
        writer.writerow(["empty", "", "", "", "", "", "", ""])
    for d in rows:
        label = (d.get("classification") or d).get("label") if "bbox" in d else d.get("label")
        box = d.get("bbox") or ["", "", "", ""]
        if "start_time_s" in d:
            label, box = (d["classes"][0]["label"] if d["classes"] else ""), [d["start_time_s"], "",
                                                                                 d["end_time_s"], ""]
        writer.writerow(["ok", label, f"{d['confidence']:.6f}",
                         *[f"{v:.6f}" if isinstance(v, float) else v for v in box], ""])
    return out.getvalue(), []


def write_csv(out, records: Records, settings: dict, labels: Labels, folder: Path) -> None:
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(CSV_HEADER)
    first_column = io.StringIO()
    quote = csv.writer(first_column, lineterminator="")
    for file, failure, text in records():
        if failure is not None:
            writer.writerow([file, "failed", "", "", "", "", "", "", failure])
            continue
        first_column.seek(0)
        first_column.truncate()
        quote.writerow([file, ""])  # the file's field as the CSV writer quotes it, and its comma
        prefix = first_column.getvalue()
        out.write("".join(prefix + row + "\n" for row in text.splitlines()))


class Format(NamedTuple):
    encode: Callable[[dict], tuple[str, list[tuple[str, str, str]]]]
    write: Callable[..., None]


FORMATS = {"megadet": Format(encode_megadet, write_megadet), "coco": Format(encode_coco, write_coco),
           "csv": Format(encode_csv, write_csv)}


def write_document(path: Path, records: Records, settings: dict, labels: Labels) -> None:
    with atomic_output(path) as out:
        FORMATS[settings["format"]].write(out, records, settings, labels, path.parent)
