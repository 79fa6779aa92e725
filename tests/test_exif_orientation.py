"""EXIF orientation: the command-line tool analyses, crops and draws each picture as it is displayed
(by default; --exif-orientation ignore takes the pixels as stored), with the setting in the run's
settings and document; the library's calls keep the stored pixels. Checked against the same
pictures turned by hand and saved without the tag, with detectors whose boxes follow the pixels."""

import json

import numpy as np
import pytest
from PIL import Image
from test_cli import cli

import velmora_engine as ve
from support import models
from support.fixtures import ModelDir
from support.manifests import CLASSIFIER, COLOUR_CLASSIFIER, HEATMAP, variant

# The stored picture, 64 x 40: green on the left, blue on the right, two bright red points that the
# detectors find (their red channel is the heatmap), each with a box of 16 x 16 pixels around it.
# A crop taken from the stored pixels at a displayed box's place would land in the other colour.
WIDTH, HEIGHT = 64, 40
POINTS = [(12, 8), (50, 30)]

# Each orientation's displayed picture, turned by numpy rather than by the engine's placement.
BY_HAND = {
    2: lambda a: a[:, ::-1],
    3: lambda a: np.rot90(a, 2),
    4: lambda a: a[::-1],
    5: lambda a: a.transpose(1, 0, 2),
    6: lambda a: np.rot90(a, -1),
    7: lambda a: np.rot90(a, -1)[::-1],
    8: lambda a: np.rot90(a, 1),
}


def stored_picture():
    pixels = np.zeros((HEIGHT, WIDTH, 3), np.uint8)
    pixels[:, : WIDTH // 2, 1] = 200
    pixels[:, WIDTH // 2 :, 2] = 200
    for x, y in POINTS:
        pixels[y, x] = [255, 0, 0]
    return pixels


def save(path, pixels, orientation=None):
    """A PNG (lossless, so the turned copies hold exactly the same pixels), tagged when asked."""
    image = Image.fromarray(np.ascontiguousarray(pixels))
    if orientation is None:
        image.save(path)
    else:
        exif = Image.Exif()
        exif[0x0112] = orientation
        image.save(path, exif=exif.tobytes())
    return str(path)


def spots(strategy):
    """A detector of the picture's red points: single-shot on 64 x 64, or tiled in 64 x 64 tiles."""
    changes = {
        "preprocessing.input_size": [64, 64],
        "inference.tile_size": [64, 64],
        "inference.tile_overlap": 8,
        "postprocessing.peak_threshold": 0.8,  # above the letterbox's grey padding
        "postprocessing.point_to_box_half_size": 8,
    }
    if strategy == "single":
        changes.update({"inference.strategy": "single", "model.subtype": "standard"})
    return variant(HEATMAP, changes)


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    """The plain picture, a tagged copy and a turned-by-hand copy for every orientation, in one folder."""
    root = tmp_path_factory.mktemp("orientation")
    model_dir = ModelDir(root / "models")
    model_dir.add("spots", spots("single"), models.heatmap_from_input((64, 64)), labels=["animal"])
    model_dir.add("spots-tiled", spots("tiled"), models.heatmap_from_input((64, 64)), labels=["animal"])
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
    # Whose classes are the pixels of its 8 x 8 input: the top ones say where the picture is bright.
    pixels = variant(CLASSIFIER, {"preprocessing.input_size": [8, 8], "preprocessing.normalization": "unit"})
    model_dir.add("pixels", pixels, models.pixels_as_logits((8, 8)))
    folder = root / "data"
    folder.mkdir()
    stored = stored_picture()
    save(folder / "plain.png", stored)
    for code, turn in BY_HAND.items():
        tagged = save(folder / f"tagged{code}.png", stored, code)
        assert ve.capture_metadata(tagged)["orientation"] == code
        save(folder / f"turned{code}.png", turn(stored))
    return root


def run_tool(pictures, tmp_path, command, model, classifier, *extra):
    args = [command, "--models", pictures / "models", "--model", model, pictures / "data"]
    if classifier:
        args += ["--classifier", classifier]
    output = tmp_path / "out.json"
    cli(*args, "--output", output, *extra, cwd=tmp_path, check_code=0)
    document = json.loads(output.read_text())
    results = "classifications" if command == "classify" else "detections"
    seen = {
        image["file"]: (image["width"], image["height"], json.dumps(image[results], sort_keys=True))
        for image in document["images"]
    }
    return document, seen


# The detector and classifier of each run: a pipeline whose crops are classified by their colour,
# tiled detection, and classification of the whole picture.
TOOL_RUNS = [("detect", "spots", "colours"), ("detect", "spots-tiled", None), ("classify", "pixels", None)]


class TestTheToolAppliesOrientation:
    @pytest.mark.parametrize("command, model, classifier", TOOL_RUNS)
    def test_boxes_sizes_crops_and_drawings_are_in_the_displayed_frame(
        self, pictures, tmp_path, command, model, classifier
    ):
        drawn_into = tmp_path / "v"
        document, seen = run_tool(
            pictures, tmp_path, command, model, classifier, "--visualize", "--output-dir", drawn_into
        )
        assert document["info"]["exif_orientation"] == "apply"
        plain = seen["plain.png"]
        if command == "detect":
            assert len(json.loads(plain[2])) == len(POINTS)
        if classifier:  # each point's crop lies in one colour; read in the wrong frame it would be the other
            classes = document["classification_categories"]
            labels = sorted(classes[d["classifications"][0][0]] for d in json.loads(plain[2]))
            assert labels == ["blue", "green"]
        for code in BY_HAND:
            tagged, turned = seen[f"tagged{code}.png"], seen[f"turned{code}.png"]
            assert tagged == turned, code
            assert tagged != plain, code  # as it would be were the tag ignored
            expected_size = (HEIGHT, WIDTH) if code >= 5 else (WIDTH, HEIGHT)
            assert tagged[:2] == expected_size
            drawn = (drawn_into / f"tagged{code}_viz.png").read_bytes()
            assert drawn == (drawn_into / f"turned{code}_viz.png").read_bytes(), code

    @pytest.mark.parametrize("command, model, classifier", TOOL_RUNS)
    def test_ignore_takes_the_pixels_as_stored(self, pictures, tmp_path, command, model, classifier):
        document, seen = run_tool(pictures, tmp_path, command, model, classifier, "--exif-orientation", "ignore")
        assert document["info"]["exif_orientation"] == "ignore"
        for code in BY_HAND:
            assert seen[f"tagged{code}.png"] == seen["plain.png"], code


class TestTheLibraryKeepsTheStoredPixels:
    @pytest.fixture
    def engine(self, make_engine, pictures):
        return make_engine(pictures / "models")

    def test_batch_calls_and_the_file_calls_by_default(self, engine, pictures):
        data = pictures / "data"
        plain, tagged = str(data / "plain.png"), str(data / "tagged6.png")
        for results in (
            engine.detect([plain, tagged], "spots"),
            engine.pipeline([plain, tagged], "spots", "colours"),
            engine.classify([plain, tagged], "pixels", top_k=5),
            [engine._process_file("detect", p, "spots") for p in (plain, tagged)],
        ):
            assert repr(results[0]) == repr(results[1])
        applied = engine._process_file("detect", tagged, "spots", exif_orientation="apply")
        turned = engine._process_file("detect", str(data / "turned6.png"), "spots")
        assert applied.image_size == (HEIGHT, WIDTH) and repr(applied) == repr(turned)

    @pytest.mark.parametrize("value, error", [("rotate", ValueError), (6, TypeError)])
    def test_an_unknown_setting_is_refused(self, engine, pictures, value, error):
        with pytest.raises(error, match="exif_orientation"):
            engine._process_files("detect", [str(pictures / "data" / "plain.png")], "spots", exif_orientation=value)
