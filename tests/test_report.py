"""The report of a season, opened from disk in headless Chromium: clean (no console error, no failed
or outside request), its counts those of the document at the review threshold and wherever the
reader moves it, every thumbnail drawn and linked to its picture, names from files and labels kept
as text; a sound document's page with its spectrograms; and the folder written whole or not at all."""

import html
import json
import os
import re
import urllib.parse
from pathlib import Path

import pytest
from test_cli import cli

from support import audio, browser, images
from support import documents as docs
from support.fixtures import ModelDir
from support.manifests import SMALL_MEL_DETECTOR
from velmora_engine.documents import document_name
from velmora_engine.pages import report

# The pages are Python, HTML and Chromium; the engine code they reach (the thumbnails) is checked
# under the sanitizers by test_thumbnails. The plain suite runs them.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VELMORA_SANITIZED")), reason="runs in the plain suite")

if os.environ.get("VELMORA_SANITIZED"):
    pytest.skip("pages are Python over the engine's thumbnails, tested in the plain suite", allow_module_level=True)

HOSTILE = "cam2/odd <b>&\"'#?%41 é.png"  # a name that HTML, URLs and percent-escapes must all keep
LABELS = {"1": "deer <i>", "2": "person"}  # a label that must stay text
CLASSES = {"1": "red & co", "2": "green"}
BOX = [0.1, 0.2, 0.5, 0.5]

# (file, deployment, capture time, detections as (category, conf[, class (category, conf)]))
PICTURES = [
    ("cam1/a.jpg", "cam1", "2026-06-12T05:10:00", [("1", 0.95, ("1", 0.9)), ("2", 0.3)]),
    ("cam1/b.jpg", "cam1", "2026-06-12T05:40:00+02:00", [("1", 0.55, ("2", 0.8)), ("1", 0.25, ("1", 0.6))]),
    ("cam1/c.jpg", "cam1", "2026-06-12T22:00:00", [("1", 0.15)]),
    ("cam1/d.jpg", "cam1", None, [("2", 0.85)]),
    ("cam2/e.png", "cam2", "2026-06-13T22:30:00", [("1", 0.82, ("1", 0.7))]),
    (HOSTILE, "cam2", "2026-06-13T23:59:59", [("1", 0.45, ("2", 0.5)), ("2", 0.62)]),
    ("cam2/gone.jpg", "cam2", "2026-06-14T01:00:00", [("1", 0.91, ("1", 0.99))]),  # not on disk
    ("cam2/empty.png", "cam2", "2026-06-14T02:00:00", []),
]
FAILURE = "Failed to decode image: The image format could not be determined"


def record(task, file, deployment, when, detections):
    file = document_name(file)  # a name with "%41" in it is written with "%2541"
    if task == "classify":  # the detections' categories and confidences serve as the picture's classes
        r = docs.picture(file, deployment, (), when)
        r["classifications"] = sorted(([c, p] for c, p, *_ in detections), key=lambda x: -x[1])
        return r
    classified = task == "pipeline"
    listed = [(c, p, BOX, k[0] if classified and k else None) for c, p, *k in detections]
    return docs.picture(file, deployment, listed, when)


def expected(task, threshold):
    """Pictures per category and per (deployment, category) at a threshold, from PICTURES."""
    per_category, per_group = {}, {}
    for _file, deployment, _, detections in PICTURES:
        best = {}
        if task == "classify":
            top = max(detections, key=lambda d: d[1], default=None)
            if top:
                best[CLASSES[top[0]]] = top[1]
        for c, p, *k in detections if task != "classify" else ():
            label = CLASSES[k[0][0]] if task == "pipeline" and k else LABELS[c]
            best[label] = max(best.get(label, 0), p)
        for label, p in best.items():
            if p >= threshold:
                per_category[label] = per_category.get(label, 0) + 1
                per_group[(deployment, label)] = per_group.get((deployment, label), 0) + 1
    return per_category, per_group


@pytest.fixture(scope="module")
def card(tmp_path_factory):
    root = tmp_path_factory.mktemp("report")
    for i, (file, *_rest) in enumerate(PICTURES):
        if "gone" in file:
            continue
        path = root / "card" / file
        path.parent.mkdir(parents=True, exist_ok=True)
        images.write(path, images.photo_like(160, 120, i), "PNG" if file.endswith(".png") else "JPEG")
    return root


def season(card, task, folder=None):
    rows = [record(task, *p) for p in PICTURES] + [docs.failed("cam2/broken.jpg", "cam2", FAILURE)]
    path = (folder or card) / f"{task}.json"
    return docs.write_batch_json(
        path,
        docs.picture_info(task, str(card / "card")),
        rows,
        {} if task == "classify" else LABELS,
        None if task == "detect" else CLASSES,
    )


def counts_on(visit):
    """{category: count} and {(group, category): count} as the page shows them now."""
    return visit.page.evaluate(
        """() => {
        const heads = [...document.querySelectorAll('h2')];
        const table = (title) => heads.find(h => h.textContent.startsWith(title))?.nextElementSibling;
        const perCategory = {};
        for (const row of table('Per category').querySelectorAll('tbody tr'))
            perCategory[row.cells[0].textContent] = Number(row.querySelector('[data-count^=c]').textContent);
        const out = {};
        const t = table('Per deployment') || table('Per recording');
        const names = [...t.querySelectorAll('thead th')].slice(1).map(th => th.textContent);
        for (const row of t.querySelectorAll('tbody tr'))
            names.forEach((name, i) => {
                out[row.cells[0].textContent.trim() + '|' + name] = Number(row.cells[i + 1].textContent);
            });
        return [perCategory, out];
    }"""
    )


def nonzero(per_group):
    return {k: v for k, v in per_group.items() if v}


def set_threshold(visit, value):
    visit.page.fill("#threshold-value", str(value))  # fires the input event


@pytest.mark.parametrize("task", ["detect", "pipeline", "classify"])
def test_the_page_counts_what_the_document_holds_at_any_threshold(card, tmp_path, task):
    document = season(card, task, tmp_path)
    out = tmp_path / "report"
    run = cli("report", document, "--output", out, cwd=tmp_path, check_code=0)
    assert "written to" in run.stderr + run.stdout
    page = out / "index.html"
    review = 0.0 if task == "classify" else 0.2
    want, want_groups = expected(task, review)

    # Without a script the page holds the counts at the review threshold.
    text = page.read_text(encoding="utf-8")
    rows = re.findall(
        r'<tr><td>([^<]*)</td><td class="n" data-count="t\d+">[^<]*</td><td class="n" data-count="c\d+">(\d+)<', text
    )
    assert {html.unescape(label): int(n) for label, n in rows if int(n)} == want

    with browser.opened(page, screenshot=tmp_path / "report.png") as visit:
        per_category, per_group = counts_on(visit)
        assert {k: v for k, v in per_category.items() if v} == want
        assert {tuple(k.split("|")): v for k, v in nonzero(per_group).items()} == want_groups
        for threshold in (0.5, 0.83, 0.0):
            set_threshold(visit, threshold)
            per_category, per_group = counts_on(visit)
            want, want_groups = expected(task, threshold)
            assert {k: v for k, v in per_category.items() if v} == want, threshold
            assert {tuple(k.split("|")): v for k, v in nonzero(per_group).items()} == want_groups
        visit.page.click("#threshold-reset")
        assert {k: v for k, v in counts_on(visit)[0].items() if v} == expected(task, review)[0]

        widths = visit.page.evaluate("[...document.images].map(i => [i.alt, i.naturalWidth])")
        assert widths and all(w > 0 for _, w in widths), widths
        # Each thumbnail links to its picture, and a hostile name stays text.
        links = visit.page.evaluate("[...document.querySelectorAll('.sample a')].map(a => a.href)")
        targets = {urllib.parse.unquote(urllib.parse.urlsplit(url).path) for url in links}
        assert str(card / "card" / HOSTILE) in targets
        assert all(Path(t).is_file() for t in targets if "gone" not in t)
        captions = visit.page.locator(".sample").all_text_contents()
        assert any(c.startswith(HOSTILE) for c in captions)
        assert visit.page.locator("b").filter(has_text="&").count() == 0  # the name's <b> is not markup
        # The picture not on disk has a placeholder and is listed; the failure with its text.
        assert visit.page.locator(".missing").first.text_content() == "not found"
        body = visit.page.text_content("body")
        assert "cam2/gone.jpg: not found" in body
        assert f"cam2/broken.jpg{FAILURE}" in body
        visit.assert_clean()
    assert (tmp_path / "report.png").stat().st_size > 0


def test_activity_by_hour_of_the_capture_times(card, tmp_path):
    out = tmp_path / "report"
    cli("report", season(card, "detect", tmp_path), "--output", out, cwd=tmp_path, check_code=0)
    with browser.opened(out / "index.html") as visit:
        hours = visit.page.evaluate(
            """() => [...document.querySelectorAll('.charts > div')].map(card => [
                card.querySelector('h3').textContent,
                [...card.querySelectorAll('svg')[1].querySelectorAll('rect > title')]
                    .map(t => t.textContent).filter(t => !t.endsWith(': 0'))])"""
        )
        untimed = visit.page.locator(".charts p").all_text_contents()
    # At 0.2: deer in a (05h), b (05h, its own offset kept), e, hostile (22h, 23h), gone (01h); person in
    # a, hostile and d, which has no capture time.
    assert dict(hours) == {"deer <i>": ["1: 1", "5: 2", "22: 1", "23: 1"], "person": ["5: 1", "23: 1"]}
    assert untimed == ["1 without a capture time"]


def recordings(root, events=False):
    """Two recordings' windows; with `events`, the document holds their sound events too (the two
    overlapping bird windows of dawn one event)."""
    labels = ["bird", "frog <x>"]
    signal = audio.to_int16(audio.tone(8.0, 16000, frequency=1000.0, seed=3))
    (root / "rec").mkdir(exist_ok=True)
    for name in ("dawn.wav", "dusk #1.wav"):
        audio.write_wav(root / "rec" / name, signal, 16000)
    rows = [
        docs.recording("dawn.wav", [(0.0, "bird", 0.95), (1.0, "bird", 0.6), (4.0, "frog <x>", 0.3)], labels, 8.0),
        docs.recording("dusk #1.wav", [(2.0, "frog <x>", 0.85)], labels, 8.0),
    ]
    if events:

        def event(start, end, label, top, mean, windows):
            category = str(labels.index(label) + 1)
            return {"start_s": start, "end_s": end, "category": category, "label": label,
                    "max_confidence": top, "mean_confidence": mean, "windows": windows}  # fmt: skip

        rows[0]["events"] = [event(0.0, 4.0, "bird", 0.95, 0.775, [0, 1]), event(4.0, 7.0, "frog <x>", 0.3, 0.3, [2])]
        rows[1]["events"] = [event(2.0, 5.0, "frog <x>", 0.85, 0.85, [0])]
    found = {"gap_s": 0.0, "threshold": None} if events else None
    return docs.write_sound_json(root / "sound.json", str(root / "rec"), rows, labels, sound_events=found)


@pytest.mark.parametrize("events", [False, True], ids=["windows", "events"])
def test_a_sound_document_shows_its_events_when_it_has_them(tmp_path, events):
    document = recordings(tmp_path, events)
    out = tmp_path / "report"
    cli("report", document, "--output", out, cwd=tmp_path, check_code=0)
    with browser.opened(out / "index.html") as visit:
        per_class, per_recording = counts_on(visit)
        assert per_class == ({"bird": 1, "frog <x>": 2} if events else {"bird": 2, "frog <x>": 2})
        assert nonzero(per_recording)["dawn.wav ▶|bird"] == (1 if events else 2)
        set_threshold(visit, 0.7)
        assert counts_on(visit)[0] == {"bird": 1, "frog <x>": 1}
        assert f"counts are of {'events' if events else 'segments'}" in visit.page.text_content("body")
        visit.assert_clean()


@pytest.mark.parametrize("with_models", [True, False])
def test_a_sound_document_gives_counts_per_class_and_recording_and_spectrograms(tmp_path, with_models):
    models = ModelDir(tmp_path / "models")
    models.add("mel", SMALL_MEL_DETECTOR, audio.mel_detector(32, scale=0.0, bias=3.0), labels=["bird"])
    document = recordings(tmp_path)
    out = tmp_path / "report"
    cli(
        "report",
        document,
        "--output",
        out,
        *(["--models", models.root] if with_models else []),
        cwd=tmp_path,
        check_code=0,
    )
    with browser.opened(out / "index.html", screenshot=tmp_path / "sound.png") as visit:
        per_class, per_recording = counts_on(visit)
        assert per_class == {"bird": 2, "frog <x>": 2}
        assert nonzero(per_recording) == {"dawn.wav ▶|bird": 2, "dawn.wav ▶|frog <x>": 1, "dusk #1.wav ▶|frog <x>": 1}
        set_threshold(visit, 0.7)
        assert counts_on(visit)[0] == {"bird": 1, "frog <x>": 1}
        assert "by hour from the start of each recording" in visit.page.text_content("body")
        widths = visit.page.evaluate("[...document.images].map(i => i.naturalWidth)")
        if with_models:
            assert widths and set(widths) == {320}
        else:
            assert widths == []
            assert "--models" in visit.page.locator(".missing").first.text_content()
        links = visit.page.evaluate("[...document.querySelectorAll('.sample a')].map(a => a.href)")
        assert any(urllib.parse.unquote(url).split("#t=")[0].endswith("/rec/dusk #1.wav") for url in links)
        visit.assert_clean()


def test_names_are_found_where_the_run_read_them_or_where_told(card, tmp_path):
    moved = tmp_path / "moved"
    (moved / "card").mkdir(parents=True)
    os.symlink(card / "card" / "cam1", moved / "card" / "cam1")
    document = docs.write_batch_json(
        tmp_path / "d.json",
        docs.picture_info("detect", str(tmp_path / "nowhere")),
        [docs.picture("cam1/a.jpg", "cam1", [("1", 0.9, BOX)])],
        LABELS,
    )
    for extra, found in (([], 0), (["--pictures", moved / "card"], 1)):
        out = tmp_path / f"report{found}"
        cli("report", document, "--output", out, *extra, cwd=tmp_path, check_code=0)
        assert (out / "index.html").read_text().count('<img src="thumbs/') == found


class TestTheFolderIsWrittenWholeOrNotAtAll:
    def test_a_report_replaces_an_earlier_one_whole(self, card, tmp_path):
        out = tmp_path / "report"
        cli("report", season(card, "detect", tmp_path), "--output", out, cwd=tmp_path, check_code=0)
        (out / "thumbs" / "99999.jpg").write_bytes(b"stale")
        first = (out / "index.html").read_text()
        cli("report", season(card, "classify", tmp_path), "--output", out, cwd=tmp_path, check_code=0)
        assert (out / "index.html").read_text() != first
        assert not (out / "thumbs" / "99999.jpg").exists()
        assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".report")) == []

    @pytest.mark.parametrize(
        "make, text",
        [
            (lambda out: (out.mkdir(), (out / "photo.jpg").write_bytes(b"x")), "holds more than a report (photo.jpg)"),
            (lambda out: out.write_text("x"), "is a file"),
        ],
    )
    def test_an_output_it_cannot_replace_is_refused(self, card, tmp_path, make, text):
        out = tmp_path / "report"
        make(out)
        run = cli("report", season(card, "detect", tmp_path), "--output", out, cwd=tmp_path, check_code=2)
        assert text in run.stderr

    def test_a_document_that_fails_halfway_leaves_the_earlier_report(self, card, tmp_path):
        out = tmp_path / "report"
        cli("report", season(card, "detect", tmp_path), "--output", out, cwd=tmp_path, check_code=0)
        before = {p.name: p.read_bytes() for p in out.rglob("*") if p.is_file()}
        bad = tmp_path / "bad.json"
        lines = season(card, "detect", tmp_path).read_text().splitlines()
        lines.insert(-3, '  {"file": "cam1/x.jpg", "deployment": "cam1", "detections": "many"},')
        bad.write_text("\n".join(lines))
        run = cli("report", bad, "--output", out, cwd=tmp_path, check_code=2)
        assert "cam1/x.jpg" in run.stderr
        assert {p.name: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".report")] == []


def test_the_page_stays_small_and_its_data_is_json(card, tmp_path):
    """The embedded data is the histograms, not the records: a hundred times the records adds none
    of their names to the page."""
    rows = [
        record("detect", f"cam{i % 5}/{i}.jpg", f"cam{i % 5}", None, [("1", round(i % 997 / 1000, 3))])
        for i in range(3000)
    ]
    document = docs.write_batch_json(
        tmp_path / "big.json", docs.picture_info("detect", str(card / "card")), rows, LABELS
    )
    out = tmp_path / "report"
    cli("report", document, "--output", out, cwd=tmp_path, check_code=0)
    text = (out / "index.html").read_text()
    data = json.loads(re.search(r"const D = (\{.*?\});\n", text).group(1))
    assert sum(n for _, _, bins in data["bins"] for n in bins[1::2]) == 3000
    assert text.count("cam3/") <= 2 * len(report.BANDS) * report.SAMPLES  # sample captions and alt texts only


def test_a_category_with_its_own_threshold_is_counted_at_it(card, tmp_path):
    # The thresholds.json of evaluate: a category it names is counted at its own threshold.
    (tmp_path / "thresholds.json").write_text(json.dumps({"thresholds": {"person": 0.5}}))
    out = tmp_path / "report"
    document = season(card, "detect", tmp_path)
    cli("report", document, "--output", out, "--thresholds", tmp_path / "thresholds.json", cwd=tmp_path, check_code=0)
    with browser.opened(out / "index.html") as visit:
        per_category, _ = counts_on(visit)
        at_own = {"deer <i>": expected("detect", 0.2)[0]["deer <i>"], "person": expected("detect", 0.5)[0]["person"]}
        assert per_category == at_own
        assert sorted(visit.page.locator("[data-count^=t]").all_text_contents()) == ["0.2", "0.5"]
        assert "each category's own threshold" in visit.page.text_content(".control")
        visit.assert_clean()
