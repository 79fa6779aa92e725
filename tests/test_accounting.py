"""Every input file accounted for, and merges of whole shard sets only: the walk counts the files a
command does not read (printed at the start, recorded in the document, the same on a resume),
FIFOs are never opened, a run with nothing to do and a file of the wrong kind given by name are
refused before any work; merge refuses shard sets with parts missing, given twice or of other
runs, unless told --allow-partial."""

import json
import os
import signal

import numpy as np
import pytest
from test_cli import ROWS, cli, start, wait_for_finished

from support import audio, images, models, videos
from support.fixtures import ModelDir
from support.manifests import COLOUR_CLASSIFIER, DETECTOR, SMALL_MEL_DETECTOR
from velmora_engine.inputs import videos_readable

MEL = SMALL_MEL_DETECTOR

# The start of an MP4 file (its "ftyp" box): the tool must leave such files alone by their name.
MP4 = b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom"
VIDEO_EXTENSIONS = (".mp4", ".avi")


def not_read_by(command, counts):
    """The files a command leaves out: detect reads videos where the video extra is installed."""
    if command == "detect" and videos_readable():
        return {k: v for k, v in counts.items() if k not in VIDEO_EXTENSIONS}
    return counts


@pytest.fixture(scope="module")
def field(tmp_path_factory):
    root = tmp_path_factory.mktemp("accounting")
    model_dir = ModelDir(root / "models")
    model_dir.add(
        "det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal", "person"]
    )
    model_dir.add("frogs", MEL, audio.mel_detector(32, scale=0.0, bias=2.0), labels=["frog"])
    for i, rel in enumerate(["cam1/a.jpg", "cam1/b.JPG", "cam2/c.png"]):
        path = root / "data" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        images.write(path, images.photo_like(160, 120, i), fmt="PNG" if rel.endswith("png") else "JPEG")
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
    for rel in ["cam1/clip1.mp4", "cam1/CLIP2.AVI", "cam2/clip3.mp4", "videos/v1.mp4", "videos/v2.MP4"]:
        (root / "data" / rel).parent.mkdir(parents=True, exist_ok=True)
        if videos_readable():  # clips that detect reads
            videos.write(root / "data" / rel, "mjpeg" if rel.endswith("AVI") else "h264", frames=3)
        else:
            (root / "data" / rel).write_bytes(MP4)
    (root / "data" / "cam2" / "notes.txt").write_text("battery changed")
    (root / "data" / "sound").mkdir()
    audio.write_wav(root / "data" / "sound" / "dawn.wav", audio.to_int16(audio.tone(5.0, 16000, seed=1)), 16000)
    # A phone's voice memo: a sound recording in a format the engine does not read.
    (root / "data" / "sound" / "dusk.m4a").write_bytes(b"\0\0\0\x20ftypM4A " + bytes(24))
    # A JPEG under a name that says otherwise: given by name, it is read by what it holds.
    (root / "data" / "named" / "frame.bin").parent.mkdir()
    (root / "data" / "named" / "frame.bin").write_bytes(images.encode(images.photo_like(160, 120, 7), "JPEG"))
    os.mkfifo(root / "fifo.jpg")
    return root


def run(field, tmp_path, command, *inputs, model=None, extra=()):
    model = model or {"audio": "frogs", "classify": "colours"}.get(command, "det")
    output = tmp_path / "out.json"
    args = [command, "--models", field / "models", "--model", model, "--output", output, *extra]
    return cli(*args, *inputs, cwd=field / "data"), output


class TestEveryFileIsAccountedFor:
    @pytest.mark.parametrize(
        "command, inputs, extra, counts",
        [
            ("detect", ["cam1", "cam2"], [], {".mp4": 2, ".avi": 1, ".txt": 1}),
            (
                "detect",
                ["."],
                ["--format", "coco"],
                {".mp4": 4, ".avi": 1, ".bin": 1, ".m4a": 1, ".txt": 1, ".wav": 1},
            ),
            ("detect", ["."], ["--quiet"], {".mp4": 4, ".avi": 1, ".bin": 1, ".m4a": 1, ".txt": 1, ".wav": 1}),
            ("audio", ["sound", "cam2"], [], {".m4a": 1, ".mp4": 1, ".png": 1, ".txt": 1}),
        ],
    )
    def test_skipped_files_are_counted_printed_and_recorded(self, field, tmp_path, command, inputs, extra, counts):
        result, output = run(field, tmp_path, command, *inputs, extra=extra)
        assert result.returncode == 0, result.stderr
        counts = not_read_by(command, counts)
        total = sum(counts.values())
        line = f"skipped {total} file{'s' if total > 1 else ''} that this command does not read: " + ", ".join(
            f"{k} {v}" for k, v in counts.items()
        )
        assert (line in result.stderr.splitlines()) == ("--quiet" not in extra), result.stderr
        info = json.loads(output.read_text())["info"]
        assert info["skipped_files"] == {"total": total, "by_extension": counts}
        assert list(info["skipped_files"]["by_extension"]) == list(counts)  # the most frequent first

    def test_a_fifo_in_a_walked_folder_is_counted_not_opened(self, field, tmp_path):
        folder = tmp_path / "in"
        (folder / "cam").mkdir(parents=True)
        images.write(folder / "cam" / "a.jpg", images.photo_like(160, 120, 1), fmt="JPEG")
        os.mkfifo(folder / "cam" / "pipe.jpg")
        os.symlink(folder / "gone.jpg", folder / "cam" / "link.jpg")
        result, output = run(field, tmp_path, "detect", folder)
        assert result.returncode == 0, result.stderr
        assert "skipped 2 files that this command does not read: (FIFO) 1, (broken link) 1" in result.stderr
        assert f"skipping {folder / 'cam' / 'pipe.jpg'}: a FIFO, not a regular file" in result.stderr
        document = json.loads(output.read_text())
        assert [image["file"] for image in document["images"]] == ["cam/a.jpg"]
        assert document["info"]["skipped_files"]["by_extension"] == {"(FIFO)": 1, "(broken link)": 1}

    def test_macos_metadata_beside_the_pictures_is_counted_not_read(self, field, tmp_path):
        # A card copied on a Mac: "._NAME" AppleDouble files beside the pictures; a picture that
        # happens to be named so is still read.
        folder = tmp_path / "card"
        folder.mkdir()
        images.write(folder / "a.jpg", images.photo_like(160, 120, 1), fmt="JPEG")
        images.write(folder / "._b.jpg", images.photo_like(160, 120, 2), fmt="JPEG")
        (folder / "._a.jpg").write_bytes(b"\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        " + bytes(32))
        result, output = run(field, tmp_path, "detect", folder)
        assert result.returncode == 0, result.stderr
        assert "skipped 1 file that this command does not read: (macOS metadata) 1" in result.stderr
        document = json.loads(output.read_text())
        assert sorted(image["file"] for image in document["images"]) == ["._b.jpg", "a.jpg"]
        assert all("failure" not in image for image in document["images"])

    def test_the_count_of_a_resumed_run_is_the_one_it_started_with(self, field, tmp_path):
        folder = tmp_path / "many"
        folder.mkdir()
        picture = images.encode(images.photo_like(1024, 768, 9), "JPEG")
        for i in range(300):
            (folder / f"p{i:04d}.jpg").write_bytes(picture)
        (folder / "readme.txt").write_text("season 1")
        output = tmp_path / "out.json"
        args = ["detect", "--models", field / "models", "--model", "det", folder, "--output", output]
        process = start(*args, "--threads", "1", cwd=tmp_path)
        wait_for_finished(tmp_path / "out.json.run", 5, process)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
        assert process.returncode == 130, err
        assert "skipped 1 file that this command does not read: .txt 1" in err
        (folder / "added.mp4").write_bytes(MP4)  # after the start: not part of the run
        resumed = cli(*args, cwd=tmp_path, check_code=0)
        assert "skipped 1 file that this command does not read: .txt 1" in resumed.stderr
        info = json.loads(output.read_text())["info"]
        assert info["skipped_files"] == {"total": 1, "by_extension": {".txt": 1}}

    @pytest.mark.parametrize(
        "command, inputs, message",
        [
            (
                "classify",
                ["videos"],
                "nothing to do: no file that classify reads (.jpg, .jpeg, .png) in videos; "
                "skipped 2 files that this command does not read: .mp4 2",
            ),
            (
                "audio",
                ["cam1", "cam2"],
                "nothing to do: no file that audio reads (.wav, .flac, .ogg, .oga, .opus, .mp3, .aif, .aiff, .aifc, "
                ".rf64) in cam1, cam2; "
                "skipped 7 files that this command does not read: .jpg 2, .mp4 2, .avi 1, .png 1, .txt 1",
            ),
            (
                "classify",
                ["cam1/clip1.mp4"],
                "cam1/clip1.mp4 is a video (.mp4), which classify does not read; it reads .jpg, .jpeg, .png",
            ),
            (
                "classify",
                ["cam1", "cam1/CLIP2.AVI"],
                "cam1/CLIP2.AVI is a video (.avi), which classify does not read; it reads .jpg, .jpeg, .png",
            ),
            (
                "audio",
                ["cam2/notes.txt"],
                "cam2/notes.txt is a text file (.txt), which audio does not read; it reads .wav, .flac, .ogg, .oga, "
                ".opus, .mp3, .aif, .aiff, .aifc, .rf64",
            ),
            ("audio", ["sound/dusk.m4a"], "sound/dusk.m4a is a sound recording (.m4a), which audio does not read"),
            (
                "classify",
                ["sound/dawn.wav"],
                "sound/dawn.wav is a sound recording (.wav), which classify does not read",
            ),
            ("detect", ["../fifo.jpg"], "../fifo.jpg is a FIFO, not a file or folder that detect can read"),
        ],
    )
    def test_nothing_to_read_is_refused_before_any_work(self, field, tmp_path, command, inputs, message):
        result, _ = run(field, tmp_path, command, *inputs)
        assert result.returncode == 2, result.stderr
        assert message in result.stderr
        assert list(tmp_path.iterdir()) == []  # no document, no store, no lock

    def test_a_file_named_by_hand_is_read_by_what_it_holds(self, field, tmp_path):
        result, output = run(field, tmp_path, "detect", "named/frame.bin", "cam1/a.jpg")
        assert result.returncode == 0, result.stderr
        images_ = json.loads(output.read_text())["images"]
        assert [(i["file"], len(i["detections"])) for i in images_] == [("cam1/a.jpg", 1), ("named/frame.bin", 1)]


@pytest.fixture(scope="module")
def shards(field, tmp_path_factory):
    """The three shards of a run in two formats, a shard of another run, the whole run."""
    folder = tmp_path_factory.mktemp("shards")

    def shard(name, format_name, *extra):
        output = folder / name
        args = ["detect", "--models", field / "models", "--model", "det", "cam1", "cam2", "--quiet"]
        cli(*args, "--format", format_name, "--output", output, *extra, cwd=field / "data", check_code=0)
        return output

    made = {
        f"{k}.{f}": shard(f"s{k}.{f}", "megadet" if f == "json" else f, "--shard", f"{k}/3")
        for k in (1, 2, 3)
        for f in ("json", "coco")
    }
    made["other"] = shard("other.json", "megadet", "--shard", "3/3", "--threshold", "0.6")
    made["whole"] = shard("whole.json", "megadet")
    # Documents of a tool that did not record shards: neither K/N nor the run's identity.
    for k in (1, 2):
        document = json.loads(made[f"{k}.json"].read_text())
        del document["info"]["shard"], document["info"]["run_id"]
        made[f"old{k}"] = folder / f"old{k}.json"
        made[f"old{k}"].write_text(json.dumps(document))
    return made


class TestMergeTakesWholeShardSets:
    @pytest.mark.parametrize(
        "parts, extra, code, message, missing",
        [
            (["1.json", "2.json"], [], 2, "shard 3/3 is missing: the run has 3 shards and 2 are given", None),
            (["1.coco", "3.coco"], [], 2, "shard 2/3 is missing", None),
            (["1.json", "2.json"], ["--allow-partial"], 0, "--allow-partial: shard 3/3 is missing", ["3/3"]),
            (["2.coco"], ["--allow-partial"], 0, "--allow-partial: shards 1/3, 3/3 are missing", ["1/3", "3/3"]),
            (["1.json", "2.json", "other"], ["--allow-partial"], 2, "is not a shard of the same run as", None),
            (["1.json", "2.json", "whole"], [], 2, "it records no shard", None),
            (["1.json", "2.json", "2.json", "3.json"], [], 2, "shard 2/3 is in more than one part", None),
            (["3.json", "1.json", "2.json"], [], 0, None, None),
            (["old1", "old2"], [], 0, None, None),
        ],
    )
    def test_a_set_with_parts_missing_is_refused_unless_allowed(
        self, shards, tmp_path, parts, extra, code, message, missing
    ):
        coco = parts[0].endswith(".coco")
        merged = tmp_path / "merged.json"
        args = ["merge", *[shards[p] for p in parts], *extra, *(["--format", "coco"] if coco else [])]
        result = cli(*args, "--output", merged, cwd=tmp_path)
        assert result.returncode == code, result.stderr
        assert (message in result.stderr) if message else result.stderr == "", result.stderr
        if code != 0:
            assert not merged.exists()
            return
        document = json.loads(merged.read_text())
        name = "file_name" if coco else "file"
        given = [r[name] for p in parts for r in json.loads(shards[p].read_text())["images"]]
        assert sorted(r[name] for r in document["images"]) == sorted(given)
        assert "shard" not in document["info"]
        assert document["info"].get("missing_shards") == missing

    def test_a_whole_set_merges_into_the_whole_run(self, shards, tmp_path):
        merged = tmp_path / "merged.json"
        cli("merge", *[shards[f"{k}.json"] for k in (1, 2, 3)], "--output", merged, cwd=tmp_path, check_code=0)
        document, whole = (json.loads(p.read_text()) for p in (merged, shards["whole"]))
        for d in (document, whole):
            d["info"].pop("detection_completion_time")
        assert document == whole  # the run's identity and its skipped files included
        shard_info = json.loads(shards["2.json"].read_text())["info"]
        assert shard_info["shard"] == "2/3" and shard_info["run_id"] == whole["info"]["run_id"]
        assert shard_info["skipped_files"] == whole["info"]["skipped_files"]
