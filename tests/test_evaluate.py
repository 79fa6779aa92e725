"""evaluate: precision and recall per category of a season whose detections are known against labels
made for it, equal to counts by hand; the threshold each target chooses; boxes matched one to one;
labels read from a table or a Camtrap DP package, every bad row refused by its line; the page
opened in headless Chromium with the numbers of thresholds.json; and convert --thresholds, which
applies the chosen thresholds category by category."""

import csv
import io
import json
import os
from pathlib import Path

import pytest
from test_cli import cli

from support import browser
from velmora_engine import documents
from velmora_engine.documents import CoreEncoder
from velmora_engine.evaluation import MIN_IOU, iou, match_boxes
from velmora_engine.pages import evaluate
from velmora_engine.reviewed import ReviewError

# The pages are Python, HTML and Chromium; the engine code they reach (the thumbnails) is checked
# under the sanitizers by test_thumbnails. The plain suite runs them.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VELMORA_SANITIZED")), reason="runs in the plain suite")

CATEGORIES = ["animal", "person", "vehicle"]
A, B, C = (0.1, 0.1, 0.4, 0.5), (0.5, 0.5, 0.9, 0.9), (0.0, 0.0, 0.25, 0.5)

# The season: each picture's detections as (category, confidence, box); None for a failure.
SEASON = {
    "cam1/p1.jpg": [("animal", 0.9, A)],
    "cam1/p2.jpg": [("animal", 0.7, A), ("person", 0.4, B)],
    "cam1/p3.jpg": [("animal", 0.3, A)],
    "cam2/p4.jpg": [],
    "cam2/p5.jpg": [("person", 0.8, B)],
    "cam2/p6.jpg": [("animal", 0.5, A), ("vehicle", 0.6, B)],
    "cam2/broken.jpg": None,
}


def write_season(path: Path, pictures=SEASON, task="detect", taken=None) -> Path:
    """A batch JSON of these detections, as the tool writes it, without any model; every picture
    taken at `taken` when it is given."""
    settings = {"task": task, "model": "det", "threshold": 0.005, "format": "megadet"}
    encode, labels, records = CoreEncoder("megadet"), {}, []
    for file, found in pictures.items():
        deployment = file.split("/")[0]
        if found is None:
            records.append((file, "cannot decode the picture", None, deployment, None))
            continue
        result = {"type": task, "image_size": [640, 480], "datetime": taken}
        items = [{"label": c, "label_id": CATEGORIES.index(c), "confidence": p, "bbox": list(b)} for c, p, b in found]
        if task == "classify":
            result["classifications"] = [{k: v for k, v in i.items() if k != "bbox"} for i in items]
        else:
            result["detections"] = items
        text, met = encode(result, settings)
        for kind, number, name in met:
            labels.setdefault(kind, {}).setdefault(number, name)
        records.append((file, None, text, deployment, f"{deployment}#1"))
    documents.write_document(path, lambda: iter(records), settings, labels)
    return path


def write_labels(path: Path, rows, header="file,label") -> Path:
    path.write_text(header + "\n" + "".join(r + "\n" for r in rows), encoding="utf-8")
    return path


@pytest.fixture
def season(tmp_path):
    return write_season(tmp_path / "season.json")


def curve_of(evaluation, name, level="picture"):
    """{threshold: (true positives, false positives, misses)} of a category."""
    result = next(r for r in evaluation.categories if r.name == name)
    return {p.threshold: (p.true_positives, p.false_positives, p.false_negatives) for p in result.curves[level].points}


RECALL = evaluate.Target("recall", 0.95, "picture")

# (labels, category, its counts at every confidence of it in the season, worked out by hand).
# animal's confidences are 0.9 (p1), 0.7 (p2), 0.5 (p6), 0.3 (p3).
PICTURE_CASES = {
    "perfect": (
        ["cam1/p1.jpg,animal", "cam1/p2.jpg,animal", "cam1/p3.jpg,animal", "cam2/p6.jpg,animal", "cam2/p4.jpg,empty"],
        "animal",
        {0.9: (1, 0, 3), 0.7: (2, 0, 2), 0.5: (3, 0, 1), 0.3: (4, 0, 0)},
    ),
    "all missed": (  # the animals are where the detector found none; its animal is a person
        ["cam1/p1.jpg,person", "cam2/p4.jpg,animal", "cam2/p5.jpg,Animal"],
        "animal",
        {0.9: (0, 1, 2), 0.7: (0, 1, 2), 0.5: (0, 1, 2), 0.3: (0, 1, 2)},
    ),
    "mixed": (
        ["cam1/p1.jpg,animal", "cam1/p2.jpg,person", "cam1/p3.jpg,ANIMAL", "cam2/p4.jpg,animal", "p6.jpg,empty"],
        "animal",
        {0.9: (1, 0, 2), 0.7: (1, 1, 2), 0.5: (1, 2, 2), 0.3: (2, 2, 1)},
    ),
    "empty pictures": (  # labelled empty, each detection on them is a false positive
        ["cam1/p1.jpg,animal", "cam2/p4.jpg,empty", "cam2/p6.jpg,empty", "cam1/p3.jpg,empty"],
        "animal",
        {0.9: (1, 0, 0), 0.7: (1, 0, 0), 0.5: (1, 1, 0), 0.3: (1, 2, 0)},
    ),
    "a category absent from the labels": (
        ["cam2/p6.jpg,animal", "cam1/p2.jpg,animal"],
        "vehicle",
        {0.6: (0, 1, 0)},
    ),
    "a person found and missed": (
        ["cam1/p2.jpg,person", "cam2/p5.jpg,person", "cam1/p1.jpg,person", "cam2/broken.jpg,person"],
        "person",
        {0.8: (1, 0, 2), 0.4: (2, 0, 1)},
    ),
}


class TestPictureLevel:
    @pytest.mark.parametrize("case", PICTURE_CASES)
    def test_counts_equal_the_hand_computation(self, season, tmp_path, case):
        rows, category, expected = PICTURE_CASES[case]
        evaluation = evaluate.judge(season, write_labels(tmp_path / "labels.csv", rows), RECALL)
        assert curve_of(evaluation, category) == expected
        result = next(r for r in evaluation.categories if r.name == category)
        for p in result.curves["picture"].points:
            tp, fp, fn = expected[p.threshold]
            assert p.precision == (tp / (tp + fp) if tp + fp else None)
            assert p.recall == (tp / (tp + fn) if tp + fn else None)

    def test_what_is_not_judged_is_counted_and_said(self, season, tmp_path):
        rows = ["cam1/p1.jpg,animal", "cam2/broken.jpg,animal", "cam2/p4.jpg,deer", "cam2/p5.jpg,deer"]
        summary = evaluate.judge(season, write_labels(tmp_path / "labels.csv", rows), RECALL).summary
        assert summary["pictures"] == {
            "labelled": 4,
            "judged": 3,
            "judged_by_box": 0,
            "failed": ["cam2/broken.jpg"],
            "labelled_empty": 0,
        }
        assert summary["labels_meeting_no_category"] == {"deer": 2}
        # A category no label meets gets no threshold, and says why.
        assert "vehicle" not in summary["thresholds"] and "person" not in summary["thresholds"]
        assert summary["categories"]["person"]["why"] == "no labelled picture shows it"

    def test_a_label_is_tied_to_a_category_by_map(self, season, tmp_path):
        labels = write_labels(tmp_path / "labels.csv", ["cam1/p1.jpg,deer", "cam2/p5.jpg,Hiker"])
        evaluation = evaluate.judge(season, labels, RECALL, {"deer": "animal", "hiker": "PERSON"})
        assert evaluation.summary["labels_meeting_no_category"] == {}
        assert curve_of(evaluation, "animal") == {0.9: (1, 0, 0), 0.7: (1, 0, 0), 0.5: (1, 0, 0), 0.3: (1, 0, 0)}
        assert curve_of(evaluation, "person") == {0.8: (1, 0, 0), 0.4: (1, 0, 0)}

    def test_a_classify_document_is_judged_by_its_classes(self, tmp_path):
        season = write_season(tmp_path / "classes.json", task="classify")
        rows = PICTURE_CASES["mixed"][0]
        evaluation = evaluate.judge(season, write_labels(tmp_path / "labels.csv", rows), RECALL)
        assert curve_of(evaluation, "animal") == PICTURE_CASES["mixed"][2]


# (case, target, the threshold held, whether the target is reached)
CHOICES = [
    ("perfect", evaluate.Target("recall", 0.95, "picture"), 0.3, True),
    ("perfect", evaluate.Target("recall", 0.75, "picture"), 0.5, True),  # exactly 3 of 4
    ("perfect", evaluate.Target("recall", 0.5, "picture"), 0.7, True),
    ("perfect", evaluate.Target("precision", 0.9, "picture"), 0.3, True),
    ("mixed", evaluate.Target("recall", 0.6, "picture"), 0.3, True),
    ("mixed", evaluate.Target("recall", 0.95, "picture"), 0.3, False),  # 2 of 3 at most: every detection kept
    ("mixed", evaluate.Target("precision", 0.5, "picture"), 0.3, True),  # 1/1, 1/2, 1/3, 2/4: the lowest at 0.5
    ("mixed", evaluate.Target("precision", 0.6, "picture"), 0.9, True),
    ("all missed", evaluate.Target("precision", 0.5, "picture"), 0.3, False),  # 0 everywhere: the lowest of them
    ("empty pictures", evaluate.Target("precision", 1.0, "picture"), 0.7, True),
    ("a category absent from the labels", evaluate.Target("recall", 0.95, "picture"), None, False),
    ("a category absent from the labels", evaluate.Target("precision", 0.5, "picture"), None, False),
]


@pytest.mark.parametrize("case, target, threshold, reached", CHOICES)
def test_the_chosen_threshold_follows_the_rule_of_the_target(season, tmp_path, case, target, threshold, reached):
    rows, category, _ = PICTURE_CASES[case]
    summary = evaluate.judge(season, write_labels(tmp_path / "labels.csv", rows), target).summary
    entry = summary["categories"][category]
    assert (entry["threshold"], entry["reached"]) == (threshold, reached)
    assert summary["thresholds"].get(category) == threshold
    if not reached:
        assert "why" in entry


class TestBoxLevel:
    # (detections as (confidence, box), labelled boxes, each detection's match in confidence order)
    MATCHES = {
        "the more confident of two takes the box": ([(0.5, A), (0.9, A)], [A], [(0.9, True), (0.5, False)]),
        "an IoU of exactly 0.5 matches": ([(0.7, (0.0, 0.0, 0.5, 0.5))], [C], [(0.7, True)]),
        "an IoU just under 0.5 does not": ([(0.7, (0.0, 0.0, 0.5, 0.5001))], [C], [(0.7, False)]),
        # The first overlaps both boxes (IoU 0.67 and 0.90) and takes the second; the other then
        # takes the first, which it alone overlaps enough (0.75; 0.4 with the second).
        "each takes the box it overlaps most": (
            [(0.9, (0.08, 0.0, 0.48, 0.4)), (0.5, (0.0, 0.0, 0.3, 0.4))],
            [(0.0, 0.0, 0.4, 0.4), (0.1, 0.0, 0.5, 0.4)],
            [(0.9, True), (0.5, True)],
        ),
        "one box, one match: the second is a false positive": (
            [(0.9, A), (0.8, (0.1, 0.1, 0.4, 0.48))],
            [A, B],
            [(0.9, True), (0.8, False)],
        ),
        "no labelled box": ([(0.6, A)], [], [(0.6, False)]),
    }

    @pytest.mark.parametrize("case", MATCHES)
    def test_greedy_one_to_one_matching(self, case):
        found, truth, expected = self.MATCHES[case]
        assert match_boxes(found, truth) == expected

    def test_iou_at_the_bound(self):
        assert iou((0.0, 0.0, 0.5, 0.5), C) == MIN_IOU == 0.5
        assert iou(A, B) == 0.0

    def test_boxes_of_labels_give_box_level_counts(self, tmp_path):
        season = write_season(
            tmp_path / "boxes.json",
            {
                "c/1.jpg": [("animal", 0.9, A), ("animal", 0.6, (0.12, 0.1, 0.4, 0.5)), ("animal", 0.4, B)],
                "c/2.jpg": [("animal", 0.8, (0.6, 0.0, 0.7, 0.1))],
                "c/3.jpg": [("animal", 0.7, B)],
                "c/4.jpg": [("animal", 0.5, A)],
            },
        )
        labels = write_labels(
            tmp_path / "labels.csv",
            [
                "c/1.jpg,animal,0.1,0.1,0.4,0.5",
                "c/1.jpg,animal,0.5,0.5,0.9,0.9",
                "c/2.jpg,animal,0.1,0.1,0.4,0.5",  # found, but in the wrong place
                "c/3.jpg,empty,,,,",
                "c/4.jpg,animal,,,,",  # no box: judged at the picture level only
            ],
            header="file,label,x_min,y_min,x_max,y_max",
        )
        evaluation = evaluate.judge(season, labels, evaluate.Target("recall", 0.5, "box"))
        # Matched: 0.9 (box A of c/1) and 0.4 (box B); 0.6 overlaps A, already taken; 0.8 and 0.7 miss.
        assert curve_of(evaluation, "animal", "box") == {
            0.9: (1, 0, 2),
            0.8: (1, 1, 2),
            0.7: (1, 2, 2),
            0.6: (1, 3, 2),
            0.5: (1, 3, 2),  # c/4 has no box: not judged by box
            0.4: (2, 3, 1),
        }
        assert curve_of(evaluation, "animal") == {0.9: (1, 0, 2), 0.8: (2, 0, 1), 0.7: (2, 1, 1), 0.6: (2, 1, 1)} | {
            0.5: (3, 1, 0),
            0.4: (3, 1, 0),
        }
        summary = evaluation.summary
        assert summary["pictures"]["judged_by_box"] == 3
        assert summary["thresholds"] == {"animal": 0.4}  # the highest threshold with half the boxes found
        assert summary["categories"]["animal"]["box"]["at_threshold"]["recall"] == 2 / 3


# ---- labels that cannot be used --------------------------------------------------------------------


BAD_LABELS = [
    ("file,label,colour\n", "line 1: unknown column(s) 'colour'; the columns are file, label and, for boxes"),
    ("name,label\n", "line 1 is not the header file,label"),
    ("file,label,x_min,y_min\n", "line 1: boxes need all four columns x_min, y_min, x_max, y_max"),
    ("file,label\ncam1/p1.jpg\n", "line 2: 1 fields, the header has 2"),
    ("file,label\ncam1/p1.jpg,\n", "line 2: no label"),
    (
        "file,label,x_min,y_min,x_max,y_max\ncam1/p1.jpg,animal,0.1,0.1,1.2,0.5\n",
        "line 2: the box 0.1,0.1,1.2,0.5 is not within the picture",
    ),
    (
        "file,label,x_min,y_min,x_max,y_max\n\ncam1/p1.jpg,animal,0.5,0.1,0.4,0.5\n",  # a blank line is skipped
        "line 3: the box 0.5,0.1,0.4,0.5 is not within the picture",
    ),
    ("file,label,x_min,y_min,x_max,y_max\ncam1/p1.jpg,empty,0,0,1,1\n", "line 2: a picture labelled empty has no box"),
    ("file,label\ncam1/p1.jpg,empty\ncam1/p1.jpg,deer\n", "line 2: cam1/p1.jpg is labelled empty and also labelled"),
    (
        "file,label\ncam1/p1.jpg,animal\ncam9/x.jpg,animal\ncam1/p1.jpg,deer\nzz.jpg,empty\n",
        "2 label(s) name pictures that are not in {season}:\n  line 3: cam9/x.jpg\n  line 5: zz.jpg",
    ),
    ("", "line 1 is not the header file,label"),
    ("file,label\n", "holds no label of a picture"),
]


@pytest.mark.parametrize("text, message", BAD_LABELS)
def test_bad_labels_are_refused_by_their_line(season, tmp_path, text, message):
    labels = tmp_path / "labels.csv"
    labels.write_text(text, encoding="utf-8")
    with pytest.raises(ReviewError) as raised:
        evaluate.judge(season, labels, RECALL)
    assert message.format(season=season) in str(raised.value)


def test_a_base_name_two_pictures_share_is_refused(tmp_path):
    season = write_season(tmp_path / "s.json", {"a/IMG_1.jpg": [], "b/IMG_1.jpg": []})
    labels = write_labels(tmp_path / "labels.csv", ["IMG_1.jpg,empty"])
    with pytest.raises(ReviewError, match="line 2: IMG_1.jpg could be any of a/IMG_1.jpg, b/IMG_1.jpg"):
        evaluate.judge(season, labels, RECALL)


# ---- a Camtrap DP package's human observations -------------------------------------------------------

OBSERVATION_COLUMNS = (
    "observationID,deploymentID,mediaID,eventID,eventStart,eventEnd,observationLevel,observationType,"
    "scientificName,bboxX,bboxY,bboxWidth,bboxHeight,classificationMethod"
)


def write_package(folder: Path, observations: list[str]) -> Path:
    folder.mkdir()
    descriptor = {
        "resources": [{"name": "media", "path": "media.csv"}, {"name": "observations", "path": "observations.csv"}]
    }
    (folder / "datapackage.json").write_text(json.dumps(descriptor))
    media = ["mediaID,deploymentID,timestamp,filePath,filePublic,fileName,fileMediatype"]
    for i, file in enumerate(["cam1/p1.jpg", "cam1/p2.jpg", "cam1/p3.jpg", "cam2/p4.jpg", "cam2/p6.jpg"], 1):
        media.append(f"m{i},{file.split('/')[0]},2026-05-01T10:00:00Z,{file},false,{file.split('/')[1]},image/jpeg")
    media.append("m9,cam9,2026-05-01T10:00:00Z,https://example.org/p9.jpg,true,p9.jpg,image/jpeg")
    (folder / "media.csv").write_text("\n".join(media) + "\n")
    rows = [OBSERVATION_COLUMNS] + [f"o{i},cam,{row}" for i, row in enumerate(observations, 1)]
    (folder / "observations.csv").write_text("\n".join(rows) + "\n")
    return folder


class TestCamtrapPackageLabels:
    def test_human_observations_label_the_pictures_as_a_table_would(self, season, tmp_path):
        package = write_package(
            tmp_path / "package",
            [
                "m1,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,animal,Vulpes vulpes,,,,,human",
                "m2,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,human,,,,,,human",  # meets "person"
                "m3,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,animal,,,,,,human",
                "m4,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,animal,Meles meles,,,,,human",
                "m5,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,blank,,,,,,human",
                "m5,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,animal,,0.1,0.1,0.3,0.4,machine",
                ",e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,event,animal,Vulpes vulpes,,,,,human",
            ],
        )
        table = write_labels(tmp_path / "labels.csv", PICTURE_CASES["mixed"][0])
        from_package = evaluate.judge(season, package, RECALL)
        from_table = evaluate.judge(season, table, RECALL)
        assert curve_of(from_package, "animal") == curve_of(from_table, "animal") == PICTURE_CASES["mixed"][2]
        assert from_package.summary["left_out_of_labels"] == [
            "1 observation(s) not classified by a person",
            "1 event-level human observation(s), which name no picture",
        ]
        assert evaluate.judge(season, package / "datapackage.json", RECALL).summary == from_package.summary | {
            "labels": str(package / "datapackage.json")
        }

    @pytest.mark.parametrize(
        "row, message",
        [
            (
                "m9,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,animal,,,,,,human",
                "line 2 (media.csv line 7): p9.jpg",  # a file the season does not hold
            ),
            ("m7,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,animal,,,,,,human", "mediaID 'm7' is not in"),
            (
                "m1,e1,2026-05-01T10:00:00Z,2026-05-01T10:00:00Z,media,animal,,0.8,0.1,0.5,0.4,human",
                "line 2: its box is not within the picture",
            ),
        ],
    )
    def test_bad_observations_are_refused_by_their_line(self, season, tmp_path, row, message):
        package = write_package(tmp_path / "package", [row])
        with pytest.raises(ReviewError, match="observations.csv: labels that cannot be used") as raised:
            evaluate.judge(season, package, RECALL)
        assert message in str(raised.value)

    def test_a_resource_outside_the_package_is_refused(self, season, tmp_path):
        package = write_package(tmp_path / "package", [])
        (package / "datapackage.json").write_text(
            json.dumps({"resources": [{"name": "media", "path": "../../etc/passwd"}]})
        )
        with pytest.raises(ReviewError, match="which is not inside the package"):
            evaluate.judge(season, package, RECALL)


# ---- the command, its folder and its page -----------------------------------------------------------


def run_evaluate(season, labels, output, *extra, code=0):
    return cli("evaluate", season, "--labels", labels, "--output", output, *extra, cwd=season.parent, check_code=code)


def test_the_page_shows_the_numbers_of_its_thresholds_file(season, tmp_path):
    rows = PICTURE_CASES["mixed"][0] + ["cam2/p4.jpg,<b>fox</b>", "cam2/broken.jpg,animal"]
    output = tmp_path / "evaluation"
    run = run_evaluate(season, write_labels(tmp_path / "labels.csv", rows), output, "--target-recall", "0.6")
    written = json.loads((output / "thresholds.json").read_text())
    assert written["thresholds"] == {"animal": 0.3, "person": 0.4}
    assert written["target"] == {"measure": "recall", "value": 0.6, "level": "picture"}
    assert "animal: threshold 0.3 (precision 0.500, recall 0.667 at the picture level)" in run.stderr
    assert "vehicle: no threshold: no labelled picture shows it" in run.stderr
    assert sorted(p.name for p in output.iterdir()) == ["index.html", "thresholds.json"]
    with browser.opened(output / "index.html", screenshot=tmp_path / "evaluate.png") as visit:
        visit.assert_clean()
        page = visit.page
        sections = page.locator("section.category")
        assert sections.count() == 3
        for name, entry in written["categories"].items():
            row = page.locator(f'section[data-category="{name}"] table.chosen tr[data-level="picture"]')
            cells = dict(zip(row.locator("td").evaluate_all("c => c.map(x => x.dataset.field)"),
                             row.locator("td").all_text_contents()))  # fmt: skip
            at = entry["picture"].get("at_threshold")
            assert cells["positives"] == str(entry["picture"]["positives"])
            if at is None:
                assert cells["threshold"] == "—" and name not in written["thresholds"]
                continue
            assert float(cells["threshold"]) == at["threshold"] == written["thresholds"][name]
            assert cells["precision"] == f"{at['precision']:.3f}" and cells["recall"] == f"{at['recall']:.3f}"
            counts = ("true_positives", "false_positives", "false_negatives")
            assert [int(cells[k]) for k in counts] == [at[k] for k in counts]
        assert page.locator("svg polyline").count() >= 6  # curves drawn without any script
        assert page.locator("script").count() == 0
        notes = page.text_content("#notes")
        assert "Labelled pictures whose record is a failure, not judged: cam2/broken.jpg." in notes
        assert "Labels that meet no category of the document: <b>fox</b> (1)." in notes  # text, not markup
        assert page.locator("b").count() == 0
    assert (tmp_path / "evaluate.png").stat().st_size > 0


def test_the_folder_is_written_whole_or_not_at_all(season, tmp_path):
    output = tmp_path / "evaluation"
    good = write_labels(tmp_path / "labels.csv", PICTURE_CASES["perfect"][0])
    run_evaluate(season, good, output)
    before = {p.name: p.read_bytes() for p in output.iterdir()}
    bad = write_labels(tmp_path / "bad.csv", ["cam1/p1.jpg,animal", "nowhere.jpg,animal"])
    run = run_evaluate(season, bad, output, code=2)
    assert "1 label(s) name pictures that are not in" in run.stderr and "line 3: nowhere.jpg" in run.stderr
    assert {p.name: p.read_bytes() for p in output.iterdir()} == before
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []
    (output / "holiday.jpg").write_bytes(b"x")  # not the tool's own: the folder is no longer one it may replace
    run = run_evaluate(season, good, output, code=2)
    assert "holds more than an evaluation (holiday.jpg)" in run.stderr


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--target-recall", "1.5"], "--target-recall must be between 0 and 1, got 1.5"),
        (["--target-precision", "nan"], "--target-precision must be between 0 and 1, got nan"),
        (["--map", "deer"], "--map deer: give LABEL=CATEGORY"),
        (["--map", "deer=bird"], "--map deer=bird: the document has no category 'bird'"),
        (["--level", "box"], "--level box: no labelled picture of"),
    ],
)
def test_bad_options_are_refused(season, tmp_path, extra, message):
    labels = write_labels(tmp_path / "labels.csv", ["cam1/p1.jpg,animal"])
    run = run_evaluate(season, labels, tmp_path / "out", *extra, code=2)
    assert message in run.stderr and not (tmp_path / "out").exists()


# ---- convert --thresholds ----------------------------------------------------------------------------


def csv_rows(path):
    return [(r["file"], r["label"], r["confidence"]) for r in csv.DictReader(io.StringIO(path.read_text()))]


def test_convert_applies_each_categorys_threshold(season, tmp_path):
    output = tmp_path / "evaluation"
    labels = write_labels(tmp_path / "labels.csv", PICTURE_CASES["mixed"][0] + ["cam2/p5.jpg,empty"])
    # animal: precision 1 at 0.9 only; person: 0 at 0.8, 1/2 at 0.4, short of the target; vehicle: no label.
    run_evaluate(season, labels, output, "--target-precision", "0.6")
    assert json.loads((output / "thresholds.json").read_text())["thresholds"] == {"animal": 0.9, "person": 0.4}
    run = cli("convert", season, "--format", "csv", "--thresholds", output, "--output", tmp_path / "s.csv",
              cwd=tmp_path, check_code=0)  # fmt: skip
    assert csv_rows(tmp_path / "s.csv") == [
        ("cam1/p1.jpg", "animal", "0.9"),
        ("cam1/p2.jpg", "person", "0.4"),  # its animal at 0.7 is under 0.9
        ("cam1/p3.jpg", "", ""),
        ("cam2/p4.jpg", "", ""),
        ("cam2/p5.jpg", "person", "0.8"),
        ("cam2/p6.jpg", "vehicle", "0.6"),  # no threshold for vehicle: kept whole
        ("cam2/broken.jpg", "", ""),
    ]
    assert "the target was not reached for person" in run.stderr
    assert "--thresholds: 3 below their category's threshold left out (animal 3)" in run.stderr
    assert "has no threshold for vehicle: kept whole" in run.stderr
    # The batch JSON again, its run information naming the thresholds; applied twice, the higher holds.
    (tmp_path / "t.json").write_text(json.dumps({"thresholds": {"Animal": 0.6, "person": 0.5, "deer": 0.5}}))
    cli("convert", season, "--format", "megadet", "--thresholds", output / "thresholds.json",
        "--output", tmp_path / "once.json", cwd=tmp_path, check_code=0)  # fmt: skip
    run = cli("convert", tmp_path / "once.json", "--format", "megadet", "--thresholds", tmp_path / "t.json",
              "--output", tmp_path / "twice.json", cwd=tmp_path, check_code=0)  # fmt: skip
    assert "the document has no deer, which" in run.stderr
    twice = json.loads((tmp_path / "twice.json").read_text())
    assert twice["info"]["thresholds"] == {"animal": 0.9, "person": 0.5, "deer": 0.5}
    assert twice["detection_categories"] == {"1": "animal", "2": "person", "3": "vehicle"}
    kept = {i["file"]: [(d["category"], d["conf"]) for d in i["detections"] or []] for i in twice["images"]}
    assert kept == {
        "cam1/p1.jpg": [("1", 0.9)],
        "cam1/p2.jpg": [],
        "cam1/p3.jpg": [],
        "cam2/p4.jpg": [],
        "cam2/p5.jpg": [("2", 0.8)],
        "cam2/p6.jpg": [("3", 0.6)],
        "cam2/broken.jpg": [],
    }


@pytest.mark.parametrize(
    "content, message",
    [
        ('{"animal": 0.3}', 'is not a thresholds file: it needs a "thresholds" object'),
        ('{"thresholds": {"animal": 1.5}}', "the threshold of 'animal' is 1.5, not a number in [0, 1]"),
        ('{"thresholds": {"animal": NaN}}', "the threshold of 'animal' is NaN, not a number in [0, 1]"),
        ('{"thresholds": {"animal": true}}', "the threshold of 'animal' is true, not a number in [0, 1]"),
        ('{"thresholds": {"animal": 0.3, "ANIMAL": 0.4}}', "'animal' and 'ANIMAL' name the same category"),
        ("animal,0.3", "is not valid JSON"),
    ],
)
def test_convert_refuses_a_bad_thresholds_file_before_any_work(season, tmp_path, content, message):
    (tmp_path / "t.json").write_text(content)
    run = cli("convert", season, "--format", "csv", "--thresholds", tmp_path / "t.json",
              "--output", tmp_path / "s.csv", cwd=tmp_path, check_code=2)  # fmt: skip
    assert message in run.stderr and not (tmp_path / "s.csv").exists()


def test_convert_megadet_needs_thresholds(season, tmp_path):
    run = cli("convert", season, "--format", "megadet", "--output", tmp_path / "s.json", cwd=tmp_path, check_code=2)
    assert "give --thresholds FILE, or another format" in run.stderr


METADATA = """
[project]
title = "Two cameras"
sampling_design = "opportunistic"
capture_method = ["activityDetection"]
individual_animals = false
contributors = [{ title = "Jane Doe", email = "jane@example.org", role = "contact" }]

[defaults]
utc_offset = "+02:00"

[deployments.cam1]
latitude = 51.18
longitude = 5.45

[deployments.cam2]
latitude = 51.20
longitude = 5.50
"""


def test_the_camtrap_dp_export_takes_each_categorys_threshold(tmp_path):
    season = write_season(tmp_path / "season.json", taken="2026-05-01T10:00:00")
    (tmp_path / "t.json").write_text(json.dumps({"thresholds": {"animal": 0.6}}))
    (tmp_path / "metadata.toml").write_text(METADATA)
    package = tmp_path / "package"
    run = cli("convert", season, "--format", "camtrap-dp", "--camtrap-metadata", tmp_path / "metadata.toml",
              "--observation-threshold", "0.5", "--thresholds", tmp_path / "t.json", "--output", package,
              cwd=tmp_path, check_code=0)  # fmt: skip
    media = {r["mediaID"]: r["filePath"] for r in csv.DictReader(io.StringIO((package / "media.csv").read_text()))}
    observed = sorted(
        (media[r["mediaID"]], r["observationType"], r["classificationProbability"])
        for r in csv.DictReader(io.StringIO((package / "observations.csv").read_text()))
        if r["observationLevel"] == "media" and r["observationType"] != "blank"
    )
    # animal from its own 0.6 (0.5 and 0.3 left out); person and vehicle from --observation-threshold 0.5.
    assert observed == [
        ("cam1/p1.jpg", "animal", "0.9"),
        ("cam1/p2.jpg", "animal", "0.7"),
        ("cam2/p5.jpg", "human", "0.8"),
        ("cam2/p6.jpg", "vehicle", "0.6"),
    ]
    assert "--thresholds: 2 below their category's threshold left out (animal 2)" in run.stderr
    assert "has no threshold for person, vehicle: taken from --observation-threshold" in run.stderr
