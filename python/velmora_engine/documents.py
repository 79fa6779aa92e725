"""The documents of a run, streamed from its store, in every format that can carry its results.

`FORMATS` is the one table of formats: each says which commands' results it carries, how one
result is encoded when its file is finished, how the document is written from the encoded results
(in one pass over the run's records, in the run's order: no document is ever held whole), and how
documents of shards merge. Every document is written to a temporary file beside its target and
renamed over it once complete, so a reader never sees half a document.

Numbering, one rule for every format: a category's id is its label's index in its model's label
list plus one ("1" is the first label); in a detect-and-classify run, the classifier's categories
are numbered the same way in their own list (`classification_categories`), and in COCO, where
both share one list, from 1001 on.

Names: every file name in a document is valid UTF-8. A name that is not valid UTF-8, or that holds
a "%" followed by two hex digits, is written percent-escaped: each byte that is not part of valid
UTF-8 as %XX and each "%" as %25 (`document_name`); percent-decoding every name that holds "%XX"
gives back the bytes of every name (`original_name`).
"""

import contextlib
import csv
import datetime
import glob
import hashlib
import itertools
import json
import math
import os
import re
import shutil
import stat
import tempfile
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, NamedTuple, Optional

from ._velmora_engine_core import _csv_field, _csv_header, _csv_rows, _encode_record
from .events import Events, sort_key

# ---- writing files whole or not at all ------------------------------------------------------------
# A temporary file is created anew (O_EXCL) and never through a symbolic link (O_NOFOLLOW): whatever
# stands at its name, a link planted there included, is not written through. The file it replaces
# keeps its permissions.

_TEMPORARY = re.compile(r"^\..+\.tmp-[0-9]+$")


def _temporary_name(path: Path) -> Path:
    return path.with_name(f".{path.name}.tmp-{os.getpid()}")


def _create_temporary(temporary: Path, target: Path) -> int:
    try:
        replaced = os.lstat(target)
        mode = replaced.st_mode & 0o777 if stat.S_ISREG(replaced.st_mode) else None
    except FileNotFoundError:
        mode = None
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(temporary, flags, 0o666)
    except FileExistsError:  # an earlier process's with this pid, or a link put there: removed, not followed
        os.unlink(temporary)
        fd = os.open(temporary, flags, 0o666)
    if mode is not None:
        with contextlib.suppress(OSError):  # a file system without permissions
            os.fchmod(fd, mode)
    return fd


@contextlib.contextmanager
def atomic_output(path: Path, binary: bool = False):
    """A file object whose contents replace `path` only when the block ends without an error."""
    temporary = _temporary_name(path)
    fd = _create_temporary(temporary, path)
    try:
        with open(
            fd, "wb" if binary else "w", encoding=None if binary else "utf-8", newline=None if binary else ""
        ) as f:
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
    """Temporary files of earlier runs on this output that were stopped while writing it, and when
    the output is a folder (a package), those inside it. Only the holder of the output's run lock
    calls this, so no live writer owns them."""
    for stale in glob.glob(glob.escape(str(path.parent / f".{path.name}.tmp-")) + "*"):
        with contextlib.suppress(OSError):
            os.unlink(stale)
    if path.is_dir() and not path.is_symlink():
        _remove_temporaries_in(path, recursive=False)


def _remove_temporaries_in(folder: Path, recursive: bool) -> None:
    for root, _, names in os.walk(folder):
        for name in names:
            if _TEMPORARY.match(name):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(root, name))
        if not recursive:
            break


# ---- names and numbers ----------------------------------------------------------------------------

_PERCENT_HEX = re.compile(r"%[0-9A-Fa-f]{2}")


def document_name(name: str) -> str:
    """The name as a document writes it (see the module's docstring); `name` holds the bytes of a
    name that is not valid UTF-8 as lone surrogates (Python's surrogateescape)."""
    if name.isascii() and "%" not in name:  # most names: nothing to escape
        return name
    try:
        name.encode("utf-8")
        if not _PERCENT_HEX.search(name):
            return name
    except UnicodeEncodeError:
        pass
    raw = name.encode("utf-8", "surrogateescape")
    out = []
    for part in raw.decode("utf-8", "surrogateescape"):
        code = ord(part)
        if 0xDC80 <= code <= 0xDCFF:
            out.append(f"%{code - 0xDC00:02X}")
        elif part == "%":
            out.append("%25")
        else:
            out.append(part)
    return "".join(out)


def original_name(written: str) -> bytes:
    """The bytes of a name as `document_name` wrote it."""
    if not _PERCENT_HEX.search(written):
        return written.encode("utf-8")
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), written.encode("utf-8"))


def _precision(settings: dict) -> str:
    """Review precision (the default): confidences to 3 decimals and coordinates to 4, as review
    tools read them; full precision keeps every float as the engine gave it."""
    return "full" if settings.get("precision") == "full" else "review"


def _rounder(settings: dict, digits: int):
    """The sound documents' rounding, the same as the core's writers apply to the others."""
    if _precision(settings) == "full":
        return lambda x: x
    return lambda x: round(x, digits)


class CoreEncoder:
    """The record encoder of a format that the core writes (the batch JSON, COCO, CSV): one result
    (an engine result object or its plain data) as the record's text and the categories it uses. The
    library's export_results frames records of the same encoders."""

    def __init__(self, format_name: str):
        self.format_name = format_name

    def __call__(self, result: Any, settings: dict) -> tuple[str, list]:
        return _encode_record(self.format_name, result, _precision(settings), settings.get("threshold"))


def core_encoding(format_name: str, settings: dict) -> Optional[tuple]:
    """What the engine needs to encode a run's records itself, inside its batch calls: (format,
    precision, class threshold) for a format that the core writes, else None."""
    encoder = FORMATS[format_name].encode
    if isinstance(encoder, CoreEncoder):
        return encoder.format_name, _precision(settings), settings.get("threshold")
    return None


def _category(index: int) -> str:
    return str(index + 1)


# ---- JSON written a piece at a time ---------------------------------------------------------------
# The top level is laid out as json.dumps(document, indent=1) would; the elements of a long array
# (the images of a run) stand one to a line, compact, which keeps a document of millions of records
# readable line by line and lets the C encoder write it. Long arrays are spooled to an unnamed
# scratch file beside the document during one pass over the records, so that the members before
# them (the categories met on the way) can be written first.

_dumps = json.JSONEncoder().encode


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


class Streamed:
    """An array member of a JSON object written as its elements' texts come, laid out as a `Spool`:
    for the last member, which nothing written after it depends on."""

    def __init__(self, texts: Iterable[str]):
        self.texts = texts

    def write_to(self, out) -> None:
        chunk: list[str] = []
        count = 0
        for text in self.texts:
            chunk.append(("[\n  " if count == 0 else ",\n  ") + text)
            count += 1
            if len(chunk) >= 4096:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk) + ("\n ]" if count else "[]"))


def write_json_object(out, members: Iterable[tuple[str, Any]]) -> None:
    """Writes {key: value, ...} to `out`; a value may be a Spool or, the last, Streamed."""
    out.write("{")
    first = True
    for key, value in members:
        out.write("\n " if first else ",\n ")
        first = False
        out.write(json.dumps(key) + ": ")
        if isinstance(value, Spool):
            value.copy_to(out)
        elif isinstance(value, Streamed):
            value.write_to(out)
        else:
            out.write(json.dumps(value, indent=1).replace("\n", "\n "))
    out.write("\n}" if not first else "}")


def _with_file(file: str, text: str) -> str:
    """An encoded record (a JSON object) with the file's name as its first member."""
    return '{"file": ' + _dumps(file) + (", " + text[1:] if text != "{}" else "}")


# ---- camera-trap batch JSON ("megadet") -----------------------------------------------------------
# Pictures: detections with their categories, and with --classifier each detection's species;
# classify: image-level classifications (top-k over the threshold) with no detections.

Label = tuple[str, str, str]  # kind of category, id, label
Labels = dict[str, dict[str, str]]  # kind of category -> {id: label}


def _info(settings: dict) -> dict:
    """Run information: the models by id with their ONNX SHA-256, the tool's version, the time the
    results were completed."""
    info: dict[str, Any] = {"format_version": "1.5"}
    if settings["task"] == "classify":
        info["classifier"] = settings["model"]
    else:
        info["detector"] = settings["model"]
        if settings.get("classifier"):
            info["classifier"] = settings["classifier"]
    # When the results were made: now for a run, the source's time for a document rewritten from one.
    info["detection_completion_time"] = settings.get("detection_completion_time") or datetime.datetime.now(
        datetime.timezone.utc
    ).isoformat(timespec="seconds")
    if settings["task"] != "classify" and settings["task"] != "audio":
        info["detector_metadata"] = {
            "typical_detection_threshold": 0.2,
            "conservative_detection_threshold": 0.05,
            "output_threshold": settings["threshold"],
        }
    if settings.get("classification"):  # which detections' crops the classifier was given
        info["classification"] = settings["classification"]
    if settings["task"] != "audio":  # the frame of the boxes and picture sizes
        info["exif_orientation"] = settings.get("exif_orientation", "ignore")
    if settings.get("event_gap_s") is not None:
        info["event_gap_s"] = settings["event_gap_s"]
    if settings.get("inputs"):
        from .inputs import common_folder

        info["inputs_folder"] = document_name(common_folder(settings["inputs"]))  # what names are relative to
    if settings.get("skipped_files") is not None:
        info["skipped_files"] = settings["skipped_files"]
    info["precision"] = settings.get("precision", "review")
    inference = settings.get("inference") or {"device": "cpu", "precision": "f32"}
    info["inference"] = {"device": inference["device"], "precision": inference["precision"]}
    info["tool"] = f"velmora_engine {version()}"
    info["models"] = {
        model_id: {"onnx_sha256": entry.get("file", {}).get("sha256")}
        for model_id, entry in settings.get("model_files", {}).items()
    }
    for key in ("run_id", "shard", "missing_shards"):
        if settings.get(key) is not None:
            info[key] = settings[key]
    return info


# The run information that a document carries over when it is converted.
CARRIED_INFO = ("skipped_files", "run_id", "shard", "missing_shards")


def skipped_files(skipped: dict[str, int]) -> dict:
    """The files that a run's walk left out, as the run information records them."""
    from .inputs import by_count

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


def _by_number(categories: dict) -> dict:
    return dict(sorted(categories.items(), key=lambda kv: int(kv[0])))


def write_megadet(out, records: "Records", settings: dict, labels: Labels, output: Path) -> None:
    def images() -> Iterator[str]:
        deployments: dict[str, str] = {}  # each deployment's JSON text
        for file, failure, text, deployment, event in records():
            if failure is not None:
                yield _dumps({"file": file, "deployment": deployment, "failure": failure, "detections": None})
            else:
                written = deployments.get(deployment)
                if written is None:
                    written = deployments[deployment] = _dumps(deployment)
                yield (
                    '{"file": '
                    + _dumps(file)
                    + ', "deployment": '
                    + written
                    + ', "event": '
                    + _dumps(event)
                    + ", "
                    + text[1:]
                )

    members: list[tuple[str, Any]] = [
        ("info", _info(settings)),
        ("detection_categories", _by_number(labels.get("detection", {}))),
    ]
    if settings["task"] in ("pipeline", "classify"):
        members.append(("classification_categories", _by_number(labels.get("classification", {}))))
    members.append(("images", Streamed(images())))
    write_json_object(out, members)


def merge_json(
    parts: list[Path], output: Path, records_key: str, category_keys: tuple[str, ...], allow_partial: bool = False
) -> list[str]:
    """Shards' JSON documents into one: their records in order of file name, their categories
    joined, the first shard's run information with the completion time of the last shard (see
    `_merged_info`). Returns the shards missing (see `_shard_set`)."""
    loaded = [_read_json(part, records_key) for part in parts]
    missing = _shard_set(parts, loaded, allow_partial)
    _same_run(parts, loaded, records_key, "file")
    merged = dict(loaded[0])
    merged["info"] = _merged_info(loaded, missing)
    for key in category_keys:
        if any(key in d for d in loaded):
            combined: dict = {}
            for d in loaded:
                combined.update(d.get(key, {}))
            merged[key] = _by_number(combined)
    joined = sorted((r for d in loaded for r in d[records_key]), key=lambda r: r["file"])
    gap_s = merged.get("info", {}).get("event_gap_s")
    if gap_s is not None:
        # A shard saw only its share of each deployment: the events are formed again over the whole.
        timed = sorted(
            (r for r in joined if r.get("detections") is not None and "event" in r),
            key=lambda r: sort_key(r["deployment"], r.get("datetime")),
        )
        events = Events(gap_s)
        for r in timed:
            r["event"] = events.event_of(r["deployment"], r.get("datetime"))
    records = Spool(output.parent)
    try:
        for record in joined:
            records.add(record)
        merged.pop(records_key)
        with atomic_output(output) as out:
            write_json_object(out, [*merged.items(), (records_key, records)])
    finally:
        records.close()
    return missing


def _shard_set(parts: list[Path], loaded: list[dict], allow_partial: bool) -> list[str]:
    """The shards missing from `parts` ("K/N"), each part being a shard of one run (the same run
    id and N) given once. A set with shards missing is refused unless `allow_partial`. Documents
    that name no shard (whole runs, or written before shards were recorded) join as they are."""
    infos = [d.get("info") if isinstance(d.get("info"), dict) else {} for d in loaded]
    named = [(part, info) for part, info in zip(parts, infos) if info.get("shard") is not None]
    if not named:
        return []
    first_part, first = named[0]
    if len(named) < len(parts):
        whole = next(part for part, info in zip(parts, infos) if info.get("shard") is None)
        raise FormatError(
            f"{whole} is not a shard of the same run as {first_part} (it records no shard, {first_part} "
            f"is shard {first['shard']}); shards join only with the others of their run"
        )
    given: dict[int, Path] = {}
    count = None
    for part, info in named:
        k, n = _shard_of(part, info["shard"])
        if info.get("run_id") != first.get("run_id") or (count is not None and n != count):
            raise FormatError(
                f"{part} is not a shard of the same run as {first_part} (shard {info['shard']} of run "
                f"{info.get('run_id')}, {first_part} is shard {first['shard']} of run {first.get('run_id')}); "
                "shards join only with the others of their run"
            )
        count = n
        if k in given:
            raise FormatError(f"shard {k}/{n} is in more than one part ({given[k]} and {part}); give each shard once")
        given[k] = part
    missing = [f"{k}/{count}" for k in range(1, count + 1) if k not in given]
    if missing and not allow_partial:
        raise FormatError(
            f"{missing_text(missing)}: the run has {count} shards and {len(given)} are given; merge every "
            "shard of the run, or pass --allow-partial to merge these alone"
        )
    return missing


def missing_text(missing: list[str]) -> str:
    return f"shard {missing[0]} is missing" if len(missing) == 1 else f"shards {', '.join(missing)} are missing"


def _shard_of(part: Path, shard: Any) -> tuple[int, int]:
    from .inputs import InputError, parse_shard

    try:
        if isinstance(shard, str):
            return parse_shard(shard)
    except InputError:
        pass
    raise FormatError(f"{part} names a shard that this tool does not write ({shard!r})")


def _merged_info(loaded: list[dict], missing: list[str]) -> dict:
    """The run information of shards joined (the same but for the time and the shard): no longer a
    shard's, with the shards missing if any, and the time the last of them was completed: the
    run's results were complete only then."""
    info = dict(loaded[0].get("info", {}))
    merged = {k: v for k, v in info.items() if k not in ("shard", "missing_shards")}
    if missing:
        merged["missing_shards"] = missing
    latest = None
    for document in loaded:
        text = document.get("info", {}).get("detection_completion_time")
        try:
            when = datetime.datetime.fromisoformat(text)
        except (TypeError, ValueError):
            continue
        if when.tzinfo is None:
            when = when.replace(tzinfo=datetime.timezone.utc)
        if latest is None or when > latest[0]:
            latest = when, text
    if latest is not None:
        merged["detection_completion_time"] = latest[1]
    return merged


def _same_run(parts: list[Path], loaded: list[dict], records_key: str, name_key: str) -> None:
    """Shards join only when they are parts of one run: the same run information (but for the
    time), and no file twice."""

    def run_of(document: dict) -> dict:
        # The shards' parts differ (checked by `_shard_set`); so may the files that each shard's walk
        # left out, should files have been added to the inputs between them.
        ignored = ("detection_completion_time", "shard", "skipped_files")
        return {k: v for k, v in document.get("info", {}).items() if k not in ignored}

    first = run_of(loaded[0])
    for part, document in zip(parts[1:], loaded[1:]):
        other = run_of(document)
        if other != first:
            differing = sorted(k for k in set(first) | set(other) if first.get(k) != other.get(k))
            raise FormatError(
                f"{part} is not a shard of the same run as {parts[0]} (its {', '.join(differing)} "
                "differ); shards join only with the others of their run"
            )
    seen: set = set()
    for part, document in zip(parts, loaded):
        for record in document[records_key]:
            if record.get(name_key) in seen:
                raise FormatError(
                    f"{record.get(name_key)} is in more than one part (again in {part}); give each shard once"
                )
            seen.add(record.get(name_key))


def _read_json(part: Path, records_key: str) -> dict:
    try:
        document = json.loads(Path(part).read_text(encoding="utf-8"))
    except (OSError, UnicodeError, json.JSONDecodeError) as error:
        raise FormatError(f"cannot read {part}: {error}") from None
    if not isinstance(document, dict) or not isinstance(document.get(records_key), list):
        raise FormatError(
            f'{part} is not a document of this format (no "{records_key}" list); merge reads '
            "--format megadet unless told otherwise (--format json for sound, coco, csv, raven)"
        )
    return document


# ---- COCO: a dataset document, and a results list ----------------------------------------------------


def _coco_categories(labels: Labels) -> list[dict]:
    return [
        {"id": int(k), "name": v, "supercategory": "detection"} for k, v in _by_number(labels.get("coco", {})).items()
    ] + [
        {"id": int(k), "name": v, "supercategory": "classification"}
        for k, v in _by_number(labels.get("coco-classification", {})).items()
    ]


def _coco_pieces(records: "Records"):
    """(image, its annotations) of every picture with a result, ids numbered in the run's order."""
    image_id = annotation_id = 0
    for file, failure, text, *_ in records():
        if failure is not None:
            continue
        image_id += 1
        encoded = json.loads(text)
        annotations = []
        for a in encoded["annotations"]:
            annotation_id += 1
            annotations.append({"id": annotation_id, "image_id": image_id, **a, "iscrowd": 0})
        yield {"id": image_id, "file_name": file, "width": encoded["width"], "height": encoded["height"]}, annotations


def write_coco(out, records: "Records", settings: dict, labels: Labels, output: Path) -> None:
    images, annotations = Spool(output.parent), Spool(output.parent)
    try:
        for image, its_annotations in _coco_pieces(records):
            images.add(image)
            for a in its_annotations:
                annotations.add(a)
        write_json_object(
            out,
            [
                ("info", _info(settings)),
                ("images", images),
                ("annotations", annotations),
                ("categories", _coco_categories(labels)),
            ],
        )
    finally:
        images.close()
        annotations.close()


def write_coco_results(out, records: "Records", settings: dict, labels: Labels, output: Path) -> None:
    """The detections as the results list that COCO.loadRes reads, with the image ids of the
    dataset document of the same run (`--format coco`)."""
    out.write("[")
    first = True
    for _, its_annotations in _coco_pieces(records):
        for a in its_annotations:
            out.write("\n " if first else ",\n ")
            first = False
            out.write(
                _dumps(
                    {"image_id": a["image_id"], "category_id": a["category_id"], "bbox": a["bbox"], "score": a["score"]}
                )
            )
    out.write("\n]" if not first else "]")


def merge_coco(parts: list[Path], output: Path, allow_partial: bool = False) -> list[str]:
    """Shards' COCO documents into one: images in order of file name, images and annotations
    numbered afresh, the run information as `merge_json` gives it. Returns the shards missing
    (see `_shard_set`)."""
    loaded = [_read_json(part, "images") for part in parts]
    missing = _shard_set(parts, loaded, allow_partial)
    _same_run(parts, loaded, "images", "file_name")
    pictures = sorted(
        ((n, image) for n, d in enumerate(loaded) for image in d["images"]), key=lambda pair: pair[1]["file_name"]
    )
    new_id = {(n, image["id"]): number for number, (n, image) in enumerate(pictures, start=1)}
    images = [{**image, "id": new_id[(n, image["id"])]} for n, image in pictures]
    annotations = sorted(
        ({**a, "image_id": new_id[(n, a["image_id"])]} for n, d in enumerate(loaded) for a in d.get("annotations", [])),
        key=lambda a: a["image_id"],
    )  # stable: an image's annotations keep their order
    for number, a in enumerate(annotations, start=1):
        a["id"] = number
    categories = {}
    for d in loaded:
        for c in d.get("categories", []):
            categories.setdefault(c["id"], c)
    merged = {
        "info": _merged_info(loaded, missing),
        "images": images,
        "annotations": annotations,
        "categories": [categories[k] for k in sorted(categories)],
    }
    write_atomically(output, json.dumps(merged, indent=1))
    return missing


# ---- sound: a JSON document, a Raven selection table, Audacity label tracks ---------------------------


def encode_audio(result: dict, settings: dict) -> tuple[str, list[Label]]:
    conf = _rounder(settings, 3)
    labels: list[Label] = []
    segments = []
    for s in result["segments"]:
        classes = []
        for c in s["classes"]:
            labels.append(("sound", _category(c["class_idx"]), c["label"]))
            classes.append(
                {"category": _category(c["class_idx"]), "label": c["label"], "confidence": conf(c["probability"])}
            )
        segments.append(
            {
                "start_s": s["start_time_s"],
                "end_s": s["end_time_s"],
                "confidence": conf(s["confidence"]),
                "classes": classes,
            }
        )
    return _dumps(
        {
            "model": result["model_id"],
            "duration_s": result["duration_s"],
            "sample_rate": result["sample_rate"],
            "window_s": result["window_s"],
            "stride_s": result["stride_s"],
            "segments": segments,
        }
    ), labels


def write_audio_json(out, records: "Records", settings: dict, labels: Labels, output: Path) -> None:
    def recordings() -> Iterator[str]:
        for file, failure, text, *_ in records():
            if failure is not None:
                yield _dumps({"file": file, "failure": failure, "segments": None})
            else:
                yield _with_file(file, text)

    info = _info(settings)
    info["format"] = "velmora_engine sound detections 1.0"
    sounds = _by_number(labels.get("sound", {}))
    write_json_object(out, [("info", info), ("sound_categories", sounds), ("recordings", Streamed(recordings()))])


def _sound_rows(records: "Records"):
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


RAVEN_COLUMNS = [
    "Selection",
    "View",
    "Channel",
    "Begin Time (s)",
    "End Time (s)",
    "Low Freq (Hz)",
    "High Freq (Hz)",
    "Begin File",
    "Species",
    "Confidence",
    "Segment Confidence",
]


def write_raven(out, records: "Records", settings: dict, labels: Labels, output: Path) -> None:
    """A Raven Pro selection table of the whole run: one selection per class of every segment, the
    recording in Begin File, times from the start of that recording; the frequency band is the
    whole band (the models give no frequencies)."""
    out.write("\t".join(RAVEN_COLUMNS) + "\n")
    number = 0
    for file, _failure, recording, segment, c in _sound_rows(records):
        if segment is None:
            continue
        number += 1
        out.write(
            "\t".join(
                _raven_field(v)
                for v in (
                    number,
                    "Spectrogram 1",
                    1,
                    segment["start_s"],
                    segment["end_s"],
                    0.0,  # Raven writes frequencies as decimals; readers check the type
                    recording["sample_rate"] / 2,
                    file,
                    c["label"] if c else "",
                    c["confidence"] if c else "",
                    segment["confidence"],
                )
            )
            + "\n"
        )


def _raven_field(value: Any) -> str:
    return str(value).replace("\t", " ").replace("\n", " ").replace("\r", " ")


def merge_raven(parts: list[Path], output: Path, allow_partial: bool = False) -> list[str]:
    """Selection tables of shards into one; a table names no shard, so none can be found missing."""
    rows = []
    for part in parts:
        lines = Path(part).read_text(encoding="utf-8").splitlines()
        if not lines or lines[0].split("\t") != RAVEN_COLUMNS:
            raise FormatError(f"{part} is not a selection table of this tool")
        rows += [line.split("\t") for line in lines[1:] if line]
    rows.sort(key=lambda r: (r[7], float(r[3])))
    with atomic_output(output) as out:
        out.write("\t".join(RAVEN_COLUMNS) + "\n")
        for number, row in enumerate(rows, start=1):
            out.write("\t".join([str(number), *row[1:]]) + "\n")
    return []


def write_audacity(out, records: "Records", settings: dict, labels: Labels, output: Path) -> None:
    """Audacity label tracks: one `.txt` per recording in a folder named after the output (its
    folders kept), each line `start<TAB>end<TAB>label`; the output itself lists the tracks written."""
    folder = output.with_suffix("") if output.suffix else output.with_name(output.name + ".labels")
    if folder.is_dir():  # tracks of an earlier writer on this output that was stopped while writing
        _remove_temporaries_in(folder, recursive=True)
    current, lines = None, []

    def flush():
        if current is not None:
            target = _track_file(folder, current)
            target.parent.mkdir(parents=True, exist_ok=True)
            write_atomically(target, "".join(lines))
            out.write(str(target.relative_to(folder)) + "\n")

    for file, failure, _recording, segment, c in _sound_rows(records):
        if failure is not None:
            continue  # a recording that could not be read has no track
        if file != current:
            flush()
            current, lines = file, []
        if segment is not None:
            label = c["label"] if c else ""
            lines.append(f"{segment['start_s']}\t{segment['end_s']}\t{_raven_field(label)}\n")
    flush()


def _track_file(folder: Path, name: str) -> Path:
    """Where the track of the recording `name` goes: below `folder`, its folders kept (an absolute
    name's too). A name that leads anywhere else is refused."""
    parts = [part for part in name.split("/") if part not in ("", ".")]
    if not parts or ".." in parts or "\0" in name:
        raise FormatError(
            f"the recording name {name!r} does not name a file below the tracks' folder {folder}; "
            "no track is written outside it"
        )
    return folder.joinpath(*parts[:-1], parts[-1] + ".txt")


# ---- CSV --------------------------------------------------------------------------------------------
# One row per detection (with its species and their confidence under --classifier), per class of a
# classified picture, or per class of a sound segment; one row for a file with none, and one for a
# file that failed. A picture's rows end with its capture time, deployment, event, width and height.


def csv_columns(task: str) -> list[str]:
    return _csv_header(task).rstrip("\n").split(",")


def write_csv(out, records: "Records", settings: dict, labels: Labels, output: Path) -> None:
    """The rows of each record as the core encoded them, after the file's field; a picture's
    deployment and event, known once the run is done, between its capture time and its size."""
    header = _csv_header(settings["task"])
    out.write(header)
    columns = header.rstrip("\n").split(",")
    pictures = "event" in columns
    for file, failure, text, deployment, event in records():
        if failure is not None:
            known = {"file": file, "status": "failed", "failure": failure, "deployment": deployment}
            out.write(",".join(_csv_field(known.get(c) or "") for c in columns) + "\n")
            continue
        placed = f"{_csv_field(deployment or '')},{_csv_field(event or '')}" if pictures else None
        out.write(_csv_rows(file, text, placed))


def merge_csv(parts: list[Path], output: Path, allow_partial: bool = False, event_gap_s: float = 60.0) -> list[str]:
    """Tables of shards into one: the rows in order of file name, and a picture table's events
    formed again over the whole (a shard saw only its share of each deployment), `event_gap_s`
    apart. A table names no shard, so none can be found missing."""
    header, rows = None, []
    for part in parts:
        with open(part, encoding="utf-8", newline="") as f:
            reader = csv.reader(f)
            try:
                this_header = next(reader)
                if header is not None and this_header != header:
                    raise FormatError(f"{part} has other columns than {parts[0]}")
                header = this_header
                rows += list(reader)
            except (StopIteration, csv.Error, UnicodeError) as error:
                raise FormatError(f"cannot read {part} as a table of this tool: {error}") from None
    rows.sort(key=lambda r: r[0])  # stable: a file's rows keep their order
    if header is not None and {"event", "deployment", "datetime", "status"} <= set(header):
        _form_csv_events(header, rows, event_gap_s)
    with atomic_output(output) as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)
    return []


def _form_csv_events(header: list[str], rows: list[list[str]], gap_s: float) -> None:
    """The event of every row of a picture with a result, as the run forms them (see `Events`):
    the pictures (each file's first row) by deployment and capture time, untimed last in file order."""
    file, status, deployment, captured, event = (
        header.index(c) for c in ("file", "status", "deployment", "datetime", "event")
    )
    if any(len(r) != len(header) for r in rows):
        raise FormatError("a row of the tables has other fields than their header")
    pictures: dict[str, list[list[str]]] = {}
    for row in rows:
        if row[status] != "failed":
            pictures.setdefault(row[file], []).append(row)
    events = Events(gap_s)
    for its_rows in sorted(pictures.values(), key=lambda r: sort_key(r[0][deployment], r[0][captured] or None)):
        number = events.event_of(its_rows[0][deployment], its_rows[0][captured] or None)
        for row in its_rows:
            row[event] = number


# ---- reading documents back (convert) --------------------------------------------------------------
# A finished document of this tool read as the results it holds, in its order: the batch JSON of
# pictures and the sound JSON. Their records stand one to a line, so they are read a line at a time.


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


# ---- checking the records of a document as they are read ---------------------------------------------
# A document read back may have been edited or damaged: each record is checked against what this tool
# writes before any of it is used, and the first one that is not is named with what is wrong, so
# that no NaN box or impossible time reaches another format.

_CATEGORY = re.compile(r"[1-9][0-9]*")
_CAPTURE_TIME = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.\d{1,9})?((?:[+-]\d\d:\d\d)?)")


class _Bad(Exception):
    """What is wrong with a record."""


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _finite(value: Any, what: str) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise _Bad(f"{what} is {_shown(value)}, not a finite number")


def _text(value: Any, what: str, optional: bool = False) -> None:
    if not isinstance(value, str) and not (optional and value is None):
        raise _Bad(f"{what} is {_shown(value)}, not a text")


def _list(value: Any, what: str) -> list:
    if not isinstance(value, list):
        raise _Bad(f"{what} is {_shown(value)}, not a list")
    return value


def _object(value: Any, what: str) -> dict:
    if not isinstance(value, dict):
        raise _Bad(f"{what} is {_shown(value)}, not an object")
    return value


def _category_number(value: Any, what: str) -> None:
    if not isinstance(value, str) or not _CATEGORY.fullmatch(value):
        raise _Bad(f"{what} is {_shown(value)}, not a category number")


def _class_pairs(value: Any, what: str) -> None:
    for pair in _list(value, what):
        if not isinstance(pair, list) or len(pair) != 2:
            raise _Bad(f"{what} holds {_shown(pair)}, not a [category, confidence] pair")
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
        raise _Bad(f"its capture time {_shown(value)} is not a date and time (YYYY-MM-DDTHH:MM:SS)") from None


def _file_and_failure(record: Any, records_key: str) -> bool:
    """Checks what every record has; True when the record is a file's failure."""
    _object(record, "the record")
    _text(record.get("file"), "its file name")
    if not record["file"]:
        raise _Bad("its file name is empty")
    _text(record.get("deployment"), "its deployment", optional=True)
    _text(record.get("event"), "its event", optional=True)
    if record.get(records_key) is None:
        _text(record.get("failure", "failed"), "its failure")
        return True
    return False


def _check_picture(image: Any, task: str) -> None:
    if _file_and_failure(image, "detections"):
        return
    _capture_time(image.get("datetime"))
    if "width" in image or "height" in image:
        for key in ("width", "height"):
            value = image.get(key)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise _Bad(f"its {key} is {_shown(value)}, not a number of pixels")
    if task == "classify":
        _class_pairs(image.get("classifications", []), "its classifications")
        return
    for detection in _list(image["detections"], "its detections"):
        _object(detection, "a detection")
        box = detection.get("bbox")
        if not isinstance(box, list) or len(box) != 4:
            raise _Bad(f"a detection's box is {_shown(box)}, not [x, y, width, height]")
        for value in box:
            _finite(value, "a detection's box coordinate")
        _category_number(detection.get("category"), "a detection's category")
        _finite(detection.get("conf"), "a detection's confidence")
        if task == "pipeline" and detection.get("classifications") is not None:
            _class_pairs(detection["classifications"], "a detection's classifications")


def _check_recording(recording: Any) -> None:
    if _file_and_failure(recording, "segments"):
        return
    _text(recording.get("model"), "its model")
    for key in ("duration_s", "sample_rate", "window_s", "stride_s"):
        _finite(recording.get(key), f"its {key}")
    for segment in _list(recording["segments"], "its segments"):
        _object(segment, "a segment")
        for key in ("start_s", "end_s", "confidence"):
            _finite(segment.get(key), f"a segment's {key}")
        for c in _list(segment.get("classes"), "a segment's classes"):
            _object(c, "a segment's class")
            _category_number(c.get("category"), "a class's category")
            _text(c.get("label"), "a class's label")
            _finite(c.get("confidence"), "a class's confidence")


def _checked(path: Path, records: Iterable[Any], check: Callable[[Any], None]) -> Iterator[dict]:
    for number, record in enumerate(records, start=1):
        try:
            check(record)
        except _Bad as bad:
            file = record.get("file") if isinstance(record, dict) else None
            which = f"the record of {file}" if isinstance(file, str) and file else "a record"
            raise FormatError(f"{path}: {which} (record {number}) is not one this tool writes: {bad}") from None
        yield record


def _run_information(path: Path, document: dict, what: str, tables: tuple[str, ...]) -> dict:
    """The document's run information, checked with its tables of categories as far as it is read."""
    info = document.get("info")
    if not isinstance(info, dict) or "tool" not in info:
        raise not_a_source(path, f"a {what} that this tool did not write")
    models, metadata = info.get("models", {}), info.get("detector_metadata", {})
    try:
        for key in tables:
            for category, label in _object(document.get(key, {}), f"its {key}").items():
                _category_number(category, f"a category of its {key}")
                _text(label, f"the label of category {category} in its {key}")
        for model in _object(models, "its info.models").values():
            _object(model, "a model of its info.models")
        threshold = _object(metadata, "its info.detector_metadata").get("output_threshold")
        if threshold is not None:
            _finite(threshold, "its output threshold")
        _text(info.get("inputs_folder"), "its inputs folder", optional=True)
    except _Bad as bad:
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


def read_pictures(path: Path) -> tuple[dict, Iterator[tuple[str, Optional[str], Optional[dict]]]]:
    """The settings that a batch JSON of this tool was written with, and its records as (file,
    failure, result as plain data), each checked as it is read (a `FormatError` names a bad one)."""
    document, images = _json_document(path, "images")
    first = next(images, None)
    if "annotations" in document or (isinstance(first, dict) and "file_name" in first):
        raise not_a_source(path, "a COCO document")
    if "detection_categories" not in document:
        raise not_a_source(path, "a batch JSON that this tool did not write")
    info = _run_information(path, document, "batch JSON", ("detection_categories", "classification_categories"))
    images = itertools.chain([] if first is None else [first], images)
    detections = document.get("detection_categories", {})
    classes = document.get("classification_categories", {})
    task = "classify" if "detector" not in info else "pipeline" if "classifier" in info else "detect"
    settings = {
        "task": task,
        "model": info.get("detector") or info.get("classifier"),
        "inputs_folder": info.get("inputs_folder"),
        "classifier": info.get("classifier") if task == "pipeline" else None,
        "threshold": info.get("detector_metadata", {}).get("output_threshold", 0.0) or 0.0,
        "exif_orientation": info.get("exif_orientation", "ignore"),
        "classification": info.get("classification"),
        **_source_settings(info),
        **{k: info[k] for k in CARRIED_INFO if k in info},
    }

    def label(table: dict, category: str) -> dict:
        return {"label_id": int(category) - 1, "label": table.get(category, f"unknown_{int(category) - 1}")}

    def records():
        for image in _checked(path, images, lambda image: _check_picture(image, task)):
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
            yield image["file"], None, result, deployment, event

    return settings, records()


def read_sounds(path: Path) -> tuple[dict, Iterator[tuple[str, Optional[str], Optional[dict]]]]:
    document, recordings = _json_document(path, "recordings")
    info = _run_information(path, document, "sound JSON", ("sound_categories",))
    settings = {
        "task": "audio",
        "model": info.get("detector"),
        "threshold": None,
        **_source_settings(info),
        **{k: info[k] for k in CARRIED_INFO if k in info},
    }

    def records():
        for r in _checked(path, recordings, _check_recording):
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
                },
                None,
                None,
            )

    return settings, records()


def convert(source: Path, format_name: str, output: Path) -> int:
    """Rewrites a finished document of this tool (a batch JSON or a sound JSON) in another format,
    without any model, with the source's completion time; a record that this tool does not write
    stops it with a `FormatError` naming the record. Returns the number of records."""
    try:
        with open(source, encoding="utf-8") as f:
            start = f.read(4096)
    except UnicodeError:
        raise not_a_source(source, "not UTF-8 text") from None
    except OSError as error:
        raise FormatError(f"cannot read {source}: {error.strerror or error}") from None
    settings, records = (read_sounds if '"recordings"' in start or '"sound_categories"' in start else read_pictures)(
        source
    )
    target = FORMATS[format_name]
    if settings["task"] not in target.carries:
        raise FormatError(
            f"--format {format_name} cannot hold the results of {settings['task']}; it holds "
            f"those of {', '.join(sorted(target.carries))}"
        )
    settings["format"] = format_name
    labels: Labels = {}
    count = 0

    def encoded():
        nonlocal count
        for file, failure, result, deployment, event in records:
            count += 1
            if failure is not None:
                yield file, failure, None, deployment, event
                continue
            if format_name.startswith("coco") and result.get("image_size") is None:
                raise FormatError(
                    f"{source} holds no picture sizes, which COCO needs; run the tool with --format coco instead"
                )
            text, met = target.encode(result, settings)
            for kind, key, name in met:
                labels.setdefault(kind, {}).setdefault(key, name)
            yield file, None, text, deployment, event

    write_document(output, encoded, settings, labels)
    return count


# ---- the table of formats ---------------------------------------------------------------------------


class FormatError(Exception):
    """A document that a format cannot read."""


# (file name in the document, the file's own failure or None, the result's encoded text, its
# deployment, its event)
Records = Callable[[], Iterator[tuple[str, Optional[str], Optional[str], Optional[str], Optional[str]]]]

PICTURE_TASKS = frozenset({"detect", "pipeline"})


class Format(NamedTuple):
    name: str
    carries: frozenset  # the tasks whose results it holds
    help: str
    encode: Callable[[dict, dict], tuple[str, list[Label]]]
    write: Callable[..., None]
    # (parts, output, allow_partial) -> the shards missing; None: shards of it cannot be joined
    merge: Optional[Callable[..., list[str]]]


FORMATS = {
    f.name: f
    for f in [
        Format(
            "megadet",
            frozenset({"detect", "pipeline", "classify"}),
            "camera-trap batch JSON: a record per picture with its detections (or classifications)",
            CoreEncoder("megadet"),
            write_megadet,
            lambda parts, out, allow_partial=False: merge_json(
                parts, out, "images", ("detection_categories", "classification_categories"), allow_partial
            ),
        ),
        Format(
            "coco",
            PICTURE_TASKS,
            "COCO dataset JSON: images, annotations with scores, categories",
            CoreEncoder("coco"),
            write_coco,
            merge_coco,
        ),
        Format(
            "coco-results",
            PICTURE_TASKS,
            "COCO results list (COCO.loadRes) with the image ids of --format coco",
            CoreEncoder("coco"),
            write_coco_results,
            None,
        ),
        Format(
            "csv",
            frozenset({"detect", "pipeline", "classify", "audio"}),
            "a table: a row per detection, class or sound, and one per empty or failed file",
            CoreEncoder("csv"),
            write_csv,
            merge_csv,
        ),
        Format(
            "json",
            frozenset({"audio"}),
            "sound JSON: a record per recording with its segments and classes",
            encode_audio,
            write_audio_json,
            lambda parts, out, allow_partial=False: merge_json(
                parts, out, "recordings", ("sound_categories",), allow_partial
            ),
        ),
        Format(
            "raven",
            frozenset({"audio"}),
            "a Raven Pro selection table (tab-separated) of the whole run",
            encode_audio,
            write_raven,
            merge_raven,
        ),
        Format(
            "audacity",
            frozenset({"audio"}),
            "Audacity label tracks, one .txt per recording in a folder named after the output",
            encode_audio,
            write_audacity,
            None,
        ),
    ]
}

DEFAULT_FORMAT = {"detect": "megadet", "classify": "megadet", "audio": "json"}


def formats_for(command: str) -> list[str]:
    tasks = {"detect": {"detect", "pipeline"}, "classify": {"classify"}, "audio": {"audio"}}[command]
    return [name for name, f in FORMATS.items() if tasks & f.carries]


def write_document(output: Path, records: Records, settings: dict, labels: Labels) -> None:
    def escaped():
        # A failure's text can name a file that is not valid UTF-8 (a file gone since the walk):
        # it is escaped by the names' rule, so that every document stays valid UTF-8.
        for file, failure, *rest in records():
            yield (file, failure if failure is None else document_name(failure), *rest)

    with atomic_output(output) as out:
        FORMATS[settings["format"]].write(out, escaped, settings, labels, output)


def version() -> str:
    try:
        from importlib.metadata import version as installed

        return installed("velmora_engine")
    except Exception:  # a source tree that is not installed
        return "unknown"
