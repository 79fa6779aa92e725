"""The tool gives the species classifier the crops of animals only, at or above a classification
threshold of its own: people and vehicles keep their detector label in every format, and the
crops left out are never run through the classifier."""

import csv
import json
import logging
import re

import numpy as np
import pytest
from test_cli import cli

import velmora_engine.cli
from support import images, models
from support.fixtures import ModelDir
from support.manifests import COLOUR_CLASSIFIER, DETECTOR

# An animal above and one below the classification threshold, a person and a vehicle.
ROWS = [
    [
        [64, 200, 320, 440, 0.9, 0],
        [10, 10, 200, 200, 0.8, 1],
        [300, 300, 600, 600, 0.7, 2],
        [400, 20, 600, 200, 0.05, 0],
    ]
]
LABELS = ["animal", "person", "vehicle"]


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    root = tmp_path_factory.mktemp("scope")
    model_dir = ModelDir(root / "models")
    model_dir.add("det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=LABELS)
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
    (root / "card").mkdir()
    for i in range(3):
        images.write(root / "card" / f"p{i}.jpg", images.photo_like(160, 120, i), fmt="JPEG")
    return root


def run(season, tmp_path, fmt, *extra):
    output = tmp_path / f"out.{fmt}"
    cli(
        "detect", "--models", season / "models", "--model", "det", "--classifier", "colours", season / "card",
        "--output", output, "--format", fmt, "--quiet", *extra, cwd=tmp_path, check_code=0,
    )  # fmt: skip
    return output


def classified_by_format(fmt, output):
    """(detector label, detection confidence, whether it carries a species) of every detection."""
    if fmt == "megadet":
        document = json.loads(output.read_text())
        names = document["detection_categories"]
        return [
            (names[d["category"]], d["conf"], "classifications" in d)
            for image in document["images"]
            for d in image["detections"]
        ]
    if fmt == "csv":
        with open(output, newline="") as f:
            return [(r["label"], float(r["confidence"]), r["class_label"] != "") for r in csv.DictReader(f)]
    document = json.loads(output.read_text())
    names = {c["id"]: (c["name"], c["supercategory"]) for c in document["categories"]}
    found = []
    for a in document["annotations"]:
        name, kind = names[a["category_id"]]
        if kind == "classification":
            found.append((names[a["detection_category_id"]][0], a["detection_score"], True))
        else:
            found.append((name, a["score"], False))
    return found


@pytest.mark.parametrize("fmt", ["megadet", "csv", "coco"])
def test_only_animals_at_or_above_the_classification_threshold_get_a_species(season, tmp_path, fmt):
    found = classified_by_format(fmt, run(season, tmp_path, fmt))
    assert sorted(found) == sorted(
        [("animal", 0.9, True), ("person", 0.8, False), ("vehicle", 0.7, False), ("animal", 0.05, False)] * 3
    )


def test_the_categories_and_the_threshold_are_options_and_recorded(season, tmp_path):
    output = run(
        season, tmp_path, "megadet", "--classify-categories", "Person,vehicle", "--classification-threshold", "0"
    )
    document = json.loads(output.read_text())
    assert document["info"]["classification"] == {
        "categories": ["Person", "vehicle"],
        "not_categories": [],
        "threshold": 0.0,
    }
    found = classified_by_format("megadet", output)
    assert {(label, species) for label, _, species in found} == {("animal", False), ("person", True), ("vehicle", True)}


def test_crops_left_out_never_reach_the_classifier(season, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    output = tmp_path / "out.json"
    argv = ["detect", "--models", str(season / "models"), "--model", "det", "--classifier", "colours"]
    assert velmora_engine.cli.main([*argv, str(season / "card"), "--output", str(output), "--quiet"]) == 0
    runs = [re.match(r"the classifier ran on (\d+) of (\d+) detections' crops", r.getMessage()) for r in caplog.records]
    assert [(m.group(1), m.group(2)) for m in runs if m] == [("1", "4")] * 3


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--classification-threshold", "1.5"], "--classification-threshold must be between 0 and 1"),
        (["--classification-threshold", "nan"], "--classification-threshold must be between 0 and 1"),
        (["--classify-categories", " , "], "--classify-categories names no category"),
    ],
)
def test_bad_classification_options_are_refused(season, tmp_path, extra, message):
    run_ = cli(
        "detect", "--models", season / "models", "--model", "det", "--classifier", "colours", season / "card",
        "--output", tmp_path / "o.json", *extra, cwd=tmp_path, check_code=2,
    )  # fmt: skip
    assert message in run_.stderr
