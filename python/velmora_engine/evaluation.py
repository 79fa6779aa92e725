"""Precision and recall of a detector's categories against a person's labels, over thresholds, and
the threshold a target chooses.

Two levels. Pictures: a picture is positive for a category at a threshold when it has a detection
of that category at or above it, and truly positive when a label of it meets the category.
Boxes: each category's detections of a picture, most confident first (ties in the document's
order), each take the unmatched labelled box of that category they overlap most, when that
overlap (IoU) is at least 0.5; a detection that takes none is a false positive, a box that none
takes a miss. The matching of a detection does not depend on the threshold (only more confident
detections come before it), so it is made once and the counts at every threshold follow from it.

The thresholds examined for a category are every distinct confidence of it in the document.
Counts are integers and the target is compared with them exactly (0.95 is 19 of 20).
"""

import bisect
from fractions import Fraction
from typing import Iterable, NamedTuple, Optional, Sequence

MIN_IOU = 0.5

Box = tuple[float, float, float, float]  # x_min, y_min, x_max, y_max as fractions of the picture


class Point(NamedTuple):
    """The counts at one threshold."""

    threshold: float
    true_positives: int
    false_positives: int
    false_negatives: int

    @property
    def precision(self) -> Optional[float]:
        found = self.true_positives + self.false_positives
        return self.true_positives / found if found else None

    @property
    def recall(self) -> Optional[float]:
        positives = self.true_positives + self.false_negatives
        return self.true_positives / positives if positives else None


class Curve(NamedTuple):
    """A category's counts at every threshold examined, highest threshold first."""

    positives: int  # labelled pictures (or boxes) of the category
    points: list[Point]


def iou(a: Box, b: Box) -> float:
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def match_boxes(detections: Sequence[tuple[float, Box]], truth: Sequence[Box]) -> list[tuple[float, bool]]:
    """(confidence, matched) of each detection of one category in one picture: greedy one-to-one
    matching, most confident first, each to the free labelled box it overlaps most (the first of
    equals) when that overlap is at least MIN_IOU."""
    free = list(range(len(truth)))
    out = []
    for confidence, box in sorted(detections, key=lambda d: -d[0]):  # stable: ties keep their order
        best, best_iou = None, MIN_IOU
        for i in free:
            overlap = iou(box, truth[i])
            if overlap >= best_iou and (best is None or overlap > best_iou):
                best, best_iou = i, overlap
        if best is not None:
            free.remove(best)
        out.append((confidence, best is not None))
    return out


def curve(thresholds: Iterable[float], scored: Iterable[tuple[float, bool]], positives: int) -> Curve:
    """The counts at each threshold, from `scored`: (confidence, true) of each prediction — a
    picture's best confidence for the category and whether it is labelled so, or a detection and
    whether it matched a box; `positives`, the labelled pictures or boxes."""
    scored = list(scored)
    true_scores = sorted(c for c, ok in scored if ok)
    false_scores = sorted(c for c, ok in scored if not ok)
    points = []
    for t in sorted(set(thresholds), reverse=True):
        tp = len(true_scores) - bisect.bisect_left(true_scores, t)
        fp = len(false_scores) - bisect.bisect_left(false_scores, t)
        points.append(Point(t, tp, fp, positives - tp))
    return Curve(positives, points)


class Choice(NamedTuple):
    point: Optional[Point]  # where the chosen threshold stands; None when none can be held
    reached: bool


def choose(c: Curve, measure: str, target: float) -> Choice:
    """For a recall target, the highest threshold whose recall reaches it (the most precise one
    that does); for a precision target, the lowest threshold whose precision reaches it.

    When no threshold reaches the target, the one closest to it in the target's direction is held,
    with `reached` False: for recall the lowest threshold (every detection kept, the most recall
    there is), for precision the lowest threshold of the highest precision. Nothing is held for a
    category that no label meets (no recall; its precision is 0 wherever there is one), nor for
    one without a prediction among the labelled pictures at any threshold (no precision)."""
    goal = Fraction(str(target))  # the target as written: 0.95 is 19/20
    if measure == "recall":
        if c.positives == 0 or not c.points:
            return Choice(None, False)
        reaching = [p for p in c.points if Fraction(p.true_positives, c.positives) >= goal]
        if reaching:
            return Choice(max(reaching, key=lambda p: p.threshold), True)
        return Choice(min(c.points, key=lambda p: p.threshold), False)
    if measure != "precision":
        raise ValueError(f"no such target measure: {measure}")
    if c.positives == 0:
        return Choice(None, False)
    defined = [p for p in c.points if p.true_positives + p.false_positives > 0]
    if not defined:
        return Choice(None, False)
    exact = {p: Fraction(p.true_positives, p.true_positives + p.false_positives) for p in defined}
    reaching = [p for p in defined if exact[p] >= goal]
    if reaching:
        return Choice(min(reaching, key=lambda p: p.threshold), True)
    best = max(exact.values())
    return Choice(min((p for p in defined if exact[p] == best), key=lambda p: p.threshold), False)
