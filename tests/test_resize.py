"""The resize of the preprocessing against Pillow's Image.resize(BILINEAR), through the installed
module (whichever kernel its CPU dispatch takes), on the reference cases of the core's resizer
test. Each case's pixels come back through a classifier whose logits are the input tensor."""

import math

import numpy as np
import pytest

from support import images, models
from support.manifests import CLASSIFIER, variant
from support.resize_references import CASES

# The cases whose resized picture is small enough to read back as logits in a moment.
SMALL = [case for case in CASES if case[2] * case[3] <= 12000]


@pytest.mark.parametrize("name, source, width, height", SMALL, ids=[case[0] for case in SMALL])
def test_the_resize_is_pillows(make_engine, model_dir, tmp_path, name, source, width, height):
    from PIL import Image

    sections = variant(CLASSIFIER, {"preprocessing.input_size": [width, height], "preprocessing.normalization": "unit"})
    model_dir.add(name, sections, models.pixels_as_logits((height, width)))
    engine = make_engine(model_dir.root)
    picture = images.write(tmp_path / f"{name}.png", source)
    count = 3 * width * height + 1
    [result] = engine.classify([str(picture)], name, top_k=count)
    probability = {c.label_id: c.confidence for c in result.classifications}
    assert len(probability) == count
    last = math.log(probability[count - 1])
    planes = np.array([round((math.log(probability[i]) - last) * 255) for i in range(count - 1)])
    got = planes.reshape(3, height, width).transpose(1, 2, 0)
    expected = np.asarray(Image.fromarray(source).resize((width, height), Image.BILINEAR))
    assert np.array_equal(got, expected), f"{int((got != expected).sum())} values differ"
