"""velmora-engine-cli through subprocesses on generated folders: the document, relative paths,
failures, the pipeline's classifications, shards and merge, exit codes; the run store under kills at
random instants, refusals before any work, signals, one run per output, a fixed file set."""

import csv
import importlib.util
import io
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import SANITIZED
from PIL import Image

import velmora_engine
from support import images, models
from support.fixtures import ModelDir
from support.manifests import COLOUR_CLASSIFIER, DETECTOR, variant

ROWS = [[[64, 200, 320, 440, 0.9, 0], [0, 0, 64, 64, 0.003, 1]]]


def cli(*args, cwd, check_code=None, env=None):
    run = subprocess.run(
        [sys.executable, "-m", "velmora_engine", *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, **(env or {})},
    )
    if check_code is not None:
        assert run.returncode == check_code, run.stdout + run.stderr
    return run


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    root = tmp_path_factory.mktemp("season")
    model_dir = ModelDir(root / "models")
    model_dir.add(
        "det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal", "person"]
    )
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
    for i, rel in enumerate(["cam1/a.JPG", "cam1/sub/b.jpeg", "cam2/c.png", "cam2/notes.txt"]):
        path = root / "data" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if rel.endswith(".txt"):
            path.write_text("not a picture")
        else:
            images.write(path, images.photo_like(160, 120, i), fmt="PNG" if rel.endswith("png") else "JPEG")
    (root / "data" / "cam2" / "broken.jpg").write_text("no picture")
    (root / "data" / "empty").mkdir()
    many = root / "many"
    many.mkdir()
    # Pictures large enough that a run lasts a few seconds, so that it can be stopped in the middle.
    picture = images.encode(images.photo_like(1024, 768, 9), "JPEG")
    for i in range(300):
        (many / f"p{i:04d}.jpg").write_bytes(picture)
    return root


def finished_paths(store):
    """The paths of the files that the store holds as finished, in the run's order."""
    with sqlite3.connect(f"file:{store}?mode=ro", uri=True, timeout=5) as db:
        return [os.fsdecode(raw) for (raw,) in db.execute("SELECT path FROM results JOIN files USING (id) ORDER BY id")]


def finished_in_store(store):
    """Files the store holds as finished, read as another process would (0 when there is none)."""
    if not Path(store).exists():
        return 0
    try:
        with sqlite3.connect(f"file:{store}?mode=ro", uri=True, timeout=5) as db:
            return db.execute("SELECT COUNT(*) FROM results").fetchone()[0]
    except sqlite3.OperationalError:  # not yet created or still being filled with the file list
        return 0


def wait_for_finished(store, count, process, timeout=60):
    """Waits until the running tool has stored `count` finished files: a stop then lands mid-run."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        if finished_in_store(store) >= count:
            return
        time.sleep(0.02)


def start(*args, cwd):
    return subprocess.Popen(
        [sys.executable, "-m", "velmora_engine", *map(str, args)],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def without_time(document):
    document["info"].pop("detection_completion_time", None)
    return document


class TestDetect:
    def test_review_document(self, season, tmp_path):
        run = cli(
            "detect",
            "--models",
            season / "models",
            "--model",
            "det",
            season / "data",
            "--output",
            tmp_path / "out.json",
            cwd=tmp_path,
            check_code=0,
        )
        assert "4 files, 1 failed" in run.stderr
        document = json.loads((tmp_path / "out.json").read_text())
        assert [i["file"] for i in document["images"]] == [
            "cam1/a.JPG",
            "cam1/sub/b.jpeg",
            "cam2/broken.jpg",
            "cam2/c.png",
        ]
        broken = document["images"][2]
        assert broken["detections"] is None and broken["failure"].startswith("Failed to decode image")
        for image in (i for i in document["images"] if "failure" not in i):
            assert all(isinstance(d["conf"], float) and d["category"] == "1" for d in image["detections"])
            assert len(image["detections"]) == 1  # the 0.003 detection is below the default 0.005
        assert document["detection_categories"] == {"1": "animal"}
        assert document["info"]["detector"] == "det" and "detection_completion_time" in document["info"]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]  # no store, lock or temporary left

    @pytest.mark.parametrize(
        "options, sessions",
        [(["--threads", "3"], 2), (["--threads", "1"], 1), (["--threads", "3", "--sessions", "3"], 3)],
    )
    def test_the_run_information_records_the_sessions(self, season, tmp_path, options, sessions):
        common = ["detect", "--models", season / "models", "--model", "det", season / "data", "--quiet"]
        cli(*common, *options, "--output", tmp_path / "out.json", cwd=tmp_path, check_code=0)
        document = json.loads((tmp_path / "out.json").read_text())
        assert document["info"]["inference"] == {"device": "cpu", "precision": "f32", "sessions": sessions}

    def test_sessions_out_of_range_are_refused(self, season, tmp_path):
        common = ["detect", "--models", season / "models", "--model", "det", season / "data", "--quiet"]
        done = cli(*common, "--sessions", "0", "--output", tmp_path / "out.json", cwd=tmp_path, check_code=2)
        assert "--sessions must be between 1 and 64, got 0" in done.stderr

    def test_pipeline_classifications_and_absolute_paths(self, season, tmp_path):
        cli(
            "detect",
            "--models",
            season / "models",
            "--model",
            "det",
            "--classifier",
            "colours",
            "--absolute-paths",
            season / "data" / "cam1",
            "--output",
            tmp_path / "p.json",
            cwd=tmp_path,
            check_code=0,
        )
        document = json.loads((tmp_path / "p.json").read_text())
        assert document["images"][0]["file"] == str(season / "data" / "cam1" / "a.JPG")
        detection = document["images"][0]["detections"][0]
        assert detection["category"] == "1"
        [[class_id, confidence]] = detection["classifications"]
        assert document["classification_categories"][class_id] in ("red", "green", "blue")
        assert 0.0 < confidence <= 1.0

    def test_csv_tells_empty_from_failed(self, season, tmp_path):
        cli(
            "detect",
            "--models",
            season / "models",
            "--model",
            "det",
            "--threshold",
            "0.95",
            season / "data",
            "--format",
            "csv",
            "--output",
            tmp_path / "out.csv",
            cwd=tmp_path,
            check_code=0,
        )
        rows = list(csv.DictReader(io.StringIO((tmp_path / "out.csv").read_text())))
        assert [(r["file"], r["status"]) for r in rows] == [
            ("cam1/a.JPG", "empty"),
            ("cam1/sub/b.jpeg", "empty"),
            ("cam2/broken.jpg", "failed"),
            ("cam2/c.png", "empty"),
        ]

    def test_exit_codes(self, season, tmp_path):
        assert cli("detect", "--models", season / "models", cwd=tmp_path).returncode == 2
        assert (
            cli(
                "detect",
                "--models",
                season / "models",
                "--model",
                "det",
                tmp_path / "absent",
                "--output",
                tmp_path / "o.json",
                cwd=tmp_path,
            ).returncode
            == 2
        )
        broken = tmp_path / "only_broken"
        broken.mkdir()
        (broken / "x.jpg").write_text("no")
        assert (
            cli(
                "detect",
                "--models",
                season / "models",
                "--model",
                "det",
                broken,
                "--output",
                tmp_path / "o.json",
                cwd=tmp_path,
            ).returncode
            == 1
        )

    def test_visualize_writes_pictures_below_the_output_dir(self, season, tmp_path):
        cli(
            "detect",
            "--models",
            season / "models",
            "--model",
            "det",
            season / "data",
            "--output",
            tmp_path / "o.json",
            "--visualize",
            "--output-dir",
            tmp_path / "viz",
            cwd=tmp_path,
            check_code=0,
        )
        written = sorted(str(p.relative_to(tmp_path / "viz")) for p in (tmp_path / "viz").rglob("*_viz.*"))
        assert written == ["cam1/a_viz.jpg", "cam1/sub/b_viz.jpg", "cam2/c_viz.png"]
        assert (
            cli(
                "detect",
                "--models",
                season / "models",
                "--model",
                "det",
                season / "data",
                "--output",
                tmp_path / "o.json",
                "--visualize",
                cwd=tmp_path,
            ).returncode
            == 2
        )

    @pytest.mark.parametrize(
        "command, models, run",
        [
            ("detect", ["--model", "det"], lambda engine, path: engine.detect([path], "det")),
            (
                "detect",
                ["--model", "det", "--classifier", "colours"],
                lambda engine, path: engine.pipeline([path], "det", "colours"),
            ),
            ("classify", ["--model", "colours"], lambda engine, path: engine.classify([path], "colours")),
        ],
        ids=["detect", "pipeline", "classify"],
    )
    def test_drawings_have_review_labels(self, season, tmp_path, make_engine, command, models, run):
        cli(
            command,
            "--models",
            season / "models",
            *models,
            season / "data" / "cam2",
            "--output",
            tmp_path / "o.json",
            "--visualize",
            "--output-dir",
            tmp_path / "viz",
            cwd=tmp_path,
            check_code=0,
        )
        drawn = (tmp_path / "viz" / "c_viz.png").read_bytes()
        path = str(season / "data" / "cam2" / "c.png")
        [result] = run(make_engine(season / "models"), path)
        # Detections at or above the default --visualize-threshold, each label on its rectangle.
        assert drawn == velmora_engine._velmora_engine_core._render_review(path, result, 0.2)
        plain = velmora_engine.visualize([(path, result)], show_labels=True)[0]
        outline_only = velmora_engine.visualize([(path, result)])[0]
        box_colour = [0, 255, 0] if command == "detect" and "--classifier" not in models else [255, 255, 0]

        def box_coloured(data):
            return int((np.asarray(Image.open(io.BytesIO(data)).convert("RGB")) == box_colour).all(axis=2).sum())

        # The label's rectangle: many more pixels of the box colour than the outline and plain text.
        assert box_coloured(drawn) > box_coloured(plain) + 300 > box_coloured(outline_only) + 300


class TestShards:
    def test_shards_merge_into_the_whole(self, season, tmp_path):
        common = ["detect", "--models", season / "models", "--model", "det", season / "data", "--quiet"]
        cli(*common, "--output", tmp_path / "whole.json", cwd=tmp_path, check_code=0)
        for k in (1, 2, 3):
            # the third part holds only the broken picture: nothing processed, exit code 1
            cli(
                *common,
                "--threads",
                str(k),  # the sessions do not change the results: the shards still join
                "--shard",
                f"{k}/3",
                "--output",
                tmp_path / f"s{k}.json",
                cwd=tmp_path,
                check_code=1 if k == 3 else 0,
            )
        cli(
            "merge",
            *[tmp_path / f"s{k}.json" for k in (1, 2, 3)],
            "--output",
            tmp_path / "merged.json",
            cwd=tmp_path,
            check_code=0,
        )
        merged = without_time(json.loads((tmp_path / "merged.json").read_text()))
        whole = without_time(json.loads((tmp_path / "whole.json").read_text()))
        assert merged["images"] == whole["images"]
        assert merged["info"]["inference"] == {"device": "cpu", "precision": "f32"}  # no one figure of sessions


class TestTools:
    def test_models_verify_hash(self, season, tmp_path):
        listing = cli("models", "--models", season / "models", cwd=tmp_path, check_code=0).stdout
        assert listing.splitlines()[0].split() == ["id", "type", "default", "version", "description"]
        assert "colours" in listing and "det" in listing
        assert '"no_checksum"' in cli("verify", "--models", season / "models", cwd=tmp_path, check_code=0).stdout
        digest = cli("hash", season / "data" / "cam2" / "notes.txt", cwd=tmp_path, check_code=0).stdout.split()[0]
        import hashlib

        assert digest == hashlib.sha256(b"not a picture").hexdigest()


def many_args(season, models=None, *extra):
    return [
        "detect",
        "--models",
        models or season / "models",
        "--model",
        "det",
        season / "many",
        "--threads",
        "1",
        "--quiet",
        *extra,
    ]


@pytest.fixture(scope="module")
def whole_many(season, tmp_path_factory):
    """The document of an uninterrupted run over the 300 pictures, and how long that run took."""
    folder = tmp_path_factory.mktemp("whole")
    began = time.monotonic()
    cli(*many_args(season), "--output", folder / "whole.json", cwd=folder, check_code=0)
    return without_time(json.loads((folder / "whole.json").read_text())), time.monotonic() - began


class TestRunStore:
    def test_kills_at_random_instants_lose_no_finished_file(self, season, whole_many, tmp_path):
        whole, duration = whole_many
        output, store = tmp_path / "out.json", tmp_path / "out.json.run"
        rng = random.Random(20)
        finished = completed = 0
        for _ in range(16):
            # Instants over the whole life of a run: start-up and the walk, steady state, the opening
            # of the store by a resume, and the writing of the document at the end.
            process = start(*many_args(season), "--output", output, cwd=tmp_path)
            time.sleep(rng.uniform(0.0, duration * 1.1))
            process.send_signal(rng.choice([signal.SIGKILL, signal.SIGINT, signal.SIGTERM]))
            code = process.wait(timeout=120)
            if output.exists() and not store.exists():  # it finished before the signal: the next run is new
                assert without_time(json.loads(output.read_text())) == whole
                output.unlink()
                finished = 0
                completed += 1
                continue
            # By our handlers, or by the defaults before they are installed or after they are restored.
            assert code in (-signal.SIGKILL, -signal.SIGTERM, -signal.SIGINT, 130, 143), process.stderr.read()
            if output.exists():  # stopped between the document's rename and the store's removal
                assert without_time(json.loads(output.read_text())) == whole  # never a half document
            now = finished_in_store(store)
            assert now >= finished, "a finished file was lost"
            finished = now
        cli(*many_args(season), "--output", output, cwd=tmp_path, check_code=0)
        assert without_time(json.loads(output.read_text())) == whole
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]
        assert completed < 16

    def test_the_run_order_does_not_depend_on_how_the_files_arrive(self, tmp_path):
        from velmora_engine import inputs
        from velmora_engine.store import RunStore

        # Byte order is not folder-by-folder order: "a-c.jpg" < "a/b.jpg" < "a0.jpg"; a name that is
        # not UTF-8 sorts by its bytes, after every UTF-8 name but those with 4-byte characters.
        root = tmp_path / "in"
        for name in ["a.jpg", "a-c.jpg", "a/b.jpg", "a/z/y.jpg", "a0.jpg", "b.JPG", b"\xff.jpg", "é.jpg", "a/t.txt"]:
            path = os.path.join(os.fsencode(root), name if isinstance(name, bytes) else name.encode())
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "wb").close()
        walked = list(inputs.walk([str(root)], inputs.PICTURES, [], [], warn=print))

        def key(rel):
            return rel.encode("utf-8", "surrogateescape")

        rels = [rel for _, rel in walked]
        assert (
            len(rels) == 8
            and rels == sorted(rels, key=key)
            and rels[:4] == ["a-c.jpg", "a.jpg", "a/b.jpg", "a/z/y.jpg"]
        )

        def listed(files, shard=None):
            store = RunStore.create(str(tmp_path / "run.db"), {"task": "detect"}, iter(files), shard)
            rows = store._query("SELECT id, rel, drawing, deployment FROM files ORDER BY id")
            store.close()
            return rows

        shuffled = walked[::-1] + walked[:3]  # out of order, and some files twice
        for shard, count in [(None, 8), ((1, 1), 8), ((2, 3), 3), ((3, 3), 2)]:
            in_order = listed(walked, shard)
            assert [row[0] for row in in_order] == list(range(count))
            assert listed(shuffled, shard) == in_order
            k, n = shard or (1, 1)
            assert [row[1] for row in in_order] == [key(rel) for rel in rels[k - 1 :: n]]

    def test_a_run_that_draws_names_the_drawings_of_a_store_made_by_one_that_did_not(self, tmp_path):
        from velmora_engine.store import RunStore

        files = [(f"/d/{rel}", rel) for rel in ["a/x.jpeg", "a/x.jpg", "a/x_2.jpg", "b/x.jpg"]]
        settings = {"task": "detect"}

        def drawings(name, drawn):
            RunStore.create(str(tmp_path / name), settings, iter(files), drawings=drawn).close()
            warned = []
            store = RunStore.open_existing(str(tmp_path / name), settings, drawings=True, warn=warned.append)
            rows = store._query("SELECT drawing FROM files ORDER BY id")
            store.close()
            return rows, warned

        named, _ = drawings("named.db", True)
        later, warned = drawings("later.db", False)
        # x.jpg would land on x.jpeg's name and x_2.jpg's own name is taken: x_3_viz.jpg
        assert later == named == [(b"a/x_viz.jpg",), (b"a/x_3_viz.jpg",), (b"a/x_2_viz.jpg",), (b"b/x_viz.jpg",)]
        assert warned == ["warning: the drawing of a/x.jpg would overwrite another's; it is drawn as a/x_3_viz.jpg"]
        again = []
        RunStore.open_existing(str(tmp_path / "later.db"), settings, drawings=True, warn=again.append).close()
        assert again == []  # named once

    @pytest.mark.parametrize(
        "inputs, files, taken",
        [
            (["data"], 4, True),  # the run's order: outcomes are kept as the walk goes on
            (["data/cam1/a.JPG", "data/cam1/a.JPG", "data/cam2"], 3, True),  # a file twice shifts the ids after it
            (["data/cam2", "data/cam1"], 4, False),  # not the run's order: none is kept
        ],
    )
    def test_files_done_while_the_folders_are_walked_count_once_under_their_own_ids(
        self, season, tmp_path, monkeypatch, inputs, files, taken
    ):
        from velmora_engine import cli as tool
        from velmora_engine import runs

        looked_ahead = []
        take = runs.LookAhead.take

        def counted(self, before=None):
            done = take(self, before)
            looked_ahead.extend(path for files, _ in done for _, path in files)
            return done

        monkeypatch.setattr(runs.LookAhead, "take", counted)
        args = ["detect", "--models", str(season / "models"), "--model", "det", *(str(season / i) for i in inputs)]
        assert tool.main([*args, "--quiet", "--output", str(tmp_path / "a.json")]) == 0
        assert bool(looked_ahead) == taken
        if len(inputs) == 3:  # the second a.JPG was done too, and is not taken for the file after it
            assert looked_ahead[:2] == [str(season / inputs[0])] * 2
        assert tool.main([*args, "--quiet", "--shard", "1/1", "--output", str(tmp_path / "b.json")]) == 0
        a, b = (without_time(json.loads((tmp_path / name).read_text())) for name in ("a.json", "b.json"))
        assert a == b and len(a["images"]) == files

    def test_a_failure_of_the_look_ahead_keeps_the_walked_file_list(self, season, tmp_path, monkeypatch):
        from velmora_engine import cli as tool
        from velmora_engine import runs

        run_batch = runs._run_batch

        def failing(engine, job, batch, encoding=None):
            if threading.current_thread().name == "velmora-engine-look-ahead":
                raise RuntimeError("the engine's thread failed")
            return run_batch(engine, job, batch, encoding)

        monkeypatch.setattr(runs, "_run_batch", failing)
        args = ["detect", "--models", str(season / "models"), "--model", "det", str(season / "data"), "--quiet"]
        assert tool.main([*args, "--output", str(tmp_path / "a.json")]) == 1
        with sqlite3.connect(tmp_path / "a.json.run") as db:  # written before the failure surfaced
            assert db.execute("SELECT COUNT(*) FROM files").fetchone() == (4,)
        monkeypatch.setattr(runs, "_run_batch", run_batch)
        assert tool.main([*args, "--output", str(tmp_path / "a.json")]) == 0
        assert tool.main([*args, "--output", str(tmp_path / "b.json")]) == 0
        a, b = (without_time(json.loads((tmp_path / name).read_text())) for name in ("a.json", "b.json"))
        assert a == b

    def test_a_torn_write_ahead_log_is_recovered(self, season, whole_many, tmp_path):
        output, store = tmp_path / "out.json", tmp_path / "out.json.run"
        process = start(*many_args(season), "--output", output, cwd=tmp_path)
        wait_for_finished(store, 30, process)
        process.send_signal(signal.SIGKILL)
        process.wait()
        wal = Path(str(store) + "-wal")
        assert wal.exists() and wal.stat().st_size > 0
        with open(wal, "ab") as f:  # a frame cut short by a power cut
            f.write(os.urandom(3000))
        before = finished_in_store(store)
        assert before >= 30
        cli(*many_args(season), "--output", output, cwd=tmp_path, check_code=0)
        assert without_time(json.loads(output.read_text())) == whole_many[0]

    @pytest.mark.parametrize("content", [b"", b"not a database at all" * 100, b"SQLite format 3\x00" + bytes(200)])
    def test_a_damaged_store_names_itself_and_the_way_out(self, season, tmp_path, content):
        output = tmp_path / "o.json"
        (tmp_path / "o.json.run").write_bytes(content)
        run = cli(
            "detect", "--models", season / "models", "--model", "det", season / "data", "--output", output, cwd=tmp_path
        )
        if content == b"":
            assert run.returncode == 0  # an empty file is a store that never got its file list
            return
        assert run.returncode == 2, run.stderr
        assert str(tmp_path / "o.json.run") in run.stderr and "--restart" in run.stderr
        assert "Traceback" not in run.stderr
        cli(
            "detect",
            "--models",
            season / "models",
            "--model",
            "det",
            season / "data",
            "--output",
            output,
            "--restart",
            cwd=tmp_path,
            check_code=0,
        )

    def test_the_file_set_is_fixed_when_the_run_starts(self, season, tmp_path):
        data = tmp_path / "data"
        shutil.copytree(season / "many", data)
        args = [
            "detect",
            "--models",
            season / "models",
            "--model",
            "det",
            data,
            "--threads",
            "1",
            "--quiet",
            "--visualize",
            "--output-dir",
            data / "drawn",
            "--output",
            tmp_path / "o.json",
        ]
        process = start(*args, cwd=tmp_path)
        wait_for_finished(tmp_path / "o.json.run", 10, process)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=60) == 130
        shutil.copy(data / "p0000.jpg", data / "added.jpg")
        cli(*args, cwd=tmp_path, check_code=0)
        files = [i["file"] for i in json.loads((tmp_path / "o.json").read_text())["images"]]
        assert len(files) == 300 and "added.jpg" not in files
        # A new run takes the added file, and never its own drawings below the input folder.
        assert len(list((data / "drawn").glob("*_viz.jpg"))) == 300
        cli(*args, cwd=tmp_path, check_code=0)
        files = [i["file"] for i in json.loads((tmp_path / "o.json").read_text())["images"]]
        assert len(files) == 301 and "added.jpg" in files and not any(f.startswith("drawn/") for f in files)


def replaced_by_another_picture(path):
    images.write(path, images.photo_like(200, 150, 7))


def same_size_other_bytes(path):
    path.write_bytes(bytes(path.stat().st_size))


def store_of_the_previous_version(store):
    """Takes a store back to the layout of the version before files' stamps and counted retries."""
    with sqlite3.connect(store) as db:
        db.execute("ALTER TABLE results DROP COLUMN size_bytes")
        db.execute("ALTER TABLE results DROP COLUMN mtime_ns")
        db.execute("DROP TABLE retries")
        db.execute("UPDATE meta SET value = '3' WHERE key = 'schema'")


class TestResume:
    """A resume keeps only results that are still of the files: finished files that changed since
    the engine read them are refused or redone; and a failure of the run does not keep a file
    pending for ever."""

    @pytest.mark.parametrize(
        "change, store_change",
        [
            (replaced_by_another_picture, None),
            (same_size_other_bytes, None),
            (None, store_of_the_previous_version),  # its records carry no stamps: it resumes as before
        ],
        ids=["another picture", "same size, other bytes", "store of the previous version"],
    )
    def test_finished_files_that_changed_are_refused_unless_redone(self, season, tmp_path, change, store_change):
        data = tmp_path / "data"
        shutil.copytree(season / "many", data)
        args = ["detect", "--models", season / "models", "--model", "det", data, "--threads", "1", "--quiet"]
        output, store = tmp_path / "o.json", tmp_path / "o.json.run"
        process = start(*args, "--output", output, cwd=tmp_path)
        wait_for_finished(store, 10, process)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=60) == 130
        # The first file was done while the folder was walked, the last after the walk (they take
        # their stamps in different places).
        changed = [finished_paths(store)[i] for i in (0, -1)] if change else []
        for path in changed:
            change(Path(path))
        if store_change:
            store_change(store)
        if changed:
            before = finished_in_store(store)
            refused = cli(*args, "--output", output, cwd=tmp_path)
            assert refused.returncode == 2, refused.stderr
            assert (
                "2 finished files of this run changed since they were analysed (size or modification time), "
                f"e.g. {changed[0]};" in refused.stderr
            )
            assert "--redo-changed" in refused.stderr and "Traceback" not in refused.stderr
            assert finished_in_store(store) == before and not output.exists()
            redone = cli(*args, "--redo-changed", "--output", output, cwd=tmp_path, check_code=0)
            assert (
                f"2 finished files changed since they were analysed (e.g. {changed[0]}); analysed again"
                in redone.stderr
            )
        else:
            cli(*args, "--output", output, cwd=tmp_path, check_code=0)
        # The document is the one a new run makes of the files as they are now.
        cli(*args, "--output", tmp_path / "new.json", cwd=tmp_path, check_code=0)
        resumed, new = (without_time(json.loads(path.read_text())) for path in (output, tmp_path / "new.json"))
        assert resumed == new
        if change is same_size_other_bytes:
            assert [i["file"] for i in new["images"] if "failure" in i] == [Path(p).name for p in changed]

    @pytest.mark.parametrize(
        "schema, settings, refused",
        [
            ("4", {"task": "detect", "format": "megadet"}, False),
            ("3", {"task": "pipeline", "format": "coco"}, False),
            ("4", {"task": "audio", "format": "csv"}, False),
            ("4", {"task": "detect", "format": "csv"}, True),  # its rows lack the columns the CSV ends with
            ("3", {"task": "classify", "format": "csv"}, True),
        ],
    )
    def test_a_store_of_an_earlier_version_resumes_unless_it_holds_csv_rows_of_pictures(
        self, tmp_path, schema, settings, refused
    ):
        from velmora_engine.store import SCHEMA, RunStore, StoreError

        path = str(tmp_path / "o.run")
        RunStore.create(path, settings, iter([("/d/a.jpg", "a.jpg")])).close()
        if schema == "3":
            store_of_the_previous_version(path)
        else:
            with sqlite3.connect(path) as db:
                db.execute("UPDATE meta SET value = ? WHERE key = 'schema'", (schema,))
        if refused:
            with pytest.raises(StoreError, match="holds the CSV rows of an earlier version of this tool.*--restart"):
                RunStore.open_existing(path, settings)
            return
        store = RunStore.open_existing(path, settings)
        assert store._query("SELECT value FROM meta WHERE key = 'schema'") == [(str(SCHEMA),)]
        assert store.counts()["total"] == 1
        store.close()

    @pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory does not fit in a limited address space")
    def test_a_failure_of_the_run_names_its_cause_and_is_the_files_after_three_runs(self, season, tmp_path):
        # A detector whose input tensor (8192 x 8192, 805 MB) cannot be had in a process allowed 400 MB
        # more than it has before its engine starts: every picture fails out of memory.
        model_dir = ModelDir(tmp_path / "models")
        model_dir.add(
            "huge",
            variant(DETECTOR, {"model.id": "huge", "preprocessing.input_size": [8192, 8192]}),
            models.constant_outputs([np.array(ROWS, np.float32)], (8192, 8192)),
            labels=["animal", "person"],
        )
        pictures = [season / "data" / "cam1" / "a.JPG", season / "data" / "cam2" / "c.png"]
        argv = ["detect", "--models", model_dir.root, "--model", "huge", *pictures, "--output", tmp_path / "o.json"]
        code = f"""
import resource, sys
from velmora_engine import cli
size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 400 * 2**20, size + 400 * 2**20))
sys.exit(cli.main({[*map(str, argv), "--threads", "1", "--intra-op-threads", "1"]!r}))
"""

        def run():
            # One malloc arena: each thread's own would take 64 MB of the address space.
            return subprocess.run(
                [sys.executable, "-c", code],
                cwd=tmp_path,
                capture_output=True,
                text=True,
                timeout=300,
                env={**os.environ, "MALLOC_ARENA_MAX": "1"},
            )

        for number in (1, 2):
            attempt = run()
            assert attempt.returncode == 1, attempt.stderr
            for name in ("cam1/a.JPG", "cam2/c.png"):  # once a run, though it is tried twice
                line = (
                    f"{name}: out of memory; a failure of the run, not of the file: tried again "
                    f"(run {number} of 3 that failed it so)"
                )
                assert attempt.stderr.count(line) == 1, attempt.stderr
            assert "(2 pending after failures of the run, not of the files; out of memory: 2)" in attempt.stderr
            assert not (tmp_path / "o.json").exists()
        last = run()
        assert "cam2/c.png: out of memory in 3 runs in a row; recorded as its failure" in last.stderr, last.stderr
        assert last.returncode == 1 and "2 files, 2 failed" in last.stderr  # every file failed
        document = json.loads((tmp_path / "o.json").read_text())
        assert [(i["file"], i["failure"]) for i in document["images"]] == [
            (name, "out of memory (in 3 runs in a row; not tried again)") for name in ("cam1/a.JPG", "cam2/c.png")
        ]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["models", "o.json"]

    @pytest.mark.parametrize(
        "causes, final",
        [
            (["out of memory"] * 3, True),
            # a run that lost its cluster did not try the file: it does not break the count
            (["out of memory", "not finished: the Dask scheduler was lost", "out of memory", "out of memory"], True),
            (["not finished: the Dask scheduler was lost"] * 5, False),
            (["out of memory", "out of memory", "not finished: the Dask scheduler has no workers"], False),
            (["out of memory", "out of memory", "out of memory: another cause", "out of memory"], False),
        ],
    )
    def test_only_runs_that_failed_a_file_the_same_way_count_against_it(self, tmp_path, causes, final):
        from velmora_engine.runs import tried
        from velmora_engine.store import RunStore

        settings = {"task": "detect"}
        store = RunStore.create(str(tmp_path / "run.db"), settings, iter([(str(tmp_path / "a.jpg"), "a.jpg")]))
        for cause in causes:
            assert store.counts()["total"] == 1 and store.counts()["done"] == 0
            for _ in range(2):  # two passes of one run count once
                store.leave_pending(0, cause, counted=tried(cause))
                store.commit()
            store.close()
            store = RunStore.open_existing(str(tmp_path / "run.db"), settings)
        records = list(store.records())
        store.close()
        if final:
            assert records == [("a.jpg", "out of memory (in 3 runs in a row; not tried again)", None, ".", None)]
        else:
            assert records == []


class TestRefusals:
    """Each refusal comes before any file is processed, with exit status 2."""

    @pytest.fixture
    def stopped_run(self, season, tmp_path):
        models = tmp_path / "models"
        shutil.copytree(season / "models", models)
        output = tmp_path / "o.json"
        process = start(*many_args(season, models), "--output", output, cwd=tmp_path)
        wait_for_finished(tmp_path / "o.json.run", 5, process)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=60) == 130
        return models, output

    @pytest.mark.parametrize(
        "change, expected",
        [
            ("model file", "model_files"),
            ("model folder", "models"),
            ("threshold", "threshold"),
            ("orientation", "exif_orientation"),
        ],
    )
    def test_a_changed_run_is_refused(self, season, stopped_run, tmp_path, change, expected):
        models, output = stopped_run
        args = many_args(season, models)
        if change == "model file":  # another network under the same id
            other = np.array([[[10, 10, 100, 100, 0.5, 1]]], np.float32)
            from support import models as model_builders

            model_builders.save(model_builders.constant_outputs([other], (640, 640)), models / "det" / "model.onnx")
        elif change == "model folder":  # the same files, another folder
            shutil.copytree(models, tmp_path / "models2")
            args = many_args(season, tmp_path / "models2")
        elif change == "orientation":
            args += ["--exif-orientation", "ignore"]
        else:
            args += ["--threshold", "0.5"]
        before = finished_in_store(tmp_path / "o.json.run")
        run = cli(*args, "--output", output, cwd=tmp_path)
        assert run.returncode == 2, run.stderr
        assert "other settings" in run.stderr and expected in run.stderr and "--restart" in run.stderr
        assert finished_in_store(tmp_path / "o.json.run") == before

    def test_a_store_from_before_the_orientation_setting_resumes_as_it_ran(self, season, stopped_run, tmp_path):
        models, output = stopped_run
        store = tmp_path / "o.json.run"
        with sqlite3.connect(store) as db:
            [(text,)] = db.execute("SELECT value FROM meta WHERE key = 'settings'")
            settings = json.loads(text)
            assert settings.pop("exif_orientation") == "apply"
            db.execute("UPDATE meta SET value = ? WHERE key = 'settings'", (json.dumps(settings, sort_keys=True),))
        before = finished_in_store(store)
        run = cli(*many_args(season, models), "--output", output, cwd=tmp_path)
        assert run.returncode == 2 and 'exif_orientation: "ignore" -> "apply"' in run.stderr, run.stderr
        assert finished_in_store(store) == before
        cli(*many_args(season, models), "--exif-orientation", "ignore", "--output", output, cwd=tmp_path, check_code=0)
        assert json.loads(output.read_text())["info"]["exif_orientation"] == "ignore"

    @pytest.mark.parametrize(
        "extra, message",
        [
            (["--model", "nope"], "Model manifest not found"),
            (["--model", "colours"], "is a classifier"),
            (["--classifier", "det"], "Incompatible pipeline"),
            (["--threshold", "2"], "--threshold must be between 0 and 1"),
            (["--threshold", "nan"], "--threshold must be between 0 and 1"),
            (["--models", "/nonexistent/models"], "is not a folder"),
            (["--output", "."], "is a folder"),
            (["--output", "/nonexistent/o.json"], "does not exist"),
        ],
    )
    def test_bad_arguments_are_refused_before_the_walk(self, season, tmp_path, extra, message):
        args = [
            "detect",
            "--models",
            season / "models",
            "--model",
            "det",
            "--output",
            tmp_path / "o.json",
            season / "many",
            *extra,
        ]
        run = cli(*args, cwd=tmp_path)
        assert run.returncode == 2 and message in run.stderr, run.stderr
        assert list(tmp_path.iterdir()) == []

    def test_a_second_run_on_the_same_output_is_refused(self, season, tmp_path):
        output = tmp_path / "o.json"
        first = start(*many_args(season), "--output", output, cwd=tmp_path)
        try:
            wait_for_finished(tmp_path / "o.json.run", 3, first)
            first.send_signal(signal.SIGSTOP)  # holds its lock, however slow the second is to start
            second = cli(*many_args(season), "--output", output, cwd=tmp_path)
            assert second.returncode == 2
            assert f"another run is writing this output (pid {first.pid} on " in second.stderr
        finally:
            first.send_signal(signal.SIGKILL)
            first.wait()
        # The dead run's lock is no obstacle.
        cli(*many_args(season), "--output", output, cwd=tmp_path, check_code=0)


class TestSignals:
    @pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
    def test_a_signal_stops_the_run_with_the_resume_hint(self, season, tmp_path, signum):
        process = start(*many_args(season), "--output", tmp_path / "o.json", cwd=tmp_path)
        wait_for_finished(tmp_path / "o.json.run", 10, process)
        process.send_signal(signum)
        _, err = process.communicate(timeout=60)
        assert process.returncode == 128 + signum, err
        assert "run the same command again to resume" in err
        assert finished_in_store(tmp_path / "o.json.run") >= 10
        assert not (tmp_path / "o.json").exists()


class TestStreamedJson:
    @pytest.mark.parametrize(
        "document",
        [
            {"info": {"a": [1, 2.5, None]}, "images": [], "tail": {}},
            {
                "images": [{"file": "x\u00e9", "detections": [{"bbox": [0.1, 0.2], "conf": 1e-7}]}, {"file": "y"}],
                "categories": {"1": "animal", "2": ["person", 2]},
            },
        ],
    )
    def test_spooled_elements_stand_one_to_a_line(self, document, tmp_path):
        from velmora_engine.documents import Spool, write_json_object

        spool = Spool(tmp_path)
        for image in document["images"]:
            spool.add(image)
        out = io.StringIO()
        write_json_object(out, [(k, spool if k == "images" else v) for k, v in document.items()])
        spool.close()
        text = out.getvalue()
        assert json.loads(text) == document
        image_lines = [line for line in text.split("\n") if line.startswith("  {")]
        assert [json.loads(line.rstrip(",")) for line in image_lines] == document["images"]
        assert list(tmp_path.iterdir()) == []  # the scratch file has no name


def keeps_extended_attributes(folder):
    probe = folder / ".probe"
    probe.write_bytes(b"")
    try:
        os.setxattr(probe, "user.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        probe.unlink()


def touch_document(document, data):
    later = document.stat().st_mtime_ns + 10**9
    os.utime(document, ns=(later, later))


def replace_document(document, data):
    shutil.copy(document, document.with_name("copy"))
    os.replace(document.with_name("copy"), document)


def add_file(document, data):
    shutil.copy(data / "cam1" / "a.JPG", data / "cam1" / "added.jpg")


def rewrite_file(document, data):
    images.write(data / "cam2" / "c.png", images.photo_like(160, 120, 7), fmt="PNG")


class TestFinishedRun:
    """The same command on a finished run finds its document up to date: no file goes to the
    engine and the document is not written again; what would change the document makes a new run,
    and other settings are refused."""

    @pytest.mark.parametrize(
        "format_name, change, extra, code, message",
        [
            ("megadet", None, [], 0, "out.json is up to date: this command finished it (4 files, 1 failed)"),
            ("csv", None, [], 0, "out.json is up to date"),
            ("megadet", None, ["--threads", "2"], 0, "is up to date"),  # not a setting of the run
            ("megadet", None, ["--restart"], 0, "4 files in this run, "),
            ("megadet", None, ["--threshold", "0.5"], 2, "other settings (threshold: 0.005 -> 0.5); pass --restart"),
            ("csv", None, ["--format", "megadet"], 2, 'other settings (format: "csv" -> "megadet")'),
            ("megadet", add_file, [], 0, "5 files in this run, "),
            ("megadet", rewrite_file, [], 0, "4 files in this run, "),
            ("megadet", touch_document, [], 0, "4 files in this run, "),
            ("csv", replace_document, [], 0, "4 files in this run, "),
        ],
    )
    def test_the_same_command_again(
        self, season, tmp_path, monkeypatch, capsys, format_name, change, extra, code, message
    ):
        # A new run's files go to the engine while the folders are walked, so by the time the run
        # counts what is left to do the look-ahead may have done some: a redo is told by "files in
        # this run" and by the files that reach the engine, not by the count still to do.
        from velmora_engine import cli as tool
        from velmora_engine import runs

        if not keeps_extended_attributes(tmp_path):
            pytest.skip("the file system of the test's folder keeps no extended attributes, which mark a finished run")
        data = tmp_path / "data"
        shutil.copytree(season / "data", data)
        document = tmp_path / "out.json"
        args = ["detect", "--models", str(season / "models"), "--model", "det", str(data), "--output", str(document)]
        assert tool.main([*args, "--format", format_name]) == 0
        if change is not None:
            change(document, data)
        before = document.stat()
        processed = []
        run_batch = runs._run_batch

        def counted(engine, job, batch, encoding=None):
            processed.extend(path for _, path, _, _ in batch)
            return run_batch(engine, job, batch, encoding)

        monkeypatch.setattr(runs, "_run_batch", counted)
        capsys.readouterr()
        assert tool.main([*args, "--format", format_name, *extra]) == code
        said = capsys.readouterr().err
        assert message in said, said
        redone = "files in this run" in said
        assert bool(processed) == redone
        after = document.stat()
        assert ((after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)) != redone
        assert sorted(p.name for p in tmp_path.iterdir()) == ["data", "out.json"]  # no store or lock left
        if redone:  # the new document is marked in turn
            assert tool.main([*args, "--format", format_name, *[a for a in extra if a != "--restart"]]) == 0
            assert "is up to date" in capsys.readouterr().err


def subcommands():
    import argparse

    from velmora_engine import cli as tool

    top = tool.parser()
    (commands,) = [a for a in top._actions if isinstance(a, argparse._SubParsersAction)]
    return top, commands.choices


class TestHelp:
    @pytest.mark.parametrize("name", list(subcommands()[1]))
    def test_every_option_has_help_and_the_help_ends_with_an_example_that_parses(self, name):
        import argparse
        import shlex

        top, commands = subcommands()
        command = commands[name]
        unexplained = [
            a.option_strings or a.dest
            for p in (top, command)
            for a in p._actions
            if not isinstance(a, argparse._SubParsersAction) and (not a.help or a.help == argparse.SUPPRESS)
        ]
        assert unexplained == []
        text = command.format_help().rstrip()
        heading, _, examples = text.rpartition("\nexample")
        assert heading and examples.split("\n")[0] in ("s:", ":"), text
        lines = examples.replace("\\\n", "").split("\n")[1:]
        assert lines and all(line.startswith(f"  velmora-engine-cli {name} ") for line in lines), text
        for line in lines:
            parsed = top.parse_args(shlex.split(line)[1:])  # argparse exits on a line it cannot read
            assert parsed.command == name
        for action in command._actions:
            if "--format" in action.option_strings:  # a help that explains formats explains those offered
                explained = re.findall(r"(?:^|; )([a-z-]+): ", action.help)
                assert explained in ([], list(action.choices)), action.help

    def test_an_option_convert_shares_with_detect_is_the_same_option(self):
        _, commands = subcommands()

        def own(name):  # what each option of the command is, but for those every command words its own way
            return [
                (a.option_strings, a.dest, a.type, a.default, a.metavar, a.const, a.help)
                for a in commands[name]._actions
                if a.option_strings and a.dest not in ("help", "format", "output")
            ]

        detect = own("detect")
        shared = [option for option in own("convert") if any(option[0] == theirs[0] for theirs in detect)]
        assert {"--camtrap-metadata", "--observation-threshold", "--use-file-times"} <= {o[0][0] for o in shared}
        assert shared == [theirs for theirs in detect if theirs in shared]  # alike, in the same order


class TestTaskTable:
    def test_the_rows_are_the_engines_tasks(self):
        from velmora_engine import documents, tasks

        assert list(tasks.TASKS) == list(velmora_engine.PyEngine.batch_tasks())
        for row in tasks.TASKS.values():
            assert row.options <= tasks.OPTIONS, row.name
            assert row.name in documents.FORMATS[row.default_format].carries, row.name
            assert row.command in {c.name for c in tasks.commands()}, row.name
            if row.with_classifier is not None:
                assert tasks.TASKS[row.with_classifier].command == row.name

    # A task row and a format module added to a copy of the package, and nothing else changed.
    TASK_ROW = """
TASKS["sketch"] = TASKS["detect"]._replace(
    name="sketch",
    command="sketch",
    help="sketch the animals of pictures",
    examples=("sketch --models /data/models --model wildlife /data/season2026 --output sketches.txt",),
    options=TASKS["detect"].options - {"classifier"},
    with_classifier=None,
)
"""
    FORMAT_MODULE = """
import json

from ..registry import CoreEncoder, Format, register


def write_lines(out, records, settings, labels, output):
    for file, failure, text, deployment, event in records():
        detections = "failed" if failure is not None else len(json.loads(text)["detections"])
        out.write(f"{file}\\t{detections}\\n")


register(
    Format(
        "lines",
        frozenset({"detect", "pipeline", "sketch"}),
        "a line per picture: its name and its number of detections",
        CoreEncoder("megadet"),
        write_lines,
        None,
    )
)
"""

    def test_a_new_task_row_and_format_module_are_all_a_new_task_and_format_need(self, season, tmp_path):
        package = tmp_path / "copy" / "velmora_engine"
        shutil.copytree(Path(velmora_engine.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__"))
        with open(package / "tasks.py", "a", encoding="utf-8") as f:
            f.write(self.TASK_ROW)
        (package / "documents" / "formats" / "lines.py").write_text(self.FORMAT_MODULE, encoding="utf-8")
        env = {"PYTHONPATH": os.pathsep.join([str(package.parent), os.environ.get("PYTHONPATH", "")])}
        # The copy is no installed package: it finds ONNX Runtime where the installed one does.
        if not os.environ.get("ORT_DYLIB_PATH"):
            runtime = Path(importlib.util.find_spec("onnxruntime").origin).parent / "capi"
            env["ORT_DYLIB_PATH"] = str(max(runtime.glob("libonnxruntime.so*")))

        def copy(*args, check_code=0):
            return cli(*args, cwd=tmp_path, check_code=check_code, env=env)

        assert "sketch the animals of pictures" in copy("--help").stdout
        for command in ("sketch", "detect"):
            text = " ".join(copy(command, "--help").stdout.split())
            assert "lines: a line per picture" in text and "(default megadet)" in text, text
        assert "lines" not in copy("audio", "--help").stdout
        data, models = season / "data", season / "models"
        copy("detect", "--models", models, "--model", "det", data, "--format", "lines", "--output", "run.txt")
        copy("detect", "--models", models, "--model", "det", data, "--output", "run.json")
        images = json.loads((tmp_path / "run.json").read_text())["images"]
        expected = [f"{i['file']}\t{'failed' if i['detections'] is None else len(i['detections'])}" for i in images]
        assert (tmp_path / "run.txt").read_text().splitlines() == expected
        assert any(line.endswith("\tfailed") for line in expected) and len(expected) > 2
        refused = copy(
            "detect",
            "--models",
            models,
            "--model",
            "det",
            data,
            "--format",
            "lines",
            "--shard",
            "1/2",
            "--output",
            "shard.txt",
            check_code=2,
        )
        assert "--format lines cannot be joined from shards" in refused.stderr

    # A package format added to a copy of the package: a folder made from the batch JSON, with an
    # option of its own that it cannot do without.
    PACKAGE_MODULE = """
import json

from ..registry import FORMATS, Format, FormatError, Option, Package, register
from . import megadet  # noqa: F401


def check(options, output):
    if not options["listing_title"].strip():
        raise FormatError("the listing's title is blank")


def write(source, output, options, warn, document=None):
    output.mkdir(exist_ok=True)
    if document is not None:
        source = output / "batch.json"
        document(source)
    images = json.loads(source.read_text(encoding="utf-8"))["images"]
    lines = [options["listing_title"]] + [i["file"] for i in images]
    (output / "list.txt").write_text("\\n".join(lines) + "\\n", encoding="utf-8")
    return f"{len(images)} pictures"


register(
    Format(
        "listing",
        FORMATS["megadet"].carries,
        "a folder with the list of the pictures",
        FORMATS["megadet"].encode,
        None,
        None,
        Package(
            source="megadet",
            noun="picture listing",
            title="a picture listing",
            options=(
                Option("--listing-title", "the list's first line", {"metavar": "TITLE"}, needed="its first line"),
            ),
            check=check,
            check_walked=None,
            written_from=lambda options: {"title": options["listing_title"]},
            write=write,
        ),
    )
)
"""

    def test_a_package_module_is_all_a_new_package_needs(self, season, tmp_path):
        package = tmp_path / "copy" / "velmora_engine"
        shutil.copytree(Path(velmora_engine.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__"))
        (package / "documents" / "formats" / "listing.py").write_text(self.PACKAGE_MODULE, encoding="utf-8")
        env = {"PYTHONPATH": os.pathsep.join([str(package.parent), os.environ.get("PYTHONPATH", "")])}
        if not os.environ.get("ORT_DYLIB_PATH"):
            runtime = Path(importlib.util.find_spec("onnxruntime").origin).parent / "capi"
            env["ORT_DYLIB_PATH"] = str(max(runtime.glob("libonnxruntime.so*")))

        def copy(*args, check_code=0):
            return cli(*args, cwd=tmp_path, check_code=check_code, env=env)

        for command in ("detect", "classify", "convert"):
            text = " ".join(copy(command, "--help").stdout.split())
            assert "listing" in text and "with --format listing: the list's first line" in text, text
        assert "listing" not in copy("audio", "--help").stdout
        run = ["detect", "--models", season / "models", "--model", "det", season / "data"]
        needs = copy(*run, "--format", "listing", "--output", "listed", check_code=2)
        assert "--format listing needs --listing-title TITLE (its first line)" in needs.stderr
        blank = copy(*run, "--format", "listing", "--listing-title", " ", "--output", "listed", check_code=2)
        assert "the listing's title is blank" in blank.stderr
        sharded = copy(
            *run, "--format", "listing", "--listing-title", "x", "--shard", "1/2", "--output", "listed", check_code=2
        )
        assert (
            "cannot be joined from shards; run with --format megadet and convert the merged document" in sharded.stderr
        )
        assert not (tmp_path / "listed").exists()
        made = copy(*run, "--format", "listing", "--listing-title", "Season", "--output", "listed")
        copy(*run, "--output", "run.json")
        files = [i["file"] for i in json.loads((tmp_path / "run.json").read_text())["images"]]
        assert f"picture listing in {tmp_path / 'listed'}: {len(files)} pictures" in made.stderr, made.stderr
        assert (tmp_path / "listed" / "list.txt").read_text().splitlines() == ["Season", *files]
        assert len(files) > 2
        converted = copy("convert", "run.json", "--format", "listing", "--listing-title", "Again", "--output", "again")
        assert "picture listing written to again" in converted.stderr, converted.stderr
        assert (tmp_path / "again" / "list.txt").read_text().splitlines() == ["Again", *files]


class TestModelsCommand:
    @pytest.mark.parametrize(
        "manifest, reason",
        [
            (None, None),
            ("not = [toml", "TOML parse error: at line 1"),
            ("tflite", "Unsupported model format 'tflite'. Only 'onnx' is supported in this version."),
        ],
    )
    def test_models_and_verify_name_the_manifests_that_do_not_load(self, season, tmp_path, manifest, reason):
        folder = tmp_path / "models"
        shutil.copytree(season / "models", folder)
        if manifest is not None:
            (folder / "bad").mkdir()
            text = (folder / "det" / "manifest.toml").read_text()
            text = text.replace('format = "onnx"', 'format = "tflite"') if manifest == "tflite" else manifest
            (folder / "bad" / "manifest.toml").write_text(text)
        listing = cli("models", "--models", folder, cwd=tmp_path)
        verified = cli("verify", "--models", folder, cwd=tmp_path)
        rows = listing.stdout.splitlines()
        assert {tuple(row.split()[:2]) for row in rows[1:3]} == {("det", "detector"), ("colours", "classifier")}
        if manifest is None:
            assert listing.returncode == verified.returncode == 0 and len(rows) == 3, listing.stdout
            return
        assert listing.returncode == verified.returncode == 1, listing.stdout + verified.stdout
        assert rows[3:5] == ["", f"1 entry of {folder} left out:"] and len(rows) == 6, listing.stdout
        assert rows[5].startswith(f"  {folder}/bad/manifest.toml: {reason}"), listing.stdout
        bad = [line for line in verified.stdout.splitlines() if line.startswith("bad ")]
        assert len(bad) == 1 and json.loads(bad[0][4:])["status"] == "error"
        assert json.loads(bad[0][4:])["error"].startswith(reason)
