"""A trained anchor-free detector (YOLOv8n, output [1, 4 + C, N]) through the engine, checked against
a plain ONNX Runtime run decoded independently in numpy."""

import numpy as np
import pytest

from support import trained

pytestmark = pytest.mark.skipif(
    not trained.available(), reason="the trained detector is fetched by scripts/fetch_trained_models.sh"
)


@pytest.fixture
def engine(tmp_path, make_engine):
    trained.install(tmp_path / "models")
    return make_engine(tmp_path / "models")


def test_detections_equal_an_independent_decoding(engine, tmp_path):
    from PIL import Image

    picture = trained.square_photo(tmp_path / "astronaut.png")
    expected = trained.reference(np.asarray(Image.open(picture).convert("RGB")), threshold=0.05)
    assert len(expected) >= 2  # the face, and at least one weaker candidate
    found = engine.detect([str(picture)], "yolov8n", threshold=0.05)[0].detections
    assert [d.label_id for d in found] == [e[0] for e in expected]
    assert [d.label for d in found] == [trained.LABELS[e[0]] for e in expected]
    for d, (_, confidence, box) in zip(found, expected):
        assert d.confidence == pytest.approx(confidence, abs=1e-5)
        assert (d.bbox.x_min, d.bbox.y_min, d.bbox.x_max, d.bbox.y_max) == pytest.approx(box, abs=1e-5)


def test_the_face_is_found_where_it_is_in_the_letterboxed_original(engine):
    found = engine.detect([str(trained.PHOTO)], "yolov8n")[0].detections
    assert found and found[0].label == "FACE_FEMALE" and found[0].confidence > 0.7
    b = found[0].bbox
    # the astronaut's face, measured by hand on the 512 x 512 photograph: x 175-272, y 85-178 pixels
    assert (b.x_min, b.y_min, b.x_max, b.y_max) == pytest.approx((175 / 512, 85 / 512, 272 / 512, 178 / 512), abs=0.03)
