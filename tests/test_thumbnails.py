"""Thumbnails for the pages: the whole picture or a region of it, scaled down, the boxes drawn at
the small size; always a JPEG; threads make them side by side."""

import io
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from PIL import Image

from support import images
from velmora_engine import VelmoraEngineError
from velmora_engine._velmora_engine_core import _render_thumbnail


@pytest.fixture
def picture(tmp_path):
    """800 x 600, grey, with a pure red square at x 400..600, y 300..450 (fractions .5-.75, .5-.75)."""
    array = np.full((600, 800, 3), 128, np.uint8)
    array[300:450, 400:600] = (255, 0, 0)
    return str(images.write(tmp_path / "camera.png", array))


def decoded(data):
    image = Image.open(io.BytesIO(data))
    assert image.format == "JPEG"
    return np.asarray(image.convert("RGB")).astype(int)


@pytest.mark.parametrize(
    "options, size",
    [
        ({}, (320, 240)),
        ({"max_side": 100}, (100, 75)),
        ({"max_side": 2000}, (800, 600)),  # never enlarged
        ({"crop": (0.5, 0.5, 0.75, 0.75), "margin": 0.0, "max_side": 400}, (200, 150)),
        ({"crop": (0.5, 0.5, 0.75, 0.75), "margin": 0.5, "max_side": 1000}, (400, 300)),
        ({"crop": (0.9, 0.9, 1.4, 1.2), "margin": 0.0}, (80, 60)),  # clamped to the picture
    ],
)
def test_sizes_follow_the_region_and_the_longest_side(picture, options, size):
    image = decoded(_render_thumbnail(picture, [], **options))
    assert (image.shape[1], image.shape[0]) == size


def test_a_crop_shows_its_region_and_the_marks_land_in_its_frame(picture):
    crop = decoded(_render_thumbnail(picture, [], crop=(0.5, 0.5, 0.75, 0.75), margin=0.0, max_side=200))
    assert np.abs(crop[20:-20, 20:-20] - (255, 0, 0)).max() < 40  # all red inside
    marked = decoded(
        _render_thumbnail(
            picture, [("deer", 0.5, 0.5, 0.75, 0.75, 0.9)], crop=(0.5, 0.5, 0.75, 0.75), margin=0.5, max_side=400
        )
    )
    plain = decoded(_render_thumbnail(picture, [], crop=(0.5, 0.5, 0.75, 0.75), margin=0.5, max_side=400))
    changed = np.argwhere(np.abs(marked - plain).sum(axis=2) > 60)
    # The box's outline sits on the red square's edges: x 100..300, y 75..225 of the 400 x 300 crop.
    assert changed[:, 1].min() >= 95 and changed[:, 1].max() <= 305
    assert changed[:, 0].min() >= 50 and changed[:, 0].max() <= 230  # the label may stand above the box


def test_threads_give_the_same_thumbnails(picture):
    marks = [("fox", 0.1, 0.1, 0.3, 0.4, 0.5)]
    expected = _render_thumbnail(picture, marks)
    with ThreadPoolExecutor(4) as pool:
        assert set(pool.map(lambda _: _render_thumbnail(picture, marks), range(8))) == {expected}


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        (["absent.jpg", []], {}, VelmoraEngineError, "absent.jpg"),
        ([None, "not marks"], {}, TypeError, "marks"),
        ([None, [("deer", 0.1, 0.2)]], {}, TypeError, "each mark must be a tuple"),
        ([None, [("deer", "a", 0, 1, 1, 0.5)]], {}, TypeError, "a mark must hold numbers"),
        ([None, []], {"crop": (0, 0, 1)}, TypeError, "crop"),
        ([None, []], {"max_side": 0}, VelmoraEngineError, "at least 1 pixel"),
    ],
)
def test_bad_arguments_are_refused(picture, args, kwargs, error, text):
    args = [picture if a is None else a for a in args]
    with pytest.raises(error, match=text):
        _render_thumbnail(*args, **kwargs)


@pytest.mark.parametrize("orientation, size", [("apply", (24, 32)), ("ignore", (32, 24))])
def test_a_whole_picture_is_turned_as_the_run_recorded_and_scaled_as_pillow_does(tmp_path, orientation, size):
    from PIL import ImageOps
    from test_capture import camera, jpeg_with

    path = tmp_path / "turned.jpg"
    path.write_bytes(jpeg_with(camera(orientation=6)))  # 64 x 48 stored, shown a quarter turned
    image = decoded(_render_thumbnail(str(path), [], max_side=32, exif_orientation=orientation))
    assert (image.shape[1], image.shape[0]) == size
    reference = Image.open(path)
    if orientation == "apply":
        reference = ImageOps.exif_transpose(reference)
    reference = np.asarray(reference.convert("RGB").resize(size, Image.BILINEAR)).astype(int)
    assert np.abs(image - reference).mean() < 6  # the thumbnail's own JPEG loss aside
