"""`report` over a season of 100,000 records, pinned to 2 cores: the wall time of the command as a
user runs it, the page's size and the thumbnails it draws. The document is written directly, as a
detector that sees nothing in particular would leave it: every picture with zero to four boxes of
its three categories at confidences spread from 0.005 to 1, 60 deployments, capture times round the
clock, 1 % failures. Its pictures are twelve 12 MP JPEGs, each record's file a link to one of them.

Bounds: a page under 10 MB plus at most a few thousand thumbnails, in under a minute on 2 cores.

    python bench/bench_report.py [--records N] [--keep DIR]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from support import documents as docs  # noqa: E402
from support.images import photo_like  # noqa: E402

LABELS = {"1": "animal", "2": "person", "3": "vehicle"}
SPECIES = {str(i + 1): f"species {i + 1:02d}" for i in range(20)}


def pin_to_two_cores() -> list[int]:
    cores = sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, cores)  # the command inherits it
    return cores


def write_pictures(folder: Path, count: int = 12) -> list[Path]:
    from PIL import Image

    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        path = folder / f"source{i}.jpg"
        Image.fromarray(photo_like(4000, 3000, seed=i)).save(path, quality=90)
        paths.append(path)
    return paths


def season(root: Path, records: int, classes: bool) -> Path:
    """The document and the links its records name, below root/card."""
    rng = random.Random(7)
    sources = write_pictures(root / "sources")
    card = root / "card"

    def rows():
        for i in range(records):
            deployment = f"site{i % 60:02d}"
            file = f"{deployment}/IMG_{i:06d}.JPG"
            path = card / file
            path.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(sources[i % len(sources)], path)
            if i % 100 == 99:
                yield docs.failed(file, deployment, "Failed to decode image: Premature end of JPEG file")
                continue
            when = (
                f"2026-{5 + i * 4 // records:02d}-{1 + i % 28:02d}T{rng.randrange(24):02d}:{rng.randrange(60):02d}:00"
            )
            boxes = []
            for _ in range(rng.choice((0, 0, 1, 1, 1, 2, 3, 4))):
                x, y = rng.random() * 0.7, rng.random() * 0.7
                conf = round(max(0.005, rng.random() ** 2), 3)
                category = rng.choice(("1", "1", "1", "2", "3"))
                species = (str(rng.randrange(20) + 1), round(rng.random(), 3)) if classes and category == "1" else None
                boxes.append((category, conf, [round(x, 4), round(y, 4), 0.2, 0.25], species))
            yield docs.picture(file, deployment, boxes, when, size=(4000, 3000))

    task = "pipeline" if classes else "detect"
    return docs.write_batch_json(
        root / f"{task}.json",
        docs.picture_info(task, str(card)),
        rows(),
        LABELS,
        SPECIES if classes else None,
    )


def run(document: Path, output: Path, *extra: str) -> dict:
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-m", "velmora_engine", "report", str(document), "--output", str(output), *extra],
        capture_output=True,
        text=True,
    )
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(done.stdout + done.stderr)
    page = (output / "index.html").stat().st_size
    thumbnails = list((output / "thumbs").iterdir())
    return {
        "s": elapsed,
        "page_mb": page / 1e6,
        "thumbnails": len(thumbnails),
        "thumbs_mb": sum(p.stat().st_size for p in thumbnails) / 1e6,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--keep", type=Path, help="write the season and the reports here and keep them")
    args = parser.parse_args()
    cores = pin_to_two_cores()
    print(f"report over {args.records} records on cores {cores}", flush=True)
    with tempfile.TemporaryDirectory() as scratch:
        root = args.keep or Path(scratch)
        root.mkdir(parents=True, exist_ok=True)
        rows = [
            ("detect, 3 categories, default samples", False, ()),
            ("detect --classifier, 22 categories, --samples 30 (the cap)", True, ("--samples", "30")),
        ]
        for name, classes, extra in rows:
            case = root / ("pipeline" if classes else "detect")
            case.mkdir(exist_ok=True)
            document = season(case, args.records, classes)
            r = run(document, case / "report", *extra)
            within = r["s"] < 60 and r["page_mb"] < 10 and r["thumbnails"] <= 5000
            print(
                f"{name}: {r['s']:.1f} s, page {r['page_mb']:.2f} MB, {r['thumbnails']} thumbnails "
                f"({r['thumbs_mb']:.1f} MB); document {document.stat().st_size / 1e6:.0f} MB; "
                f"{'within' if within else 'OUTSIDE'} the bounds (60 s, 10 MB, a few thousand thumbnails)",
                flush=True,
            )


if __name__ == "__main__":
    main()
