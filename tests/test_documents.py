"""The documents of velmora-engine-cli: every command in every format it offers, written whole and
from shards joined by `merge`, each read back by a reader of that format (pycocotools, pandas,
crowsetta for the Raven and Audacity tables, our own check of the batch JSON's schema); names
unique across inputs, drawings that never overwrite each other, names that are not UTF-8, and the
combinations refused before any work."""

import csv
import io
import json
import os
import shutil

import crowsetta
import numpy as np
import pandas
import pytest
from pycocotools.coco import COCO
from test_cli import ROWS, cli

from support import audio, images, models
from support.fixtures import ModelDir
from support.manifests import COLOUR_CLASSIFIER, DETECTOR, SMALL_MEL_DETECTOR
from velmora_engine import documents
from velmora_engine.documents.formats.csv_table import SOUND_EVENT_COLUMNS
from velmora_engine.documents.formats.raven import EVENT_COLUMNS

MEL = SMALL_MEL_DETECTOR

PICTURES = ["cam01/IMG_0001.JPG", "cam01/IMG_0002.jpg", "cam02/IMG_0001.JPG", "cam02/night/IMG_0003.png"]
RECORDINGS = ["site1/dawn.wav", "site1/dusk.wav", "site2/dawn.wav"]


@pytest.fixture(scope="module")
def field(tmp_path_factory):
    root = tmp_path_factory.mktemp("field")
    model_dir = ModelDir(root / "models")
    model_dir.add(
        "det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal", "person"]
    )
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
    model_dir.add("frogs", MEL, audio.mel_detector(32, scale=0.0, bias=2.0), labels=["frog"])
    for i, rel in enumerate(PICTURES):
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        images.write(path, images.photo_like(160, 120, i), fmt="PNG" if rel.endswith("png") else "JPEG")
    (root / "cam02" / "broken.jpg").write_text("no picture")
    for i, rel in enumerate(RECORDINGS):
        path = root / "sound" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        audio.write_wav(path, audio.to_int16(audio.tone(5.0 + i, 16000, seed=i)), 16000)
    (root / "sound" / "site2" / "broken.wav").write_bytes(b"RIFF")
    return root


# (command line, the files the document names, the failed one)
RUNS = {
    "detect": (["detect", "--model", "det", "cam01", "cam02"], PICTURES + ["cam02/broken.jpg"], "cam02/broken.jpg"),
    "pipeline": (
        ["detect", "--model", "det", "--classifier", "colours", "cam01", "cam02"],
        PICTURES + ["cam02/broken.jpg"],
        "cam02/broken.jpg",
    ),
    "classify": (
        ["classify", "--model", "colours", "cam01", "cam02"],
        PICTURES + ["cam02/broken.jpg"],
        "cam02/broken.jpg",
    ),
    "audio": (["audio", "--model", "frogs", "sound"], RECORDINGS + ["site2/broken.wav"], "site2/broken.wav"),
    "audio-windows": (
        ["audio", "--model", "frogs", "sound", "--windows"],
        RECORDINGS + ["site2/broken.wav"],
        "site2/broken.wav",
    ),
}
CASES = [
    (run, name)
    for run in RUNS
    for name in documents.formats_for(RUNS[run][0][0])
    if run != "pipeline" or run in documents.FORMATS[name].carries
]


def run_tool(field, tmp_path, run, format_name, output, *extra):
    args, _, _ = RUNS[run]
    return cli(
        *args, "--models", field / "models", "--format", format_name, "--output", output, "--quiet", *extra, cwd=field
    )


def without_times(value):
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items() if k != "detection_completion_time"}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


# ---- readers: each returns {file name: what the document says of it} and checks the format's rules -----


def read_megadet(path, run):
    document = json.loads(path.read_text(encoding="utf-8"))
    assert document["info"]["format_version"] == "1.5" and "tool" in document["info"]
    categories = document["detection_categories"]
    classes = document.get("classification_categories", {})
    found = {}
    for image in document["images"]:
        if image["detections"] is None:
            assert isinstance(image["failure"], str)
        else:
            for d in image["detections"]:
                assert d["category"] in categories and len(d["bbox"]) == 4
                assert all(0.0 <= v <= 1.0 for v in d["bbox"]) and 0.0 <= d["conf"] <= 1.0
                for class_id, confidence in d.get("classifications", []):
                    assert class_id in classes and 0.0 <= confidence <= 1.0
            for class_id, _confidence in image.get("classifications", []):
                assert class_id in classes
        found[image["file"]] = image
    if run == "classify":
        assert classes == {"1": "red", "2": "green", "3": "blue"}
    if run in ("detect", "pipeline"):
        assert categories == {"1": "animal"}
    return found


def read_coco(path, run):
    coco = COCO(str(path))
    found = {}
    for image in coco.loadImgs(coco.getImgIds()):
        annotations = coco.loadAnns(coco.getAnnIds(imgIds=image["id"]))
        for a in annotations:
            assert a["category_id"] in coco.cats and 0.0 <= a["score"] <= 1.0
        found[image["file_name"]] = annotations
    names = {c["name"] for c in coco.cats.values()}
    assert names == ({"animal", "red"} if run == "pipeline" else {"animal"})
    return found


def read_coco_results(path, run, dataset):
    coco = COCO(str(dataset))
    results = coco.loadRes(str(path))
    by_id = {image["id"]: image["file_name"] for image in coco.loadImgs(coco.getImgIds())}
    found = {}
    for a in results.loadAnns(results.getAnnIds()):
        found.setdefault(by_id[a["image_id"]], []).append(a)
    return found


def read_csv(path, run):
    table = pandas.read_csv(path, keep_default_na=False)
    task = "pipeline" if run == "pipeline" else RUNS[run][0][0]
    if run == "audio":  # a row per sound event
        assert list(table.columns) == SOUND_EVENT_COLUMNS
        assert all(table.loc[table.status == "ok", "windows"].astype(int) > 0)
    else:
        assert list(table.columns) == documents.csv_columns(task)
    return {file: rows for file, rows in table.groupby("file")}


def read_sound_json(path, run):
    document = json.loads(path.read_text(encoding="utf-8"))
    assert document["sound_categories"] == {"1": "frog"}
    found = {}
    for recording in document["recordings"]:
        if recording["segments"] is None:
            assert isinstance(recording["failure"], str)
        else:
            for segment in recording["segments"]:
                assert 0.0 <= segment["start_s"] < segment["end_s"] <= recording["duration_s"]
            # The recording's own facts beside the model's rate (these are mono 16 kHz, 5 to 7 s).
            facts = [recording[k] for k in ("recording_sample_rate", "recording_channels", "recording_duration_s")]
            assert facts == [16000, 1, recording["duration_s"]]
            assert ("events" in recording) == (run == "audio")
            for event in recording.get("events", []):  # each covers windows of its class, start to end
                covered = [recording["segments"][i] for i in event["windows"]]
                assert event["start_s"] == covered[0]["start_s"] and event["end_s"] == covered[-1]["end_s"]
                assert event["max_confidence"] == max(c["confidence"] for c in covered)
        found[recording["file"]] = recording
    return found


def read_raven(path, run):
    # Read as a bioacoustics library reads Raven selection tables (crowsetta), and as a table.
    named = path.with_name(path.name + ".txt")  # the library reads tables by Raven's own extension
    shutil.copyfile(path, named)
    selections = crowsetta.formats.bbox.Raven.from_file(named, annot_col="Species")
    assert {b.label for b in selections.to_bbox()} == {"frog"}
    assert all(b.onset < b.offset for b in selections.to_bbox())
    table = pandas.read_csv(path, sep="\t")
    assert list(table.columns) == (EVENT_COLUMNS if run == "audio" else documents.RAVEN_COLUMNS)
    assert list(table["File Offset (s)"]) == list(table["Begin Time (s)"])
    assert list(table["Selection"]) == list(range(1, len(table) + 1))
    assert len(table) == len(selections.to_bbox())
    return {file: rows for file, rows in table.groupby("Begin File")}


def read_audacity(path, run):
    folder = path.with_suffix("")
    found = {}
    for listed in path.read_text(encoding="utf-8").splitlines():
        track = crowsetta.formats.seq.AudSeq.from_file(folder / listed).to_seq()
        assert list(track.labels) == ["frog"] * len(track.labels)
        assert all(on < off for on, off in zip(track.onsets_s, track.offsets_s))
        found[listed[: -len(".txt")]] = list(track.onsets_s)
    return found


READERS = {
    "megadet": read_megadet,
    "coco": read_coco,
    "csv": read_csv,
    "json": read_sound_json,
    "raven": read_raven,
    "audacity": read_audacity,
}


@pytest.mark.parametrize("run, format_name", CASES, ids=[f"{r}-{f}" for r, f in CASES])
def test_every_command_in_every_format_it_offers(field, tmp_path, run, format_name):
    output = tmp_path / f"out.{format_name}"
    result = run_tool(field, tmp_path, run, format_name, output)
    assert result.returncode == 0, result.stderr
    _, names, failed = RUNS[run]
    if format_name == "coco-results":
        dataset = tmp_path / "dataset.coco"
        run_tool(field, tmp_path, run, "coco", dataset)
        found = read_coco_results(output, run, dataset)
    else:
        found = READERS[format_name](output, run)
    # Every good file is there with its results; the failed one is there where the format holds
    # failures, and absent where it cannot (COCO, Raven and Audacity hold only results).
    good = [n for n in names if n != failed]
    assert set(good) <= set(found), sorted(found)
    assert all(len(found[n]) > 0 for n in good)
    holds_failures = format_name in ("megadet", "csv", "json")
    assert (failed in found) == holds_failures
    if documents.FORMATS[format_name].merge is not None:
        parts = []
        for k in (1, 2):
            part = tmp_path / f"part{k}.{format_name}"
            assert run_tool(field, tmp_path, run, format_name, part, "--shard", f"{k}/2").returncode in (0, 1)
            parts.append(part)
        merged = tmp_path / f"merged.{format_name}"
        cli("merge", "--format", format_name, *parts, "--output", merged, cwd=field, check_code=0)
        assert_same_document(format_name, merged, output, run)


def assert_same_document(format_name, merged, whole, run):
    if format_name in ("megadet", "json", "coco"):
        a, b = (without_times(json.loads(p.read_text(encoding="utf-8"))) for p in (merged, whole))
        assert a == b
    elif format_name == "csv":
        assert merged.read_text(encoding="utf-8") == whole.read_text(encoding="utf-8")
    else:
        assert READERS[format_name](merged, run).keys() == READERS[format_name](whole, run).keys()


@pytest.mark.parametrize("run", ["audio", "audio-windows"])
def test_a_runs_raven_table_reads_per_recording(field, tmp_path, run):
    """The run's table by its Begin File, and the table of each recording on its own, read by crowsetta:
    each recording has its own selections, at the times in that recording, its path in Begin Path."""
    output = tmp_path / "night.selections.txt"
    assert run_tool(field, tmp_path, run, "raven", output, "--raven-per-recording").returncode == 0
    whole = crowsetta.Transcriber(format="raven").from_file(output, annot_col="Species")
    by_recording = dict(tuple(whole.df.groupby("Begin File")))
    assert sorted(by_recording) == sorted(RECORDINGS)
    for name, rows in by_recording.items():
        assert set(rows["Begin Path"]) == {str(field / "sound" / name)}
        own = crowsetta.Transcriber(format="raven").from_file(
            tmp_path / "night" / f"{name}.selections.txt", annot_col="Species"
        )
        boxes = own.to_annot().bboxes
        assert [(b.onset, b.offset, b.label) for b in boxes] == list(
            zip(rows["File Offset (s)"], rows["end_time_s"], rows["annotation"])
        )
        assert list(own.df["Selection"]) == list(range(1, len(boxes) + 1))
        assert all(0.0 <= b.onset < b.offset <= 5.0 + RECORDINGS.index(name) for b in boxes)


class TestRefusedCombinations:
    @pytest.mark.parametrize(
        "args, message",
        [
            (["audio", "--model", "frogs", "sound", "--format", "megadet"], "invalid choice: 'megadet'"),
            (["classify", "--model", "colours", "cam01", "--format", "coco"], "invalid choice: 'coco'"),
            (["detect", "--model", "det", "cam01", "--format", "raven"], "invalid choice: 'raven'"),
            (["detect", "--model", "det", "cam01", "--format", "coco-results", "--shard", "1/2"], "cannot be joined"),
            (["audio", "--model", "frogs", "sound", "--format", "audacity", "--shard", "1/2"], "cannot be joined"),
            (["detect", "--model", "det", "cam01", "--output-dir", "drawn"], "add --visualize"),
            # A model of another kind: the engine's advice in the tool's commands, not its Python calls.
            (
                ["detect", "--model", "colours", "cam01"],
                "use the classify command, or give it to detect as --classifier",
            ),
            (
                ["classify", "--model", "det", "cam01"],
                "is a detector (postprocessing: yolo_e2e): use the detect command",
            ),
            (
                ["audio", "--model", "det", "sound"],
                "is not an audio model (preprocessing: letterbox): use the detect or",
            ),
            (
                ["detect", "--model", "frogs", "cam01"],
                "is an audio model (preprocessing: mel_spectrogram): use the audio",
            ),
            (["classify", "--model", "frogs", "cam01"], "use the audio command"),
        ],
    )
    def test_before_any_work(self, field, tmp_path, args, message):
        run = cli(*args, "--models", field / "models", "--output", tmp_path / "o", cwd=field)
        assert run.returncode == 2 and message in run.stderr, run.stderr
        assert "()" not in run.stderr, run.stderr
        assert list(tmp_path.iterdir()) == []


class TestNames:
    def test_same_names_in_two_inputs_stay_apart_and_drawings_never_overwrite(self, field, tmp_path):
        data = tmp_path / "data"
        for rel in ["a/x.jpg", "a/x.jpeg", "a/x_2.jpg", "b/x.jpg"]:
            (data / rel).parent.mkdir(parents=True, exist_ok=True)
            images.write(data / rel, images.photo_like(96, 64, len(rel)), fmt="JPEG")
        run = cli(
            "detect",
            "--models",
            field / "models",
            "--model",
            "det",
            data / "a",
            data / "b",
            "--visualize",
            "--output-dir",
            tmp_path / "drawn",
            "--output",
            tmp_path / "o.json",
            "--quiet",
            cwd=tmp_path,
        )
        assert run.returncode == 0, run.stderr
        files = [i["file"] for i in json.loads((tmp_path / "o.json").read_text())["images"]]
        assert files == ["a/x.jpeg", "a/x.jpg", "a/x_2.jpg", "b/x.jpg"]
        drawn = sorted(p.relative_to(tmp_path / "drawn").as_posix() for p in (tmp_path / "drawn").rglob("*.jpg"))
        # x.jpeg keeps x_viz.jpg; x.jpg would land on it and x_2.jpg's own name is taken: x_3_viz.jpg
        assert drawn == ["a/x_2_viz.jpg", "a/x_3_viz.jpg", "a/x_viz.jpg", "b/x_viz.jpg"]
        assert "a/x.jpg would overwrite another's; it is drawn as a/x_3_viz.jpg" in run.stderr

    @pytest.mark.parametrize(
        "raw, written",
        [
            (b"caf\xe9.jpg", "caf%E9.jpg"),
            (b"100%41.jpg", "100%2541.jpg"),
            (b"plain.jpg", "plain.jpg"),
            (b"100% sure.jpg", "100% sure.jpg"),
        ],
    )
    def test_names_are_utf8_and_the_escape_reverses(self, raw, written):
        name = os.fsdecode(raw)
        assert documents.document_name(name) == written
        written.encode("utf-8")
        assert documents.original_name(written) == raw

    @pytest.mark.parametrize("format_name", ["megadet", "csv", "coco"])
    def test_a_name_that_is_not_utf8_is_written_escaped_in_every_format(self, field, tmp_path, format_name):
        data = tmp_path / "card"
        data.mkdir()
        picture = images.encode(images.photo_like(96, 64, 1), "JPEG")
        for folder, name in ((b"cam\xe9", b"IMG_\xff1.JPG"), (b"ok", b"IMG_2.JPG")):  # a deployment not UTF-8
            os.mkdir(os.path.join(os.fsencode(data), folder))
            with open(os.path.join(os.fsencode(data), folder, name), "wb") as f:
                f.write(picture)
        output = tmp_path / f"o.{format_name}"
        run = cli(
            "detect",
            "--models",
            field / "models",
            "--model",
            "det",
            data,
            "--format",
            format_name,
            "--output",
            output,
            "--quiet",
            cwd=tmp_path,
        )
        assert run.returncode == 0, run.stderr
        assert "cam%E9/IMG_%FF1.JPG is not valid UTF-8 or holds %XX" in run.stderr
        text = output.read_bytes().decode("utf-8")  # valid UTF-8 throughout
        assert "cam%E9/IMG_%FF1.JPG" in text and "\\udc" not in text
        if format_name == "csv":
            assert list(csv.reader(io.StringIO(text)))[1][0] == "cam%E9/IMG_%FF1.JPG"
        if format_name == "megadet":
            record = json.loads(text)["images"][0]
            assert (record["deployment"], record["event"]) == ("cam%E9", "cam%E9#1")

    @pytest.mark.parametrize("format_name", ["megadet", "csv", "coco"])
    def test_a_failure_naming_a_file_that_is_not_utf8_is_written_escaped(self, tmp_path, format_name):
        output = tmp_path / f"o.{format_name}"
        failure = "file not found: /data/" + os.fsdecode(b"IMG_\xff1.JPG")  # gone since the walk

        def records():
            yield "IMG_%FF1.JPG", failure, None, ".", None

        settings = {"task": "detect", "model": "det", "threshold": 0.1, "format": format_name}
        documents.write_document(output, records, settings, {})
        text = output.read_bytes().decode("utf-8")  # valid UTF-8 throughout
        assert "\\udc" not in text
        if format_name != "coco":  # COCO holds no failures
            assert "file not found: /data/IMG_%FF1.JPG" in text


@pytest.mark.parametrize(
    "run, source, target",
    [
        ("detect", "megadet", "csv"),
        ("detect", "megadet", "coco"),
        ("pipeline", "megadet", "csv"),
        ("pipeline", "megadet", "coco"),
        ("classify", "megadet", "csv"),
        ("audio", "json", "csv"),
        ("audio", "json", "raven"),
        ("audio", "json", "audacity"),
        ("audio-windows", "json", "csv"),
        ("audio-windows", "json", "raven"),
    ],
)
def test_convert_gives_the_document_of_a_run_in_that_format(field, tmp_path, run, source, target):
    run_tool(field, tmp_path, run, source, tmp_path / f"season.{source}")
    run_tool(field, tmp_path, run, target, tmp_path / f"direct.{target}")
    cli(
        "convert",
        tmp_path / f"season.{source}",
        "--format",
        target,
        "--output",
        tmp_path / f"converted.{target}",
        cwd=tmp_path,
        check_code=0,
    )
    converted, direct = tmp_path / f"converted.{target}", tmp_path / f"direct.{target}"
    if target in ("coco",):
        a, b = (without_times(json.loads(p.read_text())) for p in (converted, direct))
        assert a["images"] == b["images"] and a["annotations"] == b["annotations"]
        assert a["categories"] == b["categories"]
    elif target == "audacity":
        assert read_audacity(converted, run) == read_audacity(direct, run)
    else:
        assert converted.read_text() == direct.read_text()


def test_convert_refuses_what_the_format_cannot_hold(field, tmp_path):
    run_tool(field, tmp_path, "detect", "megadet", tmp_path / "season.json")
    run = cli("convert", tmp_path / "season.json", "--format", "raven", "--output", tmp_path / "x.txt", cwd=tmp_path)
    assert run.returncode == 2 and "cannot hold the results of detect" in run.stderr
    assert not (tmp_path / "x.txt").exists()


class TestMergeAndConvertRefusals:
    def test_parts_of_other_runs_or_twice_the_same_are_refused(self, field, tmp_path):
        for k in (1, 2):
            run_tool(field, tmp_path, "detect", "megadet", tmp_path / f"s{k}.json", "--shard", f"{k}/2")
        run_tool(field, tmp_path, "detect", "megadet", tmp_path / "other.json", "--shard", "2/2", "--threshold", "0.6")
        for parts, message in [
            ([tmp_path / "s1.json", tmp_path / "other.json"], "is not a shard of the same run"),
            ([tmp_path / "s1.json", tmp_path / "s1.json"], "is in more than one part"),
        ]:
            run = cli("merge", *parts, "--output", tmp_path / "m.json", cwd=tmp_path)
            assert run.returncode == 2 and message in run.stderr, run.stderr
        assert not (tmp_path / "m.json").exists()

    @pytest.mark.parametrize(
        "source, seems",
        [
            ("csv", "is a CSV table, not a JSON document"),
            ("coco", "is a COCO document"),
            ("coco-results", "is a JSON list"),
            ('{"info": {}, "images": []}', "is a batch JSON that this tool did not write"),
            ('{"recordings": [], "sound_categories": {}}', "is a sound JSON that this tool did not write"),
            ('{"annotations": []}', 'is a JSON document without the "images" list'),
            ("{not json", "is not valid JSON"),
            ("", "is empty"),
            (b"\xff\xd8\xff\xe0 a picture", "is not UTF-8 text"),
        ],
    )
    def test_convert_names_what_it_reads(self, field, tmp_path, source, seems):
        path = tmp_path / "source"
        if source in documents.FORMATS:  # a document of this tool that convert does not read
            run_tool(field, tmp_path, "detect", source, path)
        elif isinstance(source, bytes):
            path.write_bytes(source)
        else:
            path.write_text(source)
        run = cli("convert", path, "--format", "csv", "--output", tmp_path / "x.csv", cwd=tmp_path)
        assert run.returncode == 2, run.stderr
        assert f"{path} {seems}" in run.stderr and "convert reads the batch JSON documents" in run.stderr, run.stderr
        assert "Traceback" not in run.stderr and "Expecting value" not in run.stderr
        assert not (tmp_path / "x.csv").exists()

    @pytest.mark.parametrize(
        "command",
        [
            ["merge", "PART", "--output", "FOLDER"],
            ["merge", "PART", "--output", "MISSING/x.json"],
            ["convert", "PART", "--format", "csv", "--output", "FOLDER"],
        ],
    )
    def test_outputs_are_checked_like_detect_does(self, field, tmp_path, command):
        run_tool(field, tmp_path, "detect", "megadet", tmp_path / "s.json")
        (tmp_path / "folder").mkdir()
        args = [
            str(tmp_path / "s.json")
            if a == "PART"
            else str(tmp_path / "folder")
            if a == "FOLDER"
            else str(tmp_path / "missing" / "x.json")
            if a == "MISSING/x.json"
            else a
            for a in command
        ]
        run = cli(*args, cwd=tmp_path)
        assert run.returncode == 2 and "Traceback" not in run.stderr and "--output" in run.stderr, run.stderr


class TestOneWriter:
    """The tool's records and the library's export_results come from the core's one writer per
    format; review precision is what Python's round() prints, full precision reads back exactly."""

    def test_review_numbers_are_pythons_round_and_full_numbers_read_back(self):
        from velmora_engine._velmora_engine_core import _encode_record

        rng = np.random.default_rng(7)
        values = rng.random((500, 5), dtype=np.float32)
        values[:, 1:] = np.sort(values[:, 1:].reshape(-1, 2, 2), axis=1).reshape(-1, 4)[:, [0, 2, 1, 3]]
        for row in values.tolist():  # floats that are f32 values, as the engine gives them
            conf, x0, y0, x1, y1 = row
            result = {
                "type": "detect",
                "image_size": [640, 480],
                "detections": [{"label": "deer", "label_id": 0, "confidence": conf, "bbox": [x0, y0, x1, y1]}],
            }
            review = _encode_record("csv", result, "review")[0].rstrip("\n").split(",")
            assert review[3:8] == [str(round(conf, 3))] + [str(round(v, 4)) for v in (x0, y0, x1, y1)]
            full = json.loads(_encode_record("megadet", result, "full")[0])["detections"][0]
            assert full["conf"] == conf and full["bbox"] == [x0, y0, x1 - x0, y1 - y0]

    def test_object_and_plain_data_give_the_same_record(self, field):
        import velmora_engine as ve
        from velmora_engine._velmora_engine_core import _encode_record
        from velmora_engine.results import as_dict

        engine = ve.PyEngine("cpu", str(field / "models"))
        picture = str(field / PICTURES[0])
        results = [
            engine.detect([picture], "det", threshold=0.0)[0],
            engine.pipeline([picture], "det", "colours")[0],
            engine.classify([picture], "colours", top_k=3)[0],
        ]
        for result in results:
            for format_name in (
                ("megadet", "csv") if isinstance(result, ve.ClassifyResult) else ("megadet", "coco", "csv")
            ):
                encoded = _encode_record(format_name, result, class_threshold=0.2)
                assert encoded == _encode_record(format_name, as_dict(result), class_threshold=0.2)
                assert encoded[0]
        with pytest.raises(ValueError, match="no record encoder for format 'raven'"):
            _encode_record("raven", results[0])
        with pytest.raises(ValueError, match="precision must be 'review' or 'full'"):
            _encode_record("csv", results[0], "exact")

    def test_plain_data_keeps_its_numbers_and_what_it_does_not_know(self):
        from velmora_engine._velmora_engine_core import _csv_rows, _encode_record

        def detect(label="deer", bbox=(0.3275, 0.125, 0.4671, 0.374), size=(1050, 700)):
            return {
                "type": "detect",
                "image_size": size,
                "detections": [{"label": label, "label_id": 0, "confidence": 0.5, "bbox": list(bbox)}],
            }

        # A document read back holds rounded f64 values: they are not narrowed to f32 on the way.
        box = json.loads(_encode_record("coco", detect())[0])["annotations"][0]["bbox"]
        assert box == [round(0.3275 * 1050, 2), round(0.125 * 700, 2), round((0.4671 - 0.3275) * 1050, 2), 174.3]
        # The class threshold is compared in f64: a probability just under it stays out.
        just_under = float(np.float32(0.005))
        classify = {"type": "classify", "image_size": [8, 8], "classifications": []}
        classify["classifications"].append({"label": "deer", "label_id": 2, "confidence": just_under})
        assert json.loads(_encode_record("megadet", classify, class_threshold=0.005)[0])["classifications"] == []
        # An old document without picture sizes gives records without them, not sizes of 0.
        record = json.loads(_encode_record("megadet", detect(size=None))[0])
        assert "width" not in record and "height" not in record
        # A label holding a newline stays one quoted field, with the file's field only at row starts
        # and the deployment and event only before the size that ends each row.
        rows = _csv_rows("a,b.jpg", _encode_record("csv", detect(label='say "hi"\nthere'))[0], '"c,1","c,1#1"')
        assert list(csv.reader(io.StringIO(rows))) == [
            ["a,b.jpg", "ok", "1", 'say "hi"\nthere', "0.5", "0.3275", "0.125", "0.4671", "0.374", "", "", "c,1"]
            + ["c,1#1", "1050", "700"]
        ]

    def test_a_result_object_takes_its_capture_time_from_the_caller(self, field):
        import velmora_engine as ve
        from velmora_engine._velmora_engine_core import _encode_record

        result = ve.PyEngine("cpu", str(field / "models")).detect([str(field / PICTURES[0])], "det")[0]
        text, _ = _encode_record("megadet", result, datetime="2026-06-12T10:00:00")
        assert json.loads(text)["datetime"] == "2026-06-12T10:00:00"


@pytest.mark.parametrize(
    "format_name, output_name, extra, track",
    [
        ("raven", "night.selections.txt", ["--raven-per-recording"], "night/site1/dusk.wav.selections.txt"),
        ("audacity", "night.audacity", [], "night/site1/dusk.wav.txt"),
    ],
)
def test_a_smaller_run_on_the_same_output_leaves_no_tracks_of_the_earlier_one(
    field, tmp_path, format_name, output_name, extra, track
):
    # The second run reads one site: the first run's tracks of the other recordings must not pass
    # for its own. A person's own table in the folder stays.
    output = tmp_path / output_name
    args = ["audio", "--models", field / "models", "--model", "frogs", "--format", format_name, "--output", output]
    cli(*args, "--quiet", *extra, "sound", cwd=field, check_code=0)
    assert (tmp_path / track).is_file()
    own = tmp_path / "night" / "mine.selections.txt"
    own.write_text("Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\n")
    cli(*args, "--quiet", *extra, "--restart", "sound/site2", cwd=field, check_code=0)
    assert not (tmp_path / track).exists()
    assert own.is_file()
    left = sorted(str(p.relative_to(tmp_path)) for p in (tmp_path / "night").rglob("*") if p.is_file())
    assert left == sorted(["night/mine.selections.txt", track.replace("site1/dusk", "dawn")])
