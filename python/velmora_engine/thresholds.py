"""Per-category thresholds: the file `evaluate` writes (thresholds.json) and every command that
takes `--thresholds` reads.

The file is a JSON object whose `thresholds` member maps category labels to confidences in [0, 1];
its other members say how each was chosen and are not needed to apply it. A label meets a
category by name, in any case. A category the file does not name keeps all of its detections.
"""

import json
from pathlib import Path
from typing import Iterable, Optional

FILE_NAME = "thresholds.json"


class ThresholdsError(ValueError):
    """A thresholds file that cannot be used, with what is wrong with it."""


def key(label: str) -> str:
    """How a label meets a category: by its name, in any case, without surrounding blanks."""
    return label.strip().casefold()


class Thresholds:
    def __init__(self, path: Path, by_label: dict[str, float], unreached: tuple[str, ...] = ()):
        self.path = path
        self.by_label = by_label  # as the file writes the labels
        self.unreached = unreached  # labels whose threshold did not reach the target it was chosen for
        self._keyed = {key(label): value for label, value in by_label.items()}
        self.left_out: dict[str, int] = {}  # by `kept`: what each category lost, by label
        self.seen: set[str] = set()  # by `kept`: the labels met

    def of(self, label: str) -> Optional[float]:
        """The threshold of a category, None when the file has none for it."""
        return self._keyed.get(key(label))

    def keeps(self, label: str, confidence: float) -> bool:
        """Whether a detection (or class) of this category at this confidence is kept."""
        threshold = self.of(label)
        return threshold is None or confidence >= threshold

    def kept(self, found: list[dict]) -> list[dict]:
        """The detections (or classes) of `found`, each with its "label" and "confidence", that
        their category's threshold keeps, in their order; those left out are counted."""
        out = []
        for item in found:
            self.seen.add(item["label"])
            if self.keeps(item["label"], item["confidence"]):
                out.append(item)
            else:
                self.left_out[item["label"]] = self.left_out.get(item["label"], 0) + 1
        return out

    def passes(self, label: str, confidence: float, otherwise: float) -> bool:
        """Whether a detection reaches its category's threshold, or `otherwise` for a category the
        file does not name; counted as by `kept`."""
        self.seen.add(label)
        threshold = self.of(label)
        if threshold is None:
            return confidence >= otherwise
        if confidence >= threshold:
            return True
        self.left_out[label] = self.left_out.get(label, 0) + 1
        return False

    def without_threshold(self) -> list[str]:
        """The labels met by `kept` that the file gives no threshold, sorted."""
        return sorted(label for label in self.seen if self.of(label) is None)

    def unused(self, labels: Iterable[str]) -> list[str]:
        """The file's labels that meet none of `labels` (the categories of a document)."""
        present = {key(label) for label in labels}
        return [label for label in self.by_label if key(label) not in present]


def read_thresholds(path: Path) -> Thresholds:
    """The thresholds of `path`: a thresholds file, or a folder that `evaluate` wrote, which holds
    one. Raises `ThresholdsError` saying what is wrong."""
    path = Path(path)
    if path.is_dir():
        path = path / FILE_NAME
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise ThresholdsError(f"{path} does not exist") from None
    except UnicodeError:
        raise ThresholdsError(f"{path} is not UTF-8 text; it should be the {FILE_NAME} that evaluate writes") from None
    except OSError as error:
        raise ThresholdsError(f"cannot read {path}: {error.strerror or error}") from None
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise ThresholdsError(f"{path} is not valid JSON ({error})") from None
    if not isinstance(document, dict) or not isinstance(document.get("thresholds"), dict):
        raise ThresholdsError(
            f'{path} is not a thresholds file: it needs a "thresholds" object of category: confidence'
        )
    by_label: dict[str, float] = {}
    seen: dict[str, str] = {}
    for label, value in document["thresholds"].items():
        if not label.strip():
            raise ThresholdsError(f"{path}: a threshold has an empty category label")
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0.0 <= value <= 1.0:
            raise ThresholdsError(f"{path}: the threshold of {label!r} is {json.dumps(value)}, not a number in [0, 1]")
        if key(label) in seen:
            raise ThresholdsError(f"{path}: {seen[key(label)]!r} and {label!r} name the same category")
        seen[key(label)] = label
        by_label[label] = float(value)
    unreached = []
    categories = document.get("categories")
    if isinstance(categories, dict):
        unreached = [
            label
            for label, how in categories.items()
            if label in by_label and isinstance(how, dict) and how.get("reached") is False
        ]
    return Thresholds(path, by_label, tuple(unreached))


def combined(earlier: Optional[dict], later: dict[str, float]) -> dict[str, float]:
    """The thresholds a document holds after `later` is applied to one that `earlier` was applied
    to: per category, the higher of the two."""
    result = dict(earlier or {})
    keyed = {key(label): label for label in result}
    for label, value in later.items():
        known = keyed.get(key(label))
        if known is None:
            result[label] = value
        else:
            result[known] = max(result[known], value)
    return result
