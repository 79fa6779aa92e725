"""`repeats`: a generated season's batch JSON, written directly (no model), with a false box fixed
on one camera over five nights among moving animals, an animal lying still within one event, a
large fixed box, and a camera without capture times. The search finds the fixed places that are
spread over time and nothing else; the review page, opened in headless Chromium, saves the choices
that `--apply` reads; the document written by `--apply` lacks exactly the confirmed repeats, lists
them so that the step can be undone, and is read back like the original."""

import datetime
import json
import os
import shutil

import numpy as np
import pytest
from test_cli import cli
from test_documents import read_megadet

import velmora_engine
from support import browser, images
from velmora_engine import documents
from velmora_engine.documents import repeats
from velmora_engine.events import Events

# The pages are Python, HTML and Chromium; the engine code they reach (the thumbnails) is checked
# under the sanitizers by test_thumbnails. The plain suite runs them.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VELMORA_SANITIZED")), reason="runs in the plain suite")

ROCK = (0.10, 0.60, 0.18, 0.70)  # a false box on cam01, night after night
STILL = (0.50, 0.40, 0.70, 0.60)  # an animal lying still for a minute on cam01
BIG = (0.20, 0.20, 0.80, 0.80)  # a fixed box larger than 0.2 of the picture on cam02
POST = (0.40, 0.10, 0.50, 0.30)  # a fixed box on the camera without capture times, in 4 runs of files
UNTIMED = "cam 03 <&>"  # a folder name that a page must escape and a link must encode
NIGHTS = [datetime.datetime(2026, 6, d, 1, 0, 0) for d in range(1, 6)]


def jittered(box, rng, amount=0.002):
    return tuple(v + rng.uniform(-amount, amount) for v in box)


def moving(rng):
    x, y = rng.uniform(0.0, 0.6, 2)
    return (x, y, x + rng.uniform(0.1, 0.3), y + rng.uniform(0.1, 0.3))


def season_pictures():
    """{(deployment, file): (capture time or None, [(box, confidence), ...])} and which boxes are
    the rock's, the post's, the still animal's and the big one's."""
    rng = np.random.default_rng(11)
    pictures, kinds = {}, {}

    def add(deployment, file, when, boxes):
        pictures[(deployment, f"{deployment}/{file}")] = (when, boxes)
        for index, (_box, _conf, kind) in enumerate(boxes):
            if kind:
                kinds[(f"{deployment}/{file}", index)] = kind

    n = 0
    for night in NIGHTS:  # an event of three pictures a night, the rock boxed in each, an animal moving
        for k in range(3):
            n += 1
            boxes = [(jittered(ROCK, rng), 0.3 + 0.01 * k, "rock"), (moving(rng), 0.8, None)]
            add("cam01", f"IMG_{n:04d}.JPG", night + datetime.timedelta(seconds=10 * k), boxes)
    lying = datetime.datetime(2026, 6, 3, 14, 0, 0)
    for k in range(12):  # twelve pictures five seconds apart: one event
        n += 1
        add(
            "cam01",
            f"IMG_{n:04d}.JPG",
            lying + datetime.timedelta(seconds=5 * k),
            [(jittered(STILL, rng), 0.9, "still")],
        )
    for k in range(16):  # the big box in four events, an animal moving in some
        when = datetime.datetime(2026, 6, 1 + k // 4, 22, 0, 0) + datetime.timedelta(seconds=20 * (k % 4))
        boxes = [(jittered(BIG, rng), 0.6, "big")] + ([(moving(rng), 0.7, None)] if k % 2 else [])
        add("cam02", f"IMG_{k + 1:04d}.JPG", when, boxes)
    for k in range(40):  # no capture times: the post in files 0-2, 10-12, 20-22 and 30
        boxes = [(jittered(POST, rng), 0.5, "post")] if k in (0, 1, 2, 10, 11, 12, 20, 21, 22, 30) else []
        add(UNTIMED, f"IMG_{k + 1:04d}.JPG", None, boxes + [(moving(rng), 0.4, None)])
    return pictures, kinds


def write_document(root, pictures, output, with_places=True, task="detect"):
    """The batch JSON of a run over `root` written as the tool writes it; with `with_places` False,
    without deployments and events (as a document of the library's calls)."""
    settings = {"task": task, "model": "det", "threshold": 0.005, "format": "megadet", "event_gap_s": 60.0}
    settings["inputs"] = sorted({str(root / deployment) for deployment, _ in pictures})
    events, texts, labels = Events(60.0), {}, {}
    timed = sorted((when, key) for key, (when, _) in pictures.items() if when)
    event_of = {key: events.event_of(key[0], when.isoformat()) for when, key in sorted(timed, key=lambda t: t[1][0])}
    for (deployment, file), (when, boxes) in sorted(pictures.items(), key=lambda kv: kv[0][1]):
        result = {
            "type": task,
            "image_size": [160, 120],
            "datetime": when.isoformat() if when else None,
            "detections": [
                {"label": "animal", "label_id": 0, "confidence": conf, "bbox": list(box)} for box, conf, _ in boxes
            ],
        }
        text, met = documents.FORMATS["megadet"].encode(result, settings)
        for kind, key, name in met:
            labels.setdefault(kind, {}).setdefault(key, name)
        place = (deployment, event_of.get((deployment, file))) if with_places else (None, None)
        texts[file] = (file, None, text, *place)
    texts["cam02/broken.jpg"] = ("cam02/broken.jpg", "cannot decode", None, "cam02" if with_places else None, None)
    documents.write_document(output, lambda: iter(texts.values()), settings, labels)
    return output


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    root = tmp_path_factory.mktemp("season")
    pictures, kinds = season_pictures()
    for i, (_, file) in enumerate(sorted(pictures)):
        (root / file).parent.mkdir(parents=True, exist_ok=True)
        images.write(root / file, images.photo_like(160, 120, seed=i))
    (root / "cam02" / "broken.jpg").write_text("no picture")
    document = write_document(root, pictures, root / "season.json")
    return root, document, kinds


def find(season, tmp_path, *options, name="review"):
    root, document, _ = season
    run = cli("repeats", document, "--output", tmp_path / name, *options, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    return json.loads((tmp_path / name / "suspects.json").read_text())


def by_deployment(review):
    return {s["deployment"]: s for s in review["suspects"]}


def places(review, kinds):
    """Each suspect as (deployment, the kind of box its instances are)."""
    out = set()
    for suspect in review["suspects"]:
        found = {kinds.get((i["file"], i["index"])) for i in suspect["instances"]}
        assert len(found) == 1, (suspect["id"], found)  # a suspect is one place, never a mix
        out.add((suspect["deployment"], found.pop()))
    return out


class TestFinding:
    def test_the_fixed_places_spread_over_time_and_nothing_else(self, season, tmp_path):
        review = find(season, tmp_path)
        assert places(review, season[2]) == {("cam01", "rock"), (UNTIMED, "post")}
        rock, post = by_deployment(review)["cam01"], by_deployment(review)[UNTIMED]
        assert (rock["pictures"], rock["events"], rock["label"]) == (15, 5, "animal")
        assert (rock["first"], rock["last"]) == ("2026-06-01T01:00:00", "2026-06-05T01:00:20")
        assert rock["instances"][0]["shown"] and rock["instances"][0]["conf"] == 0.32  # the most confident
        assert len(rock["instances"]) == 15 and all(a <= b for a, b in zip(rock["box"][:2], rock["box"][2:]))
        assert (post["pictures"], post["events"], post["first"]) == (10, 4, None)  # runs of files
        assert review["document"]["sha256"] == velmora_engine.hash_file(str(season[1]))
        # Every box but the 16 of more than 0.2 of the picture; the failed picture is none.
        assert review["counts"] == {"pictures": 83, "boxes_considered": 100, "suspects": 2}

    @pytest.mark.parametrize(
        "options, expected",
        [
            (["--min-pictures", "16"], set()),  # the rock is in 15 pictures
            (["--min-events", "6"], {("cam01", "rock")}),  # 5 events, but 4 days apart
            (["--min-events", "6", "--min-hours", "97"], set()),
            (["--min-events", "5", "--min-hours", "97"], {("cam01", "rock")}),
            (["--min-hours", "0"], {("cam01", "rock"), ("cam01", "still"), (UNTIMED, "post")}),
            (["--min-events", "1"], {("cam01", "rock"), ("cam01", "still"), (UNTIMED, "post")}),
            (["--max-area", "0.5"], {("cam01", "rock"), ("cam02", "big"), (UNTIMED, "post")}),
            (["--iou", "0.99"], set()),  # the jitter of the boxes is more than that
            (["--threshold", "0.45"], {(UNTIMED, "post")}),  # the rock's boxes are of 0.3
        ],
    )
    def test_options(self, season, tmp_path, options, expected):
        assert places(find(season, tmp_path, *options), season[2]) == expected

    @pytest.mark.parametrize("iou", [0.5, 0.85, 0.97, 1.0])
    def test_the_index_finds_what_comparing_every_pair_finds(self, iou):
        rng = np.random.default_rng(5)
        places = [moving(rng) for _ in range(40)]
        boxes = []
        for n in range(3000):  # boxes around fixed places, of every size, and copies of one box
            x0, y0, x1, y1 = jittered(places[n % 40], rng, 0.01 * (n % 3)) if n % 5 else moving(rng)
            boxes.append((n, 0, round(float(rng.random()), 2), [x0, y0, x1 - x0, y1 - y0]))

        def by_every_pair(boxes):
            groups = []  # [first box, members]
            for member in sorted(boxes, key=lambda b: (-b[2], b[0], b[1])):
                x, y, w, h = member[3]
                box, area = (x, y, x + w, y + h), w * h
                best, best_iou = None, iou
                for g, (first, _) in enumerate(groups):
                    across = min(box[2], first[2]) - max(box[0], first[0])
                    down = min(box[3], first[3]) - max(box[1], first[1])
                    if across > 0 and down > 0:
                        inter = across * down
                        overlap = inter / (area + (first[2] - first[0]) * (first[3] - first[1]) - inter)
                        if overlap > best_iou or (overlap == best_iou and best is None):
                            best, best_iou = g, overlap
                if best is None:
                    groups.append((box, [member]))
                else:
                    groups[best][1].append(member)
            return [members for _, members in groups]

        found = [g.members for g in repeats._group(list(boxes), iou)]
        assert found == by_every_pair(boxes)
        assert max(len(g) for g in found) > 1 and len(found) < len(boxes)

    def test_without_deployments_and_events_the_folders_and_the_gap_give_the_same(self, season, tmp_path):
        root, _, kinds = season
        pictures, _ = season_pictures()
        bare = write_document(root, pictures, tmp_path / "bare.json", with_places=False)
        run = cli("repeats", bare, "--output", tmp_path / "review", cwd=tmp_path, check_code=0)
        review = json.loads((tmp_path / "review" / "suspects.json").read_text())
        assert review["deployments_from"] == "folders", run.stderr
        assert places(review, kinds) == {("cam01", "rock"), (UNTIMED, "post")}
        assert {d: s["events"] for d, s in by_deployment(review).items()} == {"cam01": 5, UNTIMED: 4}


def choose(review_folder, real=()):
    """The choices the page saves, as a reviewer would save them with `real` marked."""
    review = json.loads((review_folder / "suspects.json").read_text())
    choices = {s["id"]: "real animal" if s["id"] in real else "repeat" for s in review["suspects"]}
    saved = {"kind": repeats.CHOICES_KIND, "review": review["review"], "review_folder": str(review_folder)}
    (review_folder / repeats.CHOICES).write_text(json.dumps({**saved, "choices": choices}))
    return review


def detections_by_file(path):
    return {image["file"]: image.get("detections") for image in json.loads(path.read_text())["images"]}


def without(original, removed_kinds, kinds):
    """The detections of `original` by file, but those of `removed_kinds`."""
    return {
        file: None
        if detections is None
        else [d for i, d in enumerate(detections) if kinds.get((file, i)) not in removed_kinds]
        for file, detections in detections_by_file(original).items()
    }


def assert_cleaned(original, cleaned, removed_kinds, kinds):
    """`cleaned` holds every detection of `original` but those of `removed_kinds`, reads back like
    it, and lists what it lacks so that putting them back gives the original."""
    assert detections_by_file(cleaned) == without(original, removed_kinds, kinds)
    assert read_megadet(cleaned, "detect").keys() == read_megadet(original, "detect").keys()
    head, task, records = documents.read_batch_json(cleaned)
    assert task == "detect" and len(list(records)) == len(detections_by_file(original))
    document = json.loads(cleaned.read_text())
    step = document["info"]["repeats_removed"][-1]
    images_ = document["images"]
    for entry in sorted(step["removed"], key=lambda e: (e["record"], e["index"])):
        images_[entry["record"]]["detections"].insert(entry["index"], entry["detection"])
    for image in images_:
        if image.get("detections"):
            image["max_detection_conf"] = max(d["conf"] for d in image["detections"])
    original_document = json.loads(original.read_text())
    assert images_ == original_document["images"]
    del document["info"]["repeats_removed"]
    assert document["info"] == original_document["info"]
    return step


class TestApply:
    def test_removes_the_confirmed_repeats_and_keeps_every_other(self, season, tmp_path):
        root, document, kinds = season
        before = document.read_bytes()
        cli("repeats", document, "--output", tmp_path / "review", cwd=tmp_path, check_code=0)
        review = choose(tmp_path / "review", real=())
        run = cli(
            "repeats", "--apply", tmp_path / "review", document, "--output", tmp_path / "clean.json", cwd=tmp_path
        )
        assert run.returncode == 0, run.stderr
        assert "25 detection(s) of 2 repeated location(s) removed (0 marked as real animals kept)" in run.stderr
        step = assert_cleaned(document, tmp_path / "clean.json", {"rock", "post"}, kinds)
        assert step["review"] == review["review"] and len(step["removed"]) == 25
        assert document.read_bytes() == before  # the original untouched
        # Records without a removal are the original's lines, byte for byte.
        original_lines = [l for l in document.read_text().splitlines() if '"cam02/' in l]
        assert all(l in (tmp_path / "clean.json").read_text().splitlines() for l in original_lines)
        # The cleaned document converts like any other.
        cli(
            "convert",
            tmp_path / "clean.json",
            "--format",
            "coco",
            "--output",
            tmp_path / "c.json",
            cwd=tmp_path,
            check_code=0,
        )

    def test_a_second_review_of_the_cleaned_document_adds_its_step(self, season, tmp_path):
        root, document, kinds = season
        cli("repeats", document, "--output", tmp_path / "r1", cwd=tmp_path, check_code=0)
        post = by_deployment(json.loads((tmp_path / "r1" / "suspects.json").read_text()))[UNTIMED]["id"]
        choose(tmp_path / "r1", real=(post,))  # the post is kept
        cli(
            "repeats", "--apply", tmp_path / "r1", document, "--output", tmp_path / "a.json", cwd=tmp_path, check_code=0
        )
        cli("repeats", tmp_path / "a.json", "--output", tmp_path / "r2", cwd=tmp_path, check_code=0)
        choose(tmp_path / "r2")
        cli(
            "repeats",
            "--apply",
            tmp_path / "r2",
            tmp_path / "a.json",
            "--output",
            tmp_path / "b.json",
            cwd=tmp_path,
            check_code=0,
        )
        steps = json.loads((tmp_path / "b.json").read_text())["info"]["repeats_removed"]
        assert [len(s["removed"]) for s in steps] == [15, 10] and steps[0]["kept_as_real_animals"] == [post]
        after = detections_by_file(tmp_path / "b.json")
        assert after == without(document, {"rock", "post"}, kinds)


def test_the_page_saves_the_choices_that_apply_reads(season, tmp_path):
    root, document, kinds = season
    review_folder = tmp_path / "review"
    cli("repeats", document, "--output", review_folder, cwd=tmp_path, check_code=0)
    review = json.loads((review_folder / "suspects.json").read_text())
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    with browser.opened(review_folder / "index.html", screenshot=tmp_path / "repeats.png") as visit:
        page = visit.page
        cards = page.locator(".card")
        assert cards.count() == len(review["suspects"]) == 2
        shown = page.eval_on_selector_all(
            "img", "all => all.map(i => [i.getAttribute('src'), i.complete && i.naturalWidth > 0])"
        )
        assert shown and all(ok for _, ok in shown), shown
        assert len(shown) == 2 + 12 + 9  # each card's instance, and its strip (at most 12 of the others)
        suspects = by_deployment(review)
        post = page.locator(f"#{suspects[UNTIMED]['id']}")
        assert UNTIMED in post.locator("h2").text_content()
        # The link to the picture leads to its file, its name encoded.
        href = post.locator("a").first.evaluate("a => decodeURIComponent(new URL(a.href).pathname)")
        assert href == str(root / suspects[UNTIMED]["instances"][0]["file"])
        post.locator("input.real").check()
        assert "real" in post.get_attribute("class")
        saved = browser.download(visit, "#save", downloads)
        visit.assert_clean()
    assert saved.name == repeats.CHOICES
    choices = json.loads(saved.read_text())
    expected = {suspects["cam01"]["id"]: "repeat", suspects[UNTIMED]["id"]: "real animal"}
    assert choices["choices"] == expected and choices["review"] == review["review"]
    assert (tmp_path / "repeats.png").stat().st_size > 0
    # The file itself, where the browser saved it, and the folder it was moved into give the same.
    for given, output in ((saved, "from-file.json"), (review_folder, "from-folder.json")):
        if given == review_folder:
            shutil.move(saved, review_folder / repeats.CHOICES)
            # The review written again in its folder keeps the choices saved into it.
            cli("repeats", document, "--output", review_folder, cwd=tmp_path, check_code=0)
            assert json.loads((review_folder / repeats.CHOICES).read_text()) == choices
            assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".review")) == []
        cli("repeats", "--apply", given, document, "--output", tmp_path / output, cwd=tmp_path, check_code=0)
        assert_cleaned(document, tmp_path / output, {"rock"}, kinds)


def test_pictures_that_cannot_be_drawn_are_said_on_the_card(season, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    run = cli("repeats", season[1], "--output", tmp_path / "review", "--pictures", tmp_path / "elsewhere", cwd=tmp_path)
    assert run.returncode == 0 and "warning: not drawn: " in run.stderr, run.stderr
    with browser.opened(tmp_path / "review" / "index.html") as visit:
        assert visit.page.locator(".card .missing").count() > 0 and visit.page.locator("img").count() == 0
        visit.assert_clean()


def edit(path, change):
    value = json.loads(path.read_text())
    change(value)
    path.write_text(json.dumps(value))


@pytest.mark.parametrize(
    "prepare, args, message",
    [
        (None, ["--apply", "{review}", "{other}", "--output", "{out}"], "was made from another document"),
        (
            lambda f: (f / repeats.CHOICES).unlink(),
            ["--apply", "{review}", "{doc}", "--output", "{out}"],
            "holds no choices yet",
        ),
        (
            lambda f: (f / repeats.CHOICES).rename(f / "repeats-choices (1).json"),
            ["--apply", "{review}", "{doc}", "--output", "{out}"],
            "holds no repeats-choices.json but repeats-choices (1).json",
        ),
        (
            lambda f: edit(f / repeats.CHOICES, lambda v: v.update(review="0" * 16)),
            ["--apply", "{review}", "{doc}", "--output", "{out}"],
            "holds the choices of another review",
        ),
        (
            lambda f: edit(f / repeats.CHOICES, lambda v: v["choices"].update(s9="repeat")),
            ["--apply", "{review}", "{doc}", "--output", "{out}"],
            "names suspects that the review does not hold: s9",
        ),
        (
            lambda f: edit(f / repeats.CHOICES, lambda v: v["choices"].update(s1="maybe")),
            ["--apply", "{review}", "{doc}", "--output", "{out}"],
            'the choice of s1 is neither "real animal" nor "repeat"',
        ),
        (
            None,
            ["--apply", "{tmp}", "{doc}", "--output", "{out}"],
            "is not a review folder of repeats: it holds no suspects.json",
        ),
        (None, ["--apply", "{review}", "{doc}", "--output", "{doc}"], "is the document itself"),
        (None, ["--apply", "{review}", "{doc}", "--output", "{out}", "--iou", "0.5"], "--iou: for finding repeats"),
        (None, ["{doc}", "--output", "{new}", "--iou", "0"], "--iou must be above 0 and at most 1"),
        (None, ["{doc}", "--output", "{new}", "--max-area", "1.5"], "--max-area must be above 0 and at most 1"),
        (None, ["{doc}", "--output", "{new}", "--min-pictures", "0"], "--min-pictures must be at least 1"),
        (None, ["{doc}", "--output", "{new}", "--min-hours", "nan"], "--min-hours must be a number of hours"),
        (None, ["{classify}", "--output", "{new}"], "holds classifications of whole pictures (classify), not boxes"),
        (None, ["{doc}", "--output", "{season}"], "holds more than a review of repeats (cam 03 <&>, cam01, cam02"),
        (None, ["{doc}", "--output", "{doc}"], "is a file; name the folder of the review"),
    ],
)
def test_refusals(season, tmp_path, prepare, args, message):
    root, document, _ = season
    review_folder = tmp_path / "review"
    cli("repeats", document, "--output", review_folder, cwd=tmp_path, check_code=0)
    choose(review_folder)
    if prepare:
        prepare(review_folder)
    other = tmp_path / "other.json"
    other.write_bytes(document.read_bytes().replace(b'"conf": 0.8', b'"conf": 0.7'))
    classify = tmp_path / "classify.json"
    classify.write_text(json.dumps({"info": {"tool": "velmora_engine", "classifier": "c"}, "detection_categories": {},
                                    "classification_categories": {}, "images": []}))  # fmt: skip
    names = {"review": review_folder, "doc": document, "other": other, "out": tmp_path / "out.json", "tmp": tmp_path,
             "new": tmp_path / "new", "classify": classify, "season": root}  # fmt: skip
    before = {p: p.read_bytes() for p in root.rglob("*") if p.is_file()}
    run = cli("repeats", *(a.format(**names) for a in args), cwd=tmp_path)
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert not (tmp_path / "out.json").exists() and not (tmp_path / "new").exists()
    assert {p: p.read_bytes() for p in root.rglob("*") if p.is_file()} == before
