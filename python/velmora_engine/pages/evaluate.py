"""The evaluation of a document against a person's labels: precision and recall per category over
thresholds, the threshold a target chooses, written as a page (index.html, its curves inline SVG,
no script) and as the thresholds file that `convert --thresholds` applies (thresholds.json).

Which pictures count: those the labels name, but for those whose record in the document is a
failure (they have no detections to judge; they are listed). The document's other pictures are
not judged. The categories are the document's: those of its detections (of a classify document,
its classes), each met by the labels of the same name in any case, or by the names `same` maps to
it; a label that meets no category is counted and said, and its picture is still judged (it shows
none of the categories). Boxes are judged where labels give them: over the pictures whose every
label has a box, and those labelled empty.
"""

import json
from pathlib import Path
from typing import Callable, NamedTuple, Optional

from ..documents import FormatError, read_pictures, version
from ..documents.atomic import atomic_output
from ..documents.atomic_folder import Owned, replaced_folder
from ..evaluation import Choice, Curve, Point, choose, curve, match_boxes
from ..reviewed import EMPTY, Reviewed, category_of, read_labels
from ..thresholds import FILE_NAME, key
from . import html

PAGE = "index.html"
OWN_FILES = (PAGE, FILE_NAME)
LEVELS = ("picture", "box")
CHART_POINTS = 400  # points drawn per curve; the tables and the file hold every threshold's counts


OWNED = Owned("evaluation", OWN_FILES)


class Target(NamedTuple):
    measure: str  # "recall" or "precision"
    value: float
    level: str  # "picture" or "box"


class CategoryResult(NamedTuple):
    name: str
    curves: dict[str, Curve]  # by level
    choice: Choice
    why: Optional[str]  # why no threshold is held, or why the target is not reached


def check_output(output: Path) -> None:
    """An output folder that evaluate can replace whole: new, empty, or one it wrote."""
    if output.exists() and not output.is_dir():
        raise FormatError(f"--output {output} is a file; name the folder to write the page and {FILE_NAME} into")
    foreign = OWNED.foreign(output) if output.is_dir() else []
    if foreign:
        raise FormatError(
            f"{output} holds more than an evaluation ({', '.join(foreign[:5])}{' …' if len(foreign) > 5 else ''}); "
            "it is replaced whole, so name a new or an empty folder"
        )


class Evaluation(NamedTuple):
    summary: dict  # what thresholds.json holds
    categories: list[CategoryResult]
    reviewed: Reviewed


def judge(document: Path, labels: Path, target: Target, same: Optional[dict[str, str]] = None) -> Evaluation:
    """Evaluates `document` against `labels`. Raises `FormatError` for a document it cannot read,
    `ReviewError` for labels it cannot use."""
    _refuse_sounds(document)
    settings, records = read_pictures(document)
    failed: dict[str, str] = {}
    files = []
    for file, failure, _result, _deployment, _event in records:
        files.append(file)
        if failure is not None:
            failed[file] = failure
    reviewed = read_labels(labels, files, str(document))
    found = _detections(document, reviewed)
    categories = {key(name): name for name in found.names}
    same = {key(a): key(b) for a, b in (same or {}).items()}
    for label, category in same.items():
        if category not in categories:
            raise FormatError(
                f"--map {label}={category}: the document has no category {category!r} "
                f"(its categories: {', '.join(found.names) or 'none'})"
            )
    judged = sorted(f for f in reviewed.pictures if f not in failed)
    truth, boxes, unmet = _truth(reviewed, judged, categories, same)
    boxed = _boxed(reviewed, judged) if settings["task"] != "classify" else []
    if target.level == "box" and not boxed:
        raise FormatError(
            f"--level box: {document} is a classify document, without boxes"
            if settings["task"] == "classify"
            else f"--level box: no labelled picture of {labels} has boxes for all of its labels"
        )
    results = [_judge(name, found, judged, truth, boxes, boxed, target) for name in found.names]
    summary = _summary(document, labels, settings, reviewed, target, judged, failed, boxed, unmet, results)
    return Evaluation(summary, results, reviewed)


def write(evaluation: Evaluation, output: Path, warn: Callable[[str], None] = lambda message: None) -> None:
    """The folder `output`, whole: the page and thresholds.json."""
    check_output(output)
    with replaced_folder(output, OWNED, warn) as folder:
        with atomic_output(folder / FILE_NAME) as out:
            out.write(json.dumps(evaluation.summary, indent=2, ensure_ascii=False) + "\n")
        with atomic_output(folder / PAGE) as out:
            out.write(_page(evaluation.summary, evaluation.categories))


def evaluate(
    document: Path,
    labels: Path,
    output: Path,
    target: Target,
    same: Optional[dict[str, str]] = None,
    warn: Callable[[str], None] = lambda message: None,
) -> dict:
    """Evaluates `document` against `labels` and writes the folder `output` whole; returns what
    thresholds.json holds."""
    check_output(output)
    evaluation = judge(document, labels, target, same)
    write(evaluation, output, warn)
    return evaluation.summary


def _refuse_sounds(document: Path) -> None:
    try:
        with open(document, encoding="utf-8") as f:
            start = f.read(4096)
    except (OSError, UnicodeError):
        return  # read_pictures says what is wrong
    if '"recordings"' in start or '"sound_categories"' in start:
        raise FormatError(f"{document} is a sound JSON; evaluate judges the batch JSON of detect and classify")


class _Found(NamedTuple):
    names: list[str]  # the document's categories, in the order of their ids
    confidences: dict[str, set[float]]  # every confidence of each category in the document
    pictures: dict[str, dict[str, list[tuple[float, Optional[tuple]]]]]  # labelled file -> category -> found


def _detections(document: Path, reviewed: Reviewed) -> _Found:
    """A second pass over the document: every confidence of each category, and what was found in
    the labelled pictures (a classify document's classes are found without boxes)."""
    _settings, records = read_pictures(document)
    ids: dict[str, int] = {}
    confidences: dict[str, set[float]] = {}
    pictures: dict[str, dict] = {}
    for file, failure, result, _deployment, _event in records:
        if failure is not None:
            continue
        mine = pictures.setdefault(file, {}) if file in reviewed.pictures else None
        found = result.get("detections")
        if found is None:
            found = [{**c, "bbox": None} for c in result.get("classifications") or []]
        for d in found:
            name = d["label"]
            ids.setdefault(name, d["label_id"])
            confidences.setdefault(name, set()).add(d["confidence"])
            if mine is not None:
                box = tuple(d["bbox"]) if d["bbox"] is not None else None
                mine.setdefault(name, []).append((d["confidence"], box))
    return _Found(sorted(ids, key=lambda n: (ids[n], n)), confidences, pictures)


def _truth(reviewed: Reviewed, judged: list[str], categories: dict[str, str], same: dict[str, str]):
    """Per judged picture, the categories its labels meet and their boxes; the labels meeting none
    of the document's categories, by name with their count."""
    truth: dict[str, set[str]] = {}
    boxes: dict[str, dict[str, list]] = {}
    unmet: dict[str, int] = {}
    for file in judged:
        truth[file] = set()
        for label in reviewed.pictures[file]:
            category = category_of(label, categories, same)
            if category is None:
                unmet[label.name] = unmet.get(label.name, 0) + 1
                continue
            truth[file].add(category)
            if label.box is not None:
                boxes.setdefault(file, {}).setdefault(category, []).append(label.box)
    return truth, boxes, dict(sorted(unmet.items()))


def _boxed(reviewed: Reviewed, judged: list[str]) -> list[str]:
    """The judged pictures whose boxes can be judged: every label has a box, or it is labelled
    empty; none when no label has a box at all."""
    if not any(label.box for labels in reviewed.pictures.values() for label in labels):
        return []
    return [f for f in judged if all(label.box is not None for label in reviewed.pictures[f])]


def _judge(name, found: _Found, judged, truth, boxes, boxed, target: Target) -> CategoryResult:
    thresholds = found.confidences[name]
    scored = []
    for file in judged:
        mine = found.pictures.get(file, {}).get(name)
        if mine:
            scored.append((max(c for c, _ in mine), name in truth[file]))
    curves = {"picture": curve(thresholds, scored, sum(name in truth[f] for f in judged))}
    if boxed:
        matched, positives = [], 0
        for file in boxed:
            wanted = boxes.get(file, {}).get(name, [])
            positives += len(wanted)
            mine = [(c, box) for c, box in found.pictures.get(file, {}).get(name, []) if box is not None]
            matched += match_boxes(mine, wanted)
        curves["box"] = curve(thresholds, matched, positives)
    chosen = curves[target.level]
    choice = choose(chosen, target.measure, target.value)
    why = None
    if chosen.positives == 0:
        why = f"no labelled {'picture' if target.level == 'picture' else 'box'} shows it"
    elif choice.point is None:
        why = "none of the labelled pictures has a detection of it"
    elif not choice.reached:
        best = (
            "the lowest threshold, where recall is highest"
            if target.measure == "recall"
            else "where precision is highest"
        )
        why = f"no threshold reaches {target.measure} {target.value}; the file holds {best}"
    return CategoryResult(name, curves, choice, why)


def _counts(p: Point) -> dict:
    return {
        "threshold": p.threshold,
        "precision": p.precision,
        "recall": p.recall,
        "true_positives": p.true_positives,
        "false_positives": p.false_positives,
        "false_negatives": p.false_negatives,
    }


def _at(c: Curve, threshold: float) -> Point:
    return next(p for p in c.points if p.threshold == threshold)


def _summary(document, labels, settings, reviewed, target, judged, failed, boxed, unmet, results) -> dict:
    categories = {}
    for r in results:
        entry: dict = {"reached": r.choice.reached, "threshold": r.choice.point.threshold if r.choice.point else None}
        if r.why:
            entry["why"] = r.why
        for level, c in r.curves.items():
            entry[level] = {"positives": c.positives, "thresholds_examined": len(c.points)}
            if r.choice.point is not None:
                entry[level]["at_threshold"] = _counts(_at(c, r.choice.point.threshold))
        categories[r.name] = entry
    return {
        "thresholds": {r.name: r.choice.point.threshold for r in results if r.choice.point is not None},
        "target": {"measure": target.measure, "value": target.value, "level": target.level},
        "document": str(document),
        "labels": str(labels),
        "pictures": {
            "labelled": len(reviewed.pictures),
            "judged": len(judged),
            "judged_by_box": len(boxed),
            "failed": sorted(f for f in reviewed.pictures if f in failed),
            "labelled_empty": sum(1 for f in judged if not reviewed.pictures[f]),
        },
        "label_rows": reviewed.rows,
        "left_out_of_labels": reviewed.left_out,
        "labels_meeting_no_category": unmet,
        "categories": categories,
        "model": settings.get("model"),
        "task": settings["task"],
        "tool": f"velmora_engine {version()}",
    }


# ---- the page --------------------------------------------------------------------------------------


def _number(value: Optional[float]) -> str:
    return "—" if value is None else f"{value:.3f}"


def _thinned(points: list, n: int = CHART_POINTS) -> list:
    if len(points) <= n:
        return points
    step = (len(points) - 1) / (n - 1)
    return [points[round(i * step)] for i in range(n)]


def _charts(c: Curve, chosen: Optional[float], level: str) -> str:
    ascending = list(reversed(c.points))
    by_threshold = [
        ("precision", [(p.threshold, p.precision) for p in _thinned(ascending) if p.precision is not None]),
        ("recall", [(p.threshold, p.recall) for p in _thinned(ascending) if p.recall is not None]),
    ]
    if chosen is not None:
        by_threshold.append((f"chosen threshold {json.dumps(chosen)}", [(chosen, 0.0), (chosen, 1.0)]))
    pr = [(p.recall, p.precision) for p in _thinned(ascending) if p.recall is not None and p.precision is not None]
    return (
        f'<div class="charts" data-level="{level}">'
        + html.lines(by_threshold, width=420, height=220, x_label="threshold", y_label="precision, recall")
        + html.lines([("precision over recall", pr)], width=300, height=220, x_label="recall", y_label="precision")
        + "</div>"
    )


NUMERIC = ' class="n"'
TABLE_ROWS = 200  # rows of a curve's table; a longer curve is shown at thresholds spread over it


def _points_table(c: Curve, level: str) -> str:
    points = _thinned(c.points, TABLE_ROWS)
    shown = "every threshold" if len(points) == len(c.points) else f"{len(points)} of {len(c.points)} thresholds"
    rows = [
        (json.dumps(p.threshold), _number(p.precision), _number(p.recall), p.true_positives, p.false_positives,
         p.false_negatives)
        for p in points
    ]  # fmt: skip
    return (
        f'<details data-level="{level}"><summary>The counts at {shown}</summary>'
        + html.table(("threshold", "precision", "recall", "true positives", "false positives", "misses"), rows)
        + "</details>"
    )


_HEADER = ("level", "threshold", "precision", "recall", "true positives", "false positives", "misses", "labelled")


def _chosen_table(name: str, entry: dict) -> str:
    rows = []
    for level in LEVELS:
        if level not in entry:
            continue
        at = entry[level].get("at_threshold")
        cells = [level, json.dumps(at["threshold"]) if at else "—"]
        if at:
            cells += [_number(at["precision"]), _number(at["recall"]), at["true_positives"], at["false_positives"]]
            cells.append(at["false_negatives"])
        else:
            cells += ["—"] * 5
        cells.append(entry[level]["positives"])
        fields = ("level", "threshold", "precision", "recall", "true_positives", "false_positives")
        fields += ("false_negatives", "positives")
        rows.append(
            f'<tr data-level="{level}">'
            + "".join(
                f'<td data-field="{f}"{NUMERIC if i else ""}>{html.esc(v)}</td>'
                for i, (f, v) in enumerate(zip(fields, cells))
            )
            + "</tr>"
        )
    head = "".join(f"<th>{html.esc(h)}</th>" for h in _HEADER)
    return f'<table class="chosen"><thead><tr>{head}</tr></thead><tbody>{"".join(rows)}</tbody></table>'


def _page(summary: dict, results: list[CategoryResult]) -> str:
    target = summary["target"]
    pictures = summary["pictures"]
    rule = (
        "the highest threshold whose recall reaches it"
        if target["measure"] == "recall"
        else "the lowest threshold whose precision reaches it"
    )
    body = [
        f"<h1>Evaluation of {html.esc(Path(summary['document']).name)}</h1>",
        f'<p class="muted">Labels: {html.esc(summary["labels"])} · document: {html.esc(summary["document"])}</p>',
        f'<p id="target">Target: {html.esc(target["measure"])} {html.esc(target["value"])} at the '
        f"{html.esc(target['level'])} level; each category's threshold is {rule}, among every confidence "
        "of that category in the document. A picture is found for a category at a threshold when it has a "
        "detection of it at or above it; boxes match one to one, most confident first, at IoU 0.5 or more.</p>",
        html.table(
            ("pictures", "count"),
            [
                ("labelled", pictures["labelled"]),
                ("judged", pictures["judged"]),
                ("judged by box", pictures["judged_by_box"]),
                (f"labelled {EMPTY}", pictures["labelled_empty"]),
                ("failed in the document (not judged)", len(pictures["failed"])),
                ("label rows read", summary["label_rows"]),
            ],
        ),
    ]
    notes = []
    if summary["labels_meeting_no_category"]:
        unmet = ", ".join(f"{name} ({n})" for name, n in summary["labels_meeting_no_category"].items())
        notes.append(f"Labels that meet no category of the document: {html.esc(unmet)}.")
    for text in summary["left_out_of_labels"]:
        notes.append(f"Left out of the labels: {html.esc(text)}.")
    if pictures["failed"]:
        shown = ", ".join(pictures["failed"][:20]) + (" …" if len(pictures["failed"]) > 20 else "")
        notes.append(f"Labelled pictures whose record is a failure, not judged: {html.esc(shown)}.")
    for r in results:
        if r.why:
            notes.append(f"{html.esc(r.name)}: {html.esc(r.why)}.")
    if notes:
        body.append('<ul id="notes">' + "".join(f"<li>{n}</li>" for n in notes) + "</ul>")
    for r in results:
        entry = summary["categories"][r.name]
        status = "reached" if entry["reached"] else "not reached" if entry["threshold"] is not None else "no threshold"
        body.append(f'<section class="category" data-category="{html.esc(r.name)}">')
        body.append(f'<h2>{html.esc(r.name)} <span class="muted">({status})</span></h2>')
        if r.why:
            body.append(f'<p class="why">{html.esc(r.why)}</p>')
        body.append(_chosen_table(r.name, entry))
        chosen = r.choice.point.threshold if r.choice.point else None
        for level, c in r.curves.items():
            examined = f"{len(c.points)} threshold{'s' if len(c.points) != 1 else ''}"
            body.append(f"<h3>{html.esc(level)} level: {examined}</h3>")
            body.append(_charts(c, chosen, level))
            body.append(_points_table(c, level))
        body.append("</section>")
    style = ".charts { display: flex; flex-wrap: wrap; gap: 1em; } h3 { font-size: 1em; margin: .8em 0 .2em; }"
    return html.page(f"Evaluation of {Path(summary['document']).name}", "\n".join(body), style=style)
