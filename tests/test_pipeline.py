"""pipeline(): the pair check before anything runs, full-resolution crops, unclassified crops."""

import logging

import numpy as np
import pytest

from support import images, models
from support.manifests import CLASSIFIER, COLOUR_CLASSIFIER, DETECTOR, HEATMAP, MEL_DETECTOR, RAW_AUDIO, variant
from velmora_engine import PipelineDetection, PipelineResult, VelmoraEngineError
from velmora_engine import _velmora_engine_core as core

# A 600 x 400 picture (letterboxed to 640 x 640: scale 1.0667, 53.3 px of border above) with a red
# patch on the left and a blue patch on the right. The detector's rows are in model pixels.
W, H = 600, 400


def model_pixels(x, y):
    scale = 640 / 600
    return x * scale, y * scale + (640 - 400 * scale) / 2


def box_row(x0, y0, x1, y1, score, cls=0):
    return [*model_pixels(x0, y0), *model_pixels(x1, y1), score, cls]


ROWS = [
    box_row(50, 100, 250, 300, 0.9),  # red patch
    box_row(350, 100, 550, 300, 0.8),  # blue patch
    box_row(300, 10, 300.5, 390, 0.7),  # 0.5 px wide: no crop
    box_row(590, 0, 600, 400, 0.6),  # at the right edge of the picture
]


@pytest.fixture
def picture(tmp_path):
    pixels = np.full((H, W, 3), 90, np.uint8)
    pixels[100:300, 50:250] = (220, 20, 20)
    pixels[100:300, 350:550] = (20, 20, 220)
    pixels[:, 590:] = (10, 230, 10)
    return str(images.write(tmp_path / "trap.png", pixels))


@pytest.fixture
def engine(make_engine, model_dir):
    # Directory names equal manifest ids: the pair check looks models up by manifest id.
    model_dir.add(
        "md_v5a",
        variant(DETECTOR, {"model.id": "md_v5a"}),
        models.constant_outputs([np.array([ROWS], np.float32)], (640, 640)),
        labels=["animal"],
    )
    model_dir.add(
        "species_x",
        variant(COLOUR_CLASSIFIER, {"model.id": "species_x"}),
        models.colour_classifier(),
        labels=["fox", "frog", "jay"],
    )
    model_dir.add("overhead", variant(HEATMAP, {"model.id": "overhead"}), models.heatmap_from_input((640, 640)))
    model_dir.add(
        "other_classifier",
        variant(CLASSIFIER, {"model.id": "other_classifier"}),
        models.constant_outputs([np.zeros((1, 3))], (224, 224)),
    )
    model_dir.add(
        "audio", variant(MEL_DETECTOR, {"model.id": "audio"}), models.constant_outputs([np.zeros((1, 2))], (64, 64))
    )
    model_dir.add("raw", variant(RAW_AUDIO, {"model.id": "raw"}), models.constant_outputs([np.zeros((1, 2))], (64, 64)))
    return make_engine(model_dir.root)


class TestPairCheck:
    @pytest.mark.parametrize(
        "detector, classifier, reason",
        [
            (
                "overhead",
                "species_x",
                "detector=Some(OverheadDetector), classifier=Some(Classifier): point detection produces dot, no crop",
            ),
            (
                "species_x",
                "other_classifier",
                "detector=Some(Classifier), classifier=Some(Classifier): classifier cannot produce regions",
            ),
            (
                "md_v5a",
                "overhead",
                "detector=Some(Detector), classifier=Some(OverheadDetector): classifier slot must "
                "be an image classifier and detector slot must be a detector",
            ),
            ("audio", "species_x", "detector=Some(AudioDetector), classifier=Some(Classifier): modality mismatch"),
            (
                "md_v5a",
                "raw",
                "detector=Some(Detector), classifier=Some(AudioClassifier): audio classifiers are not "
                "supported by the Phase 4.2 pipeline matrix",
            ),
        ],
    )
    def test_incompatible_pairs_fail_before_any_model_or_file(self, engine, picture, detector, classifier, reason):
        calls = []
        with pytest.raises(VelmoraEngineError) as info:
            engine.pipeline(
                [picture, "/missing.jpg"], detector, classifier, progress_callback=lambda *a: calls.append(a)
            )
        assert str(info.value) == f"Incompatible pipeline: {reason}"
        assert calls == []

    def test_unlisted_model_skips_the_check_and_fails_to_load(self, engine, model_dir, picture):
        with pytest.raises(VelmoraEngineError) as info:
            engine.pipeline([picture], "md_v5a", "nothing")
        assert str(info.value) == f"Model manifest not found: {model_dir.root}/nothing/manifest.toml"


class TestCrops:
    def test_each_detection_is_classified_on_its_full_resolution_crop(self, engine, picture):
        result = engine.pipeline([picture], "md_v5a", "species_x")[0]
        assert isinstance(result, PipelineResult)
        assert result.pipeline_id == "adhoc:md_v5a+species_x"
        assert result.image_size == (W, H)
        found = [
            (round(d.detection.confidence, 2), d.classification and d.classification.label) for d in result.detections
        ]
        assert found == [(0.9, "fox"), (0.8, "jay"), (0.7, None), (0.6, "frog")]
        first = result.detections[0]
        assert isinstance(first, PipelineDetection)
        assert repr(first) == "PipelineDetection(det='animal' 0.9000, cls='fox' 1.0000)"
        assert repr(result.detections[2]) == "PipelineDetection(det='animal' 0.7000, cls=None)"
        assert (
            repr(result) == "PipelineResult(pipeline_id='adhoc:md_v5a+species_x', image_size=(600, 400), detections=4)"
        )
        assert first.detection.bbox.to_pixels(W, H) == (50, 100, 250, 300)

    def test_top_k_five_keeps_only_the_best_class(self, engine, picture):
        result = engine.pipeline([picture], "md_v5a", "species_x", top_k=5)[0]
        assert result.detections[0].classification.label == "fox"

    def test_failed_crop_classifications_leave_detections_unclassified(self, engine, picture, caplog):
        caplog.set_level(logging.DEBUG, logger="velmora_engine.pipeline")
        result = engine.pipeline([picture], "md_v5a", "species_x", top_k=0)[0]
        assert [d.classification for d in result.detections] == [None] * 4
        debug = [r.getMessage() for r in caplog.records if r.name == "velmora_engine.pipeline"]
        failed = "ONNX Runtime error: softmax top_k must be >= 1"
        assert debug == [
            f"detection 0 of {picture} left unclassified: {failed}",
            f"detection 1 of {picture} left unclassified: {failed}",
            f"detection 2 of {picture} left unclassified: its crop of 0x380 pixels is smaller than 2x2",
            f"detection 3 of {picture} left unclassified: {failed}",
            f"the classifier ran on 3 of 4 detections' crops of {picture}",
        ]
        assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == "velmora_engine.pipeline")

    def test_threshold_reaches_the_detector(self, engine, picture):
        result = engine.pipeline([picture], "md_v5a", "species_x", threshold=0.75)[0]
        assert len(result.detections) == 2

    def test_batch_shape(self, engine, picture, warnings_of):
        calls = []
        results = engine.pipeline(
            [picture, "/missing.jpg"], "md_v5a", "species_x", progress_callback=lambda *a: calls.append(a)
        )
        assert len(results) == 1 and [c[0] for c in calls] == [0, 1]
        assert warnings_of() == [
            "skipping /missing.jpg: Image file not found: /missing.jpg",
            "1 file(s) skipped due to errors",
        ]

    def test_signature(self):
        assert core.PyEngine.pipeline.__text_signature__ == (
            "($self, paths, detector, classifier, threshold=None, top_k=None, progress_callback=None)"
        )
        assert core.PyEngine.pipeline.__doc__ == "Run ad-hoc detect+classify pipeline on a list of image paths."
