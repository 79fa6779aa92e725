"""The review page of repeated detections: a card per suspect location, its most confident instance
drawn whole and a strip of crops of the others, each card with a "real animal" toggle; the page
saves the reviewer's choices as a small JSON file, downloaded from the page (no server), which
`repeats --apply` reads. The thumbnails are the engine's drawings, made side by side on threads
(the engine draws without the interpreter held)."""

import json
import os
import shutil
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Optional

from .._velmora_engine_core import VelmoraEngineError, _render_thumbnail
from ..documents.atomic import write_atomically
from ..documents.atomic_folder import Owned, replaced_folder
from ..documents.names import original_name
from ..documents.registry import FormatError
from ..documents.repeats import CHOICES, CHOICES_KIND, REAL, REPEAT, SUSPECTS
from .html import esc, file_link, page, script_data

THUMBNAILS = "thumbs"
STRIP = 12  # crops of other instances per card, spread over the suspect's time
SHOWN_SIDE, CROP_SIDE, CROP_MARGIN = 320, 96, 0.5
PAGE = "index.html"
# The review's folder is replaced whole, so it holds nothing but these; choices saved into it stay
# with the review written anew.
REVIEW = Owned("review", (PAGE, SUSPECTS, CHOICES), (THUMBNAILS,))


def check_output(output: Path) -> None:
    """An output folder that a review can replace whole: new, empty, or a review."""
    foreign = REVIEW.foreign(output) if output.is_dir() else []
    if foreign:
        raise FormatError(
            f"{output} holds more than a review of repeats ({', '.join(foreign[:5])}"
            f"{' …' if len(foreign) > 5 else ''}); it is replaced whole, so name a new or an empty folder"
        )


def write_review(output: Path, review: dict, root: Optional[str], threads: int, warn) -> list[str]:
    """Writes the review folder `output` whole: the page, its thumbnails and `suspects.json` (which
    records the folder); choices saved into an earlier review there stay. Returns the pictures that
    could not be drawn, with why."""
    check_output(output)
    review["review_folder"] = str(output)

    def keep_choices(folder: Path) -> None:
        if (output / CHOICES).is_file():
            shutil.copy2(output / CHOICES, folder / CHOICES)

    with replaced_folder(output, REVIEW, warn, finish=keep_choices) as staging:
        problems = write(staging, review, root, output, threads)
        write_atomically(staging / SUSPECTS, json.dumps(review, indent=1, ensure_ascii=False) + "\n")
    return problems


_STYLE = """
.card.real { border-color: #3a9e5c; background: #f0faf3; }
.card h2 { margin: 0 0 .3em; font-size: 1.05em; } .card .shown { display: block; max-width: 100%; }
.strip { display: flex; flex-wrap: wrap; gap: 3px; margin: .4em 0; }
.strip img { height: 64px; border: 1px solid #ddd; }
.toggle { display: inline-block; margin-top: .3em; font-weight: 600; } .missing { color: #b23b3b; }
.bar { position: sticky; top: 0; background: #fff; padding: .5em 0; border-bottom: 1px solid #ddd; z-index: 1; }
"""

_SCRIPT = """
const boxes = Array.from(document.querySelectorAll('input.real'));
const status = document.getElementById('status');
function tell() {
  const real = boxes.filter(b => b.checked).length;
  status.textContent = real + ' of ' + boxes.length +
    ' marked as real animals; the others are removed by repeats --apply.';
}
for (const box of boxes) {
  box.addEventListener('change', () => { box.closest('.card').classList.toggle('real', box.checked); tell(); });
}
document.getElementById('save').addEventListener('click', () => {
  const choices = {};
  for (const box of boxes) choices[box.value] = box.checked ? REAL : REPEAT;
  const saved = {kind: KIND, review: REVIEW.review, review_folder: REVIEW.folder,
                 document_sha256: REVIEW.sha256, choices: choices};
  const url = URL.createObjectURL(new Blob([JSON.stringify(saved, null, 1) + '\\n'], {type: 'application/json'}));
  const link = document.createElement('a');
  link.href = url;
  link.download = REVIEW.choices_file;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  status.textContent = 'Saved ' + REVIEW.choices_file + '.';
});
tell();
"""


def picture_path(file: str, root: Optional[str]) -> str:
    """Where the picture of a document's file name is: the name's own bytes, below `root` unless it
    is absolute."""
    name = os.fsdecode(original_name(file))
    return name if os.path.isabs(name) or root is None else os.path.join(root, name)


def _marks(label: str, instance: dict) -> list:
    x, y, w, h = instance["bbox"]
    return [(label, x, y, x + w, y + h, instance["conf"])]


def _strip(instances: list[dict]) -> list[dict]:
    """At most STRIP of the instances, evenly spread over their time (then the document's order)."""
    ordered = sorted(instances, key=lambda i: (i["datetime"] is None, i["datetime"] or "", i["record"]))
    if len(ordered) <= STRIP:
        return ordered
    step = (len(ordered) - 1) / (STRIP - 1)
    return [ordered[round(k * step)] for k in range(STRIP)]


def write(folder: Path, review: dict, root: Optional[str], final_folder: Path, threads: int) -> list[str]:
    """Writes index.html and its thumbnails into `folder` (which becomes `final_folder`, where the
    page's links are relative to); `root` is where the document's relative file names are. Returns
    the pictures that could not be drawn, with why."""
    (folder / THUMBNAILS).mkdir()
    orientation = review["document"].get("exif_orientation") or "ignore"
    jobs = []  # (thumbnail name, picture, marks, options)
    cards = []
    for suspect in review["suspects"]:
        shown, others = suspect["instances"][0], suspect["instances"][1:]
        label = suspect["label"]
        main = f"{suspect['id']}.jpg"
        jobs.append((main, picture_path(shown["file"], root), _marks(label, shown), {"max_side": SHOWN_SIDE}))
        strip = []
        for k, instance in enumerate(_strip(others), start=1):
            x, y, w, h = instance["bbox"]
            name = f"{suspect['id']}-{k}.jpg"
            options = {"max_side": CROP_SIDE, "crop": (x, y, x + w, y + h), "margin": CROP_MARGIN, "show_labels": False}
            jobs.append((name, picture_path(instance["file"], root), _marks(label, instance), options))
            strip.append((name, instance))
        cards.append((suspect, main, shown, strip))

    def draw(job) -> Optional[str]:
        name, path, marks, options = job
        try:
            data = _render_thumbnail(path, marks, exif_orientation=orientation, **options)
        except VelmoraEngineError as error:
            return str(error)
        with open(folder / THUMBNAILS / name, "wb") as out:
            out.write(data)
        return None

    with ThreadPoolExecutor(max(1, threads)) as pool:
        failed = dict(zip((job[0] for job in jobs), pool.map(draw, jobs)))
    problems = sorted({f"{job[1]}: {failed[job[0]]}" for job in jobs if failed[job[0]]})
    body = [_header(review, final_folder)]
    body.append('<div class="cards">')
    for suspect, main, shown, strip in cards:
        body.append(_card(suspect, main, shown, strip, failed, root, final_folder))
    body.append("</div>")
    data = {
        "review": review["review"],
        "folder": str(final_folder),
        "sha256": review["document"]["sha256"],
        "choices_file": CHOICES,
    }
    values = {"REVIEW": data, "KIND": CHOICES_KIND, "REAL": REAL, "REPEAT": REPEAT}
    script = "".join(f"const {name} = {script_data(value)};\n" for name, value in values.items()) + _SCRIPT
    text = page(f"Repeated detections: {Path(review['document']['path']).name}", "\n".join(body), script, _STYLE)
    (folder / PAGE).write_text(text, encoding="utf-8")
    return problems


def _header(review: dict, final_folder: Path) -> str:
    rule, counts, document = review["rule"], review["counts"], review["document"]
    hours = f"{rule['min_hours']:g}"
    where = "the pictures' folders" if review["deployments_from"] == "folders" else "the document's deployments"
    lines = [
        f"<h1>Repeated detections in {esc(Path(document['path']).name)}</h1>",
        f'<p class="muted">{esc(document["path"])} (SHA-256 {esc(document["sha256"][:16])}…)</p>',
        f"<p>{counts['suspects']} suspect location{'s' if counts['suspects'] != 1 else ''} among "
        f"{counts['boxes_considered']} boxes of {counts['pictures']} pictures. A suspect is a box of one category "
        f"at one place of one deployment (from {esc(where)}): boxes with an IoU of at least {esc(rule['iou'])} "
        f"with its most confident one, each at most {esc(rule['max_area'])} of the picture and of a confidence "
        f"of at least {esc(rule['threshold'])}, in at least {esc(rule['min_pictures'])} pictures across at least "
        f"{esc(rule['min_events'])} events or {esc(hours)} hours.</p>",
    ]
    if review["suspects"]:
        lines.append(
            '<div class="bar"><button id="save" type="button">Save choices</button> '
            f'<span id="status"></span> <span class="muted">(saved as {esc(CHOICES)}: move it into '
            f"{esc(final_folder)}, then run repeats --apply)</span></div>"
        )
    else:
        lines.append("<p><strong>No repeated detections found.</strong></p>")
    return "\n".join(lines)


def _shown_time(captured: str) -> str:
    return captured.replace("T", " ", 1)


def _card(suspect, main, shown, strip, failed, root, final_folder) -> str:
    when = (
        f"{esc(_shown_time(suspect['first']))} to {esc(_shown_time(suspect['last']))} ({esc(suspect['span_hours'])} h)"
        if suspect["first"]
        else "no capture times"
    )
    x0, y0, x1, y1 = suspect["box"]
    out = [
        f'<div class="card" id="{esc(suspect["id"])}" data-suspect="{esc(suspect["id"])}">',
        f"<h2>{esc(suspect['deployment'])} · {esc(suspect['label'])} "
        f'<span class="muted">{esc(suspect["id"])}</span></h2>',
    ]
    link = file_link(picture_path(shown["file"], root), str(final_folder))
    if failed[main]:
        out.append(f'<p class="missing">{esc(shown["file"])}: {esc(failed[main])}</p>')
    else:
        out.append(
            f'<a href="{esc(link)}"><img class="shown" src="{THUMBNAILS}/{esc(main)}" '
            f'alt="{esc(shown["file"])}" title="{esc(shown["file"])} ({esc(shown["conf"])})"></a>'
        )
    out.append(
        f"<p>{suspect['pictures']} pictures, {suspect['events']} events; {when}.<br>"
        f"Box x {x0:.3f}–{x1:.3f}, y {y0:.3f}–{y1:.3f}; most confident {esc(shown['conf'])} in "
        f'<a href="{esc(link)}">{esc(shown["file"])}</a></p>'
    )
    if strip:
        out.append('<div class="strip">')
        for name, instance in strip:
            if failed[name]:
                out.append(f'<span class="missing" title="{esc(failed[name])}">{esc(instance["file"])}</span>')
            else:
                taken = f", {instance['datetime']}" if instance["datetime"] else ""
                title = f"{instance['file']} ({instance['conf']}{taken})"
                out.append(f'<img src="{THUMBNAILS}/{esc(name)}" alt="{esc(instance["file"])}" title="{esc(title)}">')
        out.append("</div>")
    out.append(
        f'<label class="toggle"><input type="checkbox" class="real" value="{esc(suspect["id"])}"> real animal</label>'
    )
    out.append("</div>")
    return "\n".join(out)
