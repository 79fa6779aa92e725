"""classify(): softmax scoring of real sessions' outputs, model-kind checks, the batch call."""

import math

import numpy as np
import pytest

from support import images, models
from support.manifests import CLASSIFIER, COLOUR_CLASSIFIER, DETECTOR, MEL_DETECTOR, variant
from velmora_engine import Classification, ClassifyResult, VelmoraEngineError
from velmora_engine import _velmora_engine_core as core

ORT = "ONNX Runtime error: "


@pytest.fixture
def picture(tmp_path):
    return str(images.write(tmp_path / "photo.jpg", images.photo_like(300, 200)))


@pytest.fixture
def classify(make_engine, model_dir, picture, warnings_of):
    """classify(logits, ...) -> list of (label, id, confidence), or the skip reason of the file."""
    state = {}

    def run(logits, labels=("cat", "dog"), output_dims=None, **kwargs):
        if "engine" not in state:
            model_dir.add(
                "c",
                CLASSIFIER,
                models.constant_outputs([np.asarray(logits, np.float32)], (224, 224), output_dims=output_dims),
                labels=list(labels),
            )
            state["engine"] = make_engine(model_dir.root)
        try:
            result = state["engine"].classify([picture], "c", **kwargs)[0]
        except VelmoraEngineError as error:
            return (
                [w for w in warnings_of() if w.startswith("skipping ")][-1].split(": ", 1)[1]
                if str(error) == "All files failed processing."
                else str(error)
            )
        return [(c.label, c.label_id, c.confidence) for c in result.classifications]

    return run


class TestScoring:
    @pytest.mark.parametrize(
        "logits, kwargs, expected",
        [
            ([[1, 2]], {}, [("dog", 1, 0.7310586)]),
            ([[2, 2, 1]], {"top_k": 2}, [("cat", 0, 0.4223188), ("dog", 1, 0.4223188)]),
            ([[2, 2, 1]], {"top_k": 10}, [("cat", 0, 0.4223188), ("dog", 1, 0.4223188), ("unknown_2", 2, 0.1553624)]),
            ([[1000, 0]], {"top_k": 2}, [("cat", 0, 1.0), ("dog", 1, 0.0)]),
            ([[0, 1], [9, -9]], {}, [("dog", 1, 0.7310586)]),  # only the first row counts
            ([0.5, 3.0], {}, [("dog", 1, 0.9241418)]),  # rank 1 is one row
        ],
    )
    def test_probabilities_and_order(self, classify, logits, kwargs, expected):
        got = classify(logits, **kwargs)
        assert [(l, i) for l, i, _ in got] == [(l, i) for l, i, _ in expected]
        assert [c for _, _, c in got] == pytest.approx([c for _, _, c in expected], abs=1e-6)

    def test_first_row_of_a_batch_of_four(self, classify):
        logits = np.zeros((4, 1000), np.float32)
        logits[0, 417] = 5.0
        logits[1:, 3] = 50.0
        assert classify(logits, top_k=1)[0][1] == 417

    @pytest.mark.parametrize(
        "logits, kwargs, message",
        [
            ([[1.0, float("nan")]], {}, "softmax logits contain non-finite values"),
            ([[float("inf"), 1.0]], {}, "softmax logits contain non-finite values"),
            ([[1.0, 2.0]], {"top_k": 0}, "softmax top_k must be >= 1"),
        ],
    )
    def test_bad_logits_fail_the_picture(self, classify, logits, kwargs, message):
        assert classify(logits, **kwargs) == ORT + message

    def test_empty_logits(self, classify):
        assert (
            classify(np.zeros((0, 3)), output_dims=[["n", 3]])
            == ORT + "softmax expects non-empty [N, C] logits, got [0, 3]"
        )

    def test_probability_is_the_float_of_the_f32(self, classify):
        ((_, _, confidence),) = classify([[1, 2]])
        assert confidence == float(np.float32(1 / (1 + math.exp(-1))))


class TestModelKinds:
    def test_detector_refused_before_the_picture_is_read(self, make_engine, model_dir, warnings_of):
        model_dir.add("det", DETECTOR, models.constant_outputs([np.zeros((1, 1, 6))], (640, 640)))
        model_dir.add("cls", CLASSIFIER, models.constant_outputs([np.zeros((1, 2))], (224, 224)))
        model_dir.add("mel", MEL_DETECTOR, models.constant_outputs([np.zeros((1, 2))], (64, 64)))
        engine = make_engine(model_dir.root)
        cases = [
            (engine.classify, "det", "Model 'det' is a detector (postprocessing: yolo_e2e). Use detect() instead."),
            (engine.detect, "cls", "Model 'cls' is a classifier (postprocessing: softmax). Use classify() instead."),
            (
                engine.classify,
                "mel",
                "Model 'mel' is an audio model (preprocessing: mel_spectrogram). Use detect() "
                "or classify() for vision models.",
            ),
            (
                engine.detect,
                "mel",
                "Model 'mel' is an audio model (preprocessing: mel_spectrogram). Use detect() "
                "or classify() for vision models.",
            ),
        ]
        for call, model, message in cases:
            with pytest.raises(VelmoraEngineError, match="All files failed processing."):
                call(["/no/such/picture.jpg"], model)
            assert warnings_of()[-2] == f"skipping /no/such/picture.jpg: {message}"

    def test_sigmoid_image_model_is_refused_by_both_calls(self, make_engine, model_dir, picture, warnings_of):
        sections = variant(CLASSIFIER, {"postprocessing.method": "sigmoid", "postprocessing.confidence_threshold": 0.5})
        model_dir.add("sig", sections, models.constant_outputs([np.zeros((1, 2))], (224, 224)))
        engine = make_engine(model_dir.root)
        with pytest.raises(VelmoraEngineError):
            engine.classify([picture], "sig")
        assert warnings_of()[-2].endswith("Model 'cls' is a detector (postprocessing: sigmoid). Use detect() instead.")
        with pytest.raises(VelmoraEngineError):
            engine.detect([picture], "sig")
        assert "'cls'" in warnings_of()[-2] and "sigmoid" in warnings_of()[-2]


class TestBatchCall:
    def test_results_and_representations(self, make_engine, model_dir, tmp_path):
        model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier(), labels=["red", "green", "blue"])
        engine = make_engine(model_dir.root)
        red = np.zeros((40, 60, 3), np.uint8)
        red[..., 0] = 200
        path = str(images.write(tmp_path / "red.png", red))
        result = engine.classify((path,), "colours", top_k=3)[0]
        assert isinstance(result, ClassifyResult) and isinstance(result.classifications[0], Classification)
        assert result.model_id == "colours" and result.image_size == (60, 40)
        assert [c.label for c in result.classifications] == ["red", "green", "blue"]
        assert repr(result) == "ClassifyResult(model_id='colours', image_size=(60, 40), classifications=3)"
        assert repr(result.classifications[0]).startswith("Classification(label='red', confidence=1.0000")
        assert result.classifications is not result.classifications

    @pytest.mark.parametrize("top_k, error", [(-1, OverflowError), (2**32, OverflowError), ("2", TypeError)])
    def test_bad_top_k(self, make_engine, model_dir, picture, top_k, error):
        model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier())
        with pytest.raises(error):
            make_engine(model_dir.root).classify([picture], "colours", top_k=top_k)

    def test_signature(self):
        assert core.PyEngine.classify.__text_signature__ == "($self, paths, model, top_k=None, progress_callback=None)"
        assert core.PyEngine.classify.__doc__ == "Run image classification on a list of image paths."
