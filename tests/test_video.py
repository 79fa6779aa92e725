"""Camera-trap videos: frames sampled by the video's own timestamps, analysed from memory through a
picture's preprocessing, one record per video in every format, damaged videos as failures, and a
run that survives kill -9 in the middle of a video. The videos are made by PyAV itself; the
detector finds the bright square that moves across them."""

import csv
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image
from pycocotools.coco import COCO
from test_cli import finished_in_store, wait_for_finished, without_time
from test_documents import read_megadet

import velmora_engine as ve
from support import images, manifests, models, videos
from support.fixtures import ModelDir

av = pytest.importorskip("av", reason="the video extra (PyAV) is part of the test requirements")

from velmora_engine import video  # noqa: E402

INPUT = 160  # the detector's square input: a 160 x 96 frame is letterboxed into it

# (name, codec, how it is made): a table over the containers and codecs camera traps write.
CLIPS = {
    "h264.mp4": ("h264", {"frames": 30, "rate": 10}),
    "mjpeg.avi": ("mjpeg", {"frames": 25, "rate": 5}),
    "h264.mkv": ("h264", {"frames": 24, "rate": 8}),
    # A variable frame rate: the frames come at uneven times, in a millisecond time base.
    "vfr.mp4": ("h264", {"rate": 1000, "times_s": [0, 0.1, 0.35, 0.9, 1.05, 1.5, 2.2, 2.25, 3.0, 3.9, 4.01]}),
    "hevc.mp4": ("hevc", {"frames": 30, "rate": 10}),
    "hevc.mov": ("hevc", {"frames": 20, "rate": 5}),
    # Groups of pictures shorter than the sampling's interval, closed (of which only those that hold
    # a sampled frame need decoding), with B-frames, and open (whose leading pictures need the group
    # before).
    "gop4.mp4": ("h264", {"frames": 40, "rate": 10, "options": {"g": "4", "keyint_min": "4"}}),
    "bframes.mkv": ("h264", {"frames": 40, "rate": 10, "options": {"preset": "fast", "g": "6", "bf": "2"}}),
    "opengop.mp4": (
        "hevc",
        {"frames": 40, "rate": 10, "options": {"x265-params": "log-level=error:keyint=6:open-gop=1:bframes=3"}},
    ),
}
# The clips PyAV can make here: a codec whose encoder its FFmpeg lacks is left out, said so.
MADE = [name for name, (codec, _) in CLIPS.items() if not videos.encoder_missing(codec)]
CLIP_CASES = [
    pytest.param(
        name, marks=pytest.mark.skipif(bool(videos.encoder_missing(codec)), reason=str(videos.encoder_missing(codec)))
    )
    for name, (codec, _) in CLIPS.items()
]


def run_tool(*args, cwd, code=0, env=None):
    run = subprocess.run(
        [sys.executable, "-m", "velmora_engine", *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, **(env or {})},
    )
    assert run.returncode == code, run.stdout + run.stderr
    return run


def expected_sample(times, every_s=None, every_frame=None, max_frames=None):
    """The frames a sampling takes, worked out from the frame times alone: for each multiple k x N of
    the interval, the first frame at or after it (the first frame always)."""
    if every_frame:
        taken = list(range(0, len(times), every_frame))
    else:
        taken, k = [], 0
        while k * every_s <= times[-1] + 1e-9:
            at = next((n for n, t in enumerate(times) if t >= k * every_s - 1e-9), None)
            if at is not None and at not in taken:
                taken.append(at)
            k += 1
    return taken[:max_frames] if max_frames else taken


def square_box(number):
    """The square's box in frame `number`, normalised [x_min, y_min, x_max, y_max]."""
    x, y = videos.square_at(number)
    return [
        x / videos.WIDTH,
        y / videos.HEIGHT,
        (x + videos.SQUARE) / videos.WIDTH,
        (y + videos.SQUARE) / videos.HEIGHT,
    ]


@pytest.fixture(scope="module")
def field(tmp_path_factory):
    root = tmp_path_factory.mktemp("video")
    model_dir = ModelDir(root / "models")
    sections = manifests.variant(manifests.DETECTOR, {"preprocessing.input_size": [INPUT, INPUT], "model.id": "square"})
    model_dir.add("square", sections, models.bright_square_locator((INPUT, INPUT)), labels=["animal", "person"])
    model_dir.add(
        "colours",
        manifests.COLOUR_CLASSIFIER,
        models.colour_classifier((32, 32)),
        labels=["red", "green", "blue"],
    )
    clips = root / "clips"
    clips.mkdir()
    for name in MADE:
        codec, made = CLIPS[name]
        videos.write(clips / name, codec, **made)
    return root


def analyse_args(field, *inputs):
    return ["detect", "--models", field / "models", "--model", "square", *inputs, "--quiet"]


class TestSampling:
    @pytest.mark.parametrize(
        "sampling",
        [{"every_s": 1.0}, {"every_s": 0.5}, {"every_s": 2.5}, {"every_frame": 3}, {"every_s": 1.0, "max_frames": 2}],
        ids=["1s", "0.5s", "2.5s", "every-3rd", "capped"],
    )
    @pytest.mark.parametrize("name", CLIP_CASES)
    def test_frames_are_taken_at_the_stated_times(self, field, name, sampling):
        path = field / "clips" / name
        times = videos.frame_times(path)
        got = list(video.frames(str(path), video.Sampling(**{"every_s": 1.0, **sampling})))
        want = expected_sample(times, **sampling)
        assert [f.number for f in got] == want
        assert [f.time_s for f in got] == pytest.approx([times[n] for n in want], abs=1e-9)
        every = videos.every_frame(path)  # the same pixels as a decoding of every frame
        assert all(np.array_equal(f.rgb.to_ndarray(), every[f.number]) for f in got)

    @pytest.mark.parametrize("name", CLIP_CASES)
    def test_the_record_of_a_video_holds_its_sampled_frames_and_their_detections(self, field, tmp_path, name):
        output = tmp_path / "out.json"
        run_tool(*analyse_args(field, field / "clips" / name), "--output", output, cwd=tmp_path)
        record = read_megadet(output, "detect")[name]  # the tests' reader of the batch JSON
        times = videos.frame_times(field / "clips" / name)
        want = expected_sample(times, every_s=1.0)
        assert record["frames_processed"] == want
        assert record["frame_times_s"] == pytest.approx([times[n] for n in want], abs=1e-3)
        assert [d["frame_number"] for d in record["detections"]] == want  # the square is in every frame
        for d in record["detections"]:
            x, y, w, h = d["bbox"]
            assert [x, y, x + w, y + h] == pytest.approx(square_box(d["frame_number"]), abs=0.02)
            assert d["frame_time_s"] == pytest.approx(times[d["frame_number"]], abs=1e-3)
        assert record["max_detection_conf"] == 1.0 and (record["width"], record["height"]) == (160, 96)
        if "times_s" in CLIPS[name][1]:  # the average rate of a variable one
            assert record["frame_rate"] == pytest.approx((len(times) - 1) / times[-1], rel=0.2)
        else:
            assert record["frame_rate"] == CLIPS[name][1]["rate"]


def shown(pixels, rotation, hflip):
    """A frame as a player shows it: turned `rotation` degrees counterclockwise, then mirrored."""
    turned = np.rot90(pixels, k=(rotation // 90) % 4)
    return np.fliplr(turned) if hflip else turned


def bright_box(pixels):
    rows, columns = np.nonzero(pixels[..., 0] > 128)
    height, width = pixels.shape[:2]
    return [columns.min() / width, rows.min() / height, (columns.max() + 1) / width, (rows.max() + 1) / height]


# (degrees counterclockwise, mirrored): the display matrices of cameras and phones held otherwise.
TURNS = [(90, False), (-90, False), (180, False), (90, True), (0, True)]


@pytest.mark.parametrize("rotation, hflip", TURNS, ids=[f"{r}{' mirrored' if m else ''}" for r, m in TURNS])
def test_a_turned_video_is_analysed_as_it_is_displayed(field, tmp_path, rotation, hflip):
    path = videos.write(tmp_path / "turned.mp4", frames=12, rate=10, rotation=rotation, hflip=hflip)
    output = tmp_path / "out.json"
    run_tool(*analyse_args(field, path), "--output", output, cwd=tmp_path)
    record = read_megadet(output, "detect")["turned.mp4"]
    displayed = [shown(videos.picture(n), rotation, hflip) for n in record["frames_processed"]]
    assert (record["width"], record["height"]) == (displayed[0].shape[1], displayed[0].shape[0])
    assert [d["frame_number"] for d in record["detections"]] == record["frames_processed"] == [0, 10]
    for d, pixels in zip(record["detections"], displayed):
        x, y, w, h = d["bbox"]
        assert [x, y, x + w, y + h] == pytest.approx(bright_box(pixels), abs=0.02)


class TestFramesFromMemory:
    def test_a_frame_gives_the_result_of_the_same_pixels_as_a_picture_file(self, field, tmp_path, make_engine):
        engine = make_engine(field / "models")
        pixels = videos.picture(7)
        path = images.write(tmp_path / "frame.png", pixels)
        padded = np.zeros((videos.HEIGHT, videos.WIDTH * 3 + 5), np.uint8)  # rows 5 bytes apart more
        padded[:, : videos.WIDTH * 3] = pixels.reshape(videos.HEIGHT, -1)
        from_file = ve.results.as_dict(engine.detect([str(path)], "square")[0])
        for frame in (
            pixels,
            (pixels.tobytes(), videos.WIDTH, videos.HEIGHT),
            (padded, videos.WIDTH, videos.HEIGHT, padded.shape[1]),
        ):
            from_memory = ve.results.as_dict(engine.process_frames("detect", [frame], "square")[0])
            assert from_memory["detections"] == from_file["detections"]
            assert from_memory["image_size"] == [videos.WIDTH, videos.HEIGHT]
        pipeline = engine.process_frames("pipeline", [pixels], "square", classifier="colours")[0]
        assert pipeline.detections[0].classification is not None

    @pytest.mark.parametrize(
        "frame, error, text",
        [
            (np.zeros((8, 8, 3), np.uint8)[:, ::2], TypeError, "frame 0: a frame must be a C-contiguous array"),
            (np.zeros((8, 8, 4), np.uint8), TypeError, "frame 0: a frame array must be height x width x 3"),
            (np.zeros((8, 8, 3), np.float32), TypeError, "frame 0: a frame array must be height x width x 3"),
            ((b"123", 8, 8), ve.VelmoraEngineError, "frame 0: Failed to decode image: Raw buffer too small"),
            ((bytes(8 * 8 * 3), 8, 8, 10), ve.VelmoraEngineError, "frame 0: Invalid stride"),
        ],
    )
    def test_a_frame_that_cannot_be_read_names_itself(self, field, make_engine, frame, error, text):
        engine = make_engine(field / "models")
        with pytest.raises(error, match=text.replace("(", r"\(")):
            engine.process_frames("detect", [frame], "square")


def with_capture_time(path, taken):
    exif = Image.Exif()
    exif.get_ifd(0x8769)[0x9003] = taken  # DateTimeOriginal
    Image.fromarray(videos.picture(0)).save(path, quality=95, exif=exif)


@pytest.fixture(scope="module")
def card(field):
    """A card of one camera: a picture, then a clip 20 s later (the same visit), and a clip an hour on."""
    folder = field / "card"
    folder.mkdir()
    with_capture_time(folder / "IMG_0001.JPG", "2024:05:01 06:12:00")
    videos.write(folder / "CLIP_0002.MP4", frames=20, rate=10, creation_time="2024-05-01T06:12:20.000000Z")
    videos.write(folder / "CLIP_0003.AVI", "mjpeg", frames=15, rate=5, creation_time="2024-05-01T07:30:00.000000Z")
    return folder


class TestMixedFolders:
    def test_pictures_and_videos_share_events_and_every_format_carries_the_frames(self, field, card, tmp_path):
        out = {f: tmp_path / f"out.{f}" for f in ("megadet", "csv", "coco")}
        for name, path in out.items():
            run_tool(*analyse_args(field, card), "--format", name, "--output", path, cwd=tmp_path)
        records = read_megadet(out["megadet"], "detect")
        assert records["IMG_0001.JPG"]["event"] == records["CLIP_0002.MP4"]["event"] == ".#1"
        assert records["CLIP_0003.AVI"]["event"] == ".#2"
        assert records["CLIP_0002.MP4"]["frames_processed"] == [0, 10]
        assert records["CLIP_0002.MP4"]["datetime"] == "2024-05-01T06:12:20+00:00"  # UTC, as MP4 keeps it

        with open(out["csv"], newline="") as f:
            rows = list(csv.DictReader(f))
        assert [(r["file"], r["frame_number"], r["frame_time_s"]) for r in rows] == [
            ("CLIP_0002.MP4", "0", "0.0"),
            ("CLIP_0002.MP4", "10", "1.0"),
            ("CLIP_0003.AVI", "0", "0.0"),
            ("CLIP_0003.AVI", "5", "1.0"),
            ("CLIP_0003.AVI", "10", "2.0"),
            ("IMG_0001.JPG", "", ""),
        ]
        assert float(rows[1]["x_min"]) == pytest.approx(square_box(10)[0], abs=0.02)

        coco = COCO(str(out["coco"]))
        names = sorted(image["file_name"] for image in coco.loadImgs(coco.getImgIds()))
        assert names == [
            "CLIP_0002.MP4/frame000000",
            "CLIP_0002.MP4/frame000010",
            "CLIP_0003.AVI/frame000000",
            "CLIP_0003.AVI/frame000005",
            "CLIP_0003.AVI/frame000010",
            "IMG_0001.JPG",
        ]
        document = json.loads(out["coco"].read_text())
        assert [v["file_name"] for v in document["videos"]] == ["CLIP_0002.MP4", "CLIP_0003.AVI"]
        framed = [i for i in document["images"] if "video_id" in i]
        assert all(len(coco.getAnnIds(imgIds=i["id"])) == 1 for i in framed)

    def test_visualize_draws_the_sampled_frames_with_detections(self, field, card, tmp_path):
        drawings = tmp_path / "drawn"
        run_tool(
            *analyse_args(field, card / "CLIP_0002.MP4"),
            "--output", tmp_path / "o.json", "--visualize", "--output-dir", drawings,
            cwd=tmp_path,
        )  # fmt: skip
        drawn = sorted(p.name for p in drawings.iterdir())
        assert drawn == ["CLIP_0002_frame000000_viz.jpg", "CLIP_0002_frame000010_viz.jpg"]
        with Image.open(drawings / drawn[1]) as picture:
            assert picture.size == (videos.WIDTH, videos.HEIGHT)

    def test_a_classifier_labels_each_frame_and_the_video(self, field, card, tmp_path):
        output = tmp_path / "o.json"
        run_tool(
            *analyse_args(field, card / "CLIP_0002.MP4"),
            "--classifier", "colours", "--classification-threshold", "0.5", "--output", output,
            cwd=tmp_path,
        )  # fmt: skip
        document = json.loads(output.read_text())
        record = document["images"][0]
        classes = [d["classifications"][0] for d in record["detections"]]
        assert len(classes) == 2
        best = max(classes, key=lambda pair: pair[1])
        assert record["video_classifications"] == [best]
        assert document["classification_categories"][best[0]] in ("red", "green", "blue")


# What of each format a converted document must share with the run's own document in that format:
# (what must be equal, the numbers that may differ in their last digit).
def csv_rows(path):
    """A table's rows, their boxes apart: a box read back from the batch JSON's width and height,
    each rounded, may differ in its last digit, for a picture as for a frame."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return rows, [float(row.pop(k) or "nan") for row in rows for k in ("x_min", "y_min", "x_max", "y_max")]


def without_info(path):
    return {k: v for k, v in json.loads(path.read_text()).items() if k != "info"}, []


CONVERTED = {"csv": csv_rows, "coco": without_info, "megadet": without_info}


@pytest.mark.parametrize("name", list(CONVERTED))
def test_convert_of_a_document_with_videos_keeps_their_frames(field, card, tmp_path, name):
    args = [*analyse_args(field, card), "--classifier", "colours", "--every", "0.5"]
    source, direct, converted = tmp_path / "source.json", tmp_path / f"direct.{name}", tmp_path / f"converted.{name}"
    run_tool(*args, "--output", source, cwd=tmp_path)
    run_tool(*args, "--format", name, "--output", direct, cwd=tmp_path)
    extra = []
    if name == "megadet":  # the batch JSON is rewritten only with thresholds: these keep every detection
        (tmp_path / "thresholds.json").write_text(json.dumps({"thresholds": {"animal": 0.5}}))
        extra = ["--thresholds", tmp_path / "thresholds.json"]
    run_tool("convert", source, "--format", name, "--output", converted, *extra, cwd=tmp_path)
    (same, numbers), (want_same, want_numbers) = CONVERTED[name](converted), CONVERTED[name](direct)
    assert same == want_same and numbers == pytest.approx(want_numbers, abs=1e-4, nan_ok=True)


@pytest.fixture(scope="module")
def damaged(field):
    folder = field / "damaged"
    folder.mkdir()
    videos.truncate(videos.write(folder / "cut.avi", "mjpeg", frames=40, rate=10), 0.5)
    videos.truncate(videos.write(folder / "cut.mp4", frames=40, rate=10), 0.5)  # its index is at the end
    (folder / "noise.mp4").write_bytes(b"\x00\x00\x00\x18ftypmp42" + os.urandom(4000))
    videos.write(folder / "whole.mkv", frames=12, rate=10)
    return folder


class TestDamagedVideos:
    @pytest.mark.parametrize("keep", [False, True], ids=["failures", "kept"])
    def test_a_damaged_video_is_its_own_failure_and_the_run_goes_on(self, field, damaged, tmp_path, keep):
        output = tmp_path / "o.json"
        extra = ["--keep-partial-videos"] if keep else []
        run = run_tool(*analyse_args(field, damaged), *extra, "--output", output, cwd=tmp_path)
        assert "Traceback" not in run.stderr
        records = read_megadet(output, "detect")
        assert records["whole.mkv"]["frames_processed"] == [0, 10]
        assert "moov" in records["cut.mp4"]["failure"] or "cannot open" in records["cut.mp4"]["failure"]
        assert records["noise.mp4"]["failure"].startswith("cannot open the video")
        cut = records["cut.avi"]
        if keep:
            assert cut["frames_processed"] and cut["frames_processed"][0] == 0
            assert max(cut["frames_processed"]) < 40 and "video_failure" in cut
        else:
            assert cut["detections"] is None and ("ends early" in cut["failure"] or "decoding" in cut["failure"])


class TestWithoutTheExtra:
    # The tool in a process where PyAV cannot be imported, as when the video extra is not installed.
    BLOCKED = "import sys; sys.modules['av'] = None; from velmora_engine.cli import main; sys.exit(main())"

    def test_videos_are_counted_as_skipped_with_the_extra_named(self, field, card, tmp_path):
        run = subprocess.run(
            [
                sys.executable,
                "-c",
                self.BLOCKED,
                *map(str, analyse_args(field, card)[:-1]),
                "--output",
                tmp_path / "o.json",
            ],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert run.returncode == 0, run.stderr
        assert "skipped 2 files that this command does not read: .avi 1, .mp4 1" in run.stderr
        assert "pip install 'velmora_engine[video]'" in run.stderr
        document = json.loads((tmp_path / "o.json").read_text())
        assert [i["file"] for i in document["images"]] == ["IMG_0001.JPG"]
        assert document["info"]["skipped_files"]["total"] == 2

        only_clips = subprocess.run(
            [sys.executable, "-c", self.BLOCKED, *map(str, analyse_args(field, field / "clips")), "--output",
             tmp_path / "p.json"],
            capture_output=True, text=True, timeout=300,
        )  # fmt: skip
        assert only_clips.returncode == 2
        assert "nothing to do" in only_clips.stderr and "velmora_engine[video]" in only_clips.stderr


def test_a_run_killed_while_a_long_video_is_in_flight_resumes_to_the_uninterrupted_document(field, tmp_path):
    folder = field / "long"
    folder.mkdir()
    for i in range(4):  # every frame of each analysed: a video lasts a while
        videos.write(folder / f"clip{i}.mp4", frames=240, rate=24, width=640, height=384,
                     pixels=lambda n: np.kron(videos.picture(n), np.ones((4, 4, 1), np.uint8)))  # fmt: skip
    args = [*analyse_args(field, folder), "--every-frame", "1", "--threads", "1"]
    whole = tmp_path / "whole.json"
    run_tool(*args, "--output", whole, cwd=tmp_path)
    output, store = tmp_path / "o.json", tmp_path / "o.json.run"
    process = subprocess.Popen(
        [sys.executable, "-m", "velmora_engine", *map(str, args), "--output", str(output)],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    wait_for_finished(store, 1, process)
    process.send_signal(signal.SIGKILL)
    process.wait()
    assert not output.exists() and 1 <= finished_in_store(store) < 4
    run_tool(*args, "--output", output, cwd=tmp_path)
    assert without_time(json.loads(output.read_text())) == without_time(json.loads(whole.read_text()))


def test_shards_split_a_run_by_video(field, tmp_path):
    whole = tmp_path / "whole.json"
    run_tool(*analyse_args(field, field / "clips"), "--output", whole, cwd=tmp_path)
    parts = []
    for k in (1, 2):
        parts.append(tmp_path / f"part{k}.json")
        run_tool(*analyse_args(field, field / "clips"), "--shard", f"{k}/2", "--output", parts[-1], cwd=tmp_path)
        assert 0 < len(json.loads(parts[-1].read_text())["images"]) < len(MADE)
    run_tool("merge", *parts, "--output", tmp_path / "merged.json", cwd=tmp_path)
    merged = json.loads((tmp_path / "merged.json").read_text())
    assert {i["file"]: i for i in merged["images"]} == {i["file"]: i for i in json.loads(whole.read_text())["images"]}
