"""A season from folders to a Camtrap DP 1.0.2 package, validated by frictionless against the
standard's own profile and table schemas (tests/data, served on 127.0.0.1 for the run): the
metadata the package needs refused in one message when it is missing, keys and values it cannot
take refused by name, publishing metadata and each deployment's camera in the package, no species
on people or vehicles, and a package written over an older one swapped in whole under kill -9."""

import csv
import functools
import http.server
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from test_capture import camera, jpeg_with
from test_classification_scope import LABELS as MIXED_LABELS
from test_classification_scope import ROWS as MIXED_ROWS
from test_cli import ROWS, cli, start

from support import images, models
from support.fixtures import ModelDir
from support.manifests import COLOUR_CLASSIFIER, DETECTOR, variant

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


def edited(text: str, header: str, *lines: str) -> str:
    """The metadata `text` with `lines` at the start of the table `header` (a new table at the end
    when there is none)."""
    if header not in text.splitlines():
        return text + "\n" + header + "\n" + "\n".join(lines) + "\n"
    return text.replace(header + "\n", header + "\n" + "".join(line + "\n" for line in lines), 1)


PUBLISHING = edited(
    edited(
        edited(
            METADATA,
            "[package]",
            'description = "Otters and their neighbours along the wetland\'s banks, June 2026."',
            'keywords = ["otter", "wetland", "camera traps"]',
            'bibliographic_citation = "Doe J (2026). Wetland otters 2026."',
            "licenses = [",
            '  { name = "CC-BY-4.0", path = "https://creativecommons.org/licenses/by/4.0/", scope = "data" },',
            '  { name = "CC-BY-NC-4.0", scope = "media" },',
            "]",
        ),
        '[deployments."site1/cam1"]',
        "deployment_start = 2026-06-12T08:00:00  # local: the default offset",
        'deployment_end = "2026-06-20T18:00:00+02:00"',
    ),
    '[deployments."site2"]',
    'camera_model = "Reconyx-HC600"',
    "deployment_end = 2026-06-30T12:00:00+01:00",
)


def insert(header: str, line: str):
    return lambda text: edited(text, header, *line.split("\n"))


def replace(old: str, new: str):
    return lambda text: text.replace(old, new, 1) if old in text else pytest.fail(f"no {old!r} in the metadata")


def convert(season, package, metadata_text, tmp_path, document=None, code=0):
    (tmp_path / "metadata.toml").write_text(metadata_text)
    run = cli(
        "convert",
        document or season / "season.json",
        "--format",
        "camtrap-dp",
        "--output",
        package,
        "--camtrap-metadata",
        tmp_path / "metadata.toml",
        cwd=season,
    )
    assert run.returncode == code, run.stderr
    return run


class TestPublishingMetadata:
    def test_licences_description_citation_and_deployment_overrides_validate(self, season, standard_server, tmp_path):
        package = tmp_path / "package"
        convert(season, package, PUBLISHING, tmp_path)
        report = validate(package, standard_server)
        assert report.valid, report.flatten(["type", "note"])[:10]
        descriptor = json.loads((package / "datapackage.json").read_text())
        assert descriptor["description"].startswith("Otters and their neighbours")
        assert descriptor["keywords"] == ["otter", "wetland", "camera traps"]
        assert descriptor["bibliographicCitation"] == "Doe J (2026). Wetland otters 2026."
        assert descriptor["licenses"] == [
            {"name": "CC-BY-4.0", "path": "https://creativecommons.org/licenses/by/4.0/", "scope": "data"},
            {"name": "CC-BY-NC-4.0", "scope": "media"},
        ]
        # The effort given, else the pictures' span; the camera from EXIF unless the metadata names it.
        deployments = rows(package / "deployments.csv")
        assert [(d["deploymentStart"], d["deploymentEnd"], d["cameraModel"]) for d in deployments] == [
            ("2026-06-12T08:00:00+02:00", "2026-06-20T18:00:00+02:00", "Acme-Trail 3"),
            ("2026-06-13T05:10:00+01:00", "2026-06-30T12:00:00+01:00", "Reconyx-HC600"),
        ]
        assert descriptor["temporal"] == {"start": "2026-06-12", "end": "2026-06-30"}

    def test_the_camera_stays_unnamed_when_its_pictures_cannot_be_read(self, season, tmp_path):
        document = json.loads((season / "season.json").read_text())
        document["info"]["inputs_folder"] = str(tmp_path / "moved")
        (tmp_path / "moved.json").write_text(json.dumps(document))
        run = convert(season, tmp_path / "package", METADATA, tmp_path, document=tmp_path / "moved.json")
        assert "cameraModel is left empty for 2 deployment(s)" in run.stderr, run.stderr
        assert [d["cameraModel"] for d in rows(tmp_path / "package" / "deployments.csv")] == ["", ""]

    @pytest.mark.parametrize(
        "make, model, written",
        [
            ("Acme", "Trail 3", "Acme-Trail 3"),
            ("Canon", "Canon EOS 5D", "Canon-EOS 5D"),  # a model that repeats its make
            (" RECONYX ", "HC600 HYPERFIRE", "RECONYX-HC600 HYPERFIRE"),
            (None, "Trail 3", "Trail 3"),
            ("Acme", None, None),
            ("Acme", "  ", None),
        ],
    )
    def test_camera_model_is_make_dash_model(self, make, model, written):
        from velmora_engine.camtrap import camera_model

        assert camera_model(make, model) == written

    @pytest.mark.parametrize(
        "edit, expected",
        [
            (
                insert("[licence]", 'name = "CC0-1.0"'),
                "licence: unknown key (the file holds the tables [project], [package],",
            ),
            (
                insert("[project]", 'licence = "CC0-1.0"'),
                "[project] licence: unknown key (the keys [project] may hold: title, sampling_design, "
                "capture_method, individual_animals, contributors)",
            ),
            (
                insert('[deployments."site2"]', "altitude = 3"),
                '[deployments."site2"] altitude: unknown key (the keys [deployments."site2"] may hold: latitude, '
                "longitude, utc_offset, deployment_start, deployment_end, camera_model)",
            ),
            (
                insert("[defaults]", 'offset = "+02:00"'),
                "[defaults] offset: unknown key (the keys [defaults] may hold: utc_offset)",
            ),
            (
                replace('email = "jane@example.org"', 'mail = "jane@example.org"'),
                "[project] contributors[1] mail: unknown key (the keys [project] contributors[1] may hold: title, "
                "email, path, role, organization)",
            ),
            (
                insert("[package]", 'licenses = [{ name = "CC0-1.0", scope = "data", url = "x" }]'),
                "[package] licenses[1] url: unknown key (the keys [package] licenses[1] may hold: name, path, title, "
                "scope)",
            ),
            (
                insert("[package]", 'licenses = [{ name = "CC0-1.0", scope = "data" }]'),
                'licenses: none has scope "media"',
            ),
            (
                insert(
                    "[package]",
                    'licenses = [{ name = "CC0-1.0", scope = "all" }, { name = "CC0-1.0", scope = "media" }]',
                ),
                "[package] licenses[1] scope: 'all' is not one of data, media",
            ),
            (
                insert(
                    "[package]",
                    'licenses = [{ name = "CC BY 4.0", scope = "data" }, { path = "../LICENSE", scope = "media" }]',
                ),
                "[package] licenses[1] name: 'CC BY 4.0' is not a licence identifier",
            ),
            (insert("[package]", 'keywords = "otter"'), "[package] keywords: 'otter' is not a list of words"),
            (
                insert('[deployments."site2"]', 'deployment_start = "2026-13-01T00:00:00+01:00"'),
                "[deployments.\"site2\"] deployment_start: '2026-13-01T00:00:00+01:00' is not a date and time",
            ),
            (
                insert('[deployments."site2"]', "deployment_start = 2026-06-01"),
                '[deployments."site2"] deployment_start: 2026-06-01 is not a date and time',
            ),
            (
                insert(
                    '[deployments."site2"]',
                    "deployment_start = 2026-06-20T00:00:00\ndeployment_end = 2026-06-10T00:00:00",
                ),
                '[deployments."site2"] deployment_start 2026-06-20T00:00:00+01:00 is after its deployment_end '
                "2026-06-10T00:00:00+01:00",
            ),
            (
                insert('[deployments."site2"]', "deployment_start = 2026-06-20T00:00:00"),  # after its last picture
                '[deployments."site2"] deployment_start: the deployment would start at 2026-06-20T00:00:00+01:00 '
                "and end at 2026-06-13T05:10:00+01:00",
            ),
            (
                replace('utc_offset = "+01:00"', 'utc_offset = "+2"'),
                "[deployments.\"site2\"] utc_offset: '+2' is not a UTC offset",
            ),
            (
                replace("latitude = 51.20", "latitude = 95"),
                '[deployments."site2"] latitude: 95 is not a number from -90 to 90',
            ),
            (insert("[taxa]", "grey = 5"), '[taxa] "grey": 5 is not a scientific name'),
        ],
    )
    def test_keys_and_values_it_cannot_take_are_refused_by_name(self, season, tmp_path, edit, expected):
        run = convert(season, tmp_path / "package", edit(METADATA), tmp_path, code=2)
        assert expected in run.stderr, run.stderr
        assert not (tmp_path / "package").exists()
        assert not list(tmp_path.glob(".package.*"))

    def test_an_unknown_key_is_refused_before_any_inference(self, season, tmp_path):
        (tmp_path / "metadata.toml").write_text(edited(METADATA, '[deployments."site2"]', "altitude = 3"))
        run = cli(
            "detect", "--models", season / "models", "--model", "det", season / "card", "--format", "camtrap-dp",
            "--camtrap-metadata", tmp_path / "metadata.toml", "--output", tmp_path / "package", cwd=tmp_path,
        )  # fmt: skip
        assert run.returncode == 2 and '[deployments."site2"] altitude: unknown key' in run.stderr, run.stderr
        assert sorted(p.name for p in tmp_path.iterdir()) == ["metadata.toml"]


@pytest.fixture(scope="module")
def mixed_season(tmp_path_factory):
    """A camera whose pictures each hold an animal above and one below the classification
    threshold, a person and a vehicle."""
    root = tmp_path_factory.mktemp("mixed")
    model_dir = ModelDir(root / "models")
    model_dir.add(
        "det", DETECTOR, models.constant_outputs([np.array(MIXED_ROWS, np.float32)], (640, 640)), labels=MIXED_LABELS
    )
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
    for i in range(3):
        path = root / "card" / "cam1" / f"p{i}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(jpeg_with(camera(original=f"2026:06:12 10:0{i}:00")))
    (root / "metadata.toml").write_text(
        METADATA.split("[defaults]")[0]
        + '[deployments.cam1]\nlatitude = 51.18\nlongitude = 5.45\n\n[taxa]\nred = "Vulpes vulpes"\n'
    )
    return root


@pytest.mark.parametrize(
    "extra",
    [[], ["--classify-categories", "animal,person,vehicle", "--classification-threshold", "0"]],
    ids=["animals classified", "every crop classified"],
)
def test_people_and_vehicles_never_carry_a_species(mixed_season, standard_server, tmp_path, extra):
    package = tmp_path / "package"
    cli(
        "detect", "--models", mixed_season / "models", "--model", "det", "--classifier", "colours",
        mixed_season / "card", "--format", "camtrap-dp", "--camtrap-metadata", mixed_season / "metadata.toml",
        "--output", package, "--quiet", *extra, cwd=tmp_path, check_code=0,
    )  # fmt: skip
    assert validate(package, standard_server).valid
    document = json.loads((package / "batch-results.json").read_text())
    names = document["detection_categories"]
    classified = {
        names[d["category"]] for image in document["images"] for d in image["detections"] if "classifications" in d
    }
    assert classified == ({"animal", "person", "vehicle"} if extra else {"animal"})
    observations = rows(package / "observations.csv")
    kinds = {(o["observationLevel"], o["observationType"], o["scientificName"] != "") for o in observations}
    assert kinds == {
        (level, kind, kind == "animal") for level in ("media", "event") for kind in ("animal", "human", "vehicle")
    }
    for o in observations:
        if o["observationType"] in ("human", "vehicle"):
            assert "colours" not in o["classifiedBy"] and o["classifiedBy"].startswith("det ")


@pytest.fixture(scope="module")
def trail(tmp_path_factory):
    """A camera of clips: a visit (a red animal from 1 s to 2 s, a blue one from 2 s to 3 s) in an MP4
    whose creation time is UTC, an empty clip in a MOV, and an AVI without a creation time."""
    pytest.importorskip("av", reason="the video extra (PyAV) is part of the test requirements")
    from support import videos

    root = tmp_path_factory.mktemp("trail")
    model_dir = ModelDir(root / "models")
    square = variant(DETECTOR, {"preprocessing.input_size": [160, 160], "model.id": "square"})
    model_dir.add("square", square, models.bright_square_locator((160, 160)), labels=["animal", "person"])
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])

    def visit(n):
        pixels = videos.picture(n)
        colour = (255, 0, 0) if 10 <= n < 20 else (160, 0, 255) if 20 <= n < 30 else (24, 24, 24)
        pixels[pixels[..., 0] == 255] = colour
        return pixels

    def dark(n):
        return np.full((videos.HEIGHT, videos.WIDTH, 3), 24, np.uint8)

    clips = root / "card" / "trail"
    clips.mkdir(parents=True)
    videos.write(clips / "visit.mp4", frames=40, rate=10, creation_time="2024-05-01T06:12:20.000000Z", pixels=visit)
    videos.write(clips / "dusk.mov", frames=20, rate=10, creation_time="2024-05-01T19:40:00.000000Z", pixels=dark)
    videos.write(clips / "night.avi", "mjpeg", frames=10, rate=5, pixels=dark)
    stamp = time.mktime((2024, 5, 1, 23, 0, 0, 0, 0, -1))
    os.utime(clips / "night.avi", (stamp, stamp))
    (root / "metadata.toml").write_text(METADATA + '\n[deployments."trail"]\nlatitude = 51.3\nlongitude = 5.6\n')
    return root


@pytest.mark.parametrize("command", ["detect", "convert"])
@pytest.mark.parametrize("file_times", [False, True], ids=["container times", "file times"])
def test_videos_become_media_with_observations_over_their_frames(trail, standard_server, tmp_path, command, file_times):
    analyse = ["detect", "--models", trail / "models", "--model", "square", "--classifier", "colours",
               "--every", "0.5", trail / "card", "--quiet"]  # fmt: skip
    package = tmp_path / "package"
    options = ["--format", "camtrap-dp", "--camtrap-metadata", trail / "metadata.toml", "--output", package]
    options += ["--use-file-times"] if file_times else []
    if command == "detect":
        run = cli(*analyse, *options, cwd=tmp_path, check_code=0)
    else:
        cli(*analyse, "--output", tmp_path / "clips.json", cwd=tmp_path, check_code=0)
        run = cli("convert", tmp_path / "clips.json", *options, cwd=tmp_path, check_code=0)
    report = validate(package, standard_server)
    assert report.valid, report.flatten(["type", "note"])[:10]
    media = {m["fileName"]: m for m in rows(package / "media.csv")}
    night = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.mktime((2024, 5, 1, 23, 0, 0, 0, 0, -1)) + 7200))
    expected = {
        "dusk.mov": ("2024-05-01T19:40:00+00:00", "video/quicktime"),  # UTC, as MP4 and MOV keep it
        "visit.mp4": ("2024-05-01T06:12:20+00:00", "video/mp4"),
        **({"night.avi": (night + "+02:00", "video/x-msvideo")} if file_times else {}),  # the default offset's
    }
    assert {name: (m["timestamp"], m["fileMediatype"]) for name, m in media.items()} == expected
    if not file_times:
        assert "1 video(s) without a capture time are left out" in run.stderr and "night.avi" in run.stderr
    observations = rows(package / "observations.csv")
    of_media = {
        name: [(o["observationType"], o["scientificName"], o["eventStart"][11:19], o["eventEnd"][11:19],
                o["bboxX"]) for o in observations if o["mediaID"] == m["mediaID"]]
        for name, m in media.items()
    }  # fmt: skip
    # Each category from the first frame analysed that shows it to the last (every 0.5 s: the red
    # one in the frames at 1.0 and 1.5 s, the blue one at 2.0 and 2.5 s), to the whole second.
    assert of_media["visit.mp4"] == [
        ("animal", "Vulpes vulpes", "06:12:21", "06:12:22", ""),
        ("animal", "Meles meles", "06:12:22", "06:12:23", ""),
    ]
    assert of_media["dusk.mov"] == [("blank", "", "19:40:00", "19:40:02", "")]  # its frames to 1.5 s
    visit = [
        o for o in observations if o["observationLevel"] == "event" and o["eventStart"].startswith("2024-05-01T06")
    ]
    assert {(o["scientificName"], o["eventStart"], o["eventEnd"]) for o in visit} == {
        (name, "2024-05-01T06:12:20+00:00", "2024-05-01T06:12:24+00:00") for name in ("Vulpes vulpes", "Meles meles")
    }


def package_state(folder: Path) -> dict:
    """Every file of a package folder with its bytes, datapackage.json without its creation time."""
    state = {}
    for path in sorted(folder.iterdir()):
        data = path.read_bytes()
        if path.name == "datapackage.json":
            descriptor = json.loads(data)
            descriptor.pop("created")
            data = json.dumps(descriptor).encode()
        state[path.name] = data
    return state


def siblings(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.parent.iterdir() if p.name.startswith(f".{folder.name}.") or p == folder)


class TestPackageSwap:
    @pytest.fixture
    def large(self, season, tmp_path):
        """The season's document grown to 24,000 pictures, so that writing its package takes a while."""
        document = json.loads((season / "season.json").read_text())
        pictures = document["images"]
        document["images"] = [
            {**p, "file": f"r{k}/{p['file']}", "event": p.get("event") and f"{p['event']}-{k}"} if k else p
            for k in range(3000)
            for p in pictures
        ]
        (tmp_path / "large.json").write_text(json.dumps(document))
        return tmp_path / "large.json"

    def test_kills_while_a_package_replaces_an_older_one_leave_one_whole_package(self, season, large, tmp_path):
        (tmp_path / "old.toml").write_text(METADATA.replace("Wetland otters 2026", "Wetland otters 2025"))
        (tmp_path / "new.toml").write_text(METADATA)

        def args(document, metadata, package):
            return ["convert", document, "--format", "camtrap-dp", "--camtrap-metadata", metadata, "--output", package]

        cli(*args(season / "season.json", tmp_path / "old.toml", tmp_path / "old"), cwd=tmp_path, check_code=0)
        began = time.monotonic()
        cli(*args(large, tmp_path / "new.toml", tmp_path / "new"), cwd=tmp_path, check_code=0)
        duration = time.monotonic() - began
        old, new = package_state(tmp_path / "old"), package_state(tmp_path / "new")
        package = tmp_path / "package"
        shutil.copytree(tmp_path / "old", package)
        rng = random.Random(33)
        stopped_midway = 0
        for _ in range(10):
            process = start(*args(large, tmp_path / "new.toml", package), cwd=tmp_path)
            time.sleep(rng.uniform(0.0, duration * 1.1))
            process.kill()
            process.communicate()
            state = package_state(package)
            assert state == old or state == new, sorted(state)
            stopped_midway += len(siblings(package)) > 1
            if state == new:  # the next run writes over an older package again
                cli(*args(season / "season.json", tmp_path / "old.toml", package), cwd=tmp_path, check_code=0)
                assert package_state(package) == old and siblings(package) == ["package"]
        assert stopped_midway, "no kill came while the package was written"
        cli(*args(large, tmp_path / "new.toml", package), cwd=tmp_path, check_code=0)
        assert package_state(package) == new and siblings(package) == ["package"]

    def test_a_detect_runs_batch_json_stays_when_its_package_is_made_again(self, season, standard_server, tmp_path):
        package = tmp_path / "package"
        cli(
            "detect", "--models", season / "models", "--model", "det", season / "card", "--format", "camtrap-dp",
            "--camtrap-metadata", season / "metadata.toml", "--output", package, "--quiet", cwd=tmp_path, check_code=0,
        )  # fmt: skip
        kept = (package / "batch-results.json").read_bytes()
        convert(season, package, PUBLISHING, tmp_path, document=package / "batch-results.json")
        assert (package / "batch-results.json").read_bytes() == kept
        assert "licenses" in json.loads((package / "datapackage.json").read_text())
        assert validate(package, standard_server).valid and siblings(package) == ["package"]

    def test_a_folder_holding_more_than_a_package_is_refused_and_left_alone(self, season, tmp_path):
        package = tmp_path / "card"
        shutil.copytree(season / "card", package)
        before = sorted(p.relative_to(package) for p in package.rglob("*"))
        run = convert(season, package, METADATA, tmp_path, code=2)
        assert f"{package} holds more than a Camtrap DP package (site1, site2)" in run.stderr, run.stderr
        assert sorted(p.relative_to(package) for p in package.rglob("*")) == before and siblings(package) == ["card"]

    def test_the_next_run_puts_back_a_package_set_aside_by_a_killed_run(self, tmp_path):
        from velmora_engine.camtrap import clear_leftovers

        gone = subprocess.Popen([sys.executable, "-c", "pass"])
        gone.wait()
        package = tmp_path / "package"
        aside, unfinished = tmp_path / f".package.old-{gone.pid}", tmp_path / f".package.tmp-{gone.pid}"
        for folder, names in (
            (aside, ["datapackage.json", "media.csv"]),
            (unfinished, ["media.csv", ".media.csv.tmp-1"]),
        ):
            folder.mkdir()
            for name in names:
                (folder / name).write_text(f"{folder.name} {name}")
        clear_leftovers(package)
        assert siblings(package) == ["package"]
        assert (package / "datapackage.json").read_text() == f".package.old-{gone.pid} datapackage.json"
