"""velmora-engine-cli through subprocesses on generated folders: the document, relative paths,
failures, the pipeline's classifications, resume after a kill, shards and merge, exit codes."""
import csv
import io
import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from support import images, models
from support.fixtures import ModelDir
from support.manifests import COLOUR_CLASSIFIER, DETECTOR

ROWS = [[[64, 200, 320, 440, 0.9, 0], [0, 0, 64, 64, 0.003, 1]]]


def cli(*args, cwd, check_code=None, env=None):
    run = subprocess.run([sys.executable, "-m", "velmora_engine", *map(str, args)], cwd=cwd, capture_output=True,
                         text=True, timeout=300, env={**os.environ, **(env or {})})
    if check_code is not None:
        assert run.returncode == check_code, run.stdout + run.stderr
    return run


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    root = tmp_path_factory.mktemp("season")
    model_dir = ModelDir(root / "models")
    model_dir.add("det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)),
                  labels=["animal", "person"])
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
    picture = images.encode(images.photo_like(640, 480, 9), "JPEG")
    for i in range(300):
        (many / f"p{i:04d}.jpg").write_bytes(picture)
    return root


def wait_for_journal_lines(journal, count, process, timeout=60):
    """Waits until the running tool has journaled `count` files: a stop then lands mid-run."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        if journal.exists() and journal.read_text().count("\n") > count:
            return
        time.sleep(0.01)


def without_time(document):
    document["info"].pop("detection_completion_time", None)
    return document


class TestDetect:
    def test_review_document(self, season, tmp_path):
        run = cli("detect", "--models", season / "models", "--model", "det", season / "data", "--output",
                  tmp_path / "out.json", cwd=tmp_path, check_code=0)
        assert "4 files, 1 failed" in run.stderr
        document = json.loads((tmp_path / "out.json").read_text())
        assert [i["file"] for i in document["images"]] == ["cam1/a.JPG", "cam1/sub/b.jpeg", "cam2/broken.jpg",
                                                           "cam2/c.png"]
        broken = document["images"][2]
        assert broken["detections"] is None and broken["failure"].startswith("Failed to decode image")
        for image in (i for i in document["images"] if "failure" not in i):
            assert all(isinstance(d["conf"], float) and d["category"] == "1" for d in image["detections"])
            assert len(image["detections"]) == 1  # the 0.003 detection is below the default 0.005
        assert document["detection_categories"] == {"1": "animal"}
        assert document["info"]["detector"] == "det" and "detection_completion_time" in document["info"]
        assert not (tmp_path / "out.json.journal").exists()

    def test_pipeline_classifications_and_absolute_paths(self, season, tmp_path):
        cli("detect", "--models", season / "models", "--model", "det", "--classifier", "colours", "--absolute-paths",
            season / "data" / "cam1", "--output", tmp_path / "p.json", cwd=tmp_path, check_code=0)
        document = json.loads((tmp_path / "p.json").read_text())
        assert document["images"][0]["file"] == str(season / "data" / "cam1" / "a.JPG")
        detection = document["images"][0]["detections"][0]
        assert detection["category"] == "1"
        [[class_id, confidence]] = detection["classifications"]
        assert document["classification_categories"][class_id] in ("red", "green", "blue")
        assert 0.0 < confidence <= 1.0

    def test_csv_tells_empty_from_failed(self, season, tmp_path):
        cli("detect", "--models", season / "models", "--model", "det", "--threshold", "0.95", season / "data",
            "--format", "csv", "--output", tmp_path / "out.csv", cwd=tmp_path, check_code=0)
        rows = list(csv.DictReader(io.StringIO((tmp_path / "out.csv").read_text())))
        assert [(r["file"], r["status"]) for r in rows] == [("cam1/a.JPG", "empty"), ("cam1/sub/b.jpeg", "empty"),
                                                            ("cam2/broken.jpg", "failed"), ("cam2/c.png", "empty")]

    def test_exit_codes(self, season, tmp_path):
        assert cli("detect", "--models", season / "models", cwd=tmp_path).returncode == 2
        assert cli("detect", "--models", season / "models", "--model", "det", tmp_path / "absent",
                   "--output", tmp_path / "o.json", cwd=tmp_path).returncode == 2
        broken = tmp_path / "only_broken"
        broken.mkdir()
        (broken / "x.jpg").write_text("no")
        assert cli("detect", "--models", season / "models", "--model", "det", broken, "--output",
                   tmp_path / "o.json", cwd=tmp_path).returncode == 1


    def test_visualize_writes_pictures_below_the_output_dir(self, season, tmp_path):
        cli("detect", "--models", season / "models", "--model", "det", season / "data", "--output",
            tmp_path / "o.json", "--visualize", "--output-dir", tmp_path / "viz", cwd=tmp_path, check_code=0)
        written = sorted(str(p.relative_to(tmp_path / "viz")) for p in (tmp_path / "viz").rglob("*_viz.*"))
        assert written == ["cam1/a_viz.jpg", "cam1/sub/b_viz.jpg", "cam2/c_viz.png"]
        assert cli("detect", "--models", season / "models", "--model", "det", season / "data", "--output",
                   tmp_path / "o.json", "--visualize", cwd=tmp_path).returncode == 2


class TestResume:
    def test_kill_at_random_points_then_resume_gives_the_same_document(self, season, tmp_path):
        args = ["detect", "--models", season / "models", "--model", "det", season / "many", "--threads", "1",
                "--quiet"]
        cli(*args, "--output", tmp_path / "whole.json", cwd=tmp_path, check_code=0)
        whole = without_time(json.loads((tmp_path / "whole.json").read_text()))
        rng = random.Random(7)
        output = tmp_path / "resumed.json"
        for _ in range(3):
            process = subprocess.Popen([sys.executable, "-m", "velmora_engine", *map(str, args), "--output",
                                        str(output)], cwd=tmp_path, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            wait_for_journal_lines(tmp_path / "resumed.json.journal", rng.randrange(5, 250), process)
            process.send_signal(signal.SIGKILL)
            process.wait()
            if output.exists():
                break
        cli(*args, "--output", output, cwd=tmp_path, check_code=0)
        assert without_time(json.loads(output.read_text())) == whole

    def test_a_journal_of_other_settings_is_refused(self, season, tmp_path):
        output = tmp_path / "o.json"
        journal = tmp_path / "o.json.journal"
        journal.write_text(json.dumps({"journal": 1, "settings": {"model": "other"}}) + "\n")
        run = cli("detect", "--models", season / "models", "--model", "det", season / "data", "--output", output,
                  cwd=tmp_path)
        assert run.returncode == 2 and "other settings" in run.stderr
        cli("detect", "--models", season / "models", "--model", "det", season / "data", "--output", output,
            "--restart", cwd=tmp_path, check_code=0)

    def test_sigint_flushes_the_journal_and_exits_130(self, season, tmp_path):
        process = subprocess.Popen([sys.executable, "-m", "velmora_engine", "detect", "--models",
                                    str(season / "models"), "--model", "det", str(season / "many"), "--threads", "1",
                                    "--output", str(tmp_path / "o.json")], cwd=tmp_path, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        wait_for_journal_lines(tmp_path / "o.json.journal", 20, process)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
        if process.returncode == 0:
            pytest.skip("the run finished before the signal")
        assert process.returncode == 130, err
        assert "run the same command again to resume" in err
        assert not (tmp_path / "o.json").exists() and (tmp_path / "o.json.journal").exists()


class TestShards:
    def test_shards_merge_into_the_whole(self, season, tmp_path):
        common = ["detect", "--models", season / "models", "--model", "det", season / "data", "--quiet"]
        cli(*common, "--output", tmp_path / "whole.json", cwd=tmp_path, check_code=0)
        for k in (1, 2, 3):
            # the third part holds only the broken picture: nothing processed, exit code 1
            cli(*common, "--shard", f"{k}/3", "--output", tmp_path / f"s{k}.json", cwd=tmp_path,
                check_code=1 if k == 3 else 0)
        cli("merge", *[tmp_path / f"s{k}.json" for k in (1, 2, 3)], "--output", tmp_path / "merged.json",
            cwd=tmp_path, check_code=0)
        merged = without_time(json.loads((tmp_path / "merged.json").read_text()))
        whole = without_time(json.loads((tmp_path / "whole.json").read_text()))
        assert merged["images"] == whole["images"]


class TestTools:
    def test_models_verify_hash(self, season, tmp_path):
        listing = cli("models", "--models", season / "models", cwd=tmp_path, check_code=0).stdout
        assert listing.splitlines()[0].split() == ["id", "type", "default", "version", "description"]
        assert "colours" in listing and "det" in listing
        assert '"no_checksum"' in cli("verify", "--models", season / "models", cwd=tmp_path, check_code=0).stdout
        digest = cli("hash", season / "data" / "cam2" / "notes.txt", cwd=tmp_path, check_code=0).stdout.split()[0]
        import hashlib
        assert digest == hashlib.sha256(b"not a picture").hexdigest()
