"""The report of a season: one page (`index.html`) and a folder of thumbnails (`thumbs/`) that show
what a document holds, opened from disk in any browser.

For pictures (the batch JSON of detect, detect --classifier and classify): pictures per category
and per deployment and category at a threshold the reader moves, every detection's confidence per
category, activity by hour of the capture times, sample thumbnails per category and confidence band
with their boxes drawn by the engine, and the failures with their texts. For recordings (the sound
JSON of audio): sound events (windows, for a document without events) per class and per
recording, per hour from the start of the recording, and sample spectrograms per class drawn by the
engine with the model's audio settings.

The counts the page shows come from histograms of confidences in steps of 1/1000, embedded in the
page: its script recounts them when the threshold moves, and the page holds the counts at the
default thresholds without any script. A detection counts at a threshold when its confidence is at
least that threshold, rounded up to the step; for documents at review precision (confidences to
three decimals) that is exact. The page's size grows with the deployments and categories, not
with the records; its thumbnails are bounded by the categories, the bands and `samples`.
"""

import collections
import heapq
import math
import os
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional, Protocol

from ..documents import FormatError, original_name, read_document
from ..documents.atomic_folder import Owned, replaced_folder
from . import html

REPORT = Owned("report", ("index.html",), ("thumbs",))
STEPS = 1000  # the confidence histograms' bins: [k / STEPS, (k + 1) / STEPS)
BANDS = ((0.2, 0.5), (0.5, 0.8), (0.8, 1.0))  # sample bands; the last one holds 1.0
SAMPLES = 4  # sample thumbnails per category and band
MAX_THUMBNAILS = 1500  # at 12 MP, about 40 s of decoding and scaling on 2 cores
FAILURES_LISTED = 1000
FAILURE_TEXTS_LISTED = 100  # texts that name their file are as many as the failures
PICTURE_SIDE = 240
AUDIO_SIZE = (320, 96)
# A classify document records no threshold from which its classes are worth a look: every picture
# counts in its most likely class unless the reader raises the threshold.
CLASSIFY_THRESHOLD = 0.0
# A sound document holds only the segments its model's own threshold kept: all of them count.
SOUND_THRESHOLD = 0.0


class CategoryThresholds(Protocol):
    """Per-category thresholds read from a file: a category's, or None where the file has none."""

    def of(self, label: str) -> Optional[float]: ...


def category_threshold(label: str, review: float, per_category: Optional[CategoryThresholds]) -> float:
    """The threshold at which a category is counted by default: the one given for it, else the
    document's review threshold. The one place where a category's threshold is decided."""
    given = per_category.of(label) if per_category is not None else None
    return review if given is None else given


def step_of(confidence: float) -> int:
    """The histogram bin of a confidence: the largest k with confidence >= k / STEPS."""
    k = min(STEPS, max(0, math.floor(confidence * STEPS + 1e-9)))
    while k > 0 and confidence < k / STEPS:
        k -= 1
    return k


def first_step(threshold: float) -> int:
    """The first bin counted at a threshold (the page's script computes the same)."""
    return math.ceil(threshold * STEPS - 1e-9)


def count_at(bins: dict[int, int], threshold: float) -> int:
    k = first_step(threshold)
    return sum(n for b, n in bins.items() if b >= k)


def band_of(confidence: float) -> Optional[int]:
    for i, (low, high) in enumerate(BANDS):
        if low <= confidence < high or (i == len(BANDS) - 1 and confidence == high):
            return i
    return None


@dataclass
class Sample:
    key: int  # which records are sampled: the smallest keys, spread over the season
    file: str  # as the document names it
    confidence: float
    marks: list  # picture: (label, x_min, y_min, x_max, y_max, confidence); recording: (start_s, end_s, confidence)
    stretch: Optional[tuple[float, float]] = None  # recording: the seconds shown
    model_id: Optional[str] = None
    thumbnail: Optional[str] = None  # its file in thumbs/, once made
    problem: Optional[str] = None  # why there is none

    def __lt__(self, other: "Sample") -> bool:  # heapq keeps the largest key on top (negated)
        return self.key > other.key


@dataclass
class Tally:
    """What one pass over a document gathers: small, whatever the number of records."""

    medium: str  # "pictures" or "recordings"
    unit: str  # what a count counts: "pictures" or "segments"
    settings: dict
    thresholds: Callable[[str], float]
    categories: dict[str, int] = field(default_factory=dict)
    groups: dict[str, int] = field(default_factory=dict)
    bins: dict[tuple[int, int], collections.Counter] = field(default_factory=dict)  # (group, category)
    confidences: dict[int, collections.Counter] = field(default_factory=dict)  # every detection, by category
    hours: dict[int, collections.Counter] = field(default_factory=dict)
    untimed: collections.Counter = field(default_factory=collections.Counter)
    samples: dict[tuple[int, int], list] = field(default_factory=dict)
    failures: list[tuple[str, str]] = field(default_factory=list)
    failure_texts: collections.Counter = field(default_factory=collections.Counter)
    records: int = 0
    failed: int = 0
    timed: int = 0
    per_band: int = SAMPLES

    def category(self, label: str) -> int:
        return self.categories.setdefault(label, len(self.categories))

    def group(self, name: str) -> int:
        return self.groups.setdefault(name, len(self.groups))

    def failure(self, file: str, text: str) -> None:
        self.failed += 1
        self.failure_texts[text] += 1
        if len(self.failures) < FAILURES_LISTED:
            self.failures.append((file, text))

    def count(self, group: int, category: int, confidence: float) -> None:
        self.bins.setdefault((group, category), collections.Counter())[step_of(confidence)] += 1

    def offer(self, category: int, confidence: float, sample: Callable[[int], Sample], key: int) -> None:
        """A candidate sample of a category; `sample(band)` builds it only when it is kept."""
        band = band_of(confidence)
        if band is None:
            return
        heap = self.samples.setdefault((category, band), [])
        if len(heap) < self.per_band:
            heapq.heappush(heap, sample(band))
        elif key < heap[0].key:
            heapq.heapreplace(heap, sample(band))


def _key(*parts: object) -> int:
    return zlib.crc32("\0".join(map(str, parts)).encode("utf-8", "surrogateescape"))


def _hour(datetime_text: Optional[str]) -> Optional[int]:
    """The hour of day of a capture time as the camera wrote it (local time, offset or not)."""
    if not isinstance(datetime_text, str) or len(datetime_text) < 13 or datetime_text[10] not in "T ":
        return None
    hour = datetime_text[11:13]
    return int(hour) if hour.isdigit() and int(hour) < 24 else None


def _tally_pictures(settings: dict, records, thresholds: Callable[[str], float], per_band: int) -> Tally:
    tally = Tally("pictures", "pictures", settings, thresholds, per_band=per_band)
    for file, failure, result, deployment, _event in records:
        tally.records += 1
        if failure is not None:
            tally.failure(file, failure)
            continue
        group = tally.group(deployment if deployment is not None else "")
        best: dict[int, float] = {}
        marks = []  # what the picture's thumbnails draw: each detection with its category's label
        if result["type"] == "classify":
            top = max(result["classifications"], key=lambda c: c["confidence"], default=None)
            if top is not None:
                best[tally.category(top["label"])] = top["confidence"]
        else:
            for d in result["detections"]:
                classified = d.get("classification")
                label = classified["label"] if classified else d["label"]
                c = tally.category(label)
                confidence = d["confidence"]
                tally.confidences.setdefault(c, collections.Counter())[step_of(confidence)] += 1
                best[c] = max(best.get(c, 0.0), confidence)
                marks.append((label, *d["bbox"], confidence))
        if result["type"] == "classify":
            for c, confidence in best.items():
                tally.confidences.setdefault(c, collections.Counter())[step_of(confidence)] += 1
        hour = _hour(result.get("datetime"))
        tally.timed += hour is not None
        labels = {c: label for label, c in tally.categories.items() if c in best}
        for c, confidence in best.items():
            tally.count(group, c, confidence)
            if confidence >= thresholds(labels[c]):
                if hour is None:
                    tally.untimed[c] += 1
                else:
                    tally.hours.setdefault(c, collections.Counter())[hour] += 1
            key = _key(file, c)

            def sample(band, file=file, confidence=confidence, key=key, marks=marks):
                low = BANDS[band][0]
                return Sample(key, file, confidence, [m for m in marks if m[5] >= low])

            tally.offer(c, confidence, sample, key)
    return tally


def _tally_recordings(settings: dict, records, thresholds: Callable[[str], float], per_band: int) -> Tally:
    """A document that holds sound events counts its events (each with its highest confidence), else
    its windows' classes."""
    events = settings.get("sound_events") is not None
    tally = Tally("recordings", "events" if events else "segments", settings, thresholds, per_band=per_band)
    for file, failure, result, _deployment, _event in records:
        tally.records += 1
        if failure is not None:
            tally.failure(file, failure)
            continue
        group = tally.group(file)
        model = result["model_id"]
        by_class: dict[int, list] = {}
        if events:
            for e in result.get("events", []):
                c = tally.category(e["label"])
                by_class.setdefault(c, []).append((e["start_s"], e["end_s"], e["max_confidence"]))
        for s in [] if events else result["segments"]:
            for k in s["classes"]:
                c = tally.category(k["label"])
                by_class.setdefault(c, []).append((s["start_time_s"], s["end_time_s"], k["probability"]))
        for c, spans in by_class.items():
            label = next(label for label, i in tally.categories.items() if i == c)
            for start, end, probability in spans:
                tally.count(group, c, probability)
                tally.confidences.setdefault(c, collections.Counter())[step_of(probability)] += 1
                if probability >= thresholds(label):
                    tally.hours.setdefault(c, collections.Counter())[int(start // 3600)] += 1
                key = _key(file, start, c)

                def sample(band, file=file, start=start, end=end, p=probability, spans=spans, key=key, model=model):
                    pad = (end - start) / 2
                    shown = (max(0.0, start - pad), end + pad)
                    marks = [(a, b, p) for a, b, p in spans if b > shown[0] and a < shown[1]]
                    return Sample(key, file, p, marks, shown, model)

                tally.offer(c, probability, sample, key)
    return tally


# ---- where the pictures are -------------------------------------------------------------------------


def pictures_root(document: Path, settings: dict, given: Optional[Path]) -> Path:
    """The folder the document's names are relative to: the one given, else the run's inputs
    folder that the document records when it is there, else the document's own folder."""
    if given is not None:
        return Path(os.path.abspath(given))
    recorded = settings.get("inputs_folder")
    if isinstance(recorded, str) and recorded:
        folder = Path(os.fsdecode(original_name(recorded)))
        if folder.is_dir():
            return folder
    return Path(os.path.abspath(document)).parent


def _located(root: Path, name: str) -> Path:
    return root / os.fsdecode(original_name(name))  # an absolute name stays itself


def shown_name(name: str) -> str:
    """A file name as a person reads it: the name itself, or the document's escaped form of a
    name that is not UTF-8."""
    try:
        return original_name(name).decode("utf-8")
    except UnicodeDecodeError:
        return name


# ---- the thumbnails ---------------------------------------------------------------------------------


def _threads() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


def _make_thumbnails(tally: Tally, root: Path, thumbs: Path, models: Optional[Path]) -> list[Sample]:
    """Draws every sample's thumbnail into `thumbs`, side by side (the engine releases the
    interpreter); a sample whose file is not found or not drawn keeps its reason."""
    from .._velmora_engine_core import VelmoraEngineError, _render_audio_thumbnail, _render_thumbnail

    samples = [s for key in sorted(tally.samples) for s in sorted(tally.samples[key], key=lambda s: s.key)]
    engine = None
    if tally.medium == "recordings" and samples:
        if models is None:
            for s in samples:
                s.problem = "no spectrogram: the report needs the model directory (--models) for the model's settings"
            return samples
        from .._velmora_engine_core import PyEngine

        try:
            engine = PyEngine("cpu", str(models))
        except VelmoraEngineError as error:
            raise FormatError(f"--models {models}: {error}") from None
    orientation = tally.settings.get("exif_orientation", "ignore")

    def draw(number: int, sample: Sample) -> None:
        path = _located(root, sample.file)
        if not path.is_file():
            sample.problem = "not found"
            return
        try:
            if engine is not None:
                data = _render_audio_thumbnail(
                    engine, str(path), sample.model_id, sample.marks, *sample.stretch, *AUDIO_SIZE
                )
            else:
                data = _render_thumbnail(str(path), sample.marks, max_side=PICTURE_SIDE, exif_orientation=orientation)
        except (VelmoraEngineError, OSError, ValueError) as error:
            sample.problem = str(error)
            return
        name = f"{number:05d}.jpg"
        (thumbs / name).write_bytes(data)
        sample.thumbnail = f"thumbs/{name}"

    # A picture sampled twice with the same marks (in two categories) is drawn once.
    first: dict[tuple, Sample] = {}
    for sample in samples:
        first.setdefault((sample.file, tuple(sample.marks), sample.stretch), sample)
    with ThreadPoolExecutor(_threads()) as pool:
        list(pool.map(draw, range(len(first)), first.values()))
    for sample in samples:
        drawn = first[(sample.file, tuple(sample.marks), sample.stretch)]
        sample.thumbnail, sample.problem = drawn.thumbnail, drawn.problem
    return samples


# ---- the page -----------------------------------------------------------------------------------------

_STYLE = """
.control { position: sticky; top: 0; background: #fff; padding: .4em 0; border-bottom: 1px solid #ddd; z-index: 1; }
.control input[type=range] { width: 16em; vertical-align: middle; } .control input[type=number] { width: 5em; }
.band { margin: .3em 0 .8em; } .sample { display: inline-block; margin: 0 .4em .4em 0; vertical-align: top;
  font-size: 12px; max-width: 320px; overflow-wrap: anywhere; }
.sample img { display: block; border: 1px solid #ddd; }
.missing { width: 160px; height: 100px; display: flex; align-items: center; justify-content: center;
  background: repeating-linear-gradient(45deg, #f4f4f4 0 8px, #e8e8e8 8px 16px); color: #900; border: 1px solid #ccc; }
.charts { display: flex; flex-wrap: wrap; gap: 1.2em; } .charts > div { min-width: 380px; }
"""

_SCRIPT = """
(function () {
  const D = %s;
  const range = document.getElementById("threshold");
  const number = document.getElementById("threshold-value");
  const cells = new Map();
  for (const cell of document.querySelectorAll("[data-count]")) cells.set(cell.dataset.count, cell);
  function first(t) { return Math.ceil(t * D.steps - 1e-9); }
  function at(bins, t) {
    const k = first(t);
    let n = 0;
    for (let i = 0; i < bins.length; i += 2) if (bins[i] >= k) n += bins[i + 1];
    return n;
  }
  function show(key, value) { const cell = cells.get(key); if (cell) cell.textContent = String(value); }
  function recount(thresholds) {
    const totals = D.categories.map(() => 0);
    for (const key of cells.keys()) if (key.startsWith("g")) show(key, 0);
    for (const [g, c, bins] of D.bins) {
      const n = at(bins, thresholds[c]);
      totals[c] += n;
      show("g" + g + "c" + c, n);
    }
    D.categories.forEach((_, c) => {
      show("c" + c, totals[c]);
      show("d" + c, at(D.confidences[c] || [], thresholds[c]));
      show("t" + c, thresholds[c]);
    });
  }
  function single(value) {
    const t = Number(value);
    if (value === "" || !Number.isFinite(t)) return;
    const clamped = Math.min(1, Math.max(0, t));
    recount(D.categories.map(() => clamped));
  }
  range.addEventListener("input", () => { number.value = range.value; single(range.value); });
  number.addEventListener("input", () => { range.value = number.value; single(number.value); });
  document.getElementById("threshold-reset").addEventListener("click", () => {
    range.value = number.value = String(D.review);
    recount(D.defaults);
  });
})();
"""


def _flat(bins: dict[int, int]) -> list[int]:
    return [x for k in sorted(bins) for x in (k, bins[k])]


def _document_kind(settings: dict) -> str:
    return {
        "detect": "detections",
        "pipeline": "detections with their classes",
        "classify": "classes of whole pictures",
        "audio": "sound detections",
    }.get(settings.get("task"), settings.get("task", ""))


def _bars_of_confidence(bins: collections.Counter) -> str:
    tenths = [0] * 10
    for k, n in bins.items():
        tenths[min(9, k * 10 // STEPS)] += n
    return html.bars([(f".{i}" if i else "0", tenths[i]) for i in range(10)], title="confidence, in tenths")


def _page(tally: Tally, document: Path, root: Path, output: Path, review: float, review_source: str) -> str:
    """The page of a tally whose samples have their thumbnails made (or their reasons)."""
    labels = sorted(tally.categories, key=lambda label: tally.categories[label])
    defaults = [tally.thresholds(label) for label in labels]
    groups = sorted(tally.groups, key=lambda name: tally.groups[name])
    per_category = [0] * len(labels)
    per_group: dict[tuple[int, int], int] = {}
    for (g, c), bins in tally.bins.items():
        n = count_at(bins, defaults[c])
        per_group[(g, c)] = n
        per_category[c] += n
    order = sorted(range(len(labels)), key=lambda c: (-per_category[c], labels[c]))
    detections = [count_at(tally.confidences.get(c, {}), defaults[c]) for c in range(len(labels))]
    pictures = tally.medium == "pictures"
    unit = tally.unit
    group_word = "deployment" if pictures else "recording"
    out = [f"<h1>Report of {html.esc(document.name)}</h1>"]

    settings = tally.settings
    model = settings.get("model") or ""
    if settings.get("classifier") and settings.get("task") == "pipeline":
        model = f"{model} with {settings['classifier']}"
    out.append(
        "<p>"
        + f"{html.esc(_document_kind(settings))} by <b>{html.esc(model)}</b>; "
        + f'<span id="records">{tally.records}</span> {tally.medium}, '
        + f'<span id="failed">{tally.failed}</span> failed'
        + (
            f", completed {html.esc(settings['detection_completion_time'])}"
            if settings.get("detection_completion_time")
            else ""
        )
        + f'.<br><span class="muted">{html.esc(tally.medium.capitalize())} from {html.esc(str(root))}</span></p>'
    )
    uneven = any(t != review for t in defaults)
    out.append(
        '<div class="control"><label>Threshold '
        f'<input type="range" id="threshold" min="0" max="1" step="0.01" value="{review}"> '
        f'<input type="number" id="threshold-value" min="0" max="1" step="0.01" value="{review}"></label> '
        '<button type="button" id="threshold-reset">reset</button> '
        f'<span class="muted">counts are of {html.esc(unit)} with a confidence at or above the threshold; it starts '
        + (
            f"at each category's own threshold (below), else at the review threshold {review}"
            if uneven
            else f"at {html.esc(review_source)} ({review})"
        )
        + "</span></div>"
    )

    out.append("<h2>Per category</h2>")
    rows = ["<table><thead><tr><th>category</th><th>threshold</th>"]
    rows.append(f"<th>{html.esc(unit)}</th>")
    if pictures and settings.get("task") != "classify":
        rows.append("<th>detections</th>")
    rows.append("</tr></thead><tbody>")
    for c in order:
        rows.append(
            f'<tr><td>{html.esc(labels[c])}</td><td class="n" data-count="t{c}">{defaults[c]}</td>'
            f'<td class="n" data-count="c{c}">{per_category[c]}</td>'
        )
        if pictures and settings.get("task") != "classify":
            rows.append(f'<td class="n" data-count="d{c}">{detections[c]}</td>')
        rows.append("</tr>")
    rows.append("</tbody></table>")
    out.append("".join(rows) if labels else "<p>No detections in the document.</p>")

    out.append(f"<h2>Per {group_word} and category</h2>")
    if groups and labels:
        rows = [f"<table><thead><tr><th>{group_word}</th>"]
        rows += [f"<th>{html.esc(labels[c])}</th>" for c in order]
        rows.append("</tr></thead><tbody>")
        for g, name in enumerate(groups):
            link = ""
            if not pictures:
                link = f' <a href="{html.esc(html.file_link(_located(root, name), output))}">&#9654;</a>'
            rows.append(f"<tr><td>{html.esc(shown_name(name)) if name else '<i>none</i>'}{link}</td>")
            rows += [f'<td class="n" data-count="g{g}c{c}">{per_group.get((g, c), 0)}</td>' for c in order]
            rows.append("</tr>")
        rows.append("</tbody></table>")
        out.append("".join(rows))
    else:
        out.append(f"<p>No {group_word}s with detections.</p>")

    out.append("<h2>Confidence and activity</h2>")
    if pictures:
        when = (
            "by hour of day of the capture times"
            if tally.timed
            else "no capture times: the document holds none for its pictures"
        )
    else:
        when = "by hour from the start of each recording (the document records no time of day for its recordings)"
    out.append(
        f"<p class=\"muted\">Every detection's confidence per category; {html.esc(unit)} at each category's "
        f"default threshold {html.esc(when)}.</p>"
    )
    cards = ['<div class="charts">']
    for c in order:
        card = [
            f'<div><h3>{html.esc(labels[c])}</h3><div class="muted">confidence</div>',
            _bars_of_confidence(tally.confidences.get(c, collections.Counter())),
            f'<div class="muted">{"hour of day" if pictures else "hour from the start"}</div>',
        ]
        hours = tally.hours.get(c, collections.Counter())
        if pictures and not tally.timed:
            card.append('<p class="muted">no capture times</p>')
        else:
            span = 24 if pictures else max(hours, default=0) + 1
            card.append(html.bars([(str(h), hours.get(h, 0)) for h in range(span)], title="by hour"))
            if pictures and tally.untimed.get(c):
                card.append(f'<p class="muted">{tally.untimed[c]} without a capture time</p>')
        card.append("</div>")
        cards += card
    cards.append("</div>")
    out.append("".join(cards))

    out.append("<h2>Samples</h2>")
    by_cell = collections.defaultdict(list)
    for key, heap in tally.samples.items():
        by_cell[key] = sorted(heap, key=lambda s: s.key)
    missing = []
    for c in order:
        bands = [b for b in range(len(BANDS)) if by_cell.get((c, b))]
        if not bands:
            continue
        out.append(f"<h3>{html.esc(labels[c])}</h3>")
        for b in reversed(bands):
            low, high = BANDS[b]
            out.append(f'<div class="band"><div class="muted">confidence {low}–{high}</div>')
            for s in by_cell[(c, b)]:
                target = _located(root, s.file)
                href = html.file_link(target, output)
                if s.stretch is not None:
                    href += f"#t={s.stretch[0]:.1f},{s.stretch[1]:.1f}"
                caption = f"{html.esc(shown_name(s.file))} · {s.confidence}"
                if s.stretch is not None:
                    caption += f" · {s.stretch[0]:.1f}–{s.stretch[1]:.1f} s"
                if s.thumbnail:
                    picture = f'<img src="{html.esc(s.thumbnail)}" alt="{html.esc(shown_name(s.file))}">'
                else:
                    picture = f'<div class="missing" title="{html.esc(s.problem)}">{html.esc(s.problem)}</div>'
                    missing.append(s)
                out.append(f'<div class="sample"><a href="{html.esc(href)}">{picture}</a>{caption}</div>')
            out.append("</div>")
    if not tally.samples:
        out.append(f'<p class="muted">No detection from {BANDS[0][0]} up to sample.</p>')
    if missing:
        out.append(f"<h3>Samples without a thumbnail ({len(missing)})</h3><ul>")
        seen = set()
        for s in missing:
            if (s.file, s.problem) not in seen:
                seen.add((s.file, s.problem))
                out.append(f"<li>{html.esc(shown_name(s.file))}: {html.esc(s.problem)}</li>")
        out.append("</ul>")

    out.append(f'<h2>Failures (<span id="failures">{tally.failed}</span>)</h2>')
    if tally.failed:
        texts = tally.failure_texts.most_common(FAILURE_TEXTS_LISTED)
        out.append(html.table(["failure", tally.medium], texts))
        if len(tally.failure_texts) > len(texts):
            out.append(f'<p class="muted">and {len(tally.failure_texts) - len(texts)} other texts.</p>')
        listed = [(shown_name(file), text) for file, text in tally.failures]
        out.append(html.table([tally.medium[:-1], "failure"], listed, numeric_from=2))
        if tally.failed > len(tally.failures):
            out.append(
                f'<p class="muted">and {tally.failed - len(tally.failures)} more; the document lists them all.</p>'
            )
    else:
        out.append("<p>None.</p>")

    data = {
        "steps": STEPS,
        "review": review,
        "defaults": defaults,
        "categories": labels,
        "bins": [[g, c, _flat(bins)] for (g, c), bins in sorted(tally.bins.items())],
        "confidences": [_flat(tally.confidences.get(c, {})) for c in range(len(labels))],
    }
    return html.page(f"Report of {document.name}", "\n".join(out), _SCRIPT % html.script_data(data), _STYLE)


def check_report_folder(output: Path) -> None:
    """Refuses an output that a report cannot replace whole: a file, or a folder that holds more
    than a report (the pictures, say), which a swap of the folder would take away."""
    if not output.exists():
        return
    if not output.is_dir():
        raise FormatError(f"{output} is a file; name the folder of the report")
    foreign = REPORT.foreign(output)
    if foreign:
        raise FormatError(
            f"{output} holds more than a report ({', '.join(foreign[:5])}{' …' if len(foreign) > 5 else ''}); "
            "a report is replaced whole, so it needs a folder of its own: name a new or an empty folder"
        )


def write_report(
    document: Path,
    output: Path,
    pictures: Optional[Path] = None,
    models: Optional[Path] = None,
    per_category: Optional[CategoryThresholds] = None,
    samples: int = SAMPLES,
    warn: Callable[[str], None] = lambda message: None,
) -> dict:
    """Writes the report of `document` into the folder `output` (replaced whole, or not at all);
    returns what it holds: records, failures, categories, thumbnails and samples without one."""
    output = Path(os.path.realpath(output))
    check_report_folder(output)
    settings, records = read_document(document)
    if settings["task"] == "audio":
        review, review_source = SOUND_THRESHOLD, "every segment the document holds"
    elif settings["task"] == "classify":
        review, review_source = CLASSIFY_THRESHOLD, "every picture in its most likely class"
    else:
        recorded = settings.get("review_threshold")
        review = recorded if isinstance(recorded, (int, float)) else 0.2
        review_source = "the document's review threshold"
    thresholds = {}

    def threshold(label: str) -> float:
        if label not in thresholds:
            thresholds[label] = category_threshold(label, review, per_category)
        return thresholds[label]

    tally = (_tally_recordings if settings["task"] == "audio" else _tally_pictures)(
        settings, records, threshold, samples
    )
    cells = len(tally.samples) or 1
    if cells * samples > MAX_THUMBNAILS:  # many categories: fewer samples each, never more thumbnails
        keep = max(1, MAX_THUMBNAILS // cells)
        for key, heap in tally.samples.items():
            tally.samples[key] = sorted(heap, key=lambda s: s.key)[:keep]
    root = pictures_root(document, settings, pictures)
    with replaced_folder(output, REPORT, warn) as staging:
        thumbs = staging / "thumbs"
        thumbs.mkdir()
        made = _make_thumbnails(tally, root, thumbs, models)
        page = _page(tally, Path(document), root, output, review, review_source)
        (staging / "index.html").write_text(page, encoding="utf-8")
    return {
        "records": tally.records,
        "failed": tally.failed,
        "categories": len(tally.categories),
        "thumbnails": sum(1 for s in made if s.thumbnail),
        "without_thumbnail": sum(1 for s in made if not s.thumbnail),
        "page_bytes": len(page.encode("utf-8")),
    }
