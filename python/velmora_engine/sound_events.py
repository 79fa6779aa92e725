"""Sound events: the analysis windows of one class that touch, overlap or lie at most a gap apart,
merged into one event with a start, an end, the highest and the mean confidence of its windows and
the windows it covers.

The rule, per recording and per class:
- a window counts for a class when the class is among the window's classes at or above the
  threshold; without a threshold, only the window's first class (the one it is reported as: a
  detector's one class, already at or above the model's threshold, or a classifier's best class);
- the windows that count for a class, in order of start, join the current event when a window
  starts at most `gap_s` after the event's end (with 0, windows that touch or overlap join); any
  other starts a new event. Times closer than `TOUCH_S` count as equal (they are sums of rounded
  sample times);
- an event runs from its first window's start to the latest end among its windows; its confidences
  are the highest and the mean of its windows' probabilities of that class.

Events come in order of start, then end, then class.

The ground floor of the package: it imports nothing of it.
"""

from typing import Iterable, NamedTuple, Optional

TOUCH_S = 1e-6


class SoundEvent(NamedTuple):
    start_s: float
    end_s: float
    key: object  # the class, as the caller names it (a category id, a class index)
    label: Optional[str]
    max_confidence: float
    mean_confidence: float
    windows: tuple[int, ...]  # indices of the windows it covers, in the order they were given


# A window: (start_s, end_s, its classes best first as (key, label, confidence)).
Window = tuple[float, float, Iterable[tuple[object, Optional[str], float]]]


def counted_classes(classes, threshold: Optional[float]) -> list:
    """The classes of a window that count toward events (see the module's rule)."""
    classes = list(classes)
    if threshold is None:
        return classes[:1]
    return [c for c in classes if c[2] >= threshold]


def sound_events(windows: Iterable[Window], gap_s: float = 0.0, threshold: Optional[float] = None) -> list[SoundEvent]:
    """The events of one recording's windows (see the module's rule)."""
    if not gap_s >= 0.0:
        raise ValueError(f"the gap between a sound event's windows must be at least 0 seconds, got {gap_s}")
    by_class: dict[object, list] = {}
    labels: dict[object, Optional[str]] = {}
    for index, (start, end, classes) in enumerate(windows):
        for key, label, confidence in counted_classes(classes, threshold):
            by_class.setdefault(key, []).append((start, end, confidence, index))
            labels.setdefault(key, label)
    events = []
    for key, hits in by_class.items():
        hits.sort(key=lambda h: (h[0], h[3]))
        current: Optional[list] = None
        for start, end, confidence, index in hits:
            if current is not None and start <= current[1] + gap_s + TOUCH_S:
                current[1] = max(current[1], end)
                current[2].append(confidence)
                current[3].append(index)
                continue
            if current is not None:
                events.append(_event(key, labels[key], current))
            current = [start, end, [confidence], [index]]
        if current is not None:
            events.append(_event(key, labels[key], current))
    events.sort(key=lambda e: (e.start_s, e.end_s, _class_order(e.key)))
    return events


def _class_order(key) -> tuple:
    """Classes by number where they are numbers (category ids "2" before "10"), else by name."""
    try:
        return 0, int(key), ""
    except (TypeError, ValueError):
        return 1, 0, str(key)


def _event(key, label, current) -> SoundEvent:
    start, end, confidences, indices = current
    return SoundEvent(
        start, end, key, label, max(confidences), sum(confidences) / len(confidences), tuple(sorted(indices))
    )
