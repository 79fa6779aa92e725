"""What a person said each picture shows: labels read from a CSV table or from the human
observations of a Camtrap DP package, each tied to a picture of the document being evaluated.

The table has the header `file,label` and, optionally, the box columns `x_min,y_min,x_max,y_max`
(fractions of the picture); a row per label, `empty` for a picture that shows nothing. In a
package, a picture is a media row and its labels the media-level observations whose
classificationMethod is "human"; the machine's observations are not labels, and event-level ones
do not say which picture shows what, so they are counted and left out.

A file is tied to the document's picture of the same name (its path as the document writes it),
or else to the one picture whose file name is the same. Every row is accounted for: a bad row, or
one naming a picture the document does not hold, stops the reading with its line.
"""

import csv
import json
import math
from pathlib import Path, PurePosixPath
from typing import Iterable, NamedTuple, Optional

from .categories import category_kind
from .thresholds import key

Box = tuple[float, float, float, float]
EMPTY = "empty"
BOX_COLUMNS = ("x_min", "y_min", "x_max", "y_max")
SHOWN = 10  # problems listed in a message, the rest counted


class ReviewError(ValueError):
    """Labels that cannot be used, with the lines at fault."""


class Label(NamedTuple):
    name: str  # as the person wrote it
    kind: Optional[str]  # a package's observationType, else None
    box: Optional[Box]
    where: str  # "labels.csv line 4"


class Reviewed(NamedTuple):
    source: Path
    pictures: dict[str, list[Label]]  # document file -> its labels ([] for a picture shown empty)
    rows: int  # label rows read
    left_out: list[str]  # what of the source is not a picture's label, said in words


def read_labels(path: Path, files: Iterable[str], document: str = "the document") -> Reviewed:
    """The labels of `path` (a CSV table, or a Camtrap DP package's folder or datapackage.json)
    for the document (named `document` in messages) whose pictures are `files`. Raises
    `ReviewError`."""
    path = Path(path)
    names = _Names(files, document)
    if path.is_dir() or path.name == "datapackage.json":
        return _read_package(path if path.is_dir() else path.parent, names)
    return _read_table(path, names)


def category_of(label: Label, categories: dict[str, str], same: dict[str, str]) -> Optional[str]:
    """The document's category that a label meets: the category of its name, in any case (or of
    the name `same` gives it); else, for a package's observation, the category whose kind is the
    observation's type (an "animal" or a "human" observation meets the detector's animal or
    person). `categories` maps `key(name)` to each category's name; None when none is met."""
    wanted = key(label.name)
    wanted = same.get(wanted, wanted)
    if wanted in categories:
        return categories[wanted]
    if label.kind is not None:
        for name in categories.values():
            if category_kind(name) == label.kind:
                return name
    return None


# ---- matching names to the document's pictures ----------------------------------------------------


class _Names:
    def __init__(self, files: Iterable[str], document: str):
        self.document = document
        self.files = set(files)
        self.by_base: dict[str, list[str]] = {}
        for file in sorted(self.files):
            self.by_base.setdefault(PurePosixPath(file).name, []).append(file)

    def find(self, name: str) -> tuple[Optional[str], Optional[str]]:
        """(the document's file, None) or (None, why there is none)."""
        given = name.replace("\\", "/")
        while given.startswith("./"):
            given = given[2:]
        if given in self.files:
            return given, None
        same = self.by_base.get(PurePosixPath(given).name, [])
        if len(same) == 1:
            return same[0], None
        if same:
            return None, f"{name} could be any of {', '.join(same[:3])}{' …' if len(same) > 3 else ''}"
        return None, None


def _listed(problems: list[str]) -> str:
    more = len(problems) - SHOWN
    return "\n  " + "\n  ".join(problems[:SHOWN]) + (f"\n  … and {more} more" if more > 0 else "")


class _Collector:
    """The pictures' labels as rows come, and every problem met, raised together at the end."""

    def __init__(self, source: Path):
        self.source = source
        self.pictures: dict[str, list[Label]] = {}
        self.empty_at: dict[str, list[str]] = {}
        self.problems: list[str] = []
        self.absent: list[str] = []
        self.rows = 0

    def add(self, names: _Names, name: str, label: Optional[Label], where: str) -> None:
        """A row: `label` None for a picture shown empty."""
        self.rows += 1
        file, why = names.find(name)
        if why is not None:
            self.problems.append(f"{where}: {why} of the document; give the path as the document writes it")
            return
        if file is None:
            self.absent.append(f"{where}: {name}")
            return
        labels = self.pictures.setdefault(file, [])
        if label is None:
            self.empty_at.setdefault(file, []).append(where)
        else:
            labels.append(label)

    def result(self, document: str, left_out: list[str]) -> Reviewed:
        for file, empties in self.empty_at.items():
            if self.pictures[file]:
                others = ", ".join(label.where for label in self.pictures[file][:3])
                self.problems.append(f"{empties[0]}: {file} is labelled {EMPTY} and also labelled at {others}")
        if self.absent:
            self.problems.append(
                f"{len(self.absent)} label(s) name pictures that are not in {document}:" + _listed(self.absent)
            )
        if self.problems:
            raise ReviewError(f"{self.source}: labels that cannot be used:" + _listed(self.problems))
        if not self.pictures:
            raise ReviewError(f"{self.source} holds no label of a picture")
        return Reviewed(self.source, self.pictures, self.rows, left_out)


def _fraction(text: str) -> Optional[float]:
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) and 0.0 <= value <= 1.0 else None


# ---- a CSV table -----------------------------------------------------------------------------------


def _read_table(path: Path, names: _Names) -> Reviewed:
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            return _table_rows(path, csv.reader(f), names)
    except FileNotFoundError:
        raise ReviewError(f"{path} does not exist") from None
    except UnicodeError:
        raise ReviewError(f"{path} is not UTF-8 text; the labels are a CSV table with the header file,label") from None
    except csv.Error as error:
        raise ReviewError(f"{path}: not a CSV table: {error}") from None
    except OSError as error:
        raise ReviewError(f"cannot read {path}: {error.strerror or error}") from None


def _table_rows(path: Path, reader, names: _Names) -> Reviewed:
    header = next(reader, None)
    columns = [c.strip().lower() for c in header or []]
    expected = "the columns are file, label and, for boxes, " + ", ".join(BOX_COLUMNS)
    unknown = [c for c in columns if c not in ("file", "label", *BOX_COLUMNS)]
    if not header or "file" not in columns or "label" not in columns:
        raise ReviewError(f"{path}: line 1 is not the header file,label; {expected}")
    if unknown:
        raise ReviewError(f"{path}: line 1: unknown column(s) {', '.join(map(repr, unknown))}; {expected}")
    if len(set(columns)) != len(columns):
        raise ReviewError(f"{path}: line 1 names a column twice")
    boxed = [c for c in BOX_COLUMNS if c in columns]
    if boxed and len(boxed) != 4:
        raise ReviewError(f"{path}: line 1: boxes need all four columns {', '.join(BOX_COLUMNS)}")
    at = {c: i for i, c in enumerate(columns)}
    got = _Collector(path)
    line = reader.line_num + 1
    for row in reader:
        where, line = f"line {line}", reader.line_num + 1
        if not any(field.strip() for field in row):
            continue
        if len(row) != len(columns):
            got.problems.append(f"{where}: {len(row)} fields, the header has {len(columns)}")
            continue
        file, name = row[at["file"]].strip(), row[at["label"]].strip()
        if not file or not name:
            got.problems.append(f"{where}: {'no file' if not file else 'no label'}")
            continue
        box = None
        if boxed:
            values = [row[at[c]].strip() for c in BOX_COLUMNS]
            if any(values):
                box = _table_box(values)
                if box is None:
                    got.problems.append(
                        f"{where}: the box {','.join(values)} is not within the picture (four fractions from 0 "
                        "to 1, x_min < x_max, y_min < y_max)"
                    )
                    continue
        if key(name) == EMPTY:
            if box is not None:
                got.problems.append(f"{where}: a picture labelled {EMPTY} has no box")
                continue
            got.add(names, file, None, where)
        else:
            got.add(names, file, Label(name, None, box, f"{path.name} {where}"), where)
    return got.result(names.document, [])


def _table_box(values: list[str]) -> Optional[Box]:
    numbers = [_fraction(v) for v in values]
    if any(n is None for n in numbers):
        return None
    x0, y0, x1, y1 = numbers
    return (x0, y0, x1, y1) if x0 < x1 and y0 < y1 else None


# ---- a Camtrap DP package --------------------------------------------------------------------------

_SLACK = 1e-3  # a package's boxes are rounded (to 4 decimals, at least 1e-4 wide): x + width may pass 1 by it


def _resource_path(folder: Path, descriptor: dict, name: str) -> Path:
    """The table of a resource, which must lie inside the package's folder."""
    for resource in descriptor.get("resources", []):
        if isinstance(resource, dict) and resource.get("name") == name:
            given = resource.get("path")
            if not isinstance(given, str):
                raise ReviewError(f"{folder}: the {name} resource has no single path in the package's folder")
            relative = PurePosixPath(given)
            if "://" in given or relative.is_absolute() or ".." in relative.parts:
                raise ReviewError(f"{folder}: the {name} resource is at {given!r}, which is not inside the package")
            return folder / relative
    return folder / f"{name}.csv"


def _read_package(folder: Path, names: _Names) -> Reviewed:
    try:
        descriptor = json.loads((folder / "datapackage.json").read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise ReviewError(
            f"{folder} holds no datapackage.json: labels are a CSV table or a Camtrap DP package"
        ) from None
    except (OSError, UnicodeError, json.JSONDecodeError) as error:
        raise ReviewError(f"cannot read {folder / 'datapackage.json'}: {error}") from None
    if not isinstance(descriptor, dict):
        raise ReviewError(f"{folder / 'datapackage.json'} is not a data package's descriptor")
    media_path = _resource_path(folder, descriptor, "media")
    observations_path = _resource_path(folder, descriptor, "observations")
    media = _package_media(media_path, names)
    got = _Collector(observations_path)
    machine = events = 0
    for where, row in _csv_dicts(observations_path, ("mediaID", "observationLevel", "observationType")):
        if (row.get("classificationMethod") or "").strip() != "human":
            machine += 1
            continue
        if row["observationLevel"].strip() == "event":
            events += 1
            continue
        media_id = row["mediaID"].strip()
        if media_id not in media:
            got.problems.append(f"{where}: mediaID {media_id!r} is not in {media_path.name}")
            continue
        file_name, media_where = media[media_id]
        kind = row["observationType"].strip()
        box = _package_box([(row.get(c) or "").strip() for c in ("bboxX", "bboxY", "bboxWidth", "bboxHeight")])
        if box is False:
            got.problems.append(f"{where}: its box is not within the picture (bboxX, bboxY, bboxWidth, bboxHeight)")
            continue
        name = (row.get("scientificName") or "").strip() or kind
        label = None if kind == "blank" else Label(name, kind, box, f"{observations_path.name} {where}")
        got.add(names, file_name, label, f"{where} ({media_path.name} {media_where})")
    left_out = []
    if machine:
        left_out.append(f"{machine} observation(s) not classified by a person")
    if events:
        left_out.append(f"{events} event-level human observation(s), which name no picture")
    return got.result(names.document, left_out)


def _package_media(path: Path, names: _Names) -> dict[str, tuple[str, str]]:
    """mediaID -> (the name to look for in the document, where the row is)."""
    media = {}
    for where, row in _csv_dicts(path, ("mediaID", "filePath")):
        file_path = row["filePath"].strip()
        found, _ = names.find(file_path)
        file_name = (row.get("fileName") or "").strip()
        media[row["mediaID"].strip()] = (file_path if found or not file_name else file_name, where)
    return media


def _package_box(values: list[str]):
    """The box of an observation, None without one, False when it is out of the picture."""
    if not any(values):
        return None
    numbers = [_fraction(v) for v in values]
    if any(n is None for n in numbers):
        return False
    x, y, w, h = numbers
    if w <= 0 or h <= 0 or x + w > 1 + _SLACK or y + h > 1 + _SLACK:
        return False
    return (x, y, min(x + w, 1.0), min(y + h, 1.0))


def _csv_dicts(path: Path, needed: tuple[str, ...]):
    """(where, row) of a package's table."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            reader = csv.DictReader(f)
            missing = [c for c in needed if c not in (reader.fieldnames or [])]
            if missing:
                raise ReviewError(f"{path}: line 1 lacks the column(s) {', '.join(missing)}")
            line = reader.line_num + 1
            for row in reader:
                where, line = f"line {line}", reader.line_num + 1
                if None in row:
                    raise ReviewError(f"{path}: {where} has more fields than the header")
                yield where, {k: v or "" for k, v in row.items()}
    except FileNotFoundError:
        raise ReviewError(f"{path} does not exist") from None
    except (UnicodeError, csv.Error) as error:
        raise ReviewError(f"{path}: not a CSV table of UTF-8 text: {error}") from None
    except OSError as error:
        raise ReviewError(f"cannot read {path}: {error.strerror or error}") from None
