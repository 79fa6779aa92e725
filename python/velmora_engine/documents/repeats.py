"""Repeated detections: the box a detector draws at one place of one camera's view in picture after
picture (a rock, a branch, a post), found in a batch JSON; and the batch JSON written again without
those that a person, reviewing them, did not mark as real animals.

The rule, per deployment (the record's; for a record without one, the folder of its file) and
category:
- the boxes considered are those at or above the confidence threshold whose area is at most
  `max_area` of the picture;
- they are grouped greedily: taken by confidence, highest first (then in the document's order), each
  box joins the group whose first box (its most confident one) it overlaps most, with an IoU of at
  least `iou`, and otherwise starts a group of its own;
- a group is a suspect when its boxes stand in at least `min_pictures` distinct pictures that are
  spread over time: across at least `min_events` distinct events, or at least `min_hours` apart
  from the first capture time to the last.
The events are the document's (the tool's rule, `events`: a deployment's pictures at most the run's
event gap apart in capture time); a record without one whose picture has a capture time takes its
event by the same rule with the document's gap. A picture without a capture time has no place in
time: a deployment's untimed pictures are taken in the order of their file names, and each run of
consecutive ones that hold the group's box counts as one event.

An index of the groups' first boxes by position and size keeps this near linear in the number of
boxes: a box can only reach an IoU of `iou` with a box whose centre lies within (1 - iou) / iou of
its own width and height and whose width and height are within a factor `iou` of its own, so only
the cells of the index in that reach are looked at.

The review folder's `suspects.json` holds what was found (with the ids that the review page and
`apply` use) and the SHA-256 of the document it was found in; the page saves the reviewer's choices
as `repeats-choices.json`. `apply` refuses a review of another document, and writes the document
again with every detection of each suspect not marked as a real animal removed, the removed ones
listed in its run information (`repeats_removed`) with their places, so that the step can be undone.
"""

import datetime
import hashlib
import json
import math
import os
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Optional

from .._velmora_engine_core import VelmoraEngineError, hash_file
from ..events import Events, moment
from .atomic import atomic_output
from .json_stream import Spool, dumps, write_json_object
from .reading import read_batch_json
from .registry import FormatError
from .run_info import version

SUSPECTS = "suspects.json"
CHOICES = "repeats-choices.json"
REVIEW_KIND = "velmora_engine repeats review"
CHOICES_KIND = "velmora_engine repeats choices"
REAL, REPEAT = "real animal", "repeat"
DEFAULT_EVENT_GAP_S = 60.0


@dataclass(frozen=True)
class Rule:
    iou: float = 0.85
    min_pictures: int = 10
    max_area: float = 0.2
    min_events: int = 3
    min_hours: float = 2.0
    threshold: float = 0.05

    def faults(self) -> list[str]:
        """What is wrong with the rule's values, in the words of the command's options."""
        faults = []
        if not (0.0 < self.iou <= 1.0):
            faults.append(f"--iou must be above 0 and at most 1, got {self.iou}")
        if not (0.0 < self.max_area <= 1.0):
            faults.append(f"--max-area must be above 0 and at most 1 (a fraction of the picture), got {self.max_area}")
        if not (0.0 <= self.threshold <= 1.0):
            faults.append(f"--threshold must be between 0 and 1, got {self.threshold}")
        if not (math.isfinite(self.min_hours) and self.min_hours >= 0):
            faults.append(f"--min-hours must be a number of hours, got {self.min_hours}")
        for name in ("min_pictures", "min_events"):
            if getattr(self, name) < 1:
                faults.append(f"--{name.replace('_', '-')} must be at least 1")
        return faults


class _Picture:
    __slots__ = ("file", "deployment", "when", "event", "position")

    def __init__(self, file, deployment, when, event):
        self.file, self.deployment, self.when, self.event = file, deployment, when, event
        self.position = None  # its place among its deployment's untimed pictures, by file name


class _Group:
    __slots__ = ("box", "members")

    def __init__(self, box, member):
        self.box = box  # (x_min, y_min, x_max, y_max) of its first box
        self.members = [member]  # (record, index in its detections, confidence, bbox as written)


def _cells(low: float, high: float, size: float) -> range:
    return range(math.floor(low / size), math.floor(high / size) + 1)


def _group(boxes: list, iou: float) -> list[_Group]:
    """The greedy grouping of one deployment's boxes of one category (see the module's rule).

    The groups' first boxes are indexed by area and centre, so that a box is compared only with
    those that can reach the IoU: their areas lie within a factor `iou` of its own (an IoU is at
    most the ratio of the smaller area to the larger), and their centres within (1 - iou) / iou of
    its width and height. Areas fall into bins of a factor 1 / iou² (two bins hold any such
    range); within a bin, centres into square cells in proportion to the side of the bin's smallest
    area, so a box looks at a few cells whatever its size."""
    boxes.sort(key=lambda b: (-b[2], b[0], b[1]))
    groups: list[_Group] = []
    firsts: list[tuple] = []  # the groups' first boxes
    reach = (1.0 - iou) / iou
    half = max(-math.log(iou), 1e-6)  # how far areas may lie, in logarithms, either side
    width = 2 * half  # of a bin of areas
    scale = max(2 * reach, 0.02)
    sides: dict[int, float] = {}
    cells: dict[tuple[int, int, int], list[int]] = {}
    for member in boxes:
        x, y, w, h = member[3]
        x1, y1, area = x + w, y + h, w * h
        cx, cy, rx, ry = x + w / 2, y + h / 2, reach * w, reach * h
        log_area = math.log(area)
        best, best_iou = -1, iou
        for k in range(math.floor((log_area - half) / width), math.floor((log_area + half) / width) + 1):
            side = sides.get(k)
            if side is None:
                side = sides[k] = scale * math.exp(k * width / 2)
            xs = range(math.floor((cx - rx) / side), math.floor((cx + rx) / side) + 1)
            for j in range(math.floor((cy - ry) / side), math.floor((cy + ry) / side) + 1):
                for i in xs:
                    for g in cells.get((k, i, j), ()):
                        a0, b0, a1, b1, other = firsts[g]
                        across = (x1 if x1 < a1 else a1) - (x if x > a0 else a0)
                        if across <= 0:
                            continue
                        down = (y1 if y1 < b1 else b1) - (y if y > b0 else b0)
                        if down <= 0:
                            continue
                        inter = across * down
                        overlap = inter / (area + other - inter)
                        if overlap > best_iou or (overlap == best_iou and (best < 0 or g < best)):
                            best, best_iou = g, overlap
        if best < 0:
            k = math.floor(log_area / width)
            side = sides.get(k)
            if side is None:
                side = sides[k] = scale * math.exp(k * width / 2)
            cells.setdefault((k, math.floor(cx / side), math.floor(cy / side)), []).append(len(groups))
            firsts.append((x, y, x1, y1, area))
            groups.append(_Group((x, y, x1, y1), member))
        else:
            groups[best].members.append(member)
    return groups


def _document_sha256(path: Path) -> str:
    try:
        return hash_file(str(path))
    except VelmoraEngineError as error:  # it names the file
        raise FormatError(f"cannot read {path}: {error}") from None


def find(path: Path, rule: Rule) -> dict:
    """The review of the batch JSON `path`: the document's identity, the rule, the counts and the
    suspects, each with its instances, as `suspects.json` holds it (without the review's folder)."""
    sha256 = _document_sha256(path)
    head, task, records = read_batch_json(path)
    if task == "classify":
        raise FormatError(
            f"{path} holds classifications of whole pictures (classify), not boxes; repeats looks for repeated "
            "boxes in the batch JSON of detect"
        )
    info = head["info"]
    labels = head.get("detection_categories", {})
    gap_s = info.get("event_gap_s")
    gap_s = float(gap_s) if isinstance(gap_s, (int, float)) and gap_s >= 0 else DEFAULT_EVENT_GAP_S
    pictures: dict[int, _Picture] = {}
    buckets: dict[tuple[str, str], list] = {}
    from_folders = 0
    considered = 0
    for number, record in enumerate(records):
        if record.get("detections") is None:
            continue
        deployment = record.get("deployment")
        if deployment is None:
            deployment = record["file"].rpartition("/")[0] or "."
            from_folders += 1
        captured = record.get("datetime")
        when = moment(captured)
        pictures[number] = _Picture(record["file"], deployment, when, record.get("event") if when else None)
        for index, detection in enumerate(record["detections"]):
            x, y, w, h = detection["bbox"]
            if detection["conf"] < rule.threshold or w <= 0 or h <= 0 or w * h > rule.max_area:
                continue
            considered += 1
            buckets.setdefault((deployment, detection["category"]), []).append(
                (number, index, detection["conf"], detection["bbox"])
            )
    _place_in_time(pictures, gap_s)
    suspects = []
    for (deployment, category), boxes in sorted(buckets.items(), key=lambda kv: (kv[0][0], int(kv[0][1]))):
        for group in _group(boxes, rule.iou):
            suspect = _judge(group, pictures, rule)
            if suspect is not None:
                suspect.update(deployment=deployment, category=category, label=labels.get(category, category))
                suspects.append(suspect)
    suspects.sort(key=lambda s: (s["deployment"], int(s["category"]), s["instances"][0]["record"]))
    for n, suspect in enumerate(suspects, start=1):
        suspect["id"] = f"s{n}"
    identity = {"sha256": sha256, "rule": asdict(rule)}
    return {
        "kind": REVIEW_KIND,
        "review": _digest(identity),
        "tool": f"velmora_engine {version()}",
        "document": {
            "path": os.path.abspath(path),
            "sha256": sha256,
            "run_id": info.get("run_id"),
            "task": task,
            "inputs_folder": info.get("inputs_folder"),
            "exif_orientation": info.get("exif_orientation", "ignore"),
        },
        "rule": asdict(rule),
        "event_gap_s": gap_s,
        "deployments_from": "folders" if from_folders == len(pictures) and pictures else "records",
        "counts": {"pictures": len(pictures), "boxes_considered": considered, "suspects": len(suspects)},
        "choices_file": CHOICES,
        "suspects": [_ordered(s) for s in suspects],
    }


def _digest(value) -> str:
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]


def _ordered(suspect: dict) -> dict:
    keys = ("id", "deployment", "category", "label", "box", "pictures", "events", "first", "last", "span_hours")
    return {**{k: suspect[k] for k in keys}, "instances": suspect["instances"]}


def _place_in_time(pictures: dict[int, _Picture], gap_s: float) -> None:
    """Events for timed pictures whose records have none (the tool's rule, with the document's
    gap), and the places of the untimed pictures among their deployment's, by file name."""
    needing = {p.deployment for p in pictures.values() if p.when is not None and p.event is None}
    if needing:
        events = Events(gap_s)
        timed = [(n, p) for n, p in pictures.items() if p.when is not None and p.deployment in needing]
        timed.sort(key=lambda item: (item[1].deployment, item[1].when, item[0]))
        for _, p in timed:
            number = events.number_of(p.deployment, p.when.isoformat())
            if p.event is None:
                p.event = ("formed", p.deployment, number)
    untimed: dict[str, list[_Picture]] = {}
    for p in pictures.values():
        if p.when is None:
            untimed.setdefault(p.deployment, []).append(p)
    for members in untimed.values():
        members.sort(key=lambda p: p.file)
        for position, p in enumerate(members):
            p.position = position


def _judge(group: _Group, pictures: dict[int, _Picture], rule: Rule) -> Optional[dict]:
    """The suspect a group makes, or None when it does not meet the rule."""
    numbers = {m[0] for m in group.members}
    if len(numbers) < rule.min_pictures:
        return None
    events = set()
    times = []
    positions = set()
    for n in numbers:
        p = pictures[n]
        if p.when is None:
            positions.add(p.position)
        else:
            events.add(p.event)
            times.append(p.when)
    untimed_runs = sum(1 for q in positions if q - 1 not in positions)
    event_count = len(events) + untimed_runs
    span_s = (max(times) - min(times)).total_seconds() if times else 0.0
    if event_count < rule.min_events and not (times and span_s >= rule.min_hours * 3600):
        return None
    leader = group.members[0]
    instances = sorted(group.members, key=lambda m: (m[0], m[1]))
    return {
        "box": list(group.box),
        "pictures": len(numbers),
        "events": event_count,
        "first": min(times).isoformat() if times else None,
        "last": max(times).isoformat() if times else None,
        "span_hours": round(span_s / 3600, 2),
        "instances": [
            _instance(m, pictures, m is leader) for m in [leader] + [m for m in instances if m is not leader]
        ],
    }


def _instance(member, pictures, shown: bool) -> dict:
    number, index, conf, bbox = member
    p = pictures[number]
    out = {"record": number, "index": index, "file": p.file, "conf": conf, "bbox": bbox}
    out["datetime"] = p.when.isoformat() if p.when else None
    if shown:
        out["shown"] = True  # the most confident instance, drawn whole on the page
    return out


# ---- the review folder and the choices -------------------------------------------------------------


def _load_json(path: Path, what: str) -> dict:
    try:
        value = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise FormatError(f"{path} does not exist") from None
    except OSError as error:
        raise FormatError(f"cannot read {path}: {error.strerror or error}") from None
    except (UnicodeError, json.JSONDecodeError) as error:
        raise FormatError(f"{path} is not {what}: not valid JSON ({error})") from None
    if not isinstance(value, dict):
        raise FormatError(f"{path} is not {what}: not a JSON object")
    return value


def _review_in(folder: Path) -> Optional[dict]:
    path = folder / SUSPECTS
    if not path.is_file():
        return None
    review = _load_json(path, "the suspects of a review of repeats")
    if review.get("kind") != REVIEW_KIND or not isinstance(review.get("suspects"), list):
        raise FormatError(f"{path} is not the suspects.json that repeats writes")
    return review


def load_review(given: Path) -> tuple[dict, Optional[dict], Path]:
    """(the review's suspects.json, the reviewer's choices or None, where the choices were read).
    `given` is the review's folder (the choices saved into it), or the saved choices file itself,
    found beside the review's folder or anywhere (its review folder is named in it)."""
    if given.is_dir():
        review = _review_in(given)
        if review is None:
            raise FormatError(f"{given} is not a review folder of repeats: it holds no {SUSPECTS}")
        choices_path = given / CHOICES
        if not choices_path.is_file():
            others = sorted(p.name for p in given.glob("repeats-choices*.json"))
            if not review["suspects"]:
                return review, None, choices_path
            if others:
                raise FormatError(
                    f"{given} holds no {CHOICES} but {', '.join(others)}: give the one to use as the review "
                    f"(--apply {given / others[-1]})"
                )
            raise FormatError(
                f"{given} holds no choices yet: open {given / 'index.html'}, mark the real animals and save the "
                f"choices ({CHOICES}) into {given}, or give the saved file to --apply"
            )
        return review, _choices(choices_path, review), choices_path
    if not given.exists():
        raise FormatError(f"{given} does not exist: give the review's folder or the choices saved from its page")
    value = _load_json(given, "choices saved from a review page of repeats")
    if value.get("kind") == REVIEW_KIND:  # the suspects.json itself: its folder is the review
        return load_review(given.parent)
    if value.get("kind") != CHOICES_KIND:
        raise FormatError(f"{given} is not the choices saved from a review page of repeats")
    places = [given.parent]
    if isinstance(value.get("review_folder"), str):
        places.append(Path(value["review_folder"]))
    for folder in places:
        review = _review_in(folder)
        if review is not None and review.get("review") == value.get("review"):
            return review, _choices(given, review, value), given
    raise FormatError(
        f"the review that {given} was saved from is not found: its {SUSPECTS} is neither beside it nor in "
        f"{value.get('review_folder')}; give the review's folder, with the choices saved into it"
    )


def _choices(path: Path, review: dict, value: Optional[dict] = None) -> dict[str, str]:
    if value is None:
        value = _load_json(path, "choices saved from a review page of repeats")
    if value.get("kind") != CHOICES_KIND or not isinstance(value.get("choices"), dict):
        raise FormatError(f"{path} is not the choices saved from a review page of repeats")
    if value.get("review") != review.get("review"):
        raise FormatError(
            f"{path} holds the choices of another review ({value.get('review')}), not of the review in this folder "
            f"({review.get('review')}): save the choices again from its page"
        )
    ids = {s["id"] for s in review["suspects"]}
    unknown = sorted(set(value["choices"]) - ids)
    if unknown:
        raise FormatError(f"{path} names suspects that the review does not hold: {', '.join(unknown[:10])}")
    bad = sorted(k for k, v in value["choices"].items() if v not in (REAL, REPEAT))
    if bad:
        raise FormatError(f'{path}: the choice of {", ".join(bad[:10])} is neither "{REAL}" nor "{REPEAT}"')
    return value["choices"]


# ---- the document without the confirmed repeats ----------------------------------------------------


def apply(given: Path, path: Path, output: Path) -> dict:
    """Writes the batch JSON `path` again as `output`, without the detections of every suspect of
    the review `given` that is not marked as a real animal; returns counts."""
    review, choices, _ = load_review(given)
    sha256 = _document_sha256(path)
    recorded = review.get("document", {})
    if recorded.get("sha256") != sha256:
        raise FormatError(
            f"the review {given} was made from another document ({recorded.get('path')}, SHA-256 "
            f"{str(recorded.get('sha256'))[:16]}…), not from {path} (SHA-256 {sha256[:16]}…)"
        )
    choices = choices or {}
    removing: dict[int, dict[int, tuple[str, dict]]] = {}  # record -> detection index -> (suspect, instance)
    kept = []
    for suspect in review["suspects"]:
        if choices.get(suspect["id"]) == REAL:
            kept.append(suspect["id"])
            continue
        for instance in suspect["instances"]:
            removing.setdefault(instance["record"], {})[instance["index"]] = (suspect["id"], instance)
    head, task, records = read_batch_json(path)
    removed: list[dict] = []
    spool = Spool(output.parent)
    try:
        for number, record in enumerate(records):
            here = removing.pop(number, None)
            if here:
                record = _without(record, here, number, removed, path)
            spool.add_text(dumps(record))
        if removing:
            raise FormatError(f"{path} holds fewer records than the review names; the review is not of it")
        info = dict(head["info"])
        steps = info.get("repeats_removed")
        info["repeats_removed"] = [*(steps if isinstance(steps, list) else []), _step(review, kept, removed)]
        members = [(k, info if k == "info" else v) for k, v in head.items()]
        with atomic_output(output) as out:
            write_json_object(out, [*members, ("images", spool)])
    finally:
        spool.close()
    return {
        "removed": len(removed),
        "suspects_removed": len(review["suspects"]) - len(kept),
        "kept": len(kept),
    }


def _without(record: dict, here: dict[int, tuple[str, dict]], number: int, removed: list, path: Path) -> dict:
    detections = record.get("detections")
    for index, (suspect, instance) in here.items():
        found = detections[index] if detections is not None and index < len(detections) else None
        if found is None or found.get("bbox") != instance["bbox"] or found.get("conf") != instance["conf"]:
            raise FormatError(
                f"{path}: record {number + 1} ({record['file']}) does not hold the detection that the review names "
                f"(suspect {suspect}); the review is not of this document"
            )
    for index in sorted(here):
        removed.append(
            {"suspect": here[index][0], "file": record["file"], "record": number, "index": index,
             "detection": detections[index]}
        )  # fmt: skip
    record = dict(record)
    record["detections"] = [d for i, d in enumerate(detections) if i not in here]
    if "max_detection_conf" in record:
        record["max_detection_conf"] = max((d["conf"] for d in record["detections"]), default=0.0)
    return record


def _step(review: dict, kept: list[str], removed: list[dict]) -> dict:
    """What the run information says of one application of a review: enough to undo it (each
    removed detection as it was, with its record's number and its place among the record's
    detections, both counted from 0 in the document it was removed from)."""
    return {
        "review": review.get("review"),
        "document_sha256": review.get("document", {}).get("sha256"),
        "applied": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "rule": review.get("rule"),
        "kept_as_real_animals": kept,
        "removed": removed,
    }
