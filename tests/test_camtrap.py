"""A season from folders to a Camtrap DP 1.0.2 package, validated by frictionless against the
standard's own profile and table schemas (tests/data, served on 127.0.0.1 for the run), and the
metadata the package needs refused in one message when it is missing."""

import csv
import functools
import http.server
import json
import os
import shutil
import threading
from pathlib import Path

import numpy as np
import pytest
from test_capture import camera, jpeg_with
from test_cli import ROWS, cli

from support import images, models
from support.fixtures import ModelDir
from support.manifests import COLOUR_CLASSIFIER, DETECTOR

frictionless = pytest.importorskip("frictionless")
if os.environ.get("VELMORA_SANITIZED"):
    # Pure Python over the command-line tool; the validator's own imports would only add the
    # interpreter's leak reports.
    pytest.skip("runs in the plain suite", allow_module_level=True)
STANDARD = Path(__file__).parent / "data" / "camtrap-dp-1.0.2"

METADATA = """
[project]
title = "Wetland otters 2026"
sampling_design = "opportunistic"
capture_method = ["activityDetection"]
individual_animals = false
contributors = [{ title = "Jane Doe", email = "jane@example.org", role = "contact" }]

[defaults]
utc_offset = "+02:00"

[deployments."site1/cam1"]
latitude = 51.18
longitude = 5.45

[deployments."site2"]
latitude = 51.20
longitude = 5.50
utc_offset = "+01:00"

[taxa]
red = "Vulpes vulpes"
green = "Lutra lutra"
blue = "Meles meles"
"""


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    root = tmp_path_factory.mktemp("otters")
    model_dir = ModelDir(root / "models")
    model_dir.add(
        "det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal", "person"]
    )
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
    card = root / "card"
    # A burst of five across an event boundary (no offset in EXIF: the metadata's default applies),
    # a camera that writes its offset, a picture without EXIF and one with hostile EXIF. Trail
    # cameras stand upright: their pictures' Orientation is 1.
    for i, when in enumerate(["10:00:00", "10:00:20", "10:00:40", "10:02:00", "10:02:10"]):
        path = card / "site1" / "cam1" / f"burst{i}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(jpeg_with(camera(original=f"2026:06:12 {when}", subsec="5", offset=None, orientation=1)))
    (card / "site2").mkdir()
    (card / "site2" / "dawn.jpg").write_bytes(
        jpeg_with(camera(original="2026:06:13 05:10:00", offset="+01:00", orientation=1))
    )
    (card / "site2" / "no_exif.jpg").write_bytes(images.encode(images.photo_like(64, 48, 4), "JPEG"))
    (card / "site2" / "hostile.jpg").write_bytes(jpeg_with(b"MM\0*" + b"\xff" * 40))
    (root / "metadata.toml").write_text(METADATA)
    cli(
        "detect",
        "--models",
        root / "models",
        "--model",
        "det",
        "--classifier",
        "colours",
        card,
        "--output",
        root / "season.json",
        "--quiet",
        cwd=root,
        check_code=0,
    )
    return root


@pytest.fixture(scope="module")
def standard_server(tmp_path_factory):
    """The standard's schemas on 127.0.0.1, under their versioned path, with the profile pointing at
    the local copies of the schemas it builds on; stops with the module."""
    served = tmp_path_factory.mktemp("served")
    shutil.copytree(STANDARD, served / "1.0.2")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(served))
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    base = f"http://127.0.0.1:{server.server_address[1]}/1.0.2/"
    profile = (served / "1.0.2" / "camtrap-dp-profile.json").read_text()
    profile = profile.replace("https://specs.frictionlessdata.io/schemas/data-package.json", base + "data-package.json")
    profile = profile.replace("http://json.schemastore.org/geojson.json", base + "geojson.json")
    (served / "1.0.2" / "camtrap-dp-profile.json").write_text(profile)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield base
    server.shutdown()
    server.server_close()


def validate(package: Path, base: str):
    """frictionless's report on the package with its standard URLs pointed at the local server."""
    descriptor = json.loads((package / "datapackage.json").read_text())
    published = "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0.2/"
    assert descriptor["profile"] == published + "camtrap-dp-profile.json"
    descriptor["profile"] = base + "camtrap-dp-profile.json"
    for resource in descriptor["resources"]:
        assert resource["schema"] == published + f"{resource['name']}-table-schema.json"
        resource["schema"] = base + f"{resource['name']}-table-schema.json"
    local = package / "datapackage.local.json"
    local.write_text(json.dumps(descriptor))
    try:
        return frictionless.validate(str(local))
    finally:
        local.unlink()


def rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def test_a_season_becomes_a_valid_package(season, standard_server, tmp_path):
    package = tmp_path / "package"
    run = cli(
        "convert",
        season / "season.json",
        "--format",
        "camtrap-dp",
        "--output",
        package,
        "--camtrap-metadata",
        season / "metadata.toml",
        cwd=season,
    )
    assert run.returncode == 0, run.stderr
    assert "2 picture(s) without a capture time are left out" in run.stderr
    report = validate(package, standard_server)
    assert report.valid, report.flatten(["type", "note"])[:10]
    media = rows(package / "media.csv")
    assert [(m["filePath"], m["timestamp"], m["deploymentID"]) for m in media] == [
        ("site1/cam1/burst0.jpg", "2026-06-12T10:00:00+02:00", "site1/cam1"),
        ("site1/cam1/burst1.jpg", "2026-06-12T10:00:20+02:00", "site1/cam1"),
        ("site1/cam1/burst2.jpg", "2026-06-12T10:00:40+02:00", "site1/cam1"),
        ("site1/cam1/burst3.jpg", "2026-06-12T10:02:00+02:00", "site1/cam1"),
        ("site1/cam1/burst4.jpg", "2026-06-12T10:02:10+02:00", "site1/cam1"),
        ("site2/dawn.jpg", "2026-06-13T05:10:00+01:00", "site2"),
    ]
    observations = rows(package / "observations.csv")
    on_media = [o for o in observations if o["observationLevel"] == "media"]
    assert len(on_media) == 6 and all(o["scientificName"] == "Vulpes vulpes" for o in on_media)
    assert all(o["classificationMethod"] == "machine" and "colours" in o["classifiedBy"] for o in on_media)
    assert {(o["bboxX"], o["bboxY"], o["bboxWidth"], o["bboxHeight"]) for o in on_media} == {
        ("0.1", "0.25", "0.4", "0.5")
    }
    events = [(o["eventID"], o["eventStart"], o["eventEnd"]) for o in observations if o["observationLevel"] == "event"]
    assert events == [
        ("site1/cam1#1", "2026-06-12T10:00:00+02:00", "2026-06-12T10:00:40+02:00"),
        ("site1/cam1#2", "2026-06-12T10:02:00+02:00", "2026-06-12T10:02:10+02:00"),
        ("site2#1", "2026-06-13T05:10:00+01:00", "2026-06-13T05:10:00+01:00"),
    ]
    deployments = rows(package / "deployments.csv")
    assert [(d["deploymentID"], d["deploymentStart"], d["deploymentEnd"]) for d in deployments] == [
        ("site1/cam1", "2026-06-12T10:00:00+02:00", "2026-06-12T10:02:10+02:00"),
        ("site2", "2026-06-13T05:10:00+01:00", "2026-06-13T05:10:00+01:00"),
    ]
    descriptor = json.loads((package / "datapackage.json").read_text())
    assert descriptor["temporal"] == {"start": "2026-06-12", "end": "2026-06-13"}
    assert descriptor["taxonomic"] == [{"scientificName": "Vulpes vulpes"}]


def test_missing_metadata_is_listed_before_anything_is_written(season, tmp_path):
    (tmp_path / "thin.toml").write_text('[project]\ntitle = "x"\n[deployments."site2"]\nlatitude = 51.2\n')
    run = cli(
        "convert",
        season / "season.json",
        "--format",
        "camtrap-dp",
        "--output",
        tmp_path / "package",
        "--camtrap-metadata",
        tmp_path / "thin.toml",
        cwd=season,
    )
    assert run.returncode == 2
    for item in (
        "[project] sampling_design",
        "[project] capture_method",
        "[project] individual_animals",
        "[project] contributors",
        '[deployments."site1/cam1"] latitude',
        '[deployments."site1/cam1"] longitude',
        '[deployments."site2"] longitude',
        '[deployments."site1/cam1"] utc_offset or [defaults] utc_offset',
    ):
        assert item in run.stderr, run.stderr
    assert not (tmp_path / "package").exists()


def test_file_times_only_when_asked(season, standard_server, tmp_path):
    import os
    import time

    stamp = time.mktime((2026, 6, 13, 6, 0, 0, 0, 0, -1))
    os.utime(season / "card" / "site2" / "no_exif.jpg", (stamp, stamp))
    package = tmp_path / "package"
    run = cli(
        "convert",
        season / "season.json",
        "--format",
        "camtrap-dp",
        "--output",
        package,
        "--camtrap-metadata",
        season / "metadata.toml",
        "--use-file-times",
        cwd=season,
    )
    assert run.returncode == 0, run.stderr
    assert validate(package, standard_server).valid
    media = {m["filePath"]: m["timestamp"] for m in rows(package / "media.csv")}
    expected = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp + 3600)) + "+01:00"  # site2's offset
    assert media["site2/no_exif.jpg"] == expected and media["site2/hostile.jpg"].endswith("+01:00")


def test_one_command_from_the_card_to_a_package(season, standard_server, tmp_path):
    package = tmp_path / "package"
    args = [
        "detect",
        "--models",
        season / "models",
        "--model",
        "det",
        "--classifier",
        "colours",
        season / "card",
        "--format",
        "camtrap-dp",
        "--camtrap-metadata",
        season / "metadata.toml",
        "--output",
        package,
        "--quiet",
    ]
    run = cli(*args, cwd=season)
    assert run.returncode == 0, run.stderr
    assert validate(package, standard_server).valid
    assert len(rows(package / "media.csv")) == 6 and (package / "batch-results.json").exists()
    # A deployment the metadata does not place is refused after the walk, before any inference.
    (tmp_path / "card").mkdir()
    shutil.copytree(season / "card" / "site2", tmp_path / "card" / "elsewhere")
    run = cli(*args[:7], tmp_path / "card", *args[8:-3], "--output", tmp_path / "p2", cwd=season)
    assert run.returncode == 2 and '[deployments."elsewhere"] latitude' in run.stderr, run.stderr
    assert not (tmp_path / "p2").exists()
